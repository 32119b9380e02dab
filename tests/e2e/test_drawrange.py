"""One draw's records between two dates over HTTP: the same records and reply
as the draw's list, the bounds of a range, refused input, the guard, and that
the range is always read from the database and never cached."""

import datetime
import json

import pytest
import requests

from conftest import BASE, enter, keys_of, post, register

LISTS = {"day": ("/api/vexoday", "tbl_trx_vexo4d_day", "vexo4dday", "vexoday_"),
         "night": ("/api/vexonight", "tbl_trx_vexo4d_night", "vexo4dnight", "vexonight_")}
VALIDATION = '{"message":"validation","record":[%s],"status":400}'
START = datetime.date(2022, 1, 1)


def day(n):
    return (START + datetime.timedelta(days=n)).isoformat()


def columns(d):
    stem = LISTS[d][2]
    names = {c: f"{c}_{stem}" for c in ("prize1", "prize2", "create", "createdate", "update",
                                         "updatedate")}
    sep = "_" if d == "night" else ""
    return names | {"id": f"id{sep}{stem}", "date": f"date{sep}{stem}"}


def seed(db, d, dates, prize_base=0):
    """Rows dated `dates`; every third one has been updated since."""
    c, table = columns(d), LISTS[d][1]
    with db.cursor() as cur:
        cur.executemany(
            f"INSERT INTO {table} ({c['id']}, {c['date']}, {c['prize1']}, {c['prize2']},"
            f" {c['create']}, {c['createdate']}, {c['update']}, {c['updatedate']})"
            " VALUES (%s, %s, %s, %s, 'ann', '2024-05-06 07:08:09', %s, %s)",
            [(i + 1, date, f"{(i + prize_base) % 10000:04d}", f"p{i}",
              "bob" if i % 3 == 0 else "", "2024-06-07 08:09:10" if i % 3 == 0 else None)
             for i, date in enumerate(dates)])


def ask(token, draw, frm, to):
    return post("/api/drawrange", token, {"draw": draw, "from": frm, "to": to})


def records(r):
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json"
    assert keys_of(r.text) == ["status", "message", "record", "time"]
    body = r.json()
    assert body["status"] == 200
    assert body["message"] == ("Success" if body["record"] else "Data Not Found")
    return body["record"] or []


def dates_of(d, recs):
    return [r[LISTS[d][3] + "date"] for r in recs]


# --- the same records as the list ---------------------------------------------

@pytest.mark.parametrize("d", LISTS)
def test_a_range_holds_the_lists_records_of_its_dates_newest_first(d, token, server, db):
    other = "night" if d == "day" else "day"
    # 400 dates, every other day: the list holds the latest 365 of them.
    seed(db, d, [day(2 * i) for i in range(400)])
    seed(db, other, [day(i) for i in range(0, 800, 5)], prize_base=5000)
    listed = records(post(LISTS[d][0], token))
    assert len(listed) == 365
    by_date = dict(zip(dates_of(d, listed), listed))

    for frm, to in [(day(400), day(420)),   # both ends are dates of records
                    (day(401), day(419)),   # both ends fall between records
                    (day(700), day(700)),   # one date
                    (day(799), day(1000)),  # past the newest record
                    (day(434), day(799))]:  # the longest range: 366 dates
        got = records(ask(token, d, frm, to))
        want = [r for date, r in by_date.items() if frm <= date <= to]
        assert got == want, (frm, to)
        assert dates_of(d, got) == sorted(dates_of(d, got), reverse=True)
    assert len(records(ask(token, d, day(400), day(420)))) == 11
    assert len(records(ask(token, d, day(434), day(799)))) == 183

    # Dates older than the list's 365 are found too.
    old = records(ask(token, d, day(0), day(4)))
    assert dates_of(d, old) == [day(4), day(2), day(0)]
    assert day(0) not in by_date
    prefix = LISTS[d][3]
    assert old[-1] == {prefix + "id": 1, prefix + "date": day(0), prefix + "prize1": "0000",
                       prefix + "prize2": "p0", prefix + "prize3": "",
                       prefix + "create": "ann, 2024-05-06 07:08:09",
                       prefix + "update": "bob, 2024-06-07 08:09:10"}
    assert old[-2][prefix + "update"] == ""


