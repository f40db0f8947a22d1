"""Forecast derivation: SingleTimeSeries re-described as
DeterministicSingleTimeSeries views of their arrays."""

import datetime as dt

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import IntegrityError, InvalidParameterError, ReadOnlyStoreError, Store, TimeSeriesType
from store_support import COMPONENT, HOUR, SUPPLEMENTAL, T0, add, deterministic, hourly


@pytest.fixture
def store():
    return Store.create(in_memory=True)


def derived(store, **filters):
    return store.list_metadata(time_series_type=TimeSeriesType.DeterministicSingleTimeSeries, **filters)


@pytest.mark.parametrize(
    "horizon, interval, count",
    [("PT24H", "PT24H", 2), ("PT24H", "PT12H", 3), (dt.timedelta(hours=24), dt.timedelta(hours=1), 25),
     ("PT48H", "PT0S", 1), ("PT48H", "PT48H", 1)],
)
def test_window_count_from_the_length(store, horizon, interval, count):
    source = add(store, hourly("load", n=48))
    assert store.transform_single_time_series(horizon, interval) == 1
    [row] = derived(store)
    assert (row["count"], row["length"], row["name"]) == (count, 48, "load")
    assert row["data_hash"] == store.get_metadata_by_id(source)["data_hash"]
    forecast = store.read_by_id(row["id"])
    assert forecast.count == count
    assert np.asarray(forecast.data)[:, 0].tolist() == list(range(int(row["horizon"] == "P2D" and 48 or 24)))


@pytest.mark.parametrize(
    "horizon, interval, message",
    [
        ("PT24H", "PT0S", "a zero interval derives a single window covering the whole series, but horizon P1D "
                          "(24 steps) does not span the SingleTimeSeries length (48) at resolution PT1H"),
        ("PT90M", "PT1H", "horizon PT1H30M is not evenly divisible by resolution PT1H"),
        ("PT24H", "PT48H", "interval P2D is longer than the horizon P1D, which would leave gaps between windows"),
        ("PT72H", "PT1H", "horizon P3D (72 steps) exceeds the SingleTimeSeries length (48) at resolution PT1H"),
        ("PT24H", "PT90M", "interval PT1H30M must be zero or a positive integer multiple of resolution PT1H"),
    ],
)
def test_planning_refusals_write_nothing(store, horizon, interval, message):
    add(store, hourly("load", n=48))
    with pytest.raises(InvalidParameterError) as raised:
        store.transform_single_time_series(horizon, interval)
    assert str(raised.value) == message
    assert derived(store) == []


def test_nothing_to_derive_returns_zero(store):
    assert store.transform_single_time_series("PT1H", "PT1H") == 0
    add(store, hourly(), category=SUPPLEMENTAL, owner_type="Outage")
    assert store.transform_single_time_series("PT1H", "PT1H", owner_category=COMPONENT) == 0
    assert store.transform_single_time_series("PT1H", "PT1H", resolution="PT15M") == 0


def test_repeating_and_conflicting_derivations(store):
    for owner in (1, 2):
        add(store, hourly("load", n=48, offset=float(owner)), owner_id=owner)
    assert store.transform_single_time_series("PT24H", "PT24H") == 2
    assert store.transform_single_time_series("PT24H", "PT24H") == 0
    with pytest.raises(InvalidParameterError) as raised:
        store.transform_single_time_series("PT36H", "PT24H")
    assert str(raised.value) == (
        "cannot derive DeterministicSingleTimeSeries for 'load' at interval P1D: a view with horizon P1D already "
        "exists (requested P1DT12H); remove it first or transform at a different interval")
    assert store.transform_single_time_series("PT24H", "PT12H") == 2
    assert len(derived(store)) == 4


