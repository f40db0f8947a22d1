"""Persisting, compaction, the array half's settings, the consistency and
integrity checks, and the printed summary."""

import builtins
import io
import os

import h5py
import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import (
    IntegrityError,
    InvalidParameterError,
    ReadOnlyStoreError,
    Store,
    StoreExistsError,
    TimeSeriesError,
)
from store_support import (HOUR, SUPPLEMENTAL, T0, add, assert_refused_when_closed, deterministic, hourly,
                           irregular, persistent)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.h5")


def names(store):
    return store.list_names()


COMPACT_KEYS = ["slots_reclaimed", "datasets_dropped", "feature_sets_reclaimed", "timestamp_sets_reclaimed",
                "bytes_reclaimed"]


# ---------------------------------------------------------------------------
# persist_to


def test_persist_to_writes_a_copy_and_the_store_stays_on_its_files(path, tmp_path):
    target = str(tmp_path / "copy.h5")
    with Store.create(path) as store:
        add(store, hourly("before"))
        store.set_store_attribute("source", "test")
        assert store.persist_to(target) is None
        add(store, hourly("after", offset=1.0))
        assert repr(store) == f"Store({path}, read_only=False)"
    with Store.open(target) as copy:
        assert names(copy) == ["before"]
        assert copy.get_store_attribute("source") == "test"
        assert copy.verify_integrity() == {"ok": True, "errors": []}
    with Store.open(path) as original:
        assert names(original) == ["after", "before"]
    assert not [f for f in os.listdir(tmp_path) if ".persist-" in f]


def test_persist_to_replaces_an_existing_artifact(path, tmp_path):
    target = str(tmp_path / "old.h5")
    with Store.create(target) as old:
        add(old, hourly("old"))
    memory = Store.create(in_memory=True)
    add(memory, irregular("events"))
    memory.persist_to(tmp_path / "old.h5")  # a path-like
    with Store.open(target) as replaced:
        assert names(replaced) == ["events"]
        [row] = replaced.list_metadata()
        assert replaced.read_by_id(row["id"]) == irregular("events")


def test_persist_to_works_on_a_read_only_store(path, tmp_path):
    with Store.create(path) as store:
        add(store, hourly())
    with Store.open(path, read_only=True) as store:
        store.persist_to(str(tmp_path / "copy.h5"))
    with Store.open(str(tmp_path / "copy.h5")) as copy:
        assert names(copy) == ["load"]


def test_persist_to_its_own_file_flushes(path):
    with Store.create(path) as store:
        add(store, hourly())
        store.persist_to(path)
        assert names(store) == ["load"]
    with Store.open(path) as store:
        assert names(store) == ["load"]


# ---------------------------------------------------------------------------
# persist_catalog and persist_arrays_to


def test_persist_catalog_writes_a_memory_catalog_beside_the_array_file(path):
    with Store.create(path) as store:
        add(store, hourly("first"))
    with Store.open(path, catalog="memory") as store:
        add(store, hourly("second", offset=1.0))
        store.persist_catalog()
        add(store, hourly("third", offset=2.0))  # in memory only
    with Store.open(path) as store:
        assert names(store) == ["first", "second"]
        assert store.verify_integrity()["ok"] is True


# A session with the catalog in memory: what it removes or compacts reaches the
# store's files only with a persist that pairs a new catalog file with them.
MEMORY_SESSIONS = {
    "remove_by_ids": lambda store, ids: store.remove_by_ids([ids["a"], ids["events"]]),
    "remove_by_filter": lambda store, ids: store.remove_by_filter(name="b"),
    "clear_time_series": lambda store, ids: store.clear_time_series(owner_id=4, owner_category=kb.OwnerCategory.Component),
    "compact": lambda store, ids: store.compact(),
    "remove then compact": lambda store, ids: (store.remove_by_ids([ids["a"], ids["events"]]), store.compact()),
}


def stored_content(path):
    """The packed array hashes and the number of timestamp vectors in the array file."""
    with h5py.File(path, "r") as f:
        return set(hash_columns(f)), len(f["time_series/timestamps"])


def contents(store):
    rows = sorted(store.list_metadata(), key=lambda m: m["id"])
    return rows, [store.read_by_id(m["id"]) for m in rows]


