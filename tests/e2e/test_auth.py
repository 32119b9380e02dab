"""Sign-in and the token guard over HTTP: login outcomes and stamps, the
guard's replies, expiry, the key table setting, and the first-admin command."""

import base64
import concurrent.futures
import hashlib
import hmac
import json
import time

import pytest
import requests

from conftest import (BASE, JWT_SECRET, Server, connect_db, login, make_admin, md5, reset,
                      run_admin)

NOT_FOUND = {"message": "Username and Password Not Found", "record": None, "status": 400}
WRONG_PASSWORD = {"message": "Username or Password Not Found", "status": 400}
SUCCESS = '{"message":"Success","record":null,"status":200}'


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def make_token(claims, header=None, key=JWT_SECRET, digest=hashlib.sha256):
    header = header or {"alg": "HS256", "typ": "JWT"}
    head = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    sig = hmac.new(key.encode(), head.encode(), digest).digest()
    return head + "." + b64url(sig)


def valid(token=None, authorization=None, **kw):
    headers = kw.pop("headers", {})
    if authorization is not None:
        headers["Authorization"] = authorization
    elif token is not None:
        headers["Authorization"] = "Bearer " + token
    kw.setdefault("json", {})
    return requests.post(BASE + "/api/valid", headers=headers, **kw)


def stamp_row(db, username):
    with db.cursor() as cur:
        cur.execute("SELECT CAST(lastlogin AS CHAR), ipaddress, timezone, updateadmin,"
                    " CAST(updatedateadmin AS CHAR) FROM tbl_admin WHERE BINARY username = %s",
                    (username,))
        return cur.fetchone()


UNSTAMPED = ("0000-00-00 00:00:00", "", "", "", "0000-00-00 00:00:00")


@pytest.fixture(scope="class")
def srv(svc):
    s = Server(svc).start()
    yield s
    s.stop()


