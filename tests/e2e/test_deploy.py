"""The files of deploy/ as the tools that read them on a host take them, with
no systemd, nginx, MariaDB or Redis service running: the unit's sandbox and
syntax (systemd-analyze), the nginx site with a certificate made here
(nginx -t), MariaDB's options (mariadbd reads them), and Redis's file (a
redis-server of this test runs with it)."""

import pathlib
import re
import shutil
import subprocess
import time

import pytest
import redis

from conftest import BIN, ROOT, free_port

DEPLOY = ROOT / "deploy"
UNIT = DEPLOY / "vexo4d-backend.service"


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


def test_unit_sandbox_exposure_is_at_most_2():
    r = run("systemd-analyze", "security", "--offline=true", "--no-pager", str(UNIT))
    m = re.search(r"Overall exposure level for vexo4d-backend\.service: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) <= 2.0, r.stdout


def test_unit_verifies_without_a_word(tmp_path):
    # verify wants the program to exist: the unit is checked as it stands,
    # with only its install folder moved to one holding the built server.
    (tmp_path / "bin").mkdir()
    shutil.copy(BIN, tmp_path / "bin" / "vexo4d-backend")
    text = UNIT.read_text()
    assert "ExecStart=/opt/vexo4d-backend/bin/vexo4d-backend\n" in text
    unit = tmp_path / "vexo4d-backend.service"
    unit.write_text(text.replace("ExecStart=/opt/vexo4d-backend", f"ExecStart={tmp_path}"))
    r = run("systemd-analyze", "verify", str(unit))
    assert (r.returncode, r.stdout + r.stderr) == (0, "")


def test_nginx_site_is_accepted_with_a_test_certificate(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    r = run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
            "-subj", "/CN=lottery.example.org", "-keyout", str(key), "-out", str(cert))
    assert r.returncode == 0, r.stderr
    site = (DEPLOY / "nginx" / "vexo4d-backend.conf").read_text()
    for path, ours in [("/etc/ssl/vexo4d-backend/fullchain.pem", cert),
                       ("/etc/ssl/vexo4d-backend/privkey.pem", key)]:
        assert path in site
        site = site.replace(path, str(ours))
    (tmp_path / "site.conf").write_text(site)
    temps = "".join(f"    {kind}_temp_path {tmp_path}/{kind};\n"
                    for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
    (tmp_path / "nginx.conf").write_text(
        f"pid {tmp_path}/nginx.pid;\nerror_log stderr;\nevents {{}}\n"
        f"http {{\n{temps}    access_log off;\n    include {tmp_path}/site.conf;\n}}\n")
    r = run("nginx", "-t", "-p", str(tmp_path), "-c", str(tmp_path / "nginx.conf"), "-e", "stderr")
    assert r.returncode == 0 and "test is successful" in r.stderr, r.stderr


def test_mariadb_options_are_read():
    r = run("mariadbd", f"--defaults-file={DEPLOY / 'mariadb' / '60-vexo4d-backend.cnf'}",
            "--user=root", "--help", "--verbose")
    assert r.returncode == 0, r.stderr
    options = dict(re.findall(r"^([a-z0-9-]+) +(\S+)$", r.stdout, re.M))
    assert options["bind-address"] == "127.0.0.1"
    assert options["innodb-flush-log-at-trx-commit"] == "1"
    assert options["character-set-server"] == "utf8mb4"


def test_redis_serves_with_its_file(tmp_path):
    port = free_port()
    conf = (DEPLOY / "redis" / "vexo4d-backend.conf").read_text()
    assert "requirepass CHANGE-ME" in conf
    (tmp_path / "redis.conf").write_text(conf.replace("CHANGE-ME", "a-test-secret")
                                         .replace("port 6379", f"port {port}")
                                         + f"dir {tmp_path}\n")
    proc = subprocess.Popen(["redis-server", str(tmp_path / "redis.conf")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        client = redis.Redis(host="127.0.0.1", port=port, password="a-test-secret")
        for _ in range(100):
            try:
                client.ping()
                break
            except redis.ConnectionError:
                assert proc.poll() is None, proc.stdout.read().decode()
                time.sleep(0.05)
        assert client.config_get("save") == {"save": ""}
        assert client.config_get("maxmemory-policy") == {"maxmemory-policy": "noeviction"}
        with pytest.raises(redis.ResponseError, match="WRONGPASS"):
            redis.Redis(host="127.0.0.1", port=port, password="wrong").ping()
    finally:
        proc.terminate()
        proc.wait(timeout=30)
