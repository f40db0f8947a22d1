"""A store handle does not cross fork: in a child made by os.fork(), the
parent's stores refuse every call with a clear error and hold no lock, so the
parent's close releases the store while the child still lives."""

import os
import signal
import subprocess
import sys

import pytest

import kestrelbay as kb
from kestrelbay import IoError, Store
from store_support import add, hourly

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")


def run_in_child(body):
    """Forks; the child runs body(), writes its one-line answer and waits to
    be let go. Returns (answer, let_go), let_go() returning the exit status."""
    answer_r, answer_w = os.pipe()
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(answer_r)
            os.close(go_w)
            os.write(answer_w, (body() + "\n").encode())
            os.read(go_r, 1)
        except BaseException as error:  # the child must never return into pytest
            os.write(answer_w, f"child failed: {error!r}\n".encode())
            code = 1
        finally:
            sys.stdout.flush()
            os._exit(code)
    os.close(answer_w)
    os.close(go_r)
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = os.read(answer_r, 4096)
        if not chunk:
            break
        answer += chunk
    os.close(answer_r)

    def let_go():
        os.write(go_w, b"x")
        os.close(go_w)
        return os.waitpid(pid, 0)[1]

    return answer.decode().strip(), let_go


@pytest.mark.parametrize("read_only", [False, True], ids=["writer", "reader"])
def test_the_parents_store_is_unusable_in_a_child_and_holds_no_lock(tmp_path, read_only):
    path = str(tmp_path / "system.h5")
    with Store.create(path) as store:
        first = add(store, hourly("before"))
    parent = Store.open(path, read_only=read_only)
    expected = (
        f"the store {path} was opened in process {os.getpid()} before a fork; a store handle "
        "does not cross fork: open it again in this process"
    )

    def child():
        seen = []
        for call in (lambda: parent.read_by_id(first), lambda: add(parent, hourly("child"))):
            try:
                call()
                seen.append("no error")
            except IoError as error:
                seen.append("ok" if str(error) == expected else f"other: {error}")
        try:
            Store.open(path)
            seen.append("opened")
        except kb.InvalidParameterError:
            seen.append("ok")  # the parent's lock, not a second handle of this process
        parent.close()  # closes nothing of the parent's files
        return " ".join(seen)

    answer, let_go = run_in_child(child)
    assert answer == "ok ok ok"
    ids = [first]
    if not read_only:
        ids.append(add(parent, hourly("after the fork")))
    parent.close()
    # The child still lives; the store is free.
    with Store.open(path) as again:
        ids.append(add(again, hourly("reopened")))
    assert let_go() == 0
    with Store.open(path) as after:
        assert after.verify_integrity() == {"ok": True, "errors": []}
        for series_id in ids:
            after.read_by_id(series_id)


def test_in_transaction_in_a_child_raises_as_every_member_that_reads_the_store(tmp_path):
    path = str(tmp_path / "system.h5")
    with Store.create(path) as store:
        add(store, hourly("before"))
    parent = Store.open(path)
    parent.begin_transaction()
    inside = add(parent, hourly("inside"))
    expected = (
        f"the store {path} was opened in process {os.getpid()} before a fork; a store handle "
        "does not cross fork: open it again in this process"
    )

    def child():
        # Asked before and after each refused end of the level: the child's
        # handle answers nothing, whatever was tried on it.
        seen = []
        for call in (lambda: parent.in_transaction, parent.commit_transaction,
                     lambda: parent.in_transaction, parent.rollback_transaction,
                     lambda: parent.in_transaction, lambda: parent.transaction().__exit__(None, None, None),
                     lambda: parent.in_transaction):
            try:
                seen.append(f"returned {call()!r}")
            except IoError as error:
                seen.append("ok" if str(error) == expected else f"other: {error}")
        return " ".join(seen)

    answer, let_go = run_in_child(child)
    assert answer == " ".join(["ok"] * 7)
    assert let_go() == 0
    # The parent's level is its own, untouched by the child.
    assert parent.in_transaction is True
    parent.commit_transaction()
    assert parent.in_transaction is False
    parent.close()
    with Store.open(path, read_only=True) as store:
        assert sorted(store.list_names()) == ["before", "inside"]
        store.read_by_id(inside)


