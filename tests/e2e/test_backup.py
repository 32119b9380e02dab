"""Backups that restore, proven: `vexo4d-admin backup` dumps the database with
mariadb-dump (one snapshot) beside a manifest, and `vexo4d-admin restore`
checks the files, refuses a database that holds rows, loads the dump and
proves the rows and the history against the manifest."""

import json
import subprocess
import threading
import time

import pytest

from conftest import enter, post, register, run_admin, save_admin, save_rule
from test_history import history

TARGET = "vexo4d_test_restore"


def root_sql(svc, sql):
    subprocess.run(["mariadb", "--no-defaults", f"--socket={svc['VEXO_DB_SOCKET']}", "-uroot"],
                   input=sql, text=True, check=True, capture_output=True)


def empty_database(svc, name):
    """A new empty database `name` that the service's user may use."""
    root_sql(svc, f"DROP DATABASE IF EXISTS `{name}`;"
                  f" CREATE DATABASE `{name}` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;"
                  f" GRANT ALL ON `{name}`.* TO '{svc['DB_USER']}'@'127.0.0.1';"
                  f" GRANT ALL ON `{name}`.* TO '{svc['DB_USER']}'@'localhost';")


@pytest.fixture
def target(svc):
    """An empty database of its own to restore into; the command's settings for it."""
    if not svc.get("VEXO_DB_SOCKET"):
        pytest.skip("needs the services' root socket (VEXO_DB_SOCKET)")
    empty_database(svc, TARGET)
    yield {**svc, "DB_NAME": TARGET}
    root_sql(svc, f"DROP DATABASE IF EXISTS `{TARGET}`;")


def tables(svc, name):
    """Every table of database `name` with all its rows, in key order."""
    out = subprocess.run(
        ["mariadb", "--no-defaults", f"--socket={svc['VEXO_DB_SOCKET']}", "-uroot", "--batch",
         "--skip-column-names", name, "-e", "SHOW TABLES"],
        check=True, capture_output=True, text=True).stdout.split()
    rows = {}
    for table in out:
        rows[table] = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={svc['VEXO_DB_SOCKET']}", "-uroot", "--batch",
             "--skip-column-names", name, "-e", f"SELECT * FROM `{table}` ORDER BY 1"],
            check=True, capture_output=True, text=True).stdout
    return rows


def manifest(folder):
    return json.loads((folder / "manifest.json").read_text())


def fill(token):
    """What administrators do daily: dates registered and corrected, a bulk
    run, accounts and groups created and edited."""
    assert register(token, "day", "2024-05-05").json()["message"] == "Succes"
    assert register(token, "night", "2024-05-05").json()["message"] == "Succes"
    day = post("/api/vexoday", token).json()["record"][0]["vexoday_id"]
    assert enter(token, "day", day, "1234").json()["message"] == "Succes"
    assert enter(token, "day", day, "4321").json()["message"] == "Succes"
    assert enter(token, "day", day, "5555", tipe="prize3").json()["message"] == "Succes"
    assert post("/api/generatornumbernight", token).json()["message"] == "Succes"
    assert save_rule(token, "clerks", "New", "day").json()["message"] == "Succes"
    assert save_rule(token, "clerks", "Edit", "day\nnight").json()["message"] == "Succes"
    assert save_admin(token, "ann", "New", password="ann-secret-1", nama="Ann", rule="clerks"
                      ).json()["message"] == "Succes"
    assert save_admin(token, "ann", "Edit", password="", nama="Ann B", rule="clerks", status="N"
                      ).json()["message"] == "Succes"


def test_a_backup_restores_every_row_and_the_history(token, server, svc, cli, tmp_path):
    if not svc.get("VEXO_DB_SOCKET"):
        pytest.skip("needs the services' root socket (VEXO_DB_SOCKET)")
    fill(token)
    before = tables(svc, svc["DB_NAME"])
    lists = {p: post(p, token).json()["record"]
             for p in ("/api/vexoday", "/api/vexonight", "/api/alladmin", "/api/alladminrule")}
    head = cli("history-head").stdout.strip()

    taken = cli("backup", str(tmp_path / "b"))
    assert taken.returncode == 0, taken.stderr
    assert taken.stdout.count("\n") == 1 and taken.stdout.startswith(
        f"backup written to {tmp_path / 'b'}: database.sql (")
    m = manifest(tmp_path / "b")
    assert m["head"] == head and m["schema_version"] == 1
    assert m["rows"] == {t: len(rows.splitlines()) for t, rows in before.items()}
    assert m["rows"]["tbl_trx_vexo4d_night"] == 301

    # The disk is lost: the database goes, an empty one comes.
    root_sql(svc, f"DROP DATABASE `{svc['DB_NAME']}`; CREATE DATABASE `{svc['DB_NAME']}`"
                  " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;")
    restored = cli("restore", str(tmp_path / "b"))
    assert restored.returncode == 0, restored.stdout + restored.stderr
    assert f"history intact to head {head}" in restored.stdout
    assert tables(svc, svc["DB_NAME"]) == before
    verify = cli("verify-history", "--expect-head", head)
    assert verify.returncode == 0 and verify.stdout.endswith(f"head {head}\n"), verify.stdout
    # The server answers what it answered before (the restore deleted the
    # cached lists: these are read again from the restored rows).
    assert {p: post(p, token).json()["record"] for p in lists} == lists
    assert history(token, kind="day", key="2024-05-05")["record"][0]["after"]["prize3"] == "5555"

    # Restoring over it is refused, and changes nothing.
    again = cli("restore", str(tmp_path / "b"))
    assert again.returncode == 1
    assert "already holds rows" in again.stderr and "DROP DATABASE" in again.stderr
    assert tables(svc, svc["DB_NAME"]) == before


