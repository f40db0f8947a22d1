"""Filing series: add_time_series, add_time_series_bulk and copy_time_series."""

import datetime as dt

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import DuplicateTimeSeriesError, InvalidParameterError, Store
from store_support import (
    COMPONENT,
    SUPPLEMENTAL,
    T0,
    add,
    deterministic,
    hourly,
    irregular,
    item,
    persistent,
    rows,
)

SERIES_TYPE_MESSAGE = (
    "time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, "
    "Deterministic, Probabilistic, or Scenarios")
KEY_LIST = "owner_id, owner_type, owner_category, time_series, features"
INFINITY = ("its exchanged rows are JSON, which has no infinity, so the row would be exported with null there and "
            "fail its own schema")


@pytest.fixture
def store():
    return Store.create(in_memory=True)


def notes(error):
    return getattr(error, "__notes__", [])


# ---------------------------------------------------------------------------
# add_time_series


def test_every_kind_goes_in_and_comes_back(store):
    series = [hourly(), irregular(), persistent(), deterministic(),
              kb.Probabilistic(T0, "PT1H", "PT2H", "PT1H", 2, [0.1, 0.9], np.arange(8.0).reshape(2, 2, 2), "p"),
              kb.Scenarios(T0, "PT1H", "PT2H", "PT1H", 2, np.arange(12.0).reshape(3, 2, 2), "s")]
    ids = [add(store, s) for s in series]
    assert all(type(i) is int for i in ids)
    assert len(set(ids)) == len(ids)
    assert [store.read_by_id(i) for i in ids] == series
    assert [type(store.read_by_id(i)) for i in ids] == [type(s) for s in series]


@pytest.mark.parametrize(
    "args, keywords, error, message, note",
    [
        (("1", "Generator", COMPONENT, hourly()), {}, TypeError, None, ["while processing 'owner_id'"]),
        ((2**63, "Generator", COMPONENT, hourly()), {}, OverflowError, None, ["while processing 'owner_id'"]),
        ((1, 7, COMPONENT, hourly()), {}, TypeError, None, ["while processing 'owner_type'"]),
        ((1, "Generator", 0, hourly()), {}, TypeError, None, ["while processing 'owner_category'"]),
        ((1, "Generator", COMPONENT, hourly()), {"features": []}, TypeError, None, ["while processing 'features'"]),
        ((1, "Generator", COMPONENT, hourly()), {"features": {"a": [1]}}, InvalidParameterError,
         "feature values must be int, float, bool, or str; got list", []),
        # Floats the catalog or its exchanged rows could not carry faithfully.
        ((1, "Generator", COMPONENT, hourly()), {"features": {"a": float("nan")}}, InvalidParameterError,
         'feature "a" is NaN, which the catalog cannot store faithfully; it would read back as a different value',
         []),
        ((1, "Generator", COMPONENT, hourly()), {"features": {"a": -0.0}}, InvalidParameterError,
         'feature "a" is negative zero, which the catalog cannot store faithfully; it would read back as a '
         "different value", []),
        ((1, "Generator", COMPONENT, hourly()), {"features": {"a": float("inf")}}, InvalidParameterError,
         'feature "a" is positive infinity, which the catalog cannot store faithfully; ' + INFINITY, []),
        ((1, "Generator", COMPONENT, hourly()), {"features": {"b": 1.0, "a": float("-inf")}}, InvalidParameterError,
         'feature "a" is negative infinity, which the catalog cannot store faithfully; ' + INFINITY, []),
        ((1, "Generator", COMPONENT, "load"), {}, InvalidParameterError, SERIES_TYPE_MESSAGE, []),
        ((1, "Generator", COMPONENT, np.arange(3.0)), {}, InvalidParameterError, SERIES_TYPE_MESSAGE, []),
        # features are converted before the series
        ((1, "Generator", COMPONENT, "load"), {"features": {"a": None}}, InvalidParameterError,
         "feature values must be int, float, bool, or str; got NoneType", []),
        ((1, "Generator", COMPONENT), {}, TypeError, None, []),
    ],
)
def test_add_argument_refusals_write_nothing(store, args, keywords, error, message, note):
    with pytest.raises(error) as raised:
        store.add_time_series(*args, **keywords)
    if message is not None:
        assert str(raised.value) == message
    assert notes(raised.value) == note
    assert store.is_empty()