# ---------------------------------------------------------------------------
# What a child does next: its own opens, and pool workers. Each case is a
# script in a fresh interpreter, since the codec thread count is read once per
# process; the parent uses the codec pool before it forks, so a child inherits
# a pool that has run. A case that does not end within its timeout (a child
# or a pool task that hangs) fails.

SCRIPT_PRELUDE = r"""
import multiprocessing
import os
import sys
import threading

import numpy as np

import kestrelbay as kb
from kestrelbay import IoError, Store

sys.path.insert(0, os.environ["KB_TESTS"])
from store_support import T0, add, hourly, item

directory = sys.argv[1]
TIMEOUT = 30


def make_store(path, count=40, steps=2000, offset=0.0):
    '''A store of `count` packed hourly series, the first added alone (its
    packed dataset has room for more), the others in bulk; returns the values
    by id.'''
    values = [np.arange(steps, dtype=np.float64) + offset + 1000.0 * k for k in range(count)]
    series = [kb.SingleTimeSeries(T0, "PT1H", v, f"s{k}") for k, v in enumerate(values)]
    with Store.create(path) as store:
        ids = [add(store, series[0])]
        ids += store.add_time_series_bulk([item(s, owner_id=k) for k, s in enumerate(series) if k > 0])
    return dict(zip(ids, values))


def exact(store, expected):
    '''Whether the store reads exactly `expected` (values by id), in bulk.'''
    ids = list(expected)
    return all(np.array_equal(s.data, expected[i]) for s, i in zip(store.read_by_ids(ids), ids))


def start_child(body):
    '''Forks; the child runs body() and exits with its answer. Returns
    finish(), which waits for the child and returns its answer. A hung child
    keeps the script from ending (its timeout).'''
    answer_r, answer_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(answer_r)
            answer = str(body())
        except BaseException as error:
            answer, code = f"child raised {error!r}", 1
        os.write(answer_w, answer.encode())
        os._exit(code)
    os.close(answer_w)

    def finish():
        with os.fdopen(answer_r, "rb") as pipe:
            answer = pipe.read().decode()
        _, status = os.waitpid(pid, 0)
        assert status == 0, answer
        return answer

    return finish


def in_child(body):
    return start_child(body)()
"""

