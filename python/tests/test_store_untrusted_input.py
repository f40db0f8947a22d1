"""The array file, the catalog and the arguments are untrusted input: damage
or an impossible size is a clear exception, never wrong values, a hang or a
crash."""

import sqlite3
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import IntegrityError, InvalidParameterError, Store, StorageError
from store_support import T0, add, deterministic, hourly, irregular

SINGLE = "time_series/single"
HUGE = 2**40


@pytest.fixture
def made(tmp_path):
    """A closed store: two packed hourly series, an irregular series (with its
    timestamp vector) and a forecast (a standalone dataset)."""
    path = str(tmp_path / "store.h5")
    store = Store.create(path)
    ids = {
        "a": add(store, hourly("a", n=24)),
        "b": add(store, hourly("b", n=24, offset=100.0)),
        "events": add(store, irregular("events")),
        "forecast": add(store, deterministic("forecast")),
    }
    store.close()
    return path, ids


def packed_name(h5):
    return next(n for n in h5[SINGLE] if n.startswith("sts_") and not n.endswith("_h"))


def rewrite(h5, name, data):
    del h5[name]
    h5.create_dataset(name, data=data)


def as_dtype(dtype):
    def damage(h5):
        name = f"{SINGLE}/{packed_name(h5)}"
        rewrite(h5, name, h5[name][()].astype(dtype))
    return damage


def transposed(h5):
    name = f"{SINGLE}/{packed_name(h5)}"
    rewrite(h5, name, np.ascontiguousarray(h5[name][()].T))


def swapped_rows(h5):
    name = f"{SINGLE}/{packed_name(h5)}_h"
    rows = h5[name][()]
    rows[[0, 1]] = rows[[1, 0]]
    h5[name][...] = rows


def changed_byte(h5):
    name = f"{SINGLE}/{packed_name(h5)}"
    data = h5[name][()]
    data[3, 0] += 1.0
    h5[name][...] = data


def huge_companion(h5):
    name = f"{SINGLE}/{packed_name(h5)}_h"
    del h5[name]
    h5.create_dataset(name, shape=(HUGE, 64), dtype="u1", chunks=(1, 64))


def companion_of_rank_one(h5):
    name = f"{SINGLE}/{packed_name(h5)}_h"
    rewrite(h5, name, h5[name][()].reshape(-1))


def standalone_name(h5):
    return next(n for n in h5[SINGLE] if n.startswith("arr_"))


def standalone_as_f32(h5):
    name = f"{SINGLE}/{standalone_name(h5)}"
    rewrite(h5, name, h5[name][()].astype(np.float32))


def standalone_changed_byte(h5):
    name = f"{SINGLE}/{standalone_name(h5)}"
    data = h5[name][()]
    data.flat[0] += 1.0
    h5[name][...] = data


def timestamps_as_f64(h5):
    group = h5["time_series/timestamps"]
    name = next(iter(group))
    rewrite(h5, f"time_series/timestamps/{name}", group[name][()].astype(np.float64))


def timestamps_of_rank_two(h5):
    group = h5["time_series/timestamps"]
    name = next(iter(group))
    rewrite(h5, f"time_series/timestamps/{name}", group[name][()].reshape(1, -1))


# (label, damage, the series read, the words the IntegrityError must hold)
CORRUPTIONS = [
    ("packed rewritten as int32", as_dtype(np.int32), "a", ["sts_f64", "i32"]),
    ("packed rewritten as f32", as_dtype(np.float32), "a", ["sts_f64", "f32"]),
    ("packed transposed", transposed, "a", ["sts_f64", "extents"]),
    ("companion rows swapped", swapped_rows, "a", ["hash check", "column"]),
    ("a byte changed", changed_byte, "a", ["hash check", "sts_f64"]),
    ("standalone rewritten as f32", standalone_as_f32, "forecast", ["stored as f32", "catalog says f64"]),
    ("standalone byte changed", standalone_changed_byte, "forecast", ["hash check", "arr_"]),
    ("timestamp vector as f64", timestamps_as_f64, "events", ["tsv_", "f64"]),
    ("timestamp vector of rank two", timestamps_of_rank_two, "events", ["tsv_", "one axis"]),
]


