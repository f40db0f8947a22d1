"""Reading by id: whole series, windows, time ranges, catalog rows without
values and raw arrays by content hash."""

import datetime as dt
import gc
import os

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import InvalidParameterError, NotFoundError, Store
from store_support import (
    COMPONENT,
    HOUR,
    SUPPLEMENTAL,
    T0,
    add,
    deterministic,
    hourly,
    irregular,
    persistent,
)

NAIVE_T0 = T0.replace(tzinfo=None)
METADATA_KEYS = [
    "owner_id", "owner_type", "owner_category", "time_series_type", "name", "data_hash", "id",
    "initial_timestamp", "length", "resolution", "horizon", "interval", "count", "percentiles",
    "element_type", "element_shape", "timestamps", "features", "units", "quantity_kind", "unit_system",
    "time_reference", "component_field", "application_data",
]


class Filled:
    """One store holding one series of each shape the reads tell apart."""

    def __init__(self):
        self.store = Store.create(in_memory=True)
        self.load = add(self.store, hourly("load"))
        self.wall = add(self.store, hourly("wall", start=NAIVE_T0))
        self.events = add(self.store, irregular("events"))
        self.steps = add(self.store, persistent("setpoint"))
        self.forecast = add(self.store, deterministic("forecast"))
        self.attribute = add(self.store, hourly("rating"), owner_id=5, category=SUPPLEMENTAL)


@pytest.fixture
def filled():
    return Filled()


def notes(error):
    return getattr(error, "__notes__", [])


# ---------------------------------------------------------------------------
# Whole series


def test_read_by_id_and_read_by_ids_agree(filled):
    store = filled.store
    for series_id in (filled.load, filled.events, filled.forecast):
        [alone] = store.read_by_ids([series_id])
        assert store.read_by_id(series_id) == alone
    assert store.read_by_id(filled.load) == hourly("load")


def test_read_by_ids_answers_every_position(filled):
    got = filled.store.read_by_ids([filled.events, filled.load, filled.events])
    assert got == [irregular("events"), hourly("load"), irregular("events")]
    assert filled.store.read_by_ids([]) == []


@pytest.mark.parametrize("ids", [[12345], [1, 12345]])
def test_an_unknown_id_fails_the_whole_read(filled, ids):
    ids = [filled.load if i == 1 else i for i in ids]
    with pytest.raises(NotFoundError) as raised:
        filled.store.read_by_ids(ids)
    assert str(raised.value) == "time series not found"
    with pytest.raises(NotFoundError):
        filled.store.read_by_id(12345)


def test_ids_must_be_a_sequence_of_int(filled):
    for bad in ("12", 12, [1.5]):
        with pytest.raises(TypeError) as raised:
            filled.store.read_by_ids(bad)
        assert notes(raised.value) == ["while processing 'ids'"]


# ---------------------------------------------------------------------------
# Windows


@pytest.mark.parametrize(
    "keywords, expected",
    [
        ({"len": 3}, hourly("load", n=3)),
        ({"start_time": T0 + 5 * HOUR}, hourly("load", n=19, start=T0 + 5 * HOUR, offset=5.0)),
        ({"start_time": T0 + 5 * HOUR, "len": 2}, hourly("load", n=2, start=T0 + 5 * HOUR, offset=5.0)),
        ({"start_time": T0 + 23 * HOUR, "len": 1}, hourly("load", n=1, start=T0 + 23 * HOUR, offset=23.0)),
        ({"start_time": T0, "len": 24}, hourly("load")),
    ],
)
def test_windows_of_a_regular_series(filled, keywords, expected):
    assert filled.store.read_by_id(filled.load, **keywords) == expected


def test_a_window_of_a_zoneless_series_takes_a_wall_clock(filled):
    got = filled.store.read_by_id(filled.wall, start_time=NAIVE_T0 + 2 * HOUR, len=2)
    assert got == hourly("wall", n=2, start=NAIVE_T0 + 2 * HOUR, offset=2.0)


