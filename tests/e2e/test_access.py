"""Access under VEXO4D_ACCESS=enforce, over HTTP: what each rule text lets a
group's members do, sessions that end with their account (also on a second
server process), sign-in limits counted in Redis, the saves that would lock
everyone out, /dashboard, and the admin command's repairs. The open mode is
what every other test module runs."""

import base64
import contextlib
import functools
import hashlib
import hmac
import json
import os
import subprocess
import time

import pytest
import requests

import conftest
from conftest import (BASE, JWT_SECRET, Server, connect_db, login, make_admin, post, reset,
                      run_admin)
from test_two_servers import BIN, Relay, namespaces  # noqa: F401  (a fixture)

ENFORCE = {"VEXO4D_ACCESS": "enforce"}
FORBIDDEN = {"message": "Forbidden", "record": None, "status": 403}
ENDED = {"message": "Session ended: sign in again", "status": 400}
WRONG = '{"message":"Username or Password Not Found","status":400}'
TOO_MANY = '{"message":"Too Many Attempts","record":null,"status":429}'
PASSWORD = "long-enough-1"
# Never through a proxy: the second server process answers on a veth address.
http = requests.Session()
http.trust_env = False
LISTS = ["LISTADMIN_VEXO4D_BACKEND", "LISTADMINRULE_VEXO4D_BACKEND", "LISTVEXODAY_VEXO4D",
         "LISTVEXONIGHT_VEXO4D", "VEXO4D_LISTVEXODAY_API", "VEXO4D_LISTVEXONIGHT_API"]


def set_group(svc, group, rules):
    conn = connect_db(svc)
    with conn.cursor() as cur:
        cur.execute("INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES (%s, %s)"
                    " ON DUPLICATE KEY UPDATE ruleadmingroup = VALUES(ruleadmingroup)",
                    (group, rules))
    conn.close()


def member(svc, username, group, rules=None):
    """An active account in `group` (given `rules` when set), signed in: its token."""
    if rules is not None:
        set_group(svc, group, rules)
    make_admin(svc, username, PASSWORD, group=group)
    r = login(username, PASSWORD)
    assert r.status_code == 200, r.text
    return r.json()["token"]


# This module's accounts and groups exist already: its saves edit them unless
# told otherwise.
save_admin = functools.partial(conftest.save_admin, sdata="Edit", password="", rule="superadmin")
save_rule = functools.partial(conftest.save_rule, sdata="Edit")


def refusal(r):
    """The (field, tag) pairs of a validation reply that gives a reason for each."""
    assert r.status_code == 400, r.text
    body = r.json()
    assert body["message"] == "validation" and body["status"] == 400
    assert all(e["Message"] for e in body["record"])
    return [(e["Field"], e["Tag"]) for e in body["record"]]


def snapshot(svc, rds):
    """Every row of every table, and every key but the access facts and the
    sign-in counters, with its value."""
    conn = connect_db(svc)
    tables = {}
    with conn.cursor() as cur:
        for table in ["tbl_admin", "tbl_admingroup", "tbl_counter", "tbl_trx_vexo4d_day",
                      "tbl_trx_vexo4d_night"]:
            cur.execute(f"SELECT * FROM {table}")
            tables[table] = sorted(map(repr, cur.fetchall()))
    conn.close()
    keys = {k: rds.get(k) for k in rds.keys()
            if not k.startswith((b"ACCESS_", b"LOGINFAIL_"))}
    return tables, keys


def resign(token, change):
    """`token` with its claims changed by `change`, signed again with the test key."""
    head, claims, _ = token.split(".")
    pad = "=" * (-len(claims) % 4)
    c = json.loads(base64.urlsafe_b64decode(claims + pad))
    change(c)
    body = base64.urlsafe_b64encode(json.dumps(c).encode()).rstrip(b"=").decode()
    sig = hmac.new(JWT_SECRET.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}." + base64.urlsafe_b64encode(sig).rstrip(b"=").decode()


@pytest.fixture(scope="class")
def srv(svc):
    s = Server(svc, env=ENFORCE).start()
    yield s
    s.stop()


# --- start-up ------------------------------------------------------------------

