"""The schema's migrations: `vexo4d-admin migrate` brings an empty database, a
database of the first five tables and one made before migrations were
recorded to the schema the server needs, and a second run changes nothing;
the server refuses a schema older or newer than it was built for; the tables
give the defaults, keys and refusals that the server relies on."""

import pathlib
import subprocess

import pymysql
import pytest
import requests

from conftest import ROOT, Server, login, post, redis_of, run_admin  # noqa: F401

SCRATCH = "vexo4d_schema_check"
MIGRATIONS = sorted(pathlib.Path(ROOT, "db", "migrations").glob("*.sql"))
LATEST = len(MIGRATIONS)


def _root_sql(svc, sql, database=None):
    cmd = ["mariadb", "--no-defaults", f"--socket={svc['VEXO_DB_SOCKET']}", "-uroot"]
    if database:
        cmd.append(database)
    subprocess.run(cmd, input=sql, text=True, check=True, capture_output=True)


def _new_database(svc, name):
    if not svc.get("VEXO_DB_SOCKET"):
        pytest.skip("needs the services' root socket (VEXO_DB_SOCKET)")
    _root_sql(svc, f"DROP DATABASE IF EXISTS {name};"
                   f"CREATE DATABASE {name} CHARACTER SET utf8mb4;"
                   f"GRANT ALL ON {name}.* TO '{svc['DB_USER']}'@'127.0.0.1';"
                   f"GRANT ALL ON {name}.* TO '{svc['DB_USER']}'@'localhost';")
    # The cache is shared with the test database: lists another file's server
    # left there are not this database's.
    redis_of(svc).flushdb()
    return {**svc, "DB_NAME": name}


def migrate(settings, cwd):
    return run_admin(settings, "migrate", cwd=cwd)


@pytest.fixture(scope="module")
def scratch(svc, tmp_path_factory):
    settings = _new_database(svc, SCRATCH)
    cwd = tmp_path_factory.mktemp("migrate")
    first = migrate(settings, cwd)
    assert first.returncode == 0, first.stderr
    assert first.stdout.splitlines() == [f"applied {m.stem}" for m in MIGRATIONS] + [
        f"schema at version {LATEST}: applied {LATEST} migration" + ("s" if LATEST > 1 else "")]
    again = migrate(settings, cwd)  # a second run changes nothing
    assert again.returncode == 0 and again.stdout == f"schema at version {LATEST}: nothing to apply\n"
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
                                    "tbl_history", "tbl_history_head", "tbl_schema_migrations",
                                    "tbl_trx_vexo4d_day", "tbl_trx_vexo4d_night"]
    assert one(scratch, "SELECT GROUP_CONCAT(CONCAT(version, ' ', name) ORDER BY version)"
                        " FROM tbl_schema_migrations") == (
        ",".join(f"{n + 1} {m.stem}" for n, m in enumerate(MIGRATIONS)),)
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


OLD = "vexo4d_old_test"
OLD_ROWS = """
INSERT INTO tbl_admin (username, password, idadmin, name, statuslogin, joindate, createadmin,
  createdateadmin) VALUES ('olduser', MD5('old-password'), 'superadmin', 'Old User', 'Y',
  '2019-03-04 05:06:07', 'system', '2019-03-04 05:06:07');
INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES ('superadmin', '*');
INSERT INTO tbl_counter (nmcounter, counter) VALUES ('vexo4dday', 7), ('vexo4dnight', 3);
INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday, prize1_vexo4dday, prize2_vexo4dday,
  prize3_vexo4dday, create_vexo4dday, createdate_vexo4dday) VALUES
  (6, '2019-12-31', '1111', '2222', '3333', 'olduser', '2019-12-31 20:00:00'),
  (7, '2020-01-01', '4444', '', '', 'olduser', '2020-01-01 20:00:00');
INSERT INTO tbl_trx_vexo4d_night (id_vexo4dnight, date_vexo4dnight, prize1_vexo4dnight,
  create_vexo4dnight) VALUES (3, '2020-01-01', '9876', 'olduser');
"""


