"""kestrelbay beside the tools a user would otherwise pick, in one process and one run.

Every scenario files hourly f64 series of one year (8760 values, a smooth
random walk with a daily swing, so they compress like measured data do) and
runs each peer through the same job:

  kestrelbay     the public Python API (Store, add_time_series_bulk, read_by_id(s),
                 list_metadata, build_static_reader / static_read)
  h5py+sqlite3   one dataset per series (one chunk each) and a sqlite3 catalog of
                 one row per series (id, owner, name, dataset path)
  h5py packed    the layout kestrelbay writes, packed by hand: one [8760, columns]
                 dataset per batch with the same chunk shape, filters and chunk
                 cache (read off kestrelbay's own file in this run), and a sqlite3
                 catalog of (id, owner, name, dataset, column) as the index
  h5py time-major what an expert would write with h5py: one [8760, n] dataset per
                 bulk (row = hour, column = series) in chunks of [16, n], a 512 MiB
                 chunk cache, and the same sqlite3 catalog; whole reads take the
                 dataset or a slab in one call and hand back column views of it
  parquet        pyarrow, one table per bulk with one column per series; the
                 catalog rows travel as JSON in the schema metadata
  floor          hashlib SHA-256 of each series' bytes and raw writes of the bytes
                 to one file (reads: pread and a SHA-256 check, since kestrelbay
                 checks the content hash of what it reads)
  floor+fsync    the floor's writes and one fdatasync at the end, since kestrelbay's
                 commits are durable and the other peers' writes are not (writes only)

kestrelbay's reads time what a user needs to get numpy arrays: read_by_id(s) and
then .data of each series, which returns a fresh copy; the values are checked
outside the clock, for every peer.

Reopen and list (6): kestrelbay reopens its store read-only and calls
list_metadata(). A store is two files, so the h5py peers open their own HDF5 file
with h5py and fetch with sqlite3, as tuples, every column of every row of
kestrelbay's own catalog of the same series (the 24 columns that
bench/reopen_list_bench.py fetches): the same rows, so like is timed against like.
Parquet reads its catalog out of its file's schema metadata.

Compressed means deflate level 3 after a byte shuffle for everyone: kestrelbay's
default policy, h5py's gzip=3 + shuffle filters, and Parquet's gzip level 3 on
BYTE_STREAM_SPLIT pages (Parquet's own shuffle). Uncompressed is kestrelbay's
compression="none", h5py without filters and Parquet without compression.

Each scenario runs --reps times; the table shows the median, the time per series
(or per catalog row), kestrelbay's time over each peer's, the peak memory the
scenario added above the process's resident size when it began (the kernel's
peak-RSS counter, reset through /proc/self/clear_refs before each timed part),
and file sizes where the scenario writes. Setup (building the series objects,
filling the files a scenario reads) is never timed. Peers lack what their tool
lacks: a cell with "-" has no counterpart (Parquet cannot add one column to a
file; a raw file has no catalog to list). A loop of one call per series that
runs past --budget seconds stops there and its time is scaled up to all the
series; the table says how many calls it made.

Single adds (8): each peer files the series one at a time into a new store, each
call its own durable commit: kestrelbay's add_time_series (deflate 3 + shuffle),
and h5py + sqlite3 with one gzip 3 + shuffle dataset per series, the HDF5 file
flushed and fsynced, then one sqlite3 commit (synchronous FULL) per series. Each
add is timed on its own; the scenario shows the median of the first 10, the median
over the last 10%, the worst add, and kestrelbay's array file beside the array
file of a bulk add of the same first k series at several fills k, then the reads of
the store the single adds left beside those of one bulk add of the same series (a
static reader sweeping 2,000 instants and at 100 random ones, and read_by_ids of
every series, each on a fresh open). The repetitions alternate the two peers, so
that both see the same load. For one core:
taskset -c 0 python3 bench/peers.py --only 8 --threads 1 --n 1000.

Sizes: --quick (200 series, 2 repetitions, a smoke run), the default (2,000
series, 3 repetitions) and --full (10,000 series, 3 repetitions, minutes);
--n and --reps override either; --peers runs kestrelbay beside some peers only. KESTRELBAY_CODEC_THREADS, when set, reaches the
module as it is and is shown in the header. --threads N runs every peer at N
threads: the module's codec threads and pyarrow's CPU and I/O pools (h5py,
sqlite3 and hashlib use one thread anyway).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime as dt
import gc
import hashlib
import itertools
import json
import math
import os
import random
import resource
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

import h5py
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import kestrelbay as kb

STEPS = 8760
SERIES_BYTES = STEPS * 8
T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
HOUR = dt.timedelta(hours=1)
CHUNK_IDS = 1000
# The most slots a packed dataset has; the h5py packed peers' dataset of scenario 7
# when kestrelbay's file cannot say.
IMMEDIATE_SLOTS = 1000
MIB = 2**20

PEERS = ("kestrelbay", "h5py+sqlite3", "h5py packed", "h5py time-major", "parquet", "floor", "floor+fsync")


@dataclasses.dataclass(frozen=True)
class Config:
    n: int
    reps: int
    instants: int = 100
    fill: int = IMMEDIATE_SLOTS // 2  # series already in the packed dataset of scenario 7
    adds: int = 5  # single adds timed in scenario 7 (at least --reps)
    call_budget: float = 30.0  # seconds a loop of one call per series may run before it is extrapolated
    only: frozenset[str] | None = None  # scenario keys to run; None runs all
    peers: frozenset[str] | None = None  # peer names to run (kestrelbay always); None runs all


# ---- measuring ---------------------------------------------------------------


class Memory:
    """Peak resident memory of this process between two points.

    Writing "5" to /proc/self/clear_refs resets the kernel's high-water mark
    (VmHWM) to the current resident size. Without it only getrusage's peak of the
    whole process is available, which cannot be reset."""

    def __init__(self):
        try:
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")
            self._status("VmHWM")
            self.resettable = True
        except (OSError, KeyError):
            self.resettable = False

    @staticmethod
    def _status(key):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(key)

    def describe(self):
        if self.resettable:
            return "VmHWM after resetting it through /proc/self/clear_refs, minus VmRSS at the start"
        return "getrusage ru_maxrss: the process's peak since it started (not resettable here), minus its start"

    def rss(self):
        if self.resettable:
            return self._status("VmRSS")
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    def reset(self):
        if self.resettable:
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")

    def peak(self):
        if self.resettable:
            return self._status("VmHWM")
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


class Clock:
    """Times each `with clock:` block and the memory it adds at its peak.

    A block that loops over `clock.calls(items)` stops taking items once it has
    run for `budget` seconds; its time is then scaled up to all the items (a
    wide packed dataset whose chunk cache cannot hold it makes every
    one-column read decompress the whole dataset, hours for 10,000 calls)."""

    def __init__(self, memory, budget=None):
        self.memory = memory
        self.budget = budget
        self.seconds = []
        self.peaks = []
        self.partial = []  # (calls made, calls asked) of each scaled block
        self._start = 0.0
        self._base = 0
        self._done = self._total = 0

    def __enter__(self):
        # Earlier scenarios leave gigabytes of dirty pages; writing them back
        # here keeps their writeback out of this block's time.
        os.sync()
        gc.collect()
        self.memory.reset()
        self._base = self.memory.rss()
        self._done = self._total = 0
        self._start = time.perf_counter()
        return self

    def calls(self, items):
        items = list(items)
        self._total = len(items)
        for item in items:
            if self.budget is not None and self._done and time.perf_counter() - self._start > self.budget:
                return
            self._done += 1
            yield item

    def __exit__(self, kind, value, trace):
        elapsed = time.perf_counter() - self._start
        if kind is None:
            if self._done < self._total:
                elapsed *= self._total / self._done
                self.partial.append((self._done, self._total))
            self.seconds.append(elapsed)
            self.peaks.append(max(self.memory.peak() - self._base, 0))
        return False


@dataclasses.dataclass
class Outcome:
    seconds: float | None = None
    peak_bytes: int | None = None
    disk_bytes: int | None = None
    note: str = ""


def disk_bytes(directory):
    return sum(entry.stat().st_size for entry in os.scandir(directory) if entry.is_file())


def drop_page_cache(directory):
    """Asks the kernel to forget the cached pages of every file in `directory`
    (clean pages only, hence the fsync first)."""
    for entry in os.scandir(directory):
        if not entry.is_file():
            continue
        fd = os.open(entry.path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def fresh_dir(root, name):
    path = os.path.join(root, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# ---- data ----------------------------------------------------------------------


def make_values(n, seed=20301):
    """n series of one year: a random walk around a level, with a daily swing."""
    rng = np.random.default_rng(seed)
    values = np.empty((n, STEPS), dtype=np.float64)
    daily = 8.0 * np.sin(np.arange(STEPS) * (2 * np.pi / 24))
    for start in range(0, n, 500):
        stop = min(start + 500, n)
        walk = np.cumsum(rng.normal(0.0, 0.4, (stop - start, STEPS)), axis=1)
        values[start:stop] = rng.uniform(20.0, 200.0, (stop - start, 1)) + walk + daily
    return values


def packed_cache_bytes(rows, columns):
    """The chunk cache kestrelbay gives a packed dataset: the whole dataset and
    one chunk more, within 64-256 MiB."""
    return min(max(rows * columns * 8 + MIB, 64 * MIB), 256 * MIB)


def chunk_rows_for(columns):
    """About 32 KiB of whole rows per chunk (kestrelbay's rule)."""
    row_bytes = 8 * columns
    if row_bytes >= 32768:
        return 1
    return min(math.ceil(32768 / row_bytes), STEPS)


@dataclasses.dataclass(frozen=True)
class PackedLayout:
    """What kestrelbay wrote for a bulk: columns per dataset, chunk rows, filters."""

    columns: tuple
    chunk_rows: tuple
    compressed: bool
    source: str

    @staticmethod
    def read_from(path):
        """The packed f64 datasets of one year in kestrelbay's file, or None."""
        try:
            with h5py.File(path, "r", locking=False) as arrays:
                group = arrays["time_series/single"]
                found = [group[name] for name in sorted(group)
                         if name.startswith("sts_") and not name.endswith("_h") and group[name].shape[0] == STEPS]
                if not found:
                    return None
                return PackedLayout(tuple(d.shape[1] for d in found),
                                    tuple(d.chunks[0] if d.chunks else STEPS for d in found),
                                    any(d.compression is not None for d in found), "read off kestrelbay's file")
        except (OSError, KeyError, TypeError):
            return None

    @staticmethod
    def of_bulk(path, n, compressed):
        """The layout kestrelbay wrote for a bulk of n series; its rule when the file cannot say."""
        layout = PackedLayout.read_from(path)
        if layout is not None and sum(layout.columns) == n:
            return layout
        # kestrelbay's rule for a bulk under the default 128 MiB write buffer.
        per = max(1, min(n, (128 * MIB) // SERIES_BYTES))
        columns = tuple(min(per, n - start) for start in range(0, n, per))
        return PackedLayout(columns, tuple(chunk_rows_for(c) for c in columns), compressed, "kestrelbay's rule")


@dataclasses.dataclass
class Fixture:
    """Files a peer wrote for one bulk, and the ids of its series in order."""

    directory: str
    ids: list
    layout: PackedLayout | None = None


class Context:
    def __init__(self, config, root, memory):
        self.config = config
        self.root = root
        self.memory = memory
        self.values = make_values(config.n)
        self.fixtures = {}
        self.layouts = {}
        self._items = {}
        step = max(STEPS // config.instants, 1)
        self.rows = [k * step for k in range(min(config.instants, STEPS))]
        self.instants = [T0 + r * HOUR for r in self.rows]

    def items(self, owner_offset, name):
        key = (owner_offset, name)
        if key not in self._items:
            self._items[key] = [
                {"owner_id": owner_offset + i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
                 "time_series": kb.SingleTimeSeries(T0, "PT1H", self.values[i], name, units="MW")}
                for i in range(self.config.n)
            ]
        return self._items[key]

    def distinct(self, k):
        """The k-th of as many distinct series as asked for: the n made, then shifted copies."""
        n = self.config.n
        return self.values[k % n] + 1000.0 * (k // n) if k >= n else self.values[k]

    def fresh(self, k):
        """Values filed nowhere else in scenario 7, for its single adds."""
        return self.distinct(self.config.fill + k)

    def drop_items(self):
        self._items.clear()
        gc.collect()

    def check(self, index, array):
        """Read values must be the series filed; checked outside the clock."""
        if not np.array_equal(np.asarray(array), self.values[index]):
            raise AssertionError(f"series {index} read back wrong")

    def check_sample(self, arrays):
        n = len(arrays)
        for index in sorted({0, n // 2, n - 1}):
            self.check(index, arrays[index])

    def check_instants(self, table):
        """table: [instants, n] in series order."""
        expected = self.values[:, self.rows].T
        if not np.array_equal(np.asarray(table), expected):
            raise AssertionError("values at the instants read back wrong")


# ---- peers -----------------------------------------------------------------------


class Kestrelbay:
    name = "kestrelbay"

    @staticmethod
    def _path(directory):
        return os.path.join(directory, "store.h5")

    def bulk_add(self, ctx, clock, directory, compressed):
        items = ctx.items(0, "load")
        with clock:
            store = kb.Store.create(self._path(directory), compression="deflate" if compressed else "none")
            ids = store.add_time_series_bulk(items)
            store.close()
        assert list(ids) == sorted(ids), "bulk ids come in item order"
        return Fixture(directory, list(ids), PackedLayout.of_bulk(self._path(directory), ctx.config.n, compressed))

    def add_again(self, ctx, clock, directory):
        self.bulk_add(ctx, Clock(ctx.memory), directory, True)
        items = ctx.items(ctx.config.n, "load_copy")
        with clock:
            store = kb.Store.open(self._path(directory))
            store.add_time_series_bulk(items)
            store.close()

    @contextlib.contextmanager
    def _opened(self, fixture):
        store = kb.Store.open(self._path(fixture.directory), read_only=True)
        try:
            yield store
        finally:
            store.close()

    # The reads time .data too: a user's job ends at numpy arrays, which every
    # other peer hands back, and .data makes a fresh copy of the values.
    def read_each(self, ctx, clock, fixture):
        with self._opened(fixture) as store:
            with clock:
                read = [store.read_by_id(i).data for i in clock.calls(fixture.ids)]
        ctx.check_sample(read)

    def read_all(self, ctx, clock, fixture):
        with self._opened(fixture) as store:
            with clock:
                read = [series.data for series in store.read_by_ids(fixture.ids)]
        ctx.check_sample(read)

    def read_chunks(self, ctx, clock, fixture):
        with self._opened(fixture) as store:
            with clock:
                read = []
                for start in range(0, len(fixture.ids), CHUNK_IDS):
                    read.extend(series.data for series in store.read_by_ids(fixture.ids[start:start + CHUNK_IDS]))
        ctx.check_sample(read)

    def read_one_cold(self, ctx, clock, fixture):
        middle = len(fixture.ids) // 2
        drop_page_cache(fixture.directory)
        with clock:
            with self._opened(fixture) as store:
                values = store.read_by_id(fixture.ids[middle]).data
        ctx.check(middle, values)

    def at_instants(self, ctx, clock, fixture):
        with self._opened(fixture) as store:
            with clock:
                reader = store.build_static_reader("PT1H")
                table = []
                for when in ctx.instants:
                    store.static_read(reader, when)
                    table.append(reader.group_values(0))
            order = {sid: k for k, sid in enumerate(reader.groups()[0]["ids"])}
        columns = [order[sid] for sid in fixture.ids]
        ctx.check_instants(np.asarray(table)[:, columns])

    def list_rows(self, ctx, clock, fixture):
        with clock:
            with self._opened(fixture) as store:
                rows = store.list_metadata()
        assert len(rows) == len(fixture.ids)

    def add_one(self, ctx, clock, directory, adds):
        path = self._path(directory)
        with kb.Store.create(path) as store:
            # Single adds with a write buffer of one byte inside one transaction fill
            # slots of the first packed dataset one by one, as immediate adds do,
            # but flush the file once rather than after every add.
            store.write_buffer_bytes = 1
            with store.transaction():
                for i in range(ctx.config.fill):
                    store.add_time_series(i, "Load", kb.OwnerCategory.Component,
                                          kb.SingleTimeSeries(T0, "PT1H", ctx.distinct(i), "load"))
        ctx.layouts["immediate"] = PackedLayout.read_from(path)
        with kb.Store.open(path) as store:
            for k in range(adds):
                series = kb.SingleTimeSeries(T0, "PT1H", ctx.fresh(k), f"one_{k}")
                with clock:
                    store.add_time_series(-1 - k, "Load", kb.OwnerCategory.Component, series)


CATALOG_SQL = ("CREATE TABLE catalog (id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL, owner_type TEXT NOT NULL, "
               "name TEXT NOT NULL, dataset TEXT NOT NULL, col INTEGER NOT NULL)")


def h5_filters(compressed):
    return {"shuffle": True, "compression": "gzip", "compression_opts": 3} if compressed else {}


def immediate_slots(ctx, adds):
    """Columns of the packed dataset of scenario 7: kestrelbay's, or enough for the fill and the adds."""
    layout = ctx.layouts.get("immediate")
    return max(layout.columns[0], ctx.config.fill + adds) if layout else IMMEDIATE_SLOTS


def add_into_half_full_block(ctx, clock, db_path, open_file, create_block, adds):
    """Scenario 7 for an h5py peer with one wide dataset: `block0`, made by
    create_block(file), filled with the first ctx.config.fill series and filed in
    sqlite3, then reopened (as kestrelbay's store is: the adds start from the file,
    not from chunks the fill left decoded in the chunk cache) and given one timed
    column write and catalog row per add. open_file(mode) opens the HDF5 file."""
    fill = ctx.config.fill
    with open_file("w") as arrays, contextlib.closing(sqlite3.connect(db_path)) as db:
        dataset = create_block(arrays)
        dataset[:, :fill] = np.stack([ctx.distinct(i) for i in range(fill)], axis=1)
        db.execute(CATALOG_SQL)
        db.executemany("INSERT INTO catalog VALUES (?, ?, 'Load', 'load', 'block0', ?)",
                       [(i, i, i) for i in range(fill)])
        db.commit()
    with open_file("r+") as arrays, contextlib.closing(sqlite3.connect(db_path)) as db:
        dataset = arrays["block0"]
        for k in range(adds):
            col = fill + k
            values = ctx.fresh(k)
            with clock:
                dataset[:, col] = values
                db.execute("INSERT INTO catalog VALUES (?, ?, 'Load', ?, 'block0', ?)",
                           (col, -1 - k, f"one_{k}", col))
                db.commit()
                arrays.flush()


def catalog_in_chunks(db, ids, columns):
    """The catalog rows of `ids`, one query per CHUNK_IDS ids, each in id order."""
    for start in range(0, len(ids), CHUNK_IDS):
        chunk = ids[start:start + CHUNK_IDS]
        marks = ",".join("?" * len(chunk))
        yield db.execute(f"SELECT {columns} FROM catalog WHERE id IN ({marks}) ORDER BY id", chunk).fetchall()


# The columns bench/reopen_list_bench.py fetches of kestrelbay's catalog (its COLUMNS):
# what list_metadata gives, as sqlite3 hands it back.
MODULE_CATALOG_COLUMNS = (
    "owner_id, owner_type, owner_category, time_series_type, name, data_hash, id, initial_timestamp, "
    "length, resolution, horizon, interval, count, percentiles_json, element_type, element_shape, "
    "timestamps_hash, features_hash, units, quantity_kind, unit_system, time_reference, "
    "component_field, application_data")


def module_catalog_rows(store_path):
    """Every row of kestrelbay's catalog beside `store_path`, as tuples."""
    with contextlib.closing(sqlite3.connect(f"file:{store_path}.sqlite?mode=ro", uri=True)) as db:
        return db.execute(f"SELECT {MODULE_CATALOG_COLUMNS} FROM time_series_associations").fetchall()


def list_module_catalog(ctx, clock, fixture, open_arrays):
    """Reopen and list for an h5py peer: its own HDF5 file and kestrelbay's catalog of the
    same series, since a catalog of a few columns would list less than the module does."""
    store_path = Kestrelbay._path(ctx.fixtures["kestrelbay"].directory)
    with clock:
        with open_arrays():
            rows = module_catalog_rows(store_path)
    assert len(rows) == len(fixture.ids)


def file_catalog(db_path, mode, rows):
    """Files the catalog rows of a bulk (a fresh catalog for mode "w"); their ids in order."""
    with contextlib.closing(sqlite3.connect(db_path)) as db:
        if mode == "w":
            db.execute(CATALOG_SQL)
        db.executemany("INSERT INTO catalog VALUES (?, ?, ?, ?, ?, ?)", rows)
        db.commit()
    return [row[0] for row in rows]


class WritesBulks:
    """Bulk adds for a peer whose _write(ctx, directory, first_id, name, compressed, mode)
    files one bulk and answers its ids."""

    def bulk_add(self, ctx, clock, directory, compressed):
        with clock:
            ids = self._write(ctx, directory, 0, "load", compressed, "w")
        return Fixture(directory, ids)

    def add_again(self, ctx, clock, directory):
        self._write(ctx, directory, 0, "load", True, "w")
        with clock:
            self._write(ctx, directory, ctx.config.n, "load_copy", True, "a")


class H5PerSeries(WritesBulks):
    """One dataset per series, one chunk each, and a sqlite3 catalog."""

    name = "h5py+sqlite3"

    @staticmethod
    def _paths(directory):
        return os.path.join(directory, "series.h5"), os.path.join(directory, "catalog.sqlite")

    def _write(self, ctx, directory, first_id, name, compressed, mode):
        h5_path, db_path = self._paths(directory)
        options = dict(chunks=(STEPS,), **h5_filters(compressed)) if compressed else {}
        rows = []
        with h5py.File(h5_path, mode) as arrays:
            group = arrays.require_group("series")
            for i in range(ctx.config.n):
                sid = first_id + i
                group.create_dataset(str(sid), data=ctx.values[i], **options)
                rows.append((sid, sid, "Load", name, f"series/{sid}", 0))
        return file_catalog(db_path, mode, rows)

    @contextlib.contextmanager
    def _opened(self, fixture):
        h5_path, db_path = self._paths(fixture.directory)
        with h5py.File(h5_path, "r") as arrays, contextlib.closing(sqlite3.connect(db_path)) as db:
            yield arrays, db

    def read_each(self, ctx, clock, fixture):
        with self._opened(fixture) as (arrays, db):
            with clock:
                read = [arrays[db.execute("SELECT dataset FROM catalog WHERE id = ?", (i,)).fetchone()[0]][()]
                        for i in clock.calls(fixture.ids)]
        ctx.check_sample(read)

    def read_all(self, ctx, clock, fixture):
        with self._opened(fixture) as (arrays, db):
            with clock:
                read = [arrays[path][()] for (path,) in db.execute("SELECT dataset FROM catalog ORDER BY id")]
        ctx.check_sample(read)

    def read_chunks(self, ctx, clock, fixture):
        with self._opened(fixture) as (arrays, db):
            with clock:
                read = []
                for rows in catalog_in_chunks(db, fixture.ids, "dataset"):
                    read.extend(arrays[path][()] for (path,) in rows)
        ctx.check_sample(read)

    def read_one_cold(self, ctx, clock, fixture):
        middle = len(fixture.ids) // 2
        drop_page_cache(fixture.directory)
        with clock:
            with self._opened(fixture) as (arrays, db):
                path = db.execute("SELECT dataset FROM catalog WHERE id = ?", (fixture.ids[middle],)).fetchone()[0]
                values = arrays[path][()]
        ctx.check(middle, values)

    def at_instants(self, ctx, clock, fixture):
        with self._opened(fixture) as (arrays, db):
            with clock:
                paths = [path for (path,) in db.execute("SELECT dataset FROM catalog ORDER BY id")]
                table = np.empty((len(ctx.rows), len(paths)))
                for j, path in enumerate(paths):
                    table[:, j] = arrays[path][ctx.rows]
        ctx.check_instants(table)

    def list_rows(self, ctx, clock, fixture):
        list_module_catalog(ctx, clock, fixture, lambda: h5py.File(self._paths(fixture.directory)[0], "r"))

    def add_one(self, ctx, clock, directory, adds):
        h5_path, db_path = self._paths(directory)
        fill = ctx.config.fill
        options = dict(chunks=(STEPS,), **h5_filters(True))
        with h5py.File(h5_path, "w") as arrays, contextlib.closing(sqlite3.connect(db_path)) as db:
            db.execute(CATALOG_SQL)
            group = arrays.create_group("series")
            for i in range(fill):
                group.create_dataset(str(i), data=ctx.distinct(i), **options)
            db.executemany("INSERT INTO catalog VALUES (?, ?, 'Load', 'load', ?, 0)",
                           [(i, i, f"series/{i}") for i in range(fill)])
            db.commit()
            for k in range(adds):
                sid = fill + k
                values = ctx.fresh(k)
                with clock:
                    group.create_dataset(str(sid), data=values, **options)
                    db.execute("INSERT INTO catalog VALUES (?, ?, 'Load', ?, ?, 0)",
                               (sid, -1 - k, f"one_{k}", f"series/{sid}"))
                    db.commit()
                    arrays.flush()


class ReadsColumns:
    """Reads for a peer whose _opened(fixture) yields its open datasets by name and a
    sqlite3 catalog of (id, dataset, col), one column per series."""

    def read_each(self, ctx, clock, fixture):
        with self._opened(fixture) as (datasets, db):
            with clock:
                read = []
                for i in clock.calls(fixture.ids):
                    name, col = db.execute("SELECT dataset, col FROM catalog WHERE id = ?", (i,)).fetchone()
                    read.append(datasets[name][:, col])
        ctx.check_sample(read)

    def read_one_cold(self, ctx, clock, fixture):
        middle = len(fixture.ids) // 2
        drop_page_cache(fixture.directory)
        with clock:
            with self._opened(fixture) as (datasets, db):
                name, col = db.execute("SELECT dataset, col FROM catalog WHERE id = ?",
                                       (fixture.ids[middle],)).fetchone()
                values = datasets[name][:, col]
        ctx.check(middle, values)

    def at_instants(self, ctx, clock, fixture):
        with self._opened(fixture) as (datasets, db):
            with clock:
                order = [name for (name,) in db.execute("SELECT DISTINCT dataset FROM catalog ORDER BY id")]
                table = np.concatenate([datasets[name][ctx.rows, :] for name in order], axis=1)
        ctx.check_instants(table)


class H5Packed(ReadsColumns):
    """kestrelbay's packed layout written by hand with h5py, and a sqlite3 index."""

    name = "h5py packed"

    @staticmethod
    def _paths(directory):
        return os.path.join(directory, "packed.h5"), os.path.join(directory, "catalog.sqlite")

    @staticmethod
    def _file(path, mode, columns):
        return h5py.File(path, mode, rdcc_nbytes=packed_cache_bytes(STEPS, max(columns)), rdcc_nslots=8209,
                         rdcc_w0=0.75)

    def _write(self, ctx, directory, layout, first_id, name, mode):
        h5_path, db_path = self._paths(directory)
        rows = []
        with self._file(h5_path, mode, layout.columns) as arrays:
            first_block = len(arrays)
            start = 0
            for block, (columns, chunk_rows) in enumerate(zip(layout.columns, layout.chunk_rows)):
                dataset = f"block{first_block + block}"
                arrays.create_dataset(dataset, data=ctx.values[start:start + columns].T,
                                      chunks=(chunk_rows, columns), **h5_filters(layout.compressed))
                rows.extend((first_id + start + c, first_id + start + c, "Load", name, dataset, c)
                            for c in range(columns))
                start += columns
        return file_catalog(db_path, mode, rows)

    def bulk_add(self, ctx, clock, directory, compressed):
        layout = ctx.layouts[compressed]
        with clock:
            ids = self._write(ctx, directory, layout, 0, "load", "w")
        return Fixture(directory, ids, layout)

    def add_again(self, ctx, clock, directory):
        layout = ctx.layouts[True]
        self._write(ctx, directory, layout, 0, "load", "w")
        with clock:
            self._write(ctx, directory, layout, ctx.config.n, "load_copy", "a")

    @contextlib.contextmanager
    def _opened(self, fixture):
        h5_path, db_path = self._paths(fixture.directory)
        with self._file(h5_path, "r", fixture.layout.columns) as arrays, \
                contextlib.closing(sqlite3.connect(db_path)) as db:
            # Datasets stay open, so each keeps its chunk cache between reads.
            yield {name: arrays[name] for name in arrays}, db

    @staticmethod
    def _read_grouped(datasets, rows):
        """rows: (dataset, col) in id order; one read per dataset run."""
        read = []
        for name, run in itertools.groupby(rows, key=lambda row: row[0]):
            cols = [col for _, col in run]
            lo, hi = min(cols), max(cols)
            block = datasets[name][:, lo:hi + 1]
            read.extend(np.ascontiguousarray(block[:, col - lo]) for col in cols)
        return read

    def read_all(self, ctx, clock, fixture):
        with self._opened(fixture) as (datasets, db):
            with clock:
                read = self._read_grouped(datasets, db.execute("SELECT dataset, col FROM catalog ORDER BY id"))
        ctx.check_sample(read)

    def read_chunks(self, ctx, clock, fixture):
        with self._opened(fixture) as (datasets, db):
            with clock:
                read = []
                for rows in catalog_in_chunks(db, fixture.ids, "dataset, col"):
                    read.extend(self._read_grouped(datasets, rows))
        ctx.check_sample(read)

    def list_rows(self, ctx, clock, fixture):
        h5_path = self._paths(fixture.directory)[0]
        list_module_catalog(ctx, clock, fixture, lambda: self._file(h5_path, "r", fixture.layout.columns))

    def add_one(self, ctx, clock, directory, adds):
        layout = ctx.layouts.get("immediate")
        slots = immediate_slots(ctx, adds)
        chunk_rows = layout.chunk_rows[0] if layout else chunk_rows_for(slots)
        h5_path, db_path = self._paths(directory)
        add_into_half_full_block(
            ctx, clock, db_path, lambda mode: self._file(h5_path, mode, (slots,)),
            lambda arrays: arrays.create_dataset("block0", shape=(STEPS, slots), dtype=np.float64,
                                                 chunks=(chunk_rows, slots), fillvalue=0.0, **h5_filters(True)),
            adds)


class H5TimeMajor(WritesBulks, ReadsColumns):
    """One [8760, n] dataset per bulk, hours down and series across, in chunks short in
    time and wide in series, and a sqlite3 catalog: h5py as an expert would use it."""

    name = "h5py time-major"
    # Short in time so that a few instants decode a few chunks, wide in series so that
    # a whole read decodes each chunk once: [16, 2000] f64 is 256 KiB.
    chunk_rows = 16

    @staticmethod
    def _paths(directory):
        return os.path.join(directory, "timemajor.h5"), os.path.join(directory, "catalog.sqlite")

    @staticmethod
    def _file(path, mode):
        # A dataset of 8760 rows in chunks of 16 has 548 chunks, whatever its width;
        # HDF5 asks for a prime of 10-100 times the chunks the cache holds, and
        # 100003 is over 100 times 548 for 8 bytes a slot.
        return h5py.File(path, mode, rdcc_nbytes=512 * MIB, rdcc_nslots=100003)

    def _create(self, arrays, name, columns, compressed, **data):
        return arrays.create_dataset(name, chunks=(self.chunk_rows, columns), **data, **h5_filters(compressed))

    def _write(self, ctx, directory, first_id, name, compressed, mode):
        h5_path, db_path = self._paths(directory)
        n = ctx.config.n
        with self._file(h5_path, mode) as arrays:
            dataset = f"bulk{len(arrays)}"
            self._create(arrays, dataset, n, compressed, data=ctx.values.T)
        rows = [(first_id + c, first_id + c, "Load", name, dataset, c) for c in range(n)]
        return file_catalog(db_path, mode, rows)

    @contextlib.contextmanager
    def _opened(self, fixture):
        h5_path, db_path = self._paths(fixture.directory)
        with self._file(h5_path, "r") as arrays, contextlib.closing(sqlite3.connect(db_path)) as db:
            # Datasets stay open, so each keeps its chunk cache between reads.
            yield {name: arrays[name] for name in arrays}, db

    def read_all(self, ctx, clock, fixture):
        with self._opened(fixture) as (datasets, db):
            with clock:
                blocks = {}
                read = []
                for name, col in db.execute("SELECT dataset, col FROM catalog ORDER BY id"):
                    if name not in blocks:
                        blocks[name] = datasets[name][()]
                    read.append(blocks[name][:, col])  # a view: no copy per series
        ctx.check_sample(read)

    def read_chunks(self, ctx, clock, fixture):
        with self._opened(fixture) as (datasets, db):
            with clock:
                read = []
                for rows in catalog_in_chunks(db, fixture.ids, "dataset, col"):
                    for name, run in itertools.groupby(rows, key=lambda row: row[0]):
                        cols = [col for _, col in run]
                        lo = min(cols)
                        block = datasets[name][:, lo:max(cols) + 1]
                        read.extend(block[:, col - lo] for col in cols)
        ctx.check_sample(read)

    def list_rows(self, ctx, clock, fixture):
        list_module_catalog(ctx, clock, fixture, lambda: self._file(self._paths(fixture.directory)[0], "r"))

    def add_one(self, ctx, clock, directory, adds):
        slots = immediate_slots(ctx, adds)
        h5_path, db_path = self._paths(directory)
        add_into_half_full_block(
            ctx, clock, db_path, lambda mode: self._file(h5_path, mode),
            lambda arrays: self._create(arrays, "block0", slots, True, shape=(STEPS, slots), dtype=np.float64,
                                        fillvalue=0.0),
            adds)


class Parquet:
    """One Parquet file per bulk, one column per series."""

    name = "parquet"

    @staticmethod
    def _write(ctx, path, first_id, name, compressed):
        ids = list(range(first_id, first_id + ctx.config.n))
        catalog = [{"id": sid, "owner_id": sid, "owner_type": "Load", "name": name} for sid in ids]
        table = pa.table({str(sid): ctx.values[i] for i, sid in enumerate(ids)},
                         metadata={"catalog": json.dumps(catalog)})
        if compressed:
            options = dict(compression="gzip", compression_level=3, use_byte_stream_split=True)
        else:
            options = dict(compression="none")
        pq.write_table(table, path, use_dictionary=False, **options)
        return ids

    def bulk_add(self, ctx, clock, directory, compressed):
        with clock:
            ids = self._write(ctx, os.path.join(directory, "bulk.parquet"), 0, "load", compressed)
        return Fixture(directory, ids)

    def add_again(self, ctx, clock, directory):
        self._write(ctx, os.path.join(directory, "bulk.parquet"), 0, "load", True)
        with clock:
            self._write(ctx, os.path.join(directory, "bulk_copy.parquet"), ctx.config.n, "load_copy", True)

    @staticmethod
    def _path(fixture):
        return os.path.join(fixture.directory, "bulk.parquet")

    def read_each(self, ctx, clock, fixture):
        source = pq.ParquetFile(self._path(fixture))
        with clock:
            read = [source.read(columns=[str(i)]).column(0).to_numpy() for i in clock.calls(fixture.ids)]
        ctx.check_sample(read)

    def read_all(self, ctx, clock, fixture):
        source = pq.ParquetFile(self._path(fixture))
        with clock:
            table = source.read()
            read = [table.column(str(i)).to_numpy() for i in fixture.ids]
        ctx.check_sample(read)

    def read_chunks(self, ctx, clock, fixture):
        source = pq.ParquetFile(self._path(fixture))
        with clock:
            read = []
            for start in range(0, len(fixture.ids), CHUNK_IDS):
                names = [str(i) for i in fixture.ids[start:start + CHUNK_IDS]]
                table = source.read(columns=names)
                read.extend(table.column(name).to_numpy() for name in names)
        ctx.check_sample(read)

    def read_one_cold(self, ctx, clock, fixture):
        middle = len(fixture.ids) // 2
        drop_page_cache(fixture.directory)
        with clock:
            values = pq.ParquetFile(self._path(fixture)).read(columns=[str(fixture.ids[middle])]).column(0).to_numpy()
        ctx.check(middle, values)

    def at_instants(self, ctx, clock, fixture):
        with clock:
            taken = pq.read_table(self._path(fixture)).take(ctx.rows)
            table = np.column_stack([taken.column(str(i)).to_numpy() for i in fixture.ids])
        ctx.check_instants(table)

    def list_rows(self, ctx, clock, fixture):
        with clock:
            schema = pq.read_schema(self._path(fixture))
            rows = json.loads(schema.metadata[b"catalog"])
        assert len(rows) == len(fixture.ids)


class Floor:
    """SHA-256 of each series' bytes and raw writes of the bytes to one file."""

    name = "floor"

    @staticmethod
    def _path(directory):
        return os.path.join(directory, "raw.bin")

    durable = False

    def _write(self, ctx, directory, mode, known):
        with open(self._path(directory), mode) as out:
            for i in range(ctx.config.n):
                digest = hashlib.sha256(ctx.values[i]).digest()
                if digest not in known:
                    known[digest] = i
                    out.write(ctx.values[i])
            if self.durable:
                out.flush()
                os.fdatasync(out.fileno())
        return known

    def bulk_add(self, ctx, clock, directory, compressed):
        with clock:
            known = self._write(ctx, directory, "wb", {})
        return Fixture(directory, list(range(ctx.config.n)))

    def add_again(self, ctx, clock, directory):
        known = self._write(ctx, directory, "wb", {})
        with clock:
            self._write(ctx, directory, "ab", known)

    @staticmethod
    def _verified(data, digests, index):
        if hashlib.sha256(data).digest() != digests[index]:
            raise AssertionError(f"series {index} fails its hash")
        return np.frombuffer(data, dtype=np.float64)

    @staticmethod
    def _digests(ctx):
        return [hashlib.sha256(ctx.values[i]).digest() for i in range(ctx.config.n)]

    def read_each(self, ctx, clock, fixture):
        digests = self._digests(ctx)
        fd = os.open(self._path(fixture.directory), os.O_RDONLY)
        try:
            with clock:
                read = [self._verified(os.pread(fd, SERIES_BYTES, i * SERIES_BYTES), digests, i)
                        for i in clock.calls(fixture.ids)]
        finally:
            os.close(fd)
        ctx.check_sample(read)

    def _read_range(self, fd, digests, first, count):
        data = memoryview(os.pread(fd, count * SERIES_BYTES, first * SERIES_BYTES))
        return [self._verified(data[k * SERIES_BYTES:(k + 1) * SERIES_BYTES], digests, first + k)
                for k in range(count)]

    def read_all(self, ctx, clock, fixture):
        digests = self._digests(ctx)
        fd = os.open(self._path(fixture.directory), os.O_RDONLY)
        try:
            with clock:
                read = self._read_range(fd, digests, 0, len(fixture.ids))
        finally:
            os.close(fd)
        ctx.check_sample(read)

    def read_chunks(self, ctx, clock, fixture):
        digests = self._digests(ctx)
        fd = os.open(self._path(fixture.directory), os.O_RDONLY)
        try:
            with clock:
                read = []
                for start in range(0, len(fixture.ids), CHUNK_IDS):
                    read.extend(self._read_range(fd, digests, start, min(CHUNK_IDS, len(fixture.ids) - start)))
        finally:
            os.close(fd)
        ctx.check_sample(read)

    def read_one_cold(self, ctx, clock, fixture):
        middle = len(fixture.ids) // 2
        digests = self._digests(ctx)
        drop_page_cache(fixture.directory)
        with clock:
            fd = os.open(self._path(fixture.directory), os.O_RDONLY)
            try:
                values = self._verified(os.pread(fd, SERIES_BYTES, middle * SERIES_BYTES), digests, middle)
            finally:
                os.close(fd)
        ctx.check(middle, values)

    def at_instants(self, ctx, clock, fixture):
        with clock:
            mapped = np.memmap(self._path(fixture.directory), dtype=np.float64, mode="r",
                               shape=(len(fixture.ids), STEPS))
            table = np.ascontiguousarray(mapped[:, ctx.rows].T)
            del mapped
        ctx.check_instants(table)

    def add_one(self, ctx, clock, directory, adds):
        with open(self._path(directory), "wb") as out:
            known = {}
            for i in range(ctx.config.fill):
                values = ctx.distinct(i)
                known[hashlib.sha256(values).digest()] = i
                out.write(values)
            out.flush()
            for k in range(adds):
                values = ctx.fresh(k)
                with clock:
                    known[hashlib.sha256(values).digest()] = len(known)
                    out.write(values)
                    out.flush()


class DurableFloor:
    """The floor's writes followed by one fdatasync: what a commit that must survive a crash pays
    at least. kestrelbay's commits are durable; the other peers' writes are not."""

    name = "floor+fsync"

    def __init__(self):
        self._floor = Floor()
        self._floor.durable = True

    def bulk_add(self, ctx, clock, directory, compressed):
        return self._floor.bulk_add(ctx, clock, directory, compressed)

    def add_again(self, ctx, clock, directory):
        return self._floor.add_again(ctx, clock, directory)


# ---- single adds -------------------------------------------------------------------


@dataclasses.dataclass
class SingleAdds:
    """Per-add wall and CPU seconds of one run of scenario 8, and array file sizes at fills."""

    seconds: list
    cpu: list
    sizes: dict = dataclasses.field(default_factory=dict)  # fill -> bytes of the array file

    def first(self, values=None):
        return statistics.median((values or self.seconds)[:10])

    def last(self, values=None):
        values = values or self.seconds
        return statistics.median(values[-max(len(values) // 10, 1):])


def single_add_fills(n):
    """The fills at which scenario 8 compares array file sizes."""
    return sorted({k for k in (1, 2, 3, 10, 30, 100, 300, 1000, 3000, 10_000) if k <= n} | {n // 2, n} - {0})


def kestrelbay_single_adds(ctx, directory):
    path = Kestrelbay._path(directory)
    fills = set(single_add_fills(ctx.config.n))
    seconds, cpu, sizes = [], [], {}
    with kb.Store.create(path) as store:
        for i in range(ctx.config.n):
            series = kb.SingleTimeSeries(T0, "PT1H", ctx.values[i], "load", units="MW")
            gc.disable()
            start, start_cpu = time.perf_counter(), time.process_time()
            store.add_time_series(i, "Load", kb.OwnerCategory.Component, series)
            seconds.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
            gc.enable()
            if i + 1 in fills:
                sizes[i + 1] = os.path.getsize(path)
    return SingleAdds(seconds, cpu, sizes)


def h5py_single_adds(ctx, directory):
    h5_path, db_path = H5PerSeries._paths(directory)
    options = dict(chunks=(STEPS,), **h5_filters(True))
    seconds, cpu = [], []
    with h5py.File(h5_path, "w") as arrays, contextlib.closing(sqlite3.connect(db_path)) as db:
        db.execute(CATALOG_SQL)
        db.commit()
        group = arrays.create_group("series")
        fd = arrays.id.get_vfd_handle()
        for i in range(ctx.config.n):
            values = ctx.values[i]
            gc.disable()
            start, start_cpu = time.perf_counter(), time.process_time()
            group.create_dataset(str(i), data=values, **options)
            arrays.flush()
            os.fsync(fd)
            db.execute("INSERT INTO catalog VALUES (?, ?, 'Load', 'load', ?, 0)", (i, i, f"series/{i}"))
            db.commit()
            seconds.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
            gc.enable()
    return SingleAdds(seconds, cpu)


def bulk_array_bytes(ctx, directory, fills):
    """Bytes of kestrelbay's array file after one bulk add of the first k series, for each fill k."""
    path = Kestrelbay._path(directory)
    sizes = {}
    for k in fills:
        with kb.Store.create(path) as store:
            store.add_time_series_bulk(ctx.items(0, "load")[:k])
        sizes[k] = os.path.getsize(path)
        os.remove(path)
        os.remove(path + ".sqlite")
    return sizes


# The reads of scenario 8's stores: a static reader over every series sweeping
# this many consecutive instants from SWEEP_FROM, and at this many random ones.
SWEEP_INSTANTS = 2000
SWEEP_FROM = 1000
RANDOM_INSTANTS = 100


def static_read_seconds(path, instants):
    """Seconds per instant of a static reader over every series at `instants`, on the store opened for it."""
    with kb.Store.open(path, read_only=True) as store:
        reader = store.build_static_reader("PT1H")
        start = time.perf_counter()
        for when in instants:
            store.static_read(reader, when)
        return (time.perf_counter() - start) / len(instants)


def read_all_seconds(path):
    """Seconds per series of read_by_ids of every series and the .data of each, on the store opened for it."""
    with kb.Store.open(path, read_only=True) as store:
        ids = [row["id"] for row in store.list_metadata()]
        start = time.perf_counter()
        values = [series.data for series in store.read_by_ids(ids)]
        seconds = time.perf_counter() - start
    assert len(values) == len(ids)
    return seconds / len(ids)


def single_add_reads(ctx, singles, out):
    """The store the single adds left beside one bulk add of the same series: each read on a fresh open,
    the two stores alternating, --reps times; the medians and their ratio."""
    directory = fresh_dir(os.path.join(ctx.root, "kestrelbay"), "single_reads_bulk")
    bulk = Kestrelbay._path(directory)
    with kb.Store.create(bulk) as store:
        store.add_time_series_bulk(ctx.items(0, "load"))
    sweep = [T0 + (SWEEP_FROM + k) * HOUR for k in range(min(SWEEP_INSTANTS, STEPS - SWEEP_FROM))]
    rng = random.Random(7)
    scattered = [T0 + rng.randrange(STEPS) * HOUR for _ in range(RANDOM_INSTANTS)]
    figures = [
        (f"static reader, sweep of {len(sweep):,} instants", lambda p: static_read_seconds(p, sweep), 1e3, "ms/instant"),
        (f"static reader, {RANDOM_INSTANTS} random instants", lambda p: static_read_seconds(p, scattered), 1e3,
         "ms/instant"),
        ("read_by_ids of every series + .data", read_all_seconds, 1e6, "us/series"),
    ]
    out(f"  reads of the store the single adds left beside a bulk add's (fresh open each, {ctx.config.reps} runs):")
    for label, time_it, scale, unit in figures:
        own, wide = [], []
        for _ in range(ctx.config.reps):
            own.append(time_it(singles))
            wide.append(time_it(bulk))
        a, b = statistics.median(own), statistics.median(wide)
        out(f"    {label:<40} single adds {a * scale:9.3f}  bulk {b * scale:9.3f} {unit}  x{a / b:.2f}")
    shutil.rmtree(directory)


def run_single_adds(ctx, out):
    """Scenario 8: the two peers' runs alternate, --reps of each; the median of each figure."""
    runs = {"kestrelbay": [], "h5py+sqlite3": []}
    kept = None  # the directory of kestrelbay's last run, read after the table
    for rep in range(ctx.config.reps):
        for name, run_peer in (("kestrelbay", kestrelbay_single_adds), ("h5py+sqlite3", h5py_single_adds)):
            if name != "kestrelbay" and ctx.config.peers and name not in ctx.config.peers:
                continue
            directory = fresh_dir(os.path.join(ctx.root, slug(name)), f"single_{rep}")
            os.sync()
            runs[name].append(run_peer(ctx, directory))
            if name == "kestrelbay" and rep == ctx.config.reps - 1:
                kept = directory
            else:
                shutil.rmtree(directory)
    directory = fresh_dir(os.path.join(ctx.root, "kestrelbay"), "single_bulk")
    bulk = bulk_array_bytes(ctx, directory, single_add_fills(ctx.config.n))
    shutil.rmtree(directory)

    def figure(name, pick):
        return statistics.median(pick(run) for run in runs[name]) if runs[name] else None

    def ms(value):
        return "-" if value is None else f"{value * 1e3:.2f} ms"

    rows = [
        ("median add, first 10", lambda r: r.first()),
        ("median add, last 10%", lambda r: r.last()),
        ("worst add", lambda r: max(r.seconds)),
        ("median add, all", lambda r: statistics.median(r.seconds)),
        ("cpu: first 10", lambda r: r.first(r.cpu)),
        ("cpu: last 10%", lambda r: r.last(r.cpu)),
        ("total", lambda r: sum(r.seconds)),
    ]
    width = 18
    out(f"\n8. {ctx.config.n} single adds into a new store, each its own durable commit "
        f"({ctx.config.reps} runs, alternating; medians)")
    out(f"  {'':<24}{'kestrelbay':>{width}}{'h5py+sqlite3':>{width}}{'kestrelbay / peer':>{width}}")
    for label, pick in rows:
        own, peer = figure("kestrelbay", pick), figure("h5py+sqlite3", pick)
        ratio = f"{own / peer:.2f}" if own and peer else "-"
        if label == "total":
            out(f"  {label:<24}{seconds_text(own):>{width}}{seconds_text(peer) if peer else '-':>{width}}{ratio:>{width}}")
        else:
            out(f"  {label:<24}{ms(own):>{width}}{ms(peer):>{width}}{ratio:>{width}}")
    own = runs["kestrelbay"]
    out(f"  kestrelbay last 10% / first 10: {statistics.median(r.last() / r.first() for r in own):.2f}; "
        f"worst / median: {statistics.median(max(r.seconds) / statistics.median(r.seconds) for r in own):.2f}; "
        f"cpu last 10% / first 10: {statistics.median(r.last(r.cpu) / r.first(r.cpu) for r in own):.2f}")
    slowest = sorted(range(ctx.config.n), key=lambda i: own[0].seconds[i])[-5:]
    out("  slowest adds of the first run: " + ", ".join(f"#{i + 1} {own[0].seconds[i] * 1e3:.1f} ms" for i in
                                                        sorted(slowest)))
    out("  array file after k single adds beside a bulk add of the same k series:")
    for k in single_add_fills(ctx.config.n):
        single = statistics.median(r.sizes[k] for r in own)
        out(f"    k = {k:>6}: {mib_text(single):>12} beside {mib_text(bulk[k]):>12}  x{single / bulk[k]:.3f}")
    single_add_reads(ctx, Kestrelbay._path(kept), out)
    shutil.rmtree(kept)
    return runs


# ---- scenarios ---------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Scenario:
    key: str
    title: str
    unit: str | None  # "series" or "row": the per-item figure shown


def scenarios(config):
    n = config.n
    return [
        Scenario("1a", f"bulk add of {n} series, deflate 3 + shuffle", "series"),
        Scenario("1b", f"bulk add of {n} series, no compression", "series"),
        Scenario("2", f"add the same {n} series again under other owners and names", "series"),
        Scenario("3a", f"read every series, one call each (id order), {n} calls", "series"),
        Scenario("3b", "read every series in one call", "series"),
        Scenario("3c", f"read every series in calls of {CHUNK_IDS} ids", "series"),
        Scenario("4", f"open a store of {n} series cold and read one", None),
        Scenario("5", f"all {n} series at {config.instants} instants", "series"),
        Scenario("6", f"reopen and list all {n} catalog rows (h5py peers: own HDF5 file, the module's catalog)",
                 "row"),
        Scenario("7", f"one add beside {config.fill} series added one at a time (h5py packed peers: in one dataset)",
                 None),
        Scenario("8", f"{n} single adds into a new store, each its own durable commit", None),
    ]


def slug(name):
    return "".join(c if c.isalnum() else "_" for c in name)


def run_scenario(ctx, scenario, peer):
    """Runs one peer through one scenario --reps times; None when it has no counterpart."""
    reps = ctx.config.reps
    clock = Clock(ctx.memory, ctx.config.call_budget)
    outcome = Outcome()
    base = os.path.join(ctx.root, slug(peer.name))
    if scenario.key in ("1a", "1b"):
        compressed = scenario.key == "1a"
        for rep in range(reps):
            directory = fresh_dir(base, f"bulk_{scenario.key}_{rep}")
            fixture = peer.bulk_add(ctx, clock, directory, compressed)
            outcome.disk_bytes = disk_bytes(directory)
            if isinstance(peer, Kestrelbay):
                ctx.layouts[compressed] = fixture.layout
            if rep + 1 == reps and compressed and hasattr(peer, "read_each"):
                ctx.fixtures[peer.name] = fixture
            else:
                shutil.rmtree(directory)
    elif scenario.key == "2":
        for rep in range(reps):
            directory = fresh_dir(base, f"again_{rep}")
            peer.add_again(ctx, clock, directory)
            outcome.disk_bytes = disk_bytes(directory)
            shutil.rmtree(directory)
        if isinstance(peer, Kestrelbay):
            ctx.drop_items()
    elif scenario.key == "7":
        if not hasattr(peer, "add_one"):
            return None
        directory = fresh_dir(base, "add_one")
        peer.add_one(ctx, clock, directory, max(ctx.config.adds, reps))
        shutil.rmtree(directory)
    else:
        method = {"3a": "read_each", "3b": "read_all", "3c": "read_chunks", "4": "read_one_cold",
                  "5": "at_instants", "6": "list_rows"}[scenario.key]
        if not hasattr(peer, method):
            return None
        for _ in range(reps):
            getattr(peer, method)(ctx, clock, ctx.fixtures[peer.name])
    outcome.seconds = statistics.median(clock.seconds)
    outcome.peak_bytes = max(clock.peaks)
    if clock.partial:
        done, total = min(clock.partial)
        outcome.note = f"{done} of {total}"
    return outcome


# ---- report ------------------------------------------------------------------------


def seconds_text(value):
    if value >= 1.0:
        return f"{value:.3f} s"
    if value >= 1e-3:
        return f"{value * 1e3:.2f} ms"
    return f"{value * 1e6:.1f} us"


def per_item_text(value, unit):
    if value >= 1e-3:
        return f"{value * 1e3:.3f} ms/{unit}"
    return f"{value * 1e6:.2f} us/{unit}"


def mib_text(value):
    return f"{value / MIB:.1f} MiB"


def load_text():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def header_lines(config, memory):
    threads = os.environ.get("KESTRELBAY_CODEC_THREADS")
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = load_text()
    return [
        f"kestrelbay {kb.__version__} beside h5py {h5py.__version__} (HDF5 {h5py.version.hdf5_version}), "
        f"pyarrow {pa.__version__}, numpy {np.__version__}, Python {sys.version.split()[0]}",
        f"nproc: {usable} (of {os.cpu_count()} cores); load average: {load}",
        f"KESTRELBAY_CODEC_THREADS: {threads if threads is not None else 'unset'}; "
        f"pyarrow threads: {pa.cpu_count()} (I/O {pa.io_thread_count()})",
        f"series: {config.n} x {STEPS} f64 ({config.n * SERIES_BYTES / MIB:.0f} MiB of values), "
        f"repetitions: {config.reps} (median shown)",
        f"peak memory: {memory.describe()}",
        "cold reads: posix_fadvise(DONTNEED) on the store's files before each open",
    ]


def ratio_text(module, peer):
    if module is None or peer is None or peer.seconds is None or peer.seconds <= 0:
        return "-"
    return f"{module.seconds / peer.seconds:.2f}"


def print_scenario(out, scenario, outcomes, config):
    width = 18
    out(f"\n{scenario.key}. {scenario.title}")
    out(f"  {'':<22}" + "".join(f"{name:>{width}}" for name in PEERS))

    def row(label, cell):
        out(f"  {label:<22}" + "".join(f"{cell(outcomes[name]) if outcomes[name] else '-':>{width}}"
                                     for name in PEERS))

    row("median", lambda o: seconds_text(o.seconds))
    if scenario.unit:
        row(f"per {scenario.unit}", lambda o: per_item_text(o.seconds / config.n, scenario.unit))
    module = outcomes["kestrelbay"]
    out(f"  {'kestrelbay / peer':<22}" + "".join(f"{ratio_text(module, outcomes[name]):>{width}}" for name in PEERS))
    row("peak memory added", lambda o: mib_text(o.peak_bytes))
    if any(o and o.disk_bytes is not None for o in outcomes.values()):
        row("on disk", lambda o: mib_text(o.disk_bytes) if o.disk_bytes is not None else "-")
    if any(o and o.note for o in outcomes.values()):
        row("calls timed", lambda o: o.note or "all")
        out(f"  (a loop stops after {config.call_budget:g} s; its time is scaled up to all calls)")


def summary_lines(results, config):
    """A Markdown table of every scenario: time (peak memory added) per peer."""
    lines = ["| scenario | " + " | ".join(PEERS) + " |", "|---" * (len(PEERS) + 1) + "|"]
    for scenario, outcomes in results:
        cells = []
        for name in PEERS:
            o = outcomes[name]
            if o is None:
                cells.append("-")
                continue
            text = seconds_text(o.seconds)
            if scenario.unit:
                text += f", {per_item_text(o.seconds / config.n, scenario.unit)}"
            if name != "kestrelbay":
                text += f", x{ratio_text(outcomes['kestrelbay'], o)}"
            text += f" ({mib_text(o.peak_bytes)}"
            if o.disk_bytes is not None:
                text += f"; {mib_text(o.disk_bytes)} on disk"
            if o.note:
                text += f"; scaled from {o.note} calls"
            cells.append(text + ")")
        lines.append(f"| {scenario.key} {scenario.title} | " + " | ".join(cells) + " |")
    return lines


def run(config, out=print):
    """Runs every scenario for every peer; returns [(scenario, {peer: Outcome|None})]."""
    memory = Memory()
    for line in header_lines(config, memory):
        out(line)
    peers = [Kestrelbay(), H5PerSeries(), H5Packed(), H5TimeMajor(), Parquet(), Floor(), DurableFloor()]
    results = []
    with tempfile.TemporaryDirectory(prefix="kestrelbay-peers-") as root:
        ctx = Context(config, root, memory)
        for scenario in scenarios(config):
            if config.only and scenario.key not in config.only:
                continue
            if scenario.key == "8":
                # Its own table: figures per add, not one time per peer.
                run_single_adds(ctx, out)
                continue
            outcomes = {peer.name: run_scenario(ctx, scenario, peer)
                        if not config.peers or peer.name in config.peers else None for peer in peers}
            results.append((scenario, outcomes))
            if scenario.key == "1a":
                layout = ctx.layouts[True]
                out(f"\npacked layout ({layout.source}): {len(layout.columns)} dataset(s) of "
                    f"{', '.join(sorted({str(c) for c in layout.columns}))} columns, chunks of "
                    f"{', '.join(sorted({str(r) for r in layout.chunk_rows}))} rows")
            print_scenario(out, scenario, outcomes, config)
            if scenario.key == "7":
                layout = ctx.layouts.get("immediate")
                peer_slots = immediate_slots(ctx, max(ctx.config.adds, ctx.config.reps))
                out(f"  packed datasets of scenario 7: " + (
                    f"kestrelbay's {len(layout.columns)} of {min(layout.columns)} to {max(layout.columns)} slots "
                    f"({layout.source}); the h5py packed peers' one of {peer_slots} "
                    "columns" if layout
                    else f"not readable in kestrelbay's file; h5py packed used {IMMEDIATE_SLOTS} slots"))
    out(f"\nload average at the end: {load_text()}")
    out("ratios are kestrelbay's median time over the peer's: below 1 is faster than the peer")
    out("\nsummary: median time, per series or row, xRatio (peak memory added; size on disk)")
    for line in summary_lines(results, config):
        out(line)
    return results


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true", help="200 series, 2 repetitions (a smoke run)")
    size.add_argument("--full", action="store_true", help="10,000 series, 3 repetitions (the figures)")
    parser.add_argument("--n", type=int, help="number of series")
    parser.add_argument("--reps", type=int, help="repetitions per scenario")
    parser.add_argument("--budget", type=float, default=Config.call_budget,
                        help="seconds a loop of one call per series runs before its time is extrapolated "
                             "(default %(default)s)")
    parser.add_argument("--only", metavar="KEYS",
                        help="comma-separated scenario keys to run (1a always runs before 2-6, "
                             "whose stores it fills)")
    parser.add_argument("--threads", type=int, metavar="N",
                        help="every peer at N threads: KESTRELBAY_CODEC_THREADS and pyarrow's pools")
    parser.add_argument("--peers", metavar="NAMES",
                        help=f"comma-separated peers to run beside kestrelbay, of: {', '.join(PEERS[1:])}")
    args = parser.parse_args(argv)
    chosen = None
    if args.peers:
        chosen = {name.strip() for name in args.peers.split(",") if name.strip()} | {"kestrelbay"}
        if not chosen <= set(PEERS):
            parser.error(f"unknown peers: {', '.join(sorted(chosen - set(PEERS)))}")
    only = None
    if args.only:
        only = {key.strip() for key in args.only.split(",") if key.strip()}
        known = {s.key for s in scenarios(Config(n=1, reps=1))}
        if not only <= known:
            parser.error(f"unknown scenario keys: {', '.join(sorted(only - known))}")
        if only & {"3a", "3b", "3c", "4", "5", "6"}:
            only.add("1a")
    n, reps = (200, 2) if args.quick else (10_000, 3) if args.full else (2_000, 3)
    n = args.n if args.n is not None else n
    reps = args.reps if args.reps is not None else reps
    if n < 1 or reps < 1 or args.budget <= 0 or (args.threads is not None and args.threads < 1):
        parser.error("--n, --reps and --threads must be at least 1, --budget above 0")
    if args.threads is not None:
        # The module reads its setting at the codec pool's first use, which is later.
        os.environ["KESTRELBAY_CODEC_THREADS"] = str(args.threads)
        pa.set_cpu_count(args.threads)
        pa.set_io_thread_count(args.threads)
    return Config(n=n, reps=reps, call_budget=args.budget, only=frozenset(only) if only else None,
                  peers=frozenset(chosen) if chosen else None)


def main(argv=None):
    run(parse_args(sys.argv[1:] if argv is None else argv))


if __name__ == "__main__":
    main()
