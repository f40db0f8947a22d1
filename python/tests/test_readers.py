"""The bulk readers through Python: building StaticReader and ForecastReader
over filters, their getters and repr, reads at instants and every refusal."""

import datetime as dt
import gc
import zoneinfo

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import InvalidParameterError, NotFoundError, Store, TimeSeriesError
from store_support import COMPONENT, HOUR, T0, UTC, add, deterministic, hourly, irregular, persistent, run_in_thread

DAY = dt.timedelta(days=1)
NAIVE_T0 = T0.replace(tzinfo=None)


def notes(error):
    return getattr(error, "__notes__", [])


@pytest.fixture
def store():
    with Store.create(in_memory=True) as s:
        yield s


@pytest.fixture
def file_store(tmp_path):
    s = Store.create(str(tmp_path / "readers.h5"))
    yield s
    s.close()


# ---- StaticReader ----------------------------------------------------------


def test_a_grid_reader_reports_its_timeline_groups_and_values(file_store):
    seven = add(file_store, hourly("load", offset=100), owner_id=7)
    three = add(file_store, hourly("wind", offset=300), owner_id=3)
    counts = add(file_store, hourly("units", dtype=np.int32), owner_id=1)
    reader = file_store.build_static_reader("PT1H")
    assert repr(reader) == (
        "StaticReader(SingleTimeSeries, initial_timestamp=2024-01-01 00:00:00 UTC, resolution=PT1H, "
        "length=24, groups=2, columns=3)"
    )
    assert reader.grid() == {
        "time_series_type": "SingleTimeSeries",
        "initial_timestamp": "2024-01-01T00:00:00+00:00",
        "resolution": "PT1H",
        "length": 24,
        "time_reference": "utc",
    }
    assert reader.groups() == [
        {"dtype": "f64", "element_type": "f64", "element_shape": [], "ids": [three, seven]},
        {"dtype": "i32", "element_type": "i32", "element_shape": [], "ids": [counts]},
    ]
    stamps = reader.timestamps()
    assert len(stamps) == 24 and stamps[5] == T0 + 5 * HOUR and stamps[5].tzinfo == UTC

    assert file_store.static_read(reader, T0 + 5 * HOUR) is None
    kept = reader.group_values(0)
    assert kept.dtype == np.float64 and kept.tolist() == [305.0, 105.0]
    assert reader.group_values(1).dtype == np.int32 and reader.group_values(1).tolist() == [5]
    file_store.static_read(reader, T0 + 6 * HOUR)
    assert reader.group_values(0).tolist() == [306.0, 106.0]
    assert kept.tolist() == [305.0, 105.0]  # the caller's array is its own
    kept[0] = -1.0
    assert reader.group_values(0)[0] == 306.0

    with pytest.raises(InvalidParameterError, match=r"^group index 2 out of range$"):
        reader.group_values(2)


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({}, "build_static_reader requires a resolution filter for SingleTimeSeries (one resolution per reader)"),
        (
            {"window_length": 24, "time_series_type": "NonSequentialTimeSeries"},
            "build_static_reader_over: a reader window needs a start. A length alone does not say where to begin, "
            "and on series that disagree about their grid there is no start to infer",
        ),
        (
            {"resolution": "PT1H", "time_series_type": "Deterministic"},
            "build_static_reader handles the static types (SingleTimeSeries / NonSequentialTimeSeries / "
            "PersistentTimeSeries); got Deterministic",
        ),
        (
            {"resolution": "PT1H", "time_series_type": "Deterministic", "window_start": T0},
            "build_static_reader_over takes no window for Deterministic: its timeline is the timestamp vector the "
            "series carry, not a grid to re-anchor. Build the reader and start the sweep where you mean to.",
        ),
        (
            {"resolution": "PT1H", "time_series_type": "PersistentTimeSeries"},
            "build_static_reader takes no resolution filter for PersistentTimeSeries: a step function has none, so "
            "the filter would match nothing. Its timeline is the union of its columns' breakpoints.",
        ),
        ({"resolution": "PT2H"}, "build_static_reader: no SingleTimeSeries match the filter"),
        (
            {"resolution": "PT1H", "window_start": NAIVE_T0},
            "the query bounds carry no zone, but series 'load' (owner 1) records instants (time_reference \"utc\"); a "
            "wall clock does not name one, and the store will not guess a zone for it",
        ),
        (
            {"resolution": "PT1H", "window_start": T0, "window_length": 0},
            "the reader window at 2024-01-01T00:00:00Z is empty: a length of 0 reads nothing",
        ),
    ],
)
def test_build_static_reader_refusals(store, keywords, message):
    add(store, hourly("load"))
    with pytest.raises(InvalidParameterError) as raised:
        store.build_static_reader(**keywords)
    assert str(raised.value) == message


