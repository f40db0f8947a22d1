"""Store operations driven from Python, and what the Python layer costs.

Bulk add: 10,000 hourly f64 series of one year (8760 steps, distinct values,
the same values as bench/store_add_bench makes) filed in one
add_time_series_bulk call into a store on disk. The Python
layer's share is measured by making the same call on a closed store: the
store refuses it only after every item has been converted (owner, features
and a copy of the series record), so that call costs exactly the conversion
and nothing of the engine.

Reads: read_by_id of a small series per call, and of whole one-year series;
the per-call entry cost is the same call refused on a closed store.

Run by bench/run; the engine's own figures come from bench/store_add_bench.
"""

import datetime as dt
import os
import statistics
import tempfile
import time

import numpy as np

import kestrelbay as kb

SERIES = 10_000
STEPS = 8760
T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)


def best_of(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def values(i, steps):
    """A daily and a yearly cycle, shifted per series."""
    t = np.arange(steps, dtype=np.float64)
    return 100.0 + 40.0 * np.sin(t * 2 * np.pi / 24 + i) + 20.0 * np.sin(t * 2 * np.pi / steps) + i * 1e-3


def build_items(count, steps, name="load"):
    items = []
    for i in range(count):
        series = kb.SingleTimeSeries(T0, "PT1H", values(i, steps), name, units="MW")
        items.append({"owner_id": i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
                      "time_series": series})
    return items


def conversion_only(items):
    closed = kb.Store.create(in_memory=True)
    closed.close()
    try:
        closed.add_time_series_bulk(items)
    except kb.TimeSeriesError:
        pass
    else:
        raise AssertionError("a closed store accepted a bulk add")


def main():
    print(f"cores: {os.cpu_count()}, load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        items = build_items(SERIES, STEPS)
        built = time.perf_counter() - start
        print(f"building {SERIES} series objects: {built:.3f} s (not counted below)")

        store = kb.Store.create(os.path.join(tmp, "bulk.h5"))
        start = time.perf_counter()
        ids = store.add_time_series_bulk(items)
        bulk = time.perf_counter() - start
        assert len(ids) == SERIES
        convert, convert_median = best_of(5, lambda: conversion_only(items))
        engine = bulk - convert
        mib = SERIES * STEPS * 8 / 2**20
        print(f"bulk add of {SERIES} x {STEPS} f64 to disk: {bulk:.3f} s, {bulk / SERIES * 1e6:.1f} us/series, "
              f"{mib / bulk:.0f} MiB/s")
        print(f"  Python layer (conversion, best of 5): {convert:.3f} s, {convert / SERIES * 1e6:.2f} us/series "
              f"(median {convert_median / SERIES * 1e6:.2f})")
        print(f"  Python layer over the rest of the call: {100 * convert / engine:.1f}% (target < 20%)")

        small_id = store.add_time_series(-1, "Load", kb.OwnerCategory.Component,
                                         kb.SingleTimeSeries(T0, "PT1H", np.arange(24.0), "small"))
        calls = 20_000
        total, _ = best_of(3, lambda: [store.read_by_id(small_id) for _ in range(calls)])
        closed = kb.Store.create(in_memory=True)
        closed.close()

        def refused():
            for _ in range(calls):
                try:
                    closed.read_by_id(small_id)
                except kb.TimeSeriesError:
                    pass

        entry, _ = best_of(3, refused)
        print(f"read_by_id of a 24-step series: {total / calls * 1e6:.2f} us/call; "
              f"entry and argument conversion alone: {entry / calls * 1e6:.2f} us/call")

        windowed, _ = best_of(3, lambda: [store.read_by_id(small_id, start_time=T0 + dt.timedelta(hours=5), len=3)
                                          for _ in range(calls)])
        print(f"read_by_id with a window: {windowed / calls * 1e6:.2f} us/call")

        one, _ = best_of(3, lambda: store.read_by_id(ids[SERIES // 2]))
        print(f"read_by_id of one one-year series: {one * 1e3:.2f} ms")
        # Neighbouring ids were filed side by side in the bulk add.
        sample = ids[:1000]
        whole, _ = best_of(3, lambda: store.read_by_ids(sample))
        print(f"read_by_ids of {len(sample)} neighbouring one-year series: {whole:.3f} s, "
              f"{whole / len(sample) * 1e6:.1f} us/series")
        store.close()

        start = time.perf_counter()
        with kb.Store.open(os.path.join(tmp, "bulk.h5"), read_only=True) as reopened:
            opened = time.perf_counter() - start
            listed, _ = best_of(3, lambda: reopened.list_metadata(owner_type="Load"))
            print(f"reopen: {opened * 1e3:.1f} ms; list_metadata of {SERIES + 1} rows: {listed * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