class TestLogin:
    def test_active_account_gets_a_token_and_is_stamped(self, srv, clean, db):
        make_admin(clean, "tester", "s3cret-Pw")
        mark = srv.mark()
        before = int(time.time())
        r = login("tester", "s3cret-Pw", ipaddress="192.0.2.7", timezone="Asia/Jakarta")
        after = int(time.time())
        assert r.status_code == 200, r.text
        assert r.headers["Content-Type"] == "application/json"
        assert list(json.loads(r.text)) == ["status", "token"]
        assert r.json()["status"] == 200

        head, claims, _ = r.json()["token"].split(".")
        assert json.loads(unb64url(head)) == {"alg": "HS256", "typ": "JWT"}
        claims = json.loads(unb64url(claims))
        assert sorted(claims) == ["exp", "name"]
        assert before + 30 * 60 <= claims["exp"] <= after + 30 * 60
        cipher, key = claims["name"].split("|")
        assert 0 <= int(key) <= 148 and len(cipher) == len("tester==0")
        assert "tester" not in claims["name"]

        lastlogin, ip, tz, by, updated = stamp_row(db, "tester")
        assert lastlogin == updated and lastlogin != UNSTAMPED[0]
        assert (ip, tz, by) == ("192.0.2.7", "Asia/Jakarta", "tester")

        # The token opens the guarded routes, and the identity reads back.
        r2 = valid(r.json()["token"])
        assert (r2.status_code, r2.text) == (200, SUCCESS)
        log = srv.log_since(mark)
        assert "LOGIN Data Berhasil di update" in log
        assert "tester==0" in log
        assert "s3cret-Pw" not in log and md5("s3cret-Pw") not in log

    @pytest.mark.parametrize("case", ["inactive", "unknown", "wrong_password", "upper_digest"])
    def test_refused_logins_change_nothing(self, srv, clean, db, case):
        make_admin(clean, "tester", "Right-Pa55", status="N" if case == "inactive" else "Y")
        if case == "upper_digest":
            with db.cursor() as cur:
                cur.execute("UPDATE tbl_admin SET password = UPPER(password)")
        name = "nobody" if case == "unknown" else "tester"
        password = "Wr0ng-Pa55" if case == "wrong_password" else "Right-Pa55"
        mark = srv.mark()
        r = login(name, password)
        if case in ("inactive", "unknown"):
            assert r.status_code == 400
            assert r.text == json.dumps(NOT_FOUND, separators=(",", ":"))
        else:
            assert r.status_code == 401
            assert r.text == json.dumps(WRONG_PASSWORD, separators=(",", ":"))
        assert stamp_row(db, "tester") == UNSTAMPED
        log = srv.log_since(mark)
        assert password not in log and md5(password) not in log

    def test_logins_waiting_together_are_each_stamped_and_fail_alone(self, srv, clean, db):
        # A held row lock keeps the first stamp from finishing, so the logins
        # after it wait and are written together; one of them cannot be
        # stored (its address is longer than the column).
        names = [f"user{i}" for i in range(6)]
        for name in names + ["toolong"]:
            make_admin(clean, name, "pw")
        holder = connect_db(clean)
        holder.autocommit(False)
        with holder.cursor() as cur:
            cur.execute("SELECT username FROM tbl_admin WHERE username = 'user0' FOR UPDATE")
        mark = srv.mark()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            first = pool.submit(login, "user0", "pw", "192.0.2.0", "Zone/0")
            time.sleep(0.3)
            rest = {name: pool.submit(login, name, "pw", f"192.0.2.{i}", f"Zone/{i}")
                    for i, name in enumerate(names) if name != "user0"}
            bad = pool.submit(login, "toolong", "pw", "x" * 101, "Zone/x")
            time.sleep(0.5)
            holder.commit()
            assert first.result().status_code == 200
            for name, r in rest.items():
                assert r.result().status_code == 200, (name, r.result().text)
            assert bad.result().status_code == 500
        holder.close()
        for i, name in enumerate(names):
            assert stamp_row(db, name)[1:4] == (f"192.0.2.{i}", f"Zone/{i}", name)
        assert stamp_row(db, "toolong") == UNSTAMPED
        assert srv.log_since(mark).count("LOGIN Data Berhasil di update") == len(names)

    def test_one_accounts_logins_waiting_together_end_as_if_written_in_turn(self, srv, clean, db):
        # Stamps of one account queue behind a held row lock: two alike, one
        # unstorable between them, then one from another place. Each answers
        # as if written alone, and the row holds the last one's values.
        make_admin(clean, "solo", "pw")
        holder = connect_db(clean)
        holder.autocommit(False)
        with holder.cursor() as cur:
            cur.execute("SELECT username FROM tbl_admin WHERE username = 'solo' FOR UPDATE")
        places = [("192.0.2.1", "Zone/1"), ("x" * 101, "Zone/x"), ("192.0.2.1", "Zone/1"),
                  ("192.0.2.9", "Zone/9")]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            first = pool.submit(login, "solo", "pw", "192.0.2.0", "Zone/0")
            time.sleep(0.3)
            queued = []
            for ip, zone in places:
                queued.append(pool.submit(login, "solo", "pw", ip, zone))
                time.sleep(0.2)
            holder.commit()
            assert first.result().status_code == 200
            assert [f.result().status_code for f in queued] == [200, 500, 200, 200]
        holder.close()
        assert stamp_row(db, "solo")[1:4] == ("192.0.2.9", "Zone/9", "solo")

    def test_logins_stuck_on_a_lock_do_not_stall_other_requests(self, srv, clean, db):
        # More stuck logins than the usual number of workers: a request that
        # needs a worker is still answered while they wait.
        make_admin(clean, "stuck", "pw")
        make_admin(clean, "other", "pw")
        token = login("other", "pw").json()["token"]
        holder = connect_db(clean)
        holder.autocommit(False)
        with holder.cursor() as cur:
            cur.execute("SELECT username FROM tbl_admin WHERE username = 'stuck' FOR UPDATE")
        with concurrent.futures.ThreadPoolExecutor(40) as pool:
            logins = [pool.submit(login, "stuck", "pw") for _ in range(40)]
            time.sleep(0.5)
            r = requests.post(BASE + "/api/alladmin", json={},
                              headers={"Authorization": "Bearer " + token}, timeout=30)
            assert r.status_code == 200 and r.json()["message"] == "Success"
            assert not any(f.done() for f in logins)
            holder.commit()
            assert all(f.result().status_code == 200 for f in logins)
        holder.close()

    def test_name_outside_the_alphabet_answers_500_and_serving_goes_on(self, srv, clean):
        make_admin(clean, "bad|name", "pw")
        r = login("bad|name", "pw")
        assert r.status_code == 500
        assert r.headers["Content-Type"].startswith("text/plain")
        assert login("bad|name", "wrong").status_code == 401

    def test_unreadable_account_table_reads_as_not_found(self, srv, clean):
        # The server is up, then the table goes away: the read fails.
        make_admin(clean, "tester", "pw")
        conn = connect_db(clean)
        with conn.cursor() as cur:
            cur.execute("RENAME TABLE tbl_admin TO tbl_admin_away")
        try:
            r = login("tester", "pw")
            assert (r.status_code, r.json()) == (400, NOT_FOUND)
        finally:
            with conn.cursor() as cur:
                cur.execute("RENAME TABLE tbl_admin_away TO tbl_admin")
            conn.close()
        assert login("tester", "pw").status_code == 200


