"""Saves and list reads at the same time, no fault: a list reply never misses
a save whose answer came before the list request was sent."""

import datetime
import threading
import time

import requests

from conftest import BASE, auth

SECONDS = 15
SAVERS = 2
READERS = 3


def test_no_list_reply_misses_an_acknowledged_save(server, token):
    start = datetime.date(2030, 1, 1)
    acked = []  # dates whose save answered "Succes", in the order of the answers
    lock = threading.Lock()
    stop = threading.Event()
    failures = []
    replies = [0]

    def saver(n):
        session = requests.Session()
        i = n
        while not stop.is_set():
            date = (start + datetime.timedelta(days=i)).isoformat()
            r = session.post(BASE + "/api/savevexoday", headers=auth(token), json={
                "sdata": "New", "page": "draw", "idrecord": 0, "tanggal": date})
            if r.status_code != 200 or r.json()["message"] != "Succes":
                failures.append(("save", date, r.text))
                return
            with lock:
                acked.append(date)
            i += SAVERS

    def reader():
        session = requests.Session()
        while not stop.is_set():
            with lock:
                known = list(acked)
            r = session.post(BASE + "/api/vexoday", headers=auth(token), json={})
            if r.status_code != 200:
                failures.append(("list", r.status_code, r.text[:200]))
                return
            listed = {rec["vexoday_date"] for rec in r.json()["record"] or []}
            # The list holds the latest 365 dates: a date older than all of
            # them may have left it.
            oldest = min(listed, default="")
            missing = [d for d in known if d >= oldest and d not in listed]
            if missing:
                failures.append(("missed", missing[:5]))
            with lock:
                replies[0] += 1

    threads = [threading.Thread(target=saver, args=(n,)) for n in range(SAVERS)]
    threads += [threading.Thread(target=reader) for _ in range(READERS)]
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join()
    assert not failures, failures[:5]
    assert len(acked) > 100 and replies[0] > 100, (len(acked), replies[0])
