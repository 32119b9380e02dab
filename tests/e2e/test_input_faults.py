"""Input that used to get past the checks and fail late: an environment file
or key table that cannot be read or used, a draw date that is no date, and a
new account's name that could never sign in or would read back as another."""

import time

import pytest

from conftest import Server, _port_open, make_admin, post, run_admin, save_admin

YY = time.strftime("%y")
VALIDATION = '{"message":"validation","record":[{"Field":"%s","Tag":"required"}],"status":400}'


def keymap_text(without=""):
    """A valid key table (the built-in one is not needed: any table that keeps
    the rules will do), optionally with one mark of the alphabet swapped for
    the quote, which the alphabet otherwise leaves out."""
    alphabet = ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                " !#$%&'()*+,-./:;=?@[]^_{}~")
    if without:
        alphabet = alphabet.replace(without, '"')
    keys = [alphabet[i:] + alphabet[:i] for i in range(1, 151)]
    return alphabet + "\n" + "\n".join(keys) + "\n"


def start_fails(server, want):
    """The server ends before serving: status 2, the reason on standard error."""
    try:
        server.start(wait=False)
        assert server.wait_exit() == 2, server.log()
        assert want in server.log()
        assert not _port_open()
    finally:
        server.stop()


# --- start-up ------------------------------------------------------------------

def test_env_file_that_is_a_directory_stops_start_up(svc, tmp_path):
    s = Server(svc, dotenv=False)
    (s.dir / ".env").mkdir()
    start_fails(s, "Failed to load env file")

    (tmp_path / ".env").mkdir()
    r = run_admin(svc, "create-admin", "someone", password="pw", cwd=tmp_path)
    assert r.returncode == 2 and "Failed to load env file" in r.stderr


@pytest.mark.parametrize("case", ["no_equals_sign", "a_directory"])
def test_unusable_key_table_stops_start_up(svc, clean, db, tmp_path, case):
    if case == "no_equals_sign":
        path = tmp_path / "keys.txt"
        path.write_text(keymap_text(without="="))
        want = 'alphabet lacks "="'
    else:
        path = tmp_path
        want = "cannot read"
    start_fails(Server(svc, env={"VEXO4D_KEYMAP_FILE": str(path)}), want)

    r = run_admin(svc, "create-admin", "someone", password="pw",
                  env={"VEXO4D_KEYMAP_FILE": str(path)})
    assert r.returncode == 2 and want in r.stderr
    with db.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM tbl_admin")
        assert cur.fetchone()[0] == 0


# --- draw dates ------------------------------------------------------------------

DRAWS = {"day": ("/api/savevexoday", "tbl_trx_vexo4d_day", "idvexo4dday", "datevexo4dday",
                 "LISTVEXODAY_VEXO4D", "VEXO4D_LISTVEXODAY_API"),
         "night": ("/api/savevexonight", "tbl_trx_vexo4d_night", "id_vexo4dnight",
                   "date_vexo4dnight", "LISTVEXONIGHT_VEXO4D", "VEXO4D_LISTVEXONIGHT_API")}


@pytest.mark.parametrize("draw", DRAWS)
def test_a_date_that_is_no_date_is_a_validation_failure_and_keeps_the_counter(
        draw, token, server, db, rds):
    path, table, id_col, date_col, key, public = DRAWS[draw]
    assert post(path, token, {"sdata": "New", "page": "p", "tanggal": "2024-01-01"}).json()[
        "message"] == "Succes"
    for tanggal in ["hello", "2024-02-30", "2023-02-29", "2024-13-01", "0000-00-00",
                    "2024-01-01x", "2024-1-2", " 2024-01-03"]:
        rds.set(key, "kept")
        rds.set(public, "kept")
        r = post(path, token, {"sdata": "New", "page": "p", "idrecord": 0, "tanggal": tanggal})
        assert (r.status_code, r.text) == (400, VALIDATION % "Tanggal"), tanggal
        assert r.headers["Content-Type"] == "application/json"
        # Refused before any statement: no key deleted, no row, no number taken.
        assert (rds.get(key), rds.get(public)) == (b"kept", b"kept")
    with db.cursor() as cur:
        cur.execute("SELECT nmcounter, counter FROM tbl_counter")
        assert cur.fetchall() == ((table + time.strftime("%Y"), 1),)
        cur.execute(f"SELECT COUNT(*) FROM {table}")
        assert cur.fetchone()[0] == 1

    # A leap day is a date; the next registration takes the next number.
    assert post(path, token, {"sdata": "New", "page": "p", "tanggal": "2024-02-29"}).json()[
        "message"] == "Succes"
    with db.cursor() as cur:
        cur.execute(f"SELECT {id_col}, CAST({date_col} AS CHAR) FROM {table} ORDER BY {id_col}")
        assert cur.fetchall() == ((int(YY + "1"), "2024-01-01"), (int(YY + "2"), "2024-02-29"))


def test_a_bad_date_is_reported_with_the_other_missing_fields(token):
    r = post("/api/savevexoday", token, {"page": "p", "tanggal": "hello"})
    assert r.status_code == 400
    assert r.json()["record"] == [{"Field": "Sdata", "Tag": "required"},
                                  {"Field": "Tanggal", "Tag": "required"}]


# --- names of new accounts ---------------------------------------------------------

@pytest.mark.parametrize("name", ["ali==ce", "alice=", "bad|name", "caf\u00e9", "tab\there",
                                  "quote\"d", "new\nline"])
def test_a_new_account_name_that_cannot_sign_in_or_reads_back_shorter_is_refused(
        name, token, db, rds, svc):
    rds.set("LISTADMIN_VEXO4D_BACKEND", "kept")
    r = save_admin(token, name)
    assert (r.status_code, r.text) == (400, VALIDATION % "Username")
    assert rds.get("LISTADMIN_VEXO4D_BACKEND") == b"kept"
    with db.cursor() as cur:
        cur.execute("SELECT username FROM tbl_admin")
        assert cur.fetchall() == (("tester",),)

    # The admin command refuses the same names, for the same reason.
    r = run_admin(svc, "create-admin", name, password="pw")
    assert r.returncode == 1 and "vexo4d-admin: the name" in r.stderr


def test_an_account_stored_earlier_under_such_a_name_can_still_be_updated(token, db, svc):
    make_admin(svc, "ali==ce", "pw")
    r = save_admin(token, "ali==ce", sdata="Edit")
    assert r.status_code == 200 and r.json()["message"] == "Succes"
    # Names that read back whole are taken, "=" inside included.
    assert save_admin(token, "a=b c.d").json()["message"] == "Succes"
