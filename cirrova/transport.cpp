#include "transport.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/pyfunc.h"
#include "common/pyutil.h"
#include "common/thread_exit.h"

namespace cirrova::transport {

namespace {

PyObject* g_module = nullptr;

nb::object mod_attr(const char* name) { return module_attr(g_module, name); }

// A body handed out whole is one chunk (one copy, and httpx's read() joins
// nothing); longer bodies stream in chunks of this size.
constexpr size_t kMaxChunk = 16 * 1024 * 1024;
// Chunk size when the length is unknown (chunked or close-delimited).
constexpr size_t kUnknownChunk = 256 * 1024;

bool is_none(nb::handle o) { return o.ptr() == Py_None; }

// ---------------------------------------------------------------------------
// Errors: the httpx exception classes httpx's own transport raises
// ---------------------------------------------------------------------------

[[noreturn]] void raise_error(nb::handle cls, const std::string& message, nb::handle request) {
    nb::object exc = vcall(cls, {to_str(message).ptr(), request.ptr()}, CIRROVA_KWNAMES("request"));
    PyErr_SetObject(cls.ptr(), exc.ptr());
    raise_current();
}

[[noreturn]] void raise_httpx(const char* cls_name, const std::string& message, nb::handle request) {
    raise_error(getattr(mod_attr("httpx"), intern_forever(cls_name)), message, request);
}

[[noreturn]] void raise_cancelled(nb::handle request) {
    raise_error(mod_attr("RequestCancelled"), "the request was cancelled", request);
}

// ---------------------------------------------------------------------------
// Signals: on the main thread, a wait ends when a signal handler raises
// ---------------------------------------------------------------------------

pthread_t g_main_thread;
// The error a signal handler raised during this thread's wait (a new reference).
thread_local PyObject* t_signal_error = nullptr;

bool check_signals() {
    if (!pthread_equal(pthread_self(), g_main_thread)) return false;  // handlers run on the main thread only
    return with_gil_again([] {
        if (PyErr_CheckSignals() == 0) return false;
        Py_XDECREF(t_signal_error);
        t_signal_error = PyErr_GetRaisedException();
        return true;
    });
}

[[noreturn]] void raise_signal_error() {
    PyObject* error = t_signal_error;
    t_signal_error = nullptr;
    if (!error) raise(PyExc_KeyboardInterrupt, "");
    PyErr_SetRaisedException(error);
    raise_current();
}

// ---------------------------------------------------------------------------
// Cancel tokens: the tokens bound to this thread by `with token:`, innermost last
// ---------------------------------------------------------------------------

struct CancelHandle {
    std::shared_ptr<CancelState> state = std::make_shared<CancelState>();
};

thread_local std::vector<std::shared_ptr<CancelState>> t_bound;

CancelState& token_state(nb::handle self) {
    return *nb::cast<CancelHandle&>(getattr(self, CIRROVA_STR("_state"))).state;
}


}  // namespace

// Pulls the request body from httpx's stream (bytes or an iterator of them).
class PySource final : public BodySource {
public:
    explicit PySource(nb::object it) : it_(std::move(it)) {}
    ~PySource() override { Py_XDECREF(error_); }

    // Called back from libcurl: a thread that the interpreter ends in here
    // (taking the lock, or inside the iterator) is parked, never unwound
    // through libcurl's frames.
    int next(const char** data, size_t* size) override {
        return with_gil_again([&] { return pull(data, size); });
    }

    // What the body iterator raised (a new reference).
    PyObject* take_error() {
        PyObject* e = error_;
        error_ = nullptr;
        return e;
    }

private:
    int pull(const char** data, size_t* size) {
        piece_.reset();
        PyObject* item = PyIter_Next(it_.ptr());
        if (!item) {
            if (!PyErr_Occurred()) return 0;
            error_ = PyErr_GetRaisedException();
            return -1;
        }
        nb::object piece = nb::steal(item);
        if (!PyBytes_Check(item)) {  // bytearray, memoryview: one copy into bytes
            PyObject* b = PyBytes_FromObject(item);
            if (!b) {
                error_ = PyErr_GetRaisedException();
                return -1;
            }
            piece = nb::steal(b);
        }
        *data = PyBytes_AsString(piece.ptr());
        *size = size_t(PyBytes_Size(piece.ptr()));
        piece_ = std::move(piece);
        return 1;
    }