def _dump(svc, name, tables):
    out = {}
    for table in tables:
        out[table] = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={svc['VEXO_DB_SOCKET']}", "-uroot", "--batch",
             name, "-e", f"SHOW CREATE TABLE {table}; SELECT * FROM {table} ORDER BY 1"],
            check=True, capture_output=True, text=True).stdout
    return out


FIVE = ["tbl_admin", "tbl_admingroup", "tbl_counter", "tbl_trx_vexo4d_day",
        "tbl_trx_vexo4d_night"]


@pytest.mark.parametrize("made_by", [
    pathlib.Path(ROOT, "tests", "e2e", "original-schema.sql"),  # the first five tables
    MIGRATIONS[0],  # every table of the first migration, none recorded (loaded by hand)
], ids=["five-tables", "unrecorded"])
def test_an_older_database_is_migrated_and_served_as_before(svc, tmp_path, made_by):
    settings = _new_database(svc, OLD)
    _root_sql(svc, made_by.read_text() + OLD_ROWS, OLD)
    before = _dump(svc, OLD, FIVE)

    # The server will not serve it as it is.
    refused = Server(settings).start(wait=False)
    try:
        assert refused.wait_exit() == 2
        assert "vexo4d-admin migrate" in refused.log()
    finally:
        refused.stop()

    first = migrate(settings, tmp_path)
    assert first.returncode == 0, first.stderr
    assert first.stdout.splitlines()[0] == f"applied {MIGRATIONS[0].stem}"
    assert _dump(svc, OLD, FIVE) == before  # no row and no column of the five changed

    srv = Server(settings).start()
    try:
        token = login("olduser", "old-password").json()["token"]
        day = post("/api/vexoday", token).json()["record"]
        night = post("/api/vexonight", token).json()["record"]
        admins = post("/api/alladmin", token).json()["record"]
        groups = post("/api/alladminrule", token).json()["record"]
        values = [set(map(str, r.values())) for r in day]
        assert {"2019-12-31", "1111", "2222", "3333"} <= values[1]
        assert {"2020-01-01", "4444"} <= values[0] and len(day) == 2
        assert {"2020-01-01", "9876"} <= set(map(str, night[0].values())) and len(night) == 1
        assert [set(map(str, r.values())) >= {"olduser", "Old User"} for r in admins] == [True]
        assert [set(map(str, r.values())) >= {"superadmin", "*"} for r in groups] == [True]
        # The rows became the history's baseline at start, and it verifies.
        got = post("/api/history", token, {"limit": 500}).json()["record"]
        assert sorted((e["action"], e["kind"], e["key"]) for e in got) == [
            ("baseline", "admin", "olduser"), ("baseline", "day", "2019-12-31"),
            ("baseline", "day", "2020-01-01"), ("baseline", "night", "2020-01-01"),
            ("baseline", "rule", "superadmin")]
        verify = run_admin(settings, "verify-history", cwd=tmp_path)
        assert verify.returncode == 0 and verify.stdout.startswith("intact: 5 entries")
    finally:
        srv.stop()

    whole = _dump(svc, OLD, FIVE + ["tbl_history", "tbl_history_head", "tbl_schema_migrations"])
    again = migrate(settings, tmp_path)
    assert again.returncode == 0 and again.stdout.endswith(": nothing to apply\n")
    assert _dump(svc, OLD, list(whole)) == whole
    _root_sql(svc, f"DROP DATABASE {OLD};")


def test_a_schema_newer_than_the_programs_is_refused(svc, tmp_path):
    settings = _new_database(svc, OLD)
    assert migrate(settings, tmp_path).returncode == 0
    _root_sql(svc, "INSERT INTO tbl_schema_migrations VALUES"
                   f" ({LATEST + 1}, '{LATEST + 1:04d}-from-a-later-release', NOW())", OLD)
    srv = Server(settings).start(wait=False)
    try:
        assert srv.wait_exit() == 2
        assert f"at version {LATEST + 1}, newer than this server knows ({LATEST})" in srv.log()
        assert "restore the backup" in srv.log()
    finally:
        srv.stop()
    again = migrate(settings, tmp_path)
    assert again.returncode == 1 and "newer than this program knows" in again.stderr
    _root_sql(svc, f"DROP DATABASE {OLD};")
