"""A write of the array file that fails (here a file-size limit: EFBIG) seen
from Python: IoError naming the file, a transaction that cannot commit is
rolled back, every later write is refused until the store is closed and
reopened, the interpreter exits cleanly, and the reopened store holds every
earlier commit; and met after a transaction's commit landed (while it frees
what it removed), the commit returns and the store refuses later writes. The
same limit met by the catalog's log while a transaction spills: StorageError saying SQLite rolled the transaction back, no transaction
left open, and the store as fatally broken. Also: one writer per store
whatever HDF5's locking settings."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from kestrelbay import InvalidParameterError, Store
from store_support import add, hourly

# What both child scripts begin with: attempt(call) is what the call
# returned or raised.
CHILD_PRELUDE = textwrap.dedent("""
    import datetime, json, os, resource, signal, sys
    import numpy as np
    import kestrelbay as kb

    def attempt(call):
        try:
            return {"returned": call()}
        except Exception as error:
            return {"raised": type(error).__name__, "message": str(error)}
""")

# Runs one scenario against the store at argv[1], printing what it saw as
# JSON; the parent checks the exit and reopens the store.
WRITER = CHILD_PRELUDE + textwrap.dedent("""
    path, scenario = sys.argv[1], sys.argv[2]
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    rng = np.random.default_rng(7)

    def series(name, n):
        return kb.SingleTimeSeries(start, "PT1H", rng.random(n), name)

    def add(store, s):
        return store.add_time_series(1, "Generator", kb.OwnerCategory.Component, s)


    store = kb.Store.open(path)
    largest = max(os.path.getsize(p) for p in (path, path + ".sqlite", path + ".sqlite-wal") if os.path.exists(p))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (largest + 128 * 1024, resource.RLIM_INFINITY))
    seen = {}
    if scenario == "catalog spill":
        # Rows only (one array for all, long names): the transaction's catalog
        # pages overflow SQLite's cache and spill into the log, whose write
        # then meets the limit; SQLite rolls the whole transaction back.
        import warnings
        warnings.simplefilter("error")  # a warning from __exit__ would replace the block's error
        values = np.ones(24)
        def block():
            with store.transaction():
                for i in range(20000):
                    add(store, kb.SingleTimeSeries(start, "PT1H", values, f"{i:05d}" + "n" * 2000))
        seen["block"] = attempt(block)
        seen["in_transaction"] = store.in_transaction
        seen["rollback"] = attempt(store.rollback_transaction)
    elif scenario == "transaction":
        def block():
            with store.transaction():
                for i in range(20):
                    add(store, series(f"t{i}", 8760))
        seen["block"] = attempt(block)
        seen["in_transaction"] = store.in_transaction
    else:
        seen["add"] = attempt(lambda: add(store, series("big", 30 * 8760)))
    seen["later add"] = attempt(lambda: add(store, series("later", 10)))
    seen["later flush"] = attempt(store.flush)
    seen["read"] = attempt(lambda: len(store.list_names()))
    print(json.dumps(seen), flush=True)
    if scenario != "exit without close":
        store.close()
