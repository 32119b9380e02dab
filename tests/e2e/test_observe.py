"""What an operator watches: /healthz and /readyz (a store cut off makes the
server not ready, and answers say which), /metrics behind its settings and in
a format promtool accepts, the json log format with its request ids, the
example Prometheus configuration, and no secret in any log line."""

import json
import re
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import (BASE, JWT_SECRET, ROOT, Server, connect_db, login, make_admin, post,
                      save_admin)
from test_redis_faults import OwnRedis

TOKEN = "metrics-token-0123456789abcdef"
PROMTOOL = "/usr/bin/promtool"
# A check of a store that does not answer costs about its time limits.
BOUND = 8


def get(path, **kw):
    return requests.get(BASE + path, timeout=30, **kw)


class Cut:
    """A TCP relay in front of a store: cut() closes every link through it
    and refuses new ones, as a store that went away would."""

    def __init__(self, host, port):
        self.target = (host, int(port))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.links = []
        self.open = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if not self.open:
                client.close()
                continue
            upstream = socket.create_connection(self.target)
            self.links += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        self.open = False
        for s in self.links:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def restore(self):
        self.links = []
        self.open = True

    def close(self):
        self.cut()
        self.listener.close()


@pytest.fixture
def started(svc):
    servers = []

    def start(env=None, **kw):
        srv = Server(svc, env=env, **kw).start()
        servers.append(srv)
        return srv
    yield start
    for srv in servers:
        srv.stop()


def test_health_and_readiness_name_the_part_that_is_down(svc, clean, started):
    """Both stores answer: ready, and no line per poll. The database cut off,
    then Redis stopped: 503 naming the part, within the time limits, with a
    line naming it; both back: ready again without a restart."""
    relay = Cut(svc["DB_HOST"], svc["DB_PORT"])
    own = OwnRedis()
    try:
        srv = started({"DB_HOST": "127.0.0.1", "DB_PORT": str(relay.port),
                       "DB_REDIS_HOST": f"127.0.0.1:{own.port}", "DB_REDIS_PASSWORD": "",
                       "VEXO4D_DB_CONNECT_TIMEOUT": "1", "VEXO4D_DB_READ_TIMEOUT": "2",
                       "VEXO4D_REDIS_TIMEOUT_MS": "500"})
        mark = srv.mark()
        for _ in range(3):
            assert get("/healthz").json() == {"status": "ok"}
            r = get("/readyz")
            assert (r.status_code, r.json()) == (200, {"database": "ok", "redis": "ok"})
        assert "/healthz" not in srv.log_since(mark) and "/readyz" not in srv.log_since(mark)

        relay.cut()
        started_at = time.monotonic()
        r = get("/readyz")
        assert time.monotonic() - started_at < BOUND
        assert (r.status_code, r.json()) == (503, {"database": "down", "redis": "ok"})
        assert get("/healthz").status_code == 200
        own.kill()
        started_at = time.monotonic()
        r = get("/readyz")
        assert time.monotonic() - started_at < 2 * BOUND
        assert (r.status_code, r.json()) == (503, {"database": "down", "redis": "down"})
        log = srv.log_since(mark)
        assert "readyz: database down" in log and "readyz: redis down" in log
        assert re.search(r"\| 503 \|.*/readyz", log), log

        relay.restore()
        own.start()
        deadline = time.monotonic() + 3 * BOUND
        while (r := get("/readyz")).status_code != 200:
            assert time.monotonic() < deadline, r.text
            time.sleep(0.2)
        assert r.json() == {"database": "ok", "redis": "ok"}
    finally:
        relay.close()
        own.close()


def test_metrics_are_off_unless_a_setting_opens_them(svc, clean, started):
    """Off: exactly the 404 of an unknown path. local: loopback clients, but
    not a client a trusted proxy on loopback forwards. A token: only that
    bearer token (another one, or none, gets the 404)."""
    srv = started()
    unknown = get("/nothing-here")
    off = get("/metrics")
    assert (off.status_code, off.text) == (404, unknown.text.replace("/nothing-here", "/metrics"))
    srv.stop()

    srv = started({"VEXO4D_METRICS": "local", "VEXO4D_TRUSTED_PROXIES": "127.0.0.1"})
    r = get("/metrics")
    assert r.status_code == 200 and r.headers["Content-Type"] == "text/plain; version=0.0.4"
    forwarded = get("/metrics", headers={"X-Forwarded-For": "203.0.113.7"})
    assert (forwarded.status_code, forwarded.text) == (404, "Cannot GET /metrics")
    srv.stop()

    srv = started({"VEXO4D_METRICS_TOKEN": TOKEN})
    for headers, status in [({}, 404), ({"Authorization": "Bearer " + TOKEN[:-1] + "x"}, 404),
                            ({"Authorization": "Bearer " + TOKEN + "x"}, 404),
                            ({"Authorization": "Basic " + TOKEN}, 404),
                            ({"Authorization": "Bearer " + TOKEN}, 200)]:
        r = get("/metrics", headers=headers)
        assert r.status_code == status, headers
        if status == 404:
            assert r.text == "Cannot GET /metrics"