@pytest.mark.parametrize("end", ["close", "persist_catalog", "persist_to itself"])
@pytest.mark.parametrize("session", list(MEMORY_SESSIONS))
def test_a_memory_catalog_session_changes_the_files_only_when_persisted(path, session, end):
    with Store.create(path) as store:
        ids = {"a": add(store, hourly("a"), owner_id=1), "b": add(store, hourly("b", offset=1.0), owner_id=2),
               "shares b": add(store, hourly("b", offset=1.0), owner_id=3),
               "events": add(store, irregular("events"), owner_id=4)}
        at_open = contents(store)
    catalog_bytes = open(path + ".sqlite", "rb").read()
    content_at_open = stored_content(path)
    with Store.open(path, catalog="memory") as store:
        MEMORY_SESSIONS[session](store, ids)
        in_session = contents(store)
        named = {m["data_hash"] for m in in_session[0]}
        if end == "persist_catalog":
            store.persist_catalog()
        elif end == "persist_to itself":
            store.persist_to(path)
    if end == "close":
        assert open(path + ".sqlite", "rb").read() == catalog_bytes
        assert stored_content(path) == content_at_open
    else:
        # What the session freed is gone; what stays is named, but for a
        # timestamp vector that only a sweep (clear_time_series, compact) or
        # the rewrite frees.
        arrays, vectors = stored_content(path)
        assert arrays == named & content_at_open[0]
        named_vectors = sum(m["time_series_type"] == "NonSequentialTimeSeries" for m in in_session[0])
        swept = session in ("clear_time_series", "compact", "remove then compact") or end == "persist_to itself"
        assert vectors == named_vectors if swept else vectors >= named_vectors
    expected = at_open if end == "close" else in_session
    for read_only in (False, True):
        with Store.open(path, read_only=read_only) as store:
            assert contents(store) == expected
            assert store.verify_integrity() == {"ok": True, "errors": []}


def test_persist_catalog_with_an_attached_catalog_is_a_flush(path):
    with Store.create(path) as store:
        add(store, hourly())
        assert store.persist_catalog() is None
    with Store.open(path) as store:
        assert names(store) == ["load"]


def test_persist_arrays_to_writes_the_array_half_only(path, tmp_path):
    target = str(tmp_path / "arrays.h5")
    with Store.create(path) as store:
        add(store, hourly())
        [row] = store.list_metadata()
        store.persist_arrays_to(target)
    assert not os.path.exists(target + ".sqlite")
    with h5py.File(target, "r") as f:
        dataset, column = hash_columns(f)[row["data_hash"]]
        assert f[dataset][:, column].tolist() == list(range(24))
        assert len(f.attrs["catalog_generation"]) == 32
    with Store.open_without_catalog(target) as arrays:
        assert arrays.is_empty()


def test_persist_arrays_to_refusals(path, tmp_path):
    target = str(tmp_path / "taken.h5")
    with open(target, "wb") as f:
        f.write(b"array")
    with open(target + ".sqlite", "wb") as f:
        f.write(b"SQLite format 3\x00catalog")
    with Store.create(path) as store:
        with pytest.raises(InvalidParameterError) as raised:
            store.persist_arrays_to(path)
        assert str(raised.value) == "cannot persist a store's arrays onto its own array file"
        with pytest.raises(StoreExistsError):
            store.persist_arrays_to(target)
    assert open(target, "rb").read() == b"array"
    assert open(target + ".sqlite", "rb").read() == b"SQLite format 3\x00catalog"


def test_persist_catalog_refusals(path):
    memory = Store.create(in_memory=True)
    with pytest.raises(InvalidParameterError) as raised:
        memory.persist_catalog()
    assert str(raised.value) == "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to"
    Store.create(path).close()
    with Store.open(path, read_only=True) as store:
        with pytest.raises(ReadOnlyStoreError) as raised:
            store.persist_catalog()
        assert str(raised.value) == "store is read-only"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, t: s.persist_to(t), "cannot persist while a transaction is open; commit or roll back first"),
        (lambda s, t: s.persist_arrays_to(t), "cannot persist while a transaction is open; commit or roll back first"),
        (lambda s, t: s.persist_catalog(),
         "cannot persist the catalog while a transaction is open; commit or roll back first"),
        (lambda s, t: s.compact(), "cannot compact while a transaction is open; commit or roll back first"),
    ],
    ids=["persist_to", "persist_arrays_to", "persist_catalog", "compact"],
)
def test_refused_inside_a_transaction(path, tmp_path, call, message):
    with Store.create(path) as store:
        with store.transaction():
            add(store, hourly())
            with pytest.raises(InvalidParameterError) as raised:
                call(store, str(tmp_path / "other.h5"))
            assert str(raised.value) == message
            assert store.in_transaction
        assert names(store) == ["load"]
    assert not os.path.exists(tmp_path / "other.h5")