class TestGuard:
    @pytest.fixture(scope="class")
    def good(self, srv, svc):
        reset(svc)
        make_admin(svc, "tester", "pw")
        r = login("tester", "pw")
        assert r.status_code == 200, r.text
        return r.json()["token"]

    def test_valid_bodies(self, srv, good):
        r = valid(good)
        assert (r.status_code, r.text) == (200, SUCCESS)
        assert r.headers["Content-Type"] == "application/json"
        r = valid(good, json=None, data=b"{}")  # no Content-Type
        assert r.status_code == 400
        assert r.text == '{"message":"Unprocessable Entity","record":null,"status":400}'
        r = valid(good, json={"page": "home"})
        assert (r.status_code, r.text) == (200, SUCCESS)

    def test_replies_of_the_guard(self, srv, good):
        now = int(time.time())
        cases = [
            ("bearer " + good, 200, None),
            ("BEARER " + good, 200, None),
            (None, 400, "Missing or malformed JWT"),
            ("Bearer", 400, "Missing or malformed JWT"),
            ("Bearer ", 400, "Missing or malformed JWT"),
            ("Token " + good, 400, "Missing or malformed JWT"),
            ("Bearer a.b", 401, "token contains an invalid number of segments"),
            ("Bearer bearer " + good, 401, "tokenstring should not contain 'bearer '"),
            ("Bearer " + good[:-4] + ("AAAA" if not good.endswith("AAAA") else "BBBB"), 401,
             "signature is invalid"),
            ("Bearer " + make_token({"exp": now + 60}, key="other"), 401, "signature is invalid"),
            ("Bearer " + make_token({"exp": now - 60}), 401, "Token is expired"),
            ("Bearer " + make_token({"exp": now - 60}, key="other"), 401, "signature is invalid"),
            ("Bearer " + make_token({"nbf": now + 600}), 401, "Token is not valid yet"),
            ("Bearer " + make_token({"iat": now + 600}), 401, "Token used before issued"),
            ("Bearer " + make_token({"exp": "soon"}), 401, "Token is expired"),
            ("Bearer " + make_token({"exp": now + 60}, {"alg": "HS512", "typ": "JWT"},
                                    digest=hashlib.sha512), 401,
             "Unexpected jwt signing method=HS512"),
            ("Bearer " + make_token({}, {"alg": "none"}), 401,
             "signing method (alg) is unavailable."),
            ("Bearer " + make_token({}, {"typ": "JWT"}), 401,
             "signing method (alg) is unspecified."),
        ]
        for authorization, status, message in cases:
            r = valid(authorization=authorization) if authorization else valid()
            assert r.status_code == status, (authorization, r.text)
            if message is not None:
                assert r.json() == {"message": message, "status": 400}, authorization
                assert list(json.loads(r.text)) == ["message", "status"]

    def test_malformed_tokens_get_401_and_serving_goes_on(self, srv, good):
        head = b64url(b'{"alg":"HS256"}')
        for tok in ["!!!.e30.x", head + ".bm90IGpzb24.x", b64url(b"[1]") + ".e30.x",
                    head + "." + b64url(b"[" * 1000 + b"]" * 1000) + ".x",
                    "A" * 3800 + ".e30.x"]:
            r = valid(tok)
            assert r.status_code == 401, tok[:40]
            assert r.json()["status"] == 400 and r.json()["message"]
        assert valid(good).status_code == 200

    @pytest.mark.parametrize("name", [None, 42, "no separator", "abc|150", 'ab"c|3'])
    def test_unreadable_identity_in_a_signed_token_is_500(self, srv, good, name):
        claims = {"exp": int(time.time()) + 600}
        if name is not None:
            claims["name"] = name
        r = valid(make_token(claims))
        assert r.status_code == 500
        assert r.headers["Content-Type"].startswith("text/plain")
        assert valid(good).status_code == 200

    def test_identity_without_separator(self, srv, good, db):
        # A well-enciphered name whose identity lacks "==": a real claim with
        # its cipher text cut short. /api/valid only deciphers it; a route
        # that records who acted must split it, and cannot.
        name = json.loads(unb64url(good.split(".")[1]))["name"]
        cipher, key = name.split("|")
        tok = make_token({"exp": int(time.time()) + 600, "name": cipher[:6] + "|" + key})
        assert valid(tok).status_code == 200
        r = requests.post(BASE + "/api/saveadminrule", headers={"Authorization": "Bearer " + tok},
                          json={"sdata": "New", "page": "rule", "adminrule_idadmin": "g1",
                                "adminrule_rule": ""})
        assert r.status_code == 500
        with db.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM tbl_admingroup WHERE idadmin = 'g1'")
            assert cur.fetchone()[0] == 0


