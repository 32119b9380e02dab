"""The cache store stopped, frozen, or back from an old snapshot while lists
are served and saves arrive: list routes fail within seconds meanwhile, saves
still answer, and once the store answers again every list shows what the
database holds, without restarting the server. Each test runs a Redis of its
own, so the session's store is never stopped or frozen."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest
import redis

from conftest import (Server, connect_db, free_port, login, make_admin, post, register, reset,
                      save_admin, save_rule)

TIMEOUT_MS = "500"
# A reply that takes longer than this counts as no reply: the store's faults
# must cost a request a few time limits at most.
BOUND = 8


class OwnRedis:
    """A Redis started with the same command as scripts/lib/services.sh uses."""

    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="vexo4d-redis-"))
        self.port = free_port()
        self.pidfile = self.dir / "redis.pid"
        self.command = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                        "--dir", str(self.dir), "--daemonize", "yes",
                        "--pidfile", str(self.pidfile), "--logfile", str(self.dir / "redis.log"),
                        "--save", "", "--appendonly", "no"]
        self.start()

    def client(self):
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=5)

    def start(self):
        subprocess.run(self.command, check=True, stdout=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                if self.client().ping():
                    return
            except redis.exceptions.RedisError:
                if time.time() > deadline:
                    raise
            time.sleep(0.05)

    def pid(self):
        return int(self.pidfile.read_text())

    def kill(self):
        pid = self.pid()
        os.kill(pid, signal.SIGKILL)
        while pathlib.Path(f"/proc/{pid}").exists() and not self._zombie(pid):
            time.sleep(0.02)

    @staticmethod
    def _zombie(pid):
        try:
            return pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] == "Z"
        except (OSError, IndexError):
            return True

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def close(self):
        try:
            self.signal(signal.SIGCONT)
            self.kill()
        except (OSError, ValueError):
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


# Every cached list with the save that makes it stale, and what the save adds.
LISTS = {
    "day": ("/api/vexoday", lambda t, date: register(t, "day", date, timeout=BOUND), "2024-03-0{}"),
    "night": ("/api/vexonight", lambda t, date: register(t, "night", date, timeout=BOUND),
              "2024-04-0{}"),
    "rule": ("/api/alladminrule", lambda t, group: save_rule(t, group, timeout=BOUND), "group{}"),
    "admin": ("/api/alladmin", lambda t, name: save_admin(t, name, timeout=BOUND), "user{}"),
}
PUBLIC = ["VEXO4D_LISTVEXODAY_API", "VEXO4D_LISTVEXONIGHT_API"]


def shows(reply, item):
    return item in json.dumps(reply.json()["record"])


@pytest.fixture
def own(svc):
    """A server on a Redis of the test's own, with a short time limit."""
    reset(svc)
    make_admin(svc, "tester", "secret")
    store = OwnRedis()
    srv = Server(svc, env={"DB_REDIS_HOST": f"127.0.0.1:{store.port}",
                           "VEXO4D_REDIS_TIMEOUT_MS": TIMEOUT_MS})
    try:
        srv.start()
        token = login("tester", "secret").json()["token"]
        yield store, srv, token
    finally:
        srv.stop()
        store.close()


def fill_lists(token, store):
    """Caches every list (each reply read from the database) and the public lists."""
    for path, save, item in LISTS.values():
        assert save(token, item.format(1)).json()["message"] == "Succes"
        first = post(path, token)
        assert first.status_code == 200 and shows(first, item.format(1)), first.text
    client = store.client()
    for key in PUBLIC:
        client.set(key, "public list")
    for path, _, _ in LISTS.values():
        assert post(path, token).status_code == 200
    assert client.exists(*PUBLIC) == 2


def during_outage(token, srv):
    """Lists fail and saves still answer, each within the bound."""
    mark = srv.mark()
    for name, (path, save, item) in LISTS.items():
        r = post(path, token, timeout=BOUND)
        assert r.status_code == 500, (name, r.text)
        r = save(token, item.format(2))
        assert r.status_code == 200 and r.json()["message"] == "Succes", (name, r.text)
    assert "Redis deletion kept for a retry" in srv.log_since(mark)


def after_outage(token, store, srv):
    """Without a restart of the server: the first list answered shows the
    save made during the outage, and the public lists are gone."""
    for name, (path, _, item) in LISTS.items():
        deadline = time.time() + BOUND
        while True:
            r = post(path, token, timeout=BOUND)
            if r.status_code == 200:
                break
            assert time.time() < deadline, (name, r.text)
            time.sleep(0.1)
        assert shows(r, item.format(2)), (name, r.text)
        assert shows(r, item.format(1)), (name, r.text)
        assert shows(post(path, token), item.format(2)), name  # and from the cache
    deadline = time.time() + BOUND
    while store.client().exists(*PUBLIC) and time.time() < deadline:
        time.sleep(0.1)
    assert store.client().exists(*PUBLIC) == 0
    assert srv.proc.poll() is None


def test_store_stopped_then_back_from_its_snapshot(own):
    """The store killed and started again from a snapshot taken while the old
    lists were cached: the deletions that failed meanwhile are redone."""
    store, srv, token = own
    fill_lists(token, store)
    store.client().save()  # the snapshot the restarted store loads
    store.kill()
    during_outage(token, srv)
    store.start()
    after_outage(token, store, srv)


def test_store_stopped_then_started_empty(own):
    store, srv, token = own
    fill_lists(token, store)
    store.kill()
    during_outage(token, srv)
    (store.dir / "dump.rdb").unlink(missing_ok=True)
    store.start()
    after_outage(token, store, srv)


