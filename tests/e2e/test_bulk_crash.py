"""The server killed (SIGKILL) in the middle of a bulk run and started again:
every record written is whole, the counter is not below the highest
identifier, the next registration works, and the list shows what the
database holds, also when the list had been cached before the run and was
asked for while the run went on."""

import datetime
import re
import threading
import time

import pymysql
import pytest
import requests

from conftest import Server, connect_db, login, make_admin, post, reset, scalar

DRAWS = {
    "day": dict(list="/api/vexoday", save="/api/savevexoday", generate="/api/generatornumber",
                table="tbl_trx_vexo4d_day", id="idvexo4dday", date="datevexo4dday",
                prizes="prize1_vexo4dday, prize2_vexo4dday, prize3_vexo4dday",
                create="create_vexo4dday", createdate="createdate_vexo4dday",
                key="LISTVEXODAY_VEXO4D", prefix="vexoday_"),
    "night": dict(list="/api/vexonight", save="/api/savevexonight",
                  generate="/api/generatornumbernight", table="tbl_trx_vexo4d_night",
                  id="id_vexo4dnight", date="date_vexo4dnight",
                  prizes="prize1_vexo4dnight, prize2_vexo4dnight, prize3_vexo4dnight",
                  create="create_vexo4dnight", createdate="createdate_vexo4dnight",
                  key="LISTVEXONIGHT_VEXO4D", prefix="vexonight_"),
}
# The run is held near this date by a row another session inserted and has
# not committed: the dates before are written, then an insert waits for it.
HELD = "2021-03-01"


@pytest.mark.parametrize("d", DRAWS)
def test_kill_during_a_bulk_run_then_restart(d, svc, rds):
    n = DRAWS[d]
    reset(svc)
    make_admin(svc, "tester", "secret")
    srv = Server(svc)
    holder = connect_db(svc)
    db = connect_db(svc)
    # Seeing other sessions' statements takes the PROCESS privilege.
    root = pymysql.connect(unix_socket=svc["VEXO_DB_SOCKET"], user="root", autocommit=True)
    try:
        srv.start()
        token = login("tester", "secret").json()["token"]
        # The empty list, cached before the run.
        assert post(n["list"], token).json()["message"] == "Data Not Found"
        assert rds.exists(n["key"])

        holder.autocommit(False)
        with holder.cursor() as cur:
            cur.execute(f"INSERT INTO {n['table']} ({n['id']}, {n['date']}) VALUES (1, %s)",
                        (HELD,))

        def run():
            try:
                post(n["generate"], token, timeout=60)
            except requests.RequestException:
                pass  # the server is killed under it

        runner = threading.Thread(target=run)
        runner.start()
        deadline = time.time() + 30
        # An insert of the run that has waited a second is held by the lock.
        while not scalar(root, "SELECT COUNT(*) FROM information_schema.processlist"
                               " WHERE info LIKE %s AND time >= 1", (f"INSERT INTO {n['table']}%",)):
            assert time.time() < deadline, "the run was not held"
            time.sleep(0.05)
        written = scalar(db, f"SELECT COUNT(*) FROM {n['table']}")
        assert written > 0
        # Asked for while the run is under way: read from the database, not kept.
        r = post(n["list"], token).json()
        assert len(r["record"]) == written
        assert not rds.exists(n["key"])

        srv.proc.kill()
        srv.proc.wait()
        runner.join()
        holder.rollback()

        srv.start()
        with db.cursor() as cur:
            cur.execute(f"SELECT {n['id']}, CAST({n['date']} AS CHAR), {n['prizes']},"
                        f" {n['create']}, {n['createdate']} FROM {n['table']}"
                        f" ORDER BY {n['date']}")
            got = cur.fetchall()
        # The insert that waited for the held date may still go through once
        # the other session lets go: its client is gone, not its statement.
        assert len(got) in (written, written + 1)
        start = datetime.date(2021, 1, 1)
        assert [r[1] for r in got] == [(start + datetime.timedelta(days=i)).isoformat()
                                       for i in range(len(got))]
        assert all(re.fullmatch(r"\d{4}", p) for r in got for p in r[2:5])
        assert all(r[5] == "tester" and r[6] is not None for r in got)
        year = time.strftime("%Y")
        counter = scalar(db, "SELECT counter FROM tbl_counter WHERE nmcounter = %s",
                         (n["table"] + year,))
        assert counter >= max(int(str(r[0])[2:]) for r in got)

        r = post(n["save"], token, {"sdata": "New", "page": "draw", "idrecord": 0,
                                    "tanggal": "2024-05-05"}).json()
        assert (r["status"], r["message"]) == (200, "Succes")
        dates = [r[1] for r in got] + ["2024-05-05"]
        for _ in range(2):  # from the database, then from the cache
            r = post(n["list"], token).json()
            assert [x[n["prefix"] + "date"] for x in r["record"]] == sorted(dates, reverse=True)
    finally:
        holder.close()
        db.close()
        root.close()
        srv.stop()
