"""Catalog exchange: time-series and supplemental-attribute rows as OpenAPI JSON."""

import datetime as dt
import json
import shutil
import sqlite3

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import (
    DuplicateAssociationError,
    DuplicateAssociationIdError,
    DuplicateTimeSeriesError,
    InvalidParameterError,
    ReadOnlyStoreError,
    StorageError,
    Store,
)
from store_support import COMPONENT, SUPPLEMENTAL, T0, add, deterministic, hourly, irregular, persistent

KINDS = ("SingleTimeSeries, NonSequentialTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
         "Probabilistic, Scenarios")
WIRE = "time_series_associations row {i} does not match the TovrinSchemas wire contract: "
PERSISTENT_REFUSAL = (
    "cannot export PersistentTimeSeries as OpenAPI rows: the wire contract is a oneOf over the six canonical "
    "types and has no schema for this one, which is a kestrelbay-local extension. An unfiltered export omits "
    "these rows and emits the rest")


def probabilistic(name="prob"):
    return kb.Probabilistic(T0, "PT1H", "PT4H", "PT4H", 2, [0.1, 0.5, 0.9], np.arange(24.0).reshape(3, 4, 2), name)


def scenarios(name="scen"):
    return kb.Scenarios(T0, "PT1H", "PT4H", "PT4H", 2, np.arange(80.0).reshape(5, 4, 2, 2), name,
                        element_type="tuple(2,f64)")


def fill(store):
    """One series of every exchanged kind, and a persistent one."""
    add(store, hourly(units="MW", quantity_kind="power", component_field="max_active_power",
                      application_data="{\"k\": 1}", unit_system="natural_units"), features={"b": 1, "a": True})
    add(store, kb.SingleTimeSeries(T0 + dt.timedelta(milliseconds=250), "PT15M", np.zeros(8), "load"), owner_id=2)
    add(store, hourly("load"), owner_id=2, features={"scenario": "high", "weight": 0.5})
    add(store, irregular(time_reference="Europe/Berlin"), owner_id=3, category=SUPPLEMENTAL)
    add(store, deterministic())
    add(store, probabilistic())
    add(store, scenarios(), owner_id=4)
    add(store, persistent(), owner_id=5)


def catalog_rows(store):
    return sorted((json.dumps(m, sort_keys=True, default=str) for m in store.list_metadata()))


@pytest.fixture
def source(tmp_path):
    path = str(tmp_path / "source.h5")
    with Store.create(path) as store:
        fill(store)
        text = store.export_time_series_associations_openapi()
        rows = catalog_rows(store)
    return path, text, rows


def arrays_only(tmp_path, source_path, name="target.h5"):
    """A store over a copy of the array file, with a fresh empty catalog."""
    target = str(tmp_path / name)
    shutil.copy(source_path, target)
    return Store.open_without_catalog(target)


@pytest.fixture
def target(tmp_path, source):
    with arrays_only(tmp_path, source[0]) as store:
        yield store


# ---------------------------------------------------------------------------
# Round trip


def test_round_trip_restores_rows_and_ids(source, target):
    _, text, rows = source
    assert target.import_time_series_associations_openapi(text) == 7
    assert target.export_time_series_associations_openapi() == text
    without_persistent = [r for r in rows if "PersistentTimeSeries" not in r]
    assert catalog_rows(target) == without_persistent
    # Later ids go above every imported one; the persistent row's id (8) was
    # never handed out in the target, so the next one is 8.
    assert add(target, hourly("later")) == 8
    # Values read back through the imported rows.
    first = json.loads(text)[0]
    assert target.read_by_id(first["association_id"]).name == first["name"]


def test_importing_the_same_document_twice_changes_nothing(source, target):
    _, text, _ = source
    target.import_time_series_associations_openapi(text)
    before = catalog_rows(target)
    with pytest.raises(DuplicateAssociationIdError, match="^association id 1 is already in use"):
        target.import_time_series_associations_openapi(text)
    assert catalog_rows(target) == before