@pytest.mark.parametrize("env,named", [
    ({"VEXO4D_METRICS": "yes"}, "VEXO4D_METRICS"),
    ({"VEXO4D_METRICS_TOKEN": "short"}, "VEXO4D_METRICS_TOKEN"),
    ({"VEXO4D_METRICS_TOKEN": "has a space in it and is long"}, "VEXO4D_METRICS_TOKEN"),
    ({"VEXO4D_LOG_FORMAT": "xml"}, "VEXO4D_LOG_FORMAT"),
])
def test_a_bad_setting_stops_the_start(svc, env, named):
    srv = Server(svc, env=env)
    try:
        srv.start(wait=False)
        assert srv.wait_exit() == 2
        lines = srv.log().splitlines()
        assert len(lines) == 1 and named in lines[0], lines
        assert "space in it" not in lines[0]  # a token's text is never written
    finally:
        srv.stop()


def sample(text, name, **labels):
    """The value of the sample `name{labels}` (labels in any order), or None."""
    for line in text.splitlines():
        m = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)", line)
        if not m or m[1] != name:
            continue
        found = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m[2] or ""))
        if found == {k: str(v) for k, v in labels.items()}:
            return float(m[3])
    return None


def test_a_scrape_after_traffic_counts_it_and_promtool_accepts_it(svc, clean, started):
    make_admin(clean, "tester", "secret")
    started({"VEXO4D_METRICS": "local"})
    token = login("tester", "secret").json()["token"]
    assert login("tester", "wrong").status_code == 401
    for _ in range(3):
        assert post("/api/vexoday", token).status_code == 200
    assert post("/api/savevexoday", token, {"sdata": "New", "page": "draw", "idrecord": 0,
                                             "tanggal": "2024-05-01"}).json()["message"] == "Succes"
    assert post("/api/vexoday", token).status_code == 200
    # A scan: many paths, every one answered 404, none its own label.
    for i in range(40):
        get(f"/scan-{i}/../x{i}")
        post(f"/api/scan{i}", token)
    get("/")

    r = get("/metrics")
    text = r.text
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, text=True,
                             capture_output=True)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked
    routes = set(re.findall(r'vexo4d_http_requests_total\{route="([^"]*)"', text))
    assert routes <= {"/api/login", "/api/vexoday", "/api/savevexoday", "static", "unknown"}
    assert sample(text, "vexo4d_http_requests_total", route="/api/vexoday", status=200) == 4
    assert sample(text, "vexo4d_http_requests_total", route="unknown", status=404) >= 40
    assert sample(text, "vexo4d_http_request_duration_seconds_count", route="/api/vexoday") == 4
    assert sample(text, "vexo4d_http_request_duration_seconds_bucket", route="/api/vexoday",
                  le="+Inf") == 4
    assert sample(text, "vexo4d_logins_total", outcome="success") == 1
    assert sample(text, "vexo4d_logins_total", outcome="wrong") == 1
    assert sample(text, "vexo4d_list_fills_total") == 2  # the first read, and after the save
    # The baseline of the account made before the start, and the save.
    assert sample(text, "vexo4d_history_entries_written_total") == 2
    hits = sample(text, "vexo4d_redis_local_copy_hits_total")
    misses = sample(text, "vexo4d_redis_local_copy_misses_total")
    assert hits + misses >= 4
    assert sample(text, "vexo4d_redis_failures_total") == 0
    assert sample(text, "vexo4d_connections_open") >= 1
    assert sample(text, "vexo4d_db_links_open") >= 1
    assert sample(text, "vexo4d_refusals_total", kind="connections") == 0
    assert re.search(r'^vexo4d_build_info\{version="[^"]+"\} 1$', text, re.M)


def test_under_enforce_throttled_sign_ins_are_counted(svc, clean, started):
    make_admin(clean, "tester", "secret-password")
    started({"VEXO4D_ACCESS": "enforce", "VEXO4D_METRICS": "local",
             "VEXO4D_LOGIN_NAME_LIMIT": "2"})
    assert [login("tester", "wrong").status_code for _ in range(3)] == [401, 401, 429]
    text = get("/metrics").text
    assert (sample(text, "vexo4d_logins_total", outcome="wrong"),
            sample(text, "vexo4d_logins_total", outcome="throttled")) == (2, 1)


