"""Black-box fixtures: the real executable against a real MariaDB and Redis.

Each test session owns the server process and the schema, like a client's
session against it. The server always listens on port 7071, so sessions that
start it take a lock first and never run side by side.

Settings come from the environment that scripts/test exported (DB_HOST, ...);
the tests empty every table, so a database whose name does not mark it as a
test one (the word "test" between underscores or hyphens) is refused. Run
directly with pytest and no settings, a private MariaDB and Redis are started
for the session and stopped after it.
"""

import fcntl
import hashlib
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pymysql
import pytest
import redis
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts" / "lib"))
from free_port import free_port  # noqa: E402  (services the tests restart take their ports from it)
BIN = os.environ.get("VEXO_BIN", str(ROOT / "build" / "vexo4d-backend"))
ADMIN_BIN = str(pathlib.Path(BIN).with_name("vexo4d-admin"))
BASE = "http://127.0.0.1:7071"
SETTINGS = ["DB_HOST", "DB_PORT", "DB_USER", "DB_PASS", "DB_NAME",
            "DB_REDIS_HOST", "DB_REDIS_PASSWORD", "DB_REDIS_NAME", "VEXO_DB_SOCKET"]
TABLES = ["tbl_admin", "tbl_admingroup", "tbl_counter",
          "tbl_trx_vexo4d_day", "tbl_trx_vexo4d_night", "tbl_history", "tbl_history_head"]
JWT_SECRET = "e2e-test-signing-key"


def is_test_database(name):
    return "test" in re.split(r"[_-]", name)


def _bash_services(command, folder):
    script = (f"source '{ROOT}/scripts/lib/services.sh' && {command} '{folder}'"
              " && services_schema && env")
    out = subprocess.run(["bash", "-c", script], check=True, capture_output=True, text=True,
                         env={**os.environ, "SERVICES_DB_NAME": "vexo4d_test",
                              "SERVICES_FAST_COMMIT": "1"}).stdout
    env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return {k: env.get(k, "") for k in SETTINGS}


@pytest.fixture(scope="session")
def svc():
    """Connection settings of the session's MariaDB and Redis."""
    if os.environ.get("DB_HOST"):
        if not is_test_database(os.environ.get("DB_NAME", "")):
            pytest.exit(f"refusing to run against DB_NAME {os.environ.get('DB_NAME', '')!r}:"
                        " the tests empty every table; name a test database (such as"
                        " vexo4d_test) or unset DB_HOST to let the tests start their own",
                        returncode=2)
        yield {k: os.environ.get(k, "") for k in SETTINGS}
        return
    folder = tempfile.mkdtemp(prefix="vexo4d-e2e-")
    try:
        yield _bash_services("services_start", folder)
    finally:
        subprocess.run(["bash", "-c", f"source '{ROOT}/scripts/lib/services.sh'"
                        f" && services_stop '{folder}'"], check=False)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session", autouse=True)
def port_lock():
    """Holds port 7071 for this session (of this network namespace: sessions
    run under `unshare -n` have a port 7071 of their own)."""
    netns = os.stat("/proc/self/ns/net").st_ino
    with open(f"/tmp/vexo4d-port7071-{netns}.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield
        fcntl.flock(f, fcntl.LOCK_UN)


def connect_db(svc):
    return pymysql.connect(host=svc["DB_HOST"], port=int(svc["DB_PORT"]), user=svc["DB_USER"],
                           password=svc["DB_PASS"], database=svc["DB_NAME"], autocommit=True,
                           charset="utf8mb4")


@pytest.fixture
def db(svc):
    conn = connect_db(svc)
    yield conn
    conn.close()


def redis_of(svc):
    """A client of the Redis database the services' server uses."""
    host, port = svc["DB_REDIS_HOST"].rsplit(":", 1)
    return redis.Redis(host=host, port=int(port), db=int(svc["DB_REDIS_NAME"] or 0))


@pytest.fixture
def rds(svc):
    client = redis_of(svc)
    yield client
    client.close()


def reset(svc):
    """Empties every table and the cache."""
    conn = connect_db(svc)
    with conn.cursor() as cur:
        for table in TABLES:
            cur.execute(f"DELETE FROM {table}")
    conn.close()
    redis_of(svc).flushdb()


@pytest.fixture
def clean(svc):
    reset(svc)
    return svc


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def make_admin(svc, username, password, status="Y", group="superadmin"):
    conn = connect_db(svc)
    with conn.cursor() as cur:
        cur.execute("INSERT INTO tbl_admin (username, password, idadmin, name, statuslogin,"
                    " joindate, createadmin, createdateadmin)"
                    " VALUES (%s, %s, %s, %s, %s, NOW(), 'system', NOW())",
                    (username, md5(password), group, username, status))
    conn.close()


def _port_open():
    try:
        with socket.create_connection(("127.0.0.1", 7071), timeout=0.2):
            return True
    except OSError:
        return False


class Server:
    """One run of the real executable in a working folder of its own."""

    def __init__(self, svc, env=None, dotenv=True, workdir=None):
        self.svc = svc
        self.dir = pathlib.Path(workdir or tempfile.mkdtemp(prefix="vexo4d-srv-"))
        settings = {k: v for k, v in svc.items() if k != "VEXO_DB_SOCKET"}
        settings.update({"JWT_SECRET_KEY": JWT_SECRET,
                         "JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT": "30"})
        if env:
            settings.update(env)
        self.settings = settings
        if dotenv:
            (self.dir / ".env").write_text(
                "".join(f"{k}={v}\n" for k, v in settings.items() if v is not None))
        # Only the built pages: the console's sources and node_modules stay behind.
        public = self.dir / "sveltemdb" / "public"
        if not public.exists():
            shutil.copytree(ROOT / "sveltemdb" / "public", public)
        self.errpath = self.dir / "stderr.log"
        self.outpath = self.dir / "stdout.log"
        self.proc = None

    def start(self, wait=True, proc_env=None):
        """Starts the server. The process gets only PATH/HOME plus proc_env, so
        settings reach it through .env unless a test passes them here."""
        for _ in range(100):
            if not _port_open():
                break
            time.sleep(0.1)
        env = {"PATH": os.environ.get("PATH", ""), "HOME": os.environ.get("HOME", "/root"),
               "TERM": "dumb"}
        env.update(proc_env or {})
        self.proc = subprocess.Popen([BIN], cwd=self.dir, env=env,
                                     stdout=open(self.outpath, "wb"),
                                     stderr=open(self.errpath, "wb"))
        if wait:
            deadline = time.time() + 20
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"server exited {self.proc.returncode}: {self.log()}")
                if _port_open():
                    return self
                time.sleep(0.05)
            raise RuntimeError("server did not open port 7071")
        return self

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def log(self):
        return self.errpath.read_text(errors="replace") if self.errpath.exists() else ""

    def mark(self):
        return len(self.log())

    def log_since(self, mark):
        return self.log()[mark:]

    def stdout(self):
        return self.outpath.read_text(errors="replace") if self.outpath.exists() else ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    url = BASE


