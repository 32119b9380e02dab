"""SIGTERM and SIGINT: the listener closes at once, idle connections are
closed, requests in progress (a bulk run included) finish and are answered,
and the process exits 0 after one line; a second signal or the end of the
grace period ends it at once. Request lines written while many connections
are served stay whole and in each connection's order, and none is lost at
the stop."""

import json
import re
import signal
import socket
import threading
import time

import pytest
import requests
from conftest import Server, connect_db, login, make_admin, post, reset


def counter_locked(svc):
    """A session that holds the counter table, so a bulk run waits in the
    middle of its work until the session lets go."""
    conn = connect_db(svc)
    with conn.cursor() as cur:
        cur.execute("LOCK TABLES tbl_counter WRITE")
    return conn


def start_run(svc, server):
    """A bulk run of the day draw over an emptied table (300 rows), stuck
    behind the counter lock; its reply lands in the returned dict."""
    reset(svc)
    make_admin(svc, "tester", "secret")
    r = login("tester", "secret")
    assert r.status_code == 200, r.text
    token = r.json()["token"]
    lock = counter_locked(svc)
    result = {}

    def run():
        try:
            r = post("/api/generatornumber", token)
            result["reply"] = (r.status_code, r.json()["message"])
        except requests.RequestException as e:
            result["reply"] = repr(e)

    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.time() + 10
    while time.time() < deadline and not waiting_on_lock(svc):
        time.sleep(0.05)
    time.sleep(0.3)
    assert not result, result
    return lock, thread, result


def waiting_on_lock(svc):
    """True once a session waits on the table lock: the run's."""
    conn = connect_db(svc)
    with conn.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM information_schema.processlist"
                    " WHERE state LIKE '%lock%'")
        waiting = cur.fetchone()[0] > 0
    conn.close()
    return waiting


def refused():
    try:
        socket.create_connection(("127.0.0.1", 7071), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


def day_rows(svc):
    conn = connect_db(svc)
    with conn.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM tbl_trx_vexo4d_day")
        n = cur.fetchone()[0]
    conn.close()
    return n


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_run_in_progress_finishes_and_the_process_exits_0(svc, sig):
    s = Server(svc).start()
    try:
        idle = socket.create_connection(("127.0.0.1", 7071), timeout=5)
        idle.sendall(b"POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        assert idle.recv(65536).startswith(b"HTTP/1.1 404")
        lock, thread, result = start_run(svc, s)
        mark = s.mark()

        s.proc.send_signal(sig)
        time.sleep(0.3)
        assert refused()  # no new connection once the signal came
        assert idle.recv(65536) == b""  # the idle keep-alive connection is closed
        assert s.proc.poll() is None  # the run holds the process
        lock.close()  # the run goes on
        thread.join(30)
        assert result["reply"] == (200, "Succes")
        assert day_rows(svc) == 300
        assert s.wait_exit(30) == 0
        assert s.log_since(mark).rstrip("\n").split("\n")[-1].endswith(
            "shut down: every request answered")
    finally:
        s.stop()


@pytest.mark.parametrize("how", ["second signal", "grace over"])
def test_a_second_signal_or_the_grace_period_ends_it_at_once(svc, how):
    s = Server(svc, env={"VEXO4D_SHUTDOWN_GRACE": "1"} if how == "grace over" else {}).start()
    try:
        lock, thread, result = start_run(svc, s)
        s.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        if how == "second signal":
            s.proc.send_signal(signal.SIGTERM)
        started = time.time()
        assert s.wait_exit(10) == 1
        assert time.time() - started < 3
        assert ("second signal" if how == "second signal" else "grace period over") in s.log()
        lock.close()
        thread.join(30)
        assert result["reply"] != (200, "Succes")
    finally:
        s.stop()


def pipelined_404s(conn, sent, replied, stop):
    """Bursts of pipelined requests on one kept-alive connection until the
    server closes it (at the stop); the ids of those answered go in `replied`."""
    sock = socket.create_connection(("127.0.0.1", 7071), timeout=10)
    pending = b""
    j = 0
    try:
        for _ in range(1000):
            if stop.is_set() and j > 0 and not pending:
                break
            burst = list(range(j, j + 8))
            j += 8
            sock.sendall(b"".join(
                b"POST /api/gone/%d/%d HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" % (conn, k)
                for k in burst))
            sent.update((conn, k) for k in burst)
            # Replies come in order: count them off the burst, to the end of
            # each reply's body.
            while burst:
                m = re.match(rb"HTTP/1.1 404 [^\r]*\r\n(.*?)\r\n\r\n", pending, re.S)
                length = int(re.search(rb"(?i)content-length: (\d+)", m.group(1)).group(1)) if m else -1
                if m and len(pending) >= m.end() + length:
                    pending = pending[m.end() + length:]
                    replied.append((conn, burst.pop(0)))
                    continue
                chunk = sock.recv(65536)
                if not chunk:
                    return
                pending += chunk
    except OSError:
        pass
    finally:
        sock.close()


@pytest.mark.parametrize("form", ["text", "json"])
def test_request_lines_stay_whole_and_in_order_and_a_stop_loses_none(svc, form):
    s = Server(svc, env={"VEXO4D_LOG_FORMAT": form}).start()
    try:
        mark = s.mark()
        sent, replied, stop = set(), [], threading.Event()
        threads = [threading.Thread(target=pipelined_404s, args=(i, sent, replied, stop))
                   for i in range(12)]
        for t in threads:
            t.start()
        # The stop comes while the connections are still sending.
        deadline = time.time() + 20
        while len(replied) < 1500 and time.time() < deadline:
            time.sleep(0.01)
        stop.set()
        s.proc.send_signal(signal.SIGTERM)
        for t in threads:
            t.join(30)
        assert s.wait_exit(30) == 0
        assert len(replied) >= 1500

        lines = s.log_since(mark).split("\n")
        assert lines.pop() == ""  # the log ends with a whole line
        last = lines.pop()
        assert (json.loads(last)["msg"] if form == "json" else last[20:]) == \
            "shut down: every request answered"
        logged = []
        for line in lines:
            if form == "json":
                path = json.loads(line)["path"]  # every line a whole object
            else:
                # Every line whole: time | status | took | client | method | path | error
                m = re.fullmatch(r"\d\d:\d\d:\d\d \| 404 \| +\S+ \| +127\.0\.0\.1 \| POST +\| "
                                 r"(\S+) +\| .*", line)
                assert m, line
                path = m.group(1)
            conn, k = map(int, re.fullmatch(r"/api/gone/(\d+)/(\d+)", path).groups())
            logged.append((conn, k))
        # One line per request answered (a request cut at the stop may have
        # been answered without the client reading it), in each connection's order.
        assert len(set(logged)) == len(logged)
        assert set(replied) <= set(logged) <= sent
        for conn in range(12):
            ks = [k for c, k in logged if c == conn]
            assert ks == sorted(ks), conn
    finally:
        s.stop()