def test_argument_conversions_come_first_and_name_the_argument(store):
    store.close()
    with pytest.raises(TypeError) as raised:
        store.build_static_reader("PT1H", window_length="24")
    assert notes(raised.value) == ["while processing 'window_length'"]
    with pytest.raises(InvalidParameterError, match="is not a time series type"):
        store.build_static_reader("PT1H", time_series_type="Hourly")
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        store.build_static_reader("PT1H")


def test_a_windowed_reader_aligns_series_that_start_apart(store):
    add(store, hourly("early", n=10), owner_id=1)
    add(store, hourly("late", n=6, start=T0 + 2 * HOUR, offset=100), owner_id=2)
    with pytest.raises(InvalidParameterError, match="requires a uniform grid; series 'late' \\(owner 2\\)"):
        store.build_static_reader("PT1H")
    reader = store.build_static_reader("PT1H", window_start=T0 + 3 * HOUR)
    assert reader.grid()["length"] == 5 and reader.grid()["initial_timestamp"] == "2024-01-01T03:00:00+00:00"
    store.static_read(reader, T0 + 3 * HOUR)
    assert reader.group_values(0).tolist() == [3.0, 101.0]
    assert store.build_static_reader("PT1H", window_start=T0 + 3 * HOUR, window_length=2).grid()["length"] == 2


@pytest.mark.parametrize(
    "references, expected",
    [
        (["utc", "+01:00"], "utc"),
        (["Europe/Berlin", "Europe/Berlin"], "Europe/Berlin"),
    ],
)
def test_the_axis_time_reference(store, references, expected):
    for owner, reference in enumerate(references):
        add(store, hourly(f"s{owner}", time_reference=reference), owner_id=owner)
    reader = store.build_static_reader("PT1H")
    assert reader.grid()["time_reference"] == expected
    first = reader.timestamps()[0]
    if expected == "Europe/Berlin":
        assert first.tzinfo == zoneinfo.ZoneInfo("Europe/Berlin") and first == T0
    else:
        assert first.tzinfo == UTC


def test_a_zoneless_axis_takes_wall_clocks_only(store):
    add(store, hourly("wall", start=NAIVE_T0))
    reader = store.build_static_reader("PT1H")
    assert reader.grid()["initial_timestamp"] == "2024-01-01T00:00:00"
    assert reader.timestamps()[1] == NAIVE_T0 + HOUR
    with pytest.raises(InvalidParameterError) as raised:
        store.static_read(reader, T0)
    assert str(raised.value) == (
        'the query bounds name an instant, but this reader\'s timeline is zoneless (time_reference "zoneless"); '
        "its timestamps are wall clocks, so there is no defined mapping from an instant onto them"
    )
    store.static_read(reader, NAIVE_T0 + 2 * HOUR)
    assert reader.group_values(0).tolist() == [2.0]
    add(store, hourly("aware"), owner_id=2)
    with pytest.raises(InvalidParameterError, match="^StaticReader requires one spelling for its timestamp axis"):
        store.build_static_reader("PT1H")