def test_the_key_leaves_out_the_owner_type(store):
    add(store, hourly(), owner_type="Generator")
    with pytest.raises(DuplicateTimeSeriesError) as raised:
        add(store, hourly(offset=5.0), owner_type="ThermalGenerator")
    assert str(raised.value) == "a time series with that key already exists"
    # Any part of the key that differs makes a new row.
    add(store, hourly(), owner_id=2)
    add(store, hourly(), category=SUPPLEMENTAL)
    add(store, hourly(), features={"scenario": "low"})
    add(store, hourly("load2"))
    add(store, irregular("load"))
    assert len(store.list_metadata()) == 6


@pytest.mark.parametrize(
    "series",
    [
        hourly(start=T0 + dt.timedelta(microseconds=1500)),
        kb.SingleTimeSeries(T0, "PT0S", np.arange(3.0), "zero step"),
    ],
    ids=["start off the millisecond", "zero resolution"],
)
def test_the_engine_validates_what_the_constructor_let_through(store, series):
    with pytest.raises(InvalidParameterError):
        add(store, series)
    assert store.is_empty()


# Instants the catalog holds: the years 0001 to 9999, in UTC and on the
# series' own wall clock. The constructors and from_arrow take wider ones.

RANGE = ("the years 0001 to 9999 the catalog holds (0001-01-01 00:00:00 UTC to 9999-12-31 23:59:59.999 UTC, the "
         "range its RFC 3339 text and Python's datetime share)")
H_MS = 3_600_000
Y10000_MS = 253_402_300_800_000  # 10000-01-01T00:00:00Z
T0_MS = 1_704_067_200_000  # 2024-01-01T00:00:00Z
LAST_HOUR = dt.datetime(9999, 12, 31, 23, tzinfo=dt.timezone.utc)


def arrow(kind, millis, **keywords):
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"timestamp": pa.array(millis, type=pa.int64()).cast(pa.timestamp("ms", tz="UTC")),
                      "value": np.arange(float(len(millis)))})
    return kind.from_arrow(table, name="far", **keywords)


OUT_OF_RANGE = [
    ("year 10000", lambda: arrow(kb.SingleTimeSeries, [Y10000_MS, Y10000_MS + H_MS]),
     "SingleTimeSeries 'far' (owner 1): initial_timestamp is +10000-01-01 00:00:00 UTC, outside " + RANGE),
    ("year -1", lambda: arrow(kb.SingleTimeSeries, [-62_167_305_600_000, -62_167_305_600_000 + H_MS]),
     "SingleTimeSeries 'far' (owner 1): initial_timestamp is -0001-12-31 00:00:00 UTC, outside " + RANGE),
    ("year 0", lambda: arrow(kb.SingleTimeSeries, [-62_154_086_400_000, -62_154_086_400_000 + H_MS]),
     "SingleTimeSeries 'far' (owner 1): initial_timestamp is 0000-06-01 00:00:00 UTC, outside " + RANGE),
    ("grid runs into year 10000", lambda: kb.SingleTimeSeries(LAST_HOUR, "PT1H", np.arange(2.0), "far"),
     "SingleTimeSeries 'far' (owner 1): its last step, step 1, is +10000-01-01 00:00:00 UTC, outside " + RANGE),
    ("timestamp in year 10000", lambda: arrow(kb.NonSequentialTimeSeries, [T0_MS, Y10000_MS]),
     "NonSequentialTimeSeries 'far' (owner 1): timestamp 1 is +10000-01-01 00:00:00 UTC, outside " + RANGE),
    ("breakpoint in year 10000", lambda: arrow(kb.PersistentTimeSeries, [T0_MS, Y10000_MS]),
     "PersistentTimeSeries 'far' (owner 1): breakpoint 1 is +10000-01-01 00:00:00 UTC, outside " + RANGE),
    ("last forecast window", lambda: kb.Deterministic(LAST_HOUR.replace(hour=0), "PT1H", "PT4H", "PT12H", 3,
                                                      np.zeros((4, 3)), "far"),
     "Deterministic 'far' (owner 1): the start of its last window, window 2, is +10000-01-01 00:00:00 UTC, "
     "outside " + RANGE),
    ("end of the last forecast window", lambda: kb.Deterministic(LAST_HOUR.replace(hour=0), "PT1H", "PT4H", "PT11H",
                                                                 3, np.zeros((4, 3)), "far"),
     "Deterministic 'far' (owner 1): the last step of its last window, window 2, is +10000-01-01 01:00:00 UTC, "
     "outside " + RANGE),
    ("wall clock at an offset", lambda: arrow(kb.SingleTimeSeries, [Y10000_MS - H_MS], resolution="PT1H",
                                              time_reference="+02:00"),
     "SingleTimeSeries 'far' (owner 1): initial_timestamp is 9999-12-31 23:00:00 UTC, which reads "
     "+10000-01-01 01:00:00 on the wall clock of its time reference +02:00, outside " + RANGE),
    ("a day from the end in a zone", lambda: arrow(kb.SingleTimeSeries, [Y10000_MS - 12 * H_MS], resolution="PT1H",
                                                   time_reference="Europe/Berlin"),
     "SingleTimeSeries 'far' (owner 1): initial_timestamp is 9999-12-31 12:00:00 UTC, less than a day from an end "
     "of " + RANGE + "; a series spelled in the zone Europe/Berlin, whose offset this system cannot look up, keeps "
     "a day inside them"),
]