@pytest.mark.parametrize("d", LISTS)
def test_no_records_in_the_range_gives_the_lists_empty_reply(d, token, server, db):
    empty_list = post(LISTS[d][0], token)
    r = ask(token, d, "2024-01-01", "2024-12-31")
    assert r.status_code == empty_list.status_code == 200
    assert keys_of(r.text) == keys_of(empty_list.text) == ["status", "message", "record", "time"]
    assert r.json() | {"time": ""} == empty_list.json() | {"time": ""} == {
        "status": 200, "message": "Data Not Found", "record": None, "time": ""}

    # Records of the other draw, or just outside the range, are not in it.
    seed(db, d, ["2023-12-31", "2025-01-01"])
    seed(db, "night" if d == "day" else "day", ["2024-06-01"])
    assert ask(token, d, "2024-01-01", "2024-12-31").json()["record"] is None


def test_saves_show_in_the_next_range_at_once(token, server, db, rds):
    assert records(ask(token, "day", "2024-03-01", "2024-03-31")) == []
    assert post("/api/vexoday", token).json()["message"] == "Data Not Found"  # now cached
    assert register(token, "day", "2024-03-15").json()["message"] == "Succes"
    (rec,) = records(ask(token, "day", "2024-03-01", "2024-03-31"))
    assert rec["vexoday_date"] == "2024-03-15" and rec["vexoday_prize2"] == ""

    r = enter(token, "day", rec["vexoday_id"], "4321", tipe="prize2")
    assert r.json()["message"] == "Succes"
    (rec,) = records(ask(token, "day", "2024-03-15", "2024-03-15"))
    assert rec["vexoday_prize2"] == "4321" and rec["vexoday_update"].startswith("tester, ")
    assert post("/api/vexoday", token).json()["record"] == [rec]


# --- bounds ----------------------------------------------------------------------

@pytest.mark.parametrize("frm, to, accepted", [
    ("2024-05-05", "2024-05-05", True),   # one date
    ("2024-01-01", "2024-12-31", True),   # a leap year: 366 dates
    ("2023-01-01", "2024-01-01", True),   # 366 dates
    ("2023-03-01", "2024-02-29", True),   # 366 dates over a leap day
    ("2023-01-01", "2024-01-02", False),  # 367 dates
    ("2024-01-01", "2025-01-01", False),  # 367 dates over a leap day
    ("2023-03-01", "2024-03-01", False),  # 367 dates over a leap day
    ("2024-05-06", "2024-05-05", False),  # backwards
    ("0001-01-01", "9999-12-31", False),
])
def test_range_bounds(frm, to, accepted, token, server, db):
    # Records on both ends and on the dates just outside the longest ranges.
    seed(db, "night", sorted({frm, to, "2022-12-31", "2025-01-02"} if accepted else set()))
    r = ask(token, "night", frm, to)
    if accepted:
        assert dates_of("night", records(r)) == sorted({frm, to}, reverse=True)
    else:
        assert (r.status_code, r.text) == (400, VALIDATION % '{"Field":"To","Tag":"required"}')


# --- refused input ---------------------------------------------------------------

GOOD = {"draw": "day", "from": "2024-01-01", "to": "2024-01-31"}


@pytest.mark.parametrize("change, failed", [
    ({"draw": "Day"}, ["Draw"]),
    ({"draw": " day"}, ["Draw"]),
    ({"draw": "both"}, ["Draw"]),
    ({"draw": ""}, ["Draw"]),
    ({"draw": None}, ["Draw"]),
    ({"from": "2024-02-30"}, ["From"]),
    ({"from": "2024-1-2"}, ["From"]),
    ({"from": "20240102"}, ["From"]),
    ({"from": "0000-00-00"}, ["From"]),
    ({"from": None}, ["From"]),
    ({"to": "2024-02-30"}, ["To"]),
    ({"to": "2024-01-31 "}, ["To"]),
    ({"to": None}, ["To"]),
    ({"to": "2023-12-31"}, ["To"]),  # before from
    ({"draw": "days", "to": "2023-12-31"}, ["Draw", "To"]),
    ({"from": "2024-13-01", "to": "2999-01-01"}, ["From"]),  # no from to measure against
    ({"draw": None, "from": None, "to": None}, ["Draw", "From", "To"]),
])
def test_refused_input_names_its_fields_in_order(change, failed, token, server, db):
    seed(db, "day", ["2024-01-15"])
    body = {k: v for k, v in (GOOD | change).items() if v is not None}
    r = post("/api/drawrange", token, body)
    listed = ",".join('{"Field":"%s","Tag":"required"}' % f for f in failed)
    assert (r.status_code, r.text) == (400, VALIDATION % listed)
    assert r.headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("data, content_type", [
    ("not json", "application/json"),
    ('{"draw": "day", "from": "2024-01-01", "to": "2024-01-31"', "application/json"),
    ('["day", "2024-01-01", "2024-01-31"]', "application/json"),
    ("draw=day", "text/plain"),
])
def test_an_unreadable_body_gets_the_same_reply_as_on_other_routes(data, content_type, token,
                                                                   server):
    headers = {"Content-Type": content_type}
    r = post("/api/drawrange", token, data=data, headers=headers)
    other = post("/api/savevexoday", token, data=data, headers=headers)
    assert r.status_code == 400
    assert keys_of(r.text) == ["message", "record", "status"]
    assert r.json()["record"] is None and r.json()["message"] != "validation"
    assert (r.status_code, r.text) == (other.status_code, other.text)


