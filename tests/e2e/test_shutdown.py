"""SIGTERM and SIGINT: the listener closes at once, idle connections are
closed, requests in progress (a bulk run included) finish and are answered,
and the process exits 0 after one line; a second signal or the end of the
grace period ends it at once."""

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
