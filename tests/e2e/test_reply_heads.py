"""Reply heads byte for byte: the status line, the fields in their order with
their names as written, the length and the connection fields, for each kind
of reply the server makes (the date masked, and a coded body's length checked
against the body). Split list replies in every coding decode to the plain one."""

import gzip
import json
import os
import re
import zlib

import brotli
import pytest
import requests

from conftest import BASE, Server, auth, login, make_admin, post, raw, reset

DATE = r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"
PLAIN = "text/plain; charset=utf-8"
DECODE = {"br": brotli.decompress, "gzip": gzip.decompress, "deflate": zlib.decompress,
          None: lambda body: body}
FILE = b"0123456789abcdef\n" * 20  # 340 bytes: compressible
MTIME = 1700000000
ID = "X-Request-Id: [0-9a-f]{16}"
MODIFIED = "Tue, 14 Nov 2023 22:13:20 GMT"
STATIC = ["X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
          "Last-Modified: " + MODIFIED, "Accept-Ranges: bytes"]


def head_pattern(status_line, fields):
    """The head as a pattern: `{date}` for the date, `{n}` for a length only
    the body tells (a coded body's)."""
    text = "\r\n".join([status_line, *fields]) + "\r\n\r\n"
    holes = {"{date}": DATE, "{n}": r"(\d+)", "{id}": ID}
    return "".join(holes.get(piece) or re.escape(piece)
                   for piece in re.split(r"(\{date\}|\{n\}|\{id\})", text))


def check(out, status_line, fields, body):
    """`out` starts with one reply: exactly this head, then `body`, or where
    the head's length is `{n}` a body of that length. That body and the bytes
    after it."""
    head, sep, rest = out.partition(b"\r\n\r\n")
    m = re.fullmatch(head_pattern(status_line, fields), (head + sep).decode("latin-1"))
    assert m, f"{head!r} is not {status_line} {fields}"
    size = int(m.group(1)) if m.groups() else len(body)
    got = rest[:size]
    assert len(got) == size
    if not m.groups():
        assert got == body, got[:80]
    return got, rest[size:]


def request(line, *fields, body=b"", close=True):
    """A request's bytes; `close` adds `Connection: close` (HTTP/1.1) so that
    the reply ends the connection."""
    head = [line, "Host: x", *fields]
    if close:
        head.append("Connection: close")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


@pytest.fixture(scope="class")
def srv(svc):
    """The server with a static file of a known time, for one class."""
    s = Server(svc)
    public = s.dir / "sveltemdb" / "public"
    (public / "heads.txt").write_bytes(FILE)
    os.utime(public / "heads.txt", (MTIME, MTIME))
    s.start()
    yield s
    s.stop()