FORK_CASES = {
    # The child opens a store the parent never had open and reads it in bulk.
    "child opens another store": r"""
parent_values = make_store(os.path.join(directory, "parent.h5"))
other_values = make_store(os.path.join(directory, "other.h5"), offset=0.5)
parent = Store.open(os.path.join(directory, "parent.h5"))
assert exact(parent, parent_values)

def child():
    with Store.open(os.path.join(directory, "other.h5"), read_only=True) as other:
        return "ok" if exact(other, other_values) else "wrong values"

assert in_child(child) == "ok"
""",
    # The parent adds rows after the fork, to a packed dataset that existed
    # then (and had room) and to a new one, and closes; the child then reads exactly what is
    # on disk, read-only and read-write, and writes.
    "child reopens after the parent closed": r"""
path = os.path.join(directory, "store.h5")
expected = make_store(path)
parent = Store.open(path)
assert exact(parent, expected)
ids_r, ids_w = os.pipe()

def child():
    os.close(ids_w)
    with os.fdopen(ids_r, "rb") as pipe:  # the parent's rows, once it closed the store
        same, new = (int(i) for i in pipe.read().decode().split(","))
    now = {**expected, same: np.arange(2000) + 0.25, new: np.arange(24) + 0.75}
    with Store.open(path, read_only=True) as store:
        if not exact(store, now):
            return "the read-only open reads a stale store"
    with Store.open(path) as store:
        if not exact(store, now):
            return "the writable open reads a stale store"
        return add(store, hourly("from the child", offset=7.0))

finish = start_child(child)
os.close(ids_r)
same = add(parent, kb.SingleTimeSeries(T0, "PT1H", np.arange(2000, dtype=np.float64) + 0.25, "same"))
new = add(parent, hourly("new", n=24, offset=0.75))
parent.close()
with os.fdopen(ids_w, "wb") as pipe:
    pipe.write(f"{same},{new}".encode())
answer = finish()
assert answer.isdigit(), answer
with Store.open(path, read_only=True) as store:
    assert store.verify_integrity() == {"ok": True, "errors": []}
    assert exact(store, {int(answer): np.arange(24) + 7.0})
""",
    # While the parent holds the store, the child's open is taken or refused
    # as another process's would be: one writer, or any number of readers.
    "child opens while the parent holds": r"""
path = os.path.join(directory, "store.h5")
expected = make_store(path)
for parent_read_only in (False, True):
    parent = Store.open(path, read_only=parent_read_only)
    assert exact(parent, expected)
    for child_read_only in (False, True):
        def child():
            try:
                with Store.open(path, read_only=child_read_only) as store:
                    return "read" if exact(store, expected) else "wrong values"
            except kb.InvalidParameterError:
                return "refused"
        shared = parent_read_only and child_read_only
        assert in_child(child) == ("read" if shared else "refused"), (parent_read_only, child_read_only)
    parent.close()
""",
    # Replacement workers of a pool are forked by its handler thread; every
    # task gets the inherited handles' IoError (the store, its transaction,
    # a reader passed to it), and dropping them there raises nothing.
    "pool worker forked from the handler thread": r"""
path = os.path.join(directory, "store.h5")
expected = make_store(path)
STORE = Store.open(path)
assert exact(STORE, expected)
FIRST = next(iter(expected))
TRANSACTION = STORE.transaction()
READER = STORE.build_static_reader("PT1H")
MESSAGE = (f"the store {path} was opened in process {os.getpid()} before a fork; a store handle "
           "does not cross fork: open it again in this process")

def calls():
    yield lambda: STORE.read_by_id(FIRST)
    yield lambda: add(STORE, hourly("worker"))
    yield lambda: TRANSACTION.__enter__()
    yield lambda: STORE.static_read(READER, T0)

def task(_):
    seen = []
    for call in calls():
        try:
            call()
            seen.append("no error")
        except IoError as error:
            seen.append("ok" if str(error) == MESSAGE else f"other: {error}")
    reports = []
    sys.unraisablehook = reports.append
    holder = [STORE, TRANSACTION, READER]
    dropper = threading.Thread(target=holder.clear)
    dropper.start()
    dropper.join()
    seen.append("dropped" if not reports else f"drop reported {reports[0].exc_value!r}")
    return " ".join(seen)

with multiprocessing.get_context("fork").Pool(1, maxtasksperchild=1) as pool:
    pending = [pool.apply_async(task, (k,)) for k in range(3)]
    answers = [p.get(timeout=TIMEOUT) for p in pending]
assert answers == ["ok ok ok ok dropped"] * 3, answers
# The parent's handles are whole.
assert exact(STORE, expected)
with TRANSACTION:
    add(STORE, hourly("parent"))
STORE.close()
""",
    # Pool workers open a store of their own and read it in bulk.
    "pool workers read": r"""
path = os.path.join(directory, "store.h5")
expected = make_store(path)
with Store.open(path, read_only=True) as store:
    assert exact(store, expected)

def task(_):
    with Store.open(path, read_only=True) as store:
        return exact(store, expected)

with multiprocessing.get_context("fork").Pool(2) as pool:
    assert pool.map_async(task, range(4)).get(timeout=TIMEOUT) == [True] * 4
""",
    # The parent holds the store at the fork and closes it; then, round
    # after round, another process opens it, writes and closes (which
    # removes the log and shared-memory files the child inherited
    # descriptors of), and the child opens it, reads what every process
    # wrote, writes and closes, as a fresh process would: its close leaves
    # no log behind.
    "child writes after another process wrote": r"""
import subprocess
path = os.path.join(directory, "store.h5")
expected = make_store(path, count=3, steps=48)
parent = Store.open(path)
assert exact(parent, expected)
OTHER = '''
import sys, numpy as np, kestrelbay as kb
sys.path.insert(0, sys.argv[2])
from store_support import T0, add
with kb.Store.open(sys.argv[1]) as store:
    print(add(store, kb.SingleTimeSeries(T0, "PT1H", np.arange(24.0) + float(sys.argv[3]), "other " + sys.argv[3])))
'''
go_r, go_w = os.pipe()

def child():
    os.close(go_w)
    with os.fdopen(go_r, "rb") as pipe:
        pipe.read()
    for k in range(4):
        done = subprocess.run([sys.executable, "-c", OTHER, path, os.environ["KB_TESTS"], str(k + 0.5)],
                              capture_output=True, text=True, timeout=TIMEOUT)
        if done.returncode != 0:
            return "the other process failed: " + done.stderr
        expected[int(done.stdout)] = np.arange(24.0) + k + 0.5
        with Store.open(path) as store:
            if not exact(store, expected):
                return f"open {k} reads a stale store"
            values = np.arange(24.0) + 100.0 * k
            expected[add(store, kb.SingleTimeSeries(T0, "PT1H", values, f"child {k}"))] = values
        if os.path.exists(path + ".sqlite-wal"):
            return f"close {k} left the catalog's log"
        with Store.open(path, read_only=True) as store:
            if not exact(store, expected):
                return f"the read-only open after write {k} reads a stale store"
    return "ok"

finish = start_child(child)
os.close(go_r)
parent.close()
os.close(go_w)
answer = finish()
assert answer == "ok", answer
with Store.open(path, read_only=True) as store:
    assert store.verify_integrity() == {"ok": True, "errors": []}
    assert len(store.list_names()) == 3 + 4 + 4
""",
    # Fork workers of a pool started while the parent held the store open
    # each open, write and close it in turn, after the parent closed it.
    "pool workers write": r"""
path = os.path.join(directory, "store.h5")
expected = make_store(path, count=2, steps=48)
parent = Store.open(path)
assert exact(parent, expected)
turn = multiprocessing.get_context("fork").Lock()

def task(k):
    with turn:
        with Store.open(path) as store:
            before = len(store.list_names())
            add(store, hourly(f"worker {k}", offset=float(k)))
            return len(store.list_names()) == before + 1

with multiprocessing.get_context("fork").Pool(3) as pool:
    parent.close()
    answers = pool.map_async(task, range(12)).get(timeout=TIMEOUT)
assert answers == [True] * 12, answers
with Store.open(path, read_only=True) as store:
    assert store.verify_integrity() == {"ok": True, "errors": []}
    assert len(store.list_names()) == 2 + 12
""",
    # The same, round after round: the parent adds a series and closes (which
    # leaves no log beside the catalog), then every worker opens the store at
    # once. No open fails on a lock that another worker holds for a moment.
    "pool workers read, round after round": r"""
path = os.path.join(directory, "store.h5")
expected = make_store(path, count=2, steps=48)

def task(_):
    with Store.open(path, read_only=True) as store:
        return exact(store, expected)

with multiprocessing.get_context("fork").Pool(4) as pool:
    for k in range(30):
        with Store.open(path) as store:
            values = np.arange(24, dtype=np.float64) + k
            expected[add(store, kb.SingleTimeSeries(T0, "PT1H", values, f"round {k}"))] = values
        answers = pool.map_async(task, range(16)).get(timeout=TIMEOUT)
        assert answers == [True] * 16, (k, answers)
""",
}


def run_case(script, tmp_path, codec_threads):
    """Runs a case script; a script that does not end in time is killed with
    everything it forked, and fails."""
    env = dict(os.environ, KESTRELBAY_CODEC_THREADS=str(codec_threads),
               KB_TESTS=os.path.dirname(os.path.abspath(__file__)))
    process = subprocess.Popen([sys.executable, "-c", SCRIPT_PRELUDE + script, str(tmp_path)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the case hung")
    return process.returncode, out + err


@pytest.mark.parametrize("codec_threads", [1, 4])
@pytest.mark.parametrize("case", list(FORK_CASES))
def test_what_a_child_does_next(tmp_path, case, codec_threads):
    code, output = run_case(FORK_CASES[case], tmp_path, codec_threads)
    assert code == 0, output
