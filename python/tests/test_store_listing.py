"""Listing and filtering: list_metadata, list_names, list_owner_types,
has_any_time_series, list_owner_ids and is_empty."""

import datetime as dt

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import InvalidParameterError, Store, TimeSeriesType
from store_support import COMPONENT, HOUR, SUPPLEMENTAL, T0, add, deterministic, hourly, irregular

KINDS = ("SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
         "DeterministicSingleTimeSeries, Probabilistic, Scenarios")

# (owner_id, name) -> owner_type of every row of the fixture store
ALL = {
    (1, "load"): "Generator",
    (1, "Load"): "Generator",
    (1, "price"): "Generator",
    (2, "load"): "Bus",
    (3, "rating"): "Outage",
    (3, "load"): "Outage",
    (4, "events"): "Bus",
}


@pytest.fixture(scope="module")
def store():
    store = Store.create(in_memory=True)
    add(store, hourly("load"), owner_id=1, features={"scenario": 1})
    add(store, hourly("Load"), owner_id=1, features={"scenario": 1.0})
    add(store, kb.SingleTimeSeries(T0, "PT30M", np.arange(48.0), "price"), owner_id=1,
        features={"scenario": "high", "year": 2030})
    add(store, hourly("load", start=dt.datetime(2024, 1, 2)), owner_id=2, owner_type="Bus",
        features={"scenario": True})
    add(store, deterministic("rating", component_field="max_active_power"), owner_id=3, owner_type="Outage",
        category=SUPPLEMENTAL)
    add(store, hourly("load", n=10, start=T0 + HOUR), owner_id=3, owner_type="Outage", category=SUPPLEMENTAL)
    add(store, irregular("events", hours=(0, 1, 5, 9, 11), start=T0 + 2 * HOUR), owner_id=4, owner_type="Bus")
    return store


def pick(*keys):
    return {key: ALL[key] for key in keys}


LOADS = pick((1, "load"), (2, "load"), (3, "load"))

FILTERS = [
    ({}, ALL),
    ({"owner_id": 1}, pick((1, "load"), (1, "Load"), (1, "price"))),
    ({"owner_id": 9}, {}),
    ({"owner_category": SUPPLEMENTAL}, pick((3, "rating"), (3, "load"))),
    ({"owner_type": "Bus"}, pick((2, "load"), (4, "events"))),
    ({"owner_type": "bus"}, {}),
    ({"time_series_type": TimeSeriesType.Deterministic}, pick((3, "rating"))),
    ({"time_series_type": "NonSequentialTimeSeries"}, pick((4, "events"))),
    ({"time_series_type": "DeterministicSingleTimeSeries"}, {}),
    ({"name": "load"}, LOADS),
    ({"name_glob": "l*"}, LOADS),
    ({"name_glob": "L*"}, pick((1, "Load"))),
    ({"name_glob": "[lp]?*"}, {**LOADS, **pick((1, "price"))}),
    ({"name": "load", "name_glob": "l*"}, LOADS),
    ({"name": "Load", "name_glob": "l*"}, {}),
    ({"component_field": "max_active_power"}, pick((3, "rating"))),
    ({"component_field": "Max_active_power"}, {}),
    ({"zoneless": True}, pick((2, "load"))),
    ({"zoneless": False}, {k: v for k, v in ALL.items() if k != (2, "load")}),
    ({"resolution": "PT60M"}, pick((1, "load"), (1, "Load"), (2, "load"), (3, "rating"), (3, "load"))),
    ({"resolution": dt.timedelta(hours=1)},
     pick((1, "load"), (1, "Load"), (2, "load"), (3, "rating"), (3, "load"))),
    ({"resolution": "PT30M"}, pick((1, "price"))),
    ({"interval": "PT1H"}, pick((3, "rating"))),
    ({"interval": "PT2H"}, {}),
    ({"initial_timestamp": T0}, pick((1, "load"), (1, "Load"), (1, "price"), (3, "rating"))),
    ({"initial_timestamp": T0 + HOUR}, pick((3, "load"))),
    ({"length": 24}, pick((1, "load"), (1, "Load"), (2, "load"))),
    ({"length": 5}, pick((4, "events"))),
    ({"features": {}}, ALL),
    ({"features": {"scenario": 1}}, pick((1, "load"))),
    ({"features": {"scenario": 1.0}}, pick((1, "Load"))),
    ({"features": {"scenario": True}}, pick((2, "load"))),
    ({"features": {"year": 2030}}, pick((1, "price"))),
    ({"features": {"scenario": "high", "year": 2030}}, pick((1, "price"))),
    ({"features": {"scenario": "high", "year": 2031}}, {}),
    ({"owner_id": 1, "name": "load", "owner_category": COMPONENT}, pick((1, "load"))),
    ({"owner_id": 3, "owner_category": COMPONENT}, {}),
]