""")


@pytest.fixture
def made(tmp_path):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        first = add(store, hourly("first", 48))
    return path, first


@pytest.mark.parametrize("scenario", ["transaction", "add", "exit without close"])
def test_a_file_size_limit_is_fatal_for_the_open_store_and_the_reopen_rolls_back(made, scenario):
    path, first = made
    run = subprocess.run([sys.executable, "-c", WRITER, path, scenario], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, f"exit {run.returncode}: {run.stderr}"
    seen = json.loads(run.stdout)
    failed = seen["block" if scenario == "transaction" else "add"]
    assert failed["raised"] == "IoError", failed
    assert path in failed["message"] and os.strerror(27) in failed["message"], failed
    if scenario == "transaction":
        assert seen["in_transaction"] is False, "nothing is left to join"
    for later in ("later add", "later flush"):
        assert seen[later]["raised"] == "IoError", seen[later]
        assert "the store must be closed and reopened" in seen[later]["message"], seen[later]
    assert seen["read"] == {"returned": 1}

    with Store.open(path) as store:
        assert store.list_names() == ["first"]
        assert store.read_by_id(first) == hourly("first", 48)
        assert store.verify_integrity() == {"errors": [], "ok": True}
        add(store, hourly("after", 24))
    with Store.open(path, read_only=True) as store:
        assert sorted(store.list_names()) == ["after", "first"]
    assert not os.path.exists(path + "-journal")


def test_a_failed_spill_of_the_catalog_ends_the_transaction_and_is_fatal(made):
    path, first = made
    run = subprocess.run([sys.executable, "-c", WRITER, path, "catalog spill"], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, f"exit {run.returncode}: {run.stderr}"
    seen = json.loads(run.stdout)
    failed = seen["block"]
    assert failed["raised"] == "StorageError", failed
    assert path + ".sqlite" in failed["message"] and os.strerror(27) in failed["message"], failed
    assert failed["message"].endswith("; the transaction was rolled back"), failed
    assert seen["in_transaction"] is False
    assert seen["rollback"] == {"raised": "InvalidParameterError", "message": "no transaction is open on this store"}
    later = seen["later add"]
    assert later["raised"] == "IoError", later
    assert "the store must be closed and reopened" in later["message"] and path + ".sqlite" in later["message"], later
    assert seen["read"] == {"returned": 1}

    with Store.open(path) as store:
        assert store.list_names() == ["first"]
        assert store.read_by_id(first) == hourly("first", 48)
        assert store.verify_integrity() == {"errors": [], "ok": True}


# A transaction that removes a long series and adds one, its arrays flushed
# inside it; then a file-size limit just past the catalog's log, so that
# the commit's log writes land and the journal of the array file meets the
# limit while the commit frees the removed series (its column rewritten).
LANDED = CHILD_PRELUDE + textwrap.dedent("""
    path, removed = sys.argv[1], int(sys.argv[2])
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)

    def add(store, name, n):
        return store.add_time_series(1, "Generator", kb.OwnerCategory.Component,
                                     kb.SingleTimeSeries(start, "PT1H", np.arange(n, dtype=float), name))


    store = kb.Store.open(path)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    seen = {}
    def block():
        with store.transaction():
            store.remove_by_ids([removed])
            add(store, "added", 24)
            store.flush()
            log = os.path.getsize(path + ".sqlite-wal") if os.path.exists(path + ".sqlite-wal") else 0
            resource.setrlimit(resource.RLIMIT_FSIZE, (log + 128 * 1024, resource.RLIM_INFINITY))
    seen["block"] = attempt(block)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    seen["in_transaction"] = store.in_transaction
    seen["later add"] = attempt(lambda: add(store, "later", 10))
    seen["later attribute"] = attempt(lambda: store.set_store_attribute("after", "failure"))
    seen["read"] = attempt(lambda: sorted(store.list_names()))
    print(json.dumps(seen), flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_a_failure_after_a_transactions_commit_landed_returns_and_is_fatal(tmp_path):
    path = str(tmp_path / "store.h5")
    # Uncompressed, so that freeing a column overwrites its chunks in place.
    with Store.create(path, compression="none") as store:
        first = add(store, hourly("first", 48))
        # A column of 320 kB: freeing it journals more than the limit allows.
        removed = add(store, hourly("long", 40000))
    run = subprocess.run([sys.executable, "-c", LANDED, path, str(removed)], capture_output=True, text=True,
                         timeout=300, env=dict(os.environ, KESTRELBAY_LOG="warn", NO_COLOR="1"))
    assert run.returncode == -9, f"exit {run.returncode}: {run.stderr}"
    *log, report = run.stdout.splitlines()  # the log lines come first, on the same stream
    seen = json.loads(report)
    assert seen["block"] == {"returned": None}, seen["block"]
    assert seen["in_transaction"] is False
    warned = [line for line in log if " WARN " in line and "unreferenced until compaction" in line]
    assert len(warned) == 1 and os.strerror(27) in warned[0], log
    for later in ("later add", "later attribute"):
        assert seen[later]["raised"] == "IoError", seen[later]
        message = seen[later]["message"]
        assert path in message and "the store must be closed and reopened" in message, seen[later]
    assert seen["read"]["returned"] == ["added", "first"], seen["read"]

    with Store.open(path) as store:
        assert sorted(store.list_names()) == ["added", "first"]
        assert store.read_by_id(first) == hourly("first", 48)
        assert store.verify_integrity() == {"errors": [], "ok": True}


HOLDER = textwrap.dedent("""
    import sys
    import kestrelbay as kb
    store = kb.Store.open(sys.argv[1], read_only=sys.argv[2] == "read")
    print("held", flush=True)
    sys.stdin.read()
    store.close()
""")


@pytest.mark.parametrize("held, read_only", [("write", False), ("write", True), ("read", False)],
                         ids=["second writer", "reader beside a writer", "writer beside a reader"])
def test_one_writer_even_with_the_librarys_locking_off(made, monkeypatch, held, read_only):
    path, _ = made
    monkeypatch.setenv("HDF5_USE_FILE_LOCKING", "FALSE")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, held], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(InvalidParameterError) as raised:
            Store.open(path, read_only=read_only)
        assert "another process has it open" in str(raised.value)
    finally:
        holder.communicate("")
    Store.open(path, read_only=read_only).close()