@pytest.mark.parametrize("label, damage, series, words", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_a_damaged_array_file_reads_as_an_integrity_error(made, label, damage, series, words):
    path, ids = made
    with h5py.File(path, "r+") as h5:
        damage(h5)
    with Store.open(path, read_only=True) as store:
        for read in (lambda: store.read_by_id(ids[series]), lambda: store.read_by_ids([ids[series]])):
            with pytest.raises(IntegrityError) as raised:
                read()
            for word in words:
                assert word in str(raised.value)


@pytest.mark.parametrize("damage, words", [
    (huge_companion, ["_h", "extents", "slots"]),
    (companion_of_rank_one, ["_h", "extents"]),
], ids=["companion of 2**40 rows", "companion of rank one"])
def test_a_companion_of_the_wrong_form_is_refused_at_open(made, damage, words):
    path, _ = made
    with h5py.File(path, "r+") as h5:
        damage(h5)
    with pytest.raises(IntegrityError) as raised:
        Store.open(path, read_only=True)
    for word in words:
        assert word in str(raised.value)


def test_a_swapped_companion_never_yields_the_other_series(made):
    path, ids = made
    with h5py.File(path, "r+") as h5:
        swapped_rows(h5)
    with Store.open(path, read_only=True) as store:
        for name in ("a", "b"):
            with pytest.raises(IntegrityError, match="fails its hash check"):
                store.read_by_id(ids[name])


def test_an_intact_store_reads_back_after_its_checks(made):
    path, ids = made
    with Store.open(path, read_only=True) as store:
        for _ in range(2):  # the second read finds the arrays verified
            assert store.read_by_id(ids["b"]).data.tolist() == [100.0 + i for i in range(24)]
            got = store.read_by_ids([ids["a"], ids["b"], ids["a"]])
            assert [s.data[1] for s in got] == [1.0, 101.0, 1.0]


# ---------------------------------------------------------------------------
# Allocation failures and arguments too large for memory.

OVERSIZED = [
    ("from_values of a zero-stride view",
     lambda store: kb.SingleTimeSeries.from_values(T0, "PT1H", np.broadcast_to(np.float64(0.0), (HUGE,)), "x")),
    ("constructor data of a zero-stride view",
     lambda store: kb.SingleTimeSeries(T0, "PT1H", np.broadcast_to(np.float64(0.0), (HUGE,)), "x")),
    ("read_by_ids of a range", lambda store: store.read_by_ids(range(HUGE))),
    ("list_metadata_by_ids of a range", lambda store: store.list_metadata_by_ids(range(HUGE))),
]


@pytest.mark.parametrize("call", [c[1] for c in OVERSIZED], ids=[c[0] for c in OVERSIZED])
def test_an_argument_too_large_for_memory_fails_fast_with_memory_error(call):
    with Store.create(in_memory=True) as store:
        with pytest.raises(MemoryError, match="cannot fit in"):
            call(store)


# ---------------------------------------------------------------------------
# Feature keys are text of any characters.

def test_feature_keys_with_nul_round_trip_and_filter():
    with Store.create(in_memory=True) as store:
        nul = add(store, hourly("x"), features={"k\x00a": 1})
        plain = add(store, hourly("x"), features={"k": 1})
        assert store.list_metadata_by_ids([nul])[0]["features"] == {"k\x00a": 1}
        assert store.list_metadata_by_ids([plain])[0]["features"] == {"k": 1}
        assert [m["id"] for m in store.list_metadata(features={"k\x00a": 1})] == [nul]
        assert [m["id"] for m in store.list_metadata(features={"k": 1})] == [plain]


# ---------------------------------------------------------------------------
# Clear errors.

HOLDER = textwrap.dedent("""
    import sys, h5py
    f = h5py.File(sys.argv[1], sys.argv[2])
    print("held", flush=True)
    sys.stdin.read()
""")


@pytest.mark.parametrize("mode, read_only", [("r", False), ("r+", True), ("r+", False)],
                         ids=["reader elsewhere, open for writing", "writer elsewhere, open read-only",
                              "writer elsewhere, open for writing"])
def test_a_store_held_by_another_process_is_refused_as_such(made, mode, read_only):
    path, _ = made
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, mode],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises(InvalidParameterError) as raised:
            Store.open(path, read_only=read_only)
        text = str(raised.value)
        assert "could not be opened as an HDF5 file, so whether it is a kestrelbay store is unknown" in text
        assert "another process has it open" in text
    finally:
        holder.communicate("")
    Store.open(path).close()  # free again once the other process is gone


