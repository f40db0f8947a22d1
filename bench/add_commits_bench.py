"""Many single adds: one commit each, or one commit for all of them.

1,000 hourly f64 series of one year filed into a new store three ways:

  one commit per add     add_time_series in a loop, each add its own commit
                         (written and synced before it returns)
  one transaction        the same loop inside `with store.transaction():`,
                         one commit at its end
  one bulk add           add_time_series_bulk with the same items

Each is timed from the create to the close, the median of --reps runs,
beside its factor over one commit per add. The store lies in a temporary
directory (KESTRELBAY_BENCH_DIR, else the system's), whose disk sets what a
sync costs. The README quotes these factors.
"""

import argparse
import datetime as dt
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import kestrelbay as kb

STEPS = 8760
T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)


def make_values(n, seed=20301):
    """n series of one year: a random walk around a level, with a daily swing."""
    rng = np.random.default_rng(seed)
    daily = 8.0 * np.sin(np.arange(STEPS) * (2 * np.pi / 24))
    return rng.uniform(20.0, 200.0, (n, 1)) + np.cumsum(rng.normal(0.0, 0.4, (n, STEPS)), axis=1) + daily


def one_commit_each(path, series):
    with kb.Store.create(path) as store:
        for i, s in enumerate(series):
            store.add_time_series(i, "Load", kb.OwnerCategory.Component, s)


def one_transaction(path, series):
    with kb.Store.create(path) as store:
        with store.transaction():
            for i, s in enumerate(series):
                store.add_time_series(i, "Load", kb.OwnerCategory.Component, s)


def one_bulk_add(path, series):
    with kb.Store.create(path) as store:
        store.add_time_series_bulk([{"owner_id": i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
                                     "time_series": s} for i, s in enumerate(series)])


WAYS = {"one commit per add": one_commit_each, "one transaction": one_transaction, "one bulk add": one_bulk_add}


def run(n=1000, reps=3):
    values = make_values(n)
    series = [kb.SingleTimeSeries(T0, "PT1H", values[i], f"load_{i}", units="MW") for i in range(n)]
    seconds = {way: [] for way in WAYS}
    root = tempfile.mkdtemp(prefix="kb-add-commits-", dir=os.environ.get("KESTRELBAY_BENCH_DIR"))
    try:
        for _ in range(reps):
            for way, call in WAYS.items():
                path = os.path.join(root, "store.h5")
                for leftover in (path, path + ".sqlite"):
                    if os.path.exists(leftover):
                        os.remove(leftover)
                start = time.perf_counter()
                call(path, series)
                seconds[way].append(time.perf_counter() - start)
                with kb.Store.open(path, read_only=True) as store:
                    assert len(store.list_metadata()) == n
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{n} one-year hourly series into a new store, median of {reps}, "
          f"load {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores")
    slowest = statistics.median(seconds["one commit per add"])
    for way, times in seconds.items():
        median = statistics.median(times)
        print(f"  {way:20} {median:8.3f} s  {median / n * 1e3:7.3f} ms per series  {slowest / median:6.1f}x")
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    if args.n < 1 or args.reps < 1:
        sys.exit("--n and --reps must be positive")
    run(args.n, args.reps)


if __name__ == "__main__":
    main()