def test_token_of_a_zero_lifetime_is_already_expired(svc):
    s = Server(svc, env={"JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT": "0"}).start()
    try:
        reset(svc)
        make_admin(svc, "tester", "pw")
        r = login("tester", "pw")
        assert r.status_code == 200
        r = valid(r.json()["token"])
        assert (r.status_code, r.json()) == (401, {"message": "Token is expired", "status": 400})
    finally:
        s.stop()


def _keymap_text(swap=True, bad=False):
    alphabet = ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                " !#$%&'()*+,-./:;=?@[]^_{}~")
    keys = [alphabet[i:] + alphabet[:i] for i in range(1, 151)]
    if bad:
        keys[10] = keys[10][:-1] + "|"
    return alphabet + "\n" + "\n".join(keys) + "\n"


def test_key_table_file(svc, tmp_path):
    good = tmp_path / "keys.txt"
    good.write_text(_keymap_text())
    s = Server(svc, env={"VEXO4D_KEYMAP_FILE": str(good)}).start()
    try:
        reset(svc)
        make_admin(svc, "tester", "pw")
        r = login("tester", "pw")
        name = json.loads(unb64url(r.json()["token"].split(".")[1]))["name"]
        cipher, key = name.split("|")
        keyline = _keymap_text().splitlines()[1 + int(key)]
        alphabet = _keymap_text().splitlines()[0]
        assert "".join(alphabet[keyline.index(ch)] for ch in cipher) == "tester==0"
        assert valid(r.json()["token"]).status_code == 200
    finally:
        s.stop()

    bad = tmp_path / "bad.txt"
    bad.write_text(_keymap_text(bad=True))
    s = Server(svc, env={"VEXO4D_KEYMAP_FILE": str(bad)})
    try:
        s.start(wait=False)
        assert s.wait_exit() == 2
        assert "key 10" in s.log()
    finally:
        s.stop()


# --- the first-admin command ----------------------------------------------

def test_admin_command_creates_an_account_that_can_sign_in(svc, clean, db):
    r = run_admin(svc, "create-admin", "first.admin", password="Pa55 word")
    assert r.returncode == 0, r.stderr
    assert "Pa55 word" not in r.stdout + r.stderr
    r = run_admin(svc, "create-admin", "second", "operators", "--rules", "day",
                  stdin="from-stdin\n")
    assert r.returncode == 0, r.stderr
    with db.cursor() as cur:
        cur.execute("SELECT username, password, idadmin, name, statuslogin, createadmin,"
                    " CAST(joindate AS CHAR) = CAST(createdateadmin AS CHAR),"
                    " CAST(lastlogin AS CHAR) FROM tbl_admin ORDER BY username")
        rows = cur.fetchall()
        cur.execute("SELECT idadmin FROM tbl_admingroup ORDER BY idadmin")
        groups = [g for (g,) in cur.fetchall()]
    assert rows == (
        ("first.admin", md5("Pa55 word"), "superadmin", "first.admin", "Y", "system", 1,
         "0000-00-00 00:00:00"),
        ("second", md5("from-stdin"), "operators", "second", "Y", "system", 1,
         "0000-00-00 00:00:00"),
    )
    assert groups == ["operators", "superadmin"]

    # A second account of an existing group adds no group row.
    assert run_admin(svc, "create-admin", "third", password="x").returncode == 0
    with db.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM tbl_admingroup")
        assert cur.fetchone()[0] == 2

    s = Server(svc).start()
    try:
        r = login("first.admin", "Pa55 word")
        assert r.status_code == 200, r.text
        assert valid(r.json()["token"]).status_code == 200
    finally:
        s.stop()


@pytest.mark.parametrize("args,password,stdin,code,text", [
    (["create-admin", "dup"], "x", "", 1, "exists already"),
    (["create-admin", "empty-pw"], "", "", 1, "password is empty"),
    (["create-admin", "empty-stdin"], None, "\n", 1, "password is empty"),
    (["create-admin", "bad|name"], "x", "", 1, "outside the cipher alphabet"),
    (["create-admin", "caf\u00e9"], "x", "", 1, "outside the cipher alphabet"),
    (["create-admin", "a==b"], "x", "", 1, '"=="'),
    (["create-admin", ""], "x", "", 1, "name is empty"),
    (["create-admin"], "x", "", 2, "usage"),
    (["remove-admin", "dup"], "x", "", 2, "usage"),
])
def test_admin_command_refuses_bad_input(svc, clean, db, args, password, stdin, code, text):
    make_admin(svc, "dup", "old")
    r = run_admin(svc, *args, password=password, stdin=stdin)
    assert r.returncode == code, r.stderr
    assert text in r.stderr
    with db.cursor() as cur:
        cur.execute("SELECT username, password FROM tbl_admin")
        assert cur.fetchall() == (("dup", md5("old")),)
