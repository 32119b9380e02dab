"""The four list routes, coded br, gzip and deflate, on a cache miss and on a
cache hit: each body decodes with the stock decoders to the very reply an
uncoded request gets (the time aside), and a changed cached list is never
answered with the reply built from the text before it."""

import gzip
import json
import re
import time
import zlib

import brotli
import pytest
import requests

from conftest import BASE, auth, post, save_admin, save_rule

LISTS = {
    "/api/vexoday": "LISTVEXODAY_VEXO4D",
    "/api/vexonight": "LISTVEXONIGHT_VEXO4D",
    "/api/alladmin": "LISTADMIN_VEXO4D_BACKEND",
    "/api/alladminrule": "LISTADMINRULE_VEXO4D_BACKEND",
}
DECODE = {"br": brotli.decompress, "gzip": gzip.decompress, "deflate": zlib.decompress}
TIME = re.compile(rb'"time":"[^"]*"}$')


def fetch(path, token, accept):
    """Status, headers and the body bytes exactly as sent."""
    headers = auth(token)
    # None drops the header requests would add by default.
    headers["Accept-Encoding"] = accept
    r = requests.post(BASE + path, json={}, headers=headers, stream=True)
    body = r.raw.read(decode_content=False)
    return r.status_code, r.headers, body


def decoded(path, token, accept):
    status, headers, body = fetch(path, token, accept)
    assert status == 200, body
    coding = headers.get("Content-Encoding")
    if accept is None or len(body) < 200 and coding is None:
        assert coding is None
        return body
    assert coding == accept, (path, accept, len(body))
    assert headers["Vary"] == "Accept-Encoding"
    return DECODE[accept](body)


def masked(body):
    assert TIME.search(body), body[-40:]
    return TIME.sub(b'"time":""}', body)


@pytest.fixture
def lists(token, server, rds):
    """Two full draws, a few administrators and rule groups, empty cache."""
    assert post("/api/generatornumber", token).json()["message"] == "Succes"
    assert post("/api/generatornumbernight", token).json()["message"] == "Succes"
    for i in range(5):
        assert save_admin(token, f"admin{i}", nama=f"Name <{i}>").json()["message"] == "Succes"
        assert save_rule(token, f"group{i}", rule="a,b").json()["message"] == "Succes"
    rds.delete(*LISTS.values())
    return token


@pytest.mark.parametrize("path", LISTS)
def test_coded_replies_decode_to_the_plain_reply(path, lists, rds):
    token = lists
    key = LISTS[path]
    # Misses: each request reads the database and fills the key again.
    misses = []
    for accept in ["br", "gzip", "deflate", None]:
        rds.delete(key)
        misses.append(masked(decoded(path, token, accept)))
    assert len(set(misses)) == 1
    # Hits, twice each so that the reused reply is checked as well.
    hits = [masked(decoded(path, token, accept))
            for accept in ["br", "gzip", "deflate", None, "br", "gzip", "deflate", None]]
    assert len(set(hits)) == 1
    assert json.loads(hits[0])["status"] == 200
    if path.startswith("/api/vexo"):
        assert len(json.loads(hits[0])["record"]) == 300
        assert len(hits[0]) > 50000


# Per list: one byte of the cached text changed (same length) and what the
# reply then shows; then a save that drops the key and the text it adds.
CHANGES = {
    "/api/vexoday": (b'"Success"', b'"Suxcess"', lambda first: (
        "/api/savegeneratorvexoday",
        {"sdata": "Edit", "page": "draw", "idrecord": first["record"][0]["vexoday_id"],
         "tipe": "prize1", "prize": "abcd"}, b'"abcd"')),
    "/api/vexonight": (b'"Success"', b'"Suxcess"', lambda first: (
        "/api/savegeneratorvexonight",
        {"sdata": "Edit", "page": "draw", "idrecord": first["record"][0]["vexonight_id"],
         "tipe": "prize1", "prize": "abcd"}, b'"abcd"')),
    "/api/alladmin": (b'"admin0"', b'"adminX"', lambda first: (
        "/api/saveadmin",
        {"sdata": "New", "page": "admin", "admin_username": "latecomer", "admin_password": "pw",
         "admin_nama": "Late", "admin_rule": "grp", "admin_status": "Y"}, b'"latecomer"')),
    "/api/alladminrule": (b'"group0"', b'"groupX"', lambda first: (
        "/api/saveadminrule",
        {"sdata": "New", "page": "rule", "adminrule_idadmin": "lategroup",
         "adminrule_rule": "x"}, b'"lategroup"')),
}


@pytest.mark.parametrize("path", LISTS)
def test_a_changed_cached_text_changes_the_next_hit(path, lists, rds):
    token = lists
    key = LISTS[path]
    old, new, save = CHANGES[path]
    decoded(path, token, "br")  # the miss that fills the key
    first = masked(decoded(path, token, "br"))
    assert old in first and new not in first
    # Set straight into the store between two hits: the reply follows the text.
    text = rds.get(key)
    assert text.count(old) == 1
    rds.set(key, text.replace(old, new))
    for accept in ["br", "gzip", "deflate", None]:
        again = masked(decoded(path, token, accept))
        assert new in again and old not in again, accept
    # A save drops the key; the refilled list shows the change on the next hits.
    route, body, added = save(json.loads(first))
    assert post(route, token, body).json()["message"] == "Succes"
    decoded(path, token, "gzip")  # the miss that fills the key again
    for accept in ["br", "gzip", "deflate", None]:
        after = masked(decoded(path, token, accept))
        assert added in after and new not in after, accept