@pytest.mark.parametrize("method", ["persist_to", "persist_arrays_to"])
def test_path_argument_is_converted_before_the_open_check(method):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(TypeError) as raised:
        getattr(store, method)(3)
    assert raised.value.__notes__ == ["while processing 'path'"]


# ---------------------------------------------------------------------------
# compact


@pytest.mark.parametrize("in_memory", [True, False], ids=["in memory", "on disk"])
def test_compact_reports_five_int_counters(path, in_memory):
    store = Store.create(in_memory=True) if in_memory else Store.create(path)
    report = store.compact()
    assert list(report) == COMPACT_KEYS
    assert all(type(v) is int for v in report.values())
    if in_memory:
        assert report == dict.fromkeys(COMPACT_KEYS, 0)


def test_compact_reclaims_what_removals_left_behind(path, tmp_path):
    with Store.create(path) as store:
        kept = add(store, hourly("kept"))
        # A packed dataset of their own, left without a live slot.
        gone = [add(store, hourly(f"gone{i}", n=48, offset=float(i + 1)), features={"i": i}) for i in range(3)]
        add(store, irregular("events"))
        add(store, deterministic("forecast"))
        store.remove_by_ids(gone)
        store.remove_by_filter(name="events")
        store.remove_by_filter(name="forecast")
        report = store.compact()
        assert report["feature_sets_reclaimed"] == 3
        assert report["datasets_dropped"] >= 1
        assert report["bytes_reclaimed"] > 0
        assert report["slots_reclaimed"] >= 3  # free slots before the rewrite, capacity included
        assert store.read_by_id(kept) == hourly("kept")
        assert store.verify_integrity() == {"ok": True, "errors": []}
        again = store.compact()
        assert (again["feature_sets_reclaimed"], again["timestamp_sets_reclaimed"], again["datasets_dropped"]) == (0, 0, 0)
    assert not [f for f in os.listdir(tmp_path) if ".repack-" in f]
    with Store.open(path) as store:
        assert store.read_by_id(kept) == hourly("kept")


def test_slots_reclaimed_in_memory_counts_the_arrays_removed_since_the_last_compaction():
    store = Store.create(in_memory=True)
    ids = [add(store, hourly(f"s{i}", offset=float(i))) for i in range(3)]
    store.remove_by_ids(ids[:2])
    assert store.compact()["slots_reclaimed"] == 2
    assert store.compact()["slots_reclaimed"] == 0
    assert store.read_by_id(ids[2]) == hourly("s2", offset=2.0)


def test_slots_reclaimed_on_disk_counts_the_free_capacity_before_the_rewrite(path):
    with Store.create(path) as store:
        kept = add(store, hourly())
        # Nothing was removed, but the packed dataset was made wider than one column.
        assert store.compact()["slots_reclaimed"] > 0
        # The rewrite sized it to what it holds.
        assert store.compact()["slots_reclaimed"] == 0
        assert store.read_by_id(kept) == hourly()


def test_compact_is_refused_on_a_read_only_store(path):
    Store.create(path).close()
    with Store.open(path, read_only=True) as store:
        with pytest.raises(ReadOnlyStoreError) as raised:
            store.compact()
        assert str(raised.value) == "store is read-only"


# ---------------------------------------------------------------------------
# get_compression and write_buffer_bytes

