"""The HTTP layer from outside: its own replies, compression, the request log
line, and how start-up failures end the process."""

import gzip
import re
import socket
import zlib

import brotli
import conftest
import pytest
import requests
from conftest import BASE, Server, _port_open, closed_port, raw

PLAIN = "text/plain; charset=utf-8"
LOG_TIME = r"\d\d:\d\d:\d\d"
# Duration text rounded to the millisecond, right-aligned in 7 characters.
LOG_TOOK = r"[ 0-9.hms]{7}"


@pytest.fixture(scope="class")
def srv(svc):
    """The server with a few extra files in its static folder, for one class:
    the start-up tests after it need port 7071 free."""
    s = Server(svc)
    public = s.dir / "sveltemdb" / "public"
    (public / "small.json").write_text('{"pad":"' + "x" * 140 + '"}')  # 150 bytes
    (public / "large.json").write_text('{"pad":"' + "y" * 290 + '"}')  # 300 bytes
    s.start()
    yield s
    s.stop()


def split_reply(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, v in (ln.split(":", 1) for ln in lines[1:])}
    return status, headers, body


def decode(r, body):
    coding = r.headers.get("Content-Encoding")
    if coding == "br":
        return brotli.decompress(body)
    if coding == "gzip":
        return gzip.decompress(body)
    if coding == "deflate":
        return zlib.decompress(body)
    return body


def fetch(path, accept_encoding):
    """GET with this Accept-Encoding; the reply and its body as sent."""
    r = requests.get(BASE + path, headers={"Accept-Encoding": accept_encoding}, stream=True)
    return r, r.raw.read(decode_content=False)


