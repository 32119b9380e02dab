"""Administrator accounts and rule groups over HTTP: the lists with their
cache, the detail, the saves and the keys they drop, and bad input."""

import json
import re

import pytest
import requests

from conftest import (BASE, auth, diagnostics, keys_of, login, make_admin, md5, post, save_admin,
                      save_rule, scalar)

ADMIN_KEY = "LISTADMIN_VEXO4D_BACKEND"
RULE_KEY = "LISTADMINRULE_VEXO4D_BACKEND"
DATETIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def admin_row(db, username):
    with db.cursor() as cur:
        cur.execute("SELECT password, idadmin, name, statuslogin, createadmin,"
                    " CAST(createdateadmin AS CHAR), updateadmin, CAST(updatedateadmin AS CHAR)"
                    " FROM tbl_admin WHERE BINARY username = %s", (username,))
        return cur.fetchone()


# --- administrator list ---------------------------------------------------

def test_empty_list_is_cached_and_then_served_as_success(token, server, db, rds):
    with db.cursor() as cur:
        cur.execute("DELETE FROM tbl_admin")  # the token stays valid
    mark = server.mark()
    r = post("/api/alladmin", token)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert keys_of(r.text) == ["status", "message", "record", "listruleadmin", "time"]
    assert r.json() | {"time": ""} == {"status": 200, "message": "Error", "record": None,
                                       "listruleadmin": None, "time": ""}
    assert 0 < rds.ttl(ADMIN_KEY) <= 300
    assert json.loads(rds.get(ADMIN_KEY))["message"] == "Error"

    r = post("/api/alladmin", token)
    assert keys_of(r.text) == ["listruleadmin", "message", "record", "status", "time"]
    assert r.json() | {"time": ""} == {"status": 200, "message": "Success", "record": None,
                                       "listruleadmin": None, "time": ""}
    log = server.log_since(mark)
    assert log.index("ADMIN MYSQL") < log.index("ADMIN CACHE")


def test_list_order_translation_and_the_same_list_from_the_cache(token, db):
    with db.cursor() as cur:
        cur.execute("DELETE FROM tbl_admin")
        cur.executemany(
            "INSERT INTO tbl_admin (username, password, idadmin, name, statuslogin, lastlogin,"
            " joindate, ipaddress, timezone) VALUES (%s, '', %s, %s, %s, %s, %s, %s, %s)", [
                ("old", "g1", "Old", "Y", "2024-01-02 03:04:05", "2023-01-01 00:00:00",
                 "10.0.0.2", "Asia/Jakarta"),
                ("never", "g2", "Never", "y", "0000-00-00 00:00:00", "2023-02-01 00:00:00",
                 "", ""),
                ("new", "g1", "New", "N", "2024-06-01 12:00:00", "2023-03-01 00:00:00",
                 "10.0.0.3", "UTC"),
            ])
        cur.executemany("INSERT INTO tbl_admingroup (idadmin) VALUES (%s)",
                        [("zeta",), ("alpha",), ("mid",)])
        cur.execute("SELECT idadmin FROM tbl_admingroup")
        group_order = [row[0] for row in cur.fetchall()]

    miss = post("/api/alladmin", token).json()
    assert miss["message"] == "Success"
    assert miss["record"] == [
        {"admin_username": "new", "admin_nama": "New", "admin_rule": "g1",
         "admin_joindate": "2023-03-01 00:00:00", "admin_timezone": "UTC",
         "admin_lastlogin": "2024-06-01 12:00:00", "admin_lastipaddres": "10.0.0.3",
         "admin_status": "N"},
        {"admin_username": "old", "admin_nama": "Old", "admin_rule": "g1",
         "admin_joindate": "2023-01-01 00:00:00", "admin_timezone": "Asia/Jakarta",
         "admin_lastlogin": "2024-01-02 03:04:05", "admin_lastipaddres": "10.0.0.2",
         "admin_status": "ACTIVE"},
        {"admin_username": "never", "admin_nama": "Never", "admin_rule": "g2",
         "admin_joindate": "2023-02-01 00:00:00", "admin_timezone": "",
         "admin_lastlogin": "", "admin_lastipaddres": "", "admin_status": "y"},
    ]
    assert miss["listruleadmin"] == [{"adminrule_idruleadmin": g} for g in group_order]

    hit = post("/api/alladmin", token).json()
    assert (hit["record"], hit["listruleadmin"]) == (miss["record"], miss["listruleadmin"])


