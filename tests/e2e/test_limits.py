"""Time limits and caps of the transport, each with short settings: a slow
or idle client is closed, the excess over a cap is refused at once while the
connections already served go on, and each kind of refusal is logged once a
minute at most."""

import os
import re
import resource
import socket
import time

import subprocess
import threading

import pytest
import requests
from conftest import BASE, BIN, Server, _port_open, connect_db, login, make_admin, reset


def connect(source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", 7071))
    return s


def closed_within(s, seconds):
    """True when the server closes `s` within `seconds` (what it sent before
    is read and dropped)."""
    s.settimeout(0.2)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if s.recv(1 << 20) == b"":
                return True
        except socket.timeout:
            continue
        except ConnectionResetError:
            return True
    return False


def received_until_closed(s, seconds):
    """What the server sent on `s` before closing it within `seconds`; None
    when it did not close."""
    s.settimeout(0.2)
    got = b""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return got
        if chunk == b"":
            return got
        got += chunk
    return None


TIMED_OUT = b"HTTP/1.1 408 Request Timeout\r\n"


def exchange(data):
    """Sends `data` on a new connection, then reads the reply until the
    server closes."""
    s = connect()
    try:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out
    finally:
        s.close()


def closed_now(s):
    """True when the server has already closed `s`."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        s.setblocking(True)


def ask(s, path="/api/nothing"):
    """One keep-alive request on `s`; the status line of its reply."""
    s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n".encode())
    s.settimeout(10)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    length = re.search(rb"Content-Length: (\d+)", data)
    head, _, body = data.partition(b"\r\n\r\n")
    while length and len(body) < int(length.group(1)):
        body += s.recv(65536)
    return head.split(b"\r\n")[0].decode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


@pytest.fixture(scope="class")
def timed(svc):
    """Short time limits, and a file too large to keep in memory; for one
    class, as the tests after it start servers of their own."""
    s = Server(svc, env={"VEXO4D_HEADER_TIMEOUT": "1", "VEXO4D_BODY_TIMEOUT": "1",
                         "VEXO4D_WRITE_TIMEOUT": "1", "VEXO4D_IDLE_TIMEOUT": "2"})
    with open(s.dir / "sveltemdb" / "public" / "big.bin", "wb") as f:
        f.write(os.urandom(1 << 20) * 40)
    s.start()
    yield s
    s.stop()


class TestTimeLimits:
    def test_a_head_that_never_completes_is_answered_408_and_closed(self, timed):
        silent = connect()
        trickle = connect()
        start = time.time()
        try:
            trickle.sendall(b"GET / HTTP/1.1\r\n")
            for _ in range(6):  # a header byte every 0.3 s: progress, never a whole head
                trickle.sendall(b"X")
                time.sleep(0.3)
        except OSError:
            pass  # closed while sending
        reply = received_until_closed(trickle, 3)
        assert reply is not None and reply.startswith(TIMED_OUT), reply
        assert reply.endswith(b"\r\n\r\nRequest Timeout")
        # A connection that never sent a byte held no request: closed, no reply.
        assert received_until_closed(silent, 1) == b""
        assert time.time() - start < 5

    def test_a_body_may_come_slowly_but_must_keep_coming(self, timed):
        with connect() as slow:
            slow.sendall(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         b"Content-Length: 5\r\n\r\n")
            for byte in b"abcde":  # 2.5 s in all, never 1 s without a byte
                time.sleep(0.5)
                slow.sendall(bytes([byte]))
            reply = b""
            while chunk := slow.recv(65536):
                reply += chunk
        assert reply.startswith(b"HTTP/1.1 404") and reply.endswith(b"Cannot POST /api/nothing")
        stalled = connect()
        stalled.sendall(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
                        b"only ten..")
        reply = received_until_closed(stalled, 3)
        assert reply is not None and reply.startswith(TIMED_OUT), reply

    def test_idle_keep_alive_is_closed_and_a_short_pause_is_not(self, timed):
        s = connect()
        assert ask(s).startswith("HTTP/1.1 404")
        time.sleep(1)
        assert ask(s).startswith("HTTP/1.1 404")  # 1 s idle, then a head within 1 s
        assert not closed_within(s, 1.5)
        assert closed_within(s, 2)

    def test_a_reader_that_stops_is_closed_and_holds_one_piece(self, timed):
        """A client that stops reading a file larger than the kept size costs
        the server one piece, not the file, and is closed once no byte has
        gone out for the write limit."""
        mark = timed.mark()
        before = rss_kib(timed.proc.pid)
        readers = []
        for _ in range(8):
            s = connect()
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            readers.append(s)
        time.sleep(0.5)
        grown_mib = (rss_kib(timed.proc.pid) - before) / 1024
        assert grown_mib < 20, grown_mib  # 8 x 40 MiB if each held the file
        time.sleep(2)
        for s in readers:
            got = 0
            s.settimeout(5)
            try:
                while chunk := s.recv(1 << 20):
                    got += len(chunk)
            except ConnectionResetError:
                pass
            assert got < 40 << 20  # what the kernel held, then the close
        log = timed.log_since(mark)
        assert log.count("VEXO4D_WRITE_TIMEOUT") == 1, log  # once a minute at most

    def test_a_whole_large_file_still_arrives(self, timed):
        r = requests.get(BASE + "/big.bin")
        assert r.status_code == 200 and len(r.content) == 40 << 20
        with open(timed.dir / "sveltemdb" / "public" / "big.bin", "rb") as f:
            assert r.content == f.read()
        part = requests.get(BASE + "/big.bin", headers={"Range": "bytes=100-199"})
        assert part.status_code == 206 and part.content == r.content[100:200]
        head = requests.head(BASE + "/big.bin")
        assert head.headers["Content-Length"] == str(40 << 20) and head.content == b""


@pytest.fixture(scope="class")
def capped(svc):
    """Twelve connections at most, and 2 s for a request head."""
    s = Server(svc, env={"VEXO4D_MAX_CONNECTIONS": "12", "VEXO4D_HEADER_TIMEOUT": "2"}).start()
    yield s
    s.stop()


class TestAfterARefusal:
    """What a client sends after its refusal is read only briefly, so the
    reply is not lost to a reset, and then the connection closes whatever the
    client does."""

    def test_clients_that_trickle_on_after_their_408_give_back_their_places(self, capped):
        conns = [connect() for _ in range(12)]
        replies = [b""] * len(conns)
        stop = threading.Event()

        def trickle():
            for c in conns:
                c.sendall(b"GET / HTTP/1.1\r\n")
                c.setblocking(False)
            while not stop.is_set():  # a byte each second, never a whole head
                for i, c in enumerate(conns):
                    try:
                        replies[i] += c.recv(65536)
                    except OSError:
                        pass
                    try:
                        c.send(b"X")
                    except OSError:
                        pass
                stop.wait(1)

        sender = threading.Thread(target=trickle)
        sender.start()
        try:
            time.sleep(8)
            r = requests.get(BASE + "/", timeout=5)
            assert r.status_code == 200
        finally:
            stop.set()
            sender.join()
            for c in conns:
                c.close()
        assert all(reply.startswith(TIMED_OUT) for reply in replies), replies

    def test_a_client_that_keeps_sending_a_refused_body_is_cut_off(self, capped):
        with connect() as s:
            s.sendall(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 40000000\r\n\r\n")
            reply = received_until_closed(s, 3)
            assert reply is not None and reply.startswith(b"HTTP/1.1 413 "), reply
            # More than the kernel's buffers hold: only a reset ends the sending.
            s.settimeout(10)
            with pytest.raises((BrokenPipeError, ConnectionResetError)):
                s.sendall(b"b" * 40_000_000)


def test_connection_caps_refuse_the_excess_at_once(svc):
    s = Server(svc, env={"VEXO4D_MAX_CONNECTIONS": "6",
                         "VEXO4D_MAX_CONNECTIONS_PER_ADDRESS": "3"}).start()
    try:
        mark = s.mark()
        held = [connect() for _ in range(3)]
        time.sleep(0.2)
        # A fourth from the same address is closed at once; another address is served.
        assert closed_within(connect(), 1)
        assert closed_within(connect(), 1)
        other = [connect("127.0.0.2") for _ in range(3)]
        assert ask(other[0]).startswith("HTTP/1.1 404")
        # Six open in all: the seventh, from a third address, is refused...
        assert closed_within(connect("127.0.0.3"), 1)
        # ...while those served go on.
        assert ask(held[0]).startswith("HTTP/1.1 404")
        assert ask(other[2]).startswith("HTTP/1.1 404")
        for c in held + other:
            c.close()
        time.sleep(0.2)
        assert requests.post(BASE + "/api/nothing").status_code == 404
        log = s.log_since(mark)
        assert log.count("VEXO4D_MAX_CONNECTIONS_PER_ADDRESS") == 1, log
        assert len(re.findall(r"VEXO4D_MAX_CONNECTIONS\)", log)) == 1, log
    finally:
        s.stop()


def test_body_memory_cap_answers_503_and_frees_with_the_request(svc):
    s = Server(svc, env={"VEXO4D_BODY_MEMORY": str(4 << 20)}).start()
    try:
        # 2.5 MB of a 3 MB body held while its client pauses.
        big = connect()
        big.sendall(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n"
                    + b"x" * 2_500_000)
        time.sleep(0.3)
        # Another body passes the cap as its bytes arrive, whether its length
        # is declared or it comes in chunks. The bodies pass it by less than
        # the server reads after a refusal, so its close never resets the
        # reply away.
        left = (4 << 20) - 2_500_000
        reply = exchange(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Length: %d\r\n\r\n" % (left + 4000) + b"y" * (left + 4000))
        assert reply.startswith(b"HTTP/1.1 503 ") and reply.endswith(b"Service Unavailable"), reply
        assert b"\r\nConnection: close\r\n" in reply
        half = b"z" * ((left + 4000) // 2)
        chunk = b"%x\r\n" % len(half) + half + b"\r\n"
        reply = exchange(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + chunk + chunk + b"0\r\n\r\n")
        assert reply.startswith(b"HTTP/1.1 503 "), reply
        # Small bodies still pass, and the 4 MiB limit is the request's own:
        # a longer declared length is refused before its body is read.
        assert requests.post(BASE + "/api/nothing", data=b"small").status_code == 404
        reply = exchange(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Length: %d\r\n\r\n" % (5 << 20) + b"w" * 1000)
        assert reply.startswith(b"HTTP/1.1 413 ") and reply.endswith(b"Request Entity Too Large")
        # The refused bodies gave back what they held; the paused one does
        # when its connection ends.
        r = requests.post(BASE + "/api/nothing", data=b"y" * 1_500_000)
        assert r.status_code == 404
        big.close()
        time.sleep(0.2)
        r = requests.post(BASE + "/api/nothing", data=b"y" * 4_000_000)
        assert r.status_code == 404
        assert s.log().count("VEXO4D_BODY_MEMORY") == 1
    finally:
        s.stop()


def test_body_memory_counts_bytes_held_not_lengths_declared(svc):
    """Clients that declare large bodies and send little of them hold what
    they sent: a login meanwhile is answered as usual."""
    s = Server(svc, env={"VEXO4D_BODY_MEMORY": str(4 << 20)}).start()
    stalled = []
    try:
        reset(svc)
        make_admin(svc, "tester", "secret")
        for _ in range(2):
            c = connect()
            c.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n"
                      + b" " * 1024)
            stalled.append(c)
        time.sleep(0.3)
        r = login("tester", "secret")
        assert r.status_code == 200, r.text
        assert r.json()["token"]
        assert "VEXO4D_BODY_MEMORY" not in s.log()
        # The paused requests are still open, waiting for the rest.
        assert not any(closed_now(c) for c in stalled)
    finally:
        for c in stalled:
            c.close()
        s.stop()


def test_open_file_limit_is_raised_and_caps_the_connections(svc):
    """The soft open-file limit is raised to the hard one, and connections are
    capped below it with room for the pools: the excess is refused, never the
    server made unreachable."""
    def low_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (100, 600))

    s = Server(svc)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": os.environ.get("HOME", "/root"),
           "TERM": "dumb"}
    s.proc = subprocess.Popen([BIN], cwd=s.dir, env=env, stdout=open(s.outpath, "wb"),
                              stderr=open(s.errpath, "wb"), preexec_fn=low_limits)
    try:
        deadline = time.time() + 20
        while time.time() < deadline and not _port_open():
            time.sleep(0.05)
        with open(f"/proc/{s.proc.pid}/limits") as f:
            line = next(ln for ln in f if ln.startswith("Max open files"))
        assert line.split()[3:5] == ["600", "600"], line
        # 600 descriptors, 300 kept for the pools and files: 300 connections.
        conns = [connect() for _ in range(320)]
        time.sleep(0.5)
        refused = [c for c in conns if closed_now(c)]
        assert len(refused) == 20
        kept = [c for c in conns if c not in refused]
        assert ask(kept[0]).startswith("HTTP/1.1 404")
        for c in conns:
            c.close()
        time.sleep(0.3)
        assert requests.post(BASE + "/api/nothing").status_code == 404
    finally:
        s.stop()


@pytest.mark.parametrize("name,value", [("VEXO4D_HEADER_TIMEOUT", "soon"),
                                        ("VEXO4D_IDLE_TIMEOUT", "0"),
                                        ("VEXO4D_BODY_MEMORY", "1000"),
                                        ("VEXO4D_MAX_CONNECTIONS", "-5"),
                                        ("VEXO4D_REDIS_VALUE_LIMIT", "16M")])
def test_a_bad_setting_stops_the_start(svc, name, value):
    s = Server(svc, env={name: value})
    try:
        s.start(wait=False)
        assert s.wait_exit() == 2
        assert name in s.log()
    finally:
        s.stop()


def test_static_files_and_dashboard_never_wait_behind_the_stores(svc):
    """With more logins stuck on a locked table than there are store workers,
    files and the monitoring page still answer at once."""
    s = Server(svc).start()
    conn = connect_db(svc)
    try:
        with conn.cursor() as cur:
            cur.execute("LOCK TABLES tbl_admin WRITE")
        body = {"username": "nobody", "password": "x", "ipaddress": "1.1.1.1", "timezone": "UTC"}
        stuck = [threading.Thread(target=lambda: requests.post(BASE + "/api/login", json=body,
                                                               timeout=60))
                 for _ in range(140)]
        for t in stuck:
            t.start()
        time.sleep(1)
        started = time.time()
        assert requests.get(BASE + "/", timeout=5).status_code == 200
        assert requests.get(BASE + "/dashboard", timeout=5,
                            headers={"Accept": "application/json"}).status_code == 200
        assert time.time() - started < 2
        with conn.cursor() as cur:
            cur.execute("UNLOCK TABLES")
        for t in stuck:
            t.join(60)
    finally:
        conn.close()
        s.stop()
