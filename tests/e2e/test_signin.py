"""Sign-in under VEXO4D_ACCESS=enforce, over HTTP: limits that hold when the
guesses come all at once, passwords stored as argon2id (new ones, changed
ones, and older MD5 digests replaced at their account's next sign-in), what
open mode still reads and writes, and the admin command's accounts and
groups."""

import base64
import collections
import hashlib
import hmac
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import BASE, JWT_SECRET, Server, login, make_admin, md5, post, run_admin
from test_access import (ENDED, ENFORCE, PASSWORD, TOO_MANY, WRONG, member, resign, save_admin,
                         set_group)

ARGON2ID = "$argon2id$v=19$m=19456,t=2,p=1$"
ADDRESS_KEY = "LOGINFAIL_VEXO4D_ADDRESS_127.0.0.1"


def stored_digest(db, username):
    db.commit()  # a fresh snapshot
    with db.cursor() as cur:
        cur.execute("SELECT password FROM tbl_admin WHERE username = %s", (username,))
        row = cur.fetchone()
    return row and row[0]


def at_once(attempts):
    """Sends every (name, password) sign-in at the same moment, each on its own
    connection: how many got each status."""
    barrier = threading.Barrier(len(attempts))

    def one(attempt):
        barrier.wait()
        return login(*attempt).status_code

    with ThreadPoolExecutor(len(attempts)) as pool:
        return dict(collections.Counter(pool.map(one, attempts)))


def counts(rds):
    """The failure counts in Redis: the names' (sorted) and the test client's address's."""
    names = sorted(int(rds.get(k)) for k in rds.keys("LOGINFAIL_VEXO4D_NAME_*"))
    address = rds.get(ADDRESS_KEY)
    return names, None if address is None else int(address)


@pytest.fixture(scope="class")
def racing(svc):
    """A window that outlasts each test, and an address limit reached quickly."""
    s = Server(svc, env={**ENFORCE, "VEXO4D_LOGIN_ADDRESS_LIMIT": "10"}).start()
    yield s
    s.stop()


class TestParallelGuesses:
    """Each attempt takes its place in the counts before its password is checked."""

    def test_fifty_wrong_passwords_at_once_check_no_more_than_the_names_limit(
            self, racing, clean, rds):
        make_admin(clean, "tester", PASSWORD)
        assert at_once([("tester", "wrong-password")] * 50) == {401: 5, 429: 45}
        assert counts(rds) == ([5], 5)

    def test_thirty_names_at_once_from_one_address_check_no_more_than_its_limit(
            self, racing, clean, rds):
        assert at_once([(f"guess{i}", "pw") for i in range(30)]) == {401: 10, 429: 20}
        # Refused attempts count nowhere.
        assert counts(rds) == ([1] * 10, 10)

    def test_failures_from_one_address_are_counted_whatever_the_name(self, racing, clean):
        make_admin(clean, "tester", PASSWORD)
        for i in range(10):
            assert login(f"guess{i}", "pw").status_code == 401
        # A forwarded-for header from a peer that is no trusted proxy changes nothing.
        r = requests.post(BASE + "/api/login", headers={"X-Forwarded-For": "198.51.100.9"},
                          json={"username": "tester", "password": PASSWORD, "ipaddress": "x",
                                "timezone": "UTC"})
        assert (r.status_code, r.text) == (429, TOO_MANY)

    def test_a_success_or_a_failed_check_gives_its_place_back(self, racing, clean, rds, db):
        make_admin(clean, "tester", PASSWORD)
        for _ in range(3):
            assert login("tester", "wrong-password").status_code == 401
        assert counts(rds) == ([3], 3)
        with db.cursor() as cur:
            cur.execute("CREATE TRIGGER tbl_admin_frozen BEFORE UPDATE ON tbl_admin FOR EACH ROW"
                        " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'frozen for the test'")
        try:
            # The password is right, the database refuses the sign-in's writes:
            # the attempt is no failure of the password, and counts nowhere.
            for _ in range(4):
                r = login("tester", PASSWORD)
                # Under enforce the 500 names a reference; the log holds the text.
                assert r.status_code == 500 and r.text.startswith("Internal Server Error (ref ")
        finally:
            with db.cursor() as cur:
                cur.execute("DROP TRIGGER tbl_admin_frozen")
        assert "frozen for the test" in racing.log()
        assert counts(rds) == ([3], 3)
        assert login("tester", PASSWORD).status_code == 200
        # The name's count ends; the address keeps the failures, not the success.
        assert counts(rds) == ([], 3)
        make_admin(clean, "other", PASSWORD)
        for _ in range(7):
            assert login("other", PASSWORD).status_code == 200
        assert counts(rds) == ([], 3)


@pytest.fixture(scope="class")
def srv(svc):
    s = Server(svc, env=ENFORCE).start()
    yield s
    s.stop()


def fingerprint(account, digest):
    mac = hmac.new(JWT_SECRET.encode(), f"password fingerprint\n{account}\n{digest}".encode(),
                   hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac[:6]).decode()