WINDOW_REFUSALS = [
    ("load", {"len": 0}, "requested 0 timesteps; a read selects at least one"),
    ("load", {"start_time": T0 + 23 * HOUR, "len": 2},
     "requested 2 timesteps from index 23, past the end of the 24 stored"),
    ("load", {"len": 25}, "requested 25 timesteps from index 0, past the end of the 24 stored"),
    ("load", {"start_time": T0 + 24 * HOUR},
     "start_time is past the last timestep (resolves to index 24, but only 24 step(s) are stored)"),
    ("load", {"start_time": T0 + dt.timedelta(minutes=30)},
     "timestamp 2024-01-01 00:30:00 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 UTC"),
    ("load", {"start_time": T0 - HOUR},
     "timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 00:00:00 UTC"),
    ("load", {"count": 2}, "count selects forecast windows and does not apply to a SingleTimeSeries; use len"),
    ("events", {"count": 1},
     "count selects forecast windows and does not apply to a NonSequentialTimeSeries; use len"),
    ("forecast", {"len": 3},
     "len selects timesteps and does not apply to a Deterministic, whose windows are selected by count"),
    ("forecast", {"count": 0}, "requested 0 windows; a read selects at least one"),
    ("forecast", {"start_time": T0 + 2 * HOUR, "count": 2},
     "requested 2 windows from index 2, past the end of the 3 stored"),
    ("forecast", {"start_time": T0 + 3 * HOUR},
     "start_time is past the last window (resolves to window index 3, but only 3 window(s) are stored)"),
    ("events", {"len": 0}, "requested 0 timestamps; a read selects at least one"),
    ("events", {"start_time": T0 + 2 * HOUR},
     "start_time 2024-01-01 02:00:00 UTC is not one of this NonSequentialTimeSeries' timestamps"),
    ("steps", {"start_time": T0 + 2 * HOUR},
     "start_time 2024-01-01 02:00:00 UTC is not one of this PersistentTimeSeries' breakpoints. Read it by "
     "time range to begin at the breakpoint in force at an arbitrary instant"),
    ("steps", {"len": 4}, "requested 4 breakpoints from index 0, past the end of the 3 stored"),
    ("load", {"start_time": NAIVE_T0},
     'the query bounds carry no zone, but "load" on owner 1 records instants (time_reference "utc"); a wall '
     "clock does not name one, and the store will not guess a zone for it"),
    ("wall", {"start_time": T0},
     'the query bounds name an instant, but "wall" on owner 1 is zoneless (time_reference "zoneless"); its '
     "timestamps are wall clocks, so there is no defined mapping from an instant onto them"),
]


@pytest.mark.parametrize("which, keywords, message", WINDOW_REFUSALS)
def test_window_refusals(filled, which, keywords, message):
    series_id = {"load": filled.load, "wall": filled.wall, "events": filled.events, "steps": filled.steps,
                 "forecast": filled.forecast}[which]
    with pytest.raises(InvalidParameterError) as raised:
        filled.store.read_by_id(series_id, **keywords)
    assert str(raised.value) == message


def test_windows_of_a_forecast(filled):
    got = filled.store.read_by_id(filled.forecast, start_time=T0 + HOUR, count=1)
    assert type(got) is kb.Deterministic
    assert (got.count, got.initial_timestamp) == (1, T0 + HOUR)
    assert got.data.tolist() == [[100.0], [101.0], [102.0], [103.0]]
    rest = filled.store.read_by_id(filled.forecast, start_time=T0 + HOUR)
    assert rest.count == 2 and rest.data[:, 1].tolist() == [200.0, 201.0, 202.0, 203.0]