@pytest.mark.parametrize("entry", ["add", "bulk", "bulk in a transaction"])
@pytest.mark.parametrize("make, message", [c[1:] for c in OUT_OF_RANGE], ids=[c[0] for c in OUT_OF_RANGE])
def test_instants_the_catalog_cannot_hold_are_refused_at_every_add(store, make, message, entry):
    series = make()
    with pytest.raises(InvalidParameterError) as raised:
        if entry == "add":
            add(store, series)
        elif entry == "bulk":
            store.add_time_series_bulk([item(hourly()), item(series)])
        else:
            with store.transaction():
                store.add_time_series_bulk([item(hourly()), item(series)])
    assert str(raised.value) == message
    assert store.is_empty()


def test_the_ends_of_the_range_are_filed_and_read_back(store):
    first = kb.SingleTimeSeries(dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc), "PT1H", np.arange(2.0), "first")
    last = kb.SingleTimeSeries(LAST_HOUR, "PT1H", np.arange(1.0), "last")
    # West of UTC the wall clock of the last hour is still in the year 9999.
    west = arrow(kb.SingleTimeSeries, [Y10000_MS - H_MS], resolution="PT1H", time_reference="-02:00")
    ids = [add(store, s) for s in (first, last, west)]
    assert [store.read_by_id(i) for i in ids] == [first, last, west]
    assert store.read_by_id(ids[2]).initial_timestamp == LAST_HOUR
    assert [m["initial_timestamp"] for m in store.list_metadata_by_ids(ids)] == [
        "0001-01-01T00:00:00+00:00", "9999-12-31T23:00:00+00:00", "9999-12-31T23:00:00+00:00"]


def test_features_of_every_kind_are_kept(store):
    features = {"scenario": "high", "year": 2030, "weight": 0.5, "active": True}
    series_id = add(store, hourly(), features=features)
    assert store.get_metadata_by_id(series_id)["features"] == features
    assert type(store.get_metadata_by_id(series_id)["features"]["active"]) is bool


# ---------------------------------------------------------------------------
# add_time_series_bulk


def test_bulk_returns_ids_in_input_order(store):
    series = [hourly(f"s{i}", offset=i) for i in range(5)]
    ids = store.add_time_series_bulk([item(s, owner_id=10 + i) for i, s in enumerate(series)])
    assert len(ids) == 5 and all(type(i) is int for i in ids)
    for i, (series_id, original) in enumerate(zip(ids, series)):
        assert store.read_by_id(series_id, owner_id=10 + i, owner_category=COMPONENT) == original


def test_bulk_of_nothing_writes_nothing(store):
    assert store.add_time_series_bulk([]) == []
    assert store.add_time_series_bulk(()) == []
    assert store.is_empty()


