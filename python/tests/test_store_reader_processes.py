"""Several processes reaching for one closed store at the same moment, as a
pool of readers or jobs started together do: every read-only open succeeds,
or, beside a writer, is refused as the store being in use by another process;
none fails on a lock of the catalog that its busy timeout waits out. A
writer killed before it committed anything keeps none of them out."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from kestrelbay import Store
from store_support import add, hourly

# Each process opens the store `rounds` times once it is let go, reading it
# when it opened it read-only, and reports how each open ended.
OPENER = r"""
import json
import sys

import kestrelbay as kb
from kestrelbay import Store

path, role, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
expected = json.loads(sys.argv[4])
print("ready", flush=True)
sys.stdin.readline()
seen = {"opened": 0, "in use": 0, "failed": []}
for _ in range(rounds):
    try:
        with Store.open(path, read_only=role == "reader") as store:
            names = sorted(store.list_names())
            if names != expected:
                seen["failed"].append(f"read {names}")
        seen["opened"] += 1
    except (kb.InvalidParameterError, kb.IoError) as error:
        if "another process has it open" in str(error):
            seen["in use"] += 1
        else:
            seen["failed"].append(f"{type(error).__name__}: {error}")
    except Exception as error:
        seen["failed"].append(f"{type(error).__name__}: {error}")
print(json.dumps(seen), flush=True)
"""

ROUNDS = 150


def leave_no_side_files(path):
    assert not os.path.exists(path + ".sqlite-wal") and not os.path.exists(path + ".sqlite-shm")


def leave_an_empty_log(path):
    Store.open(path, read_only=True).close()
    assert os.path.getsize(path + ".sqlite-wal") == 0


CASES = {
    "no -wal or -shm yet": (leave_no_side_files, ["reader"] * 4),
    "an empty -wal left by an earlier reader": (leave_an_empty_log, ["reader"] * 4),
    "a writer opening and closing beside them": (leave_no_side_files, ["reader"] * 3 + ["writer"]),
}


def run_together(path, roles, expected):
    """Starts one process per role, lets them all go at once once every one is
    ready, and returns what each saw."""
    processes = [
        subprocess.Popen([sys.executable, "-c", OPENER, path, role, str(ROUNDS), json.dumps(expected)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for role in roles
    ]
    try:
        for process in processes:
            assert process.stdout.readline().strip() == "ready", process.stderr.read()
        for process in processes:
            process.stdin.write("go\n")
            process.stdin.flush()
        seen = []
        for process in processes:
            out, err = process.communicate(timeout=300)
            assert process.returncode == 0, err
            seen.append(json.loads(out))
        return seen
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.communicate()


@pytest.mark.parametrize("case", list(CASES))
def test_processes_opening_one_store_together_never_fail_spuriously(tmp_path, case):
    prepare, roles = CASES[case]
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        for name in ("load", "wind"):
            add(store, hourly(name, n=48))
    expected = ["load", "wind"]
    prepare(path)

    seen = run_together(path, roles, expected)

    for role, outcome in zip(roles, seen):
        assert outcome["failed"] == [], (role, outcome)
        assert outcome["opened"] + outcome["in use"] == ROUNDS, (role, outcome)
        if "writer" not in roles:
            assert outcome["in use"] == 0, (role, outcome)
    with Store.open(path, read_only=True) as store:
        assert sorted(store.list_names()) == expected
        assert store.verify_integrity() == {"ok": True, "errors": []}


# A notebook opens the store read-write (the default), works on it, and its
# kernel is killed before it commits anything: the readers (a dashboard, the
# read-only workers of a pool) still open the store, at its last commit.
KILLED_WRITER = r"""
import datetime as dt
import sys

import numpy as np
import kestrelbay as kb
from kestrelbay import Store

path, step = sys.argv[1], sys.argv[2]
store = Store.open(path)
if step != "open":
    for row in store.list_metadata():
        store.read_by_id(row["id"])
if step == "transaction":
    store.begin_transaction()
    store.add_time_series(9, "Generator", kb.OwnerCategory.Component,
                          kb.SingleTimeSeries(dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc), "PT1H",
                                              np.arange(24.0), "pending"))
print("ready", flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("step", ["open", "reads", "transaction"])
def test_a_writer_killed_before_it_committed_anything_keeps_no_reader_out(tmp_path, step):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        add(store, hourly("load", n=48))
    writer = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path, step],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready", writer.stderr.read()
    finally:
        writer.kill()
        writer.communicate()

    with Store.open(path, read_only=True) as store:
        assert store.list_names() == ["load"]
        assert np.array_equal(store.read_by_id(store.list_metadata()[0]["id"]).data, np.arange(48.0))
    with Store.open(path) as store:
        assert store.list_names() == ["load"]
        assert store.verify_integrity() == {"ok": True, "errors": []}
