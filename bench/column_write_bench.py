"""Single column writes into packed datasets, beside h5py's write of the same
column into the same layout.

A packed dataset holds up to 1,000 series side by side in chunks of whole
rows, so one add outside a transaction, an add after a transaction's writes
spill past write_buffer_bytes, and the zeros of a removed series each write
one column through every chunk of a dataset. Measured here:

- one add into an empty store (a new dataset's first column), of 8,760 and
  100,000 values;
- one add into one of 1,000 series: a bulk of 1,000 fills one dataset, one
  series is removed, and the add takes its freed slot, beside 999 full
  columns;
- twenty adds in a transaction whose 64 KiB write buffer every add spills;
- the removal of 10 series from a store of 4,000;
- the array file a store filled by 1, 10, 100 and 1,000 single adds ends
  with, over the bytes of its values, beside the same series written in one
  bulk add and h5py's file of one dataset (one chunk) per series, for
  compression "none" and deflate; and the mean time of those adds.

h5py beside each: the same column (or the same ten columns of zeros) written
with `dataset[:, column] = values` into a dataset of the module's own shape,
chunks and filters (read off the module's file), then flush and fsync, as a
store's commit syncs its file. The module's figure is the whole call (its
catalog commit and syncs included).

The module's codec threads come from KESTRELBAY_CODEC_THREADS; without it the
bench runs itself once with one thread and once with one per core.
"""

import datetime as dt
import os
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

import kestrelbay as kb

T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
SLOTS = 1000
REPEATS = 3


def values(seed, steps):
    """A random walk around a level with a daily swing: compresses as measured
    series do."""
    rng = np.random.default_rng(seed)
    return 100.0 + np.cumsum(rng.normal(0.0, 0.4, steps)) + 8.0 * np.sin(np.arange(steps) * (2 * np.pi / 24))


def series(seed, steps, name):
    return kb.SingleTimeSeries(T0, "PT1H", values(seed, steps), name)


def add(store, owner, s):
    return store.add_time_series(owner, "Load", kb.OwnerCategory.Component, s)


def bulk(store, count, steps, first_seed=0):
    return store.add_time_series_bulk([
        {"owner_id": i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
         "time_series": series(first_seed + i, steps, "load")} for i in range(count)])


def packed_layouts(path, steps):
    """(name, shape, chunks, compression, level, shuffle) of the module's packed datasets of `steps` rows."""
    with h5py.File(path, "r", locking=False) as h5:
        group = h5["time_series/single"]
        return [(name, group[name].shape, group[name].chunks, group[name].compression,
                 group[name].compression_opts, group[name].shuffle)
                for name in sorted(group)
                if name.startswith("sts_") and not name.endswith("_h") and group[name].shape[0] == steps]


def h5py_dataset(h5, name, layout, fill_columns, steps):
    """A dataset of the module's layout, its first `fill_columns` columns holding series."""
    _, shape, chunks, compression, level, shuffle = layout
    dataset = h5.create_dataset(name, shape=shape, dtype=np.float64, chunks=chunks, fillvalue=0.0,
                                compression=compression, compression_opts=level, shuffle=shuffle)
    for start in range(0, fill_columns, 100):
        stop = min(fill_columns, start + 100)
        dataset[:, start:stop] = np.stack([values(i, steps) for i in range(start, stop)], axis=1)
    return dataset


def synced(h5, path):
    h5.flush()
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Cost:
    """A call's wall time and the process's CPU time (every thread) during it."""

    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu

    def __lt__(self, other):
        return self.wall < other.wall


def timed(call):
    start, cpu = time.perf_counter(), time.process_time()
    call()
    return Cost(time.perf_counter() - start, time.process_time() - cpu)