def test_windows_of_explicit_timestamps(filled):
    got = filled.store.read_by_id(filled.events, start_time=T0 + HOUR, len=2)
    assert got.timestamps == [T0 + HOUR, T0 + 5 * HOUR]
    assert got.data.tolist() == [10.0, 20.0]
    steps = filled.store.read_by_id(filled.steps, start_time=T0 + 6 * HOUR)
    assert steps.timestamps == [T0 + 6 * HOUR, T0 + 12 * HOUR]


@pytest.mark.parametrize(
    "keywords, error, note",
    [
        ({"len": -1}, OverflowError, ["while processing 'len'"]),
        ({"count": -1}, OverflowError, ["while processing 'count'"]),
        ({"start_time": "2024-01-01"}, InvalidParameterError, ["while processing 'start_time'"]),
        ({"owner_category": 1}, TypeError, ["while processing 'owner_category'"]),
        ({"owner_id": "1"}, TypeError, ["while processing 'owner_id'"]),
        ({"size": 3}, TypeError, []),
    ],
)
def test_window_argument_refusals(filled, keywords, error, note):
    with pytest.raises(error) as raised:
        filled.store.read_by_id(filled.load, **keywords)
    assert notes(raised.value) == note


# ---------------------------------------------------------------------------
# Owner guard


def test_the_owner_guard(filled):
    store = filled.store
    assert store.read_by_id(filled.load, owner_id=1, owner_category=COMPONENT) == hourly("load")
    assert store.read_by_id(filled.attribute, owner_id=5, owner_category=SUPPLEMENTAL) == hourly("rating")
    for owner_id, category in ((2, COMPONENT), (1, SUPPLEMENTAL)):
        with pytest.raises(kb.OwnerMismatchError):
            store.read_by_id(filled.load, owner_id=owner_id, owner_category=category, len=2)


@pytest.mark.parametrize("keywords", [{"owner_id": 1}, {"owner_category": COMPONENT}])
def test_half_an_owner_is_refused(filled, keywords):
    with pytest.raises(InvalidParameterError) as raised:
        filled.store.read_by_id(filled.load, **keywords)
    assert str(raised.value) == "read_by_id requires both owner_id and owner_category, or neither"


def test_an_unknown_id_is_not_found_before_the_owner_is_compared(filled):
    with pytest.raises(NotFoundError):
        filled.store.read_by_id(999, owner_id=1, owner_category=COMPONENT)


# ---------------------------------------------------------------------------
# Time ranges


@pytest.mark.parametrize(
    "which, bounds, expected",
    [
        ("load", (T0 + 2 * HOUR, T0 + 5 * HOUR), hourly("load", n=3, start=T0 + 2 * HOUR, offset=2.0)),
        ("load", (T0 + 2.5 * HOUR, T0 + 4.5 * HOUR), hourly("load", n=3, start=T0 + 2 * HOUR, offset=2.0)),
        ("load", (T0 + 20 * HOUR, T0 + 100 * HOUR), hourly("load", n=4, start=T0 + 20 * HOUR, offset=20.0)),
        ("load", (T0 - 5 * HOUR, T0 + 2 * HOUR), hourly("load", n=2)),
        ("wall", (NAIVE_T0 + HOUR, NAIVE_T0 + 3 * HOUR), hourly("wall", n=2, start=NAIVE_T0 + HOUR, offset=1.0)),
    ],
)
def test_ranges_clip_regular_series(filled, which, bounds, expected):
    [got] = filled.store.read_by_ids_range([getattr(filled, which)], bounds)
    assert got == expected


def test_a_range_of_explicit_timestamps_is_half_open(filled):
    [got] = filled.store.read_by_ids_range([filled.events], (T0 + HOUR, T0 + 9 * HOUR))
    assert got.timestamps == [T0 + HOUR, T0 + 5 * HOUR]
    assert got.data.tolist() == [10.0, 20.0]


def test_a_range_of_a_step_function_starts_at_the_breakpoint_in_force(filled):
    [got] = filled.store.read_by_ids_range([filled.steps], (T0 + 7 * HOUR, T0 + 20 * HOUR))
    assert got.timestamps[0] == T0 + 6 * HOUR
    assert got.data.tolist()[0] == 1.5


