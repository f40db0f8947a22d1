"""A write that the disk refuses (here a file-size limit: RLIMIT_FSIZE with
SIGXFSZ ignored, so the write fails with EFBIG) raises an IoError naming the
file and the system's error, the store refuses every later write, the
interpreter exits cleanly, whether or not close() was called (nothing of
the store is left for the library's exit-time cleanup), and the store opens
afterwards with every earlier commit."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kestrelbay as kb
from store_support import add, hourly

# True once a failed write of the array file is fatal for the open store,
# reported as IoError, and close() releases everything whatever failed.
FATAL_ARRAY_FAILURES_LANDED = False

WRITER = textwrap.dedent("""
    import datetime as dt
    import os
    import resource
    import signal
    import sys

    import numpy as np
    import kestrelbay as kb

    path, ending = sys.argv[1], sys.argv[2]
    store = kb.Store.open(path)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    files = [name for name in os.listdir(os.path.dirname(path))]
    largest = max(os.path.getsize(os.path.join(os.path.dirname(path), f)) for f in files)
    resource.setrlimit(resource.RLIMIT_FSIZE, (largest + (1 << 20), resource.RLIM_INFINITY))
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    noise = np.random.default_rng(7)
    failure = None
    for k in range(40):
        series = kb.SingleTimeSeries(start, "PT1H", noise.random(150_000), f"noise{k}")
        try:
            store.add_time_series(100 + k, "Generator", kb.OwnerCategory.Component, series)
        except kb.TimeSeriesError as error:
            failure = error
            break
    print(type(failure).__name__ if failure else "None")
    print(failure)
    try:
        store.add_time_series(999, "Generator", kb.OwnerCategory.Component,
                              kb.SingleTimeSeries(start, "PT1H", np.arange(3.0), "later"))
        print("later write accepted")
    except kb.TimeSeriesError as error:
        print("later write refused:", error)
    print(store.read_by_id(1).data.tolist()[:3])
    if ending == "close":
        store.close()
""")


@pytest.mark.xfail(not FATAL_ARRAY_FAILURES_LANDED, strict=False,
                   reason="until a failed array write is fatal, an IoError, and close() releases everything "
                          "(FATAL_ARRAY_FAILURES_LANDED)")
@pytest.mark.parametrize("ending", ["close", "no close"])
def test_a_file_size_limit_fails_the_write_and_the_interpreter_exits_cleanly(tmp_path, ending):
    path = str(tmp_path / "limited.h5")
    with kb.Store.create(path) as store:
        first = add(store, hourly("first", n=240))
    assert first == 1
    run = subprocess.run([sys.executable, "-c", WRITER, path, ending], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, f"the writer ended with {run.returncode}:\n{run.stdout}\n{run.stderr}"
    kind, message, later, values = run.stdout.splitlines()[:4]
    assert kind == "IoError", message
    assert "File too large" in message and "limited.h5" in message, message
    assert later.startswith("later write refused:") and "reopen" in later, later
    assert values == "[0.0, 1.0, 2.0]"

    with kb.Store.open(path) as store:
        assert store.verify_integrity() == {"errors": [], "ok": True}
        assert np.array_equal(store.read_by_id(first).data, np.arange(240.0))
        assert {m["owner_id"] for m in store.list_metadata()} <= {1} | set(range(100, 140))