@pytest.mark.parametrize("env, text", [
    ({"VEXO4D_ACCESS": "on"}, 'VEXO4D_ACCESS must be "open" or "enforce": "on"'),
    ({"VEXO4D_ACCESS": "enforce", "VEXO4D_LOGIN_WINDOW": "0"}, "VEXO4D_LOGIN_WINDOW"),
    ({"VEXO4D_ACCESS": "enforce", "VEXO4D_TRUSTED_PROXIES": "10.0.0.1, proxy.lan"},
     '"proxy.lan" is not one'),
])
def test_a_bad_setting_stops_the_start(svc, env, text):
    s = Server(svc, env=env)
    try:
        s.start(wait=False)
        assert s.wait_exit() == 2
        assert text in s.log()
    finally:
        s.stop()


def test_the_start_names_the_groups_that_allow_nothing(svc):
    reset(svc)
    set_group(svc, "superadmin", "*")
    set_group(svc, "clerks", "")
    set_group(svc, "typo", "dya")
    make_admin(svc, "lost", PASSWORD, group="gone")
    s = Server(svc, env=ENFORCE).start()
    try:
        line = [ln for ln in s.log().splitlines() if "access: enforce" in ln]
        assert len(line) == 1
        assert line[0].endswith('groups that allow nothing: "clerks", "typo", "gone" (no such group)')
    finally:
        s.stop()


# --- rule groups ---------------------------------------------------------------

DAY_RECORD = {"sdata": "Edit", "page": "draw", "idrecord": 7, "tipe": "prize1", "prize": "9999"}
ROUTES = {
    "/api/valid": {},
    "/api/vexoday": {},
    "/api/savevexoday": {"sdata": "New", "page": "draw", "idrecord": 0, "tanggal": "2023-05-01"},
    "/api/savegeneratorvexoday": DAY_RECORD,
    "/api/generatornumber": {},
    "/api/vexonight": {},
    "/api/savevexonight": {"sdata": "New", "page": "draw", "idrecord": 0, "tanggal": "2023-05-01"},
    "/api/savegeneratorvexonight": DAY_RECORD,
    "/api/generatornumbernight": {},
    "/api/alladmin": {},
    "/api/detailadmin": {"admin_username": "boss"},
    "/api/saveadmin": {"sdata": "New", "page": "admin", "admin_username": "newcomer",
                       "admin_password": PASSWORD, "admin_nama": "N", "admin_rule": "newcomers",
                       "admin_status": "Y"},
    "/api/alladminrule": {},
    "/api/saveadminrule": {"sdata": "New", "page": "rule", "adminrule_idadmin": "newgroup",
                           "adminrule_rule": ""},
    "day range": {"draw": "day", "from": "2022-01-01", "to": "2022-12-31"},
    "night range": {"draw": "night", "from": "2022-01-01", "to": "2022-12-31"},
    "day total": {"draw": "day"},
    "night total": {"draw": "night"},
}

# (rule text, route, allowed)
RULE_CASES = [
    ("day", "/api/vexoday", True),
    ("day", "/api/savevexoday", True),
    ("day", "/api/savegeneratorvexoday", True),
    ("day", "day range", True),
    ("day", "day total", True),
    ("day", "night total", False),
    ("day", "/api/generatornumber", False),
    ("day", "/api/vexonight", False),
    ("day", "/api/savevexonight", False),
    ("day", "/api/savegeneratorvexonight", False),
    ("day", "night range", False),
    ("day", "/api/alladmin", False),
    ("day", "/api/saveadmin", False),
    ("day", "/api/saveadminrule", False),
    ("day\ngenerate", "/api/generatornumber", True),
    ("generate", "/api/generatornumber", False),
    ("night", "/api/generatornumbernight", False),
    ("night", "/api/savegeneratorvexonight", True),
    ("*", "/api/generatornumbernight", True),
    ("admins", "/api/alladmin", True),
    ("admins", "/api/detailadmin", True),
    ("admins", "/api/saveadmin", True),
    ("admins", "/api/alladminrule", False),
    ("rules", "/api/saveadminrule", True),
    ("rules", "/api/detailadmin", False),
    ("# the clerks\r\n  DAY \r\n\r\n# night later", "/api/vexoday", True),
    ("", "/api/vexoday", False),
    ("# nothing yet", "/api/vexoday", False),
    ("dya", "/api/vexoday", False),
    ("day\nnihgt", "/api/vexoday", False),
    ("*\nbogus", "/api/vexoday", False),
    ("", "/api/valid", True),
    (None, "/api/valid", True),  # the group does not exist
    (None, "/api/vexoday", False),
]


