"""Draw results of both draws over HTTP: the list and its cache, date
registration, prize entry, bulk generation, the keys they drop, racing
requests, and a cache store that is down."""

import datetime
import json
import re
import threading
import time

import pytest

from conftest import (Server, diagnostics, enter, keys_of, login, make_admin, post, register,
                      reset)

DRAWS = {
    "day": dict(list="/api/vexoday", save="/api/savevexoday",
                prize="/api/savegeneratorvexoday", generate="/api/generatornumber",
                table="tbl_trx_vexo4d_day", id="idvexo4dday", date="datevexo4dday",
                prizes=["prize1_vexo4dday", "prize2_vexo4dday", "prize3_vexo4dday"],
                create="create_vexo4dday", createdate="createdate_vexo4dday",
                update="update_vexo4dday", updatedate="updatedate_vexo4dday",
                key="LISTVEXODAY_VEXO4D", public="VEXO4D_LISTVEXODAY_API",
                prefix="vexoday_", tag="VEXODAY", entry="VEXO4D-DAY"),
    "night": dict(list="/api/vexonight", save="/api/savevexonight",
                  prize="/api/savegeneratorvexonight", generate="/api/generatornumbernight",
                  table="tbl_trx_vexo4d_night", id="id_vexo4dnight", date="date_vexo4dnight",
                  prizes=["prize1_vexo4dnight", "prize2_vexo4dnight", "prize3_vexo4dnight"],
                  create="create_vexo4dnight", createdate="createdate_vexo4dnight",
                  update="update_vexo4dnight", updatedate="updatedate_vexo4dnight",
                  key="LISTVEXONIGHT_VEXO4D", public="VEXO4D_LISTVEXONIGHT_API",
                  prefix="vexonight_", tag="VEXONIGHT", entry="VEXO4D-NIGHT"),
}
OTHER = {"day": "night", "night": "day"}
FIELDS = ["id", "date", "prize1", "prize2", "prize3", "create", "update"]
DATETIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
YY = time.strftime("%y")


def rows(db, d, where="", args=()):
    n = DRAWS[d]
    with db.cursor() as cur:
        cur.execute(f"SELECT {n['id']}, CAST({n['date']} AS CHAR), {', '.join(n['prizes'])},"
                    f" {n['create']}, CAST({n['createdate']} AS CHAR), {n['update']},"
                    f" CAST({n['updatedate']} AS CHAR) FROM {n['table']} {where}"
                    f" ORDER BY {n['date']}", args)
        return cur.fetchall()


def counters(db):
    with db.cursor() as cur:
        cur.execute("SELECT nmcounter, counter FROM tbl_counter")
        return dict(cur.fetchall())


def outcome(r):
    assert r.status_code == 200, r.text
    assert keys_of(r.text) == ["status", "message", "record", "time"]
    body = r.json()
    assert body["record"] is None
    return body["status"], body["message"]


def plant_keys(rds, *draws):
    """Sets both list keys of each draw."""
    for d in draws:
        rds.set(DRAWS[d]["key"], "x")
        rds.set(DRAWS[d]["public"], "x")


def keys_left(rds, d):
    return rds.exists(DRAWS[d]["key"]), rds.exists(DRAWS[d]["public"])


# --- the cache store down (first: it runs its own server on the port) --------

def test_store_down_lists_fail_and_saves_still_answer(svc):
    reset(svc)
    make_admin(svc, "tester", "secret")
    srv = Server(svc, env={"DB_REDIS_HOST": "127.0.0.1:1"}).start()
    try:
        token = login("tester", "secret").json()["token"]
        for d in DRAWS:
            r = post(DRAWS[d]["list"], token)
            assert r.status_code == 500
            assert "Success" not in r.text and "Data Not Found" not in r.text
        mark = srv.mark()
        assert outcome(register(token, "day", "2024-02-02")) == (200, "Succes")
        assert diagnostics(srv.log_since(mark), "Redis Delete") == [
            "Redis Delete BACKEND LISTVEXODAY_VEXO4D : 0", "Redis Delete API LISTVEXODAY_VEXO4D : 0"]
    finally:
        srv.stop()


# --- list ----------------------------------------------------------------------

