"""Reopening a store and listing every row of its catalog, per row.

Two stores, each written once and closed:
- 10,000 short hourly f64 series (a quarter of them with features, a tenth
  with an IANA zone as time reference), where the rows dominate;
- 2,000 one-year hourly f64 series of one owner type added in one
  add_time_series_bulk, where the fixed cost of an open (the array file, its
  index of 2,000 arrays, the catalog's schema) weighs as much as the rows.
Each run then reopens the store read-only and calls list_metadata() with no
filter, and closes it again; the figure is the whole run divided by the row
count.

Beside it, in the same process on the same files:
- h5py + sqlite3 (the reference): h5py opens the array file and sqlite3
  fetches the same 24 columns of every catalog row as tuples;
- h5py + sqlite3 with dicts: the same, plus the feature sets, each row made
  into a dict with the keys and value kinds list_metadata gives (hashes as
  hex text, features as a dict), as a pure-Python store would;
- the floor: sqlite3 alone fetching the columns as tuples.

Run by bench/run (`make bench`).
"""

import datetime as dt
import json
import os
import sqlite3
import tempfile
import time

import h5py
import numpy as np

import kestrelbay as kb
from store_py_bench import best_of, values

T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)

COLUMNS = ("owner_id, owner_type, owner_category, time_series_type, name, data_hash, id, initial_timestamp, "
           "length, resolution, horizon, interval, count, percentiles_json, element_type, element_shape, "
           "timestamps_hash, features_hash, units, quantity_kind, unit_system, time_reference, "
           "component_field, application_data")
CATEGORIES = {0: "Component", 1: "SupplementalAttribute"}
KINDS = {0: "SingleTimeSeries", 1: "NonSequentialTimeSeries", 2: "Deterministic",
         3: "DeterministicSingleTimeSeries", 4: "Probabilistic", 5: "Scenarios", 6: "PersistentTimeSeries"}


def short_series_items(count):
    denver = dt.datetime(2030, 1, 1, tzinfo=__import__("zoneinfo").ZoneInfo("America/Denver"))
    items = []
    for i in range(count):
        start = denver if i % 10 == 0 else T0
        series = kb.SingleTimeSeries(start, "PT1H", np.arange(24, dtype=np.float64) + i, f"load_{i % 4}",
                                     units="MW")
        item = {"owner_id": i // 4, "owner_type": f"Type{i % 20}", "owner_category": kb.OwnerCategory.Component,
                "time_series": series}
        if i % 4 == 3:
            item["features"] = {"scenario": "high", "year": 2030}
        items.append(item)
    return items


def one_year_items(count):
    return [{"owner_id": i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
             "time_series": kb.SingleTimeSeries(T0, "PT1H", values(i, 8760), "load", units="MW")}
            for i in range(count)]


# (label, rows, items, runs)
STORES = (
    ("10,000 short series", 10_000, short_series_items, 7),
    ("2,000 one-year series", 2_000, one_year_items, 31),
)


def build_store(path, items):
    with kb.Store.create(path) as store:
        store.add_time_series_bulk(items)


def kestrelbay_run(path, count):
    with kb.Store.open(path, read_only=True) as store:
        rows = store.list_metadata()
    assert len(rows) == count


def features_by_hash(connection):
    sets = {}
    query = ("SELECT features_hash, key, value_kind, value_int, value_float, value_bool, value_str "
             "FROM feature_sets WHERE features_hash IN (SELECT features_hash FROM time_series_associations)")
    for fh, key, kind, vi, vf, vb, vs in connection.execute(query):
        value = {"int": vi, "float": vf, "bool": bool(vb) if vb is not None else None, "str": vs}[kind]
        sets.setdefault(fh, {})[key] = value
    return sets


def h5py_sqlite_run(path, count):
    with h5py.File(path, "r"):
        connection = sqlite3.connect(f"file:{path}.sqlite?mode=ro", uri=True)
        try:
            sets = features_by_hash(connection)
            rows = []
            for r in connection.execute(f"SELECT {COLUMNS} FROM time_series_associations"):
                rows.append({
                    "owner_id": r[0], "owner_type": r[1], "owner_category": CATEGORIES[r[2]],
                    "time_series_type": KINDS[r[3]], "name": r[4], "data_hash": r[5].hex(), "id": r[6],
                    "initial_timestamp": r[7], "length": r[8], "resolution": r[9], "horizon": r[10],
                    "interval": r[11], "count": r[12],
                    "percentiles": json.loads(r[13]) if r[13] is not None else None,
                    "element_type": r[14], "element_shape": json.loads(r[15]) if r[15] is not None else [],
                    "timestamps": None, "features": dict(sets.get(r[17], {})), "units": r[18],
                    "quantity_kind": r[19], "unit_system": r[20], "time_reference": r[21],
                    "component_field": r[22], "application_data": r[23],
                })
        finally:
            connection.close()
    assert len(rows) == count


def floor_run(path, count):
    connection = sqlite3.connect(f"file:{path}.sqlite?mode=ro", uri=True)
    try:
        rows = connection.execute(f"SELECT {COLUMNS} FROM time_series_associations").fetchall()
    finally:
        connection.close()
    assert len(rows) == count


def h5py_sqlite_tuples_run(path, count):
    with h5py.File(path, "r"):
        floor_run(path, count)


def compare(path, label, count, runs):
    kestrelbay_run(path, count)  # warms the page cache and the module's first-use state
    figures = {}
    print(f"-- {label}")
    for name, run in (("kestrelbay reopen + list_metadata", kestrelbay_run),
                      ("h5py + sqlite3, rows as tuples", h5py_sqlite_tuples_run),
                      ("h5py + sqlite3, rows as dicts", h5py_sqlite_run),
                      ("floor: sqlite3 fetchall of tuples", floor_run)):
        best, median = best_of(runs, lambda: run(path, count))
        figures[name] = best
        print(f"{name}: {best / count * 1e6:.2f} us/row, {best * 1e3:.2f} ms a run "
              f"(median {median / count * 1e6:.2f} us/row), {count} rows, best of {runs}")
    ours = figures["kestrelbay reopen + list_metadata"]
    print(f"kestrelbay over h5py + sqlite3 tuples: {ours / figures['h5py + sqlite3, rows as tuples']:.2f}x "
          f"(target <= 1.0x); over dicts: {ours / figures['h5py + sqlite3, rows as dicts']:.2f}x")


def main():
    print(f"cores: {os.cpu_count()}, load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as tmp:
        for n, (label, count, items, runs) in enumerate(STORES):
            path = os.path.join(tmp, f"listing_{n}.h5")
            build_store(path, items(count))
            compare(path, label, count, runs)


if __name__ == "__main__":
    main()
