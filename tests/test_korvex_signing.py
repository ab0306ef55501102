"""KorvexClient signatures: AWS Signature Version 4 (header and presigned
forms) and Version 2, checked against the worked examples of the public AWS
documentation and against canonical forms written out by hand."""

import base64
import hashlib
import hmac
from unittest import mock

import httpx
import pytest

from cirrova.korvex import KorvexClient

AK = "AKIAIOSFODNN7EXAMPLE"
SK = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
T_20130524 = 1369353600.0  # 2013-05-24T00:00:00Z
SCOPE = "20130524/us-east-1/s3/aws4_request"


def v4_signature(canonical_request, timestamp="20130524T000000Z", scope=SCOPE, secret=SK):
    """The documented derivation, independent of the client."""
    date, region, service, _ = scope.split("/")
    key = ("AWS4" + secret).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    to_sign = "\n".join(["AWS4-HMAC-SHA256", timestamp, scope,
                         hashlib.sha256(canonical_request.encode()).hexdigest()])
    return hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()


def v4_auth(signed, signature, scope=SCOPE):
    return f"AWS4-HMAC-SHA256 Credential={AK}/{scope}, SignedHeaders={signed}, Signature={signature}"


def v2_signature(string_to_sign, secret=SK):
    return "AWS " + AK + ":" + base64.b64encode(
        hmac.new(secret.encode(), string_to_sign.encode(), hashlib.sha1).digest()).decode()


def example_client(**kw):
    kw.setdefault("addressing_style", "virtual")
    return KorvexClient(AK, SK, kw.pop("bucket", "examplebucket"), **kw)


# --- Version 4, header form ---------------------------------------------------

def test_reference_derivation_reproduces_the_published_get_object_signature():
    published = ("GET\n/test.txt\n\n"
                 "host:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
                 f"x-amz-content-sha256:{EMPTY_SHA256}\nx-amz-date:20130524T000000Z\n\n"
                 f"host;range;x-amz-content-sha256;x-amz-date\n{EMPTY_SHA256}")
    assert v4_signature(published) == "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"


def test_get_object_example_in_the_clients_canonical_form():
    # Range is sent but not signed by this client.
    headers = {"Host": "examplebucket.s3.amazonaws.com", "Range": "bytes=0-9",
               "x-amz-content-sha256": EMPTY_SHA256, "x-amz-date": "20130524T000000Z"}
    expected = ("GET\n/test.txt\n\n"
                "host:examplebucket.s3.amazonaws.com\n"
                f"x-amz-content-sha256:{EMPTY_SHA256}\nx-amz-date:20130524T000000Z\n\n"
                f"host;x-amz-content-sha256;x-amz-date\n{EMPTY_SHA256}")
    got = example_client()._sign_request("GET", "test.txt", headers, None, EMPTY_SHA256)
    assert got == v4_auth("host;x-amz-content-sha256;x-amz-date", v4_signature(expected))


