"""Every setting of README's Configuration table, checked at start: a value
out of its range stops the start with one timestamped fatal line naming the
setting (status 2); a value whose meaning is odd but defined is kept under
VEXO4D_ACCESS=open with one warning line, and refused under enforce; a store
that does not answer is named. Then the listen address, the pages folder and
the notices a systemd unit of Type=notify waits for."""

import re
import signal
import socket
import time

import pytest
import requests

from conftest import Server, _port_open, closed_port, login, make_admin

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
STOPS = 2       # the start stops: status 2, one fatal line
SERVES = None   # the server serves (with the warning line, if one is given)
ENFORCE = {"VEXO4D_ACCESS": "enforce"}


CLOSED = closed_port()

CASES = [
    # the database
    ({"DB_USER": "nobody"}, STOPS, r"database 127\.0\.0\.1:\d+ \(DB_HOST, DB_PORT\): Access denied"),
    ({"DB_PASS": "wrong"}, STOPS, r"Access denied for user"),
    ({"DB_HOST": "nohost.invalid"}, STOPS, r"database nohost\.invalid:\d+ \(DB_HOST, DB_PORT\): "),
    ({"DB_PORT": ""}, STOPS, r"DB_PORT is empty"),
    ({"DB_PORT": "33o6"}, STOPS, r'DB_PORT: "33o6" is not a whole number from 1 to 65535'),
    ({"DB_PORT": "1"}, STOPS, r"database 127\.0\.0\.1:1 \(DB_HOST, DB_PORT\): Can't connect"),
    ({"DB_NAME": "vexo4d_test_absent"}, STOPS, r"database 'vexo4d_test_absent'"),
    # a list of nodes: the first that answers takes the statements
    ({"DB_HOST": f"127.0.0.1:{CLOSED},127.0.0.1"}, SERVES,
     r"database: statements go to 127\.0\.0\.1:\d+ now \(127\.0\.0\.1:" + CLOSED),
    ({"DB_HOST": f"127.0.0.1:{CLOSED},127.0.0.1:1"}, STOPS,
     r"database 127\.0\.0\.1:" + CLOSED + r", 127\.0\.0\.1:1 \(DB_HOST, DB_PORT\): Can't connect"),
    ({"DB_HOST": "127.0.0.1,,127.0.0.2"}, STOPS, r'DB_HOST: "127\.0\.0\.1,,127\.0\.0\.2" holds an empty'),
    ({"DB_HOST": "127.0.0.1:0"}, STOPS, r'DB_HOST: "127\.0\.0\.1:0" has no port from 1 to 65535'),
    ({"VEXO4D_DB_CONNECT_TIMEOUT": "0"}, STOPS,
     r'VEXO4D_DB_CONNECT_TIMEOUT: "0" is not a whole number from 1 to 3600'),
    ({"VEXO4D_DB_READ_TIMEOUT": "x"}, STOPS, r'VEXO4D_DB_READ_TIMEOUT: "x" is not a whole number'),
    ({"VEXO4D_DB_WRITE_TIMEOUT": "3601"}, STOPS, r'VEXO4D_DB_WRITE_TIMEOUT: "3601" is not'),
    ({"VEXO4D_DB_POOL_WAIT": "-1"}, STOPS, r'VEXO4D_DB_POOL_WAIT: "-1" is not a whole number'),
    # Redis: out of reach or refusing is no reason to stop, but is named
    ({"DB_REDIS_HOST": "nohost.invalid:6379"}, SERVES,
     r"redis: nohost\.invalid:6379 \(DB_REDIS_HOST\) does not answer at start: .+; serving on"),
    ({"DB_REDIS_HOST": "127.0.0.1:" + CLOSED}, SERVES,
     r"redis: 127\.0\.0\.1:\d+ \(DB_REDIS_HOST\) does not answer at start: Connection refused"),
    ({"DB_REDIS_PASSWORD": "not-the-one"}, SERVES,
     r"redis: .* \(DB_REDIS_HOST\) does not answer at start: .*AUTH"),
    ({"DB_REDIS_SENTINELS": "127.0.0.1"}, STOPS,
     r'DB_REDIS_SENTINELS: "127\.0\.0\.1" is not host:port'),
    ({"DB_REDIS_SENTINELS": "127.0.0.1:26379"}, STOPS, r"DB_REDIS_MASTER is empty"),
    ({"DB_REDIS_MASTER": "main"}, STOPS, r"DB_REDIS_MASTER is set without DB_REDIS_SENTINELS"),
    ({"DB_REDIS_SENTINELS": "127.0.0.1:" + CLOSED, "DB_REDIS_MASTER": "main"}, SERVES,
     r"redis: main \(DB_REDIS_SENTINELS\) does not answer at start: redis: no Sentinel named the primary of \"main\""),
    ({"DB_REDIS_NAME": "abc"}, SERVES,
     r'DB_REDIS_NAME: "abc" is not a whole number from 0 to 15 \(the databases of Redis\'s '
     r"default configuration\): database 0 is used"),
    ({"DB_REDIS_NAME": "99"}, SERVES, r'DB_REDIS_NAME: "99" .*every list answers 500'),
    ({**ENFORCE, "DB_REDIS_NAME": "abc"}, STOPS, r'DB_REDIS_NAME: "abc" is not a whole number '
     r"from 0 to 15 \(the databases of Redis's default configuration\)$"),
    ({**ENFORCE, "DB_REDIS_NAME": "16"}, STOPS, r'DB_REDIS_NAME: "16" is not a whole number'),
    ({**ENFORCE, "DB_REDIS_NAME": "-1"}, STOPS, r'DB_REDIS_NAME: "-1" is not a whole number'),
    ({**ENFORCE, "DB_REDIS_NAME": "15"}, SERVES, None),
    ({"VEXO4D_REDIS_TIMEOUT_MS": "-1"}, STOPS,
     r'VEXO4D_REDIS_TIMEOUT_MS: "-1" is not a whole number from 1 to 3600000'),
    ({"VEXO4D_REDIS_TIMEOUT_MS": "abc"}, STOPS, r'VEXO4D_REDIS_TIMEOUT_MS: "abc" is not'),
    ({"VEXO4D_REDIS_TIMEOUT_MS": "250"}, SERVES, None),
    ({"VEXO4D_REDIS_VALUE_LIMIT": "65535"}, STOPS,
     r'VEXO4D_REDIS_VALUE_LIMIT: "65535" is not a whole number from 65536 to 4294967296'),
    # the token
    ({"JWT_SECRET_KEY": ""}, STOPS, r"JWT_SECRET_KEY is empty or unset"),
    *[({"JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT": v}, SERVES,
       f'JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT: "{v}" is not a whole number of minutes of at least '
       f"1{zero}: every token is expired when issued")
      for v, zero in [("", ", so it counts as 0"), ("abc", ", so it counts as 0"), ("-5", ""),
                      ("0", "")]],
    *[({**ENFORCE, "JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT": v}, STOPS,
       f'JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT: "{v}" is not a whole number of minutes of at '
       f"least 1$") for v in ["", "abc", "-5", "0", "1.5"]],
    ({**ENFORCE, "JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT": "1"}, SERVES, None),
    ({"VEXO4D_KEYMAP_FILE": "/nonexistent/keys"}, STOPS, r"cannot read"),
    # the transport
    *[({name: v}, STOPS, f'{name}: "{v}" is not a whole number from 1 to 86400')
      for name, v in [("VEXO4D_HEADER_TIMEOUT", "0"), ("VEXO4D_BODY_TIMEOUT", "86401"),
                      ("VEXO4D_WRITE_TIMEOUT", "1m"), ("VEXO4D_IDLE_TIMEOUT", "-3"),
                      ("VEXO4D_SHUTDOWN_GRACE", "30s")]],
    ({"VEXO4D_MAX_CONNECTIONS": "0"}, STOPS, r'VEXO4D_MAX_CONNECTIONS: "0" is not a whole number'),
    ({"VEXO4D_MAX_CONNECTIONS_PER_ADDRESS": "-1"}, STOPS,
     r'VEXO4D_MAX_CONNECTIONS_PER_ADDRESS: "-1" is not a whole number from 0 to'),
    ({"VEXO4D_BODY_MEMORY": "4194303"}, STOPS,
     r'VEXO4D_BODY_MEMORY: "4194303" is not a whole number from 4194304 to'),
    ({"VEXO4D_LISTEN": "localhost:7071"}, STOPS,
     r'VEXO4D_LISTEN: "localhost:7071" is not an IPv4 address and a port from 1 to 65535'),
    ({"VEXO4D_LISTEN": "127.0.0.1:0"}, STOPS, r'VEXO4D_LISTEN: "127\.0\.0\.1:0" is not'),
    ({"VEXO4D_LISTEN": "127.0.0.1"}, STOPS, r'VEXO4D_LISTEN: "127\.0\.0\.1" is not'),
    ({"VEXO4D_PAGES": "/nonexistent/pages"}, SERVES,
     r'pages: no folder "/nonexistent/pages" \(VEXO4D_PAGES, from the working directory\)'),
    # access control
    ({"VEXO4D_ACCESS": "on"}, STOPS, r'VEXO4D_ACCESS must be "open" or "enforce": "on"'),
    ({"VEXO4D_LOGIN_NAME_LIMIT": "0"}, STOPS, r'VEXO4D_LOGIN_NAME_LIMIT: "0" is not a whole'),
    ({"VEXO4D_LOGIN_ADDRESS_LIMIT": "1000001"}, STOPS,
     r'VEXO4D_LOGIN_ADDRESS_LIMIT: "1000001" is not a whole number from 1 to 1000000'),
    ({"VEXO4D_LOGIN_WINDOW": "86401"}, STOPS, r'VEXO4D_LOGIN_WINDOW: "86401" is not'),
    ({"VEXO4D_TRUSTED_PROXIES": "10.0.0.1,10.0.0.300"}, STOPS,
     r'VEXO4D_TRUSTED_PROXIES must list IP addresses separated by commas: "10\.0\.0\.300"'),
    ({"VEXO4D_DASHBOARD_ADDRESSES": "monitor.lan"}, STOPS,
     r'VEXO4D_DASHBOARD_ADDRESSES must list IP addresses .*"monitor\.lan" is not one'),
    # monitoring and logs (a token's text is never repeated)
    ({"VEXO4D_METRICS": "public"}, STOPS, r'VEXO4D_METRICS must be local or unset: "public"$'),
    ({"VEXO4D_METRICS_TOKEN": "too short"}, STOPS,
     r"VEXO4D_METRICS_TOKEN must be 16 to 256 visible characters without spaces \(it has 9\)$"),
    ({"VEXO4D_LOG_FORMAT": "xml"}, STOPS, r'VEXO4D_LOG_FORMAT must be text or json: "xml"$'),
    ({"VEXO4D_LOG_FORMAT": "json"}, SERVES, None),
]


