"""db/schema.sql loads into an empty database, loads again harmlessly, and
gives the defaults, keys and refusals that the server relies on."""

import pathlib
import subprocess

import pymysql
import pytest

from conftest import ROOT

SCRATCH = "vexo4d_schema_check"


def _root_sql(svc, sql, database=None):
    cmd = ["mariadb", "--no-defaults", f"--socket={svc['VEXO_DB_SOCKET']}", "-uroot"]
    if database:
        cmd.append(database)
    subprocess.run(cmd, input=sql, text=True, check=True, capture_output=True)


@pytest.fixture(scope="module")
def scratch(svc):
    if not svc.get("VEXO_DB_SOCKET"):
        pytest.skip("needs the services' root socket (VEXO_DB_SOCKET)")
    _root_sql(svc, f"DROP DATABASE IF EXISTS {SCRATCH};"
                   f"CREATE DATABASE {SCRATCH} CHARACTER SET utf8mb4;")
    schema = pathlib.Path(ROOT, "db", "schema.sql").read_text()
    _root_sql(svc, schema, SCRATCH)
    _root_sql(svc, schema, SCRATCH)  # applying it again changes nothing
    conn = pymysql.connect(unix_socket=svc["VEXO_DB_SOCKET"], user="root", database=SCRATCH,
                           autocommit=True, charset="utf8mb4")
    yield conn
    conn.close()
    _root_sql(svc, f"DROP DATABASE IF EXISTS {SCRATCH};")


def one(conn, sql, args=()):
    with conn.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchone()


def run(conn, sql, args=()):
    with conn.cursor() as cur:
        return cur.execute(sql, args)


def test_tables_and_engine(scratch):
    with scratch.cursor() as cur:
        cur.execute("SELECT table_name, engine, table_collation FROM information_schema.tables"
                    " WHERE table_schema = %s ORDER BY table_name", (SCRATCH,))
        rows = cur.fetchall()
    assert [r[0] for r in rows] == ["tbl_access_version", "tbl_admin", "tbl_admingroup",
                                    "tbl_counter",
                                    "tbl_history", "tbl_history_head",
                                    "tbl_trx_vexo4d_day", "tbl_trx_vexo4d_night"]
    assert all(r[1] == "InnoDB" and r[2] == "utf8mb4_general_ci" for r in rows)


def test_defaults_of_rows_inserted_with_their_key_alone(scratch):
    run(scratch, "INSERT INTO tbl_admin (username) VALUES ('a')")
    row = one(scratch, "SELECT password, idadmin, name, statuslogin, CAST(lastlogin AS CHAR),"
                       " CAST(joindate AS CHAR), ipaddress, timezone, createadmin,"
                       " CAST(createdateadmin AS CHAR), updateadmin,"
                       " CAST(updatedateadmin AS CHAR) FROM tbl_admin")
    zero = "0000-00-00 00:00:00"
    assert row == ("", "", "", "", zero, zero, "", "", "", zero, "", zero)

    run(scratch, "INSERT INTO tbl_admingroup (idadmin) VALUES ('g')")
    assert one(scratch, "SELECT ruleadmingroup FROM tbl_admingroup") == ("",)

    for t, i, d, p in [("tbl_trx_vexo4d_day", "idvexo4dday", "datevexo4dday", "vexo4dday"),
                       ("tbl_trx_vexo4d_night", "id_vexo4dnight", "date_vexo4dnight",
                        "vexo4dnight")]:
        run(scratch, f"INSERT INTO {t} ({i}, {d}) VALUES ('261', '2026-01-02')")
        row = one(scratch, f"SELECT {i}, CAST({d} AS CHAR), prize1_{p}, prize2_{p}, prize3_{p},"
                           f" create_{p}, createdate_{p}, update_{p}, updatedate_{p} FROM {t}")
        assert row == (261, "2026-01-02", "", "", "", "", None, "", None)


@pytest.mark.parametrize("sql", [
    "INSERT INTO tbl_admin (username) VALUES ('A')",  # user names ignore case
    "INSERT INTO tbl_admingroup (idadmin) VALUES ('g')",
    "INSERT INTO tbl_counter (nmcounter, counter) VALUES ('c', 5)",
    "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday) VALUES (262, '2026-01-02')",
    "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday) VALUES (261, '2026-01-03')",
    "INSERT INTO tbl_trx_vexo4d_night (id_vexo4dnight, date_vexo4dnight)"
    " VALUES (262, '2026-01-02')",
])
def test_unique_keys(scratch, sql):
    run(scratch, "INSERT IGNORE INTO tbl_admin (username) VALUES ('a')")
    run(scratch, "INSERT IGNORE INTO tbl_admingroup (idadmin) VALUES ('g')")
    run(scratch, "INSERT IGNORE INTO tbl_counter (nmcounter, counter) VALUES ('c', 1)")
    run(scratch, "INSERT IGNORE INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday)"
                 " VALUES (261, '2026-01-02')")
    run(scratch, "INSERT IGNORE INTO tbl_trx_vexo4d_night (id_vexo4dnight, date_vexo4dnight)"
                 " VALUES (261, '2026-01-02')")
    with pytest.raises(pymysql.err.IntegrityError) as e:
        run(scratch, sql)
    assert e.value.args[0] == 1062


@pytest.mark.parametrize("sql", [
    "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday) VALUES (270, '2026-02-30')",
    "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday) VALUES (271, 'not a date')",
    "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday, prize1_vexo4dday)"
    " VALUES (272, '2026-03-01', REPEAT('9', 51))",
    "INSERT INTO tbl_trx_vexo4d_night (id_vexo4dnight, date_vexo4dnight)"
    " VALUES ('27x', '2026-03-02')",
])
def test_strict_mode_refuses_instead_of_truncating(scratch, sql):
    with pytest.raises(pymysql.err.MySQLError):
        run(scratch, sql)
    assert one(scratch, "SELECT COUNT(*) FROM tbl_trx_vexo4d_day WHERE idvexo4dday >= 270")[0] == 0