def test_bulk_items_in_any_key_order_and_dict_subclasses(store):
    class Item(dict):
        pass

    reordered = {"time_series": hourly("a"), "features": None, "owner_category": COMPONENT,
                 "owner_type": "Bus", "owner_id": 3}
    ids = store.add_time_series_bulk([reordered, Item(item(hourly("b"), features={"k": 1}))])
    assert [store.get_metadata_by_id(i)["name"] for i in ids] == ["a", "b"]
    assert store.get_metadata_by_id(ids[0])["features"] == {}


class Shown:
    def __str__(self):
        return "shown key"


@pytest.mark.parametrize(
    "items, message",
    [
        ([item(hourly(), feautres={})], f"bulk add item 0 has unknown key 'feautres'; expected one of {KEY_LIST}"),
        ([item(hourly("a")), item(hourly("b"), id=5)],
         f"bulk add item 1 has unknown key 'id'; expected one of {KEY_LIST}"),
        ([{1: "x", **item(hourly())}], "bulk add item 0 has a non-string key 1"),
        ([item(hourly()), {Shown(): 1}], "bulk add item 1 has a non-string key shown key"),
        # keys are all checked before any value is read
        ([{"owner_id": None, "colour": 1}], f"bulk add item 0 has unknown key 'colour'; expected one of {KEY_LIST}"),
        ([{"owner_type": "Bus", "owner_category": COMPONENT, "time_series": hourly()}],
         "bulk add item is missing 'owner_id'"),
        ([item(hourly(), owner_id=None)],
         "bulk add item key 'owner_id' is invalid: TypeError: 'NoneType' object cannot be interpreted as an integer"),
        ([item(hourly(), owner_id="7")],
         "bulk add item key 'owner_id' is invalid: TypeError: 'str' object cannot be interpreted as an integer"),
        ([{"owner_id": 1, "owner_category": COMPONENT, "time_series": hourly()}],
         "bulk add item is missing 'owner_type'"),
        ([item(hourly(), owner_type=5)],
         "bulk add item key 'owner_type' is invalid: TypeError: 'int' object is not an instance of 'str'"),
        ([item(hourly(), category="Component")],
         "bulk add item key 'owner_category' is invalid: TypeError: "
         "'str' object is not an instance of 'OwnerCategory'"),
        ([{"owner_id": 1, "owner_type": "Bus", "owner_category": COMPONENT}],
         "bulk add item is missing 'time_series'"),
        ([item(hourly(), features=[])], "'features' must be a dict"),
        ([item(hourly(), features={"a": b"x"})], "feature values must be int, float, bool, or str; got bytes"),
        ([item(hourly("a")), item(hourly("b"), features={"x": float("inf")})],
         'feature "x" is positive infinity, which the catalog cannot store faithfully; ' + INFINITY),
        ([item(hourly("a")), item(hourly("b")), item("not a series")], SERIES_TYPE_MESSAGE),
    ],
)
def test_bulk_item_refusals_write_nothing(store, items, message):
    with pytest.raises(InvalidParameterError) as raised:
        store.add_time_series_bulk(items)
    assert str(raised.value) == message
    assert store.is_empty()


@pytest.mark.parametrize("items", ["abc", 5, [item(hourly()), ["owner_id", 1]], None])
def test_bulk_items_must_be_a_sequence_of_dicts(store, items):
    with pytest.raises(TypeError) as raised:
        store.add_time_series_bulk(items)
    assert notes(raised.value) == ["while processing 'items'"]
    assert store.is_empty()


@pytest.mark.parametrize(
    "third, error",
    [
        (item(hourly("a", offset=9.0)), DuplicateTimeSeriesError),  # same key as the first
        (item(hourly("c", start=T0 + dt.timedelta(microseconds=10))), InvalidParameterError),
    ],
    ids=["duplicate of the first", "invalid in the engine"],
)
def test_bulk_is_all_or_nothing(tmp_path, third, error):
    path = str(tmp_path / "bulk.h5")
    store = Store.create(path)
    before = add(store, hourly("before"))
    with pytest.raises(error):
        store.add_time_series_bulk([item(hourly("a")), item(irregular("b")), third])
    assert store.list_names() == ["before"]
    store.close()
    with Store.open(path, read_only=True) as reopened:
        assert reopened.list_names() == ["before"]
        assert reopened.read_by_id(before) == hourly("before")