@pytest.mark.parametrize("d", DRAWS)
def test_empty_list_is_cached_then_served_from_the_cache(d, token, server, rds):
    n = DRAWS[d]
    rds.flushdb()
    mark = server.mark()
    r = post(n["list"], token)
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/json"
    assert keys_of(r.text) == ["status", "message", "record", "time"]
    assert r.json() | {"time": ""} == {"status": 200, "message": "Data Not Found",
                                       "record": None, "time": ""}
    assert rds.ttl(n["key"]) == -1
    assert json.loads(rds.get(n["key"]))["message"] == "Data Not Found"

    r = post(n["list"], token, data="anything", headers={"Content-Type": "text/plain"})
    assert keys_of(r.text) == ["message", "record", "status", "time"]
    assert r.json() | {"time": ""} == {"status": 200, "message": "Data Not Found",
                                       "record": None, "time": ""}
    assert diagnostics(server.log_since(mark), n["tag"]) == [n["tag"] + " MYSQL",
                                                             n["tag"] + " CACHE"]
    assert not rds.exists(DRAWS[OTHER[d]]["key"])


def test_list_holds_the_latest_365_newest_first_and_the_cache_gives_the_same(token, server,
                                                                              db, rds):
    with db.cursor() as cur:
        cur.executemany("INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday,"
                        " prize1_vexo4dday, create_vexo4dday, createdate_vexo4dday)"
                        " VALUES (%s, %s, %s, 'ann', '2024-05-06 07:08:09')",
                        [(i, (datetime.date(2020, 1, 1) + datetime.timedelta(days=i * 7 % 400))
                          .isoformat(), f"{i:04d}") for i in range(1, 401)])
    rds.flushdb()
    first = post("/api/vexoday", token)
    body = first.json()
    assert body["message"] == "Success"
    records = body["record"]
    assert len(records) == 365
    dates = [r["vexoday_date"] for r in records]
    assert dates == sorted(dates, reverse=True) and len(set(dates)) == 365
    assert dates[0] == (datetime.date(2020, 1, 1) + datetime.timedelta(days=399)).isoformat()
    assert list(records[0]) == ["vexoday_" + f for f in FIELDS]
    assert records[0]["vexoday_create"] == "ann, 2024-05-06 07:08:09"
    assert records[0]["vexoday_update"] == ""
    assert isinstance(records[0]["vexoday_id"], int)

    second = post("/api/vexoday", token)
    assert keys_of(second.text) == ["message", "record", "status", "time"]
    assert second.json()["record"] == records and second.json()["message"] == "Success"


def test_cached_text_is_read_field_by_field(token, server, rds):
    rds.set("LISTVEXONIGHT_VEXO4D", json.dumps({
        "status": 500, "message": "from cache <b>",
        "record": [{"vexonight_id": "7", "vexonight_prize1": "12"}, {}, {"vexonight_id": 9}]}))
    r = post("/api/vexonight", token)
    assert '"message":"from cache \\u003cb\\u003e"' in r.text
    empty = {"vexonight_" + f: "" for f in FIELDS} | {"vexonight_id": 0}
    assert r.json() | {"time": ""} == {"status": 200, "message": "from cache <b>", "time": "",
                                       "record": [empty | {"vexonight_prize1": "12"}, empty,
                                                  empty | {"vexonight_id": 9}]}
    rds.set("LISTVEXONIGHT_VEXO4D", "not json")
    assert post("/api/vexonight", token).json() | {"time": ""} == {
        "message": "", "record": None, "status": 200, "time": ""}


# --- registration ------------------------------------------------------------

@pytest.mark.parametrize("d", DRAWS)
def test_registration_outcomes_identifiers_and_keys(d, token, server, db, rds):
    n, o = DRAWS[d], OTHER[d]
    plant_keys(rds, d, o)
    mark = server.mark()
    assert outcome(register(token, d, "2024-03-01", sdata="new")) == (400, "Failed")
    assert keys_left(rds, d) == (0, 0) and rows(db, d) == () and counters(db) == {}
    assert diagnostics(server.log_since(mark), "Redis Delete", "Data", "CHECK") == [
        f"Redis Delete BACKEND {n['key']} : 1", f"Redis Delete API {n['key']} : 1"]

    plant_keys(rds, d)
    mark = server.mark()
    assert outcome(register(token, d, "2023-03-01")) == (200, "Succes")
    assert keys_left(rds, d) == (0, 0)
    assert diagnostics(server.log_since(mark), "Redis Delete", "Data") == [
        "Data Berhasil di save", f"Redis Delete BACKEND {n['key']} : 1",
        f"Redis Delete API {n['key']} : 1"]
    (row,) = rows(db, d)
    assert row[:6] == (int(YY + "1"), "2023-03-01", "", "", "", "tester")
    assert DATETIME.match(row[6]) and row[7:] == ("", None)
    assert counters(db) == {n["table"] + time.strftime("%Y"): 1}

    plant_keys(rds, d)
    assert outcome(register(token, d, "2023-03-01")) == (200, "Duplicate Entry")
    assert keys_left(rds, d) == (0, 0) and len(rows(db, d)) == 1
    assert outcome(register(token, d, "2024-03-02")) == (200, "Succes")
    assert [r[0] for r in rows(db, d)] == [int(YY + "1"), int(YY + "2")]

    # The other draw was never touched.
    assert keys_left(rds, o) == (1, 1) and rows(db, o) == ()

    listed = post(n["list"], token).json()["record"]
    assert [r[n["prefix"] + "date"] for r in listed] == ["2024-03-02", "2023-03-01"]
    assert listed[1][n["prefix"] + "create"] == "tester, " + row[6]