class TestRuleGroups:
    """What a group's rule text lets its members do, and when a change holds."""

    def test_each_route_needs_its_key(self, srv, clean, rds):
        make_admin(clean, "boss", PASSWORD)
        set_group(clean, "superadmin", "*")
        tokens = []
        for i, (rules, _, _) in enumerate(RULE_CASES):
            tokens.append(member(clean, f"user{i}", f"group{i}", rules))
        for i, (rules, route, allowed) in enumerate(RULE_CASES):
            # Every draw record, list and public list in place, so that a refused
            # request could change something.
            with connect_db(clean) as conn, conn.cursor() as cur:
                for table, ident, date in [("tbl_trx_vexo4d_day", "idvexo4dday", "datevexo4dday"),
                                           ("tbl_trx_vexo4d_night", "id_vexo4dnight",
                                            "date_vexo4dnight")]:
                    cur.execute(f"INSERT IGNORE INTO {table} ({ident}, {date}) VALUES (7, '2022-03-04')")
            for key in LISTS:
                rds.set(key, "kept")
            before = snapshot(clean, rds)
            path = {" range": "/api/drawrange", " total": "/api/drawtotal"}.get(route[-6:], route)
            r = post(path, tokens[i], ROUTES[route])
            case = (rules, route)
            if allowed:
                assert r.status_code == 200, (case, r.text)
            else:
                assert (r.status_code, r.json()) == (403, FORBIDDEN), (case, r.text)
                assert snapshot(clean, rds) == before, case

    def test_a_change_of_rules_or_of_group_holds_at_the_next_request(self, srv, clean):
        boss = member(clean, "boss", "superadmin", "*")
        clerk = member(clean, "clerk", "dayonly", "day")
        set_group(clean, "nightonly", "night")
        # The lists are served from their local copies, the guard's facts with them.
        for _ in range(2):
            assert post("/api/vexoday", clerk).status_code == 200
        assert post("/api/vexonight", clerk).status_code == 403

        r = save_admin(boss, "clerk", rule="nightonly")
        assert r.json()["message"] == "Succes", r.text
        assert post("/api/vexoday", clerk).status_code == 403
        assert post("/api/vexonight", clerk).status_code == 200

        r = save_rule(boss, "nightonly", rule="night\ngenerate")
        assert r.json()["message"] == "Succes", r.text
        assert post("/api/generatornumbernight", clerk).status_code == 200
        r = save_rule(boss, "nightonly", rule="# nothing")
        assert post("/api/vexonight", clerk).status_code == 403
        assert post("/api/valid", clerk).status_code == 200


# --- sessions ------------------------------------------------------------------

class TestSessions:
    """A token ends with its account's active state and password."""

    def test_disabling_an_account_ends_its_session(self, srv, clean, db):
        boss = member(clean, "boss", "superadmin", "*")
        clerk = member(clean, "clerk", "clerks", "day")
        assert post("/api/vexoday", clerk).status_code == 200
        assert save_admin(boss, "clerk", rule="clerks", status="N").json()["message"] == "Succes"
        for path in ("/api/valid", "/api/vexoday", "/api/savevexoday"):
            r = post(path, clerk, ROUTES["/api/savevexoday"])
            assert (r.status_code, r.json()) == (401, ENDED), path
        with db.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM tbl_trx_vexo4d_day")
            assert cur.fetchone()[0] == 0
        # Signing in again is refused as a wrong password would be.
        r = login("clerk", PASSWORD)
        assert (r.status_code, r.text) == (401, WRONG)

    def test_a_changed_password_ends_older_sessions(self, srv, clean):
        boss = member(clean, "boss", "superadmin", "*")
        clerk = member(clean, "clerk", "clerks", "day")
        r = save_admin(boss, "clerk", rule="clerks", password="another-password")
        assert r.json()["message"] == "Succes", r.text
        assert (post("/api/vexoday", clerk).status_code, post("/api/valid", clerk).json()) == (
            401, ENDED)
        fresh = login("clerk", "another-password").json()["token"]
        assert post("/api/vexoday", fresh).status_code == 200
        # An edit that keeps the password keeps the session.
        assert save_admin(boss, "clerk", rule="clerks").json()["message"] == "Succes"
        assert post("/api/vexoday", fresh).status_code == 200

    @pytest.mark.parametrize("change", ["no claim", "other fingerprint", "other name"])
    def test_a_token_that_does_not_match_its_account_is_refused(self, srv, clean, change):
        member(clean, "boss", "superadmin", "*")
        token = member(clean, "clerk", "clerks", "day")
        claims = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
        assert set(claims) == {"exp", "fp", "name"} and len(claims["fp"]) == 8
        if change == "no claim":  # as a token issued under open
            tampered = resign(token, lambda c: c.pop("fp"))
        elif change == "other fingerprint":
            tampered = resign(token, lambda c: c.update(fp="AAAAAAAA"))
        else:  # the boss's identity with the clerk's fingerprint
            boss = login("boss", PASSWORD).json()["token"]
            boss_name = json.loads(base64.urlsafe_b64decode(boss.split(".")[1] + "=="))["name"]
            tampered = resign(token, lambda c: c.update(name=boss_name))
        r = post("/api/valid", tampered)
        assert (r.status_code, r.json()) == (401, ENDED)
        assert post("/api/valid", token).status_code == 200