@pytest.mark.parametrize(
    "when, message",
    [
        (T0 + 24 * HOUR, "timestamp 2024-01-02 00:00:00 UTC (index 24) is past the grid extent (24)"),
        (
            T0 + HOUR / 2,
            "timestamp 2024-01-01 00:30:00 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 UTC",
        ),
        (T0 - HOUR, "timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 00:00:00 UTC"),
        (
            NAIVE_T0,
            "the query bounds carry no zone, but this reader's timeline records instants (time_reference \"utc\"); a "
            "wall clock does not name one, and the store will not guess a zone for it",
        ),
    ],
)
def test_a_failed_read_leaves_no_values(store, when, message):
    add(store, hourly("load"))
    reader = store.build_static_reader("PT1H")
    store.static_read(reader, T0)
    with pytest.raises(InvalidParameterError) as raised:
        store.static_read(reader, when)
    assert str(raised.value) == message
    with pytest.raises(InvalidParameterError, match="^TypedArray: 0 bytes does not match shape"):
        reader.group_values(0)


# Each gives the series, the reader, its read method, its first value array
# and that array's first value after a read at start + 1 hour.
def static_reader_over(store, start):
    series = add(store, hourly("load", start=start))
    reader = store.build_static_reader("PT1H")
    return series, reader, store.static_read, lambda: reader.group_values(0), 1.0


def forecast_reader_over(store, start):
    series = add(store, deterministic("price", start=start))
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    return series, reader, store.forecast_read, lambda: reader.entry_values(0), 100.0


def close_store(store, series):
    store.close()


def remove_series(store, series):
    store.remove_by_ids([series])


ZONELESS_AXIS_REFUSES_AN_INSTANT = (
    'the query bounds name an instant, but this reader\'s timeline is zoneless (time_reference "zoneless"); '
    "its timestamps are wall clocks, so there is no defined mapping from an instant onto them"
)
INSTANT_AXIS_REFUSES_A_WALL_CLOCK = (
    "the query bounds carry no zone, but this reader's timeline records instants (time_reference \"utc\"); a "
    "wall clock does not name one, and the store will not guess a zone for it"
)


@pytest.mark.parametrize("build", [static_reader_over, forecast_reader_over])
@pytest.mark.parametrize(
    "start, before, when, error, message",
    [
        (NAIVE_T0, None, T0 + HOUR, InvalidParameterError, ZONELESS_AXIS_REFUSES_AN_INSTANT),
        (T0, None, NAIVE_T0 + HOUR, InvalidParameterError, INSTANT_AXIS_REFUSES_A_WALL_CLOCK),
        (T0, None, "2024-01-01T01:00:00Z", InvalidParameterError, "expected a datetime, got str"),
        (
            T0,
            None,
            T0 + HOUR / 2,
            InvalidParameterError,
            "timestamp 2024-01-01 00:30:00 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 UTC",
        ),
        (T0, remove_series, T0 + HOUR, NotFoundError, "time series not found"),
        (T0, close_store, T0 + HOUR, TimeSeriesError, "store is closed"),
    ],
    ids=["aware on a zoneless axis", "naive on an instant axis", "not a datetime", "off the timeline",
         "array removed", "store closed"],
)
def test_every_refused_read_leaves_the_reader_unread(build, start, before, when, error, message):
    """Whichever check refuses a read, in the binding or in the engine, the
    values of the read before it are no longer offered."""
    store = Store.create(in_memory=True)
    series, reader, read, values, next_first = build(store, start)
    read(reader, start)
    assert values().tolist()[0] == 0.0
    if before is not None:
        before(store, series)
    with pytest.raises(error) as raised:
        read(reader, when)
    assert str(raised.value) == message
    with pytest.raises(InvalidParameterError, match="^TypedArray: 0 bytes does not match shape"):
        values()
    if before is None:  # still usable: the next read fills it again
        read(reader, start + HOUR)
        assert values().tolist()[0] == next_first
    store.close()


