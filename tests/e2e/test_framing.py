"""Request framing that a proxy in front could read differently: such a
request is answered 400 and the connection closes, so a request hidden in its
body never runs."""

import socket

import pytest

HIDDEN = b"GET /api/hidden-request HTTP/1.1\r\nHost: x\r\n\r\n"


def exchange(data):
    """Sends bytes on a fresh connection; everything the server sent back,
    and whether it closed the connection (rather than waiting for more)."""
    with socket.create_connection(("127.0.0.1", 7071), timeout=5) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out, True
                out += chunk
        except socket.timeout:
            return out, False


def smuggling(framing_headers, body=HIDDEN):
    """A POST whose body, as a Content-Length framing would read it, holds a
    second request."""
    return (b"POST /api/nothing HTTP/1.1\r\nHost: x\r\n" + framing_headers +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


CASES = {
    "chunked not last": smuggling(b"Transfer-Encoding: chunked, identity\r\n"),
    "unknown coding": smuggling(b"Transfer-Encoding: xchunked\r\n"),
    "folded coding": smuggling(b"Transfer-Encoding: x\r\n chunked\r\n"),
    "folded after empty value": smuggling(b"Transfer-Encoding:\r\n\tchunked\r\n"),
    "chunked with a length": smuggling(b"Transfer-Encoding: chunked\r\n",
                                       b"0\r\n\r\n" + HIDDEN),
    # No Content-Length: the hidden request follows what the coding would frame.
    "unknown coding alone": (b"POST /api/nothing HTTP/1.1\r\nHost: x\r\n"
                             b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + HIDDEN),
    "chunked in HTTP/1.0": (b"POST /api/nothing HTTP/1.0\r\nHost: x\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + HIDDEN),
    "folded other header": (b"GET /api/nothing HTTP/1.1\r\nHost: x\r\nX-Note: one\r\n two\r\n\r\n"
                            + HIDDEN),
}


@pytest.mark.parametrize("data", CASES.values(), ids=CASES.keys())
def test_refused_with_400_and_close(server, data):
    mark = server.mark()
    out, closed = exchange(data)
    assert out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:80]
    assert out.count(b"HTTP/1.1 ") == 1, out
    assert b"\r\nConnection: close\r\n" in out
    assert out.endswith(b"\r\n\r\nBad Request")
    assert closed
    assert "hidden-request" not in server.log_since(mark)


def test_sound_framings_still_served(server):
    """The same requests framed one way only are read, and the second request
    on the connection runs."""
    chunked = (b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5\r\nhello\r\n0\r\n\r\n")
    for first in (chunked, smuggling(b"", b"hello")):
        mark = server.mark()
        out, _ = exchange(first + HIDDEN.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
        assert out.count(b"HTTP/1.1 404 Not Found\r\n") == 2, out
        assert out.endswith(b"Cannot GET /api/hidden-request")
        assert "/api/hidden-request" in server.log_since(mark)
