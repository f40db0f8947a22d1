"""The calls that open, make or refuse a store, alone in its folder and beside
many unrelated files (the output folder of a model run).

Two folders, each with a store of a few series: one holds only the store's
files, the other also --files empty files of other names. In each folder:

  open_without_catalog (refused)   the store's catalog stands beside the
                                   array file, so the call refuses it
                                   (StoreExistsError)
  read-write open + close          Store.open(path) then close()
  create(overwrite=True) + close   Store.create(path, overwrite=True), then
                                   close(); the next round adds the series
                                   again, untimed

The figure is the median of --reps calls, the two folders taking turns, and
the factor of the crowded folder's over the lone one's (the goal is within
1.3x: a call lists the folder at most once, for the temporaries it sweeps,
and a refusal that the name alone decides lists nothing).

Run by bench/run (`make bench`); KESTRELBAY_BENCH_DIR, else the system's
temporary directory, holds the folders.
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

T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
SERIES = 10


def fill(store):
    store.add_time_series_bulk([
        {"owner_id": i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
         "time_series": kb.SingleTimeSeries(T0, "PT1H", np.full(24, float(i)), "load")}
        for i in range(SERIES)])


def refused_open_without_catalog(path):
    try:
        kb.Store.open_without_catalog(path)
    except kb.StoreExistsError:
        return
    raise AssertionError("open_without_catalog beside a catalog was not refused")


def open_and_close(path):
    kb.Store.open(path).close()


def create_and_close(path):
    kb.Store.create(path, overwrite=True).close()


CALLS = {
    "open_without_catalog (refused)": refused_open_without_catalog,
    "read-write open + close": open_and_close,
    "create(overwrite=True) + close": create_and_close,
}


def make_folder(root, name, files):
    folder = os.path.join(root, name)
    os.mkdir(folder)
    for k in range(files):
        with open(os.path.join(folder, f"run_{k:06d}.csv"), "wb"):
            pass
    path = os.path.join(folder, "store.h5")
    with kb.Store.create(path) as store:
        fill(store)
    return path


def run(files=20_000, reps=15):
    root = tempfile.mkdtemp(prefix="kb-folder-files-", dir=os.environ.get("KESTRELBAY_BENCH_DIR"))
    times = {(call, crowded): [] for call in CALLS for crowded in (False, True)}
    try:
        paths = {False: make_folder(root, "alone", 0), True: make_folder(root, "crowded", files)}
        for _ in range(reps):
            for call, run_call in CALLS.items():
                for crowded, path in paths.items():
                    start = time.perf_counter()
                    run_call(path)
                    times[(call, crowded)].append(time.perf_counter() - start)
            for path in paths.values():
                with kb.Store.open(path) as store:
                    fill(store)
        for crowded, path in paths.items():
            left = sorted(os.listdir(os.path.dirname(path)))
            assert len(left) == (files if crowded else 0) + 2, left[-5:]
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"a store alone in its folder and beside {files:,} other files, median of {reps}, "
          f"load {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores")
    print(f"  {'call':32} {'alone':>10} {f'beside {files:,}':>14}  factor (goal <= 1.3x)")
    for call in CALLS:
        alone = statistics.median(times[(call, False)])
        crowded = statistics.median(times[(call, True)])
        print(f"  {call:32} {alone * 1e3:7.2f} ms {crowded * 1e3:11.2f} ms  {crowded / alone:6.2f}x")
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=20_000)
    parser.add_argument("--reps", type=int, default=15)
    args = parser.parse_args()
    if args.files < 0 or args.reps < 1:
        sys.exit("--files must not be negative and --reps must be positive")
    run(args.files, args.reps)


if __name__ == "__main__":
    main()