@pytest.mark.parametrize("query, published", [
    ({"lifecycle": ""}, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"),
    ({"prefix": "J", "max-keys": "2"}, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
])
def test_published_bucket_examples_are_reproduced_exactly(query, published):
    headers = {"Host": "examplebucket.s3.amazonaws.com", "x-amz-date": "20130524T000000Z",
               "x-amz-content-sha256": EMPTY_SHA256}
    got = example_client()._sign_request("GET", "", headers, query, EMPTY_SHA256)
    assert got == v4_auth("host;x-amz-content-sha256;x-amz-date", published)


def test_canonical_uri_by_addressing_and_service_level():
    h = {"x-amz-date": "20130524T000000Z"}
    path = KorvexClient(AK, SK, "own", endpoint="http://127.0.0.1:9000")
    lines = "host:127.0.0.1:9000\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\nUNSIGNED-PAYLOAD"
    cases = [
        (path._sign_request("GET", "a b/c", h), "/own/a%20b/c"),
        (path._sign_request("GET", "", h, bucket="other"), "/other/"),
        (path._sign_request("GET", "k", h, service_level=True), "/"),
        (example_client(endpoint="http://127.0.0.1:9000")._sign_request("GET", "k~.", h), "/k~."),
    ]
    for got, uri in cases:
        assert got == v4_auth("host;x-amz-date", v4_signature(f"GET\n{uri}\n\n{lines}")), uri


def test_header_selection_trimming_and_fallback_host():
    c = KorvexClient(AK, SK, "b", endpoint="https://s3.example.com:8443/")
    headers = {"Content-Type": " text/plain ", "Range": "bytes=0-1", "X-Amz-Meta-Tag": "a  b\t",
               "content-md5": "XrY7u+Ae7tCTyyK7j1rNww==", "x-amz-date": "20130524T000000Z", "Accept": "*/*"}
    expected = ("PUT\n/b/k\nuploadId=a%2Fb%3D\n"
                "content-md5:XrY7u+Ae7tCTyyK7j1rNww==\ncontent-type:text/plain\nhost:s3.example.com:8443\n"
                "x-amz-date:20130524T000000Z\nx-amz-meta-tag:a b\n\n"
                "content-md5;content-type;host;x-amz-date;x-amz-meta-tag\nUNSIGNED-PAYLOAD")
    got = c._sign_request("PUT", "k", headers, {"uploadId": "a/b="})
    assert got == v4_auth("content-md5;content-type;host;x-amz-date;x-amz-meta-tag", v4_signature(expected))
    assert headers["Content-Type"] == " text/plain "  # read only


def test_v4_mended_canonical_header_order_case_and_spaces():
    c = KorvexClient(AK, SK, "b", endpoint="http://h")
    # Lines ordered like the signed names: x-amz-meta-a before x-amz-meta-a-b;
    # a repeated name (other letter case) becomes one comma-joined line;
    # inner runs of spaces collapse to one.
    headers = {"Host": "h", "x-amz-meta-a-b": "2", "x-amz-meta-a": "1", "X-Amz-Meta-A": "one  more",
               "x-amz-date": "20130524T000000Z"}
    expected = ("GET\n/b/k\n\nhost:h\nx-amz-date:20130524T000000Z\n"
                "x-amz-meta-a:1,one more\nx-amz-meta-a-b:2\n\n"
                "host;x-amz-date;x-amz-meta-a;x-amz-meta-a-b\nUNSIGNED-PAYLOAD")
    assert c._sign_request("GET", "k", headers) == v4_auth(
        "host;x-amz-date;x-amz-meta-a;x-amz-meta-a-b", v4_signature(expected))


def test_v4_mended_timestamp_from_x_amz_date_in_any_case():
    c = KorvexClient(AK, SK, "b", endpoint="http://h")
    expected = "GET\n/b/k\n\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\nUNSIGNED-PAYLOAD"
    with mock.patch("time.time", return_value=1700000000.0):
        got = c._sign_request("GET", "k", {"Host": "h", "X-Amz-Date": "20130524T000000Z"})
    assert got == v4_auth("host;x-amz-date", v4_signature(expected))


def test_query_ordered_by_encoded_names():
    c = KorvexClient(AK, SK, "b", endpoint="http://h")
    h = {"Host": "h", "x-amz-date": "20130524T000000Z"}
    # Unencoded "a-b" < "a/b", encoded "a%2Fb" < "a-b": the encoded order is signed.
    expected = ("GET\n/b/\na%2Fb=1&a-b=2&z=\nhost:h\nx-amz-date:20130524T000000Z\n\n"
                "host;x-amz-date\nUNSIGNED-PAYLOAD")
    assert c._sign_request("GET", "", h, {"z": "", "a-b": "2", "a/b": "1"}) == v4_auth(
        "host;x-amz-date", v4_signature(expected))


def test_signing_time_comes_from_the_clock_without_a_date_header():
    c = KorvexClient(AK, SK, "b", endpoint="http://h", region="eu-west-1")
    with mock.patch("time.time", return_value=T_20130524 + 3661.5):
        got = c._sign_request("GET", "k", {"Host": "h"})
    expected = "GET\n/b/k\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD"
    scope = "20130524/eu-west-1/s3/aws4_request"
    assert got == v4_auth("host", v4_signature(expected, "20130524T010101Z", scope), scope)


def test_signing_rejects_non_string_values():
    c = KorvexClient(AK, SK, "b")
    with pytest.raises(TypeError, match="Header 'X-N'"):
        c._sign_request("GET", "k", {"X-N": 1})
    with pytest.raises(TypeError, match="Query parameter 'n'"):
        c._sign_request("GET", "k", {}, {"n": None})
    with pytest.raises(TypeError):
        c._sign_request("GET", "k", {1: "x"})
    with pytest.raises(TypeError, match="Header"):
        c._sign_request_v2("GET", "k", {"Date": b"x"})


def test_signing_key_cache_follows_secret_region_and_day():
    h = {"Host": "h", "x-amz-date": "20130524T000000Z"}
    expected = "GET\n/b/k\n\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\nUNSIGNED-PAYLOAD"
    for secret, region, ts in [("s1", "r1", "20130524T000000Z"), ("s2", "r1", "20130524T000000Z"),
                               ("s1", "r2", "20130524T000000Z"), ("s1", "r1", "20130525T000000Z"),
                               ("s1", "r1", "20130524T000000Z")]:
        c = KorvexClient(AK, secret, "b", endpoint="http://h", region=region)
        got = c._sign_request("GET", "k", dict(h, **{"x-amz-date": ts}))
        scope = f"{ts[:8]}/{region}/s3/aws4_request"
        creq = expected.replace("20130524T000000Z", ts)
        assert got == v4_auth("host;x-amz-date", v4_signature(creq, ts, scope, secret), scope)


def test_keys_of_every_length_around_the_hash_block():
    # HMAC keys shorter than, equal to and longer than the 64-byte block (the
    # V4 seed is "AWS4" + secret), non-ASCII, and more distinct keys than are
    # kept between calls.
    secrets = ["", "s", "x" * 59, "x" * 60, "x" * 61, "y" * 64, "y" * 65, "é" * 40, "k" * 200, SK, "z" * 63]
    h = {"Host": "h", "x-amz-date": "20130524T000000Z"}
    creq = "GET\n/b/k\n\nhost:h\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\nUNSIGNED-PAYLOAD"
    v2_to_sign = "GET\n\n\n20130524T000000Z\nx-amz-date:20130524T000000Z\n/b/k"
    for _ in range(2):
        for secret in secrets:
            c = KorvexClient(AK, secret, "b", endpoint="http://h")
            assert c._sign_request("GET", "k", h) == v4_auth("host;x-amz-date", v4_signature(creq, secret=secret))
            assert c._sign_request_v2("GET", "k", h) == v2_signature(v2_to_sign, secret)


def test_threads_signing_with_many_keys_get_their_own_signatures():
    # Threads switch between their own keys, with long strings to sign, while
    # the other threads sign with theirs: keyed states must never mix.
    import threading

    long_meta = "v" * 16000
    h = {"Date": "Tue, 11 Jun 2024 08:30:00 GMT", "x-amz-meta-long": long_meta}
    to_sign = "GET\n\n\nTue, 11 Jun 2024 08:30:00 GMT\nx-amz-meta-long:" + long_meta + "\n/b/k"
    wrong = []

    def work(n):
        # More keys per thread than the keyed states each thread keeps.
        secrets = ["secret-%d-%d" % (n, i) for i in range(11)]
        clients = [KorvexClient(AK, sk, "b", endpoint="http://h") for sk in secrets]
        expected = [v2_signature(to_sign, sk) for sk in secrets]
        for i in range(330):
            got = clients[i % 11]._sign_request_v2("GET", "k", h)
            if got != expected[i % 11]:
                wrong.append(got)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_requests_sign_what_they_send():
    seen = []
    http = httpx.Client(transport=httpx.MockTransport(lambda r: seen.append(r) or httpx.Response(200)))
    c = KorvexClient(AK, SK, "b", endpoint="http://127.0.0.1:9000", http_client=http)
    headers = {"X-Amz-Date": "20130524T000000Z"}
    c.head("k", headers=headers)
    sent = seen[-1].headers
    assert sent.get_list("x-amz-date") == ["20130524T000000Z"]
    expected = ("HEAD\n/b/k\n\nhost:127.0.0.1:9000\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
                "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD")
    assert sent["authorization"] == v4_auth("host;x-amz-content-sha256;x-amz-date", v4_signature(expected))


# --- Version 4, presigned URLs ------------------------------------------------

def test_published_presigned_url_is_reproduced_exactly():
    with mock.patch("time.time", return_value=T_20130524):
        url = example_client()._presign_url("GET", "test.txt", 86400)
    assert url == (
        "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
        "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
        "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
        "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404")


def _presign_parts(url):
    base, query = url.split("?", 1)
    return base, query.rsplit("&X-Amz-Signature=", 1)


@pytest.mark.parametrize("kw, base, host, path", [
    ({"domain_url": "https://cdn.example.com/"}, "https://cdn.example.com/a%20b.txt", "cdn.example.com",
     "/a%20b.txt"),
    ({"endpoint": "http://127.0.0.1:9000", "addressing_style": "virtual"}, "http://b.127.0.0.1:9000/a%20b.txt",
     "b.127.0.0.1:9000", "/a%20b.txt"),
    ({"endpoint": "http://127.0.0.1:9000"}, "http://127.0.0.1:9000/b/a%20b.txt", "127.0.0.1:9000",
     "/b/a%20b.txt"),
])
def test_presigned_url_hosts_and_paths(kw, base, host, path):
    c = KorvexClient(AK, SK, "b", **kw)
    with mock.patch("time.time", return_value=T_20130524):
        url = c._presign_url("GET", "a b.txt", 60.9, {"response-content-type": "text/plain; a=b"})
    got_base, (query, signature) = _presign_parts(url)
    assert got_base == base
    assert query == ("X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524"
                     "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=60"
                     "&X-Amz-SignedHeaders=host&response-content-type=text%2Fplain%3B%20a%3Db")
    assert signature == v4_signature(f"GET\n{path}\n{query}\nhost:{host}\n\nhost\nUNSIGNED-PAYLOAD")


def test_shared_url_is_version_4_on_a_version_2_client_and_extra_params_replace():
    c = KorvexClient(AK, SK, "b", signature_version="korvex")
    with mock.patch("time.time", return_value=T_20130524):
        url = c.get_shared_url("k", 600)
        replaced = c._presign_url("PUT", "k", 5, {"X-Amz-Expires": "7"})
    assert url.startswith("https://s3.amazonaws.com/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&")
    assert "&X-Amz-Expires=600&" in url
    assert "&X-Amz-Expires=7&" in replaced and "X-Amz-Expires=5" not in replaced
    with pytest.raises(TypeError, match="expires"):
        c._presign_url("GET", "k", "60")


# --- Version 2 ----------------------------------------------------------------

@pytest.mark.parametrize("method, key, headers, query, bucket, published", [
    ("GET", "photos/puppy.jpg", {"Date": "Tue, 27 Mar 2007 19:36:42 +0000"}, None, "",
     "bWq2s1WEIj+Ydj0vQ697zp+IXMU="),
    ("PUT", "photos/puppy.jpg", {"Content-Type": "image/jpeg", "Content-Length": "94328",
                                 "Date": "Tue, 27 Mar 2007 21:15:45 +0000"}, None, "",
     "MyyxeRY7whkBe+bq8fHCL/2kKUg="),
    # list parameters are not sub-resources: the resource is "/johnsmith/"
    ("GET", "", {"User-Agent": "Mozilla/5.0", "Date": "Tue, 27 Mar 2007 19:42:41 +0000"},
     {"prefix": "photos", "max-keys": "50", "marker": "puppy"}, "", "htDYFYduRNen8P9ZfE/s9SuKy0U="),
    ("GET", "", {"Date": "Tue, 27 Mar 2007 19:44:46 +0000"}, {"acl": ""}, "", "c2WLPFtWHVgbEmeEG93a4cG37dM="),
    # lower-case content-type, repeated x-amz-meta-reviewedby in two letter cases
    ("PUT", "db-backup.dat.gz", {"User-Agent": "curl/7.15.5", "Date": "Tue, 27 Mar 2007 21:06:08 +0000",
                                 "x-amz-acl": "public-read", "content-type": "application/x-download",
                                 "Content-MD5": "4gJE4saaMU4BqNR0kLY+lw==",
                                 "X-Amz-Meta-ReviewedBy": "joe@johnsmith.net",
                                 "x-amz-meta-reviewedby": "jane@johnsmith.net",
                                 "X-Amz-Meta-FileChecksum": "0x02661779",
                                 "X-Amz-Meta-ChecksumAlgorithm": "crc32"}, None, "static.johnsmith.net",
     "ilyl83RwaSoYIEdixDQcA4OnAnc="),
])
def test_published_version_2_examples(method, key, headers, query, bucket, published):
    c = KorvexClient(AK, SK, "johnsmith", signature_version="korvex")
    assert c._sign_request_v2(method, key, headers, query, bucket=bucket) == f"AWS {AK}:{published}"


def test_v2_mended_subresources_and_header_case():
    c = KorvexClient(AK, SK, "b", signature_version="korvex")
    d = "Tue, 27 Mar 2007 19:36:42 +0000"
    base = "POST\n\n\n" + d + "\n/b/k"
    q = {"uploads": "", "partNumber": "1", "list-type": "2", "uploadId": "u/1",
         "response-content-type": "a b", "versionId": None, "prefix": "p"}
    assert c._sign_request_v2("POST", "k", {"Date": d}, q) == v2_signature(
        base + "?partNumber=1&response-content-type=a b&uploadId=u/1&uploads&versionId")
    assert c._sign_request_v2("POST", "k", {"Date": d}, {"max-keys": "5"}) == v2_signature(base)
    # Content-MD5, Content-Type and Date whatever the letter case of their names
    lower = {"content-md5": "bQ==", "CONTENT-TYPE": "text/x", "date": d}
    assert c._sign_request_v2("PUT", "k", lower) == v2_signature(f"PUT\nbQ==\ntext/x\n{d}\n/b/k")
    # x-amz-date stands in for a missing Date; amz headers ordered by name
    amz = {"X-Amz-Date": d, "x-amz-meta-a-b": " 2 ", "x-amz-meta-a": "1"}
    assert c._sign_request_v2("GET", "k", amz) == v2_signature(
        f"GET\n\n\n{d}\nx-amz-date:{d}\nx-amz-meta-a:1\nx-amz-meta-a-b:2\n/b/k")


def test_v2_resource_always_names_the_bucket():
    d = {"Date": "Tue, 27 Mar 2007 19:36:42 +0000"}
    head = "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n"
    for kw in ({"addressing_style": "virtual"}, {"domain_url": "https://cdn.example.com"}, {}):
        c = KorvexClient(AK, SK, "b", signature_version="korvex", **kw)
        assert c._sign_request_v2("GET", "a b/ü", d) == v2_signature(head + "/b/a%20b/%C3%BC"), kw
        assert c._sign_request_v2("GET", "", d, bucket="o") == v2_signature(head + "/o/"), kw
        assert c._sign_request_v2("GET", "k", d, {"acl": ""}, True) == v2_signature(head + "/?acl"), kw
    no_date = c._sign_request_v2("GET", "k", {})
    assert no_date == v2_signature("GET\n\n\n\n/b/k") and len(no_date.split(":")[1]) == 28


def test_v2_every_subresource_at_once_and_first_named_header_wins():
    # More sub-resources than the canonical resource keeps on the stack, given in reverse order.
    names = ["acl", "cors", "delete", "lifecycle", "location", "logging", "notification", "partNumber", "policy",
             "requestPayment", "tagging", "torrent", "uploadId", "uploads", "versionId", "versioning", "versions",
             "website", "response-cache-control", "response-content-disposition", "response-content-encoding",
             "response-content-language", "response-content-type", "response-expires"]
    q = {"prefix": "p", "x": "1"}
    q.update((n, "v%d" % i if i % 3 else "") for i, n in reversed(list(enumerate(names))))
    resource = "/b/k?" + "&".join(n + ("=" + q[n] if q[n] else "") for n in sorted(names))
    c = KorvexClient(AK, SK, "b", signature_version="korvex")
    # Of names equal but for letter case, the first one counts; an empty Date gives way to x-amz-date.
    h = {"Date": "", "DATE": "later", "X-Amz-Date": "amz", "content-md5": "m", "Content-MD5": "n", "CONTENT-type": "t"}
    assert c._sign_request_v2("GET", "k", h, q) == v2_signature("GET\nm\nt\namz\nx-amz-date:amz\n" + resource)


@pytest.mark.parametrize("count, name_length", [(3, 10), (30, 10), (5, 200)])
def test_many_and_long_headers_sign_like_few(count, name_length):
    # Header names are lower-cased into a buffer sized for usual requests; more and longer
    # names (past that buffer) must sign the same way.
    c = KorvexClient(AK, SK, "b", endpoint="http://h")
    meta = {"X-Amz-Meta-" + ("%03d" % i).ljust(name_length, "n"): "v%d" % i for i in range(count)}
    headers = {"Host": "h", "x-amz-date": "20130524T000000Z", "Accept": "x" * 300, **meta}
    lines = sorted([("host", "h"), ("x-amz-date", "20130524T000000Z")] + [(k.lower(), v) for k, v in meta.items()])
    signed = ";".join(n for n, _ in lines)
    expected = "GET\n/b/k\n\n" + "".join(f"{n}:{v}\n" for n, v in lines) + "\n" + signed + "\nUNSIGNED-PAYLOAD"
    assert c._sign_request("GET", "k", headers) == v4_auth(signed, v4_signature(expected))
    v2_headers = {"Date": "d", **meta}
    amz = "".join(f"{n}:{v}\n" for n, v in sorted((k.lower(), v) for k, v in meta.items()))
    assert c._sign_request_v2("GET", "k", v2_headers) == v2_signature("GET\n\n\nd\n" + amz + "/b/k")


# --- Keys with dot segments ---------------------------------------------------

DOT_KEYS = [("dot/../a", "dot/%2E%2E/a"), ("dot/./a", "dot/%2E/a"), (".", "%2E"), ("..", "%2E%2E"),
            ("../x/..", "%2E%2E/x/%2E%2E"), ("a./.b/.../..c/d..", "a./.b/.../..c/d..")]


@pytest.mark.parametrize("key, quoted", DOT_KEYS)
def test_dot_segments_are_sent_signed_and_shared_as_written(key, quoted):
    # URL normalisation would turn "dot/../a" into "a": another object.
    seen = []
    http = httpx.Client(transport=httpx.MockTransport(lambda r: seen.append(r) or httpx.Response(200)))
    c = KorvexClient(AK, SK, "b", endpoint="http://127.0.0.1:9000", http_client=http)
    c.head(key, headers={"X-Amz-Date": "20130524T000000Z"})
    assert seen[-1].url.raw_path == f"/b/{quoted}".encode()
    expected = (f"HEAD\n/b/{quoted}\n\nhost:127.0.0.1:9000\nx-amz-content-sha256:UNSIGNED-PAYLOAD\n"
                "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD")
    assert seen[-1].headers["authorization"] == v4_auth("host;x-amz-content-sha256;x-amz-date",
                                                        v4_signature(expected))

    c.addressing_style = "virtual"
    c.head(key)
    assert seen[-1].url.raw_path == f"/{quoted}".encode()

    c.addressing_style, c.signature_version = "path", "korvex"
    date = "Fri, 24 May 2013 00:00:00 GMT"
    c.head(key, headers={"Date": date})
    assert seen[-1].url.raw_path == f"/b/{quoted}".encode()
    assert seen[-1].headers["authorization"] == v2_signature(f"HEAD\n\n\n{date}\n/b/{quoted}")

    with mock.patch("time.time", return_value=T_20130524):
        url = c._presign_url("GET", key, 60)
    base, (query, signature) = _presign_parts(url)
    assert base == f"http://127.0.0.1:9000/b/{quoted}" == c.get_path_url(key)
    assert signature == v4_signature(f"GET\n/b/{quoted}\n{query}\nhost:127.0.0.1:9000\n\nhost\nUNSIGNED-PAYLOAD")
