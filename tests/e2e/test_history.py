"""The history of changes: every save through the routes is an entry with its
actor and its values before and after, read back through /api/history; the
chain and the rows are checked by `vexo4d-admin verify-history` (and by the
script README gives auditors), which names what was changed outside the
server; a change whose entry cannot be written is not made; saves through two
server processes at once form one chain without gaps."""

import json
import os
import pathlib
import re
import subprocess
import threading

import pytest

from conftest import (ROOT, connect_db, enter, login, make_admin, md5, post, register, reset,
                      save_admin, save_rule, scalar)
from test_two_servers import _post, namespaces, two  # noqa: F401 (fixtures)

HEAD = re.compile(r"^(\d+):([0-9a-f]{64})$")


def history(token, **body):
    r = post("/api/history", token, body)
    assert r.status_code == 200, r.text
    return r.json()


def entries(token, **body):
    return history(token, limit=500, **body)["record"] or []


def day_id(db, date):
    return scalar(db, "SELECT idvexo4dday FROM tbl_trx_vexo4d_day WHERE datevexo4dday = %s",
                  (date,))


def readme_script():
    """The auditor's script, as README gives it."""
    text = pathlib.Path(ROOT, "README.md").read_text()
    section = text[text.index("### Recomputing the chain"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def readme_dump():
    """The auditor's dump command, as README gives it (without the script's runs)."""
    text = pathlib.Path(ROOT, "README.md").read_text()
    section = text[text.index("### Recomputing the chain"):]
    block = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    return "".join(line for line in block.splitlines(keepends=True)
                   if not line.startswith("python3 "))


def dump_history(svc, folder):
    """Runs README's dump in `folder` beside a .env as scripts/run writes it;
    the dump's path."""
    (folder / ".env").write_text("# Written by scripts/run; edit freely.\n" + "".join(
        f"{k}={svc[k]}\n" for k in ("DB_USER", "DB_PASS", "DB_HOST", "DB_PORT", "DB_NAME")))
    env = {"PATH": os.environ.get("PATH", ""), "HOME": os.environ.get("HOME", "/root")}
    subprocess.run(["bash", "-c", readme_dump()], cwd=folder, env=env, capture_output=True)
    return folder / "history.tsv"


def audit(tmp_path, dump, *head):
    script = tmp_path / "chain.py"
    script.write_text(readme_script())
    return subprocess.run(["/usr/bin/python3", str(script), str(dump), *head],
                          capture_output=True, text=True)


def test_each_route_writes_its_entry_and_the_history_verifies(token, server, db, svc, cli,
                                                              tmp_path):
    empty = history(token)
    assert (empty["status"], empty["message"], empty["record"]) == (200, "Data Not Found", None)
    # The first change that meets rows older than the history writes their
    # baseline, and keeps it even when the change itself does nothing.
    assert enter(token, "day", 999999, "1").json()["message"] == "Failed"
    assert [(e["actor"], e["action"]) for e in entries(token)] == [("baseline", "baseline")]

    assert register(token, "day", "2024-05-05").json()["message"] == "Succes"
    ident = day_id(db, "2024-05-05")
    assert enter(token, "day", ident, "1234").json()["message"] == "Succes"
    assert enter(token, "day", ident, "4321").json()["message"] == "Succes"
    assert register(token, "night", "2024-05-06").json()["message"] == "Succes"
    # A name with the characters the canonical form escapes.
    odd = 'Ann "A" \\ tab\there é 🎲'
    assert save_admin(token, "ann", "New", password="first-pw", nama=odd,
                      rule="superadmin").json()["message"] == "Succes"
    assert save_admin(token, "ann", "Edit", password="second-pw", nama="Ann B", rule="superadmin",
                      status="N").json()["message"] == "Succes"
    assert save_admin(token, "ann", "Edit", password="", nama="Ann C",
                      rule="superadmin").json()["message"] == "Succes"
    assert save_rule(token, "clerks", "New").json()["message"] == "Succes"
    assert save_rule(token, "clerks", "Edit", rule="prize").json()["message"] == "Succes"
    # Outcomes that change nothing write nothing.
    assert register(token, "day", "2024-05-05").json()["message"] == "Duplicate Entry"
    assert save_rule(token, "nogroup", "Edit", rule="x").json()["message"] == "Failed"

    got = entries(token)
    assert [(e["seq"], e["actor"], e["kind"], e["key"], e["action"]) for e in reversed(got)] == [
        (1, "baseline", "admin", "tester", "baseline"),
        (2, "tester", "day", "2024-05-05", "register"),
        (3, "tester", "day", "2024-05-05", "prize"),
        (4, "tester", "day", "2024-05-05", "prize"),
        (5, "tester", "night", "2024-05-06", "register"),
        (6, "tester", "admin", "ann", "create"),
        (7, "tester", "admin", "ann", "edit"),
        (8, "tester", "admin", "ann", "edit"),
        (9, "tester", "rule", "clerks", "create"),
        (10, "tester", "rule", "clerks", "edit"),
    ]
    by_seq = {e["seq"]: e for e in got}
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}", e["at"]) for e in got)
    assert by_seq[2]["before"] is None and by_seq[2]["after"]["prize1"] == ""
    assert (by_seq[4]["before"]["prize1"], by_seq[4]["after"]["prize1"]) == ("1234", "4321")
    assert by_seq[4]["after"]["update"] == "tester" and by_seq[4]["after"]["id"] == str(ident)
    assert list(by_seq[4]["after"]) == ["date", "id", "prize1", "prize2", "prize3", "create",
                                        "createdate", "update", "updatedate"]
    # Accounts: the password only as a word, never its digest.
    assert by_seq[6]["after"]["name"] == odd and by_seq[6]["after"]["password"] == "set"
    assert (by_seq[7]["before"]["status"], by_seq[7]["after"]["status"]) == ("Y", "N")
    assert by_seq[7]["after"]["password"] == "changed" and "password" not in by_seq[8]["after"]
    assert (by_seq[10]["before"], by_seq[10]["after"]) == ({"group": "clerks", "rule": ""},
                                                           {"group": "clerks", "rule": "prize"})
    with db.cursor() as cur:
        cur.execute("SELECT * FROM tbl_history")
        stored = repr(cur.fetchall())
    for pw in ("first-pw", "second-pw", "secret"):
        assert md5(pw) not in stored and pw not in stored

    # Filters and paging.
    assert [e["seq"] for e in entries(token, kind="day", key="2024-05-05")] == [4, 3, 2]
    assert [e["seq"] for e in entries(token, kind="admin")] == [8, 7, 6, 1]
    page = history(token, kind="day", before=4, limit=1)
    assert page["message"] == "Success" and [e["seq"] for e in page["record"]] == [3]
    assert history(token, kind="rule", key="nobody")["record"] is None

    # Sign-ins stamp the account (last login, address, time zone, updater):
    # no change of the history, and no fault either.
    assert login("tester", "secret", ipaddress="10.9.9.9", timezone="UTC").status_code == 200
    assert len(entries(token)) == 10

    head = cli("history-head")
    assert head.returncode == 0 and HEAD.match(head.stdout.strip()), head
    assert head.stdout.strip() == f"10:{got[0]['hash']}"
    verify = cli("verify-history")
    assert verify.returncode == 0, verify.stdout + verify.stderr
    assert verify.stdout == f"intact: 10 entries, head {head.stdout.strip()}\n"
    assert cli("verify-history", "--expect-head", head.stdout.strip()).returncode == 0

    # The auditor's way: README's script over the dump README's command makes,
    # with and without a published head.
    dump = dump_history(svc, tmp_path)
    run = audit(tmp_path, dump)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip() == f"chain intact: 10 entries, head {head.stdout.strip()}"
    assert audit(tmp_path, dump, head.stdout.strip()).stdout == run.stdout
    assert audit(tmp_path, dump, f"8:{got[2]['hash']}").returncode == 0
    other = audit(tmp_path, dump, f"8:{got[0]['hash']}")
    assert other.returncode == 1 and "the published head 8:" in other.stderr


def test_a_bulk_run_writes_one_entry_per_date(token, server, cli):
    r = post("/api/generatornumber", token)
    assert r.json()["message"] == "Succes"
    got = entries(token, kind="day")
    assert len(got) == 300 and {e["action"] for e in got} == {"generate"}
    assert got[-1]["key"] == "2021-01-01" and got[0]["key"] == "2021-10-27"
    assert all(re.fullmatch(r"\d{4}", got[0]["after"][p]) for p in ("prize1", "prize2", "prize3"))
    assert cli("verify-history").stdout.startswith("intact: 301 entries")


@pytest.mark.parametrize("body, failed", [
    ({"kind": "week"}, ["Kind"]),
    ({"limit": 0}, ["Limit"]),
    ({"limit": 501, "before": -1}, ["Before", "Limit"]),
    ({"kind": "day", "limit": 500, "before": 7}, []),
])
def test_history_query_rules(token, server, body, failed):
    r = post("/api/history", token, body)
    if not failed:
        assert r.status_code == 200 and r.json()["status"] == 200
        return
    assert r.status_code == 400
    assert r.json() == {"message": "validation", "status": 400,
                        "record": [{"Field": f, "Tag": "required"} for f in failed]}


def test_history_body_that_cannot_be_read(token, server):
    r = post("/api/history", token, {"limit": "5"})
    assert r.status_code == 400 and r.json()["status"] == 400 and r.json()["record"] is None
    r = post("/api/history", token, data="not json",
             headers={"Content-Type": "application/json"})
    assert r.status_code == 400 and r.json()["record"] is None
    r = post("/api/history")
    assert r.status_code == 400 and "Missing or malformed JWT" in r.text


def _prize_history(token, db):
    """A date with prize 1 entered twice: seq 2 registers it, 3 and 4 enter."""
    assert register(token, "day", "2024-06-01").json()["message"] == "Succes"
    ident = day_id(db, "2024-06-01")
    for prize in ("1234", "4321"):
        assert enter(token, "day", ident, prize).json()["message"] == "Succes"
    return ident


@pytest.mark.parametrize("tamper, fault", [
    ("UPDATE tbl_trx_vexo4d_day SET prize1_vexo4dday = '9999'",
     'day "2024-06-01": prize1 is "9999", entry 4 says "4321"'),
    ("UPDATE tbl_history SET after_values = REPLACE(after_values, '4321', '9999') WHERE seq = 4",
     "entry 4: the hash "),
    ("UPDATE tbl_history SET actor = 'someone' WHERE seq = 3", "entry 3: the hash "),
    ("DELETE FROM tbl_history WHERE seq = 3", "entry 3: missing (after entry 2 comes entry 4)"),
    ("INSERT INTO tbl_admingroup (idadmin) VALUES ('planted')",
     'rule "planted": a row without history'),
    ("DELETE FROM tbl_trx_vexo4d_day", 'day "2024-06-01": no row, but entry 4 says it exists'),
    ("UPDATE tbl_history_head SET seq = 3", "head: the head row says 3:"),
])
def test_verify_names_a_change_made_outside_the_server(token, server, db, cli, tamper, fault):
    _prize_history(token, db)
    assert cli("verify-history").returncode == 0
    with db.cursor() as cur:
        cur.execute(tamper)
    verify = cli("verify-history")
    assert verify.returncode == 1, verify.stdout + verify.stderr
    assert fault in verify.stdout
    assert verify.stdout.splitlines()[-1].startswith("not intact: ")


def test_a_rewritten_end_of_the_chain_is_caught_by_the_published_head(token, server, db, cli,
                                                                     svc, tmp_path):
    ident = _prize_history(token, db)
    published = cli("history-head").stdout.strip()
    assert published.startswith("4:")
    # The last entry goes, its change is undone and the head is moved back: the
    # chain and the rows agree again, and only the published head tells.
    with db.cursor() as cur:
        cur.execute("DELETE FROM tbl_history WHERE seq = 4")
        cur.execute("UPDATE tbl_trx_vexo4d_day SET prize1_vexo4dday = '1234'")
        cur.execute("UPDATE tbl_history_head SET seq = 3,"
                    " hash = (SELECT hash FROM tbl_history WHERE seq = 3)")
    assert cli("verify-history").returncode == 0
    verify = cli("verify-history", "--expect-head", published)
    assert verify.returncode == 1
    assert f"head: expected {published}, but the history ends at 3:" in verify.stdout
    # An entry added after the published head does not hide it either.
    assert enter(token, "day", ident, "5555").json()["message"] == "Succes"
    verify = cli("verify-history", "--expect-head", published)
    assert verify.returncode == 1 and f"head: expected {published}, but entry 4 has hash" \
        in verify.stdout
    assert cli("verify-history", "--expect-head", "4:abc").returncode == 2
    # The auditor's script tells it too.
    assert audit(tmp_path, dump_history(svc, tmp_path), published).returncode == 1


def test_a_dump_that_failed_fails_the_audit(server, svc, tmp_path):
    dump = dump_history({**svc, "DB_PORT": "1"}, tmp_path)  # nothing listens there
    assert dump.read_text() == ""
    run = audit(tmp_path, dump)
    assert run.returncode == 1 and "no entries" in run.stderr


def test_rows_older_than_the_history_get_baseline_entries_at_start(server, svc, db, cli):
    reset(svc)
    make_admin(svc, "olduser", "pw")
    with db.cursor() as cur:
        cur.execute("INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES ('g', 'all')")
        cur.execute("INSERT INTO tbl_trx_vexo4d_night (id_vexo4dnight, date_vexo4dnight,"
                    " prize1_vexo4dnight) VALUES (1, '2020-02-02', '7777')")
    assert cli("verify-history").returncode == 1  # no history yet
    server.proc.terminate()
    server.proc.wait(timeout=10)
    server.start()
    verify = cli("verify-history")
    assert verify.returncode == 0 and verify.stdout.startswith("intact: 3 entries"), verify.stdout
    token = login("olduser", "pw").json()["token"]
    got = entries(token)
    assert [(e["actor"], e["action"], e["kind"], e["key"]) for e in reversed(got)] == [
        ("baseline", "baseline", "night", "2020-02-02"),
        ("baseline", "baseline", "admin", "olduser"),
        ("baseline", "baseline", "rule", "g")]
    assert got[-1]["after"]["prize1"] == "7777"


def test_the_first_administrator_made_by_the_command_is_recorded(server, svc, cli):
    reset(svc)
    made = cli("create-admin", "boss", VEXO4D_ADMIN_PASSWORD="boss-pw")
    assert made.returncode == 0, made.stderr
    verify = cli("verify-history")
    assert verify.returncode == 0 and verify.stdout.startswith("intact: 2 entries"), verify.stdout
    token = login("boss", "boss-pw").json()["token"]
    got = entries(token)
    assert [(e["actor"], e["kind"], e["key"], e["action"]) for e in reversed(got)] == [
        ("system", "admin", "boss", "create"), ("system", "rule", "superadmin", "create")]
    assert got[-1]["after"]["password"] == "set" and md5("boss-pw") not in json.dumps(got)
    # set-rules follows the console's rule: an entry when the text changes, none when it does not.
    for _ in range(2):
        assert cli("set-rules", "superadmin", "*\n# all").returncode == 0
    got = entries(token)
    assert [(e["kind"], e["action"], e["after"]["rule"]) for e in got[:-2]] == [
        ("rule", "edit", "*\n# all")]


@pytest.mark.parametrize("breakage, repair", [
    ("RENAME TABLE tbl_history TO tbl_history_away", "RENAME TABLE tbl_history_away TO tbl_history"),
    ("CREATE TRIGGER tbl_history_read_only BEFORE INSERT ON tbl_history FOR EACH ROW"
     " SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'history is read-only'",
     "DROP TRIGGER tbl_history_read_only"),
], ids=["dropped", "read-only"])
def test_a_change_whose_entry_cannot_be_written_is_not_made(token, server, db, cli, breakage,
                                                            repair):
    ident = _prize_history(token, db)
    with db.cursor() as cur:
        cur.execute(breakage)
    try:
        r = enter(token, "day", ident, "5555")
        assert r.status_code == 500 and "Succes" not in r.text
        assert register(token, "day", "2024-06-02").status_code == 500
        assert save_rule(token, "clerks", "New").status_code == 500
        assert post("/api/generatornumbernight", token).status_code == 500
    finally:
        with db.cursor() as cur:
            cur.execute(repair)
    assert scalar(db, "SELECT prize1_vexo4dday FROM tbl_trx_vexo4d_day") == "4321"
    assert scalar(db, "SELECT COUNT(*) FROM tbl_trx_vexo4d_day") == 1
    assert scalar(db, "SELECT COUNT(*) FROM tbl_trx_vexo4d_night") == 0
    assert scalar(db, "SELECT COUNT(*) FROM tbl_admingroup") == 0
    assert cli("verify-history").stdout.startswith("intact: 4 entries")
    assert enter(token, "day", ident, "5555").json()["message"] == "Succes"


def test_prize_entries_through_two_servers_form_one_chain(two, cli):
    a, b = two
    make_admin(a.svc, "tester", "secret")
    r = _post(a, "/api/login", body={"username": "tester", "password": "secret",
                                     "ipaddress": "10.0.0.1", "timezone": "UTC"})
    token = r.json()["token"]
    db = connect_db(a.svc)
    dates = ["2024-07-01", "2024-07-02"]
    for date in dates:
        r = _post(a, "/api/savevexoday", token, {"sdata": "New", "page": "draw", "idrecord": 0,
                                                  "tanggal": date})
        assert r.json()["message"] == "Succes", r.text
    idents = [day_id(db, date) for date in dates]
    answers = []

    def saver(srv, worker):
        for i in range(12):
            body = {"sdata": "Edit", "page": "draw", "idrecord": idents[i % 2],
                    "tipe": f"prize{1 + worker % 3}", "prize": f"{worker}{i:03d}"}
            answers.append(_post(srv, "/api/savegeneratorvexoday", token, body).json()["message"])

    # Six savers, three through each server, each with values of its own.
    threads = [threading.Thread(target=saver, args=(srv, w))
               for w, srv in enumerate((a, b, a, b, a, b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == ["Succes"] * 72

    verify = cli("verify-history")
    assert verify.returncode == 0 and verify.stdout.startswith("intact: 75 entries"), \
        verify.stdout
    with db.cursor() as cur:
        cur.execute("SELECT seq, record_key, before_values, after_values FROM tbl_history"
                    " ORDER BY seq")
        rows = cur.fetchall()
    db.close()
    assert [r[0] for r in rows] == list(range(1, 76))
    # In commit order: each entry starts where the one before it for the same
    # date left off.
    last = {}
    for _, key, before, after in rows[1:]:
        if key in last:
            assert json.loads(before) == json.loads(last[key])
        last[key] = after