def line(what, module, peer):
    """Wall times and their ratio; CPU times beside them, which a busy
    machine disturbs less."""
    ratio = peer.wall / module.wall if module.wall > 0 else float("inf")
    cpu_ratio = peer.cpu / module.cpu if module.cpu > 0 else float("inf")
    print(f"  {what:<44} module {module.wall * 1e3:8.1f} ms   h5py {peer.wall * 1e3:8.1f} ms   "
          f"h5py/module {ratio:5.2f}x   (CPU {module.cpu * 1e3:.0f} ms vs {peer.cpu * 1e3:.0f} ms, {cpu_ratio:.2f}x)")


def into_empty(tmp, steps, repeats=REPEATS):
    module, peer = [], []
    layout = None
    for k in range(repeats):
        path = os.path.join(tmp, f"empty_{steps}_{k}.h5")
        with kb.Store.create(path) as store:
            module.append(timed(lambda: add(store, 1, series(1, steps, "one"))))
        layout = packed_layouts(path, steps)[0]
        peer_path = os.path.join(tmp, f"empty_{steps}_{k}_h5py.h5")
        with h5py.File(peer_path, "w") as h5:
            synced(h5, peer_path)
            column = values(1, steps)

            def write():
                dataset = h5py_dataset(h5, "block", layout, 0, steps)
                dataset[:, 0] = column
                synced(h5, peer_path)
            peer.append(timed(write))
        remove_files(tmp)
    line(f"into an empty store, {steps:,} values", min(module), min(peer))


def into_one_of_1000(tmp, steps, slots=SLOTS, repeats=REPEATS):
    path = os.path.join(tmp, f"full_{steps}.h5")
    with kb.Store.create(path) as store:
        # Room for the whole bulk, so that it fills one dataset of `slots` columns.
        store.write_buffer_bytes = max(store.write_buffer_bytes, 2 * slots * steps * 8)
        ids = bulk(store, slots, steps)
    layout = next(found for found in packed_layouts(path, steps) if found[1][1] == slots)
    module = []
    with kb.Store.open(path) as store:
        for k in range(repeats):
            store.remove_by_ids([ids[-1 - k]])
            module.append(timed(lambda: add(store, -1 - k, series(10_000 + k, steps, f"one_{k}"))))
    peer = []
    peer_path = os.path.join(tmp, f"full_{steps}_h5py.h5")
    with h5py.File(peer_path, "w") as h5:
        dataset = h5py_dataset(h5, "block", layout, slots - 1, steps)
        synced(h5, peer_path)
        for k in range(repeats):
            column = values(10_000 + k, steps)

            def write():
                dataset[:, slots - 1] = column
                synced(h5, peer_path)
            peer.append(timed(write))
    remove_files(tmp)
    line(f"into one of {slots:,} series, {steps:,} values", min(module), min(peer))


def spilling_transaction(tmp, steps, adds=20):
    path = os.path.join(tmp, "spill.h5")
    with kb.Store.create(path) as store:
        store.write_buffer_bytes = 64 << 10
        times = []
        with store.transaction():
            for k in range(adds):
                times.append(timed(lambda: add(store, k, series(k, steps, "load"))))
    remove_files(tmp)
    walls = [t.wall for t in times]
    print(f"  {adds} adds of {steps:,} values in a transaction with a 64 KiB write buffer: "
          f"median {np.median(walls) * 1e3:.1f} ms, slowest {max(walls) * 1e3:.1f} ms per add")