def test_grids_of_several_resolutions(store):
    add(store, hourly("h", n=48))
    add(store, kb.SingleTimeSeries(T0, "PT15M", np.arange(192.0), "q"))
    assert store.transform_single_time_series("PT24H", "PT24H") == 2
    other = Store.create(in_memory=True)
    add(other, hourly("h", n=48))
    add(other, kb.SingleTimeSeries(T0, "PT15M", np.arange(96.0), "q"))
    with pytest.raises(InvalidParameterError) as raised:
        other.transform_single_time_series("PT24H", "PT24H")
    assert str(raised.value) == (
        "transform would produce forecasts with different window parameters per resolution: PT15M gives count 1 "
        "at interval P1D, PT1H gives count 2 at interval P1D")
    assert derived(other) == []
    third = Store.create(in_memory=True)
    add(third, hourly("h", n=24))
    add(third, kb.SingleTimeSeries(T0 + HOUR, "PT15M", np.arange(96.0), "q"))
    with pytest.raises(InvalidParameterError) as raised:
        third.transform_single_time_series("PT24H", "PT24H")
    assert str(raised.value) == (
        "transform is not supported when SingleTimeSeries have different initial timestamps: "
        "2024-01-01 01:00:00 UTC at resolution PT15M vs 2024-01-01 00:00:00 UTC at resolution PT1H")


def test_diverging_grids_at_one_resolution(store):
    add(store, hourly("a", n=48))
    add(store, hourly("b", n=24, start=T0 + HOUR))
    with pytest.raises(IntegrityError) as raised:
        store.transform_single_time_series("PT24H", "PT24H")
    assert str(raised.value).startswith("SingleTimeSeries at resolution PT1H have more than one")


def test_a_deterministic_of_the_same_series_fails_the_whole_call(store):
    add(store, hourly("other", n=4), owner_id=1)
    add(store, hourly("forecast", n=4), owner_id=2)
    add(store, deterministic("forecast", count=1), owner_id=2)
    with pytest.raises(InvalidParameterError) as raised:
        store.transform_single_time_series("PT4H", "PT4H")
    assert str(raised.value) == (
        "cannot derive DeterministicSingleTimeSeries for 'forecast': a Deterministic forecast of the same series "
        "already exists; they are mutually exclusive")
    assert derived(store) == []


def test_owner_category_narrows_the_sources_not_the_conflicts(store):
    add(store, hourly("load"), owner_id=1, category=COMPONENT)
    add(store, hourly("load"), owner_id=1, category=SUPPLEMENTAL, owner_type="Outage")
    assert store.transform_single_time_series("PT24H", "PT24H", owner_category=SUPPLEMENTAL) == 1
    [row] = derived(store)
    assert row["owner_category"] == "SupplementalAttribute"
    assert store.transform_single_time_series("PT24H", "PT24H") == 1


def test_derivation_joins_a_transaction_and_the_source_is_protected(store):
    source = add(store, hourly("load"))
    with store.transaction():
        assert store.transform_single_time_series("PT24H", "PT24H") == 1
        store.rollback_transaction()
        store.begin_transaction()
    assert derived(store) == []
    store.transform_single_time_series("PT24H", "PT24H")
    with pytest.raises(InvalidParameterError) as raised:
        store.remove_by_ids([source])
    assert "it backs a DeterministicSingleTimeSeries" in str(raised.value)


def test_read_only_store(tmp_path):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        add(store, hourly())
    with Store.open(path, read_only=True) as store:
        with pytest.raises(ReadOnlyStoreError) as raised:
            store.transform_single_time_series("PT1H", "PT1H")
        assert str(raised.value) == "store is read-only"


@pytest.mark.parametrize(
    "args, keywords, error, note",
    [
        (("1 hour", "PT1H"), {}, InvalidParameterError, None),
        (("PT1H", 3), {}, TypeError, None),
        (("PT1H", "PT1H"), {"owner_category": 0}, TypeError, "owner_category"),
        (("PT1H", "PT1H"), {"resolution": "hourly"}, InvalidParameterError, None),
        (("PT1H",), {}, TypeError, None),
    ],
)
def test_arguments_are_converted_before_the_open_check(args, keywords, error, note):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(error) as raised:
        store.transform_single_time_series(*args, **keywords)
    assert str(raised.value) != "store is closed"
    if note:
        assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_owner_category_is_converted_first(store):
    store.close()
    with pytest.raises(TypeError) as raised:
        store.transform_single_time_series("bad", "bad", owner_category="Component")
    assert raised.value.__notes__ == ["while processing 'owner_category'"]