class TestServing:
    def test_layer_replies(self, srv):
        cases = [
            ("POST", "/api/nothing", 404, "Cannot POST /api/nothing", None),
            ("GET", "/api/nothing/", 404, "Cannot GET /api/nothing/", None),
            ("GET", "/api/login", 405, "Method Not Allowed", "POST"),
            ("DELETE", "/Api/Login/", 405, "Method Not Allowed", "POST"),
            ("HEAD", "/dashboard", 405, "", "GET"),
            ("FOO", "/api/login", 400, "Invalid http method", None),
        ]
        for method, path, status, body, allow in cases:
            r = requests.request(method, BASE + path)
            assert (r.status_code, r.text) == (status, body), (method, path)
            assert r.headers["Content-Type"] == PLAIN
            assert r.headers.get("Allow") == allow, (method, path)
            assert "Date" in r.headers and "Server" not in r.headers
        # Method names are case-sensitive.
        status, _, body = split_reply(raw(b"get / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        assert (status, body) == (400, b"Invalid http method")


    def test_login_route_ignores_case_and_trailing_slash(self, srv):
        body = {"username": "nobody", "password": "x", "ipaddress": "1.1.1.1", "timezone": "UTC"}
        plain = requests.post(BASE + "/api/login", json=body)
        odd = requests.post(BASE + "/API/LOGIN/", json=body)
        assert plain.status_code not in (404, 405)
        assert (odd.status_code, odd.text) == (plain.status_code, plain.text)


    def test_unreadable_requests_answered_before_the_chain(self, srv):
        mark = srv.mark()
        cases = [
            (b"GARBAGE\r\n\r\n", 400, b"Bad Request"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, b"Bad Request"),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 4096 + b"\r\n\r\n", 431,
             b"Request Header Fields Too Large"),
            (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n", 413,
             b"Request Entity Too Large"),
            (b"POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"400001\r\n" + b"z" * 0x400001 + b"\r\n0\r\n\r\n", 413, b"Request Entity Too Large"),
        ]
        for data, status, body in cases:
            got_status, headers, got_body = split_reply(raw(data))
            assert (got_status, got_body) == (status, body), data[:40]
            assert headers["content-type"] == PLAIN
            assert headers["connection"] == "close"
        # A body over the limit sent in full by an ordinary client still gets its reply.
        r = requests.post(BASE + "/api/login", data=b"x" * (5 * 1024 * 1024))
        assert (r.status_code, r.text) == (413, "Request Entity Too Large")
        assert srv.log_since(mark) == ""

        # Just inside both limits the request reaches the route.
        head = (b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Content-Length: 4194304\r\nX-Pad: ")
        head += b"p" * (4096 - len(head) - 4) + b"\r\n\r\n"
        assert len(head) == 4096
        status, _, body = split_reply(raw(head + b"b" * 4194304))
        assert (status, body) == (404, b"Cannot POST /api/nothing")


    def test_keep_alive_and_pipelining(self, srv):
        data = (b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5\r\nhello\r\n0\r\n\r\n"
                b"HEAD /api/none HTTP/1.1\r\nHost: x\r\n\r\n"
                b"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        out = raw(data)
        assert out.count(b"HTTP/1.1 404 Not Found\r\n") == 3
        # HEAD: the length the body would have, and no body.
        assert b"Content-Length: 21\r\n\r\nHTTP/1.1 404" in out
        assert out.endswith(b"Cannot GET /a")


    def test_ipv4_only(self, srv):
        with pytest.raises(OSError):
            socket.create_connection(("::1", 7071), timeout=2).close()


    def test_compression_choice_and_threshold(self, srv):
        large = '{"pad":"' + "y" * 290 + '"}'
        cases = [
            ("/large.json", "br", "br"),
            ("/large.json", "deflate", "deflate"),
            ("/large.json", "identity", None),
            ("/small.json", "br", None),
            ("/small.json", "deflate", None),
            ("/dashboard", "gzip, br", "br"),
            ("/dashboard", "deflate, gzip", "gzip"),
            ("/dashboard", "deflate", "deflate"),
            ("/dashboard", "br;q=0, deflate", "deflate"),
        ]
        for path, accept, coding in cases:
            r, body = fetch(path, accept)
            assert r.status_code == 200
            assert r.headers.get("Content-Encoding") == coding, (path, accept)
            assert int(r.headers["Content-Length"]) == len(body)
            if path == "/large.json":
                assert decode(r, body) == large.encode()
            if coding:
                assert r.headers["Vary"] == "Accept-Encoding"
        _, html = fetch("/dashboard", "identity")
        assert decode(*fetch("/dashboard", "br")) == html
        # Error replies are never compressed, whatever their size.
        r, body = fetch("/" + "n" * 400, "br")
        assert r.status_code == 404 and "Content-Encoding" not in r.headers
        assert body == b"Cannot GET /" + b"n" * 400


    def test_request_log_line(self, srv):
        mark = srv.mark()
        requests.post(BASE + "/api/nothing?x=1")
        requests.get(BASE + "/")
        requests.get(BASE + "/api/login")
        lines = srv.log_since(mark).splitlines(keepends=True)
        assert len(lines) == 3
        assert re.fullmatch(LOG_TIME + r" \| 404 \| " + LOG_TOOK + r" \|       127\.0\.0\.1 \| POST    \| "
                            r"/api/nothing {15}  \| Cannot POST /api/nothing\n", lines[0]), lines[0]
        assert re.fullmatch(LOG_TIME + r" \| 200 \| " + LOG_TOOK + r" \|       127\.0\.0\.1 \| GET     \| "
                            r"/ {26} \n", lines[1]), lines[1]
        assert re.fullmatch(LOG_TIME + r" \| 405 \| " + LOG_TOOK + r" \|       127\.0\.0\.1 \| GET     \| "
                            r"/api/login {17}  \| Method Not Allowed\n", lines[2]), lines[2]
        assert "\x1b" not in srv.log()


def settings_env(svc, **changes):
    env = {k: v for k, v in svc.items() if k != "VEXO_DB_SOCKET"}
    env.update({"JWT_SECRET_KEY": "k", "JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT": "30"})
    env.update(changes)
    return env


@pytest.mark.parametrize("case", ["no_env_file", "db_down", "empty_key", "unset_key"])
def test_start_up_failures_exit_2_without_listening(svc, case):
    if case == "no_env_file":
        s = Server(svc, dotenv=False)
        s.start(wait=False, proc_env=settings_env(svc))
        want = "Failed to load env file"
    elif case == "db_down":
        s = Server(svc, env={"DB_PORT": closed_port()})
        s.start(wait=False)
        want = "Can't connect"
    else:
        s = Server(svc, env={"JWT_SECRET_KEY": "" if case == "empty_key" else None})
        s.start(wait=False)
        want = "JWT_SECRET_KEY"
    try:
        assert s.wait_exit() == 2
        assert want in s.log()
        assert "127.0.0.1:7071" not in s.stdout()
        assert not _port_open()
    finally:
        s.stop()


def test_port_taken_exits_1_with_one_line(svc, monkeypatch):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", 7071))
    blocker.listen()
    # The fixture waits for a free port before it starts the server; not here.
    monkeypatch.setattr(conftest, "_port_open", lambda: False)
    s = Server(svc)
    try:
        s.start(wait=False)
        assert s.wait_exit() == 1
        assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp4 0\.0\.0\.0:7071: bind: "
                            r"address already in use\n", s.log()), s.log()
    finally:
        blocker.close()
        s.stop()