@pytest.mark.parametrize("build", [static_reader_over, forecast_reader_over])
def test_read_values_are_the_callers_own_and_outlive_reader_and_store(build):
    store = Store.create(in_memory=True)
    series, reader, read, values, next_first = build(store, T0)
    read(reader, T0)
    first, again = values(), values()
    expected = first.tolist()
    assert first.flags.writeable and first.flags.c_contiguous and first.flags.aligned
    first[...] = -7.0
    assert again.tolist() == expected and values().tolist() == expected
    read(reader, T0 + HOUR)
    later = values()
    assert later.tolist()[0] == next_first and (first == -7.0).all()
    del reader, values, read
    store.close()
    del store
    gc.collect()
    assert again.tolist() == expected and later.tolist()[0] == next_first
    later[...] = 1.0
    assert (later == 1.0).all() and again.tolist() == expected


def test_vector_and_breakpoint_readers(store):
    add(store, irregular("events", hours=(0, 1, 5)), owner_id=1)
    reader = store.build_static_reader(time_series_type="NonSequentialTimeSeries")
    assert repr(reader) == (
        "StaticReader(NonSequentialTimeSeries, initial_timestamp=2024-01-01 00:00:00 UTC, resolution=None, "
        "length=3, groups=1, columns=1)"
    )
    assert reader.grid()["resolution"] is None
    assert reader.timestamps() == [T0, T0 + HOUR, T0 + 5 * HOUR]
    with pytest.raises(InvalidParameterError, match="only the 3 stored instants are readable"):
        store.static_read(reader, T0 + 2 * HOUR)

    early = add(store, persistent("early", hours=(0, 6)), owner_id=1)
    late = add(store, persistent("late", hours=(3,)), owner_id=2)
    steps = store.build_static_reader(time_series_type=kb.TimeSeriesType.PersistentTimeSeries)
    assert steps.grid()["length"] == 3 and steps.groups()[0]["ids"] == [early, late]
    store.static_read(steps, T0 + 7 * HOUR)
    assert steps.group_values(0).tolist() == [1.5, 0.5]
    with pytest.raises(InvalidParameterError) as raised:
        store.static_read(steps, T0 + HOUR)
    assert str(raised.value) == (
        "timestamp 2024-01-01 01:00:00 UTC is before the first breakpoint (2024-01-01 03:00:00 UTC) of "
        f"PersistentTimeSeries association {late}, where a step function is undefined. Start the sweep at or "
        "after that instant, or narrow the reader so it excludes that series."
    )


def test_a_reader_holds_no_store(tmp_path):
    with Store.create(str(tmp_path / "a.h5")) as store:
        add(store, hourly("kept"), owner_id=1)
        gone = add(store, hourly("gone", offset=50), owner_id=2)
        reader = store.build_static_reader("PT1H")
        with Store.create(in_memory=True) as other:
            with pytest.raises(NotFoundError, match="^time series not found$"):
                other.static_read(reader, T0)
            add(other, hourly("kept"), owner_id=9)
            add(other, hourly("gone", offset=50), owner_id=9)
            other.static_read(reader, T0 + HOUR)  # another store with the same arrays serves them
            assert reader.group_values(0).tolist() == [1.0, 51.0]
        store.remove_by_ids([gone])
        with pytest.raises(NotFoundError):
            store.static_read(reader, T0)
    assert repr(reader).startswith("StaticReader(SingleTimeSeries")
    assert reader.grid()["length"] == 24 and len(reader.groups()) == 1
    with pytest.raises(TimeSeriesError, match="^store is closed$"):
        store.static_read(reader, T0)


# Values that do not compress keep their chunks stored with the deflate
# skipped; a write of whole chunks used to leave the open dataset misreading
# them (an inflate failure, or wrong values for a chunk that compressed
# again), while read_by_id, served from the decoded copy, stayed right.


