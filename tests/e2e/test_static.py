"""Static files from sveltemdb/public and the /dashboard monitoring page."""

import base64
import gzip
import hashlib
import http.client
import json
import os
import re

import pytest
import requests

from conftest import BASE, ROOT, Server

JS = "".join(f"console.log('line {i}');\n" for i in range(200))
DATA = bytes(range(256)) * 4  # 1024 bytes


@pytest.fixture(scope="module")
def site(svc):
    """The server with a few extra files in its public folder, and one
    file just outside it."""
    srv = Server(svc)
    public = srv.dir / "sveltemdb" / "public"
    (public / "app.js").write_text(JS)
    (public / "data.txt").write_bytes(DATA)
    (public / "list").mkdir()
    (public / "list" / "a&b.txt").write_text("x")
    (public / "list" / "notes.txt").write_text("y")
    (srv.dir / "secret.txt").write_text("top secret")
    os.symlink(srv.dir, public / "out")
    os.symlink("../../secret.txt", public / "leak.txt")
    srv.start()
    yield srv
    srv.stop()


def raw_get(path, headers=None):
    """A request whose path is sent exactly as given (no client clean-up)."""
    conn = http.client.HTTPConnection("127.0.0.1", 7071, timeout=10)
    conn.putrequest("GET", path, skip_accept_encoding=True)
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    conn.endheaders()
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, dict(r.getheaders()), body


def test_root_serves_index_html(site):
    index = (ROOT / "sveltemdb" / "public" / "index.html").read_bytes()
    status, headers, body = raw_get("/")
    assert status == 200
    assert body == index
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Accept-Ranges"] == "bytes"
    assert "Last-Modified" in headers
    assert "Cache-Control" not in headers

    r = requests.head(BASE + "/", headers={"Accept-Encoding": "identity"})
    assert r.status_code == 200
    assert r.content == b""
    assert int(r.headers["Content-Length"]) == len(index)


def test_byte_ranges(site):
    cases = [
        ("bytes=0-9", 206, DATA[0:10], "bytes 0-9/1024"),
        ("bytes=1000-", 206, DATA[1000:], "bytes 1000-1023/1024"),
        ("bytes=-300", 206, DATA[-300:], "bytes 724-1023/1024"),
        ("bytes=1024-", 416, None, "bytes */1024"),
        ("bytes=0-1,5-6", 200, DATA, None),
    ]
    for rng, status, body, content_range in cases:
        got, headers, content = raw_get("/data.txt", {"Range": rng})
        assert got == status, rng
        assert headers.get("Content-Range") == content_range, rng
        if body is not None:
            assert content == body, rng


def test_range_reply_is_never_compressed(site):
    # Content-Range counts the file's own bytes, so a part must go out as
    # those bytes even to a client that accepts compression.
    status, headers, content = raw_get("/data.txt", {"Range": "bytes=-300",
                                                     "Accept-Encoding": "gzip, br"})
    assert status == 206
    assert "Content-Encoding" not in headers
    assert content == DATA[-300:]


def test_compressible_file_is_sent_gzipped_and_the_copy_kept(site):
    status, headers, body = raw_get("/app.js", {"Accept-Encoding": "gzip"})
    assert status == 200
    assert headers["Content-Encoding"] == "gzip"
    assert gzip.decompress(body) == JS.encode()
    copy = site.dir / "sveltemdb" / "public" / "app.js.vexo4d.gz"
    assert gzip.decompress(copy.read_bytes()) == JS.encode()

    status, headers, body = raw_get("/app.js")
    assert status == 200
    assert "Content-Encoding" not in headers
    assert body == JS.encode()


def test_directory_without_index_is_listed(site):
    status, headers, body = raw_get("/list/")
    assert status == 200
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert b"a&amp;b.txt" in body
    assert b"notes.txt" in body


@pytest.mark.parametrize("path", [
    "/../secret.txt",
    "/list/../../secret.txt",
    "/%2e%2e/secret.txt",
    "/%2E%2E%2Fsecret.txt",
    "/list/..%2f..%2fsecret.txt",
    "/out/secret.txt",
    "/leak.txt",
])
def test_paths_leaving_the_folder_are_not_found(site, path):
    status, _, body = raw_get(path)
    assert status == 404
    assert body == b"Cannot GET " + path.encode()


def test_dashboard_json_keys_in_order(site):
    r = requests.get(BASE + "/dashboard", headers={"Accept": "application/json"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    doc = json.loads(r.text, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in doc] == ["pid", "os"]
    pid, osf = dict(doc)["pid"], dict(doc)["os"]
    assert [k for k, _ in pid] == ["cpu", "ram", "conns"]
    assert [k for k, _ in osf] == ["cpu", "ram", "total_ram", "load_avg", "conns"]
    pid, osf = dict(pid), dict(osf)
    assert pid["ram"] > 0 and isinstance(pid["ram"], int)
    assert pid["conns"] >= 1  # at least the listening socket
    assert 0 < osf["ram"] <= osf["total_ram"]
    assert osf["conns"] >= 1


def test_dashboard_page_for_any_other_accept(site):
    r = requests.get(BASE + "/dashboard", headers={"Accept": "application/json, text/plain"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "<canvas" in r.text
    assert "src=" not in r.text and "http://" not in r.text and "https://" not in r.text


def inline_hashes(page, tag):
    """The CSP source of each inline <tag> block of `page`."""
    blocks = re.findall(rf"<{tag}>(.*?)</{tag}>", page, re.S)
    return ["'sha256-" + base64.b64encode(hashlib.sha256(b.encode()).digest()).decode() + "'"
            for b in blocks]


def policy(headers):
    return {d.split()[0]: d.split()[1:] for d in headers["Content-Security-Policy"].split("; ")}


@pytest.mark.parametrize("path", ["/", "/index.html", "/list/"])
def test_console_pages_carry_a_policy_of_their_own_sources(site, path):
    r = requests.get(BASE + path)
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/html")
    p = policy(r.headers)
    for directive in ("default-src", "script-src", "style-src", "connect-src"):
        assert p[directive] == ["'self'"], directive
    assert p["frame-ancestors"] == ["'none'"]
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert r.headers["Referrer-Policy"] == "no-referrer"
    # Other files say what they are and are never sniffed; only pages carry a policy.
    js = requests.get(BASE + "/app.js")
    assert js.headers["X-Content-Type-Options"] == "nosniff"
    assert "Content-Security-Policy" not in js.headers


def test_dashboard_policy_allows_exactly_its_own_inline_blocks(site):
    r = requests.get(BASE + "/dashboard")
    p = policy(r.headers)
    assert p["default-src"] == ["'none'"] and p["connect-src"] == ["'self'"]
    assert p["script-src"] == inline_hashes(r.text, "script") != []
    assert p["style-src"] == inline_hashes(r.text, "style") != []
    assert p["frame-ancestors"] == ["'none'"]
    assert "style=" not in r.text  # an inline style attribute would be refused
    assert r.headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("method", ["HEAD", "POST", "PUT"])
def test_dashboard_other_methods_not_allowed(site, method):
    r = requests.request(method, BASE + "/dashboard")
    assert r.status_code == 405
