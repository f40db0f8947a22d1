"""A store filled one add at a time keeps its array file near the size of the
same series written in one bulk add after every add, in datasets no wider
than what one add may rewrite, reads them back exactly
and verifies; a store whose packed dataset is 1,000 slots wide, as every
first single add of a key once made it, opens, reads exactly and takes further single
adds, filling that dataset before the pool grows."""

import datetime as dt
import os

import h5py
import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import Store
from store_support import item

T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)


def walk(seed, steps):
    """A random walk with a daily swing: compresses as measured series do."""
    rng = np.random.default_rng(seed)
    return 100.0 + np.cumsum(rng.normal(0.0, 0.4, steps)) + 8.0 * np.sin(np.arange(steps) * (2 * np.pi / 24))


def series(seed, steps):
    return kb.SingleTimeSeries(T0, "PT1H", walk(seed, steps), "load")


def packed_widths(path):
    """Slot counts of the store's packed datasets, by name."""
    with h5py.File(path, "r", locking=False) as h5:
        group = h5["time_series/single"]
        return {name: group[name].shape[1] for name in group if name.startswith("sts_") and not name.endswith("_h")}


# Year-long series stay within 1.25x of the bulk file at every fill; short
# ones pay a dataset's headers and chunk index for every few of them while
# the pool is small.
@pytest.mark.parametrize(("steps", "compression", "adds", "bound"), [
    pytest.param(8760, "none", 40, 1.25, id="year-none"),
    pytest.param(8760, "deflate", 40, 1.25, id="year-deflate"),
    pytest.param(168, "none", 100, 2.0, id="week-none"),
    pytest.param(168, "deflate", 100, 2.0, id="week-deflate"),
    pytest.param(24, "none", 60, 2.0, id="day-none"),
])
def test_single_adds_stay_near_the_bulk_file(tmp_path, steps, compression, adds, bound):
    path = str(tmp_path / "single.h5")
    bulk_path = str(tmp_path / "bulk.h5")
    ids = []
    with Store.create(path, compression=compression) as store:
        for k in range(adds):
            ids.append(store.add_time_series(k, "Load", kb.OwnerCategory.Component, series(k, steps)))
            with Store.create(bulk_path, compression=compression) as bulk:
                bulk.add_time_series_bulk([item(series(j, steps), owner_id=j, owner_type="Load")
                                           for j in range(k + 1)])
            single_bytes, bulk_bytes = os.path.getsize(path), os.path.getsize(bulk_path)
            assert single_bytes <= bound * bulk_bytes, f"after {k + 1} adds: {single_bytes} bytes, bulk {bulk_bytes}"
            os.remove(bulk_path)
            os.remove(bulk_path + ".sqlite")
    # Grown geometrically: a handful of datasets, none of a thousand slots,
    # and none wider than the 256 KiB of columns one add may rewrite.
    widths = packed_widths(path)
    assert 1 < len(widths) < adds and max(widths.values()) < 1000
    assert max(widths.values()) * steps * 8 <= max(256 * 1024, steps * 8)
    with Store.open(path, read_only=True) as store:
        assert store.verify_integrity() == {"ok": True, "errors": []}
        read = store.read_by_ids(ids)
        for k, got in enumerate(read):
            np.testing.assert_array_equal(got.data, walk(k, steps))


@pytest.mark.parametrize("compression", ["none", "deflate"])
def test_a_thousand_slot_dataset_is_filled_before_the_pool_grows(tmp_path, compression):
    path = str(tmp_path / "old.h5")
    steps = 24
    # A bulk of 1,000 makes one dataset of 1,000 slots; removing the last
    # five leaves it as 995 single adds into an empty store once did.
    with Store.create(path, compression=compression) as store:
        ids = store.add_time_series_bulk([item(series(j, steps), owner_id=j, owner_type="Load")
                                          for j in range(1000)])
        store.remove_by_ids(ids[995:])
    family = "sts_f64_s_24_PT1H"
    assert packed_widths(path) == {family: 1000}
    kept = ids[:995]
    with Store.open(path) as store:
        for k, got in enumerate(store.read_by_ids(kept)):
            np.testing.assert_array_equal(got.data, walk(k, steps))
        added = [store.add_time_series(1000 + k, "Load", kb.OwnerCategory.Component, series(1000 + k, steps))
                 for k in range(6)]
    # Five adds filled the free slots; the sixth grew the pool by a quarter.
    assert packed_widths(path) == {family: 1000, family + "__1": 250}
    with Store.open(path, read_only=True) as store:
        assert store.verify_integrity() == {"ok": True, "errors": []}
        seeds = list(range(995)) + [1000 + k for k in range(6)]
        for seed, got in zip(seeds, store.read_by_ids(kept + added), strict=True):
            np.testing.assert_array_equal(got.data, walk(seed, steps))
