"""The database side under faults, against a MariaDB of this module's own
(it is blocked, frozen, killed and started again here): no write answered
"Succes" is lost, a store out of reach gets failure replies within seconds,
service comes back by itself, and a bad port is refused at start."""

import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pymysql
import pytest

from conftest import (ROOT, Server, _bash_services, connect_db, login, make_admin, post,
                      reset, save_admin, scalar)

# Short limits: a frozen store costs a request a few seconds here.
SHORT = {"VEXO4D_DB_CONNECT_TIMEOUT": "1", "VEXO4D_DB_READ_TIMEOUT": "2",
         "VEXO4D_DB_WRITE_TIMEOUT": "2", "VEXO4D_DB_POOL_WAIT": "2"}


@pytest.fixture(scope="module")
def own():
    folder = tempfile.mkdtemp(prefix="vexo4d-dbfaults-")
    settings = _bash_services("services_start", folder)
    settings["folder"] = folder
    restarted = []
    settings["restarted"] = restarted
    try:
        yield settings
    finally:
        for proc in restarted:
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=60)
        subprocess.run(["bash", "-c", f"source '{ROOT}/scripts/lib/services.sh'"
                        f" && services_stop '{folder}'"], check=False)
        shutil.rmtree(folder, ignore_errors=True)


def settings_of(own):
    return {k: v for k, v in own.items() if k not in ("folder", "restarted")}


@pytest.fixture
def run_server(own):
    started = []

    def start(**env):
        srv = Server(settings_of(own), env=env).start()
        started.append(srv)
        return srv
    yield start
    for srv in started:
        srv.stop()


def root_session(own):
    return pymysql.connect(unix_socket=own["VEXO_DB_SOCKET"], user="root",
                           database=own["DB_NAME"], autocommit=True)


def mariadb_pid(own):
    return int(pathlib.Path(own["folder"], "mysql.pid").read_text())


def signed_in(name="boss"):
    r = login(name, "pw")
    assert r.status_code == 200, r.text
    return r.json()["token"]


def open_server_transactions(root, own):
    return scalar(root, "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN"
                        " information_schema.processlist p ON p.id = t.trx_mysql_thread_id"
                        " WHERE p.user = %s", (own["DB_USER"],))


# Before any test starts a server of its own: these never listen.
@pytest.mark.parametrize("env, want", [
    ({"DB_PORT": ""}, "DB_PORT is empty"),
    ({"DB_PORT": "33o6"}, 'DB_PORT: "33o6" is not a whole number from 1 to 65535'),
    ({"DB_PORT": "70000"}, 'DB_PORT: "70000" is not a whole number'),
    ({"VEXO4D_DB_READ_TIMEOUT": "0"}, 'VEXO4D_DB_READ_TIMEOUT: "0" is not a whole number'),
    ({"VEXO4D_DB_POOL_WAIT": "5s"}, 'VEXO4D_DB_POOL_WAIT: "5s" is not a whole number'),
])
def test_bad_database_settings_end_the_start(own, env, want):
    s = Server(settings_of(own), env=env)
    try:
        s.start(wait=False)
        assert s.wait_exit() == 2
        assert want in s.log()
    finally:
        s.stop()