def _start_enforcing(ns, host_side, own, svc, relays):
    srv = Server(svc, env={**ENFORCE, "DB_HOST": host_side, "DB_PORT": str(relays["db"].port),
                           "DB_REDIS_HOST": f"{host_side}:{relays['redis'].port}"})
    env = {"PATH": os.environ.get("PATH", ""), "HOME": os.environ.get("HOME", "/root")}
    srv.proc = subprocess.Popen(["ip", "netns", "exec", ns, BIN], cwd=srv.dir, env=env,
                                stdout=open(srv.outpath, "wb"), stderr=open(srv.errpath, "wb"))
    srv.base = f"http://{own}:7071"
    deadline = time.time() + 20
    while True:
        assert srv.proc.poll() is None, srv.log()
        try:
            http.post(srv.base + "/api/nothing", timeout=1)
            return srv
        except requests.ConnectionError:
            assert time.time() < deadline, "the server did not open port 7071"
            time.sleep(0.05)


@contextlib.contextmanager
def enforcing_pair(namespaces, svc):  # noqa: F811
    """Two enforcing servers, each in a network namespace of its own, on the same
    database and Redis; the boss and a clerk of "clerks" (day) signed in on the
    first: (servers, tokens)."""
    hosts = [host for _, host, _ in namespaces]
    redis_host, redis_port = svc["DB_REDIS_HOST"].rsplit(":", 1)
    relays = {"db": Relay(hosts, ("127.0.0.1", int(svc["DB_PORT"]))),
              "redis": Relay(hosts, (redis_host, int(redis_port)))}
    servers = []
    try:
        for ns, host, own in namespaces:
            servers.append(_start_enforcing(ns, host, own, svc, relays))
        set_group(svc, "superadmin", "*")
        set_group(svc, "clerks", "day")
        make_admin(svc, "boss", PASSWORD)
        make_admin(svc, "clerk", PASSWORD, group="clerks")
        tokens = {}
        for name in ("boss", "clerk"):
            r = http.post(servers[0].base + "/api/login", json={
                "username": name, "password": PASSWORD, "ipaddress": "x", "timezone": "UTC"})
            tokens[name] = r.json()["token"]
        yield servers, tokens
    finally:
        for srv in servers:
            srv.stop()
        for relay in relays.values():
            relay.close()


def ask(srv, token, path):
    return http.post(srv.base + path, json={}, headers={"Authorization": "Bearer " + token})


def test_disabling_through_one_server_ends_the_session_on_the_other(namespaces, clean):  # noqa: F811
    with enforcing_pair(namespaces, clean) as ((a, b), tokens):
        # B holds the facts and the list locally, read more than once.
        for _ in range(3):
            assert ask(b, tokens["clerk"], "/api/vexoday").status_code == 200
            assert ask(b, tokens["clerk"], "/api/valid").status_code == 200
        r = save_admin(tokens["boss"], "clerk", rule="clerks", status="N", base=a.base, via=http)
        assert r.json()["message"] == "Succes", r.text
        for path in ("/api/vexoday", "/api/valid"):
            r = ask(b, tokens["clerk"], path)
            assert (r.status_code, r.json()) == (401, ENDED), path