def test_removed_ids_stay_used(tmp_path, source):
    with arrays_only(tmp_path, source[0]) as store:
        ids = [add(store, hourly(f"s{i}", offset=100 + i)) for i in range(10)]
        store.remove_by_ids(ids)
        row = json.loads(source[1])[0]
        row["association_id"] = 5
        with pytest.raises(DuplicateAssociationIdError, match="^association id 5 is already in use"):
            store.import_time_series_associations_openapi(json.dumps([row]))


# ---------------------------------------------------------------------------
# Export


def test_export_rows_are_sorted_compact_and_carry_no_nulls(source):
    text = source[1]
    rows = json.loads(text)
    assert text == json.dumps(rows, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    keys = [(r["owner_id"], r["owner_category"], r["name"], r.get("resolution", "")) for r in rows]
    assert keys[:3] == [(1, "Component", "load", "PT1H"), (1, "Component", "forecast", "PT1H"),
                        (1, "Component", "prob", "PT1H")]
    # PT15M sorts before PT1H as text; the feature-less row before the tagged one.
    assert [(r["resolution"], r["features"]) for r in rows if r["owner_id"] == 2] == [
        ("PT15M", {}), ("PT1H", {"scenario": "high", "weight": 0.5})]
    for r in rows:
        assert r["uri"] == r["data_hash"] and len(r["uri"]) == 64
        assert list(r) == sorted(r)
    assert '"features":{"a":true,"b":1}' in text


def test_export_writes_each_kind_in_its_wire_form(source):
    by_name = {r["name"]: r for r in json.loads(source[1]) if r["owner_id"] != 2}
    single = by_name["load"]
    assert (single["length"], single["element_shape"], single["array_shape"]) == (24, [], [24])
    assert single["unit_system"] == "NATURAL_UNITS" and single["initial_timestamp"] == "2024-01-01T00:00:00Z"
    forecast = by_name["forecast"]
    assert (forecast["element_shape"], forecast["array_shape"], forecast["count"]) == ([], [4, 3], 3)
    assert "length" not in forecast and "timestamps_uri" not in forecast
    prob = by_name["prob"]
    assert (prob["element_shape"], prob["array_shape"], prob["percentiles"]) == ([], [3, 4, 2], [0.1, 0.5, 0.9])
    scen = by_name["scen"]
    assert (scen["scenario_count"], scen["element_shape"], scen["array_shape"]) == (5, [2], [5, 4, 2, 2])
    events = by_name["events"]
    assert events["time_reference"] == "Europe/Berlin" and len(events["timestamps_uri"]) == 64
    assert "resolution" not in events and "initial_timestamp" not in events
    quarter = [r for r in json.loads(source[1]) if r.get("resolution") == "PT15M"][0]
    assert quarter["initial_timestamp"] == "2024-01-01T00:00:00.250Z"


def test_export_filters_and_persistent_rows(source):
    with Store.open(source[0], read_only=True) as store:
        assert store.export_time_series_associations_openapi() == source[1]
        assert store.export_time_series_associations_openapi(name="nothing") == "[]"
        only = json.loads(store.export_time_series_associations_openapi(owner_id=2, resolution="PT15M"))
        assert [r["resolution"] for r in only] == ["PT15M"]
        with pytest.raises(InvalidParameterError) as e:
            store.export_time_series_associations_openapi(time_series_type=kb.TimeSeriesType.PersistentTimeSeries)
        assert str(e.value) == PERSISTENT_REFUSAL
    with Store.create(in_memory=True) as store:
        assert store.export_time_series_associations_openapi() == "[]"
        add(store, persistent())
        assert store.export_time_series_associations_openapi() == "[]"


# A row the wire cannot carry (written by an older build, or by hand) refuses
# the export with a message naming it, as a kind without a schema does; an
# export that does not reach it still works.

RESERVED = ("application_data, array_shape, association_id, component_field, count, data, data_hash, dtype, "
            "element_shape, element_type, ext, features, horizon, id, initial_timestamp, interval, length, name, "
            "owner_category, owner_id, owner_type, percentiles, quantity_kind, resolution, scenario_count, "
            "time_reference, time_series_type, timestamps, timestamps_uri, unit_system, units, uri")


@pytest.mark.parametrize(
    "statement, owner, name, reason",
    [
        ("UPDATE feature_sets SET value_float = 9e999 WHERE key = 'weight'", 2, "load",
         'feature "weight" is positive infinity, which the catalog cannot store faithfully; its exchanged rows are '
         "JSON, which has no infinity, so the row would be exported with null there and fail its own schema"),
        ("UPDATE feature_sets SET value_float = -9e999 WHERE key = 'weight'", 2, "load",
         'feature "weight" is negative infinity, which the catalog cannot store faithfully; its exchanged rows are '
         "JSON, which has no infinity, so the row would be exported with null there and fail its own schema"),
        ("UPDATE feature_sets SET key = 'units' WHERE key = 'weight'", 2, "load",
         f'feature name "units" is reserved: it names a field of a time series or of the key that addresses one; '
         f"reserved names are {RESERVED}"),
        ("UPDATE time_series_associations SET percentiles_json = '[0.1,null,0.9]' WHERE name = 'prob'", 1, "prob",
         "percentile 1 is nan, which JSON cannot carry"),
        ("UPDATE time_series_associations SET percentiles_json = '[]' WHERE name = 'prob'", 1, "prob",
         "it has no percentiles, which its schema requires"),
        ("UPDATE time_series_associations SET resolution = NULL WHERE name = 'load' AND owner_id = 1", 1, "load",
         "it has no resolution, which its schema requires"),
        ("UPDATE time_series_associations SET count = NULL WHERE name = 'forecast'", 1, "forecast",
         "it has no count, which its schema requires"),
        ("UPDATE time_series_associations SET length = NULL WHERE name = 'scen'", 4, "scen",
         "it has no scenario_count, which its schema requires"),
    ],
    ids=["positive infinity", "negative infinity", "reserved feature name", "NaN percentile", "no percentiles",
         "no resolution", "no count", "no scenario count"],
)
def test_a_row_the_wire_cannot_carry_refuses_the_export_naming_it(tmp_path, statement, owner, name, reason):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        fill(store)
    with sqlite3.connect(path + ".sqlite") as db:
        db.execute(statement)
    db.close()
    with Store.open(path, read_only=True) as store:
        listed = [m for m in store.list_metadata(owner_id=owner, name=name)
                  if m["resolution"] != "PT15M"]  # owner 2 has two rows named load
        assert len(listed) == 1
        kind, row_id = listed[0]["time_series_type"], listed[0]["id"]
        with pytest.raises(InvalidParameterError) as e:
            store.export_time_series_associations_openapi()
        assert str(e.value) == (f"cannot export {kind} '{name}' (owner {owner}, association {row_id}) as an OpenAPI "
                                f"row that passes its own schema: {reason}")
        assert [r["name"] for r in json.loads(store.export_time_series_associations_openapi(owner_id=3))] == [
            "events"]


# ---------------------------------------------------------------------------
# Import refusals: every one leaves the catalog as it was


def document(text, index=0, patch=None, drop=()):
    rows = json.loads(text)
    for key in drop:
        rows[index].pop(key, None)
    rows[index].update(patch or {})
    return json.dumps(rows)


def row_index(text, name):
    return next(i for i, r in enumerate(json.loads(text)) if r["name"] == name)


ZEROS = "0" * 64
RANGE = ("the years 0001 to 9999 the catalog holds (0001-01-01 00:00:00 UTC to 9999-12-31 23:59:59.999 UTC, the "
         "range its RFC 3339 text and Python's datetime share)")


@pytest.mark.parametrize(
    "name, patch, drop, error, message",
    [
        ("load", {"time_series_type": "PersistentTimeSeries"}, (), InvalidParameterError,
         'time_series_associations row {i} declares time_series_type "PersistentTimeSeries", which is not one of '
         f"the six the wire contract defines ({KINDS})"),
        ("load", {"time_series_type": 3}, (), InvalidParameterError,
         f"time_series_associations row {{i}} declares time_series_type nothing, which is not one of the six the "
         f"wire contract defines ({KINDS})"),
        ("load", {"time_series_type": "singletimeseries"}, (), InvalidParameterError,
         'time_series_associations row {i} declares time_series_type "singletimeseries"'),
        ("load", {}, ("time_series_type",), InvalidParameterError, "declares time_series_type nothing"),
        ("load", {}, ("uri",), InvalidParameterError, WIRE + ': "uri" is a required property'),
        ("load", {"comment": "x"}, (), InvalidParameterError, "row {i}: unknown field `comment`, expected one of "),
        ("load", {"count": -1}, (), InvalidParameterError, "row {i}: invalid value: integer `-1`, expected usize"),
        ("load", {"data_hash": "abc"}, (), InvalidParameterError,
         "row 'load': data_hash \"abc\" is not a 64-character hex hash"),
        ("load", {"uri": "s3://bucket/x"}, ("data_hash",), InvalidParameterError,
         "row 'load': neither data_hash nor uri names a stored array; uri \"s3://bucket/x\" is not a hash, and "
         "this import resolves arrays by content hash"),
        ("load", {"element_type": "f128"}, (), InvalidParameterError, 'unknown element_type "f128"'),
        ("load", {"initial_timestamp": "2024-13-01T00:00:00Z"}, (), InvalidParameterError,
         'initial_timestamp "2024-13-01T00:00:00Z": input is out of range'),
        ("load", {"initial_timestamp": "2024-01-01T00:00:00.0005Z"}, (), InvalidParameterError,
         "SingleTimeSeries initial_timestamp 2024-01-01 00:00:00.000500 UTC is finer than a millisecond"),
        ("load", {"initial_timestamp": "2016-12-31T23:59:60Z"}, (), InvalidParameterError,
         "SingleTimeSeries initial_timestamp 2016-12-31 23:59:60 UTC is a leap second"),
        ("load", {"resolution": "1H"}, (), InvalidParameterError,
         "resolution \"1H\" is not an ISO-8601 duration: invalid parameter: invalid ISO-8601 period '1H'"),
        ("load", {"time_reference": "+25:00"}, (), InvalidParameterError, "row 'load': time_reference: invalid parameter: "),
        ("events", {}, ("timestamps_uri",), InvalidParameterError,
         "row 'events': a NonSequentialTimeSeries carries its time axis as timestamps_uri, and this row has none"),
        ("events", {"timestamps_uri": "axis-1"}, (), InvalidParameterError,
         "row 'events': timestamps_uri \"axis-1\" is not a 64-character hex hash, and this import resolves time "
         "axes by content hash"),
        ("events", {"timestamps_uri": ZEROS}, (), InvalidParameterError,
         f"row 'events': timestamps_uri names time axis {ZEROS}, which this store does not hold \u2014 the axis "
         "arrives with the artifact, like the arrays"),
        ("events", {"length": 10}, ("array_shape",), InvalidParameterError,
         "cannot import NonSequentialTimeSeries 'events' (owner 3): it declares length 10 but names a time axis of "
         "4 timestamps"),
        ("load", {"data_hash": ZEROS}, (), InvalidParameterError,
         f"cannot import 'load' (owner 1): it names array {ZEROS}, which this store does not hold. An import writes "
         "rows only \u2014 the arrays arrive with the artifact \u2014 so the row would be a dangling reference"),
        ("load", {"array_shape": [25]}, (), InvalidParameterError, "it declares shape [25] for array "),
        ("load", {"element_shape": [2]}, ("array_shape",), InvalidParameterError,
         "cannot import 'load' (owner 1): it declares shape [24, 2] for array "),
        ("scen", {"element_shape": [3]}, ("array_shape",), InvalidParameterError,
         "cannot import 'scen' (owner 4): it declares shape [5, 3] for array "),
        ("load", {"association_id": 0}, (), InvalidParameterError,
         "association id 0 is not a valid explicit id; ids are positive integers"),
        ("load", {"association_id": -3}, (), InvalidParameterError,
         "association id -3 is not a valid explicit id; ids are positive integers"),
        ("load", {"association_id": 2}, (), DuplicateAssociationIdError, "association id 2 is already in use"),
        ("load", {"features": {"id": 1}}, (), InvalidParameterError, 'is not allowed for "id"'),
        ("load", {"features": {"z": -0.0}}, (), InvalidParameterError,
         "feature \"z\" is negative zero, which the catalog cannot store faithfully"),
        # Instants outside the years the catalog holds, in UTC or at the end of
        # the grid or of the last window.
        ("load", {"initial_timestamp": "0000-06-01T00:00:00Z"}, (), InvalidParameterError,
         "SingleTimeSeries 'load' (owner 1): initial_timestamp is 0000-06-01 00:00:00 UTC, outside " + RANGE),
        ("load", {"initial_timestamp": "0001-01-01T00:30:00+01:00"}, (), InvalidParameterError,
         "SingleTimeSeries 'load' (owner 1): initial_timestamp is 0000-12-31 23:30:00 UTC, outside " + RANGE),
        ("load", {"initial_timestamp": "9999-12-31T01:00:00Z"}, (), InvalidParameterError,
         "SingleTimeSeries 'load' (owner 1): its last step, step 23, is +10000-01-01 00:00:00 UTC, outside " + RANGE),
        ("forecast", {"initial_timestamp": "9999-12-31T20:00:00Z"}, (), InvalidParameterError,
         "Deterministic 'forecast' (owner 1): the last step of its last window, window 2, is +10000-01-01 "
         "01:00:00 UTC, outside " + RANGE),
    ],
)
def test_import_refusals_leave_the_catalog_as_it_was(source, target, name, patch, drop, error, message):
    text = source[1]
    i = row_index(text, name)
    before = catalog_rows(target)
    with pytest.raises(error) as e:
        target.import_time_series_associations_openapi(document(text, i, patch, drop))
    assert message.format(i=i) in str(e.value)
    assert catalog_rows(target) == before


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "serde: EOF while parsing a value at line 1 column 0"),
        ('[{"name": "x"', "serde: EOF while parsing an object at line 1 column 13"),
        ("[" * 100000, "serde: recursion limit exceeded at line 1 column 128"),
        ("[1e400]", "serde: number out of range at line 1 column 2"),
        ('{"rows": []}', "serde: invalid type: not a JSON array, expected a sequence"),
        ("[] []", "serde: trailing characters at line 1 column 4"),
    ],
)
def test_malformed_json_is_a_storage_error(target, text, message):
    for call in (target.import_time_series_associations_openapi,
                 target.import_supplemental_attribute_associations_openapi):
        with pytest.raises(StorageError) as e:
            call(text)
        assert str(e.value) == message
    assert target.is_empty()