NONE = {"compression": "none", "level": 0, "shuffle": False}


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, {"compression": "deflate", "level": 3, "shuffle": True}),
        ({"compression_level": 7, "shuffle": False}, {"compression": "deflate", "level": 7, "shuffle": False}),
        ({"compression": "none"}, NONE),
    ],
)
def test_compression_of_a_store_on_disk_survives_reopening(path, options, expected):
    with Store.create(path, **options) as store:
        assert store.get_compression() == expected
    with Store.open(path, read_only=True) as store:
        assert store.get_compression() == expected
        assert list(store.get_compression()) == ["compression", "level", "shuffle"]


def test_an_in_memory_store_reports_no_compression():
    assert Store.create(in_memory=True, compression_level=9, shuffle=False).get_compression() == NONE


def test_write_buffer_bytes_is_per_handle(path):
    with Store.create(path) as store:
        assert store.write_buffer_bytes == 134217728
        store.write_buffer_bytes = 4096
        assert store.write_buffer_bytes == 4096
        with pytest.raises(InvalidParameterError) as raised:
            store.write_buffer_bytes = 0
        assert str(raised.value) == "write_buffer_bytes must be greater than zero"
        assert store.write_buffer_bytes == 4096
        with pytest.raises(AttributeError):
            del store.write_buffer_bytes
    with Store.open(path) as store:
        assert store.write_buffer_bytes == 134217728


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError),
                                          (1.0, TypeError)])
def test_write_buffer_bytes_value_is_converted_first(value, error):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(error) as raised:
        store.write_buffer_bytes = value
    assert raised.value.__notes__ == ["while processing 'bytes'"]


def test_lowering_the_budget_inside_a_transaction_keeps_the_buffered_series(path):
    with Store.create(path) as store:
        with store.transaction():
            ids = store.add_time_series_bulk([
                {"owner_id": i, "owner_type": "Load", "owner_category": kb.OwnerCategory.Component,
                 "time_series": hourly("load", offset=float(i))} for i in range(50)])
            store.write_buffer_bytes = 1
        assert store.read_by_id(ids[17]) == hourly("load", offset=17.0)
    with Store.open(path) as store:
        assert store.read_by_id(ids[49]) == hourly("load", offset=49.0)
        assert store.verify_integrity()["ok"] is True


# ---------------------------------------------------------------------------
# check_static_consistency


def test_static_grids_per_resolution():
    store = Store.create(in_memory=True)
    assert store.check_static_consistency() == []
    add(store, hourly("a"), owner_id=1)
    add(store, hourly("b"), owner_id=2, category=SUPPLEMENTAL)
    add(store, kb.SingleTimeSeries(T0, "PT15M", np.arange(96.0), "q"))
    add(store, kb.SingleTimeSeries(T0 + 0.25 * HOUR, "P1D", np.arange(3.0), "d"))
    add(store, irregular())
    add(store, deterministic())
    grids = store.check_static_consistency()
    assert grids == [
        {"resolution": "P1D", "initial_timestamp": "2024-01-01T00:15:00+00:00", "length": 3},
        {"resolution": "PT15M", "initial_timestamp": "2024-01-01T00:00:00+00:00", "length": 96},
        {"resolution": "PT1H", "initial_timestamp": "2024-01-01T00:00:00+00:00", "length": 24},
    ]
    assert store.check_static_consistency("PT1H") == grids[2:]
    assert store.check_static_consistency(resolution=0.25 * HOUR) == grids[1:2]
    assert store.check_static_consistency("PT5M") == []


def test_diverging_grids_raise():
    store = Store.create(in_memory=True)
    add(store, hourly("a", n=24))
    add(store, hourly("b", n=48, start=T0 + HOUR / 4))
    add(store, kb.SingleTimeSeries(T0, "PT15M", np.arange(4.0), "q"))
    with pytest.raises(IntegrityError) as raised:
        store.check_static_consistency()
    assert str(raised.value) == (
        "SingleTimeSeries at resolution PT1H have more than one (initial_timestamp, length) pair: "
        "(2024-01-01 00:00:00 UTC, 24) vs (2024-01-01 00:15:00 UTC, 48)")
    assert len(store.check_static_consistency("PT15M")) == 1


@pytest.mark.parametrize("resolution, error", [("hourly", InvalidParameterError), (3, TypeError)])
def test_resolution_argument_is_converted_before_the_open_check(resolution, error):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(error):
        store.check_static_consistency(resolution)