class TestArgon2id:
    """Under enforce every password stored is argon2id, and MD5 ones become so."""

    def test_new_and_changed_passwords_are_stored_as_argon2id(self, srv, clean, db):
        boss = member(clean, "boss", "superadmin", "*")
        r = save_admin(boss, "clerk", sdata="New", password="first-password")
        assert r.json()["message"] == "Succes", r.text
        first = stored_digest(db, "clerk")
        assert first.startswith(ARGON2ID), first
        assert login("clerk", "first-password").status_code == 200

        r = save_admin(boss, "clerk", password="second-password")
        assert r.json()["message"] == "Succes", r.text
        second = stored_digest(db, "clerk")
        assert second.startswith(ARGON2ID) and second != first
        assert (login("clerk", "first-password").text, login("clerk", "second-password")
                .status_code) == (WRONG, 200)
        # An edit without a password keeps the digest.
        assert save_admin(boss, "clerk").json()["message"] == "Succes"
        assert stored_digest(db, "clerk") == second

    def test_an_md5_account_signing_in_is_upgraded_and_its_older_sessions_end(
            self, srv, clean, db):
        boss = member(clean, "boss", "superadmin", "*")
        make_admin(clean, "clerk", PASSWORD, group="clerks")
        set_group(clean, "clerks", "day")
        # The guard's facts are cached now, with the clerk's MD5 fingerprint.
        assert post("/api/valid", boss).status_code == 200
        mark = srv.mark()

        r = login("clerk", PASSWORD)
        assert r.status_code == 200, r.text
        fresh = r.json()["token"]
        digest = stored_digest(db, "clerk")
        assert digest.startswith(ARGON2ID), digest
        assert post("/api/vexoday", fresh).status_code == 200
        # A token signed in before the upgrade carries the MD5 digest's fingerprint.
        older = resign(fresh, lambda c: c.update(fp=fingerprint("clerk", md5(PASSWORD))))
        r = post("/api/valid", older)
        assert (r.status_code, r.json()) == (401, ENDED)

        assert login("clerk", "wrong-password").text == WRONG
        again = login("clerk", PASSWORD)
        assert again.status_code == 200
        assert post("/api/vexoday", again.json()["token"]).status_code == 200
        assert stored_digest(db, "clerk") == digest  # upgraded once
        log = srv.log_since(mark)
        assert PASSWORD not in log and md5(PASSWORD) not in log and "$argon2" not in log

    def test_md5_accounts_signing_in_at_once_all_get_in(self, srv, clean, db):
        make_admin(clean, "clerk", PASSWORD)
        assert at_once([("clerk", PASSWORD)] * 4) == {200: 4}
        assert stored_digest(db, "clerk").startswith(ARGON2ID)


def test_open_mode_reads_argon2id_and_still_writes_md5(svc, clean, db):
    r = run_admin(clean, "create-admin", "keeper", password=PASSWORD, env=ENFORCE)
    assert r.returncode == 0, r.stderr
    argon = stored_digest(db, "keeper")
    assert argon.startswith(ARGON2ID)
    s = Server(svc).start()
    try:
        assert login("keeper", "wrong-password").status_code == 401
        r = login("keeper", PASSWORD)
        assert r.status_code == 200, r.text
        token = r.json()["token"]
        assert stored_digest(db, "keeper") == argon  # nothing rewritten under open
        assert save_admin(token, "newbie", sdata="New", password="pw").json()["message"] == "Succes"
        assert stored_digest(db, "newbie") == md5("pw")
        assert save_admin(token, "keeper", password="changed").json()["message"] == "Succes"
        assert stored_digest(db, "keeper") == md5("changed")
        assert login("keeper", "changed").status_code == 200
    finally:
        s.stop()


def test_the_admin_command_follows_the_mode_and_asks_for_a_new_groups_rules(svc, clean, db):
    def groups():
        db.commit()
        with db.cursor() as cur:
            cur.execute("SELECT idadmin, ruleadmingroup FROM tbl_admingroup ORDER BY idadmin")
            return dict(cur.fetchall())

    # The first administrator: its new group allows everything.
    r = run_admin(clean, "create-admin", "first", password=PASSWORD, env=ENFORCE)
    assert r.returncode == 0, r.stderr
    assert stored_digest(db, "first").startswith(ARGON2ID)
    assert groups() == {"superadmin": "*"}
    # Then an existing group is used as it is, and open mode writes MD5.
    r = run_admin(clean, "create-admin", "second", password="pw", env={"VEXO4D_ACCESS": "open"})
    assert r.returncode == 0, r.stderr
    assert stored_digest(db, "second") == md5("pw")

    # A new group needs its rules, readable ones; nothing is written otherwise.
    for args, text in [(["clerks"], 'the group "clerks" does not exist: name its rules with'),
                       (["clerks", "--rules", "day\nnihgt"], "the rules cannot be read")]:
        r = run_admin(clean, "create-admin", "clerk", *args, password=PASSWORD, env=ENFORCE)
        assert r.returncode == 1 and text in r.stderr, r.stderr
        assert stored_digest(db, "clerk") is None
    assert groups() == {"superadmin": "*"}

    r = run_admin(clean, "create-admin", "clerk", "--rules", "day\n# night later", "clerks",
                  password=PASSWORD, env=ENFORCE)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == 'group "clerks" created, allowing day'
    r = run_admin(clean, "create-admin", "clerk2", "clerks", "--rules", "*", password=PASSWORD,
                  env=ENFORCE)
    assert r.returncode == 0, r.stderr
    assert "its rules are kept" in r.stdout
    assert groups() == {"clerks": "day\n# night later", "superadmin": "*"}

    for args in (["x", "--rules"], ["x", "g", "h"], ["x", "--rules", "*", "--rules", "*"]):
        assert run_admin(clean, "create-admin", *args, password=PASSWORD).returncode == 2
