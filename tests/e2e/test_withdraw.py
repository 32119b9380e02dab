"""Withdrawing a registered date (POST /api/withdrawdraw, under enforce only):
the row goes with its history entry, the draw's cached lists go as after a
save, the history still verifies, and the date can be registered again;
refusals write nothing. And POST /api/me: the caller's name, group and rule
keys, under both modes."""

import pytest

from conftest import Server, connect_db, enter, post, register, run_admin
from test_access import member, snapshot
from test_history import entries

ENFORCE = {"VEXO4D_ACCESS": "enforce"}
DRAWS = {
    # draw: (table, date column, id column, list route, prize route, backend key, public key)
    "day": ("tbl_trx_vexo4d_day", "datevexo4dday", "idvexo4dday", "/api/vexoday",
            "/api/savegeneratorvexoday", "LISTVEXODAY_VEXO4D", "VEXO4D_LISTVEXODAY_API"),
    "night": ("tbl_trx_vexo4d_night", "date_vexo4dnight", "id_vexo4dnight", "/api/vexonight",
              "/api/savegeneratorvexonight", "LISTVEXONIGHT_VEXO4D", "VEXO4D_LISTVEXONIGHT_API"),
}
ALL_KEYS = ["day", "night", "admins", "rules", "generate", "history", "withdraw"]
VALIDATION = '{"message":"validation","record":[%s],"status":400}'


def withdraw(token, draw, date):
    return post("/api/withdrawdraw", token, {"draw": draw, "date": date})


def row_of(svc, draw, date):
    table, date_col, id_col = DRAWS[draw][:3]
    conn = connect_db(svc)
    with conn.cursor() as cur:
        cur.execute(f"SELECT {id_col} FROM {table} WHERE {date_col} = %s", (date,))
        row = cur.fetchone()
    conn.close()
    return row[0] if row else None


def listed_dates(token, draw):
    r = post(DRAWS[draw][3], token)
    assert r.status_code == 200, r.text
    key = ("vexoday" if draw == "day" else "vexonight") + "_date"
    return [rec[key] for rec in r.json()["record"] or []]


def tables(svc):
    conn = connect_db(svc)
    out = {}
    with conn.cursor() as cur:
        for table in ["tbl_trx_vexo4d_day", "tbl_trx_vexo4d_night", "tbl_history",
                      "tbl_history_head", "tbl_counter"]:
            cur.execute(f"SELECT * FROM {table}")
            out[table] = sorted(map(repr, cur.fetchall()))
    conn.close()
    return out


@pytest.fixture(scope="class")
def srv(svc):
    s = Server(svc, env=ENFORCE).start()
    yield s
    s.stop()


@pytest.fixture(scope="class")
def open_srv(svc):
    s = Server(svc).start()
    yield s
    s.stop()


