"""Counts, grouped summaries, distinct resolutions and intervals, and the
parameters of stored forecasts."""

import datetime as dt

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import InvalidParameterError, Store, TimeSeriesType
from store_support import (COMPONENT, SUPPLEMENTAL, T0, add, assert_refused_when_closed, deterministic, hourly,
                           irregular, persistent)

NONE_PARAMETERS = dict.fromkeys(["horizon", "interval", "count", "resolution", "initial_timestamp"])


@pytest.fixture
def store():
    return Store.create(in_memory=True)


def probabilistic(name="prob", count=2):
    return kb.Probabilistic(T0, "PT1H", "PT2H", "PT1H", count, [0.1, 0.9], np.zeros((2, 2, count)), name)


def test_an_empty_store(store):
    assert store.counts_by_type() == {}
    assert store.get_time_series_counts() == {"components_with_time_series": 0, "static_time_series": 0,
                                              "forecasts": 0}
    assert store.time_series_counts_detailed() == {
        "components_with_time_series": 0, "supplemental_attributes_with_time_series": 0,
        "static_time_series_count": 0, "forecast_count": 0}
    assert store.num_distinct_arrays() == 0
    assert store.static_summary() == []
    assert store.forecast_summary() == []
    assert store.get_resolutions() == []
    assert store.get_intervals() == []
    assert store.get_forecast_parameters() == NONE_PARAMETERS
    assert list(store.get_forecast_parameters()) == list(NONE_PARAMETERS)


def test_counts_by_kind_and_owner(store):
    add(store, deterministic("f"), owner_id=1)
    add(store, hourly("a"), owner_id=1)
    add(store, hourly("a"), owner_id=2)  # the same values: one array
    add(store, persistent(), owner_id=2)
    add(store, irregular(), owner_id=1, owner_type="Outage", category=SUPPLEMENTAL)
    assert store.counts_by_type() == {"SingleTimeSeries": 2, "NonSequentialTimeSeries": 1, "Deterministic": 1,
                                      "PersistentTimeSeries": 1}
    assert list(store.counts_by_type()) == ["SingleTimeSeries", "NonSequentialTimeSeries", "Deterministic",
                                            "PersistentTimeSeries"]
    assert store.get_time_series_counts() == {"components_with_time_series": 3, "static_time_series": 4,
                                              "forecasts": 1}
    assert store.time_series_counts_detailed() == {
        "components_with_time_series": 2, "supplemental_attributes_with_time_series": 1,
        "static_time_series_count": 3, "forecast_count": 1}
    assert store.num_distinct_arrays() == 4


def test_a_store_of_one_supplemental_attribute(store):
    add(store, hourly(), owner_id=7, owner_type="Outage", category=SUPPLEMENTAL)
    assert store.get_time_series_counts()["components_with_time_series"] == 1
    detailed = store.time_series_counts_detailed()
    assert (detailed["components_with_time_series"], detailed["supplemental_attributes_with_time_series"]) == (0, 1)


def test_array_references(store):
    add(store, hourly("a"), owner_id=1)
    add(store, hourly("a"), owner_id=2)
    values = np.arange(24.0)
    stamps = [T0 + i * dt.timedelta(hours=1) for i in range(24)]
    add(store, kb.NonSequentialTimeSeries(stamps, values, "same values"), owner_id=3)
    shared = {m["data_hash"] for m in store.list_metadata()}
    [data_hash] = shared  # the irregular series shares the regular ones' array
    assert store.count_array_references(data_hash) == {"sts": 2, "dst": 0}
    assert store.count_array_references(data_hash.upper()) == {"sts": 2, "dst": 0}
    assert store.count_array_references("0" * 64) == {"sts": 0, "dst": 0}
    store.remove_by_filter(owner_id=2, owner_category=COMPONENT)
    store.transform_single_time_series("PT12H", "PT12H")
    assert store.count_array_references(data_hash) == {"sts": 1, "dst": 1}
    detailed = store.time_series_counts_detailed()
    assert (detailed["static_time_series_count"], detailed["forecast_count"]) == (1, 1)


@pytest.mark.parametrize(
    "data_hash, error, message",
    [
        ("ab", InvalidParameterError, "data_hash must be a 64-character hex string"),
        ("zz" * 32, InvalidParameterError, "data_hash is not valid hex"),
        (b"00" * 32, TypeError, None),
    ],
)
def test_a_malformed_hash_is_refused_before_the_open_check(data_hash, error, message):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(error) as raised:
        store.count_array_references(data_hash)
    if message:
        assert str(raised.value) == message
    else:
        assert raised.value.__notes__ == ["while processing 'data_hash'"]


def test_static_summary_groups_owners_of_one_type(store):
    for owner in (1, 2, 3):
        add(store, hourly("max_active_power", offset=float(owner)), owner_id=owner)
    add(store, irregular(), owner_id=1)
    summary = sorted(store.static_summary(), key=lambda d: d["time_series_type"])
    assert summary == [
        {"owner_type": "Generator", "owner_category": "Component", "time_series_type": "NonSequentialTimeSeries",
         "name": "events", "initial_timestamp": None, "resolution": None, "time_step_count": 4, "count": 1},
        {"owner_type": "Generator", "owner_category": "Component", "time_series_type": "SingleTimeSeries",
         "name": "max_active_power", "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H",
         "time_step_count": 24, "count": 3},
    ]
    assert [len(d) for d in summary] == [8, 8]