def case_id(case):
    env, status, _ = case
    return ",".join(f"{k}={v}" for k, v in env.items()) + ("->2" if status else "->serves")


def lines_of(log):
    return [line for line in log.splitlines() if line]


@pytest.mark.parametrize("env, status, line", CASES, ids=[case_id(c) for c in CASES])
def test_each_setting_is_checked_at_start(svc, env, status, line):
    s = Server(svc, env=env)
    try:
        if status == STOPS:
            s.start(wait=False)
            assert s.wait_exit(timeout=30) == 2, s.log()
            assert not _port_open()
            # One line, in the one form of a fatal line.
            [only] = lines_of(s.log())
            assert re.fullmatch(STAMP + "fatal error: .*", only), only
            assert re.search(line, only), only
            return
        s.start()
        log = lines_of(s.log())
        # Under enforce the groups' line comes too; nothing else but the one
        # warning the case expects.
        others = [x for x in log if "access: enforce" not in x]
        if line is None:
            assert others == []
        else:
            assert len([x for x in others if re.search(line, x)]) == 1, log
            assert all(re.match(STAMP, x) and "fatal" not in x for x in others), log
    finally:
        s.stop()


def test_a_redis_down_at_start_is_named_and_the_rest_serves(svc, clean):
    """The one case above whose replies matter: the server that warned signs
    in and checks tokens; only the lists, which need Redis, fail."""
    make_admin(clean, "tester", "secret")
    s = Server(svc, env={"DB_REDIS_HOST": "127.0.0.1:" + CLOSED})
    try:
        s.start()
        assert "does not answer at start" in s.log()
        r = login("tester", "secret")
        assert r.status_code == 200, r.text
        h = {"Authorization": "Bearer " + r.json()["token"]}
        assert requests.post(Server.url + "/api/valid", json={}, headers=h).status_code == 200
        assert requests.post(Server.url + "/api/vexoday", json={}, headers=h).status_code == 500
    finally:
        s.stop()