    nb::object it_, piece_;
    PyObject* error_ = nullptr;
};

namespace {

// Closes the exchange and raises the httpx error for its failure.
[[noreturn]] void raise_failure(std::unique_ptr<Exchange>& xp, nb::handle request) {
    Exchange& x = *xp;
    std::string message = x.message();
    Failure f = x.failure();
    if (f == Failure::BodySource) {
        PyObject* error = static_cast<PySource*>(x.body_source())->take_error();
        xp.reset();  // closes the connection and drops the iterator before the error is set
        if (!error) raise(PyExc_RuntimeError, "the request body failed");
        PyErr_SetRaisedException(error);
        raise_current();
    }
    if (f == Failure::Interrupted) {
        xp.reset();
        raise_signal_error();
    }
    if (f == Failure::Cancelled) {
        xp.reset();
        raise_cancelled(request);
    }
    const char* cls = "ReadError";
    switch (f) {
        case Failure::PoolTimeout: cls = "PoolTimeout"; break;
        case Failure::ConnectTimeout: cls = "ConnectTimeout"; break;
        case Failure::ReadTimeout: cls = "ReadTimeout"; break;
        case Failure::WriteTimeout: cls = "WriteTimeout"; break;
        case Failure::ShortBody:
        case Failure::LongBody: cls = "LocalProtocolError"; break;
        case Failure::BadResponse:
        case Failure::Dropped: cls = "RemoteProtocolError"; break;
        case Failure::Curl:
            cls = curl_failure_class(x.curl_code(), x.connected(), x.connect_code(), x.head_done(),
                                     x.message());
            break;
        default: break;
    }
    xp.reset();  // closes the connection
    raise_httpx(cls, message, request);
}

// ---------------------------------------------------------------------------
// Request: httpx.Request -> engine request
// ---------------------------------------------------------------------------

double timeout_part(nb::handle timeouts, const char* key) {
    if (!timeouts.is_valid() || is_none(timeouts)) return -1;
    nb::object v = mapping_get(timeouts, intern_forever(key));
    if (!v.is_valid() || is_none(v)) return -1;
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) raise_current();
    return d < 0 ? 0 : d;
}

std::unique_ptr<Exchange> make_exchange(const Core& core, nb::handle request) {
    nb::object url = getattr(request, CIRROVA_STR("url"));
    std::string scheme = text_of(getattr(url, CIRROVA_STR("scheme")));
    if (scheme.empty())
        raise_httpx("UnsupportedProtocol", "Request URL is missing an 'http://' or 'https://' protocol.", request);
    if (scheme != "http" && scheme != "https")
        raise_httpx("UnsupportedProtocol", "Request URL has an unsupported protocol '" + scheme + "://'.", request);

    Request r;
    r.method = text_of(getattr(request, CIRROVA_STR("method")));
    if (r.method.empty() || r.method.find_first_of(std::string_view(" \t\r\n\0:", 6)) != std::string::npos)
        raise_httpx("LocalProtocolError", "Illegal method " + r.method, request);
    r.url = text_of(url);
    r.origin = scheme + "://" + std::string(bytes_view(getattr(url, CIRROVA_STR("netloc"))));

    // Headers exactly as httpx holds them: order, letter case, repeats; Connection is the one exception.
    // libcurl 8 takes a caller's Connection header out of its place, writes only the first one, as
    // "Connection", after all other headers. So the transport sends one Connection line, last, with every
    // non-empty value joined: the same bytes on every libcurl, and no token lost.
    std::string connection;
    nb::object raw = getattr(getattr(request, CIRROVA_STR("headers")), CIRROVA_STR("raw"));
    nb::object items = steal_or_throw(PySequence_Fast(raw.ptr(), "headers.raw must be a sequence"));
    Py_ssize_t n = PySequence_Size(items.ptr());
    bool chunked = false;
    r.header_lines.reserve(size_t(n) + 2);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object pair = steal_or_throw(PySequence_GetItem(items.ptr(), i));
        nb::object k = steal_or_throw(PySequence_GetItem(pair.ptr(), 0));
        nb::object v = steal_or_throw(PySequence_GetItem(pair.ptr(), 1));
        std::string_view name = bytes_view(k), value = bytes_view(v);
        // libcurl sends header lines as given: a line break would start a header of its own.
        if (name.empty() || name.find_first_of(std::string_view(" \t\r\n\0:;", 8)) != std::string_view::npos)
            raise_httpx("LocalProtocolError", "Illegal header name " + std::string(name), request);
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            raise_httpx("LocalProtocolError", "Illegal header value " + std::string(value), request);
        if (ascii_iequals(name, "connection")) {
            std::string_view token = trim(value);
            if (!token.empty()) connection += (connection.empty() ? "" : ", ") + std::string(token);
            continue;
        }
        std::string line(name);
        // "Name;" is libcurl's spelling of a header with an empty value.
        if (value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += value;
        }
        r.header_lines.push_back(std::move(line));
        if (ascii_iequals(name, "content-length")) {
            std::string_view digits = trim(value);
            long long length = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
            if (digits.empty() || digits[0] == '-' || ec != std::errc() || end != digits.data() + digits.size())
                raise_httpx("LocalProtocolError", "bad Content-Length", request);
            r.content_length = length;
        } else if (ascii_iequals(name, "transfer-encoding") &&
                   ascii_lower(value).find("chunked") != std::string::npos) {
            chunked = true;
        }
    }
    if (!connection.empty()) r.header_lines.push_back("Connection: " + connection);
    if (chunked) r.content_length = -1;
    r.has_body = chunked || r.content_length > 0;
    static constexpr std::string_view kIdempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    r.resendable = !r.has_body && std::find(std::begin(kIdempotent), std::end(kIdempotent), r.method) !=
                                      std::end(kIdempotent);

