"""A store handle does not cross fork: in a child made by os.fork(), the
parent's stores refuse every call with a clear error and hold no lock, so the
parent's close releases the store while the child still lives."""

import os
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
