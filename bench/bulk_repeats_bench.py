"""A bulk add whose series repeat a few arrays, beside h5py's packed layout.

2,000 hourly f64 series of one year holding 200 distinct arrays (each filed
ten times, as a model files one profile for many components) go into a new
store in one add_time_series_bulk call: create, add, close, timed as a whole
and the close alone. The store keeps one column per distinct array, and so
does h5py: the distinct arrays in the packed layout (one [8760, columns]
dataset per bulk, chunks of about 32 KiB of whole rows, shuffle + gzip 3,
the module's rule) with a sqlite3 catalog of one row per series naming its
column. The module finds the repeats by their content hashes; h5py is
given them.

The repetitions run in one process, the peers taking turns, so that what one
call leaves behind (memory given back or kept) is what the next one finds.
Each line shows the median time (and the process's CPU time, user and
system, which other work on a shared machine disturbs less; a commit's wait
for the disk is in the first alone), the minor page faults of the process
during the run and its resident size after the last one. The module's codec threads come from
KESTRELBAY_CODEC_THREADS (unset: one).
"""

import argparse
import contextlib
import datetime as dt
import os
import resource
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

import h5py
import numpy as np

import kestrelbay as kb

STEPS = 8760
T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
MIB = 2**20
CATALOG_SQL = ("CREATE TABLE catalog (id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL, owner_type TEXT NOT NULL, "
               "name TEXT NOT NULL, dataset TEXT NOT NULL, col INTEGER NOT NULL)")


def make_values(n, seed=20301):
    """n series of one year: a random walk around a level, with a daily swing."""
    rng = np.random.default_rng(seed)
    daily = 8.0 * np.sin(np.arange(STEPS) * (2 * np.pi / 24))
    walk = np.cumsum(rng.normal(0.0, 0.4, (n, STEPS)), axis=1)
    return rng.uniform(20.0, 200.0, (n, 1)) + walk + daily


def chunk_rows_for(columns):
    """About 32 KiB of whole rows per chunk (the module's rule)."""
    row_bytes = 8 * columns
    return 1 if row_bytes >= 32768 else min(-(-32768 // row_bytes), STEPS)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def module_run(directory, items):
    path = os.path.join(directory, "store.h5")
    start = time.perf_counter()
    store = kb.Store.create(path)
    ids = store.add_time_series_bulk(items)
    closing = time.perf_counter()
    store.close()
    end = time.perf_counter()
    assert len(ids) == len(items)
    return end - start, end - closing


def h5py_run(directory, values, series):
    """The distinct arrays into packed datasets of at most 128 MiB each (the
    module's write buffer) and one catalog row per series naming its column:
    what the store keeps, with the repeats known beforehand, as a user who
    files one profile for many components knows them."""
    start = time.perf_counter()
    distinct = len(values)
    per = max(1, min(distinct, (128 * MIB) // (STEPS * 8)))
    with h5py.File(os.path.join(directory, "packed.h5"), "w") as arrays:
        for first in range(0, distinct, per):
            columns = min(per, distinct - first)
            arrays.create_dataset(f"block{first // per}", data=values[first:first + columns].T,
                                  chunks=(chunk_rows_for(columns), columns),
                                  shuffle=True, compression="gzip", compression_opts=3)
    rows = [(i, i, "Load", "load", f"block{(i % distinct) // per}", (i % distinct) % per) for i in range(series)]
    with contextlib.closing(sqlite3.connect(os.path.join(directory, "catalog.sqlite"))) as db:
        db.execute(CATALOG_SQL)
        db.executemany("INSERT INTO catalog VALUES (?, ?, ?, ?, ?, ?)", rows)
        db.commit()
    end = time.perf_counter()
    return end - start, None


def run(series=2000, distinct=200, reps=5):
    values = make_values(distinct)
    items = [{"owner_id": i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
              "time_series": kb.SingleTimeSeries(T0, "PT1H", values[i % distinct], "load", units="MW")}
             for i in range(series)]
    peers = {"kestrelbay": lambda d: module_run(d, items), "h5py packed": lambda d: h5py_run(d, values, series)}
    figures = {name: {"seconds": [], "cpu": [], "close": [], "faults": [], "resident": []} for name in peers}
    root = tempfile.mkdtemp(prefix="kb-bulk-repeats-", dir=os.environ.get("KESTRELBAY_BENCH_DIR"))
    try:
        for rep in range(reps):
            order = list(peers) if rep % 2 == 0 else list(reversed(peers))
            for name in order:
                directory = os.path.join(root, name.replace(" ", "_"))
                shutil.rmtree(directory, ignore_errors=True)
                os.makedirs(directory)
                faults = minor_faults()
                cpu = time.process_time()
                seconds, close = peers[name](directory)
                got = figures[name]
                got["cpu"].append(time.process_time() - cpu)
                got["seconds"].append(seconds)
                if close is not None:
                    got["close"].append(close)
                got["faults"].append(minor_faults() - faults)
                got["resident"].append(resident_bytes())
    finally:
        shutil.rmtree(root, ignore_errors=True)
    threads = os.environ.get("KESTRELBAY_CODEC_THREADS", "unset")
    print(f"bulk add of {series} one-year series holding {distinct} distinct arrays, create + add + close, "
          f"{reps} repetitions, codec threads {threads}, load {os.getloadavg()[0]:.1f}, "
          f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores")
    for name, got in figures.items():
        close = f"  close {statistics.median(got['close']) * 1e3:6.1f} ms" if got["close"] else ""
        print(f"  {name:12} {statistics.median(got['seconds']):7.3f} s  cpu {statistics.median(got['cpu']):6.3f} s{close}"
              f"  minor faults {statistics.median(got['faults']):8.0f}"
              f"  resident after {got['resident'][-1] / MIB:6.0f} MiB")
    ours, theirs = figures["kestrelbay"], figures["h5py packed"]
    print(f"  kestrelbay over h5py packed: {statistics.median(ours['seconds']) / statistics.median(theirs['seconds']):.2f}"
          f" (cpu {statistics.median(ours['cpu']) / statistics.median(theirs['cpu']):.2f})")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--series", type=int, default=2000)
    parser.add_argument("--distinct", type=int, default=200)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    if args.series < 1 or not 1 <= args.distinct <= args.series or args.reps < 1:
        sys.exit("--series, --distinct and --reps must be positive, --distinct at most --series")
    run(args.series, args.distinct, args.reps)


if __name__ == "__main__":
    main()