def test_login_burst_under_a_commit_block_loses_no_acknowledged_write(own, run_server):
    # Logins are stamped in batches, each in a transaction of its own that
    # commits while the next batch runs. A backup's commit block holds those
    # commits, so batches of fresh accounts pile up; each wave below forms
    # one such batch: a first login waits on a held row lock (and then fails
    # on its too long address) while two others queue behind it.
    reset(settings_of(own))
    waves = 6
    make_admin(own, "boss", "pw")
    for k in range(waves):
        make_admin(own, f"lead{k}", "pw")
        make_admin(own, f"user{k}a", "pw")
        make_admin(own, f"user{k}b", "pw")
    # Commits wait out the block (no read limit ends them); a batch beyond
    # the open ones waits two seconds for a place.
    run_server(VEXO4D_DB_POOL_WAIT="2", VEXO4D_DB_READ_TIMEOUT="30")
    token = signed_in()
    root = root_session(own)
    futures = {}
    with concurrent.futures.ThreadPoolExecutor(3 * waves) as pool:
        root.cursor().execute("BACKUP STAGE START")
        root.cursor().execute("BACKUP STAGE BLOCK_COMMIT")
        try:
            for k in range(waves):
                holder = connect_db(own)
                holder.autocommit(False)
                holder.cursor().execute(
                    "SELECT username FROM tbl_admin WHERE username = %s FOR UPDATE", (f"lead{k}",))
                pool.submit(login, f"lead{k}", "pw", "x" * 101)
                deadline = time.time() + 3
                while time.time() < deadline and scalar(
                        root, "SELECT COUNT(*) FROM information_schema.innodb_trx"
                              " WHERE trx_state = 'LOCK WAIT'") == 0:
                    time.sleep(0.05)
                for name in (f"user{k}a", f"user{k}b"):
                    futures[name] = pool.submit(login, name, "pw", f"192.0.2.{k}", f"Zone/{k}")
                time.sleep(0.3)
                holder.rollback()
                holder.close()
                time.sleep(0.3)
        finally:
            root.cursor().execute("BACKUP STAGE END")
        answers = {name: f.result(timeout=60) for name, f in futures.items()}

    saved = [f"after{i}" for i in range(12)
             if save_admin(token, f"after{i}", timeout=30).json()["message"] == "Succes"]
    assert saved, "no save answered Succes"
    other = connect_db(own)
    for name in saved:
        assert scalar(other, "SELECT COUNT(*) FROM tbl_admin WHERE username = %s", (name,)) == 1, \
            f"{name} answered Succes but is not stored"
    for name, r in answers.items():
        if r.status_code == 200:
            k = name[4:-1]
            assert scalar(other, "SELECT ipaddress FROM tbl_admin WHERE username = %s",
                          (name,)) == f"192.0.2.{k}", f"{name} signed in but is not stamped"
        else:
            assert r.status_code == 500, (name, r.status_code, r.text)
    assert open_server_transactions(root, own) == 0
    other.close()
    root.close()


def timed(f, *args, **kw):
    start = time.monotonic()
    r = f(*args, **kw)
    return r, time.monotonic() - start


def assert_failures_within_seconds(token, tag):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        logins = [pool.submit(timed, login, "tester", "pw") for _ in range(4)]
        saves = [pool.submit(timed, save_admin, token, f"{tag}{i}", timeout=30) for i in range(4)]
        for f in logins:
            r, took = f.result(timeout=30)
            # An outage is no wrong password: the reply says what failed.
            assert r.status_code == 500, r.text
            assert "Not Found" not in r.text
            assert took < 8, took
        for f in saves:
            r, took = f.result(timeout=30)
            assert r.status_code == 500, r.text
            assert took < 8, took


def assert_served_again(token, own, name):
    assert login("tester", "pw").status_code == 200
    assert save_admin(token, name, timeout=30).json()["message"] == "Succes"
    other = connect_db(own)
    assert scalar(other, "SELECT COUNT(*) FROM tbl_admin WHERE username = %s", (name,)) == 1
    other.close()


