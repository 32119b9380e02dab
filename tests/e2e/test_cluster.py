"""The servers behind nginx on a three-node Galera cluster, with Redis behind
three Sentinels (scripts/cluster, each node in a network namespace of its
own), seen from outside: through the balancer, and by reading each database
node. Nodes are killed (SIGKILL) and cut off while saves go on; what a server
acknowledged must be on every node that serves afterwards and in the history.

Needs root and `ip netns`, Galera and nginx; run by tests/e2e/cluster-run in a
network namespace of its own (nothing leaves it). Takes a few minutes."""

import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pymysql
import pytest
import requests

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "cluster"
ADMIN_BIN = os.environ.get("VEXO_ADMIN_BIN",
                           str(pathlib.Path(os.environ.get("VEXO_BIN", ROOT / "build" /
                                                           "vexo4d-backend")).parent /
                               "vexo4d-admin"))
NET = "10.232.0"
NODES = {"g1": f"{NET}.11", "g2": f"{NET}.12", "g3": f"{NET}.13"}
SERVERS = {"v1": f"{NET}.41", "v2": f"{NET}.42", "v3": f"{NET}.43"}
BALANCER = f"http://{NET}.50"
SENTINEL = (f"{NET}.31", 26379)
PASSWORD = "cluster-secret"


def _usable():
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    for tool in ("ip", "nginx", "mariadbd", "redis-server", "rsync"):
        if shutil.which(tool) is None:
            return f"`{tool}` is not installed"
    if not pathlib.Path("/usr/lib/galera/libgalera_smm.so").exists():
        return "galera-4 is not installed"
    return None


class Cluster:
    def __init__(self, folder):
        self.dir = folder
        self.env = dict(os.environ, VEXO_CLUSTER_DIR=str(folder), VEXO_CLUSTER_TAG="vxt")

    def run(self, *args, timeout=300):
        r = subprocess.run([str(SCRIPT), *args], env=self.env, capture_output=True, text=True,
                           timeout=timeout)
        assert r.returncode == 0, f"scripts/cluster {' '.join(args)}: {r.stdout}{r.stderr}"
        return r.stdout

    def settings(self):
        out = {}
        for line in (self.dir / "cluster.env").read_text().splitlines():
            key, _, value = line.partition("=")
            out[key] = value
        return out

    def root(self, node):
        """The node's own root account, over its socket: it works while the
        node's network is cut."""
        return pymysql.connect(unix_socket=str(self.dir / node / "mysqld.sock"), user="root",
                               database="vexo4d", autocommit=True, read_timeout=20)

    def rows(self, node, sql, args=()):
        conn = self.root(node)
        try:
            with conn.cursor() as cur:
                cur.execute(sql, args)
                return cur.fetchall()
        finally:
            conn.close()

    def status(self, node, name):
        rows = self.rows(node, "SHOW STATUS LIKE %s", (name,))
        return rows[0][1] if rows else ""

    def verify_history(self, node):
        s = self.settings()
        env = {"PATH": os.environ.get("PATH", ""), "DB_HOST": NODES[node], "DB_PORT": "3306",
               "DB_USER": s["DB_USER"], "DB_PASS": s["DB_PASS"], "DB_NAME": s["DB_NAME"]}
        return subprocess.run([ADMIN_BIN, "verify-history"], env=env, capture_output=True,
                              text=True, timeout=60, cwd="/")


def wait_until(what, check, limit):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, f"not within {limit} s: {what}"
        time.sleep(0.25)


def post(base, path, token=None, body=None, timeout=30):
    with requests.Session() as s:
        s.trust_env = False
        headers = {"Authorization": "Bearer " + token} if token else {}
        return s.post(base + path, json=body if body is not None else {}, headers=headers,
                      timeout=timeout)


def get(base, path, timeout=5):
    with requests.Session() as s:
        s.trust_env = False
        return s.get(base + path, timeout=timeout)


def answers(base, path, *args, **kw):
    try:
        return post(base, path, *args, **kw)
    except requests.RequestException:
        return None