def test_import_of_a_non_object_row_and_a_non_str_argument(target):
    with pytest.raises(InvalidParameterError, match="row 0 declares time_series_type nothing"):
        target.import_time_series_associations_openapi("[5]")
    with pytest.raises(TypeError) as e:
        target.import_time_series_associations_openapi(b"[]")
    assert e.value.__notes__ == ["while processing 'json'"]


def test_only_the_first_bad_row_is_reported(source, target):
    rows = json.loads(source[1])
    rows[1]["element_type"] = "bad1"
    rows[3]["element_type"] = "bad3"
    with pytest.raises(InvalidParameterError, match='^unknown element_type "bad1"$'):
        target.import_time_series_associations_openapi(json.dumps(rows))


def test_two_rows_with_one_new_id_keep_neither(source, target):
    rows = json.loads(source[1])
    rows[1]["association_id"] = rows[0]["association_id"] = 99
    with pytest.raises(DuplicateAssociationIdError, match="^association id 99 is already in use"):
        target.import_time_series_associations_openapi(json.dumps(rows))
    assert target.is_empty()


def test_import_converts_what_the_row_spells(source, target):
    rows = [r for r in json.loads(source[1]) if r["name"] == "load" and r["owner_id"] == 1]
    row = dict(rows[0], initial_timestamp="2024-01-01T01:00:00+01:00", uri="free text", horizon=None,
               length=48, features={"big": 18446744073709551615, "neg": -1})
    row.pop("time_reference")
    assert target.import_time_series_associations_openapi(json.dumps([row])) == 1
    meta = target.list_metadata()[0]
    assert meta["initial_timestamp"] == "2024-01-01T00:00:00+00:00"
    assert meta["time_reference"] is None and meta["horizon"] is None
    assert meta["length"] == 24  # array_shape wins over length
    assert meta["features"] == {"big": 1.8446744073709552e19, "neg": -1}
    assert isinstance(meta["features"]["big"], float)


