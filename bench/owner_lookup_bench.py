"""One owner's rows, looked up as a model reads its series component by
component, at two sizes of the catalog.

Two stores, each made by one add_time_series_bulk of 24-value hourly series
(one name, ten owner types, one owner per row, every tenth row with a
feature), then reopened read-only. Each lookup names one owner and finds its
one row:

  owner_id                    list_metadata(owner_id=c)
  owner_id, owner_type        list_metadata(owner_id=c, owner_type=...)
  owner_id, name              list_metadata(owner_id=c, name="p")
  owner_id, features          list_metadata(owner_id=c, features={...})

The figure is the median time of one call over owners spread over the store
(every tenth owner, at most --calls of them; the best of --reps such
rounds), and the factor of the larger store's over the smaller one's: a
lookup that reads only the owner's rows costs the same at any size (the goal
is within 2x from 1,000 to 100,000 rows), one that scans every row of a name
or an owner type grows with the store.

Run by bench/run (`make bench`); KESTRELBAY_BENCH_DIR, else the system's
temporary directory, holds the stores.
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
OWNER_TYPES = 10
FEATURES = {"scenario": "high"}

LOOKUPS = {
    "owner_id": lambda owner: {"owner_id": owner},
    "owner_id, owner_type": lambda owner: {"owner_id": owner, "owner_type": f"T{owner % OWNER_TYPES}"},
    "owner_id, name": lambda owner: {"owner_id": owner, "name": "p"},
    "owner_id, features": lambda owner: {"owner_id": owner, "features": FEATURES},
}


def build_store(path, rows):
    items = []
    for owner in range(rows):
        item = {"owner_id": owner, "owner_type": f"T{owner % OWNER_TYPES}",
                "owner_category": kb.OwnerCategory.Component,
                "time_series": kb.SingleTimeSeries(T0, "PT1H", np.full(24, float(owner)), "p")}
        if owner % 10 == 7:
            item["features"] = FEATURES
        items.append(item)
    with kb.Store.create(path) as store:
        store.add_time_series_bulk(items)


def owners_for(rows, calls):
    """Up to `calls` owners spread over the store, each one with the feature."""
    step = max(rows // calls // 10 * 10, 10)
    return list(range(7, rows, step))[:calls]


def time_lookup(store, label, owners, reps):
    rounds = []
    for _ in range(reps):
        times = []
        for owner in owners:
            query = LOOKUPS[label](owner)
            start = time.perf_counter()
            found = store.list_metadata(**query)
            times.append(time.perf_counter() - start)
            assert len(found) == 1 and found[0]["owner_id"] == owner, (label, owner, found)
        rounds.append(statistics.median(times))
    return min(rounds)


def run(sizes=(1_000, 100_000), calls=200, reps=3):
    root = tempfile.mkdtemp(prefix="kb-owner-lookup-", dir=os.environ.get("KESTRELBAY_BENCH_DIR"))
    figures = {}
    counts = []
    try:
        for rows in sizes:
            path = os.path.join(root, f"store_{rows}.h5")
            build_store(path, rows)
            with kb.Store.open(path, read_only=True) as store:
                owners = owners_for(rows, calls)
                counts.append(len(owners))
                for label in LOOKUPS:
                    figures[(label, rows)] = time_lookup(store, label, owners, reps)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    small, large = sizes[0], sizes[-1]
    print(f"one owner's row by list_metadata, median over {counts[0]} and {counts[-1]} owners, best of {reps}, "
          f"load {os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores")
    print(f"  {'lookup':22} {f'{small:,} rows':>12} {f'{large:,} rows':>12}  factor (goal <= 2x)")
    for label in LOOKUPS:
        a, b = figures[(label, small)], figures[(label, large)]
        print(f"  {label:22} {a * 1e3:9.3f} ms {b * 1e3:9.3f} ms  {b / a:6.2f}x")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    if args.calls < 1 or args.reps < 1:
        sys.exit("--calls and --reps must be positive")
    run(calls=args.calls, reps=args.reps)


if __name__ == "__main__":
    main()