def test_a_range_of_a_forecast_keeps_the_windows_it_holds(filled):
    [got] = filled.store.read_by_ids_range([filled.forecast], (T0 + HOUR, T0 + 10 * HOUR))
    assert (got.count, got.initial_timestamp) == (2, T0 + HOUR)
    with pytest.raises(InvalidParameterError) as raised:
        filled.store.read_by_ids_range([filled.forecast], (T0 + 1.5 * HOUR, T0 + 10 * HOUR))
    assert str(raised.value) == "forecast start_time must align to a window boundary (initial_timestamp + k·interval)"


def test_range_reads_answer_every_position(filled):
    got = filled.store.read_by_ids_range([filled.load, filled.events, filled.load], (T0, T0 + 2 * HOUR))
    assert [len(s) for s in got] == [2, 2, 2]
    assert got[0] == got[2]


@pytest.mark.parametrize(
    "ids, bounds, message",
    [
        (["load"], (T0 + 5 * HOUR, T0 + HOUR), "end < start"),
        (["load"], (T0, NAIVE_T0 + HOUR),
         "the two time_range bounds are spelled differently: one is timezone-aware and the other is naive. A "
         "range is one request; spell both bounds the way the series is."),
        (["wall", "load"], (NAIVE_T0, NAIVE_T0 + HOUR),
         'read_by_ids_range: the selection mixes zoneless series with series that record instants, and the two '
         'cannot share one time bound. "wall" on owner 1 is zoneless; "load" on owner 1 is not. Split the call, '
         "or narrow it with ListFilter::zoneless."),
        (["load"], (NAIVE_T0, NAIVE_T0 + HOUR),
         'the query bounds carry no zone, but "load" on owner 1 records instants (time_reference "utc"); a wall '
         "clock does not name one, and the store will not guess a zone for it"),
    ],
)
def test_range_refusals(filled, ids, bounds, message):
    ids = [getattr(filled, name) for name in ids]
    with pytest.raises(InvalidParameterError) as raised:
        filled.store.read_by_ids_range(ids, bounds)
    assert str(raised.value) == message


def test_a_mixed_spelling_is_refused_before_the_store_is_consulted(filled):
    filled.store.close()
    with pytest.raises(InvalidParameterError, match="spelled differently"):
        filled.store.read_by_ids_range([12345], (NAIVE_T0, T0))


@pytest.mark.parametrize(
    "bounds",
    [[T0, T0 + HOUR], (T0,), (T0, T0 + HOUR, T0 + 2 * HOUR), (T0, "tomorrow"), T0],
    ids=["list", "one bound", "three bounds", "not a datetime", "bare datetime"],
)
def test_a_time_range_is_a_tuple_of_two_datetimes(filled, bounds):
    with pytest.raises(Exception) as raised:
        filled.store.read_by_ids_range([filled.load], bounds)
    assert notes(raised.value) == ["while processing 'time_range'"]


def test_a_range_with_a_missing_id(filled):
    with pytest.raises(NotFoundError):
        filled.store.read_by_ids_range([filled.load, 999], (T0, T0 + HOUR))


# ---------------------------------------------------------------------------
# Rows and arrays


def test_metadata_of_one_row(filled):
    row = filled.store.get_metadata_by_id(filled.load)
    assert list(row) == METADATA_KEYS
    assert row["id"] == filled.load
    assert (row["owner_id"], row["owner_type"], row["owner_category"]) == (1, "Generator", "Component")
    assert (row["time_series_type"], row["name"], row["length"], row["resolution"]) == (
        "SingleTimeSeries", "load", 24, "PT1H")
    assert row["initial_timestamp"] == "2024-01-01T00:00:00+00:00"
    assert filled.store.get_metadata_by_id(filled.wall)["initial_timestamp"] == "2024-01-01T00:00:00"
    assert filled.store.get_metadata_by_id(999) is None