@pytest.fixture(scope="module")
def server(svc):
    """The server, running for the whole test module."""
    srv = Server(svc).start()
    yield srv
    srv.stop()


def raw(data, shut=False):
    """Sends bytes on a fresh connection and returns all it gets back. A
    request refused early is closed before the rest of a long one is taken;
    its reply is still there to read."""
    with socket.create_connection(("127.0.0.1", 7071), timeout=10) as s:
        try:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


def login(username, password, ipaddress="10.0.0.1", timezone="Asia/Jakarta"):
    return requests.post(BASE + "/api/login", json={
        "username": username, "password": password,
        "ipaddress": ipaddress, "timezone": timezone})


@pytest.fixture
def token(server, clean):
    """A fresh database with one active administrator, signed in."""
    make_admin(clean, "tester", "secret")
    r = login("tester", "secret")
    assert r.status_code == 200, r.text
    return r.json()["token"]


def auth(token):
    return {"Authorization": "Bearer " + token}


def post(path, token=None, json=None, base=BASE, via=requests, **kw):
    """POST `json` to `path` of the server at `base`, signed in with `token`; `via` a
    requests session where the default one will not do."""
    headers = kw.pop("headers", {})
    if token:
        headers.update(auth(token))
    return via.post(base + path, json=json if json is not None else {}, headers=headers, **kw)


# The console's requests, with the values most tests need; keywords they do
# not name (timeout, base, via) go to post.

def save_admin(token, username, sdata="New", password="pw", nama="Name", rule="grp",
               status="Y", page="admin", **kw):
    return post("/api/saveadmin", token, {
        "sdata": sdata, "page": page, "admin_username": username, "admin_password": password,
        "admin_nama": nama, "admin_rule": rule, "admin_status": status}, **kw)


def save_rule(token, group, sdata="New", rule="", **kw):
    return post("/api/saveadminrule", token, {
        "sdata": sdata, "page": "rule", "adminrule_idadmin": group, "adminrule_rule": rule}, **kw)


DRAW_SAVES = {"day": {"date": "/api/savevexoday", "prize": "/api/savegeneratorvexoday"},
              "night": {"date": "/api/savevexonight", "prize": "/api/savegeneratorvexonight"}}


def register(token, draw, date, sdata="New", **kw):
    """Registers `date` for `draw` ("day" or "night")."""
    return post(DRAW_SAVES[draw]["date"], token,
                {"sdata": sdata, "page": "draw", "idrecord": 0, "tanggal": date}, **kw)


def enter(token, draw, idrecord, prize="1234", tipe="prize1", sdata="Edit", **kw):
    """Enters one prize of the date `idrecord` of `draw`."""
    return post(DRAW_SAVES[draw]["prize"], token, {
        "sdata": sdata, "page": "draw", "idrecord": idrecord, "tipe": tipe, "prize": prize}, **kw)


def run_admin(svc, *args, password=None, stdin="", env=None, cwd=None):
    """vexo4d-admin with the services' settings (then `env`) in its environment, the
    password in VEXO4D_ADMIN_PASSWORD when given, `stdin` on its standard input, run
    in `cwd` (else in an empty folder: no .env)."""
    full = {"PATH": os.environ.get("PATH", ""), "HOME": os.environ.get("HOME", "/root")}
    full.update({k: v for k, v in svc.items() if k != "VEXO_DB_SOCKET"})
    if password is not None:
        full["VEXO4D_ADMIN_PASSWORD"] = password
    full.update(env or {})
    with tempfile.TemporaryDirectory() as empty:
        return subprocess.run([ADMIN_BIN, *args], cwd=cwd or empty, env=full, input=stdin,
                              capture_output=True, text=True, timeout=60)


@pytest.fixture
def cli(svc, tmp_path):
    """vexo4d-admin in the test's own folder; keywords are environment variables."""
    return lambda *args, **env: run_admin(svc, *args, env=env, cwd=tmp_path)


def scalar(db, sql, args=None):
    """The first column of the first row `sql` reads."""
    with db.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchone()[0]


def keys_of(text):
    """Top-level keys of a JSON object text, in written order."""
    return [k for k, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)]


def diagnostics(log, *starts):
    """Diagnostic lines (without their time prefix) that begin with one of `starts`."""
    return [line[20:] for line in log.splitlines() if line[20:].startswith(starts)]


def closed_port():
    """A local port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])