@pytest.mark.parametrize("change, answer", [
    ("disable", (401, ENDED)),
    ("password", (401, ENDED)),
    ("shrink", (403, FORBIDDEN)),
])
def test_a_replayed_copy_of_the_access_facts_grants_nothing(namespaces, clean, rds, change,
                                                            answer):  # noqa: F811
    """Whoever holds the Redis password may keep a signed copy of the facts and
    write it back after the change it predates: both servers read it as stale."""
    with enforcing_pair(namespaces, clean) as ((a, b), tokens):
        for srv in (a, b):
            for _ in range(2):
                assert ask(srv, tokens["clerk"], "/api/vexoday").status_code == 200
        old = rds.get("ACCESS_VEXO4D_BACKEND")
        assert old
        if change == "shrink":
            r = save_rule(tokens["boss"], "clerks", rule="night", base=a.base, via=http)
        else:
            r = save_admin(tokens["boss"], "clerk", rule="clerks", base=a.base, via=http,
                           status="N" if change == "disable" else "Y",
                           password="another-password" if change == "password" else "")
        assert r.json()["message"] == "Succes", r.text
        rds.set("ACCESS_VEXO4D_BACKEND", old)  # a plain SET: no expiry
        for srv in (b, a, b):
            r = ask(srv, tokens["clerk"], "/api/vexoday")
            assert (r.status_code, r.json()) == answer, srv.base
        assert rds.get("ACCESS_VEXO4D_BACKEND") != old
        assert "access: a cached copy of the access facts at version" in b.log()
        # The boss, whose account did not change, keeps working on both.
        for srv in (a, b):
            assert ask(srv, tokens["boss"], "/api/alladmin").status_code == 200


def test_an_old_signed_copy_of_the_access_facts_is_read_again(srv, clean, rds, db):
    """A copy at the database's version still ends: a change made by hand (no
    version moves) holds once the copy is older than its expiry."""
    member(clean, "boss", "superadmin", "*")
    clerk = member(clean, "clerk", "clerks", "day")
    assert post("/api/vexoday", clerk).status_code == 200
    text = rds.get("ACCESS_VEXO4D_BACKEND").decode()
    facts = json.loads(text[43:])
    assert facts["stamp"][0]["made"] > time.time() - 60
    with db.cursor() as cur:
        cur.execute("UPDATE tbl_admin SET statuslogin = 'N' WHERE username = 'clerk'")
    # Signed again with the server's key, as made six minutes ago.
    facts["stamp"][0]["made"] -= 360
    body = json.dumps(facts, separators=(",", ":"))
    mac = hmac.new(JWT_SECRET.encode(), body.encode(), hashlib.sha256).digest()
    rds.set("ACCESS_VEXO4D_BACKEND", base64.urlsafe_b64encode(mac).rstrip(b"=").decode() + body)
    r = post("/api/vexoday", clerk)
    assert (r.status_code, r.json()) == (401, ENDED)
    assert "too old to use" in srv.log()


# --- sign-in -------------------------------------------------------------------

@pytest.fixture(scope="class")
def limited(svc):
    """A short window, so that a test waits it out in seconds (each checked
    password takes an argon2id hash's time, so a few checks fit in it)."""
    s = Server(svc, env={**ENFORCE, "VEXO4D_LOGIN_WINDOW": "5",
                         "VEXO4D_LOGIN_ADDRESS_LIMIT": "10"}).start()
    yield s
    s.stop()