@pytest.fixture(scope="module")
def cluster():
    reason = _usable()
    if reason:
        pytest.skip(reason)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vexo4d-cluster-"))
    c = Cluster(folder)
    try:
        c.run("start")
        s = c.settings()
        conn = pymysql.connect(host=NODES["g1"], port=3306, user=s["DB_USER"],
                               password=s["DB_PASS"], database=s["DB_NAME"], autocommit=True)
        with conn.cursor() as cur:
            cur.execute("INSERT INTO tbl_admin (username, password, idadmin, name, statuslogin,"
                        " joindate, createadmin, createdateadmin) VALUES ('tester', MD5(%s),"
                        " 'superadmin', 'tester', 'Y', NOW(), 'system', NOW())", (PASSWORD,))
        conn.close()
        yield c
    finally:
        # VEXO_CLUSTER_KEEP=1 leaves it running to be looked at (scripts/cluster status).
        if os.environ.get("VEXO_CLUSTER_KEEP") != "1":
            subprocess.run([str(SCRIPT), "stop"], env=c.env, capture_output=True, timeout=300)
            shutil.rmtree(folder, ignore_errors=True)


def login(base=BALANCER):
    r = post(base, "/api/login", body={"username": "tester", "password": PASSWORD,
                                       "ipaddress": "10.0.0.1", "timezone": "Asia/Jakarta"})
    assert r.status_code == 200, r.text
    return r.json()["token"]


def register(base, token, date, timeout=30):
    r = answers(base, "/api/savevexoday", token,
                {"sdata": "New", "page": "draw", "idrecord": 0, "tanggal": date}, timeout=timeout)
    if r is None or r.status_code != 200:
        return None
    return r.json().get("message")


def listed(base, token):
    r = post(base, "/api/vexoday", token)
    assert r.status_code == 200, r.text
    return {rec["vexoday_date"]: rec["vexoday_id"] for rec in (r.json()["record"] or [])}


def dates_on(cluster, node):
    return {str(d) for (d,) in cluster.rows(node, "SELECT datevexo4dday FROM tbl_trx_vexo4d_day")}


def in_use(base=BALANCER):
    """The node the server that answers writes through, by name. Asked once per
    choice: after a node's return, servers may for a while use different nodes."""
    ip = get(base, "/readyz").json()["database_node"].split(":")[0]
    return next(n for n, node_ip in NODES.items() if node_ip == ip)


def intact_everywhere(cluster, nodes):
    for node in nodes:
        r = cluster.verify_history(node)
        assert r.returncode == 0 and r.stdout.startswith("intact"), (node, r.stdout, r.stderr)


def test_concurrent_saves_through_several_servers(cluster):
    token = login()
    servers = [f"http://{ip}:7071" for ip in SERVERS.values()]
    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        # Distinct dates through every server at once: each its own row.
        distinct = [f"2021-{m:02d}-{d:02d}" for m in (1, 2, 3) for d in range(1, 9)]
        said = list(pool.map(lambda i: register(servers[i % 3], token, distinct[i]),
                             range(len(distinct))))
        assert said == ["Succes"] * len(distinct)
        # One date from twelve requests at once: one row, the rest told so.
        same = list(pool.map(lambda i: register(servers[i % 3], token, "2021-06-15"), range(12)))
        assert sorted(same) == ["Duplicate Entry"] * 11 + ["Succes"]
        # Two bulk runs through two servers: each date once.
        runs = list(pool.map(lambda b: answers(b, "/api/generatornumber", token, timeout=120),
                             servers[:2]))
        assert all(r is not None and r.status_code == 200 for r in runs), runs
    rows = cluster.rows("g1", "SELECT datevexo4dday, COUNT(*), COUNT(DISTINCT idvexo4dday)"
                              " FROM tbl_trx_vexo4d_day GROUP BY datevexo4dday")
    assert all(n == 1 for _, n, _ in rows)
    ids = [i for (i,) in cluster.rows("g1", "SELECT idvexo4dday FROM tbl_trx_vexo4d_day")]
    assert len(ids) == len(set(ids))
    ours = listed(BALANCER, token)
    assert set(distinct) | {"2021-06-15"} <= set(ours)
    intact_everywhere(cluster, NODES)


def test_a_save_through_one_server_is_in_the_next_list_of_another(cluster):
    token = login()
    servers = [f"http://{ip}:7071" for ip in SERVERS.values()]
    for i, date in enumerate(["2021-07-01", "2021-07-02", "2021-07-03"]):
        for s in servers:
            assert date not in listed(s, token)
        assert register(servers[i], token, date) == "Succes"
        for s in servers:
            assert date in listed(s, token)