@pytest.mark.parametrize("statement, words", [
    ("UPDATE time_series_associations SET name = CAST(X'61FF' AS TEXT)",
     ["time_series_associations", "name", "UTF-8"]),
    ("UPDATE time_series_associations SET owner_type = CAST(X'FE' AS TEXT)",
     ["time_series_associations", "owner_type", "UTF-8"]),
    ("UPDATE feature_sets SET key = CAST(X'6BFF' AS TEXT)", ["feature_sets", "key", "UTF-8"]),
], ids=["series name", "owner type", "feature key"])
def test_catalog_text_that_is_not_utf8_is_a_storage_error(tmp_path, statement, words):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        add(store, hourly("load"), features={"scenario": 1})
    with sqlite3.connect(path + ".sqlite") as db:
        db.execute(statement)
    db.close()
    with Store.open(path, read_only=True) as store:
        with pytest.raises(StorageError) as raised:
            store.list_metadata()
        for word in words:
            assert word in str(raised.value)


# A catalog row with an instant outside the years 0001 to 9999, as an older
# build wrote it (here written by hand): every call that reaches the row fails
# naming it, every other call works, and verify_integrity reports it.

@pytest.fixture(params=["+10000-01-01T00:00:00+00:00", "-0002-12-31T00:00:00+00:00", "0000-06-01T00:00:00+00:00"],
                ids=["year 10000", "year -2", "year 0"])
def out_of_range(tmp_path, request):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        good = add(store, hourly("good"), features={"scenario": "low"})
        bad = add(store, hourly("bad", offset=5.0), features={"scenario": "high"})
    with sqlite3.connect(path + ".sqlite") as db:
        db.execute("UPDATE time_series_associations SET initial_timestamp = ? WHERE id = ?", (request.param, bad))
    db.close()
    return path, good, bad, request.param


def test_a_row_out_of_range_fails_only_the_calls_that_reach_it(out_of_range):
    path, good, bad, text = out_of_range
    with Store.open(path) as store:
        for call in (store.list_metadata, lambda: store.list_metadata(features={"scenario": "high"}),
                     lambda: store.read_by_id(bad), lambda: store.get_metadata_by_id(bad),
                     lambda: store.list_metadata_by_ids([good, bad]), store.export_time_series_associations_openapi,
                     lambda: store.copy_time_series(bad, 2, "Bus")):
            with pytest.raises(StorageError) as raised:
                call()
            message = str(raised.value)
            assert message.startswith(f"sqlite: catalog row {bad} ('bad', owner 1) cannot be read: ")
            assert f"'{text}' is not an RFC 3339 date-time in the years 0001 to 9999" in message
            assert "remove_by_ids removes it" in message
        # Calls that do not reach the row, filtered by a column or by features.
        assert store.read_by_id(good) == hourly("good")
        assert [m["name"] for m in store.list_metadata(name="good")] == ["good"]
        assert [m["name"] for m in store.list_metadata(features={"scenario": "low"})] == ["good"]
        assert store.get_metadata_by_id(good)["initial_timestamp"] == "2024-01-01T00:00:00+00:00"
        report = store.verify_integrity()
        assert report["ok"] is False
        assert len(report["errors"]) == 1
        assert report["errors"][0].startswith(f"catalog row {bad} ('bad', owner 1) cannot be read: Conversion error "
                                              f"from type Text at index: 7, '{text}' is not an RFC 3339 date-time")
        # The row can still be removed, and the store is sound again.
        assert store.remove_by_ids([bad]) == 1
        assert [m["name"] for m in store.list_metadata()] == ["good"]
        assert store.verify_integrity() == {"ok": True, "errors": []}


def test_a_feature_the_exchange_cannot_carry_is_not_copied(tmp_path):
    path = str(tmp_path / "store.h5")
    with Store.create(path) as store:
        source = add(store, hourly("load"), features={"x": 1.5})
    with sqlite3.connect(path + ".sqlite") as db:
        db.execute("UPDATE feature_sets SET value_float = 9e999")  # infinity, as an older build stored it
    db.close()
    with Store.open(path) as store:
        assert store.get_metadata_by_id(source)["features"] == {"x": float("inf")}
        with pytest.raises(InvalidParameterError) as raised:
            store.copy_time_series(source, 2, "Bus")
        assert str(raised.value).startswith('feature "x" is positive infinity, which the catalog cannot store')
        assert [m["id"] for m in store.list_metadata()] == [source]