def test_a_duplicate_within_one_batch_is_refused(store):
    with pytest.raises(DuplicateTimeSeriesError):
        store.add_time_series_bulk([item(hourly()), item(hourly(offset=1.0))])
    assert store.is_empty()


def test_bulk_inside_a_transaction_rolls_back_with_it(store):
    store.begin_transaction()
    ids = store.add_time_series_bulk([item(hourly(f"s{i}")) for i in range(4)])
    assert len(ids) == 4 and store.list_names() == ["s0", "s1", "s2", "s3"]
    store.rollback_transaction()
    assert store.is_empty()


def test_bulk_of_a_year_of_hourly_series(tmp_path):
    path = str(tmp_path / "year.h5")
    series = [hourly(f"load {i}", n=8760, offset=i, dtype=np.float32 if i % 2 else np.float64)
              for i in range(300)]
    with Store.create(path) as store:
        ids = store.add_time_series_bulk([item(s, owner_id=i) for i, s in enumerate(series)])
    with Store.open(path, read_only=True) as store:
        for i in (0, 1, 150, 299):
            assert store.read_by_id(ids[i]) == series[i]
        assert sorted(store.list_owner_ids(COMPONENT)) == list(range(300))


def test_equal_values_under_two_owners_share_one_array(store):
    first = add(store, hourly(), owner_id=1)
    second = add(store, hourly(), owner_id=2)
    one, two = store.list_metadata_by_ids([first, second])
    assert one["data_hash"] == two["data_hash"]


# ---------------------------------------------------------------------------
# copy_time_series


def test_copy_onto_another_owner_keeps_everything_but_the_owner(store):
    source = add(store, hourly(units="MW"), owner_id=1, owner_type="Generator", category=SUPPLEMENTAL,
                 features={"scenario": "high"})
    copy = store.copy_time_series(source, 2, "Battery")
    assert type(copy) is int and copy != source
    original, copied = store.list_metadata_by_ids([source, copy])
    assert (copied["owner_id"], copied["owner_type"]) == (2, "Battery")
    for key in original:
        if key not in ("owner_id", "owner_type", "id"):
            assert copied[key] == original[key], key
    assert store.read_by_id(copy, owner_id=2, owner_category=SUPPLEMENTAL) == hourly(units="MW")


def test_copy_onto_the_same_owner_needs_a_new_name(store):
    source = add(store, hourly())
    with pytest.raises(DuplicateTimeSeriesError):
        store.copy_time_series(source, 1, "Generator")
    with pytest.raises(DuplicateTimeSeriesError):
        store.copy_time_series(source, 1, "OtherType")
    renamed = store.copy_time_series(source, 1, "Generator", new_name="load copy")
    assert rows(store) == {(1, "load"), (1, "load copy")}
    assert store.get_metadata_by_id(renamed)["data_hash"] == store.get_metadata_by_id(source)["data_hash"]
    assert store.read_by_id(renamed).data.tolist() == hourly().data.tolist()


@pytest.mark.parametrize(
    "args, keywords, error, note",
    [
        ((99, 2, "Bus"), {}, kb.NotFoundError, []),
        (("1", 2, "Bus"), {}, TypeError, ["while processing 'src'"]),
        ((1, 2.5, "Bus"), {}, TypeError, ["while processing 'dst_owner_id'"]),
        ((1, 2, None), {}, TypeError, ["while processing 'dst_owner_type'"]),
        ((1, 2, "Bus"), {"new_name": 3}, TypeError, ["while processing 'new_name'"]),
    ],
)
def test_copy_refusals(store, args, keywords, error, note):
    add(store, hourly())
    with pytest.raises(error) as raised:
        store.copy_time_series(*args, **keywords)
    assert notes(raised.value) == note
    assert len(store.list_metadata()) == 1


def test_a_bulk_key_rendered_by_python_code_cannot_call_back_into_the_store(store):
    class Calling:
        def __str__(self):
            return str(store.list_names())

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        store.add_time_series_bulk([{Calling(): 1}])
    assert store.is_empty()