def test_rows_of_removed_ids_are_gone(filled):
    store = filled.store
    assert store.association_exists(filled.events) is True
    store.remove_by_ids([filled.events])
    assert store.association_exists(filled.events) is False
    assert store.get_metadata_by_id(filled.events) is None
    assert store.association_exists(-1) is False


def test_list_metadata_by_ids_in_the_given_order(filled):
    store = filled.store
    got = store.list_metadata_by_ids([filled.forecast, filled.load, filled.forecast])
    assert [m["id"] for m in got] == [filled.forecast, filled.load, filled.forecast]
    assert got[0] == got[2]
    assert got[1] == store.get_metadata_by_id(filled.load)
    with pytest.raises(NotFoundError):
        store.list_metadata_by_ids([filled.load, 999])


def test_array_by_hash_is_a_fresh_copy_in_the_stored_form(filled):
    store = filled.store
    data_hash = store.get_metadata_by_id(filled.forecast)["data_hash"]
    array = store.get_array_by_hash(data_hash)
    assert array.dtype == np.float64 and array.shape == (4, 3)
    assert array.tolist() == deterministic().data.tolist()
    array[0, 0] = -1.0
    assert store.get_array_by_hash(data_hash.upper())[0, 0] == 0.0


def test_array_by_hash_of_a_narrow_dtype(filled):
    store = filled.store
    series_id = add(store, hourly("flags", n=5, dtype=np.uint8))
    array = store.get_array_by_hash(store.get_metadata_by_id(series_id)["data_hash"])
    assert array.dtype == np.uint8 and array.tolist() == [0, 1, 2, 3, 4]


ALL_DTYPES = [np.float64, np.float32, np.int64, np.int32, np.int16, np.int8,
              np.uint64, np.uint32, np.uint16, np.uint8, np.bool_]


@pytest.mark.parametrize(
    "make",
    # Large enough to be handed over without a copy, the small ones copied.
    [lambda dtype=dtype: hourly("load", n=20_000, dtype=dtype) for dtype in ALL_DTYPES]
    + [
        lambda: hourly("small"),
        lambda: hourly("empty", n=0),
        lambda: kb.SingleTimeSeries(T0, "PT1H", np.arange(20_000.0).reshape(10_000, 2), "pairs",
                                    element_type="tuple(2,f64)"),
        lambda: deterministic(),
        lambda: deterministic(count=3, steps=2_000),
        lambda: kb.Deterministic(T0, "PT1H", "PT2000H", "PT1H", 3,
                                 np.arange(12_000, dtype=np.int32).reshape(2_000, 3, 2), "paired",
                                 element_type="tuple(2,i32)"),
    ],
    ids=[np.dtype(d).name for d in ALL_DTYPES]
    + ["small", "empty", "tuple element", "small windows", "windows", "windows of tuples"],
)
def test_arrays_by_hash_are_writable_and_each_read_its_own(make):
    store = Store.create(in_memory=True)
    series = make()
    series_id = add(store, series)
    data_hash = store.get_metadata_by_id(series_id)["data_hash"]
    expected = series.data
    first, second = store.get_array_by_hash(data_hash), store.get_array_by_hash(data_hash)
    for array in (first, second):
        assert (array.dtype, array.shape) == (expected.dtype, expected.shape)
        assert array.tobytes() == expected.tobytes()
        assert array.flags.writeable and array.flags.c_contiguous and array.flags.aligned
    if first.size:
        # Flipping the lowest bit of every byte changes every element (and
        # keeps a bool a bool).
        first.view(np.uint8)[...] ^= 1
        assert first.tobytes() != expected.tobytes()
    assert second.tobytes() == expected.tobytes()
    assert store.get_array_by_hash(data_hash).tobytes() == expected.tobytes()
    assert store.read_by_id(series_id) == series