def test_cache_hit_reads_fields_one_by_one(token, rds):
    rds.set(ADMIN_KEY, json.dumps({
        "status": 200, "message": "Error",
        "record": [{"admin_username": "u", "admin_status": 5}],
        "listruleadmin": [{"adminrule_idruleadmin": "g"}], "time": "1s"}))
    r = post("/api/alladmin", token).json()
    assert r["message"] == "Success"
    assert r["record"] == [{"admin_username": "u", "admin_nama": "", "admin_rule": "",
                            "admin_joindate": "", "admin_timezone": "",
                            "admin_lastlogin": "", "admin_lastipaddres": "",
                            "admin_status": ""}]
    assert r["listruleadmin"] == [{"adminrule_idruleadmin": "g"}]

    rds.set(ADMIN_KEY, "not json")
    r = post("/api/alladmin", token).json()
    assert (r["message"], r["record"], r["listruleadmin"]) == ("Success", None, None)


def test_store_down_is_a_failure_never_an_empty_success(token, server, rds, svc):
    """A cache that cannot be read is a miss; a list that cannot be stored is a 500."""
    rds.config_set("requirepass", "locked-out")
    try:
        rds.execute_command("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
        for path in ("/api/alladmin", "/api/alladminrule"):
            r = post(path, token)
            assert r.status_code == 500, (path, r.text)
            assert "Success" not in r.text
    finally:
        rds.execute_command("AUTH", "locked-out")
        rds.config_set("requirepass", "")
    assert post("/api/alladmin", token).json()["message"] == "Success"


# --- detail ---------------------------------------------------------------

def test_detail_of_missing_and_present_accounts(token, db):
    r = post("/api/detailadmin", token, {"admin_username": "nobody"})
    assert r.status_code == 200
    assert keys_of(r.text) == ["status", "message", "record", "listruleadmin", "time"]
    assert r.json() | {"time": ""} == {"status": 400, "message": "Error", "record": None,
                                       "listruleadmin": None, "time": ""}

    assert save_admin(token, "clerk", nama="Clerk", rule="g7", status="N").json()["message"] \
        == "Succes"
    created = admin_row(db, "clerk")[5]
    r = post("/api/detailadmin", token, {"admin_username": "CLERK"}).json()
    assert r["status"] == 200 and r["message"] == "Success" and r["listruleadmin"] is None
    assert r["record"] == [{"admin_username": "CLERK", "admin_nama": "Clerk",
                            "admin_rule": "g7", "admin_status": "Y",
                            "admin_create": "tester, " + created, "admin_update": ""}]

    assert save_admin(token, "clerk", sdata="Edit", password="", status="N").json()["message"] \
        == "Succes"
    updated = admin_row(db, "clerk")[7]
    assert DATETIME.match(updated)
    r = post("/api/detailadmin", token, {"admin_username": "clerk"}).json()
    assert r["record"][0]["admin_status"] == "N"
    assert r["record"][0]["admin_update"] == "tester, " + updated


# --- save -----------------------------------------------------------------

def test_create_duplicate_and_updates_with_their_keys_and_lines(token, server, db, rds):
    post("/api/alladmin", token)  # fill the list key
    rds.set(RULE_KEY, "untouched")
    mark = server.mark()

    r = save_admin(token, "ops", password="first-pw", nama="Ops", rule="g1", status="N")
    assert r.status_code == 200
    assert keys_of(r.text) == ["status", "message", "record", "time"]
    assert r.json() | {"time": ""} == {"status": 200, "message": "Succes", "record": None,
                                       "time": ""}
    row = admin_row(db, "ops")
    assert row[:5] == (md5("first-pw"), "g1", "Ops", "Y", "tester")
    assert DATETIME.match(row[5])
    assert rds.get(ADMIN_KEY) is None and rds.get(RULE_KEY) == b"untouched"

    r = save_admin(token, "ops", password="other", nama="Other").json()
    assert (r["status"], r["message"]) == (200, "Duplicate Entry")
    assert admin_row(db, "ops")[2] == "Ops"

    # An update without a password keeps the digest; "new" is not "New".
    r = save_admin(token, "ops", sdata="new", password="", nama="Ops 2", rule="g2",
                   status="N").json()
    assert (r["status"], r["message"]) == (200, "Succes")
    assert admin_row(db, "ops")[:4] == (md5("first-pw"), "g2", "Ops 2", "N")

    r = save_admin(token, "ops", sdata="Edit", password="second-pw", status="Y").json()
    assert r["message"] == "Succes"
    assert admin_row(db, "ops")[0] == md5("second-pw")

    r = save_admin(token, "ghost", sdata="Edit").json()
    assert (r["status"], r["message"]) == (400, "Failed")

    log = server.log_since(mark)
    assert diagnostics(log, "Redis Delete", "Update tbl_admin", "Data Berhasil") == [
        "Data Berhasil di save",
        "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : 1",
        "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : 0",
        "Update tbl_admin Success : ops",
        "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : 0",
        "Update tbl_admin Success",
        "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : 0",
        "Update tbl_admin failed",
        "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : 0",
    ]
    for secret in ("first-pw", "second-pw", md5("first-pw"), md5("second-pw")):
        assert secret not in log


def test_new_account_with_empty_password_stores_the_empty_digest(token, db):
    assert save_admin(token, "blank", password="").json()["message"] == "Succes"
    assert admin_row(db, "blank")[0] == md5("")


def test_a_session_ends_when_the_account_is_switched_off(token):
    assert save_admin(token, "clerk2", password="clerk-pw").json()["message"] == "Succes"
    r = login("clerk2", "clerk-pw")
    assert r.status_code == 200
    clerk_token = r.json()["token"]
    listed = post("/api/alladmin", clerk_token).json()["record"]
    assert {a["admin_username"]: a["admin_status"] for a in listed}["clerk2"] == "ACTIVE"

    assert save_admin(token, "clerk2", sdata="Edit", password="", status="N").json()["message"] \
        == "Succes"
    r = login("clerk2", "clerk-pw")
    assert r.status_code == 400
    assert r.json()["message"] == "Username and Password Not Found"
    assert "token" not in r.json()
    listed = post("/api/alladmin", token).json()["record"]
    assert {a["admin_username"]: a["admin_status"] for a in listed}["clerk2"] == "N"


# --- rule groups ----------------------------------------------------------

def test_rule_groups_list_create_update_and_keys(token, server, db, rds):
    r = post("/api/alladminrule", token)
    assert keys_of(r.text) == ["status", "message", "record", "time"]
    assert r.json() | {"time": ""} == {"status": 200, "message": "Error", "record": None,
                                       "time": ""}
    assert rds.ttl(RULE_KEY) == -1
    r = post("/api/alladminrule", token)
    assert keys_of(r.text) == ["message", "record", "status", "time"]
    assert (r.json()["message"], r.json()["record"]) == ("Success", None)

    rds.set(ADMIN_KEY, "untouched")
    mark = server.mark()
    for gid in ("beta", "alpha", "gamma"):
        r = save_rule(token, gid, rule="sent on creation").json()
        assert (r["status"], r["message"], r["record"]) == (200, "Succes", None)
    assert save_rule(token, "beta").json()["message"] == "Duplicate Entry"
    r = post("/api/alladminrule", token).json()
    assert r["message"] == "Success"
    assert r["record"] == [{"adminrule_idadmin": g, "adminrule_rule": ""}
                           for g in ("alpha", "beta", "gamma")]
    assert rds.get(ADMIN_KEY) == b"untouched"

    r = save_rule(token, "beta", sdata="Edit", rule="list,save").json()
    assert (r["status"], r["message"]) == (200, "Succes")
    r = save_rule(token, "beta", sdata="Edit", rule="list,save").json()
    assert (r["status"], r["message"]) == (400, "Failed")
    assert save_rule(token, "nope", sdata="new", rule="x").json()["status"] == 400

    miss = post("/api/alladminrule", token).json()
    hit = post("/api/alladminrule", token).json()
    assert miss["record"][1] == {"adminrule_idadmin": "beta", "adminrule_rule": "list,save"}
    assert hit["record"] == miss["record"]
    assert rds.get(ADMIN_KEY) == b"untouched"

    lines = diagnostics(server.log_since(mark), "Redis Delete", "Update tbl_adminrule",
                        "Data Berhasil", "ADMIN RULE")
    assert lines == (["Data Berhasil di save",
                      "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : 1"]
                     + ["Data Berhasil di save",
                        "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : 0"] * 2
                     + ["Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : 0",
                        "ADMIN RULE MYSQL",
                        "Update tbl_adminrule Success",
                        "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : 1",
                        "Update tbl_adminrule failed",
                        "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : 0",
                        "Update tbl_adminrule failed",
                        "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : 0",
                        "ADMIN RULE MYSQL",
                        "ADMIN RULE CACHE"])


# --- bad input --------------------------------------------------------------

FULL = {"sdata": "New", "page": "p", "admin_username": "u", "admin_password": "",
        "admin_nama": "n", "admin_rule": "r", "admin_status": "Y"}


@pytest.mark.parametrize("path,body,fields", [
    ("/api/saveadmin", {}, ["Sdata", "Page", "Username", "Nama", "Rule", "Status"]),
    ("/api/saveadmin", FULL | {"page": "", "admin_rule": "", "admin_password": ""},
     ["Page", "Rule"]),
    ("/api/saveadmin", FULL | {"sdata": " "} | {"admin_status": ""}, ["Status"]),
    ("/api/detailadmin", {"admin_username": ""}, ["Username"]),
    ("/api/saveadminrule", {"adminrule_rule": "x"}, ["Sdata", "Page", "Idadmin"]),
])
def test_missing_fields_are_reported_in_field_order(token, db, rds, path, body, fields):
    rds.set(ADMIN_KEY, "kept")
    rds.set(RULE_KEY, "kept")
    r = post(path, token, body)
    assert r.status_code == 400
    assert r.json() == {"message": "validation", "status": 400,
                        "record": [{"Field": f, "Tag": "required"} for f in fields]}
    assert (rds.get(ADMIN_KEY), rds.get(RULE_KEY)) == (b"kept", b"kept")
    assert scalar(db, "SELECT COUNT(*) FROM tbl_admin") == 1  # the signed-in tester only


@pytest.mark.parametrize("path,body", [
    ("/api/saveadmin", FULL | {"admin_username": 5}),
    ("/api/saveadmin", FULL | {"admin_password": ["x"]}),
    ("/api/detailadmin", {"admin_username": {"a": 1}}),
    ("/api/saveadminrule", {"sdata": "New", "page": "p", "adminrule_idadmin": True}),
])
def test_wrong_json_types_are_refused(token, db, rds, path, body):
    rds.set(ADMIN_KEY, "kept")
    r = post(path, token, body)
    assert r.status_code == 400
    assert r.json()["status"] == 400 and r.json()["record"] is None and r.json()["message"]
    assert rds.get(ADMIN_KEY) == b"kept"
    assert scalar(db, "SELECT COUNT(*) FROM tbl_admin") == 1


def test_special_texts_are_stored_as_sent_and_listed_escaped(token, db, svc):
    # No new account takes such a name (it could never sign in), but one stored
    # earlier is still updated, listed and read by it.
    name = "q\"b\\s<t>&\x01\tend\u00b5"
    rule = "r'\"\\<&>\n\x7f"
    make_admin(svc, name, "pw")
    assert save_admin(token, name, sdata="Edit", nama=rule, rule="g").json()["message"] == "Succes"
    assert admin_row(db, name)[2] == rule
    r = post("/api/alladmin", token)
    assert (r'"admin_username":"q\"b\\s\u003ct\u003e\u0026\u0001\tend' + "\u00b5" + '"'
            ) in r.text
    assert r'"admin_nama":"r' + "'" + r'\"\\\u003c\u0026\u003e\n' + "\x7f" + '"' in r.text
    assert any(a["admin_username"] == name for a in r.json()["record"])
    assert post("/api/detailadmin", token, {"admin_username": name}).json()["record"][0][
        "admin_nama"] == rule

    assert save_rule(token, name).json()["message"] == "Succes"
    assert save_rule(token, name, sdata="Edit", rule=rule).json()["message"] == "Succes"
    listed = post("/api/alladminrule", token)
    assert {"adminrule_idadmin": name, "adminrule_rule": rule} in listed.json()["record"]
    assert r"\u003ct\u003e\u0026\u0001" in listed.text


def test_invalid_utf8_is_refused_and_stores_nothing(token, db, rds):
    """JSON must be UTF-8, so its reader refuses such a body; a form can carry
    any bytes: a new account's name refuses them, and the utf8mb4 columns
    refuse them elsewhere (a failed step)."""
    rds.set(ADMIN_KEY, "kept")
    body = (b'{"sdata":"New","page":"p","admin_username":"bad\xff\xfe","admin_nama":"n",'
            b'"admin_rule":"r","admin_status":"Y"}')
    r = requests.post(BASE + "/api/saveadmin", data=body,
                      headers=auth(token) | {"Content-Type": "application/json"})
    assert r.status_code == 400
    assert r.json()["status"] == 400 and r.json()["record"] is None

    r = requests.post(BASE + "/api/saveadmin",
                      data="sdata=New&page=p&username=bad%FF%FE&nama=n&rule=r&status=Y",
                      headers=auth(token)
                      | {"Content-Type": "application/x-www-form-urlencoded"})
    assert r.status_code == 400 and r.json()["record"] == [{"Field": "Username",
                                                            "Tag": "required"}]

    r = requests.post(BASE + "/api/saveadmin",
                      data="sdata=New&page=p&username=u2&nama=bad%FF%FE&rule=r&status=Y",
                      headers=auth(token)
                      | {"Content-Type": "application/x-www-form-urlencoded"})
    assert r.status_code == 500
    assert scalar(db, "SELECT COUNT(*) FROM tbl_admin") == 1
    assert rds.get(ADMIN_KEY) == b"kept"


@pytest.mark.parametrize("path,body", [
    ("/api/saveadmin", FULL | {"admin_username": "u" * 51}),
    ("/api/saveadmin", FULL | {"admin_nama": "n" * 101}),
    ("/api/saveadmin", FULL | {"admin_rule": "r" * 51}),
    ("/api/saveadmin", FULL | {"sdata": "Edit", "admin_username": "tester",
                               "admin_status": "s" * 21}),
    ("/api/saveadminrule", {"sdata": "New", "page": "p", "adminrule_idadmin": "g" * 51}),
    ("/api/saveadminrule", {"sdata": "Edit", "page": "p", "adminrule_idadmin": "g",
                            "adminrule_rule": "x" * 4001}),
])
def test_too_long_texts_fail_and_change_nothing(token, db, rds, path, body):
    with db.cursor() as cur:
        cur.execute("INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES ('g', 'old')")
    before = admin_row(db, "tester")
    rds.set(ADMIN_KEY, "kept")
    rds.set(RULE_KEY, "kept")
    r = post(path, token, body)
    assert r.status_code == 500
    assert r.headers["Content-Type"].startswith("text/plain")
    assert scalar(db, "SELECT COUNT(*) FROM tbl_admin") == 1
    assert admin_row(db, "tester") == before
    assert scalar(db, "SELECT COUNT(*) FROM tbl_admingroup") == 1
    assert scalar(db, "SELECT ruleadmingroup FROM tbl_admingroup") == "old"
    assert (rds.get(ADMIN_KEY), rds.get(RULE_KEY)) == (b"kept", b"kept")