def wait_port(port, host="127.0.0.1"):
    for _ in range(200):
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port}")


def test_listen_address_and_pages_folder_elsewhere(svc, tmp_path):
    """A service behind a proxy: loopback only, on its own port, its working
    directory without the pages, which a setting names."""
    pages = tmp_path / "public"
    pages.mkdir()
    (pages / "index.html").write_text("<!doctype html><title>pages elsewhere</title>")
    s = Server(svc, env={"VEXO4D_LISTEN": "127.0.0.1:7073", "VEXO4D_PAGES": str(pages)})
    for f in sorted((s.dir / "sveltemdb").rglob("*"), reverse=True):
        f.unlink() if f.is_file() else f.rmdir()
    try:
        s.start(wait=False)
        wait_port(7073)
        assert not _port_open()
        assert "bound on host 127.0.0.1 and port 7073" in s.stdout()
        r = requests.get("http://127.0.0.1:7073/")
        assert r.status_code == 200 and "pages elsewhere" in r.text
        assert "pages:" not in s.log()
    finally:
        s.stop()


def test_missing_pages_folder_is_one_warning_and_the_api_still_serves(svc, tmp_path):
    s = Server(svc)
    for f in sorted((s.dir / "sveltemdb").rglob("*"), reverse=True):
        f.unlink() if f.is_file() else f.rmdir()
    try:
        s.start()
        [line] = lines_of(s.log())
        assert re.fullmatch(STAMP + r'pages: no folder "sveltemdb/public" .*npm run build.*', line)
        assert requests.get(Server.url + "/").status_code == 404
        assert requests.post(Server.url + "/api/login", json={}).status_code != 404
    finally:
        s.stop()


def test_service_manager_hears_ready_once_listening_and_stopping_on_sigterm(svc, tmp_path):
    """What a unit of Type=notify waits for, through the socket systemd would
    hand over in NOTIFY_SOCKET."""
    path = str(tmp_path / "notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    listener.settimeout(20)
    s = Server(svc)
    try:
        s.start(wait=False, proc_env={"NOTIFY_SOCKET": path})
        first = listener.recv(4096).decode()
        assert first == "READY=1"
        assert _port_open()
        s.proc.send_signal(signal.SIGTERM)
        assert listener.recv(4096).decode() == "STOPPING=1"
        assert s.wait_exit() == 0
    finally:
        listener.close()
        s.stop()