class TestSignIn:
    """One answer for every refused sign-in, and the counts that slow guessing."""

    def test_unknown_and_disabled_accounts_are_answered_as_a_wrong_password(self, limited, clean):
        make_admin(clean, "tester", PASSWORD)
        make_admin(clean, "gone", PASSWORD, status="N")
        for name, password in [("tester", "wrong-password"), ("nobody", PASSWORD),
                               ("gone", PASSWORD), ("caf\u00e9", PASSWORD)]:
            r = login(name, password)
            assert (r.status_code, r.text) == (401, WRONG), name
            assert "Retry-After" not in r.headers

    def test_the_sixth_wrong_password_is_refused_until_the_window_ends(self, limited, clean):
        make_admin(clean, "tester", PASSWORD)
        mark = limited.mark()
        for _ in range(5):
            assert login("tester", "wrong-password").status_code == 401
        for name, password in [("tester", "wrong-password"), ("TESTER ", PASSWORD)]:
            r = login(name, password)
            assert (r.status_code, r.text) == (429, TOO_MANY)
            assert 1 <= int(r.headers["Retry-After"]) <= 5
        # Another name from the same address still signs in.
        make_admin(clean, "other", PASSWORD)
        assert login("other", PASSWORD).status_code == 200
        time.sleep(int(r.headers["Retry-After"]))
        assert login("tester", PASSWORD).status_code == 200
        log = limited.log_since(mark)
        assert PASSWORD not in log and "wrong-password" not in log

    def test_a_success_clears_the_names_count(self, limited, clean):
        make_admin(clean, "tester", PASSWORD)
        for _ in range(2):
            for _ in range(4):
                assert login("tester", "wrong-password").status_code == 401
            assert login("tester", PASSWORD).status_code == 200

    def test_a_redis_outage_lets_sign_ins_through(self, limited, clean, rds):
        make_admin(clean, "tester", PASSWORD)
        set_group(clean, "superadmin", "*")
        for _ in range(5):
            login("tester", "wrong-password")
        assert login("tester", PASSWORD).status_code == 429
        mark = limited.mark()
        rds.config_set("requirepass", "locked-out")
        try:
            rds.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
            assert login("tester", "wrong-password").status_code == 401
            r = login("tester", PASSWORD)
            assert r.status_code == 200, r.text
            # The guard reads the database while the store is out.
            assert post("/api/valid", r.json()["token"]).status_code == 200
        finally:
            rds.execute_command("AUTH", "locked-out")
            rds.config_set("requirepass", "")
        lines = [ln for ln in limited.log_since(mark).splitlines()
                 if "sign-in limits not applied" in ln]
        assert len(lines) == 1


def test_behind_a_trusted_proxy_each_forwarded_client_counts_alone(svc, clean):
    s = Server(svc, env={**ENFORCE, "VEXO4D_LOGIN_ADDRESS_LIMIT": "3",
                         "VEXO4D_TRUSTED_PROXIES": "127.0.0.1"}).start()
    try:
        def attempt(forwarded, name):
            return requests.post(BASE + "/api/login", headers={"X-Forwarded-For": forwarded},
                                 json={"username": name, "password": "pw", "ipaddress": "x",
                                       "timezone": "UTC"})
        for i in range(3):
            assert attempt("192.0.2.1", f"a{i}").status_code == 401
        assert attempt("192.0.2.1", "a9").status_code == 429
        # What the client wrote before the proxy's own entry does not count.
        assert attempt("192.0.2.1, 192.0.2.2", "b0").status_code == 401
        assert attempt("192.0.2.77, 192.0.2.1", "b1").status_code == 429
    finally:
        s.stop()


# --- saves that an operator expects to be refused ---------------------------------