class TestEnforced:
    @pytest.mark.parametrize("draw", DRAWS)
    def test_a_withdrawal_removes_the_date_records_it_and_clears_the_lists(
            self, srv, clean, rds, draw):
        other = "night" if draw == "day" else "day"
        token = member(clean, "ann", "editors", "day\nnight\nwithdraw\nhistory")
        for d in DRAWS:
            assert register(token, d, "2027-12-17").json()["message"] == "Succes"
            assert register(token, d, "2026-12-16").json()["message"] == "Succes"
        ident = row_of(clean, draw, "2027-12-17")
        r = enter(token, draw, ident, "4321")
        assert r.json()["message"] == "Succes", r.text
        for d in DRAWS:
            listed_dates(token, d)  # cached now
            rds.set(DRAWS[d][6], "the public service's copy")
        assert all(rds.exists(DRAWS[d][5]) for d in DRAWS)

        r = withdraw(token, draw, "2027-12-17")
        assert (r.status_code, r.json()["message"], r.json()["status"]) == (200, "Succes", 200)

        assert row_of(clean, draw, "2027-12-17") is None
        assert row_of(clean, other, "2027-12-17") is not None
        assert not rds.exists(DRAWS[draw][5]) and not rds.exists(DRAWS[draw][6])
        assert rds.exists(DRAWS[other][5]) and rds.exists(DRAWS[other][6])
        assert listed_dates(token, draw) == ["2026-12-16"]

        latest = entries(token, kind=draw, key="2027-12-17")[0]
        assert (latest["actor"], latest["action"], latest["after"]) == ("ann", "withdraw", None)
        assert latest["before"]["date"] == "2027-12-17"
        assert latest["before"]["id"] == str(ident)
        assert latest["before"]["prize1"] == "4321"
        verify = run_admin(clean, "verify-history")
        assert verify.returncode == 0, verify.stdout + verify.stderr

        # Registered again: a new record with the next number, and a history
        # that still matches every row.
        assert register(token, draw, "2027-12-17").json()["message"] == "Succes"
        again = row_of(clean, draw, "2027-12-17")
        assert again not in (None, ident)
        assert listed_dates(token, draw) == ["2027-12-17", "2026-12-16"]
        latest = entries(token, kind=draw, key="2027-12-17")[0]
        assert (latest["action"], latest["before"], latest["after"]["prize1"]) == (
            "register", None, "")
        verify = run_admin(clean, "verify-history")
        assert verify.returncode == 0, verify.stdout + verify.stderr

    @pytest.mark.parametrize("rules, body, status, text", [
        # Without `withdraw`, or without the draw's key: 403 before anything.
        ("day\nnight", {"draw": "day", "date": "2026-12-16"}, 403,
         '{"message":"Forbidden","record":null,"status":403}'),
        ("night\nwithdraw", {"draw": "day", "date": "2026-12-16"}, 403,
         '{"message":"Forbidden","record":null,"status":403}'),
        ("day\nwithdraw", {"draw": "Day", "date": "2026-12-16"}, 400,
         VALIDATION % '{"Field":"Draw","Tag":"required"}'),
        ("day\nwithdraw", {"draw": "day", "date": "2026-02-30"}, 400,
         VALIDATION % '{"Field":"Date","Tag":"required"}'),
        ("day\nwithdraw", {"draw": "day"}, 400,
         VALIDATION % '{"Field":"Date","Tag":"required"}'),
        ("day\nwithdraw", {}, 400,
         VALIDATION % '{"Field":"Draw","Tag":"required"},{"Field":"Date","Tag":"required"}'),
    ])
    def test_a_refusal_writes_nothing(self, srv, clean, rds, rules, body, status, text):
        boss = member(clean, "boss", "superadmin", "*")
        assert register(boss, "day", "2026-12-16").json()["message"] == "Succes"
        listed_dates(boss, "day")
        token = member(clean, "clerk", "clerks", rules)
        before = tables(clean), snapshot(clean, rds)
        r = post("/api/withdrawdraw", token, body)
        assert (r.status_code, r.text) == (status, text)
        assert (tables(clean), snapshot(clean, rds)) == before

    def test_an_unknown_date_fails_as_an_update_of_nothing(self, srv, clean):
        token = member(clean, "boss", "superadmin", "*")
        assert register(token, "night", "2026-12-16").json()["message"] == "Succes"
        before = tables(clean)
        for draw, date in [("day", "2026-12-16"), ("night", "2026-12-17")]:
            r = withdraw(token, draw, date)
            assert r.status_code == 200
            assert (r.json()["message"], r.json()["status"]) == ("Failed", 400)
        assert tables(clean) == before
        # Withdrawn twice: the second finds nothing.
        assert withdraw(token, "night", "2026-12-16").json()["message"] == "Succes"
        assert withdraw(token, "night", "2026-12-16").json()["message"] == "Failed"

    @pytest.mark.parametrize("group, rules, keys", [
        ("clerks", "day\n# night from May\nhistory", ["day", "history"]),
        ("deputies", "night\nwithdraw\ngenerate", ["night", "generate", "withdraw"]),
        ("superadmin", "*", ALL_KEYS),
        ("nobody", "", []),
        ("typos", "day\nnihgt", []),
    ])
    def test_me_names_the_callers_group_and_keys(self, srv, clean, group, rules, keys):
        token = member(clean, "Ann", group, rules)
        r = post("/api/me", token)
        assert r.status_code == 200, r.text
        assert r.json() == {"message": "Success", "status": 200,
                            "record": {"username": "Ann", "group": group, "rules": keys,
                                       "monitor": True}}

    def test_me_follows_a_change_of_the_group(self, srv, clean):
        token = member(clean, "ann", "clerks", "day")
        assert post("/api/me", token).json()["record"]["rules"] == ["day"]
        assert run_admin(clean, "set-rules", "clerks", "day\nnight").returncode == 0
        assert post("/api/me", token).json()["record"]["rules"] == ["day", "night"]


class TestOpen:
    def test_withdrawal_is_an_unknown_path_and_me_answers_every_key(self, open_srv, clean):
        token = member(clean, "ann", "clerks", "day")
        assert register(token, "day", "2026-12-16").json()["message"] == "Succes"
        before = tables(clean)
        r = withdraw(token, "day", "2026-12-16")
        assert (r.status_code, r.text) == (404, "Cannot POST /api/withdrawdraw")
        assert tables(clean) == before
        r = post("/api/me", token)
        assert r.json() == {"message": "Success", "status": 200,
                            "record": {"username": "ann", "group": "clerks", "rules": ALL_KEYS,
                                       "monitor": True}}