def _noise_rows(seed, n, shared_share):
    """n i8 series of 24 hourly steps, about `shared_share` of them sharing one array."""
    rng = np.random.default_rng(seed)
    shared = rng.integers(-128, 128, 24, dtype=np.int8)
    return [shared.copy() if rng.random() < shared_share else rng.integers(-128, 128, 24, dtype=np.int8)
            for _ in range(n)]


def _issue_sequence(path, compression):
    """Bulk add, read_by_id, a reader's read, then one removal."""
    values = _noise_rows(24, 1064, 0.3)
    store = Store.create(path, **compression)
    ids = store.add_time_series_bulk(
        [{"owner_id": i, "owner_type": "Generator", "owner_category": COMPONENT,
          "time_series": kb.SingleTimeSeries(T0, "PT1H", v, "load")} for i, v in enumerate(values)])
    store.read_by_id(ids[3])
    everything = store.build_static_reader("PT1H")
    store.static_read(everything, T0 + 5 * HOUR)
    unique = next(i for i, v in enumerate(values) if sum(np.array_equal(v, w) for w in values) == 1 and i > 500)
    store.remove_by_ids([ids[unique]])
    kept = {ids[i]: v for i, v in enumerate(values) if i != unique}
    return store, kept


def _compressing_again(path, compression):
    """Removals after a reopen that turn a chunk of noise into one that deflates."""
    values = _noise_rows(5, 40, 0.0)
    values.append(values[0].copy())
    store = Store.create(path, **compression)
    ids = store.add_time_series_bulk(
        [{"owner_id": i, "owner_type": "Generator", "owner_category": COMPONENT,
          "time_series": kb.SingleTimeSeries(T0, "PT1H", v, "load")} for i, v in enumerate(values)])
    store.close()
    store = Store.open(path)
    store.read_by_id(ids[0])
    for i in ids[1:40]:
        store.remove_by_ids([i])
    return store, {ids[0]: values[0], ids[40]: values[40]}


@pytest.mark.parametrize("compression", [{}, {"compression": "none"}], ids=["default", "no_compression"])
@pytest.mark.parametrize("sequence", [_issue_sequence, _compressing_again], ids=["issue", "compressing_again"])
def test_readers_after_whole_chunk_write_backs(tmp_path, compression, sequence):
    store, kept = sequence(str(tmp_path / "noise.h5"), compression)
    try:
        for flushed in (False, True):
            reader = store.build_static_reader("PT1H")
            ids = reader.groups()[0]["ids"]
            assert sorted(ids) == sorted(kept)
            for hour in range(24):
                store.static_read(reader, T0 + hour * HOUR)
                assert reader.group_values(0).tolist() == [kept[i][hour] for i in ids], (flushed, hour)
            assert all(np.array_equal(store.read_by_id(i).data, v) for i, v in kept.items())
            store.flush()
        store.transform_single_time_series("PT2H", "PT1H")
        windows = store.build_forecast_reader("DeterministicSingleTimeSeries", "PT1H")
        by_owner = {store.get_metadata_by_id(i)["owner_id"]: v for i, v in kept.items()}
        owners = [store.get_metadata_by_id(e)["owner_id"] for e in windows.entries()]
        for start in (0, 11, 22):
            store.forecast_read(windows, T0 + start * HOUR)
            for e, owner in enumerate(owners):
                assert windows.entry_values(e).tolist() == by_owner[owner][start:start + 2].tolist()
    finally:
        store.close()


# A store grown by single adds spreads its series over a growth pool of many
# narrow datasets, each chunked differently; readers over several groups
# (two element types and a tuple) and readers side by side read the same
# values at every instant, in any order, and after writes between reads.


def _grown_one_by_one(store, count, steps, first=0):
    rng = np.random.default_rng(11 + first)
    kinds = [("f64", np.float64, None), ("f32", np.float32, None), ("pair", np.float64, 2)]
    values = {}
    for k in range(count):
        name, dtype, arity = kinds[k % 3]
        shape = (steps,) if arity is None else (steps, arity)
        data = np.round(rng.normal(100, 20, shape), 3).astype(dtype)
        keywords = {} if arity is None else {"element_type": f"tuple({arity},f64)"}
        values[add(store, kb.SingleTimeSeries(T0, "PT1H", data, name, **keywords), owner_id=first + k)] = data
    return values