def test_a_row_without_array_shape_takes_the_stored_shape(source, target):
    rows = json.loads(source[1])
    for r in rows:
        r.pop("array_shape")
    scen = next(r for r in rows if r["name"] == "scen")
    assert scen["element_shape"] == [2] and scen["scenario_count"] == 5
    assert target.import_time_series_associations_openapi(json.dumps(rows)) == 7
    assert target.export_time_series_associations_openapi() == source[1]


def test_a_derived_forecast_imports_after_its_source_whatever_the_order(source, target):
    rows = json.loads(source[1])
    load = next(r for r in rows if r["name"] == "load" and r["owner_id"] == 1)
    view = dict(load, time_series_type="DeterministicSingleTimeSeries", horizon="PT4H", interval="PT1H", count=21,
                association_id=50)
    view.pop("length")
    assert target.import_time_series_associations_openapi(json.dumps([view, load])) == 2
    exported = json.loads(target.export_time_series_associations_openapi())
    assert [r["time_series_type"] for r in exported] == ["SingleTimeSeries", "DeterministicSingleTimeSeries"]
    assert exported[1]["element_shape"] == [] and exported[1]["array_shape"] == [24]


def test_derived_forecast_refusals_roll_back_the_whole_document(source, target):
    rows = json.loads(source[1])
    load = next(r for r in rows if r["name"] == "load" and r["owner_id"] == 1)
    view = dict(load, time_series_type="DeterministicSingleTimeSeries", horizon="PT4H", interval="PT1H", count=21,
                association_id=50)
    view.pop("length")
    with pytest.raises(InvalidParameterError) as e:
        target.import_time_series_associations_openapi(json.dumps([view]))
    assert str(e.value) == ("cannot import DeterministicSingleTimeSeries 'load' (owner 1): it is a view of a "
                            "SingleTimeSeries that is neither in this document nor already stored")
    other = dict(view, features={})
    with pytest.raises(InvalidParameterError, match="neither in this document"):
        target.import_time_series_associations_openapi(json.dumps([load, other]))
    forecast = next(r for r in rows if r["name"] == "forecast")
    clash = dict(forecast, name="load", features=load["features"], association_id=60)
    with pytest.raises(InvalidParameterError) as e:
        target.import_time_series_associations_openapi(json.dumps([view, load, clash]))
    assert str(e.value) == ("cannot add DeterministicSingleTimeSeries 'load': a Deterministic of the same series "
                            "already exists; they are mutually exclusive")
    assert target.is_empty()