    nb::object ext = getattr(request, CIRROVA_STR("extensions"));
    nb::object t = mapping_get(ext, CIRROVA_STR("timeout"));
    r.timeouts = {timeout_part(t, "connect"), timeout_part(t, "read"), timeout_part(t, "write"),
                  timeout_part(t, "pool")};

    std::unique_ptr<BodySource> source;
    if (r.has_body) {
        nb::object stream = getattr(request, CIRROVA_STR("stream"));
        source = std::make_unique<PySource>(steal_or_throw(PyObject_GetIter(stream.ptr())));
    }
    return std::make_unique<Exchange>(core.pool, std::move(r), std::move(source));
}

// ---------------------------------------------------------------------------
// Response: engine head -> httpx.Response
// ---------------------------------------------------------------------------

nb::object response_headers(CURL* easy) {
    nb::object list = steal_or_throw(PyList_New(0));
    curl_header* prev = nullptr;
    while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, prev)) {
        nb::object name = steal_or_throw(PyBytes_FromStringAndSize(h->name, Py_ssize_t(std::strlen(h->name))));
        nb::object value = steal_or_throw(PyBytes_FromStringAndSize(h->value, Py_ssize_t(std::strlen(h->value))));
        nb::object pair = steal_or_throw(PyTuple_Pack(2, name.ptr(), value.ptr()));
        if (PyList_Append(list.ptr(), pair.ptr()) < 0) raise_current();
        prev = h;
    }
    return list;
}

nb::object make_response(std::unique_ptr<Exchange> xp, nb::handle request) {
    Exchange& x = *xp;
    std::string_view line = x.status_line;  // "HTTP/1.1 200 OK"
    size_t sp = line.find(' ');
    std::string_view version = line.substr(0, sp);
    nb::object ext = steal_or_throw(PyDict_New());
    if (PyDict_SetItemString(ext.ptr(), "http_version", to_bytes(version).ptr()) < 0) raise_current();
    if (!version.starts_with("HTTP/2")) {
        std::string_view reason;
        size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) reason = line.substr(sp2 + 1);
        if (PyDict_SetItemString(ext.ptr(), "reason_phrase", to_bytes(reason).ptr()) < 0) raise_current();
    }
    nb::object headers = response_headers(x.easy());
    nb::object status = steal_or_throw(PyLong_FromLong(x.status));

    nb::object body = nb::cast(new Body(std::move(xp), nb::borrow(request)), nb::rv_policy::take_ownership);
    nb::object stream = vcall(mod_attr("_ResponseStream"), {});
    setattr(stream, CIRROVA_STR("_body"), body);
    return vcall(getattr(mod_attr("httpx"), CIRROVA_STR("Response")),
                 {status.ptr(), headers.ptr(), stream.ptr(), ext.ptr()},
                 CIRROVA_KWNAMES("headers", "stream", "extensions"));
}