def test_arrays_by_hash_outlive_the_store(tmp_path):
    store = Store.create(str(tmp_path / "kept.h5"))
    # Large ones (handed over without a copy) and a small one (copied).
    steps = [8760, 8760, 24]
    hashes = [store.get_metadata_by_id(add(store, hourly(f"s{i}", n=n, offset=i)))["data_hash"]
              for i, n in enumerate(steps)]
    windows = deterministic(count=3, steps=2_000)
    windows_hash = store.get_metadata_by_id(add(store, windows))["data_hash"]
    arrays = [store.get_array_by_hash(h) for h in hashes]
    row = store.get_array_by_hash(windows_hash)[1]  # a view whose parent is gone
    store.close()
    del store
    gc.collect()
    for i, (array, n) in enumerate(zip(arrays, steps)):
        assert array.tolist() == (np.arange(n) + float(i)).tolist()
    assert row.tolist() == windows.data[1].tolist()
    arrays[0][:] = 5.0
    assert (arrays[0] == 5.0).all() and arrays[1][0] == 1.0


@pytest.mark.parametrize("steps", [24, 8760, 600_000], ids=["small", "one year", "large"])
def test_data_of_series_read_in_bulk_is_a_fresh_copy_that_outlives_them(tmp_path, steps):
    path = str(tmp_path / "bulk.h5")
    with Store.create(path) as store:
        ids = store.add_time_series_bulk([
            {"owner_id": i, "owner_type": "Load", "owner_category": COMPONENT,
             "time_series": hourly(f"s{i}", n=steps, offset=float(i))} for i in range(6)])
    with Store.open(path, read_only=True) as store:
        read = store.read_by_ids([ids[4], ids[0], ids[4]]) + store.read_by_ids(ids[1:4])
    firsts = [series.data for series in read]
    seconds = [series.data for series in read]
    del read
    gc.collect()
    for first, second, i in zip(firsts, seconds, [4, 0, 4, 1, 2, 3]):
        expected = np.arange(steps) + float(i)
        for array in (first, second):
            assert array.dtype.str == "<f8" and array.flags.writeable and array.flags.c_contiguous
            np.testing.assert_array_equal(array, expected)
        first[:] = -1.0
        np.testing.assert_array_equal(second, expected)
    np.testing.assert_array_equal(firsts[2], -1.0)
    assert firsts[0].ctypes.data != firsts[2].ctypes.data


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")
def test_dropped_arrays_give_their_memory_back():
    store = Store.create(in_memory=True)
    data_hash = store.get_metadata_by_id(add(store, hourly("big", n=500_000)))["data_hash"]
    for _ in range(3):
        store.get_array_by_hash(data_hash)
    before = resident_bytes()
    for _ in range(60):  # 240 MB if none of the 4 MB arrays were freed
        store.get_array_by_hash(data_hash)
    assert resident_bytes() - before < 100 * 2**20
    store.close()


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("a" * 63, InvalidParameterError, "data_hash must be a 64-character hex string"),
        ("a" * 65, InvalidParameterError, "data_hash must be a 64-character hex string"),
        ("a" * 63 + "é", InvalidParameterError, "data_hash must be a 64-character hex string"),
        ("a" * 63 + "g", InvalidParameterError, "data_hash is not valid hex"),
        ("0" * 64, NotFoundError, "time series not found"),
    ],
)
def test_array_by_hash_refusals(filled, text, error, message):
    with pytest.raises(error) as raised:
        filled.store.get_array_by_hash(text)
    assert str(raised.value) == message


def test_reads_inside_a_transaction_see_its_rows(filled):
    store = filled.store
    store.begin_transaction()
    series_id = add(store, hourly("fresh", offset=7.0))
    assert store.read_by_id(series_id) == hourly("fresh", offset=7.0)
    assert store.get_metadata_by_id(series_id)["name"] == "fresh"
    store.rollback_transaction()
    assert store.get_metadata_by_id(series_id) is None