def test_an_identity_already_stored_is_a_duplicate(source, target):
    rows = json.loads(source[1])
    load = next(r for r in rows if r["name"] == "load" and r["owner_id"] == 1)
    add(target, hourly(), features={"b": 1, "a": True})
    with pytest.raises(DuplicateTimeSeriesError, match="^a time series with that key already exists$"):
        target.import_time_series_associations_openapi(json.dumps([dict(load, association_id=70)]))
    assert len(target.list_metadata()) == 1


def test_imports_nest_in_transactions(source, target):
    target.begin_transaction()
    assert target.import_time_series_associations_openapi(source[1]) == 7
    target.rollback_transaction()
    assert target.is_empty()
    with target.transaction():
        target.import_time_series_associations_openapi(source[1])
    assert len(target.list_metadata()) == 7


def test_read_only_stores_refuse_even_an_empty_import(source):
    assert Store.create(in_memory=True).import_time_series_associations_openapi("[]") == 0
    with Store.open(source[0], read_only=True) as store:
        for call in (store.import_time_series_associations_openapi,
                     store.import_supplemental_attribute_associations_openapi):
            with pytest.raises(ReadOnlyStoreError, match="^store is read-only$"):
                call("[]")


# ---------------------------------------------------------------------------
# Supplemental-attribute associations


