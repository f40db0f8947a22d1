"""The chunks of the array file keep the one format every HDF5 reader knows:
what the store writes h5py reads with the same values and filters, and what
h5py rewrites with those filters the store reads back unchanged."""

import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import Store
from store_support import T0, add, deterministic, item

POLICIES = [
    pytest.param(({"compression": "deflate", "compression_level": 3, "shuffle": True},
                  ("gzip", 3, True)), id="deflate3-shuffle"),
    pytest.param(({"compression": "deflate", "compression_level": 6, "shuffle": False},
                  ("gzip", 6, False)), id="deflate6"),
    pytest.param(({"compression": "none"}, (None, None, False)), id="none"),
]


def series_values(n_series, n_steps):
    """Smooth series, plus one of random bits that deflate cannot shrink."""
    t = np.arange(n_steps)
    values = [100.0 + 40.0 * np.sin(t * 2 * np.pi / 24 + k) + k for k in range(n_series - 1)]
    noise = np.random.default_rng(7).integers(0, 2**63, n_steps, dtype=np.int64).view(np.float64)
    values.append(np.where(np.isfinite(noise), noise, 0.0))
    return values


@pytest.fixture(params=POLICIES)
def written(request, tmp_path):
    """A closed store holding 40 packed hourly series of 2,000 steps and one
    forecast large enough to be chunked on its own."""
    options, filters = request.param
    path = str(tmp_path / "chunks.h5")
    values = series_values(40, 2000)
    forecast = deterministic("big", count=3000, steps=8)
    with Store.create(path, **options) as store:
        ids = store.add_time_series_bulk(
            [item(kb.SingleTimeSeries(T0, "PT1H", v, f"s{k}"), owner_id=k) for k, v in enumerate(values)])
        forecast_id = add(store, forecast, owner_id=99)
    return path, filters, values, ids, forecast, forecast_id


def chunked_datasets(h5):
    found = []
    h5.visititems(lambda name, node: found.append(name)
                  if isinstance(node, h5py.Dataset) and node.chunks else None)
    return found


def test_h5py_reads_the_stores_chunks(written):
    path, (compression, level, shuffle), values, _, forecast, _ = written
    with h5py.File(path, "r") as h5:
        names = chunked_datasets(h5)
        assert names, "the store wrote no chunked dataset"
        for name in names:
            d = h5[name]
            assert (d.compression, d.compression_opts, d.shuffle) == (compression, level, shuffle), name
            assert not d.fletcher32 and d.scaleoffset is None, name
        packed = [h5[n][()] for n in names if n.rsplit("/", 1)[-1].startswith("sts_")]
        columns = [block[:, k] for block in packed for k in range(block.shape[1])]
        for v in values:
            assert any(np.array_equal(c, v) for c in columns)
        wanted = np.asarray(forecast.data)
        assert any(np.array_equal(h5[n][()], wanted) for n in names if h5[n].shape == wanted.shape)


def rewrite_with_h5py(path):
    """Every chunked dataset of the file written anew by h5py, with the same
    chunks, filters and attributes."""
    with h5py.File(path, "r+") as h5:
        for name in chunked_datasets(h5):
            old = h5[name]
            data, attrs = old[()], dict(old.attrs)
            options = {"chunks": old.chunks, "compression": old.compression,
                       "compression_opts": old.compression_opts, "shuffle": old.shuffle}
            del h5[name]
            new = h5.create_dataset(name, data=data, **options)
            for key, value in attrs.items():
                new.attrs[key] = value


def test_the_store_reads_chunks_h5py_rewrote(written):
    path, _, values, ids, forecast, forecast_id = written
    rewrite_with_h5py(path)
    with Store.open(path, read_only=True) as store:
        for series_id, v in zip(ids, values):
            assert np.array_equal(store.read_by_id(series_id).data, v)
        assert store.read_by_id(forecast_id) == forecast
        for series, v in zip(store.read_by_ids(list(reversed(ids))), reversed(values)):
            assert np.array_equal(series.data, v)


READ_WITH_WORKERS = """
import sys
import numpy as np
import kestrelbay as kb
path, expected = sys.argv[1], np.load(sys.argv[2])
ids = [int(i) for i in sys.argv[3].split(",")]
with kb.Store.open(path, read_only=True) as store:
    assert all(np.array_equal(store.read_by_id(i).data, v) for i, v in zip(ids, expected))
    assert all(np.array_equal(s.data, v) for s, v in zip(store.read_by_ids(ids[::-1]), expected[::-1]))
"""


def test_codec_workers_read_what_either_side_wrote(written, tmp_path):
    """Packed columns decoded by several workers at once, from the store's
    chunks and from h5py's."""
    path, _, values, ids, _, _ = written
    expected = tmp_path / "expected.npy"
    np.save(expected, np.asarray(values))
    env = dict(os.environ, KESTRELBAY_CODEC_THREADS="4")
    for rewritten in (False, True):
        if rewritten:
            rewrite_with_h5py(path)
        run = subprocess.run([sys.executable, "-c", READ_WITH_WORKERS, path, str(expected),
                              ",".join(str(i) for i in ids)], env=env, capture_output=True, text=True)
        assert run.returncode == 0, run.stderr