def test_backup_refuses_a_folder_that_holds_files(server, clean, cli, tmp_path):
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "old.sql").write_text("kept")
    r = cli("backup", str(tmp_path / "b"))
    assert r.returncode == 1 and "is not empty" in r.stderr
    assert [p.name for p in (tmp_path / "b").iterdir()] == ["old.sql"]


def _edit_dump(folder):
    dump = folder / "database.sql"
    dump.write_text(dump.read_text().replace("'superadmin'", "'superadmins'", 1))


def _drop_dump(folder):
    (folder / "database.sql").unlink()


def _head_elsewhere(folder):
    m = manifest(folder)
    seq, digest = m["head"].split(":")
    m["head"] = f"{seq}:{'0' * 64}"
    (folder / "manifest.json").write_text(json.dumps(m))


def _count_elsewhere(folder):
    m = manifest(folder)
    m["rows"]["tbl_admin"] += 1
    (folder / "manifest.json").write_text(json.dumps(m))


@pytest.mark.parametrize("tamper, said, touched", [
    (_edit_dump, "database.sql differs from the manifest", False),
    (_drop_dump, "database.sql is missing", False),
    # The files match a manifest whose facts do not: the restore proves nothing.
    (_head_elsewhere, "head: expected", True),
    (_count_elsewhere, "tbl_admin: 2 rows, the manifest says 3", True),
])
def test_a_tampered_backup_is_refused(token, server, svc, target, cli, tmp_path, tamper, said,
                                      touched):
    assert save_admin(token, "ann", "New", password="ann-secret-1", nama="Ann",
                      rule="superadmin").json()["message"] == "Succes"
    assert cli("backup", str(tmp_path / "b")).returncode == 0
    tamper(tmp_path / "b")
    r = run_admin(target, "restore", str(tmp_path / "b"), cwd=tmp_path)
    assert r.returncode == 1
    assert said in r.stdout + r.stderr
    if touched:
        assert "restored, not proven" in r.stdout
    else:
        assert "nothing restored" in r.stderr and tables(svc, TARGET) == {}


def test_a_backup_taken_while_saves_and_a_bulk_run_go_on_restores_intact(token, server, svc,
                                                                         target, cli, tmp_path):
    assert register(token, "day", "2030-01-01").json()["message"] == "Succes"
    day = post("/api/vexoday", token).json()["record"][0]["vexoday_id"]
    start = int(cli("history-head").stdout.split(":")[0])
    stop = threading.Event()
    failures = []

    def saves(tipe):
        n = 0
        while not stop.is_set():
            n += 1
            r = enter(token, "day", day, f"{n % 10000:04d}", tipe=tipe)
            if r.json()["message"] != "Succes":
                failures.append(r.text)

    def bulk():
        r = post("/api/generatornumbernight", token)
        if r.json()["message"] != "Succes":
            failures.append(r.text)

    def reach(seq):
        deadline = time.time() + 60
        while int(cli("history-head").stdout.split(":")[0]) < seq and time.time() < deadline:
            time.sleep(0.01)

    workers = [threading.Thread(target=saves, args=("prize1",)),
               threading.Thread(target=saves, args=("prize2",)), threading.Thread(target=bulk)]
    for w in workers:
        w.start()
    try:
        reach(start + 20)
        taken = cli("backup", str(tmp_path / "b"))
    finally:
        reach(start + 400)  # the bulk run's 300 dates and more saves after the dump
        stop.set()
        for w in workers:
            w.join()
    assert taken.returncode == 0, taken.stderr
    assert not failures
    seq = int(manifest(tmp_path / "b")["head"].split(":")[0])
    end = int(cli("history-head").stdout.split(":")[0])
    assert start < seq < end  # taken while changes were being written

    restored = run_admin(target, "restore", str(tmp_path / "b"), cwd=tmp_path)
    assert restored.returncode == 0, restored.stdout + restored.stderr
    verify = run_admin(target, "verify-history", cwd=tmp_path)
    assert verify.returncode == 0 and verify.stdout.startswith(f"intact: {seq} entries")
    m = manifest(tmp_path / "b")
    assert m["rows"] == {t: len(rows.splitlines()) for t, rows in tables(svc, TARGET).items()}


def test_restore_of_a_folder_without_a_manifest(server, cli, tmp_path):
    r = cli("restore", str(tmp_path))
    assert r.returncode == 1 and "manifest.json" in r.stderr