Core& core_of(nb::handle self) { return nb::cast<Core&>(getattr(self, CIRROVA_STR("_pool"))); }

}  // namespace

// ---------------------------------------------------------------------------
// Body
// ---------------------------------------------------------------------------

nb::object Body::next() {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) raise(PyExc_RuntimeError, "the response stream is being read by another thread");
    if (closing_.load()) closed_ = true;
    if (closed_) {
        PyErr_SetNone(getattr(mod_attr("httpx"), CIRROVA_STR("StreamClosed")).ptr());
        raise_current();
    }
    if (!exchange_) throw nb::stop_iteration();
    Exchange& x = *exchange_;
    if (x.cancelled()) x.cancel();  // even with the rest of the body at hand
    if (x.failure() != Failure::None) fail();
    if (x.done() && !x.body_pending()) {
        exchange_.reset();  // the connection goes back to the pool
        throw nb::stop_iteration();
    }
    long long left = x.content_length >= 0 ? x.content_length - returned_ : -1;
    size_t want = left > 0 ? size_t(std::min<long long>(left, kMaxChunk)) : kUnknownChunk;
    if (left == 0) want = 0;

    nb::object chunk;
    char* buf = nullptr;
    if (want) {
        chunk = steal_or_throw(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(want)));
        buf = PyBytes_AsString(chunk.ptr());
    }
    // The chunk is not shared yet: libcurl fills it without the lock.
    size_t got = without_gil([&] {
        size_t n = want ? x.read_some(buf, want) : 0;
        if (x.failure() == Failure::None && left >= 0 && (long long)n == left) x.finish();
        return n;
    });
    if (x.failure() != Failure::None) fail();
    returned_ += (long long)got;
    if (x.done() && !x.body_pending()) exchange_.reset();
    if (got == 0) {
        exchange_.reset();
        throw nb::stop_iteration();
    }
    if (got < want) chunk = steal_or_throw(PyBytes_FromStringAndSize(buf, Py_ssize_t(got)));
    return chunk;
}

void Body::fail() {
    closed_ = true;  // a body cut short by an error never reads as ended
    raise_failure(exchange_, request_);
}

void Body::close() {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) {
        // Another thread is reading: it stops at its next wait and closes.
        closing_.store(true);
        return;
    }
    if (exchange_) closed_ = true;  // a body read to its end is not "closed" to a later read
    exchange_.reset();
}