def _expect_reader(store, reader, values, hours):
    groups = reader.groups()
    for hour in hours:
        store.static_read(reader, T0 + hour * HOUR)
        for g, group in enumerate(groups):
            expected = np.stack([values[i][hour] for i in group["ids"]])
            np.testing.assert_array_equal(reader.group_values(g), expected, err_msg=f"hour {hour}, group {g}")


def test_readers_over_a_store_grown_one_add_at_a_time(tmp_path):
    steps = 3000
    with Store.create(str(tmp_path / "grown.h5")) as store:
        values = _grown_one_by_one(store, 60, steps)
        everything = store.build_static_reader("PT1H")
        assert len(everything.groups()) == 3
        scalars = store.build_static_reader("PT1H", name="f64")
        rng = np.random.default_rng(3)
        hours = [*range(0, steps, 97), steps - 1, 0, *rng.integers(0, steps, 40).tolist(), *range(steps - 1, 0, -389)]
        _expect_reader(store, everything, values, hours)
        for hour in hours[:30]:
            _expect_reader(store, everything, values, [hour])
            _expect_reader(store, scalars, {i: values[i] for i in scalars.groups()[0]["ids"]}, [hour])
        # An add, a removal and an add again between two reads of one instant.
        values.update(_grown_one_by_one(store, 2, steps, first=100))
        gone = next(iter(values))
        store.remove_by_ids([gone])
        del values[gone]
        values.update(_grown_one_by_one(store, 1, steps, first=200))
        _expect_reader(store, store.build_static_reader("PT1H"), values, [5, 6, 2999, 5])
        store.close()
        with Store.open(str(tmp_path / "grown.h5"), read_only=True) as reopened:
            _expect_reader(reopened, reopened.build_static_reader("PT1H"), values, hours[:20])


def test_the_reader_argument_must_be_of_its_class(store):
    add(store, hourly("load"))
    add(store, deterministic("price"))
    static = store.build_static_reader("PT1H")
    forecast = store.build_forecast_reader("Deterministic", "PT1H")
    for call, wrong in [(store.static_read, forecast), (store.forecast_read, static), (store.static_read, 3)]:
        with pytest.raises(TypeError) as raised:
            call(wrong, T0)
        assert notes(raised.value) == ["while processing 'reader'"]
    with pytest.raises(TypeError):
        kb.StaticReader()
    with pytest.raises(TypeError):
        kb.ForecastReader()


def test_readers_are_bound_to_their_thread(store):
    add(store, hourly("load"))
    reader = store.build_static_reader("PT1H")
    kind, error = run_in_thread(lambda: repr(reader))
    assert kind == "raised" and not isinstance(error, Exception)
    assert "PyStaticReader is unsendable, but sent to another thread" in str(error)


# ---- ForecastReader --------------------------------------------------------


def test_a_forecast_reader_reports_entries_slots_and_windows(store):
    nine = add(store, deterministic("price", count=3, steps=4, interval="P1D"), owner_id=9)
    one = add(store, deterministic("price", count=3, steps=4, interval="P1D"), owner_id=1)
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    assert repr(reader) == (
        "ForecastReader(time_series_type=Deterministic, initial_timestamp=2024-01-01 00:00:00 UTC, "
        "resolution=PT1H, interval=P1D, count=3, entries=2)"
    )
    assert reader.timeline() == {
        "initial_timestamp": "2024-01-01T00:00:00+00:00",
        "resolution": "PT1H",
        "interval": "P1D",
        "count": 3,
        "time_series_type": "Deterministic",
        "time_reference": "utc",
    }
    assert reader.entries() == [one, nine]
    assert reader.num_slots() == 1 and reader.entry_slot(1) == 0
    assert reader.timestamps() == [T0, T0 + DAY, T0 + 2 * DAY]
    with pytest.raises(InvalidParameterError, match="^TypedArray: 0 bytes does not match shape"):
        reader.entry_values(0)

    store.forecast_read(reader, reader.timestamps()[2])
    window = reader.entry_values(0)
    assert window.shape == (4,) and window.tolist() == [200.0, 201.0, 202.0, 203.0]
    assert reader.entry_values(1).tolist() == window.tolist()
    for method in (reader.entry_slot, reader.entry_values):
        with pytest.raises(InvalidParameterError, match="^entry index 2 out of range$"):
            method(2)

    with pytest.raises(InvalidParameterError) as raised:
        store.forecast_read(reader, T0 + 3 * DAY)
    assert str(raised.value) == "timestamp 2024-01-04 00:00:00 UTC (index 3) is past the forecast window extent (3)"
    with pytest.raises(InvalidParameterError):
        reader.entry_values(0)