class TestHeads:
    CASES = {
        "404, kept alive": (
            "POST /api/nothing HTTP/1.1\r\nHost: x\r\n\r\n" "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            [("HTTP/1.1 404 Not Found", ["Date: {date}", "Content-Type: " + PLAIN,
                                         "Content-Length: 24"], b"Cannot POST /api/nothing"),
             ("HTTP/1.1 404 Not Found", ["Date: {date}", "Content-Type: " + PLAIN,
                                         "Content-Length: 13", "Connection: close"],
              b"Cannot GET /a")]),
        "HTTP/1.0": (
            "GET /b HTTP/1.0\r\n\r\n",
            [("HTTP/1.0 404 Not Found", ["Date: {date}", "Content-Type: " + PLAIN,
                                         "Content-Length: 13"], b"Cannot GET /b")]),
        "HTTP/1.0 kept alive": (
            "GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" "GET /d HTTP/1.0\r\n\r\n",
            [("HTTP/1.0 404 Not Found", ["Date: {date}", "Content-Type: " + PLAIN,
                                         "Content-Length: 13", "Connection: keep-alive"],
              b"Cannot GET /c"),
             ("HTTP/1.0 404 Not Found", ["Date: {date}", "Content-Type: " + PLAIN,
                                         "Content-Length: 13"], b"Cannot GET /d")]),
        "HEAD": (
            "HEAD /api/none HTTP/1.1\r\nHost: x\r\n\r\n" "HEAD /heads.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            [("HTTP/1.1 404 Not Found", ["Date: {date}", "Content-Type: " + PLAIN,
                                         "Content-Length: 21"], b""),
             ("HTTP/1.1 200 OK", ["Date: {date}", "Content-Type: " + PLAIN, *STATIC,
                                  "Content-Length: 340", "Connection: close"], b"")]),
        "405 with Allow": (
            request("GET /api/login HTTP/1.1"),
            [("HTTP/1.1 405 Method Not Allowed",
              ["Date: {date}", "Content-Type: " + PLAIN, "Allow: POST", "Content-Length: 18",
               "Connection: close"], b"Method Not Allowed")]),
        "unknown method": (
            request("FOO /x HTTP/1.1"),
            [("HTTP/1.1 400 Bad Request", ["Date: {date}", "Content-Type: " + PLAIN,
                                           "Content-Length: 19", "Connection: close"],
              b"Invalid http method")]),
        "file": (
            request("GET /heads.txt HTTP/1.1"),
            [("HTTP/1.1 200 OK", ["Date: {date}", "Content-Type: " + PLAIN, *STATIC,
                                  "Content-Length: 340", "Connection: close"], FILE)]),
        "file gzip copy": (
            request("GET /heads.txt HTTP/1.1", "Accept-Encoding: gzip"),
            [("HTTP/1.1 200 OK", ["Date: {date}", "Content-Type: " + PLAIN, *STATIC,
                                  "Content-Encoding: gzip", "Vary: Accept-Encoding",
                                  "Content-Length: {n}", "Connection: close"], "gzip")]),
        "byte range": (
            request("GET /heads.txt HTTP/1.1", "Range: bytes=2-5"),
            [("HTTP/1.1 206 Partial Content",
              ["Date: {date}", "Content-Type: " + PLAIN, *STATIC, "Content-Range: bytes 2-5/340",
               "Content-Length: 4", "Connection: close"], b"2345")]),
        "range out of the file": (
            request("GET /heads.txt HTTP/1.1", "Range: bytes=999-"),
            [("HTTP/1.1 416 Range Not Satisfiable",
              ["Date: {date}", "Content-Type: " + PLAIN, *STATIC, "Content-Range: bytes */340",
               "Content-Length: 0", "Connection: close"], b"")]),
        "garbage": (
            "GARBAGE\r\n\r\n",
            [("HTTP/1.1 400 Bad Request", ["Date: {date}", "Content-Type: " + PLAIN,
                                           "Content-Length: 11", "Connection: close"],
              b"Bad Request")]),
        "413": (
            "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
            [("HTTP/1.1 413 Request Entity Too Large",
              ["Date: {date}", "Content-Type: " + PLAIN, "Content-Length: 24",
               "Connection: close"], b"Request Entity Too Large")]),
        "431": (
            "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + "a" * 4096 + "\r\n\r\n",
            [("HTTP/1.1 431 Request Header Fields Too Large",
              ["Date: {date}", "Content-Type: " + PLAIN, "Content-Length: 31",
               "Connection: close"], b"Request Header Fields Too Large")]),
    }

    @pytest.mark.parametrize("case", CASES)
    def test_head_bytes(self, srv, case):
        data, replies = self.CASES[case]
        out = raw(data if isinstance(data, bytes) else data.encode())
        for status_line, fields, body in replies:
            coding = body if isinstance(body, str) else None
            got, out = check(out, status_line, fields, None if coding else body)
            if coding:
                assert DECODE[coding](got) == FILE
        assert out == b""

    def test_json_reply_and_split_list_replies(self, srv, svc):
        reset(svc)
        make_admin(svc, "tester", "secret")
        r = login("tester", "secret")
        assert r.status_code == 200, r.text
        token = r.json()["token"]
        # A JSON reply of a few fields, read back whole.
        sent = json.dumps({"username": "tester", "password": "wrong", "ipaddress": "1.1.1.1",
                           "timezone": "UTC"}).encode()
        out = raw(request("POST /api/login HTTP/1.1", "Content-Type: application/json",
                               f"Content-Length: {len(sent)}", body=sent))
        body = out.partition(b"\r\n\r\n")[2]
        check(out, "HTTP/1.1 401 Unauthorized",
              ["Date: {date}", "Content-Type: application/json", f"Content-Length: {len(body)}",
               "Connection: close"], body)
        assert "message" in json.loads(body)

        assert post("/api/generatornumber", token).json()["message"] == "Succes"
        post("/api/vexoday", token)  # the miss that fills the cache
        texts = []
        for accept in ["br", "gzip", "deflate", None, "br"]:
            fields = ["Content-Type: application/json", "Content-Length: 2",
                      "Authorization: Bearer " + token]
            if accept:
                fields.append("Accept-Encoding: " + accept)
            out = raw(request("POST /api/vexoday HTTP/1.1", *fields, body=b"{}"))
            coded = ["Content-Encoding: " + accept, "Vary: Accept-Encoding"] if accept else []
            got, _ = check(out, "HTTP/1.1 200 OK",
                           ["Date: {date}", "Content-Type: application/json", *coded,
                            "Content-Length: {n}", "Connection: close"], None)
            texts.append(re.sub(rb'"time":"[^"]*"}$', b'"time":""}', DECODE[accept](got)))
        assert len(set(texts)) == 1
        assert len(json.loads(texts[0])["record"]) == 300


@pytest.fixture(scope="class")
def json_srv(svc):
    """The server with the json log format (a request id on every reply) and
    a short head time limit, for one class."""
    s = Server(svc, env={"VEXO4D_LOG_FORMAT": "json", "VEXO4D_HEADER_TIMEOUT": "1"})
    s.start()
    yield s
    s.stop()


class TestRequestIds:
    def test_request_id_place(self, json_srv):
        cases = [
            # The chain's replies: the id among the reply's own fields.
            (request("GET /e HTTP/1.1"), "HTTP/1.1 404 Not Found",
             ["Date: {date}", "Content-Type: " + PLAIN, "{id}", "Content-Length: 13",
              "Connection: close"], b"Cannot GET /e"),
            # The transport's own: the id after the others.
            (request("FOO /x HTTP/1.1"), "HTTP/1.1 400 Bad Request",
             ["Date: {date}", "Content-Type: " + PLAIN, "Content-Length: 19",
              "Connection: close", "{id}"], b"Invalid http method"),
            (b"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request",
             ["Date: {date}", "Content-Type: " + PLAIN, "Content-Length: 11",
              "Connection: close", "{id}"], b"Bad Request"),
            # A head never finished: 408 once the time limit passes.
            (b"GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408 Request Timeout",
             ["Date: {date}", "Content-Type: " + PLAIN, "Content-Length: 15",
              "Connection: close", "{id}"], b"Request Timeout"),
        ]
        for data, status_line, fields, body in cases:
            out = raw(data)
            check(out, status_line, fields, body)