@pytest.mark.parametrize("proxy", [False, True], ids=["direct", "trusted-proxy"])
def test_json_lines_and_request_ids(svc, clean, started, proxy):
    """Every line is one json object; every reply carries its request id,
    which the request's line names. A trusted proxy's id is kept when a line
    can hold it; anyone else's is replaced."""
    make_admin(clean, "tester", "secret")
    env = {"VEXO4D_LOG_FORMAT": "json"}
    if proxy:
        env["VEXO4D_TRUSTED_PROXIES"] = "127.0.0.1"
    srv = started(env)
    token = login("tester", "secret").json()["token"]
    sent = {"X-Request-Id": "lb-0042.a:b", "X-Forwarded-For": "198.51.100.4"}
    r = post("/api/vexoday", token, headers=dict(sent))
    bad = post("/api/vexoday", token, headers={"X-Request-Id": 'x" injected\\'})
    missing = get("/no-such-page")
    ids = [x.headers["X-Request-Id"] for x in (r, bad, missing)]
    assert (ids[0] == "lb-0042.a:b") == proxy
    assert all(re.fullmatch(r"[0-9a-f]{16}", i) for i in ids[1 if proxy else 0:])
    assert get("/healthz").headers["X-Request-Id"]

    lines = [json.loads(line) for line in srv.log().splitlines()]
    assert all({"time", "level"} <= line.keys() for line in lines)
    by_id = {line.get("request_id"): line for line in lines if "request_id" in line}
    first = by_id[ids[0]]
    assert (first["route"], first["status"], first["level"]) == ("/api/vexoday", 200, "info")
    assert first["client"] == ("198.51.100.4" if proxy else "127.0.0.1")
    assert isinstance(first["duration"], float)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", first["time"])
    assert (by_id[ids[2]]["route"], by_id[ids[2]]["level"]) == ("unknown", "warn")


def test_the_text_format_keeps_its_lines_and_replies(svc, clean, started):
    make_admin(clean, "tester", "secret")
    srv = started()
    token = login("tester", "secret").json()["token"]
    r = post("/api/vexoday", token)
    assert "X-Request-Id" not in r.headers and "X-Request-Id" not in get("/nope").headers
    line = [ln for ln in srv.log().splitlines() if "/api/vexoday" in ln][0]
    assert re.fullmatch(r"\d\d:\d\d:\d\d \| 200 \|\s+\S+ \|\s+127\.0\.0\.1 \| POST\s+\| "
                        r"/api/vexoday\s*", line), line


@pytest.mark.parametrize("fmt", ["text", "json"])
def test_no_secret_reaches_the_log(svc, clean, started, fmt):
    """A full run: sign-ins right and wrong, account saves with a password
    set and changed, scrapes with the token and with a wrong one, a failing
    readiness check. No line holds the signing key, the Redis password, the
    metrics token or a password."""
    make_admin(clean, "tester", "first-password-1")
    passwords = ["first-password-1", "wrong-password-2", "new-account-pass-3",
                 "changed-password-4"]
    conn = connect_db(clean)
    with conn.cursor() as cur:
        cur.execute("INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES ('superadmin', '*')")
    conn.close()
    srv = started({"VEXO4D_ACCESS": "enforce", "VEXO4D_METRICS_TOKEN": TOKEN,
                   "VEXO4D_LOG_FORMAT": fmt, "VEXO4D_LOGIN_NAME_LIMIT": "3"})
    assert login("tester", passwords[1]).status_code == 401
    token = login("tester", passwords[0]).json()["token"]
    for sdata, password in [("New", passwords[2]), ("Edit", passwords[3])]:
        r = save_admin(token, "clerk", sdata, password=password, nama="Clerk", rule="superadmin")
        assert r.json()["message"] == "Succes"
    assert login("clerk", passwords[3]).status_code == 200
    for _ in range(4):
        login("clerk", passwords[2])
    assert get("/metrics", headers={"Authorization": "Bearer " + TOKEN}).status_code == 200
    assert get("/metrics", headers={"Authorization": "Bearer " + TOKEN + "-guess"}).status_code == 404
    post("/api/vexoday", token)
    srv.proc.terminate()
    srv.wait_exit()
    logs = srv.log() + srv.stdout()
    assert "/api/saveadmin" in logs
    secrets = [JWT_SECRET, TOKEN, *passwords]
    if clean["DB_REDIS_PASSWORD"]:
        secrets.append(clean["DB_REDIS_PASSWORD"])
    for secret in secrets:
        assert secret not in logs, secret


def test_the_example_prometheus_configuration_and_alerts_pass_promtool():
    folder = ROOT / "deploy" / "prometheus"
    for args in (["check", "config", str(folder / "prometheus.yml")],
                 ["check", "rules", str(folder / "vexo4d-alerts.yml")]):
        checked = subprocess.run([PROMTOOL, *args], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stdout + checked.stderr
    rules = (folder / "vexo4d-alerts.yml").read_text()
    for name in ("Vexo4dNotReady", "Vexo4dServerErrors", "Vexo4dRedisFailures"):
        assert f"alert: {name}" in rules