def removal(tmp, steps, count=4000, removed=10):
    path = os.path.join(tmp, "remove.h5")
    with kb.Store.create(path) as store:
        ids = bulk(store, count, steps)
    layouts = packed_layouts(path, steps)
    # Every 400th series: the removals reach every dataset of the store.
    picked = list(range(0, count, count // removed))[:removed]
    with kb.Store.open(path) as store:
        module = timed(lambda: store.remove_by_ids([ids[i] for i in picked]))
    peer_path = os.path.join(tmp, "remove_h5py.h5")
    with h5py.File(peer_path, "w") as h5:
        datasets, first = [], 0
        for k, layout in enumerate(layouts):
            datasets.append((first, h5py_dataset(h5, f"block{k}", layout, layout[1][1], steps)))
            first += layout[1][1]
        synced(h5, peer_path)
        zeros = np.zeros(steps)

        def write():
            for i in picked:
                start, dataset = next((s, d) for s, d in reversed(datasets) if s <= i)
                dataset[:, i - start] = zeros
            synced(h5, peer_path)
        peer = timed(write)
    remove_files(tmp)
    shapes = ", ".join(f"[{shape[0]}, {shape[1]}] in chunks of {chunks[0]} rows" for _, shape, chunks, *_ in layouts)
    line(f"removing {removed} of {count:,} series ({steps:,} values)", module, peer)
    print(f"    ({len(layouts)} datasets: {shapes})")


def file_sizes(tmp, steps, fills, compression):
    """One store filled by single adds, its array file measured at each fill
    beside a bulk-written store and h5py's file of the same series."""
    compressed = compression != "none"
    path = os.path.join(tmp, "single.h5")
    walls, rows = [], []
    with kb.Store.create(path, compression=compression) as store:
        for i in range(max(fills)):
            s = series(i, steps, "load")
            walls.append(timed(lambda: add(store, i, s)).wall)
            if i + 1 not in fills:
                continue
            bulk_path = os.path.join(tmp, "bulk.h5")
            with kb.Store.create(bulk_path, compression=compression) as bulk_store:
                bulk_store.write_buffer_bytes = max(bulk_store.write_buffer_bytes, 2 * (i + 1) * steps * 8)
                bulk(bulk_store, i + 1, steps)
            peer_path = os.path.join(tmp, "peer.h5")
            options = dict(chunks=(steps,), shuffle=True, compression="gzip", compression_opts=3) if compressed else {}
            with h5py.File(peer_path, "w") as h5:
                group = h5.create_group("series")
                for j in range(i + 1):
                    group.create_dataset(str(j), data=values(j, steps), **options)
            rows.append((i + 1, os.path.getsize(path), os.path.getsize(bulk_path), os.path.getsize(peer_path),
                         float(np.mean(walls))))
            for name in ("bulk.h5", "bulk.h5.sqlite", "peer.h5"):
                os.remove(os.path.join(tmp, name))
    remove_files(tmp)
    print(f"  array file over values after single adds of {steps:,} values, compression {compression!r}:")
    for fill, single, bulked, peer, mean in rows:
        raw = fill * steps * 8
        print(f"    {fill:>6,} adds: values {raw / 1e6:9.3f} MB   single adds {single / 1e6:9.3f} MB "
              f"{single / raw:6.2f}x   one bulk add {bulked / 1e6:9.3f} MB {bulked / raw:6.2f}x   "
              f"h5py per series {peer / 1e6:9.3f} MB {peer / raw:6.2f}x   "
              f"single/bulk {single / bulked:5.2f}x   ({mean * 1e3:.1f} ms per add)")


def remove_files(tmp):
    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))


def run(steps=(8760, 100_000), slots=SLOTS, removal_of=(4000, 10), adds=20, repeats=REPEATS,
        fills=(1, 10, 100, 1000)):
    """Every measurement once; the arguments shrink it (a smoke run)."""
    threads = os.environ.get("KESTRELBAY_CODEC_THREADS", "1")
    print(f"codec threads: {threads} (cores: {os.cpu_count()}, load average: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    root = os.environ.get("KESTRELBAY_BENCH_DIR")
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        for n in steps:
            into_empty(tmp, n, repeats)
        for n in steps:
            into_one_of_1000(tmp, n, slots, repeats)
        spilling_transaction(tmp, steps[0], adds)
        removal(tmp, steps[0], *removal_of)
        for compression in ("none", "deflate"):
            file_sizes(tmp, steps[0], fills, compression)


def main():
    if "KESTRELBAY_CODEC_THREADS" in os.environ:
        run()
        return
    for threads in ("1", "auto"):
        subprocess.run([sys.executable, __file__], env={**os.environ, "KESTRELBAY_CODEC_THREADS": threads},
                       check=True)


if __name__ == "__main__":
    main()