# ---------------------------------------------------------------------------
# verify_integrity


def hash_columns(f):
    """Maps each packed array's hash to (dataset path, column)."""
    found = {}
    group = f["time_series/single"]
    for name in group:
        if name.endswith("_h"):
            for column, row in enumerate(group[name][:]):
                text = bytes(row).decode()
                if text.strip("\0"):
                    found[text] = (f"time_series/single/{name[:-2]}", column)
    return found


@pytest.fixture
def filed(path):
    """A store on disk with two packed series, a standalone array and a timestamp vector."""
    with Store.create(path) as store:
        add(store, hourly("a"), owner_id=1)
        add(store, hourly("a"), owner_id=2)  # shares the first array
        add(store, hourly("b", offset=1.0))
        add(store, irregular("events"))
        meta = {m["name"]: m for m in store.list_metadata()}
    return path, meta


def test_a_sound_store_verifies(filed):
    path, _ = filed
    with Store.open(path, read_only=True) as store:
        assert store.verify_integrity() == {"ok": True, "errors": []}
    assert Store.create(in_memory=True).verify_integrity() == {"ok": True, "errors": []}


def test_altered_array_bytes_are_a_hash_mismatch(filed):
    path, meta = filed
    stored = meta["a"]["data_hash"]
    with h5py.File(path, "r+") as f:
        dataset, column = hash_columns(f)[stored]
        f[dataset][5, column] = 1234.5
    with Store.open(path) as store:
        report = store.verify_integrity()
        assert report["ok"] is False
        [line] = report["errors"]
        assert line.startswith(f"hash mismatch: stored={stored} computed=")
        computed = line.rsplit("=", 1)[1]
        assert len(computed) == 64 and computed != stored


def test_a_missing_array_is_a_dangling_reference(filed):
    path, meta = filed
    stored = meta["events"]["data_hash"]
    with h5py.File(path, "r+") as f:
        del f[f"time_series/single/arr_{stored}"]
    with Store.open(path) as store:
        assert store.verify_integrity() == {"ok": False, "errors": [
            f"dangling reference: the catalog references array {stored} but the array file does not hold it"]}


def test_timestamp_vector_damage(filed):
    path, meta = filed
    with h5py.File(path, "r+") as f:
        [name] = list(f["time_series/timestamps"])
        stored = name.removeprefix("tsv_")
        f[f"time_series/timestamps/{name}"][1] += 1
    with Store.open(path) as store:
        [line] = store.verify_integrity()["errors"]
        assert line.startswith(f"timestamp vector hash mismatch: stored={stored} computed=")
    with h5py.File(path, "r+") as f:
        del f[f"time_series/timestamps/{name}"]
    with Store.open(path) as store:
        assert store.verify_integrity()["errors"] == [
            f"dangling reference: the catalog references timestamp vector {stored} but the array file does not "
            "hold it"]


def test_removed_series_awaiting_compaction_are_not_reported(path):
    with Store.create(path) as store:
        ids = [add(store, hourly(f"s{i}", offset=float(i))) for i in range(3)]
        with store.transaction():
            store.remove_by_ids(ids[:2])
            assert store.verify_integrity() == {"ok": True, "errors": []}
        assert store.verify_integrity() == {"ok": True, "errors": []}


# ---------------------------------------------------------------------------
# show

EMPTY_SUMMARY = ("Time series: none\n"
                 "Owners with time series: 0 components, 0 supplemental attributes\n"
                 "Supplemental attribute attachments: 0\n"
                 "Parent/child edges: 0\n")


def shown(store):
    buffer = io.StringIO()
    assert store.show(file=buffer) is None
    return buffer.getvalue()