def freeze(own, pid):
    """Stops the database. kill() returns once the signal is queued: one of its
    threads takes it when it next runs and only then stops the rest, so until
    every thread shows stopped, queries may still be answered."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.time() + 10
    while not all_stopped(pid):
        assert time.time() < deadline, "the database did not stop within 10 s"
        time.sleep(0.001)
    return lambda: os.kill(pid, signal.SIGCONT)


def all_stopped(pid):
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            state = (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        if state not in ("T", "t", "Z", "X"):  # stopped, or ended meanwhile
            return False
    return True


def gone(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return True
    return state in ("Z", "X")


def kill(own, pid):
    """Kills the database; the returned call starts it again as it was started."""
    command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    os.kill(pid, signal.SIGKILL)
    deadline = time.time() + 10
    while not gone(pid) and time.time() < deadline:
        time.sleep(0.05)
    assert gone(pid)

    def start_again():
        own["restarted"].append(subprocess.Popen(
            command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True))
        deadline = time.time() + 60
        while True:
            try:
                root_session(own).close()
                return
            except pymysql.err.OperationalError:
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
    return start_again


@pytest.mark.parametrize("fault", [freeze, kill], ids=["frozen", "stopped"])
def test_database_out_of_reach_answers_failures_within_seconds_then_serves_again(
        own, run_server, fault):
    reset(settings_of(own))
    make_admin(own, "tester", "pw")
    run_server(**SHORT)
    token = signed_in("tester")
    bring_back = fault(own, mariadb_pid(own))
    try:
        assert_failures_within_seconds(token, "during")
    finally:
        bring_back()
    assert_served_again(token, own, "after")


DRAW_SAVE = {"sdata": "New", "page": "draw", "idrecord": 0, "tanggal": "2024-05-01"}


@pytest.mark.parametrize("enforce,json_lines", [(False, False), (True, False), (True, True)],
                         ids=["open", "enforce", "enforce-json"])
def test_a_failed_statement_shows_its_text_only_under_open(own, run_server, enforce, json_lines):
    """A table the request needs is renamed away, for a list and for a save:
    under open the 500 carries the database's text, as it always did; under
    enforce a short text with a reference, which the server's log line holds
    with the database's text."""
    svc = settings_of(own)
    reset(svc)
    make_admin(own, "tester", "pw")
    root = root_session(own)
    with root.cursor() as cur:
        cur.execute("INSERT INTO tbl_admingroup (idadmin, ruleadmingroup)"
                    " VALUES ('superadmin', '*')")
    srv = run_server(**({"VEXO4D_ACCESS": "enforce"} if enforce else {}),
                     **({"VEXO4D_LOG_FORMAT": "json"} if json_lines else {}))
    token = signed_in("tester")
    for path, body, table in [("/api/vexoday", {}, "tbl_trx_vexo4d_day"),
                              ("/api/savevexonight", DRAW_SAVE, "tbl_history")]:
        mark = srv.mark()
        with root.cursor() as cur:
            cur.execute(f"RENAME TABLE {table} TO {table}_away")
        try:
            r = post(path, token, body)
        finally:
            with root.cursor() as cur:
                cur.execute(f"RENAME TABLE {table}_away TO {table}")
        text = f"Table '{svc['DB_NAME']}.{table}' doesn't exist"
        assert r.status_code == 500, (path, r.text)
        assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        if not enforce:
            assert r.text == text
            continue
        if json_lines:
            # The reference is the request's id, which its json line names.
            assert r.text == f"Internal Server Error (ref {r.headers['X-Request-Id']})"
            lines = [json.loads(line) for line in srv.log_since(mark).splitlines()]
            mine = [line for line in lines if line.get("request_id") == r.headers["X-Request-Id"]]
            assert len(mine) == 1 and mine[0]["level"] == "error", lines
            assert text in mine[0]["error"] and mine[0]["route"] == path, mine
            continue
        shown = re.fullmatch(r"Internal Server Error \(ref ([0-9a-f]{8})\)", r.text)
        assert shown, r.text
        lines = [line for line in srv.log_since(mark).splitlines()
                 if f"ref {shown[1]}: " in line]
        assert len(lines) == 1 and text in lines[0] and path in lines[0], srv.log_since(mark)
    # Served again once the tables are back.
    assert post("/api/savevexonight", token, DRAW_SAVE).json()["message"] == "Succes"
    assert post("/api/vexoday", token).status_code == 200
    root.close()
