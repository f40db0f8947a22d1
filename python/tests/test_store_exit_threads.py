"""A store left open at interpreter exit by another thread (created there,
dropped there, or both, with or without an open transaction) ends the process
normally: the exit changes none of the store's files, and the next open reads
exactly what was committed, rolling back what was left open."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import Store

PRELUDE = r"""
import concurrent.futures
import os
import sys
import threading

import kestrelbay as kb
from kestrelbay import Store

sys.path.insert(0, os.environ["KB_TESTS"])
from store_support import add, hourly

path = sys.argv[1]
box = []


def on_thread(body):
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()


def make(*, pending=False):
    '''A store with the committed row "kept" and, when `pending`, the row
    "pending" in a transaction left open.'''
    store = Store.create(path)
    add(store, hourly("kept", offset=1.0))
    if pending:
        store.transaction().__enter__()
        add(store, hourly("pending", offset=2.0))
    box.append(store)
    return store


def still_open():
    '''The store stays open: this process cannot open its path again.'''
    try:
        Store.open(path, read_only=True)
    except kb.TimeSeriesError:
        return
    raise SystemExit("the store was closed")


def snapshot():
    '''The bytes of the store's files now, which the exit must not change.'''
    folder = os.path.dirname(path)
    for name in os.listdir(folder):
        if name.startswith(os.path.basename(path)):
            with open(os.path.join(folder, name), "rb") as source, \
                    open(os.path.join(folder, "before-exit." + name), "wb") as copy:
                copy.write(source.read())
"""

# name -> (script, exit status). Every store here is dropped on a thread
# other than its own (at the latest when the interpreter clears `box`),
# which is reported and keeps it open.
CASES = {
    "created on a thread": ("on_thread(make)", 0),
    "created on a thread, bare": ("on_thread(lambda: box.append(Store.create(path)))", 0),
    "created on a thread, transaction open": ("on_thread(lambda: make(pending=True))", 0),
    "created on a thread, dropped on the main one": ("on_thread(lambda: make(pending=True))\nbox.clear()\nstill_open()",
                                                     0),
    "created on the main thread, dropped on a thread": ("make(pending=True)\non_thread(box.clear)\nstill_open()", 0),
    "made in a thread pool": ("with concurrent.futures.ThreadPoolExecutor(2) as pool:\n"
                              "    pool.submit(make).result()", 0),
    "made in a thread pool, transaction open": ("with concurrent.futures.ThreadPoolExecutor(2) as pool:\n"
                                                "    pool.submit(make, pending=True).result()", 0),
    "the script's own exit status": ("on_thread(lambda: make(pending=True))\nsnapshot()\nsys.exit(3)", 3),
}


@pytest.mark.parametrize("case", list(CASES))
def test_exit_with_a_store_left_open_by_a_thread(tmp_path, case):
    script, status = CASES[case]
    path = tmp_path / "store.h5"
    if "snapshot()" not in script:
        script += "\nsnapshot()"
    env = dict(os.environ, KB_TESTS=os.path.dirname(os.path.abspath(__file__)))
    run = subprocess.run([sys.executable, "-c", PRELUDE + script, str(path)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == status, run.stderr
    assert "is unsendable, but is being dropped on another thread" in run.stderr, run.stderr
    before = {p.name.removeprefix("before-exit."): p.read_bytes() for p in tmp_path.glob("before-exit.*")}
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir() if not p.name.startswith("before-exit.")}
    assert before.keys() == after.keys()
    assert [name for name in before if before[name] != after[name]] == []
    with Store.open(str(path)) as store:
        assert store.verify_integrity() == {"ok": True, "errors": []}
        rows = store.list_metadata()
        kept = "make" in script
        assert [m["name"] for m in rows] == (["kept"] if kept else [])
        if kept:
            np.testing.assert_array_equal(store.read_by_id(rows[0]["id"]).data, np.arange(24) + 1.0)