@pytest.mark.parametrize("filters, expected", FILTERS, ids=[repr(f) for f, _ in FILTERS])
def test_every_filter_keyword(store, filters, expected):
    listed = store.list_metadata(**filters)
    assert {(m["owner_id"], m["name"]): m["owner_type"] for m in listed} == expected
    assert len(listed) == len(expected)
    assert store.has_any_time_series(**filters) is bool(expected)
    assert store.list_names(**filters) == sorted({name for _, name in expected})
    assert store.list_owner_types(**filters) == sorted(set(expected.values()))


def test_names_sort_by_bytes(store):
    assert store.list_names() == ["Load", "events", "load", "price", "rating"]
    assert store.list_owner_types() == ["Bus", "Generator", "Outage"]


def test_each_row_keeps_its_own_fields(store):
    [rating] = store.list_metadata(name="rating")
    assert (rating["time_series_type"], rating["owner_category"], rating["count"], rating["horizon"]) == (
        "Deterministic", "SupplementalAttribute", 3, "PT4H")
    assert rating["component_field"] == "max_active_power"
    [price] = store.list_metadata(name="price")
    assert price["features"] == {"scenario": "high", "year": 2030}
    assert price["time_reference"] == "utc"


def test_a_listing_never_loads_a_time_axis(store):
    [events] = store.list_metadata(time_series_type=TimeSeriesType.NonSequentialTimeSeries)
    assert events["timestamps"] is None
    assert events["length"] == 5