@pytest.mark.parametrize("body, status, message", [
    ({"sdata": "New", "page": "p", "idrecord": 0}, 400, "validation"),
    ({"sdata": "New", "page": "p", "tanggal": ""}, 400, "validation"),
    ({"sdata": "New", "page": "p", "idrecord": "1", "tanggal": "2024-01-01"}, 400, None),
    ({"sdata": "New", "page": "p", "tanggal": "not a date"}, 400, "validation"),
    ({"sdata": "New", "page": "p", "tanggal": "2024-02-30"}, 400, "validation"),
])
def test_registration_refusals_delete_nothing(body, status, message, token, server, db, rds):
    plant_keys(rds, "day")
    r = post("/api/savevexoday", token, body)
    assert r.status_code == status
    if message:
        assert r.json()["message"] == message
    assert keys_left(rds, "day") == (1, 1) and rows(db, "day") == ()


def test_identifier_clash_is_a_failed_step_not_a_duplicate_date(token, server, db, rds):
    with db.cursor() as cur:  # a row written past the counter
        cur.execute("INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday)"
                    " VALUES (%s, '2020-01-01')", (int(YY + "1"),))
    plant_keys(rds, "day")
    assert register(token, "day", "2024-07-07").status_code == 500
    assert keys_left(rds, "day") == (1, 1) and len(rows(db, "day")) == 1


def test_registration_without_idrecord_is_accepted(token, db):
    r = post("/api/savevexonight", token, {"sdata": "New", "page": "p", "tanggal": "2024-01-01"})
    assert outcome(r) == (200, "Succes") and len(rows(db, "night")) == 1


# --- prize entry ---------------------------------------------------------------

@pytest.mark.parametrize("d", DRAWS)
def test_prize_entry_outcomes_and_keys(d, token, server, db, rds):
    n = DRAWS[d]
    assert outcome(register(token, d, "2024-04-04")) == (200, "Succes")
    ident = rows(db, d)[0][0]

    plant_keys(rds, d)
    mark = server.mark()
    assert outcome(enter(token, d, ident, tipe="prize2", prize="x<&>y")) == (200, "Succes")
    assert keys_left(rds, d) == (0, 0)
    assert diagnostics(server.log_since(mark), "Update", "Redis Delete") == [
        f"Update {n['entry']} Success : {ident}", f"Redis Delete BACKEND {n['key']} : 1",
        f"Redis Delete API {n['key']} : 1"]
    row = rows(db, d)[0]
    assert row[2:5] == ("", "x<&>y", "") and row[7] == "tester" and DATETIME.match(row[8])

    (listed,) = post(n["list"], token).json()["record"]
    assert listed[n["prefix"] + "prize2"] == "x<&>y"
    assert listed[n["prefix"] + "update"] == "tester, " + row[8]

    for ident_, sdata in [(ident + 1000, "Edit"), (0, "Edit"), (ident, "edit"), (ident, "New")]:
        plant_keys(rds, d)
        mark = server.mark()
        r = enter(token, d, ident_, tipe="prize1", prize="9", sdata=sdata)
        assert outcome(r) == (400, "Failed")
        assert keys_left(rds, d) == (0, 0)
        assert (f"Update {n['entry']} failed" in server.log_since(mark)) == (sdata == "Edit")
    assert rows(db, d)[0][2:5] == ("", "x<&>y", "")


@pytest.mark.parametrize("tipe, prize", [
    ("Prize1", "5555"), ("prize4", "5555"), ("prize1_vexo4dday = 1, prize2_vexo4dday", "5555"),
    ("prize1", "9" * 51),  # longer than the column holds
])
def test_prize_entry_refused_by_the_database_is_a_failed_step(tipe, prize, token, server, db,
                                                              rds):
    assert outcome(register(token, "day", "2024-04-04")) == (200, "Succes")
    ident = rows(db, "day")[0][0]
    plant_keys(rds, "day")
    r = enter(token, "day", ident, tipe=tipe, prize=prize)
    assert r.status_code == 500
    assert keys_left(rds, "day") == (1, 1)
    assert rows(db, "day")[0][2:5] == ("", "", "")