class TestGuardedSaves:
    """Saves refused for what they would do, and the admin command's repairs."""

    def test_short_passwords_are_refused(self, srv, clean, db):
        boss = member(clean, "boss", "superadmin", "*")
        assert refusal(save_admin(boss, "new1", sdata="New", password="nine-char")) == [
            ("Password", "min")]
        assert refusal(save_admin(boss, "new1", sdata="New", password="")) == [("Password", "min")]
        assert refusal(save_admin(boss, "boss", password="short")) == [("Password", "min")]
        assert save_admin(boss, "new1", sdata="New", password="ten-chars!").json()["message"] == \
            "Succes"
        # Ten characters, not ten bytes.
        assert refusal(save_admin(boss, "new1", password="\u00e9" * 9)) == [("Password", "min")]
        assert save_admin(boss, "new1", password="\u00e9" * 10).json()["message"] == "Succes"
        with db.cursor() as cur:
            cur.execute("SELECT username FROM tbl_admin ORDER BY username")
            assert [u for (u,) in cur.fetchall()] == ["boss", "new1"]

    def test_an_administrator_cannot_disable_their_own_account(self, srv, clean, db):
        boss = member(clean, "boss", "superadmin", "*")
        member(clean, "second", "superadmin")
        for status in ("N", ""):
            r = save_admin(boss, "BOSS", status=status or "n")
            assert refusal(r) == [("Status", "self")]
        assert post("/api/valid", boss).status_code == 200
        # Both faults at once, in field order.
        assert refusal(save_admin(boss, "boss", password="short", status="N")) == [
            ("Password", "min"), ("Status", "self")]

    def test_no_save_leaves_nobody_who_can_manage_accounts(self, srv, clean, db):
        boss = member(clean, "boss", "superadmin", "*")
        set_group(clean, "clerks", "day")
        clerk = member(clean, "clerk", "clerks")

        # The last active account of a group that allows admins stays there...
        assert refusal(save_admin(boss, "boss", rule="clerks")) == [("Rule", "admins")]
        assert refusal(save_admin(boss, "boss", rule="no such group")) == [("Rule", "admins")]
        # ...and its group keeps allowing admins.
        assert refusal(save_rule(boss, "superadmin", rule="day\nrules")) == [("Rule", "admins")]
        with db.cursor() as cur:
            cur.execute("SELECT idadmin FROM tbl_admin WHERE username = 'boss'")
            assert cur.fetchone()[0] == "superadmin"
            cur.execute("SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = 'superadmin'")
            assert cur.fetchone()[0] == "*"

        # With a second administrator either change is allowed.
        assert save_admin(boss, "clerk", rule="superadmin").json()["message"] == "Succes"
        assert save_admin(boss, "boss", rule="clerks").json()["message"] == "Succes"
        assert post("/api/alladmin", boss).status_code == 403
        assert post("/api/alladmin", clerk).status_code == 200
        # Now the clerk is the last one: its group cannot lose admins either.
        assert refusal(save_rule(clerk, "superadmin", rule="")) == [("Rule", "admins")]
        assert save_rule(clerk, "clerks", rule="admins").json()["message"] == "Succes"
        assert save_rule(clerk, "superadmin", rule="").json()["message"] == "Succes"

    def test_a_rule_text_that_cannot_be_read_is_refused(self, srv, clean, db):
        boss = member(clean, "boss", "superadmin", "*")
        set_group(clean, "clerks", "day")
        assert refusal(save_rule(boss, "clerks", rule="day\nnihgt")) == [("Rule", "rules")]
        r = save_rule(boss, "clerks", rule="Night\n# and day later")
        assert r.json()["message"] == "Succes"
        with db.cursor() as cur:
            cur.execute("SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = 'clerks'")
            assert cur.fetchone()[0] == "Night\n# and day later"

    def test_the_admin_command_repairs_a_group_while_servers_run(self, srv, clean, db):
        r = run_admin(clean, "create-admin", "first", password=PASSWORD)
        assert r.returncode == 0, r.stderr
        with db.cursor() as cur:
            cur.execute("SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = 'superadmin'")
            assert cur.fetchone()[0] == "*"
        clerk = member(clean, "clerk", "clerks", "")
        first = login("first", PASSWORD).json()["token"]
        assert post("/api/generatornumber", first).status_code == 200
        assert post("/api/vexoday", clerk).status_code == 403

        r = run_admin(clean, "set-rules", "clerks", "day\n# night from May")
        assert (r.returncode, r.stdout) == (0, 'group "clerks" now allows day\n'), r.stderr
        assert post("/api/vexoday", clerk).status_code == 200
        r = run_admin(clean, "set-rules", "new group", "*")
        assert r.stdout == 'group "new group" now allows day, night, admins, rules, generate, history, withdraw\n'

        r = run_admin(clean, "set-rules", "clerks", "day\nnihgt")
        assert r.returncode == 1 and "cannot be read" in r.stderr
        assert run_admin(clean, "set-rules", "clerks").returncode == 2
        # Under enforce the command asks for the passwords the server asks for.
        r = run_admin(clean, "create-admin", "second", password="short", env=ENFORCE)
        assert r.returncode == 1 and "shorter than 10" in r.stderr
        with db.cursor() as cur:
            cur.execute("SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = 'clerks'")
            assert cur.fetchone()[0] == "day\n# night from May"


# --- no key grants more than itself ----------------------------------------------

GRANT = ("Rule", "grant")
OWN = ("Idadmin", "grant")
# (the caller's group's rules, what it tries, the rules of the group it acts on
# (a pair for a group's rules before and after), the refusal or None).
ESCALATIONS = [
    ("admins\nday\nnight", "create account", "day", None),
    ("admins\nday\nnight", "create account", "*", [GRANT]),
    ("admins", "create account", "admins\nday", [GRANT]),
    ("admins\nday", "move own account", "*", [GRANT]),
    ("admins\nday", "move own account", "day", None),
    ("admins\nday", "reset password", "*", [GRANT]),
    ("admins\nday", "reset password", "admins\nday", None),
    ("admins\nday", "move account down", "day\nhistory", [GRANT]),
    ("admins\nday", "move account down", "# nothing", None),
    ("*", "reset password", "*", None),
    ("rules\nday", "set rules", ("day", "day\nnight"), [GRANT]),
    ("rules\nday", "set rules", ("day\nnight", "day"), [OWN]),
    ("rules\nday", "set rules", ("", "Day"), None),
    ("rules", "set rules", ("*", "day"), [OWN, GRANT]),
    ("rules\nday", "own group", "rules\nday\n# a note", [OWN]),
    ("rules", "own group", "rules\nadmins\nhistory", [OWN, GRANT]),
    ("*", "own group", "*\n# every key", None),
    ("rules\nday", "create group", "day", None),
    ("rules\nday", "create group", "admins", [GRANT]),
]