def test_forecast_summary(store):
    add(store, deterministic("f"), owner_id=1)
    add(store, deterministic("f"), owner_id=2, owner_type="Outage", category=SUPPLEMENTAL)
    summary = sorted(store.forecast_summary(), key=lambda d: d["owner_type"])
    assert summary[0] == {
        "owner_type": "Generator", "owner_category": "Component", "time_series_type": "Deterministic",
        "name": "f", "initial_timestamp": "2024-01-01T00:00:00+00:00", "resolution": "PT1H", "horizon": "PT4H",
        "interval": "PT1H", "window_count": 3, "count": 1}
    assert list(summary[0]) == ["owner_type", "owner_category", "time_series_type", "name", "initial_timestamp",
                                "resolution", "horizon", "interval", "window_count", "count"]
    assert summary[1]["owner_category"] == "SupplementalAttribute"


def test_resolutions_and_intervals_in_stored_text_order(store):
    add(store, hourly("h"))
    add(store, kb.SingleTimeSeries(T0, "PT15M", np.arange(96.0), "q"))
    add(store, kb.SingleTimeSeries(T0, "P1D", np.arange(2.0), "d"))
    add(store, deterministic("f", interval="PT2H", count=2))
    assert store.get_resolutions() == ["P1D", "PT15M", "PT1H"]
    assert store.get_resolutions(TimeSeriesType.SingleTimeSeries) == ["P1D", "PT15M", "PT1H"]
    assert store.get_resolutions("Deterministic") == ["PT1H"]
    assert store.get_intervals() == ["PT2H"]
    assert store.get_intervals(TimeSeriesType.SingleTimeSeries) == []
    store.transform_single_time_series("PT1H", "PT1H", resolution="PT1H")
    assert store.get_intervals(TimeSeriesType.Deterministic) == ["PT1H", "PT2H"]
    assert store.get_intervals(time_series_type="DeterministicSingleTimeSeries") == ["PT1H"]


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("Forecast", InvalidParameterError,
         "time_series_type 'Forecast' is not a time series type; expected one of SingleTimeSeries, "
         "NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
         "Probabilistic, Scenarios"),
        (3, TypeError,
         "time_series_type must be a TimeSeriesType or one of its names (SingleTimeSeries, "
         "NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
         "Probabilistic, Scenarios)"),
    ],
)
@pytest.mark.parametrize("method", ["get_resolutions", "get_intervals"])
def test_kind_argument(method, kind, error, message):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(error) as raised:
        getattr(store, method)(kind)
    assert str(raised.value) == message


def test_forecast_parameters(store):
    add(store, probabilistic(count=3))
    assert store.get_forecast_parameters() == {"horizon": "PT2H", "interval": "PT1H", "count": 3,
                                               "resolution": "PT1H",
                                               "initial_timestamp": "2024-01-01T00:00:00+00:00"}
    assert store.get_forecast_parameters(resolution="PT15M") == NONE_PARAMETERS
    assert store.get_forecast_parameters(interval=dt.timedelta(hours=1))["count"] == 3
    add(store, deterministic("d"))
    # Deterministic rows answer first.
    assert store.get_forecast_parameters()["horizon"] == "PT4H"


@pytest.mark.parametrize(
    "keywords, error, message",
    [
        ({"resolution": "hourly"}, InvalidParameterError, None),
        ({"interval": 5}, TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string"),
    ],
)
def test_forecast_parameter_arguments(keywords, error, message):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(error) as raised:
        store.get_forecast_parameters(**keywords)
    assert str(raised.value).startswith("invalid parameter: ") if message is None else str(raised.value) == message


def test_counts_see_a_transaction_and_a_read_only_store(tmp_path):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        add(store, hourly())
        with store.transaction():
            add(store, irregular())
            assert store.counts_by_type() == {"SingleTimeSeries": 1, "NonSequentialTimeSeries": 1}
    with Store.open(path, read_only=True) as store:
        assert store.num_distinct_arrays() == 2
        assert len(store.static_summary()) == 2


CLOSED_CALLS = {
    "counts_by_type": lambda s: s.counts_by_type(),
    "get_time_series_counts": lambda s: s.get_time_series_counts(),
    "time_series_counts_detailed": lambda s: s.time_series_counts_detailed(),
    "num_distinct_arrays": lambda s: s.num_distinct_arrays(),
    "count_array_references": lambda s: s.count_array_references("0" * 64),
    "static_summary": lambda s: s.static_summary(),
    "forecast_summary": lambda s: s.forecast_summary(),
    "get_resolutions": lambda s: s.get_resolutions(),
    "get_intervals": lambda s: s.get_intervals("Deterministic"),
    "get_forecast_parameters": lambda s: s.get_forecast_parameters(resolution="PT1H"),
    "transform_single_time_series": lambda s: s.transform_single_time_series("PT1H", "PT1H"),
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_a_closed_store_refuses(call):
    assert_refused_when_closed(call)