def test_prize_entry_checks_its_body(token, server, rds):
    plant_keys(rds, "night")
    r = post("/api/savegeneratorvexonight", token,
             {"sdata": "Edit", "page": "p", "idrecord": 1, "tipe": "prize1", "prize": ""})
    assert r.status_code == 400
    assert r.json()["record"] == [{"Field": "Prize", "Tag": "required"}]
    assert keys_left(rds, "night") == (1, 1)


# --- bulk generation -------------------------------------------------------------

@pytest.mark.parametrize("d", DRAWS)
def test_full_run_then_a_run_that_adds_nothing(d, token, server, db, rds):
    n, o = DRAWS[d], OTHER[d]
    plant_keys(rds, d, o)
    mark = server.mark()
    assert outcome(post(n["generate"], token)) == (200, "Succes")
    got = rows(db, d)
    assert len(got) == 300
    start = datetime.date(2021, 1, 1)
    assert [r[1] for r in got] == [(start + datetime.timedelta(days=i)).isoformat()
                                   for i in range(300)]
    assert got[-1][1] == "2021-10-27"
    assert sorted(r[0] for r in got) == [int(YY + str(i)) for i in range(1, 301)]
    assert all(re.fullmatch(r"\d{4}", p) for r in got for p in r[2:5])
    assert {r[5] for r in got} == {"tester"} and len({r[6] for r in got}) == 1
    assert {r[7:] for r in got} == {("", None)}
    log = server.log_since(mark)
    assert log.count("Data Berhasil di save") == 300
    # The run deleted both keys before its first insert and kept the list
    # from being cached while it ran: the deletions after it find nothing.
    assert diagnostics(log, "Redis Delete") == [f"Redis Delete BACKEND {n['key']} : 0",
                                                f"Redis Delete API {n['key']} : 0"]
    assert keys_left(rds, d) == (0, 0)
    # The other draw's table, counter and keys stay as they were.
    assert rows(db, o) == () and keys_left(rds, o) == (1, 1)
    assert list(counters(db)) == [n["table"] + time.strftime("%Y")]

    plant_keys(rds, d)
    assert outcome(post(n["generate"], token)) == (200, "Failed")
    assert keys_left(rds, d) == (0, 0) and len(rows(db, d)) == 300


def test_run_stops_at_the_first_existing_date(token, db):
    assert outcome(register(token, "night", "2021-03-01")) == (200, "Succes")
    assert outcome(register(token, "night", "2021-05-01")) == (200, "Succes")
    assert outcome(post("/api/generatornumbernight", token)) == (200, "Succes")
    dates = [r[1] for r in rows(db, "night")]
    assert len(dates) == 31 + 28 + 2
    assert dates[0] == "2021-01-01" and dates[-3:] == ["2021-02-28", "2021-03-01", "2021-05-01"]
    # Numbered after the two registrations, from the same counter.
    assert sorted(r[0] for r in rows(db, "night")) == [int(YY + str(i)) for i in range(1, 62)]


# --- racing requests ---------------------------------------------------------------

def run_together(calls):
    results = [None] * len(calls)

    def run(i):
        results[i] = calls[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def test_racing_registrations(token, db):
    dates = [f"2025-01-{i:02d}" for i in range(1, 13)]
    results = run_together([lambda t=t: register(token, "day", t) for t in dates])
    assert [outcome(r) for r in results] == [(200, "Succes")] * 12
    ids = [r[0] for r in rows(db, "day")]
    assert len(set(ids)) == 12

    results = run_together([lambda: register(token, "day", "2025-06-06")] * 12)
    got = sorted(outcome(r) for r in results)
    assert got == [(200, "Duplicate Entry")] * 11 + [(200, "Succes")]
    assert len(rows(db, "day", "WHERE datevexo4dday = '2025-06-06'")) == 1


def test_racing_runs_and_registrations_share_no_date_or_identifier(token, db):
    calls = [lambda: post("/api/generatornumber", token)] * 3
    calls += [lambda t=t: register(token, "day", t) for t in ("2021-09-01", "2022-01-01")]
    results = run_together(calls)
    assert all(r.status_code == 200 for r in results), [r.text for r in results]
    assert outcome(results[-1]) == (200, "Succes")
    # One walk from 2021-01-01 with no gap, up to 2021-09-01 or past it.
    walked = [r[1] for r in rows(db, "day") if r[1] < "2022"]
    start = datetime.date(2021, 1, 1)
    assert 244 <= len(walked) <= 300
    assert walked == [(start + datetime.timedelta(days=i)).isoformat()
                      for i in range(len(walked))]
