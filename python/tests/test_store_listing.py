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


METADATA_KEYS = ["owner_id", "owner_type", "owner_category", "time_series_type", "name", "data_hash", "id",
                 "initial_timestamp", "length", "resolution", "horizon", "interval", "count", "percentiles",
                 "element_type", "element_shape", "timestamps", "features", "units", "quantity_kind",
                 "unit_system", "time_reference", "component_field", "application_data"]

EVERY_FIELD = {"application_data": "{\"k\": 1}", "units": "MW", "quantity_kind": "power",
               "unit_system": "component_base", "component_field": "max_active_power"}

ZONE = __import__("zoneinfo").ZoneInfo("America/Denver")


@pytest.fixture(scope="module")
def varied():
    """Rows with every optional field set and left out, each time reference,
    non-ASCII texts, and values repeated across rows."""
    store = Store.create(in_memory=True)
    add(store, hourly("load", **EVERY_FIELD), owner_id=1, owner_type="Générateur",
        features={"scénario": "élevé", "year": 2030})
    add(store, hourly("load"), owner_id=2, features={"scénario": "élevé", "year": 2030})
    add(store, hourly("load", start=dt.datetime(2024, 1, 1)), owner_id=3)  # the same wall clock, zoneless
    add(store, hourly("load", start=dt.datetime(2024, 1, 1, tzinfo=ZONE)), owner_id=4)
    add(store, hourly("load", start=dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30)))),
        owner_id=5)
    add(store, kb.SingleTimeSeries(T0, "PT1H", np.arange(12.0).reshape(6, 2), "pairs", element_type="tuple(2,f64)",
                                   **EVERY_FIELD), owner_id=6)
    add(store, kb.SingleTimeSeries(T0, "PT1H", np.arange(12.0).reshape(6, 2), "pairs", element_type="tuple(2,f64)"),
        owner_id=7)
    add(store, kb.Probabilistic(T0, "PT1H", "PT4H", "PT4H", 2, [0.1, 0.5, 0.9], np.arange(24.0).reshape(3, 4, 2),
                                "prob", **EVERY_FIELD), owner_id=8, category=SUPPLEMENTAL)
    add(store, kb.Probabilistic(T0, "PT1H", "PT4H", "PT4H", 2, [0.1, 0.5, 0.9], np.arange(24.0).reshape(3, 4, 2),
                                "prob"), owner_id=9, category=SUPPLEMENTAL)
    add(store, deterministic("ñame ☃", component_field="max_active_power"), owner_id=10, owner_type="Générateur")
    add(store, irregular("events"), owner_id=11)
    return store


def test_listed_dicts_are_the_dicts_of_single_rows(varied):
    rows = varied.list_metadata()
    assert len(rows) == 11
    for row in rows:
        assert list(row) == METADATA_KEYS
        assert row == varied.get_metadata_by_id(row["id"])
    ids = [row["id"] for row in rows]
    assert varied.list_metadata_by_ids(ids) == rows


def test_listed_values_per_row(varied):
    by_owner = {row["owner_id"]: row for row in varied.list_metadata()}
    first = by_owner[1]
    assert {key: first[key] for key in EVERY_FIELD} == EVERY_FIELD
    assert (first["owner_type"], first["features"]) == ("Générateur", {"scénario": "élevé", "year": 2030})
    assert by_owner[2]["features"] == {"scénario": "élevé", "year": 2030}
    assert all(by_owner[2][key] is None for key in EVERY_FIELD)
    # One instant, spelt by each row's own time reference.
    assert [(by_owner[k]["initial_timestamp"], by_owner[k]["time_reference"]) for k in (1, 3, 4, 5)] == [
        ("2024-01-01T00:00:00+00:00", "utc"), ("2024-01-01T00:00:00", "zoneless"),
        ("2024-01-01T07:00:00+00:00", "America/Denver"), ("2023-12-31T18:30:00+00:00", "+05:30")]
    assert [(by_owner[k]["element_type"], by_owner[k]["element_shape"]) for k in (1, 6, 7)] == [
        ("f64", []), ("tuple(2,f64)", [2]), ("tuple(2,f64)", [2])]
    assert by_owner[8]["percentiles"] == by_owner[9]["percentiles"] == [0.1, 0.5, 0.9]
    assert (by_owner[8]["owner_category"], by_owner[8]["unit_system"]) == ("SupplementalAttribute", "component_base")
    assert (by_owner[10]["name"], by_owner[10]["component_field"]) == ("ñame ☃", "max_active_power")
    assert (by_owner[11]["timestamps"], by_owner[11]["length"], by_owner[11]["initial_timestamp"]) == (None, 4, None)


def test_rows_never_share_their_containers(varied):
    rows = varied.list_metadata()
    for key in ("features", "element_shape", "percentiles"):
        values = [row[key] for row in rows if row[key] is not None]
        assert len({id(v) for v in values}) == len(values), key
    twins = [row for row in rows if row["features"]]
    twins[0]["features"]["year"] = 1999
    twins[0]["element_shape"].append(7)
    [pair, other_pair] = [row for row in rows if row["element_type"] == "tuple(2,f64)"]
    pair["element_shape"][0] = 9
    assert other_pair["element_shape"] == [2]
    [prob, _] = [row for row in rows if row["percentiles"]]
    prob["percentiles"].append(1.0)
    assert twins[1]["features"] == {"scénario": "élevé", "year": 2030}
    assert twins[1]["element_shape"] == []
    assert [row["percentiles"] for row in rows if row["percentiles"]][1] == [0.1, 0.5, 0.9]
    assert varied.list_metadata() == [varied.get_metadata_by_id(row["id"]) for row in varied.list_metadata()]


def test_many_rows_keep_their_own_values():
    store = Store.create(in_memory=True)
    items = [{"owner_id": i, "owner_type": f"T{i % 3}", "owner_category": COMPONENT,
              "time_series": hourly(f"n{i % 5}", start=T0 + (i % 4) * HOUR, offset=i,
                                    units=None if i % 2 else "MW"),
              **({"features": {"k": i % 2}} if i % 3 == 0 else {})} for i in range(300)]
    store.add_time_series_bulk(items)
    rows = store.list_metadata()
    assert len(rows) == 300
    for row in rows:
        i = row["owner_id"]
        assert (row["owner_type"], row["name"], row["units"]) == (f"T{i % 3}", f"n{i % 5}", None if i % 2 else "MW")
        assert row["initial_timestamp"] == (T0 + (i % 4) * HOUR).isoformat()
        assert row["features"] == ({"k": i % 2} if i % 3 == 0 else {})
        assert row == store.get_metadata_by_id(row["id"])
    assert len({row["data_hash"] for row in rows}) == 300