def saves_under_load(token, dates, seconds, during):
    """Registers `dates` through the balancer, four at a time, with a sign-in
    now and then, for at most `seconds`; `during` runs once the first saves
    are acknowledged. The dates answered Succes."""
    acked = []
    pending = iter(dates)
    deadline = time.monotonic() + seconds

    def worker(k):
        done = []
        for n, date in enumerate(pending):
            if time.monotonic() > deadline:
                break
            if register(BALANCER, token, date, timeout=20) == "Succes":
                done.append(date)
            if n % 5 == k:
                answers(BALANCER, "/api/login", body={"username": "tester",
                                                      "password": PASSWORD,
                                                      "ipaddress": "10.0.0.1",
                                                      "timezone": "Asia/Jakarta"}, timeout=20)
        return done

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(worker, k) for k in range(4)]
        time.sleep(2)
        during()
        for f in futures:
            acked += f.result(timeout=seconds + 60)
    return acked


def node_lost_under_load(cluster, how, year):
    """Registers `year`'s dates through the balancer while the Galera node in
    use is lost (`how`: scripts/cluster kill or cut); that node, and the dates
    answered Succes."""
    token = login()
    victim = in_use()
    dates = [f"{year}-{m:02d}-{d:02d}" for m in range(1, 13) for d in range(1, 29)]
    acked = saves_under_load(token, dates, 20, lambda: cluster.run(how, victim))
    assert len(acked) > 10
    return victim, acked


def test_the_galera_node_in_use_killed_under_load(cluster):
    victim, acked = node_lost_under_load(cluster, "kill", 2022)
    # Every server answers again, on another node.
    for ip in SERVERS.values():
        wait_until(f"{ip} ready", lambda: get(f"http://{ip}:7071", "/readyz").status_code == 200,
                   30)
        assert in_use(f"http://{ip}:7071") != victim
    survivors = [n for n in NODES if n != victim]
    for node in survivors:
        assert set(acked) <= dates_on(cluster, node), node
    intact_everywhere(cluster, survivors)
    # The node comes back and catches up.
    cluster.run("revive", victim)
    assert set(acked) <= dates_on(cluster, victim)
    intact_everywhere(cluster, [victim])


def sentinel_primary():
    import redis as redis_client
    r = redis_client.Redis(*SENTINEL, socket_timeout=2)
    try:
        return r.execute_command("SENTINEL", "get-master-addr-by-name", "vexo4d")[0].decode()
    finally:
        r.close()


def test_the_redis_primary_killed(cluster):
    token = login()
    servers = [f"http://{ip}:7071" for ip in SERVERS.values()]
    old = sentinel_primary()
    for s in servers:
        listed(s, token)  # each keeps a copy
    assert register(BALANCER, token, "2023-01-10") == "Succes"
    cluster.run("kill", "r1" if old.endswith(".21") else "r2")
    wait_until("a new primary", lambda: sentinel_primary() != old, 60)
    # Lists answer again without a restart, none older than the save.
    for s in servers:
        wait_until(f"{s} lists", lambda: getattr(answers(s, "/api/vexoday", token, timeout=5),
                                                 "status_code", 0) == 200, 30)
        assert "2023-01-10" in listed(s, token)
    assert register(BALANCER, token, "2023-01-11") == "Succes"
    for s in servers:
        assert "2023-01-11" in listed(s, token)
        assert get(s, "/readyz").json()["redis_primary"].split(":")[0] == sentinel_primary()


def test_one_server_killed_the_balancer_answers_through_the_others(cluster):
    token = login()
    cluster.run("kill", "v2")
    for i in range(12):
        assert post(BALANCER, "/api/vexoday", token).status_code == 200
        assert register(BALANCER, token, f"2023-02-{i + 1:02d}") == "Succes"
    cluster.run("revive", "v2")


def test_a_cut_off_node_refuses_writes_and_loses_no_acknowledged_one(cluster):
    victim, acked = node_lost_under_load(cluster, "cut", 2024)
    # The minority node refuses writes (and reads) once it knows.
    wait_until("the cut node not ready", lambda: cluster.status(victim, "wsrep_ready") == "OFF",
               30)
    with pytest.raises(pymysql.err.OperationalError) as refused:
        cluster.rows(victim, "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday) VALUES"
                             " (999999, '2024-12-31')")
    assert refused.value.args[0] == 1047
    survivors = [n for n in NODES if n != victim]
    for node in survivors:
        assert set(acked) <= dates_on(cluster, node), node
    cluster.run("mend", victim)
    wait_until("the node synced again",
               lambda: cluster.status(victim, "wsrep_local_state_comment") == "Synced", 60)
    assert set(acked) <= dates_on(cluster, victim)
    assert "2024-12-31" not in dates_on(cluster, victim)
    intact_everywhere(cluster, NODES)