def test_probabilistic_windows_keep_their_percentile_axis(store):
    data = np.arange(2 * 4 * 3, dtype=np.float64).reshape(2, 4, 3)
    series = kb.Probabilistic(T0, "PT1H", "PT4H", "PT4H", 3, [10.0, 90.0], data, "spread")
    add(store, series)
    reader = store.build_forecast_reader(kb.TimeSeriesType.Probabilistic, dt.timedelta(hours=1))
    store.forecast_read(reader, T0 + 4 * HOUR)
    values = reader.entry_values(0)
    assert values.shape == (2, 4)
    assert values.tolist() == data[:, :, 1].tolist()


@pytest.mark.parametrize(
    "args, error, message",
    [
        (
            ("SingleTimeSeries", "PT1H"),
            InvalidParameterError,
            "build_forecast_reader handles forecast types (Deterministic/DeterministicSingleTimeSeries/"
            "Probabilistic/Scenarios); got SingleTimeSeries",
        ),
        (("Deterministic", None), TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string"),
        (
            (None, "PT1H"),
            TypeError,
            "time_series_type must be a TimeSeriesType or one of its names (SingleTimeSeries, "
            "NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
            "Probabilistic, Scenarios)",
        ),
        (("Scenarios", "PT1H"), InvalidParameterError, "build_forecast_reader: no forecasts match the filter"),
    ],
)
def test_build_forecast_reader_refusals(store, args, error, message):
    add(store, deterministic("price"))
    with pytest.raises(error) as raised:
        store.build_forecast_reader(*args)
    assert str(raised.value) == message


def test_forecasts_of_differing_timelines_are_refused(store):
    add(store, deterministic("a", count=3), owner_id=1)
    add(store, deterministic("b", count=2), owner_id=2)
    with pytest.raises(InvalidParameterError) as raised:
        store.build_forecast_reader("Deterministic", "PT1H")
    assert str(raised.value).startswith(
        "ForecastReader requires a uniform window timeline; forecast 'b' (owner 2) has timeline "
        "(2024-01-01T00:00:00, Fixed(TimeDelta { secs: 3600, nanos: 0 }), Fixed(TimeDelta { secs: 3600, nanos: 0 }), 2)"
    )


def test_a_removed_forecast_is_not_found_although_its_block_is_held(store):
    price = add(store, deterministic("price", count=3))
    reader = store.build_forecast_reader("Deterministic", "PT1H")
    store.forecast_read(reader, T0)
    store.remove_by_ids([price])
    with pytest.raises(NotFoundError, match="^time series not found$"):
        store.forecast_read(reader, T0 + HOUR)
    assert reader.entries() == [price]


@pytest.mark.parametrize(
    "cls, opening",
    [
        (kb.StaticReader, "A prepared columnar reader over the static series sharing one timeline"),
        (kb.ForecastReader, "A prepared per-entry window reader over dense forecasts of one type sharing one window timeline"),
    ],
)
def test_class_docstrings(cls, opening):
    assert cls.__doc__.startswith(opening)