def test_store_frozen_then_thawed(own):
    store, srv, token = own
    fill_lists(token, store)
    store.signal(signal.SIGSTOP)
    try:
        during_outage(token, srv)
        # Still frozen after the time limit has passed many times: the same.
        time.sleep(1)
        r = post("/api/vexoday", token, timeout=BOUND)
        assert r.status_code == 500, r.text
    finally:
        store.signal(signal.SIGCONT)
    after_outage(token, store, srv)


# Each list's key, its generation key, and a table its database read waits on
# while the test locks it.
KEYS = {
    "day": ("LISTVEXODAY_VEXO4D", "tbl_trx_vexo4d_day"),
    "night": ("LISTVEXONIGHT_VEXO4D", "tbl_trx_vexo4d_night"),
    "rule": ("LISTADMINRULE_VEXO4D_BACKEND", "tbl_admingroup"),
    "admin": ("LISTADMIN_VEXO4D_BACKEND", "tbl_admingroup"),
}


def list_answered(path, token):
    """The first list reply with status 200 once the store is back."""
    deadline = time.time() + BOUND
    while True:
        r = post(path, token, timeout=BOUND)
        if r.status_code == 200:
            return r
        assert time.time() < deadline, r.text
        time.sleep(0.1)


@pytest.mark.parametrize("name", LISTS)
def test_a_fill_that_began_before_a_deletion_is_not_stored(name, own, svc):
    """A list request whose database read waits while another server process
    deletes the list (it renews the list's generation as a save does): its
    reply is answered but not stored, and the next request stores its own."""
    store, srv, token = own
    path, save, item = LISTS[name]
    key, table = KEYS[name]
    client = store.client()
    assert save(token, item.format(1)).json()["message"] == "Succes"
    conn = connect_db(svc)
    try:
        with conn.cursor() as cur:
            cur.execute(f"LOCK TABLES {table} WRITE")
            slow = threading.Thread(target=lambda: post(path, token, timeout=BOUND))
            slow.start()
            time.sleep(0.3)  # the request waits on the table
            client.delete(key)
            client.set(key + "_GENERATION", "renewed by another process")
            cur.execute("UNLOCK TABLES")
        slow.join()
    finally:
        conn.close()
    assert not client.exists(key), "a fill older than the deletion was kept"
    assert shows(post(path, token), item.format(1))
    assert client.exists(key)


@pytest.mark.parametrize("name", LISTS)
def test_a_store_back_from_an_older_snapshot_serves_no_older_list(name, own):
    """The store restarted from a snapshot taken before a save, while the
    server kept running: the next list shows the save, and a line says the
    lists were reset."""
    store, srv, token = own
    path, save, item = LISTS[name]
    key, _ = KEYS[name]
    fill_lists(token, store)
    store.client().save()  # holds the list without the save below
    assert save(token, item.format(2)).json()["message"] == "Succes"
    assert shows(post(path, token), item.format(2))
    mark = srv.mark()
    store.kill()
    # The snapshot holds the older list; the server may reset it as soon as
    # one of its links reaches the restarted store, so it is not looked at.
    store.start()
    r = list_answered(path, token)
    assert shows(r, item.format(2)), r.text
    assert shows(post(path, token), item.format(2))  # and from the cache
    assert "Redis lists reset" in srv.log_since(mark)


def test_a_cached_list_over_the_value_limit_is_rebuilt(svc):
    """A value planted under a list key that is longer than the limit is read
    as a miss, with one line, and the list stored over it is served."""
    reset(svc)
    make_admin(svc, "tester", "secret")
    store = OwnRedis()
    srv = Server(svc, env={"DB_REDIS_HOST": f"127.0.0.1:{store.port}",
                           "VEXO4D_REDIS_VALUE_LIMIT": str(1 << 16)})
    try:
        srv.start()
        token = login("tester", "secret").json()["token"]
        assert register(token, "day", "2024-03-01", timeout=BOUND).json()["message"] == "Succes"
        store.client().set("LISTVEXODAY_VEXO4D", "x" * ((1 << 16) + 1))
        mark = srv.mark()
        for _ in range(3):
            r = post("/api/vexoday", token)
            assert r.status_code == 200 and shows(r, "2024-03-01"), r.text
        assert srv.log_since(mark).count("Redis value too long") == 1
        assert len(store.client().get("LISTVEXODAY_VEXO4D")) < 1 << 16
    finally:
        srv.stop()
        store.close()


@pytest.mark.parametrize("revoked, stored", [("-@read", False), ("-strlen", True)],
                         ids=["reads and fills refused", "only the read script refused"])
def test_lists_come_from_the_database_while_the_store_refuses_reads(revoked, stored, own):
    """The server's Redis user loses its read commands (ACL): the read script
    gets an error reply while the store answers. Each list, changed by a save
    meanwhile, is answered from the database, and stored only when the store
    still takes the fill; one line says the reads failed."""
    store, srv, token = own
    fill_lists(token, store)
    client = store.client()
    mark = srv.mark()
    client.execute_command("ACL", "SETUSER", "default", revoked)
    try:
        for name, (path, save, item) in LISTS.items():
            assert save(token, item.format(2)).json()["message"] == "Succes", name
            for _ in range(3):
                r = post(path, token, timeout=BOUND)
                assert r.status_code == 200, (name, r.text)
                assert shows(r, item.format(1)) and shows(r, item.format(2)), (name, r.text)
    finally:
        client.execute_command("ACL", "SETUSER", "default", "+@all")
    for name, (key, _) in KEYS.items():
        assert client.exists(key) == stored, name
    log = srv.log_since(mark)
    assert log.count("Redis refused a read") == 1, log
    assert "can't run this command" in log, log
    # Reads come back by themselves: cached again and served from the cache.
    for name, (path, _, item) in LISTS.items():
        assert shows(post(path, token), item.format(2)), name
        assert client.exists(KEYS[name][0]), name