namespace {

// ---------------------------------------------------------------------------
// NativeTransport
// ---------------------------------------------------------------------------

std::string fspath(nb::handle p) {
    nb::object s = steal_or_throw(PyOS_FSPath(p.ptr()));
    return text_of(s);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void read_verify(Settings& s, nb::handle verify, bool trust_env) {
    nb::object ssl_context = import_attr("ssl", "SSLContext");
    int is_ctx = PyObject_IsInstance(verify.ptr(), ssl_context.ptr());
    if (is_ctx < 0) raise_current();
    if (is_ctx)
        raise(PyExc_TypeError,
              "NativeTransport takes verify=True, False or the path of a CA bundle (file or directory), "
              "not an ssl.SSLContext: libcurl verifies with its own TLS library");
    if (PyUnicode_Check(verify.ptr()) || PyBytes_Check(verify.ptr()) ||
        PyObject_HasAttrString(verify.ptr(), "__fspath__")) {
        std::string path = fspath(verify);
        nb::object isdir = vcall(import_attr("os.path", "isdir"), {verify.ptr()});
        (truthy(isdir) ? s.ca_dir : s.ca_file) = path;
        return;
    }
    s.verify = truthy(verify);
    if (!s.verify) return;
    // The same trust as httpx: the environment's bundle, else certifi's.
    if (trust_env && !env("SSL_CERT_FILE").empty()) {
        s.ca_file = env("SSL_CERT_FILE");
    } else if (trust_env && !env("SSL_CERT_DIR").empty()) {
        s.ca_dir = env("SSL_CERT_DIR");
    } else {
        s.ca_file = text_of(vcall(import_attr("certifi", "where"), {}));
    }
}

void read_cert(Settings& s, nb::handle cert) {
    if (is_none(cert)) return;
    if (PyTuple_Check(cert.ptr())) {
        Py_ssize_t n = PyTuple_Size(cert.ptr());
        if (n < 1 || n > 3) raise(PyExc_ValueError, "cert must be a path or a tuple (cert, key[, password])");
        s.cert_file = fspath(PyTuple_GetItem(cert.ptr(), 0));
        if (n > 1 && !is_none(PyTuple_GetItem(cert.ptr(), 1))) s.key_file = fspath(PyTuple_GetItem(cert.ptr(), 1));
        if (n > 2 && !is_none(PyTuple_GetItem(cert.ptr(), 2)))
            s.key_password = text_of(PyTuple_GetItem(cert.ptr(), 2));
        return;
    }
    s.cert_file = fspath(cert);
}

// "scheme://user:password@host:port" for libcurl from an httpx.Proxy.
std::string proxy_url(nb::handle proxy) {
    nb::object proxy_type = getattr(mod_attr("httpx"), CIRROVA_STR("Proxy"));
    int is_proxy = PyObject_IsInstance(proxy.ptr(), proxy_type.ptr());
    if (is_proxy < 0) raise_current();
    nb::object p = is_proxy ? nb::borrow(proxy) : vcall(proxy_type, {proxy.ptr()});
    nb::object url = getattr(p, CIRROVA_STR("url"));
    nb::object auth = getattr(p, CIRROVA_STR("auth"));
    if (!is_none(auth)) {
        nb::object quote = import_attr("urllib.parse", "quote");
        nb::object user = vcall(quote, {PyTuple_GetItem(auth.ptr(), 0), CIRROVA_STR("")});
        nb::object password = vcall(quote, {PyTuple_GetItem(auth.ptr(), 1), CIRROVA_STR("")});
        url = call_method(url, CIRROVA_STR("copy_with"), {user.ptr(), password.ptr()},
                          CIRROVA_KWNAMES("username", "password"));
    }
    return text_of(url);
}

void read_proxy(Settings& s, nb::handle proxy, bool trust_env) {
    if (!is_none(proxy)) {
        s.proxy_http = s.proxy_https = proxy_url(proxy);
        return;
    }
    if (!trust_env) return;
    // The proxy variables in both letter cases, as httpx reads them.
    nb::object proxies = vcall(import_attr("urllib.request", "getproxies"), {});
    auto get = [&](const char* key) {
        nb::object v = mapping_get(proxies, intern_forever(key));
        return v.is_valid() && !is_none(v) ? text_of(v) : std::string();
    };
    std::string all = get("all");
    s.proxy_http = get("http").empty() ? all : get("http");
    s.proxy_https = get("https").empty() ? all : get("https");
    for (std::string* url : {&s.proxy_http, &s.proxy_https})
        if (!url->empty() && url->find("://") == std::string::npos) *url = "http://" + *url;
    s.no_proxy = get("no");
}

long limit_attr(nb::handle limits, const char* name) {
    nb::object v = getattr(limits, intern_forever(name));
    if (is_none(v)) return -1;
    long n = PyLong_AsLong(v.ptr());
    if (n == -1 && PyErr_Occurred()) raise_current();
    return n < 0 ? 0 : n;
}

nb::object init(Args& a) {
    auto [verify, cert, trust_env_arg, proxy, limits, retries_arg, http2_arg] = a.names<7>();
    nb::handle self = a.self;
    bool trust_env = truthy(trust_env_arg), http2 = truthy(http2_arg);
    long retries = PyLong_AsLong(retries_arg.ptr());
    if (retries == -1 && PyErr_Occurred()) raise_current();

    Settings s;
    read_verify(s, verify, trust_env);
    read_cert(s, cert);
    read_proxy(s, proxy, trust_env);
    nb::object lim = is_none(limits) ? nb::object(getattr(mod_attr("httpx"), CIRROVA_STR("Limits"))) : nb::object();
    if (lim.is_valid()) {  // httpx's default limits
        nb::object most = steal_or_throw(PyLong_FromLong(100)), idle = steal_or_throw(PyLong_FromLong(20));
        lim = vcall(lim, {most.ptr(), idle.ptr()}, CIRROVA_KWNAMES("max_connections", "max_keepalive_connections"));
    }
    nb::handle l = lim.is_valid() ? nb::handle(lim) : limits;
    nb::object limits_type = getattr(mod_attr("httpx"), CIRROVA_STR("Limits"));
    int is_limits = PyObject_IsInstance(l.ptr(), limits_type.ptr());
    if (is_limits < 0) raise_current();
    if (!is_limits) raise(PyExc_TypeError, "limits must be an httpx.Limits, not " + py_type_name(l));
    s.max_connections = limit_attr(l, "max_connections");
    s.max_keepalive = limit_attr(l, "max_keepalive_connections");
    nb::object expiry = getattr(l, CIRROVA_STR("keepalive_expiry"));
    if (!is_none(expiry)) {
        double e = PyFloat_AsDouble(expiry.ptr());
        if (e == -1.0 && PyErr_Occurred()) raise_current();
        if (e <= 0) s.max_keepalive = 0;
        s.keepalive_seconds = long(std::ceil(e));
    }
    s.retries = retries < 0 ? 0 : int(retries);
    s.http2 = http2;
    if (http2 && !(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2))
        raise(PyExc_ValueError, "http2=True needs a libcurl with HTTP/2, and this one has none");
    setattr(self, CIRROVA_STR("_pool"), nb::cast(Core{std::make_shared<Pool>(std::move(s))}));
    return nb::none();
}

nb::object handle_request(Args& a) {
    auto [request] = a.names<1>();
    nb::handle self = a.self;
    Core& core = core_of(self);
    std::shared_ptr<CancelState> token = t_bound.empty() ? nullptr : t_bound.back();
    if (token && token->cancelled.load()) raise_cancelled(request);  // nothing is sent
    std::unique_ptr<Exchange> x = make_exchange(core, request);
    x->tie(std::move(token));
    bool ok = without_gil([&] { return x->start(); });
    if (!ok) raise_failure(x, request);
    return make_response(std::move(x), request);
}

nb::object close(Args& a) {
    core_of(a.self).pool->close();
    return nb::none();
}

// The body is held for the call: Python code that runs meanwhile (a signal
// handler) may drop the stream's reference.
nb::object body_of(nb::handle stream) { return getattr(stream, CIRROVA_STR("_body")); }

nb::object stream_iter(Args& a) { return nb::borrow(a.self); }

nb::object stream_next(Args& a) {
    nb::object body = body_of(a.self);
    return nb::cast<Body&>(body).next();
}

nb::object stream_close(Args& a) {
    nb::object body = body_of(a.self);
    nb::cast<Body&>(body).close();
    return nb::none();
}

// ---------------------------------------------------------------------------
// CancelToken
// ---------------------------------------------------------------------------

nb::object token_init(Args& a) {
    setattr(a.self, CIRROVA_STR("_state"), nb::cast(CancelHandle{}));
    return nb::none();
}

nb::object token_cancel(Args& a) {
    token_state(a.self).cancelled.store(true);
    return nb::none();
}

nb::object token_cancelled(Args& a) { return nb::bool_(token_state(a.self).cancelled.load()); }

nb::object token_enter(Args& a) {
    std::shared_ptr<CancelState> state = nb::cast<CancelHandle&>(getattr(a.self, CIRROVA_STR("_state"))).state;
    t_bound.push_back(std::move(state));
    return nb::borrow(a.self);
}

nb::object token_exit(Args& a) {
    CancelState* state = &token_state(a.self);
    // The innermost binding of this token; the one outside it holds again.
    auto it = std::find_if(t_bound.rbegin(), t_bound.rend(), [&](auto& s) { return s.get() == state; });
    if (it != t_bound.rend()) t_bound.erase(std::next(it).base());
    return nb::bool_(false);
}

constexpr const char* kTokenDoc =
    "一个请求级的取消令牌。`with token:` 把它绑定到当前线程：其间在本线程发起的 NativeTransport 请求\n"
    "（连接、发送、等待首字节，以及之后在任何线程读取其响应正文）在 token.cancel() 之后 0.2 秒内中止，\n"
    "抛出 RequestCancelled；令牌已取消时发起的请求不发送即失败。cancel() 可在任何线程调用，从不阻塞。";

constexpr const char* kClassDoc =
    "基于 libcurl 的 httpx 传输层：请求与响应的字节在 C++ 中收发，等待网络与复制数据时释放解释器锁。\n\n"
    "    client = httpx.Client(transport=NativeTransport())\n\n"
    "参数与 httpx.HTTPTransport 相同：verify（布尔值或 CA 证书文件/目录路径）、cert、trust_env、\n"
    "proxy、limits（None 为 httpx 的默认限制）、retries、http2。";

constexpr const char* kHandleDoc = "发送 httpx 构造好的请求，返回流式读取正文的响应。";
constexpr const char* kCloseDoc = "关闭连接池中的全部连接；使用中的连接在归还时关闭。";

}  // namespace

// The native transfer engine's hook: the token bound to this thread, if any.
std::shared_ptr<const CancelState> bound_cancel_state() { return t_bound.empty() ? nullptr : t_bound.back(); }

}  // namespace cirrova::transport