def test_a_form_body_reads_the_same_fields(token, server, db):
    seed(db, "day", ["2024-01-15"])
    r = requests.post(BASE + "/api/drawrange", data={"draw": "day", "from": "2024-01-01",
                                                     "to": "2024-01-31"},
                      headers={"Authorization": "Bearer " + token})
    assert dates_of("day", records(r)) == ["2024-01-15"]


def test_the_guard_answers_as_on_the_list_routes(token, server):
    for headers, status in [({}, 400), ({"Authorization": "Bearer a.b"}, 401),
                            ({"Authorization": "Bearer " + token[:-4] + "AAAA"}, 401)]:
        r = requests.post(BASE + "/api/drawrange", json=GOOD, headers=headers)
        listed = requests.post(BASE + "/api/vexoday", json={}, headers=headers)
        assert (r.status_code, r.text) == (listed.status_code, listed.text)
        assert r.status_code == status and r.json()["status"] == 400


# --- never cached ------------------------------------------------------------------

def test_nothing_is_read_from_or_written_to_the_cache(token, server, db, rds):
    seed(db, "day", ["2024-01-15"])
    seed(db, "night", ["2024-01-16"])
    rds.flushdb()
    mark = server.mark()
    for draw in LISTS:
        assert len(records(ask(token, draw, "2024-01-01", "2024-01-31"))) == 1
    assert ask(token, "day", "2024-01-31", "2024-01-01").status_code == 400
    assert rds.dbsize() == 0

    # A cached list that disagrees with the database is not what a range shows,
    # and stays as it was.
    rds.set("LISTVEXODAY_VEXO4D", json.dumps({"status": 200, "message": "Success",
                                              "record": [{"vexoday_date": "2024-01-20"}]}))
    assert dates_of("day", records(ask(token, "day", "2024-01-01", "2024-01-31"))) == [
        "2024-01-15"]
    assert sorted(rds.keys()) == [b"LISTVEXODAY_VEXO4D"]
    log = server.log_since(mark)
    assert "CACHE" not in log and "MYSQL" not in log and "Redis" not in log


# --- the draw's total ----------------------------------------------------------------

def total(token, draw):
    r = post("/api/drawtotal", token, {"draw": draw})
    assert r.status_code == 200, r.text
    assert keys_of(r.text) == ["message", "record", "status"]  # as /api/me
    assert r.json()["message"] == "Success"
    return r.json()["record"]


def test_the_total_counts_every_date_beyond_the_lists_365(token, server, db):
    assert total(token, "day") == {"dates": 0, "first": None, "last": None}
    # A registration counts at once: the total is read from the database.
    assert register(token, "day", "2030-01-01").json()["message"] == "Succes"
    assert total(token, "day") == {"dates": 1, "first": "2030-01-01", "last": "2030-01-01"}

    with db.cursor() as cur:
        cur.execute("DELETE FROM tbl_trx_vexo4d_day")
    seed(db, "day", [day(n) for n in range(400)])
    seed(db, "night", ["2023-03-03"])
    assert len(post("/api/vexoday", token).json()["record"]) == 365
    assert total(token, "day") == {"dates": 400, "first": day(0), "last": day(399)}
    assert total(token, "night") == {"dates": 1, "first": "2023-03-03", "last": "2023-03-03"}


@pytest.mark.parametrize("body, failed", [({}, "Draw"), ({"draw": "dusk"}, "Draw"),
                                          ({"draw": ""}, "Draw")])
def test_the_total_refuses_a_draw_it_does_not_know(body, failed, token, server):
    r = post("/api/drawtotal", token, body)
    assert (r.status_code, r.text) == (400, VALIDATION % '{"Field":"%s","Tag":"required"}' % failed)