@pytest.mark.parametrize("rules, action, target, refused", ESCALATIONS)
def test_no_caller_grants_a_right_they_do_not_hold(srv, clean, rds, rules, action, target,
                                                   refused):
    member(clean, "boss", "superadmin", "*")
    caller = member(clean, "caller", "callers", rules)
    if action == "create account":
        set_group(clean, "target", target)
        before = snapshot(clean, rds)
        r = save_admin(caller, "newbie", sdata="New", password=PASSWORD, rule="target")
    elif action == "move own account":
        set_group(clean, "target", target)
        before = snapshot(clean, rds)
        r = save_admin(caller, "caller", rule="target")
    elif action in ("reset password", "move account down"):
        set_group(clean, "target", target)
        make_admin(clean, "victim", PASSWORD, group="target")
        before = snapshot(clean, rds)
        r = save_admin(caller, "victim", password="another-password",
                       rule="target" if action == "reset password" else "callers")
    elif action == "set rules":
        set_group(clean, "target", target[0])
        before = snapshot(clean, rds)
        r = save_rule(caller, "target", rule=target[1])
    elif action == "own group":
        before = snapshot(clean, rds)
        r = save_rule(caller, "callers", rule=target)
    else:
        before = snapshot(clean, rds)
        r = save_rule(caller, "target", rule=target, sdata="New")
    if refused:
        assert refusal(r) == refused, r.text
        assert snapshot(clean, rds) == before
        assert all("you do not hold" in e["Message"] or "own group" in e["Message"]
                   for e in r.json()["record"])
    else:
        assert r.json()["message"] == "Succes", r.text
    if action == "create group" and not refused:
        # Under enforce a new group keeps the text it was sent.
        with connect_db(clean) as conn, conn.cursor() as cur:
            cur.execute("SELECT ruleadmingroup FROM tbl_admingroup WHERE idadmin = 'target'")
            assert cur.fetchone()[0] == target


def test_a_refused_grant_names_the_rights_missing(srv, clean):
    member(clean, "boss", "superadmin", "*")
    caller = member(clean, "caller", "callers", "admins\nday\nrules")
    r = save_admin(caller, "caller", rule="superadmin")
    assert r.json()["record"] == [{
        "Field": "Rule", "Tag": "grant",
        "Message": 'the group "superadmin" allows night, generate, history, withdraw: '
                   "rights you do not hold"}]
    r = save_rule(caller, "callers", rule="day\nnihgt")
    assert refusal(r) == [("Rule", "rules")]
    assert "history, withdraw or *" in r.json()["record"][0]["Message"]


# --- the monitoring page -----------------------------------------------------------

@pytest.mark.parametrize("env, forwarded, status", [
    ({}, "203.0.113.5", 200),  # no trusted proxy: the peer, loopback
    ({"VEXO4D_TRUSTED_PROXIES": "127.0.0.1"}, "203.0.113.5", 404),
    ({"VEXO4D_TRUSTED_PROXIES": "127.0.0.1", "VEXO4D_DASHBOARD_ADDRESSES": "203.0.113.5"},
     "203.0.113.5", 200),
    ({"VEXO4D_TRUSTED_PROXIES": "127.0.0.1"}, "127.0.0.1", 200),
])
def test_the_monitoring_page_answers_loopback_and_named_addresses(svc, env, forwarded, status):
    s = Server(svc, env={**ENFORCE, **env}).start()
    try:
        r = requests.get(BASE + "/dashboard", headers={"X-Forwarded-For": forwarded})
        assert r.status_code == status
        if status == 404:
            assert r.text == "Cannot GET /dashboard"
            assert requests.post(BASE + "/dashboard", headers={
                "X-Forwarded-For": forwarded}).status_code == 404
    finally:
        s.stop()