using namespace cirrova;
using namespace cirrova::transport;

CIRROVA_MODULE(transport, m) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Responses and transports alive at exit (module globals, cycles) are not leaks.
    nb::set_leak_warnings(false);
    bind_imports(m, {{"httpx", "httpx"}, {"Optional", "typing", "Optional"}, {"Union", "typing", "Union"}});
    g_module = m.ptr();

    // State only: every Python-visible method goes through the project's own
    // method machinery, which lets the unwind of a thread ended at exit pass.
    nb::class_<Core>(m, "_Pool");
    bind_multi(m);
    nb::class_<Body>(m, "_Body");
    nb::class_<CancelHandle>(m, "_CancelState");

    nb::object httpx = module_attr(m, "httpx");
    nb::object cancelled = steal_or_throw(PyErr_NewExceptionWithDoc(
        "cirrova.transport.RequestCancelled", "请求因其取消令牌被取消而中止。",
        getattr(httpx, CIRROVA_STR("TransportError")).ptr(), nullptr));
    m.attr("RequestCancelled") = cancelled;
    make_class(m, "CancelToken", nb::make_tuple(), kTokenDoc,
               {{"__init__", token_init, {}},
                {"cancel", token_cancel, {}, nullptr, "取消令牌（线程安全、幂等、从不阻塞）。"},
                {"__enter__", token_enter, {}, "CancelToken"},
                {"__exit__", token_exit, {{"exc_type", nullptr, none}, {"exc", nullptr, none}, {"tb", nullptr, none}},
                 "bool"}},
               {{"cancelled", token_cancelled, "bool", "令牌是否已取消。"}});
    {
        nb::object main = vcall(import_attr("threading", "main_thread"), {});
        nb::object ident = getattr(main, CIRROVA_STR("ident"));
        unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
        if (id == (unsigned long)-1 && PyErr_Occurred()) raise_current();
        g_main_thread = pthread_t(id);  // Python's thread ident is the pthread id
    }
    set_signal_check(check_signals);
    make_class(m, "_ResponseStream", nb::make_tuple(getattr(httpx, CIRROVA_STR("SyncByteStream"))),
               "NativeTransport 响应的正文流。",
               {{"__iter__", stream_iter, {}},
                {"__next__", stream_next, {}, "bytes"},
                {"close", stream_close, {}, nullptr}});
    make_class(m, "NativeTransport", nb::make_tuple(getattr(httpx, CIRROVA_STR("BaseTransport"))), kClassDoc,
               {{"__init__", init,
                 {{"verify", "Union[bool, str]", def_bool(true)},
                  {"cert", "Optional[Union[str, tuple]]", none},
                  {"trust_env", "bool", def_bool(true)},
                  {"proxy", "Optional[Union[str, httpx.URL, httpx.Proxy]]", none},
                  {"limits", "Optional[httpx.Limits]", none},
                  {"retries", "int", def_int(0)},
                  {"http2", "bool", def_bool(false)}}},
                {"handle_request", handle_request, {{"request", "httpx.Request"}}, "httpx.Response", kHandleDoc},
                {"close", close, {}, nullptr, kCloseDoc}});
}