def sa(component, attribute, ctype="Generator", atype="Outage"):
    return {"component_id": component, "component_type": ctype, "attribute_id": attribute, "attribute_type": atype}


def test_supplemental_rows_travel_sorted_and_without_ids():
    first = Store.create(in_memory=True)
    assert first.export_supplemental_attribute_associations_openapi() == "[]"
    pairs = [(2, 3), (1, 10), (1, 9), (-5, 1)]
    doc = json.dumps([sa(c, a, atype="Ou\"t\u00e9\n") for c, a in pairs])
    assert first.import_supplemental_attribute_associations_openapi(doc) == 4
    text = first.export_supplemental_attribute_associations_openapi()
    assert [(r["component_id"], r["attribute_id"]) for r in json.loads(text)] == [(-5, 1), (1, 9), (1, 10), (2, 3)]
    assert text.startswith('[{"component_id":-5,"component_type":"Generator","attribute_id":1,'
                           '"attribute_type":"Ou\\"t\u00e9\\n"}')
    second = Store.create(in_memory=True)
    assert second.import_supplemental_attribute_associations_openapi(text) == 4
    assert second.export_supplemental_attribute_associations_openapi() == text
    with pytest.raises(DuplicateAssociationError) as e:
        first.import_supplemental_attribute_associations_openapi(text)
    assert str(e.value) == "attribute 1 is already attached to component -5"
    assert first.export_supplemental_attribute_associations_openapi() == text


