"""Two server processes on one Redis and one MariaDB: a change saved through
one is in the other's very next list reply, whatever either keeps in memory.

The server always listens on port 7071, so each process runs in a network
namespace of its own, joined to this host by a veth pair (10.231.0.0/24 and
10.231.1.0/24). The session's MariaDB and Redis listen on loopback only;
a relay in this test forwards the host-side veth addresses to them. Needs
root and `ip netns` (iproute2); skipped otherwise."""

import os
import shutil
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import BIN, Server, make_admin

NETS = [("a", "10.231.0"), ("b", "10.231.1")]
TAG = "vexo4d-2srv-"


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _netns_usable():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    if shutil.which("ip") is None:
        return "`ip` (iproute2) is not installed"
    if _ip("netns", "list", check=False).returncode != 0:
        return "`ip netns` is not available here"
    return None


class Relay:
    """Forwards TCP connections made to `addrs` (one port for all) to `target`."""

    def __init__(self, addrs, target):
        self.target = target
        self.listeners = []
        self.open = []
        self.lock = threading.Lock()
        self.port = 0
        for addr in addrs:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((addr, self.port))
            self.port = s.getsockname()[1]
            s.listen(128)
            self.listeners.append(s)
            threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                inside, _ = listener.accept()
            except OSError:
                return
            try:
                outside = socket.create_connection(self.target)
            except OSError:
                inside.close()
                continue
            with self.lock:
                self.open += [inside, outside]
            for a, b in ((inside, outside), (outside, inside)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        for s in self.listeners:
            s.close()
        with self.lock:
            for s in self.open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


def _remove_namespaces():
    """Removes this test's namespaces, also those a killed run left behind
    (removing a namespace removes its veth pair)."""
    for line in _ip("netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if name.startswith(TAG):
            _ip("netns", "del", name, check=False)
    for _, net in NETS:
        _ip("link", "del", f"vx2srv{net[-1]}h", check=False)


@pytest.fixture
def namespaces():
    reason = _netns_usable()
    if reason:
        pytest.skip(reason)
    _remove_namespaces()
    try:
        made = []
        for name, net in NETS:
            ns, host_if, ns_if = TAG + name, f"vx2srv{net[-1]}h", f"vx2srv{net[-1]}n"
            _ip("netns", "add", ns)
            _ip("link", "add", host_if, "type", "veth", "peer", "name", ns_if)
            _ip("link", "set", ns_if, "netns", ns)
            _ip("addr", "add", f"{net}.1/24", "dev", host_if)
            _ip("link", "set", host_if, "up")
            _ip("-n", ns, "addr", "add", f"{net}.2/24", "dev", ns_if)
            _ip("-n", ns, "link", "set", ns_if, "up")
            _ip("-n", ns, "link", "set", "lo", "up")
            made.append((ns, f"{net}.1", f"{net}.2"))
        yield made
    finally:
        _remove_namespaces()


def _start_in(ns, host_side, own, svc, relays):
    """The real executable inside namespace `ns`, reaching the session's
    services through the relays on `host_side`."""
    srv = Server(svc, env={"DB_HOST": host_side, "DB_PORT": str(relays["db"].port),
                           "DB_REDIS_HOST": f"{host_side}:{relays['redis'].port}"})
    env = {"PATH": os.environ.get("PATH", ""), "HOME": os.environ.get("HOME", "/root"),
           "TERM": "dumb"}
    srv.proc = subprocess.Popen(["ip", "netns", "exec", ns, BIN], cwd=srv.dir, env=env,
                                stdout=open(srv.outpath, "wb"), stderr=open(srv.errpath, "wb"))
    srv.base = f"http://{own}:7071"
    deadline = time.time() + 20
    while True:
        if srv.proc.poll() is not None:
            raise RuntimeError(f"server in {ns} exited {srv.proc.returncode}: {srv.log()}")
        try:
            with socket.create_connection((own, 7071), timeout=0.2):
                return srv
        except OSError:
            if time.time() > deadline:
                raise RuntimeError(f"server in {ns} did not open port 7071")
            time.sleep(0.05)


@pytest.fixture
def two(namespaces, clean):
    host_sides = [host for _, host, _ in namespaces]
    redis_host, redis_port = clean["DB_REDIS_HOST"].rsplit(":", 1)
    relays = {"db": Relay(host_sides, ("127.0.0.1", int(clean["DB_PORT"]))),
              "redis": Relay(host_sides, (redis_host, int(redis_port)))}
    servers = []
    try:
        for ns, host, own in namespaces:
            servers.append(_start_in(ns, host, own, clean, relays))
        yield servers
    finally:
        for srv in servers:
            srv.stop()
        for relay in relays.values():
            relay.close()


def _post(srv, path, token=None, body=None):
    with requests.Session() as s:
        s.trust_env = False  # never through a proxy
        headers = {"Authorization": "Bearer " + token} if token else {}
        return s.post(srv.base + path, json=body if body is not None else {}, headers=headers,
                      timeout=30)


def _dates(srv, token, path):
    r = _post(srv, path, token)
    assert r.status_code == 200, r.text
    key = "vexoday_date" if path == "/api/vexoday" else "vexonight_date"
    return [rec[key] for rec in (r.json()["record"] or [])]


@pytest.mark.parametrize("draw", [("/api/vexoday", "/api/savevexoday"),
                                  ("/api/vexonight", "/api/savevexonight")],
                         ids=["day", "night"])
def test_a_save_through_one_server_is_in_the_others_next_list(two, draw):
    listing, save = draw
    a, b = two
    make_admin(a.svc, "tester", "secret")
    r = _post(a, "/api/login", body={"username": "tester", "password": "secret",
                                     "ipaddress": "10.0.0.1", "timezone": "Asia/Jakarta"})
    assert r.status_code == 200, r.text
    token = r.json()["token"]

    expected = []
    for i in range(6):
        writer, reader = (a, b) if i % 2 == 0 else (b, a)
        # Both hold the current list, read more than once (kept, not read anew).
        for srv in (reader, writer, reader):
            assert _dates(srv, token, listing) == expected
        date = f"2023-0{i + 1}-15"
        r = _post(writer, save, token, {"sdata": "New", "page": "draw", "idrecord": 0,
                                         "tanggal": date})
        assert r.status_code == 200 and r.json()["message"] == "Succes", r.text
        expected.insert(0, date)
        assert _dates(reader, token, listing) == expected
        assert _dates(writer, token, listing) == expected