THREADS_OF_A_READ = """
import os
import sys
import kestrelbay as kb
before = len(os.listdir("/proc/self/task"))
with kb.Store.open(sys.argv[1], read_only=True) as store:
    store.read_by_ids([int(i) for i in sys.argv[2].split(",")])
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this system")
@pytest.mark.parametrize("setting", ["auto", "0"])
def test_one_codec_thread_per_core_the_process_may_run_on(tmp_path, setting):
    """A process allowed k cores starts k - 1 threads beside its own to
    decode a deflated read, whatever the machine's count."""
    path = str(tmp_path / "threads.h5")
    with Store.create(path) as store:
        ids = store.add_time_series_bulk(
            [item(kb.SingleTimeSeries(T0, "PT1H", v, f"s{k}"), owner_id=k)
             for k, v in enumerate(series_values(40, 2000))])
    allowed = sorted(os.sched_getaffinity(0))
    env = dict(os.environ, KESTRELBAY_CODEC_THREADS=setting)
    for cores in sorted({1, min(2, len(allowed)), min(3, len(allowed))}):
        pinned = set(allowed[:cores])
        run = subprocess.run([sys.executable, "-c", THREADS_OF_A_READ, path, ",".join(str(i) for i in ids)],
                             env=env, capture_output=True, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, pinned))
        assert run.returncode == 0, run.stderr
        assert int(run.stdout) == cores - 1, cores


YEAR = 8760


def packed_columns(path, expected_filters):
    """The packed datasets of one-year series, as h5py reads them, side by
    side in the order the growth pool made them (the family, then __1, __2,
    ...), after checking that each is chunked by whole rows with the store's
    filters."""
    compression, level, shuffle = expected_filters
    family = "sts_f64_s_8760_PT1H"
    with h5py.File(path, "r") as h5:
        group = h5["time_series/single"]
        names = [n for n in group if n.startswith("sts_") and not n.endswith("_h")]
        assert all(n == family or n.startswith(family + "__") for n in names), names
        names.sort(key=lambda n: 0 if n == family else int(n[len(family) + 2:]))
        tables = []
        for name in names:
            d = group[name]
            assert (d.shape[0], d.chunks[1], d.dtype) == (YEAR, d.shape[1], np.float64)
            assert (d.compression, d.compression_opts, d.shuffle) == (compression, level, shuffle)
            assert not d.fletcher32 and d.scaleoffset is None
            tables.append(d[()])
        return np.hstack(tables)


def assert_columns(table, expected):
    """Columns equal `expected` ({slot: values}) bit for bit, and every other column is zero."""
    bits = table.view(np.uint64)
    for slot in range(table.shape[1]):
        wanted = expected.get(slot, np.zeros(YEAR))
        assert np.array_equal(bits[:, slot], np.asarray(wanted, dtype=np.float64).view(np.uint64)), slot


@pytest.mark.parametrize("options, filters", [p.values[0] for p in POLICIES], ids=[p.id for p in POLICIES])
def test_single_column_writes_are_read_exactly_by_h5py(tmp_path, options, filters):
    """A new dataset's first column, later slots, a removal's zeros and the
    adds of a transaction that spills past its write buffer, each written into
    every chunk of its dataset: h5py reads every cell as the store meant it,
    through the same chunks and filters, and so does the store. Slots count
    along the growth pool's datasets in the order they were made."""
    path = str(tmp_path / "columns.h5")
    values = series_values(7, YEAR)  # the last one is random bits deflate cannot shrink
    one = lambda store, k: add(store, kb.SingleTimeSeries(T0, "PT1H", values[k], f"s{k}"), owner_id=k)
    with Store.create(path, **options) as store:
        ids = {0: one(store, 0)}
    assert_columns(packed_columns(path, filters), {0: values[0]})

    with Store.open(path) as store:
        ids[1], ids[2] = one(store, 1), one(store, 6)
    assert_columns(packed_columns(path, filters), {0: values[0], 1: values[1], 2: values[6]})

    with Store.open(path) as store:
        store.remove_by_ids([ids.pop(1)])
    assert_columns(packed_columns(path, filters), {0: values[0], 2: values[6]})

    with Store.open(path) as store:
        # Each add spills the one before past the 64 KiB buffer: the freed
        # slot is taken again, then the slots after the last.
        store.write_buffer_bytes = 64 << 10
        with store.transaction():
            for k in (2, 3, 4):
                ids[k + 1] = one(store, k)
    assert_columns(packed_columns(path, filters), {0: values[0], 1: values[2], 2: values[6], 3: values[3],
                                                   4: values[4]})

    with Store.open(path, read_only=True) as store:
        wanted = {0: 0, 2: 6, 3: 2, 4: 3, 5: 4}
        for key, k in wanted.items():
            assert np.array_equal(store.read_by_id(ids[key]).data.view(np.uint64), values[k].view(np.uint64))
        assert store.verify_integrity() == {"ok": True, "errors": []}