FILTER_REFUSALS = [
    ({"time_series_type": "Forecast"}, InvalidParameterError,
     f"time_series_type 'Forecast' is not a time series type; expected one of {KINDS}", []),
    ({"time_series_type": 3}, TypeError, f"time_series_type must be a TimeSeriesType or one of its names ({KINDS})", []),
    ({"resolution": 3600}, TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string", []),
    ({"interval": None, "resolution": b"PT1H"}, TypeError,
     "period must be a datetime.timedelta or an ISO-8601 duration string", []),
    ({"features": {"scenario": None}}, InvalidParameterError,
     "feature values must be int, float, bool, or str; got NoneType", []),
    ({"features": []}, TypeError, None, ["while processing 'features'"]),
    ({"length": -1}, OverflowError, None, ["while processing 'length'"]),
    ({"owner_id": "1"}, TypeError, None, ["while processing 'owner_id'"]),
    ({"owner_category": 1}, TypeError, None, ["while processing 'owner_category'"]),
    ({"zoneless": "yes"}, TypeError, None, ["while processing 'zoneless'"]),
    ({"initial_timestamp": "2024-01-01"}, InvalidParameterError, None, ["while processing 'initial_timestamp'"]),
    ({"colour": "blue"}, TypeError, None, []),
    # the plain keywords are converted before the four that need more
    ({"time_series_type": 3, "length": -1}, OverflowError, None, ["while processing 'length'"]),
    ({"features": {"a": None}, "time_series_type": "Forecast"}, InvalidParameterError,
     f"time_series_type 'Forecast' is not a time series type; expected one of {KINDS}", []),
    ({"interval": "often", "resolution": 7}, TypeError,
     "period must be a datetime.timedelta or an ISO-8601 duration string", []),
]


@pytest.mark.parametrize("method", ["list_metadata", "list_names", "list_owner_types", "has_any_time_series"])
@pytest.mark.parametrize("filters, error, message, note", FILTER_REFUSALS)
def test_filter_refusals(store, method, filters, error, message, note):
    with pytest.raises(error) as raised:
        getattr(store, method)(**filters)
    if message is not None:
        assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == note


def test_an_unparsable_duration(store):
    with pytest.raises(InvalidParameterError) as raised:
        store.list_metadata(resolution="hourly")
    assert str(raised.value).startswith("invalid parameter: ")


def test_the_filter_methods_take_keywords_only(store):
    with pytest.raises(TypeError):
        store.list_metadata(1)


@pytest.mark.parametrize(
    "category, keywords, expected",
    [
        (COMPONENT, {}, {1, 2, 4}),
        (SUPPLEMENTAL, {}, {3}),
        (COMPONENT, {"time_series_type": "NonSequentialTimeSeries"}, {4}),
        (SUPPLEMENTAL, {"time_series_type": TimeSeriesType.Deterministic}, {3}),
        (COMPONENT, {"time_series_type": TimeSeriesType.Deterministic}, set()),
        (COMPONENT, {"resolution": "PT30M"}, {1}),
        (COMPONENT, {"resolution": dt.timedelta(minutes=60)}, {1, 2}),
        (SUPPLEMENTAL, {"resolution": "PT1H", "time_series_type": "SingleTimeSeries"}, {3}),
    ],
)
def test_list_owner_ids(store, category, keywords, expected):
    owners = store.list_owner_ids(category, **keywords)
    assert all(type(o) is int for o in owners)
    assert sorted(owners) == sorted(expected)
    assert store.list_owner_ids(owner_category=category, **keywords) == owners


@pytest.mark.parametrize(
    "args, keywords, error",
    [
        ((0,), {}, TypeError),
        ((), {}, TypeError),
        ((COMPONENT,), {"time_series_type": "Forecast"}, InvalidParameterError),
        # resolution is converted before time_series_type
        ((COMPONENT,), {"time_series_type": 3, "resolution": "bogus"}, InvalidParameterError),
        ((COMPONENT,), {"time_series_type": "Forecast", "resolution": 5}, TypeError),
    ],
)
def test_list_owner_ids_refusals(store, args, keywords, error):
    with pytest.raises(error):
        store.list_owner_ids(*args, **keywords)


def test_an_empty_store():
    store = Store.create(in_memory=True)
    assert store.list_metadata() == []
    assert store.list_names() == []
    assert store.list_owner_types() == []
    assert store.list_owner_ids(COMPONENT) == []
    assert store.has_any_time_series() is False
    assert store.is_empty() is True


def test_a_store_of_attribute_series_lists_no_component_owners():
    store = Store.create(in_memory=True)
    add(store, hourly(), owner_id=8, category=SUPPLEMENTAL)
    assert store.list_owner_ids(COMPONENT) == []
    assert store.list_owner_ids(SUPPLEMENTAL) == [8]


def test_a_store_whose_series_are_all_removed_is_empty_before_compaction():
    store = Store.create(in_memory=True)
    ids = [add(store, hourly(f"s{i}")) for i in range(3)]
    assert store.is_empty() is False
    store.remove_by_ids(ids[:2])
    assert store.is_empty() is False
    store.remove_by_ids(ids[2:])
    assert store.is_empty() is True
    assert store.has_any_time_series() is False


@pytest.mark.parametrize(
    "fill",
    [
        lambda s: s.set_store_attribute("source", "test"),
        lambda s: s.add_supplemental_attribute_association(
            kb.SupplementalAttributeAssociation(1, "Generator", 2, "Outage")),
        lambda s: s.add_parent_child_association(kb.ParentChildAssociation(1, "Area", 2, "Bus")),
    ],
    ids=["store attribute", "attribute association", "parent/child association"],
)
def test_content_other_than_series_makes_a_store_non_empty(fill):
    store = Store.create(in_memory=True)
    fill(store)
    assert store.is_empty() is False
    assert store.has_any_time_series() is False


def test_listings_inside_a_transaction_see_its_work():
    store = Store.create(in_memory=True)
    kept = add(store, hourly("kept"))
    with store.transaction():
        add(store, hourly("new"))
        store.remove_by_ids([kept])
        assert store.list_names() == ["new"]
        assert store.has_any_time_series(name="kept") is False
    assert store.list_names() == ["new"]