def test_show_of_a_small_store_on_disk(path, capsys):
    with Store.create(path) as store:
        add(store, deterministic("f"), owner_id=1)
        add(store, hourly("a"), owner_id=1)
        add(store, hourly("a"), owner_id=2)
        add(store, persistent(), owner_id=3, owner_type="Outage", category=SUPPLEMENTAL)
        store.add_supplemental_attribute_association(kb.SupplementalAttributeAssociation(1, "Gen", 3, "Outage"))
        store.add_parent_child_associations([kb.ParentChildAssociation(1, "Bus", 2, "Gen"),
                                             kb.ParentChildAssociation(1, "Bus", 3, "Gen")])
        store.show()
    assert capsys.readouterr().out == (
        f"Store: {path} (read-write)\n"
        "Time series: 4 associations over 3 distinct arrays\n"
        "  SingleTimeSeries      2\n"
        "  PersistentTimeSeries  1\n"
        "  Deterministic         1\n"
        "Owners with time series: 2 components, 1 supplemental attribute\n"
        "Supplemental attribute attachments: 1\n"
        "Parent/child edges: 2\n")


def test_show_of_an_empty_and_a_read_only_store(path, capsys):
    assert shown(Store.create(in_memory=True)) == "Store: in-memory (read-write)\n" + EMPTY_SUMMARY
    Store.create(path).close()
    with Store.open(path, read_only=True) as store:
        assert shown(store) == f"Store: {path} (read-only)\n" + EMPTY_SUMMARY
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "build, line",
    [
        (lambda s: add(s, hourly()), "Time series: 1 association over 1 distinct array"),
        (lambda s: [add(s, hourly(), owner_id=i) for i in (1, 2)], "Time series: 2 associations over 1 distinct array"),
    ],
)
def test_show_plurals(build, line):
    store = Store.create(in_memory=True)
    build(store)
    assert shown(store).splitlines()[1] == line


def test_show_pads_names_and_counts():
    store = Store.create(in_memory=True)
    store.add_time_series_bulk([{"owner_id": i, "owner_type": "G", "owner_category": kb.OwnerCategory.Component,
                                 "time_series": deterministic()} for i in range(5)])
    store.add_time_series_bulk([{"owner_id": i, "owner_type": "G", "owner_category": kb.OwnerCategory.Component,
                                 "time_series": hourly()} for i in range(1234)])
    assert shown(store).splitlines()[1:4] == [
        "Time series: 1239 associations over 2 distinct arrays",
        "  SingleTimeSeries  1234",
        "  Deterministic        5",
    ]


def test_show_calls_the_current_print_once(monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: calls.append((args, kwargs)))
    store = Store.create(in_memory=True)
    store.show()
    buffer = io.StringIO()
    store.show(file=buffer)
    store.show(file=None)
    assert calls == [((f"Store: in-memory (read-write)\n{EMPTY_SUMMARY[:-1]}",), {}),
                     ((f"Store: in-memory (read-write)\n{EMPTY_SUMMARY[:-1]}",), {"file": buffer}),
                     ((f"Store: in-memory (read-write)\n{EMPTY_SUMMARY[:-1]}",), {})]


def test_show_errors(capsys):
    store = Store.create(in_memory=True)
    with pytest.raises(AttributeError):
        store.show(file=object())
    with pytest.raises(TypeError):
        store.show(io.StringIO())  # keyword-only
    store.close()
    with pytest.raises(TimeSeriesError) as raised:
        store.show()
    assert str(raised.value) == "store is closed"
    assert capsys.readouterr().out == ""


def test_a_file_that_calls_back_into_the_store():
    store = Store.create(in_memory=True)
    seen = []

    class Echo(io.StringIO):
        def write(self, text):
            seen.append(store.is_empty())
            with pytest.raises(RuntimeError) as raised:
                store.close()
            seen.append(str(raised.value))
            return super().write(text)

    store.show(file=Echo())
    assert seen[:2] == [True, "Already borrowed"]


# ---------------------------------------------------------------------------
# Closed stores

CLOSED_CALLS = {
    "persist_to": lambda s: s.persist_to("x.h5"),
    "persist_catalog": lambda s: s.persist_catalog(),
    "persist_arrays_to": lambda s: s.persist_arrays_to("x.h5"),
    "compact": lambda s: s.compact(),
    "get_compression": lambda s: s.get_compression(),
    "write_buffer_bytes": lambda s: s.write_buffer_bytes,
    "write_buffer_bytes =": lambda s: setattr(s, "write_buffer_bytes", 0),
    "check_static_consistency": lambda s: s.check_static_consistency("PT1H"),
    "verify_integrity": lambda s: s.verify_integrity(),
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_a_closed_store_refuses(call):
    assert_refused_when_closed(call)