@pytest.mark.parametrize(
    "rows, error, message",
    [
        ([sa(1, 2), dict(sa(1, 3), id=7)], InvalidParameterError,
         "row 1: unknown field `id`, expected one of `component_id`, `component_type`, `attribute_id`, "
         "`attribute_type`"),
        ([dict(sa(1, 2), component_id="1")], InvalidParameterError,
         'supplemental_attribute_associations row 0 does not match the TovrinSchemas wire contract: '
         '/component_id: "1" is not of type "integer"'),
        ([sa(2 ** 63, 2)], InvalidParameterError,
         "row 0: invalid value: integer `9223372036854775808`, expected i64"),
        ([sa(1, 2), sa(1, 2, atype="Other")], DuplicateAssociationError,
         "attribute 2 is already attached to component 1"),
        ([{k: v for k, v in sa(1, 2).items() if k != "attribute_type"}], InvalidParameterError,
         'supplemental_attribute_associations row 0 does not match the TovrinSchemas wire contract: '
         ': "attribute_type" is a required property'),
    ],
)
def test_supplemental_refusals_insert_nothing(rows, error, message):
    store = Store.create(in_memory=True)
    with pytest.raises(error) as e:
        store.import_supplemental_attribute_associations_openapi(json.dumps(rows))
    assert str(e.value) == message
    assert store.export_supplemental_attribute_associations_openapi() == "[]"


def test_closed_store_refuses_the_exchange():
    store = Store.create(in_memory=True)
    store.close()
    for call in (lambda: store.export_time_series_associations_openapi(),
                 lambda: store.import_time_series_associations_openapi("[]"),
                 lambda: store.export_supplemental_attribute_associations_openapi(),
                 lambda: store.import_supplemental_attribute_associations_openapi("[]")):
        with pytest.raises(kb.TimeSeriesError, match="^store is closed$"):
            call()
