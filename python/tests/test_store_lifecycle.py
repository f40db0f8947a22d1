"""The Store handle: constructors, closing, the context manager, repr, the
properties, flush, and the checks every method makes in their fixed order."""

import gc
import os
import pathlib
import sqlite3
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import InvalidParameterError, StorageError, Store, TimeSeriesError
from store_support import (
    COMPONENT,
    HOUR,
    T0,
    CallbackIndex,
    add,
    deterministic,
    hourly,
    irregular,
    persistent,
    run_in_thread,
)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "system.h5")


def notes(error):
    return getattr(error, "__notes__", [])


# ---------------------------------------------------------------------------
# Constructors


def test_create_in_memory_touches_no_file_and_ignores_a_path(tmp_path):
    store = Store.create(str(tmp_path / "ignored.h5"), in_memory=True)
    assert repr(store) == "Store(in-memory, read_only=False)"
    assert store.catalog == "memory"
    assert store.read_only is False
    assert list(tmp_path.iterdir()) == []
    assert store.is_empty()


@pytest.mark.parametrize(
    "catalog, files, mode",
    [
        (None, {"system.h5", "system.h5.sqlite"}, "attached"),
        ("attached", {"system.h5", "system.h5.sqlite"}, "attached"),
        ("memory", {"system.h5"}, "memory"),
    ],
)
def test_create_on_disk(tmp_path, catalog, files, mode):
    target = tmp_path / "system.h5"
    store = Store.create(target, catalog=catalog)  # a pathlib.Path serves as well as a str
    assert repr(store) == f"Store({target}, read_only=False)"
    assert store.catalog == mode
    assert {p.name for p in tmp_path.iterdir()} >= files
    assert not (mode == "memory" and (tmp_path / "system.h5.sqlite").exists())
    store.close()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: Store.create(in_memory=True, catalog="attached"), InvalidParameterError,
         "an in-memory store has no file for CatalogMode::Attached to sit beside"),
        (lambda p: Store.create(), InvalidParameterError, "path is required when in_memory=false"),
        (lambda p: Store.create(overwrite=True), InvalidParameterError, "path is required when in_memory=False"),
        (lambda p: Store.create(p, in_memory=True, overwrite=True), InvalidParameterError,
         "overwrite=True is meaningless for an in-memory store: there is no artifact to replace"),
        (lambda p: Store.create(p, compression="Deflate"), InvalidParameterError,
         "unknown compression 'Deflate', expected 'deflate' or 'none'"),
        (lambda p: Store.create(p, compression="zstd", overwrite=True), InvalidParameterError,
         "unknown compression 'zstd', expected 'deflate' or 'none'"),
        (lambda p: Store.create(p, compression_level=10), InvalidParameterError,
         "deflate compression level must be 0-9, got 10"),
        (lambda p: Store.create(in_memory=True, compression_level=10), InvalidParameterError,
         "deflate compression level must be 0-9, got 10"),
        (lambda p: Store.create(p, catalog="Memory"), InvalidParameterError,
         "unknown catalog 'Memory', expected 'attached' or 'memory'"),
    ],
)
def test_create_refusals_touch_nothing(tmp_path, path, call, error, message):
    with pytest.raises(error) as raised:
        call(path)
    assert str(raised.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("level", [-1, 256])
def test_compression_level_outside_a_byte_fails_in_conversion(level):
    with pytest.raises(OverflowError) as raised:
        Store.create(in_memory=True, compression_level=level)
    assert notes(raised.value) == ["while processing 'compression_level'"]


def test_no_compression_ignores_the_level(path):
    Store.create(path, compression="none", compression_level=200).close()
    assert os.path.exists(path)


@pytest.mark.parametrize(
    "keywords, error, message, note",
    [
        ({"catalog": None}, TypeError, "'None' is not an instance of 'str'", ["while processing 'catalog'"]),
        ({"catalog": "Memory"}, InvalidParameterError, "unknown catalog 'Memory', expected 'attached' or 'memory'", []),
        ({"read_only": None}, TypeError, None, ["while processing 'read_only'"]),
    ],
)
def test_open_argument_refusals(path, keywords, error, message, note):
    Store.create(path).close()
    with pytest.raises(error) as raised:
        Store.open(path, **keywords)
    if message is not None:
        assert str(raised.value) == message
    assert notes(raised.value) == note


@pytest.mark.parametrize("bad", [None, 3, b"system.h5"])
def test_paths_must_be_str_or_path_like(bad):
    with pytest.raises(TypeError) as raised:
        Store.open(bad)
    assert notes(raised.value) == ["while processing 'path'"]


def test_open_missing_store_is_an_io_error(path):
    with pytest.raises(kb.IoError):
        Store.open(path)


def test_create_over_an_existing_store(path):
    with Store.create(path) as store:
        add(store, hourly())
    with pytest.raises(kb.StoreExistsError):
        Store.create(path)
    with Store.create(path, overwrite=True) as store:
        assert store.is_empty()


def test_overwrite_checks_its_arguments_before_discarding_the_old_store(path):
    with Store.create(path) as store:
        series_id = add(store, hourly())
    with pytest.raises(InvalidParameterError, match="deflate compression level must be 0-9, got 12"):
        Store.create(path, overwrite=True, compression_level=12)
    with pytest.raises(InvalidParameterError, match="unknown catalog"):
        Store.create(path, overwrite=True, catalog="disk")
    with Store.open(path) as store:
        assert store.read_by_id(series_id) == hourly()


def test_a_path_open_in_this_process_cannot_be_opened_again(path):
    first = Store.create(path)
    for again in (lambda: Store.open(path), lambda: Store.open(path, read_only=True),
                  lambda: Store.create(path, overwrite=True)):
        with pytest.raises(TimeSeriesError) as raised:
            again()
        assert type(raised.value) is TimeSeriesError
    first.close()
    Store.open(path).close()


def test_open_copy_copies_both_halves_and_leaves_the_source_alone(tmp_path, path):
    dest = str(tmp_path / "copy.h5")
    with Store.create(path) as store:
        series_id = add(store, hourly())
    with Store.open_copy(path, dest) as copy:
        assert repr(copy) == f"Store({dest}, read_only=False)"
        add(copy, hourly("other"))
        assert copy.read_by_id(series_id) == hourly()
        assert len(copy.list_metadata()) == 2
    with Store.open(path, read_only=True) as store:
        assert store.list_names() == ["load"]
    with pytest.raises(kb.StoreExistsError):
        Store.open_copy(path, dest)


@pytest.mark.parametrize("holds", ["nothing", "an interrupted make's claim"])
def test_open_copy_of_no_store_names_the_source_and_what_it_holds(tmp_path, holds):
    source = tmp_path / "u.h5"
    if holds != "nothing":
        (tmp_path / "u.h5.sqlite").write_bytes(b"")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(kb.IoError) as raised:
        Store.open_copy(str(source), str(tmp_path / "copy.h5"))
    message = str(raised.value)
    assert message.startswith(f"cannot copy the store at {source}: no array file is there: "
                              "No such file or directory"), message
    assert ".persist-" not in message, message
    assert ("was interrupted before it made the store, and left only its claim" in message) == \
        (holds != "nothing"), message
    assert sorted(os.listdir(tmp_path)) == before


def test_open_without_catalog_holds_arrays_and_no_rows(path):
    with Store.create(path) as store:
        add(store, hourly())
    os.remove(path + ".sqlite")
    with Store.open_without_catalog(path) as store:
        assert repr(store) == f"Store({path}, read_only=False)"
        assert store.is_empty()
    # The kind's own words, naming the catalog.
    with pytest.raises(kb.StoreExistsError) as raised:
        Store.open_without_catalog(path)
    assert str(raised.value) == (
        f"a store already exists at {path}.sqlite; creating one there would discard its arrays while "
        "leaving its catalog in place, which reopens as a store whose every array is missing. Open it "
        "instead, or create it with the explicit replacing form if you meant to discard it")


def test_store_cannot_be_instantiated_or_subclassed():
    with pytest.raises(TypeError):
        Store()
    with pytest.raises(TypeError):
        type("Mine", (Store,), {})
    assert Store.__doc__ is None


# ---------------------------------------------------------------------------
# Closing and the closed state


def test_close_and_the_members_that_still_work():
    store = Store.create(in_memory=True)
    assert store.close() is None
    assert store.close() is None
    assert repr(store) == "Store(in-memory, read_only=False, closed)"
    assert store.read_only is False
    assert store.__exit__(None, None, None) is False
    with store as entered:
        assert entered is store
    assert type(store.transaction()) is kb.Transaction


CLOSED_CALLS = {
    "flush": lambda s: s.flush(),
    "catalog": lambda s: s.catalog,
    "in_transaction": lambda s: s.in_transaction,
    "begin_transaction": lambda s: s.begin_transaction(),
    "commit_transaction": lambda s: s.commit_transaction(),
    "rollback_transaction": lambda s: s.rollback_transaction(),
    "transaction().__enter__": lambda s: s.transaction().__enter__(),
    "add_time_series": lambda s: add(s, hourly()),
    "add_time_series_bulk": lambda s: s.add_time_series_bulk([]),
    "copy_time_series": lambda s: s.copy_time_series(1, 2, "Bus"),
    "read_by_id": lambda s: s.read_by_id(1),
    "read_by_id with one owner keyword": lambda s: s.read_by_id(1, owner_id=1),
    "read_by_ids": lambda s: s.read_by_ids([1]),
    "read_by_ids_range": lambda s: s.read_by_ids_range([1], (T0, T0 + HOUR)),
    "get_metadata_by_id": lambda s: s.get_metadata_by_id(1),
    "list_metadata_by_ids": lambda s: s.list_metadata_by_ids([1]),
    "association_exists": lambda s: s.association_exists(1),
    "get_array_by_hash": lambda s: s.get_array_by_hash("ab" * 32),
    "list_metadata": lambda s: s.list_metadata(name="load"),
    "list_names": lambda s: s.list_names(),
    "list_owner_types": lambda s: s.list_owner_types(),
    "has_any_time_series": lambda s: s.has_any_time_series(),
    "list_owner_ids": lambda s: s.list_owner_ids(COMPONENT),
    "is_empty": lambda s: s.is_empty(),
    "remove_by_ids": lambda s: s.remove_by_ids([1]),
    "remove_by_filter": lambda s: s.remove_by_filter(),
    "clear_time_series": lambda s: s.clear_time_series(),
    "replace_owner": lambda s: s.replace_owner(1, 2, COMPONENT),
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_every_other_member_refuses_a_closed_store(call):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(TimeSeriesError) as raised:
        call(store)
    assert type(raised.value) is TimeSeriesError
    assert str(raised.value) == "store is closed"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.add_time_series("one", "Generator", COMPONENT, hourly()), TypeError, None),
        (lambda s: s.add_time_series_bulk([{"owner_id": 1}]), InvalidParameterError, None),
        (lambda s: s.read_by_id(1, len=-1), OverflowError, None),
        (lambda s: s.read_by_ids(["1"]), TypeError, None),
        (lambda s: s.copy_time_series(1, 2, 3), TypeError, None),
        (lambda s: s.replace_owner(1, 2, 0), TypeError, None),
        (lambda s: s.list_owner_ids(COMPONENT, resolution="hourly"), InvalidParameterError, None),
        (lambda s: s.list_metadata(time_series_type=3), TypeError, None),
        (lambda s: s.list_names(length=-1), OverflowError, None),
        (lambda s: s.remove_by_ids([1], owner_id=1), InvalidParameterError,
         "remove_by_ids requires both owner_id and owner_category, or neither"),
        (lambda s: s.clear_time_series(owner_category=COMPONENT), InvalidParameterError,
         "clear_time_series requires both owner_id and owner_category, or neither"),
        (lambda s: s.read_by_ids_range([1], (T0, T0.replace(tzinfo=None))), InvalidParameterError, None),
        (lambda s: s.get_array_by_hash("ab"), InvalidParameterError, "data_hash must be a 64-character hex string"),
    ],
)
def test_argument_conversion_comes_before_the_open_check(call, error, message):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(error) as raised:
        call(store)
    assert str(raised.value) != "store is closed"
    if message is not None:
        assert str(raised.value) == message


def test_with_block_closes_and_lets_the_exception_through(path):
    Store.create(path).close()
    opened = Store.open(path)
    with pytest.raises(ZeroDivisionError):
        with opened as store:
            assert store is opened
            1 / 0
    assert repr(opened) == f"Store({path}, read_only=False, closed)"
    Store.open(path).close()


def test_closing_abandons_an_open_transaction(path):
    store = Store.create(path)
    kept = add(store, hourly("kept"))
    store.begin_transaction()
    add(store, hourly("abandoned"))
    store.close()
    with Store.open(path) as store:
        assert store.list_names() == ["kept"]
        assert store.read_by_id(kept) == hourly("kept")


# ---------------------------------------------------------------------------
# Threads


THREAD_CALLS = {
    "close": lambda s: s.close(),
    "__exit__": lambda s: s.__exit__(None, None, None),
    "repr": lambda s: repr(s),
    "read_only": lambda s: s.read_only,
    "catalog": lambda s: s.catalog,
    "flush": lambda s: s.flush(),
    "in_transaction": lambda s: s.in_transaction,
    "begin_transaction": lambda s: s.begin_transaction(),
    "add_time_series": lambda s: add(s, hourly("elsewhere")),
    "add_time_series with a bad argument": lambda s: s.add_time_series("x", 1, 2, 3),
    "read_by_id": lambda s: s.read_by_id(1),
    "list_metadata": lambda s: s.list_metadata(),
    "is_empty": lambda s: s.is_empty(),
    "remove_by_ids": lambda s: s.remove_by_ids([1]),
}


@pytest.mark.parametrize("call", THREAD_CALLS.values(), ids=THREAD_CALLS.keys())
def test_a_foreign_thread_is_refused_with_an_exception_that_is_no_exception(call):
    store = Store.create(in_memory=True)
    series_id = add(store, hourly())
    kind, error = run_in_thread(lambda: call(store))
    assert kind == "raised"
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert "PyStore is unsendable, but sent to another thread" in str(error)
    # The refused call did nothing, conversions included.
    assert repr(store) == "Store(in-memory, read_only=False)"
    assert store.in_transaction is False
    assert store.list_names() == ["load"]
    assert store.read_by_id(series_id) == hourly()


def test_argument_parsing_comes_before_the_thread_check():
    store = Store.create(in_memory=True)
    kind, error = run_in_thread(lambda: store.list_names(colour="blue"))
    assert kind == "raised"
    assert type(error) is TypeError
    assert "unexpected keyword argument 'colour'" in str(error)


def test_enter_and_transaction_need_no_thread_check():
    store = Store.create(in_memory=True)
    assert run_in_thread(lambda: store.__enter__()) == ("ok", store)
    # The Transaction is bound to the thread that made it, and dies there.
    assert run_in_thread(lambda: type(store.transaction())) == ("ok", kb.Transaction)


def test_dropping_the_last_reference_on_another_thread_keeps_the_store_open(path, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(str(report.exc_value)))
    holder = [Store.create(path)]

    def drop():
        holder.pop()
        gc.collect()

    run_in_thread(drop)
    assert any("PyStore is unsendable, but is being dropped on another thread" in r for r in reports)
    # The engine store was never released, so its path stays registered.
    with pytest.raises(TimeSeriesError):
        Store.open(path)


# ---------------------------------------------------------------------------
# Borrows: calls made back into the store while one of its methods runs


def test_a_shared_call_inside_an_exclusive_one_is_refused():
    store = Store.create(in_memory=True)
    owner = CallbackIndex(1, lambda: store.list_names())
    with pytest.raises(RuntimeError) as raised:
        store.add_time_series(owner, "Generator", COMPONENT, hourly())
    assert str(raised.value) == "Already mutably borrowed"
    assert notes(raised.value) == ["while processing 'owner_id'"]
    assert store.is_empty()


def test_an_exclusive_call_inside_a_shared_one_is_refused():
    store = Store.create(in_memory=True)
    series_id = add(store, hourly())
    with pytest.raises(RuntimeError) as raised:
        store.read_by_id(CallbackIndex(series_id, store.close))
    assert str(raised.value) == "Already borrowed"
    assert repr(store) == "Store(in-memory, read_only=False)"


def test_shared_calls_nest():
    store = Store.create(in_memory=True)
    series_id = add(store, hourly())
    seen = []
    assert store.read_by_id(CallbackIndex(series_id, lambda: seen.append(store.list_names()))) == hourly()
    assert seen == [["load"]]


def test_the_borrow_is_released_after_a_failed_call():
    store = Store.create(in_memory=True)
    with pytest.raises(kb.NotFoundError):
        store.read_by_id(99)
    with pytest.raises(InvalidParameterError):
        add(store, "not a series")
    store.close()
    assert repr(store).endswith(", closed)")


# ---------------------------------------------------------------------------
# flush and read-only stores


def test_flush_truncates_the_log_outside_a_transaction_only(path):
    store = Store.create(path)
    add(store, hourly())
    wal = path + ".sqlite-wal"
    assert os.path.getsize(wal) > 0
    assert store.flush() is None
    assert os.path.getsize(wal) == 0
    store.begin_transaction()
    add(store, hourly("inside"))
    assert store.flush() is None
    assert store.in_transaction
    store.commit_transaction()
    store.close()
    with Store.open(path) as store:
        assert store.list_names() == ["inside", "load"]


READ_ONLY_WRITES = {
    "add_time_series": lambda s: add(s, hourly("new")),
    "add_time_series_bulk of nothing": lambda s: s.add_time_series_bulk([]),
    "copy_time_series": lambda s: s.copy_time_series(s.list_metadata()[0]["id"], 9, "Bus"),
    "remove_by_ids": lambda s: s.remove_by_ids([s.list_metadata()[0]["id"]]),
    "remove_by_filter": lambda s: s.remove_by_filter(name="nothing matches"),
    "clear_time_series": lambda s: s.clear_time_series(),
    "replace_owner": lambda s: s.replace_owner(1, 2, COMPONENT),
    "begin_transaction": lambda s: s.begin_transaction(),
}


@pytest.mark.parametrize("call", READ_ONLY_WRITES.values(), ids=READ_ONLY_WRITES.keys())
def test_a_read_only_store_refuses_every_write(path, call):
    with Store.create(path) as store:
        add(store, hourly())
    with Store.open(path, read_only=True) as store:
        assert repr(store) == f"Store({path}, read_only=True)"
        assert store.read_only is True
        with pytest.raises(kb.ReadOnlyStoreError) as raised:
            call(store)
        assert str(raised.value) == "store is read-only"
        assert store.flush() is None
        assert store.list_names() == ["load"]
        assert store.in_transaction is False
    closed = Store.open(path, read_only=True)
    closed.close()
    assert repr(closed) == f"Store({path}, read_only=True, closed)"
    assert closed.read_only is True


# ---------------------------------------------------------------------------
# Round trips through the files


def test_series_survive_closing_and_reopening(path):
    series = [
        hourly("load", n=8760, units="MW"),
        hourly("price", n=48, dtype=np.float32, start=T0.replace(tzinfo=None)),
        irregular("events"),
        persistent("setpoint"),
        deterministic("forecast", count=5),
    ]
    with Store.create(path) as store:
        ids = [add(store, s, owner_id=7, owner_type="Generator", features={"scenario": "high"}) for s in series]
    with Store.open(path, read_only=True) as store:
        assert store.read_by_ids(ids) == series
        assert {m["features"]["scenario"] for m in store.list_metadata()} == {"high"}

    catalog = sqlite3.connect(path + ".sqlite")
    found = catalog.execute(
        "SELECT id, owner_id, owner_type, owner_category, time_series_type, name, length, resolution "
        "FROM time_series_associations ORDER BY id").fetchall()
    catalog.close()
    assert [row[0] for row in found] == ids
    assert found[0][1:] == (7, "Generator", 0, 0, "load", 8760, "PT1H")
    assert [row[4] for row in found] == [0, 0, 1, 6, 2]

    with h5py.File(path, "r") as arrays:
        assert arrays.attrs["storage_backend"] in ("hdf5", b"hdf5")
        assert "time_series" in arrays and "single" in arrays["time_series"]
        # The values of the year-long series reached the file, whole or as a
        # column of a packed dataset.
        wanted = series[0].data
        found_in = []

        def visit(name, node):
            if isinstance(node, h5py.Dataset) and node.shape and node.shape[0] == wanted.shape[0]:
                values = node[()]
                columns = values.reshape(values.shape[0], -1).T if values.ndim > 1 else [values]
                if any(np.array_equal(column, wanted) for column in columns):
                    found_in.append(name)

        arrays.visititems(visit)
        assert found_in


# Adds of one content (stored once, so only the catalog grows) under a
# file-size limit, until the catalog's log reaches it.
GROW_THE_CATALOG_UNDER_A_LIMIT = textwrap.dedent("""
    import datetime, resource, sys
    import numpy as np
    import kestrelbay as kb
    start = datetime.datetime.fromisoformat(sys.argv[2])
    store = kb.Store.open(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.RLIM_INFINITY))
    added = 0
    try:
        for i in range(1000):
            store.add_time_series(1, "Generator", kb.OwnerCategory.Component,
                                  kb.SingleTimeSeries(start, "PT1H", np.arange(24.0), f"s{i}"))
            added += 1
    except Exception as error:
        print(added, type(error).__name__, error, sep="|")
    store.close()
""")


def test_a_file_size_limit_on_the_catalog_is_a_storage_error_naming_it(path):
    """A write refused with EFBIG under the catalog is a StorageError that names
    the catalog and the system's error and says the failed commit is in doubt;
    every add that returned is there."""
    with Store.create(path) as store:
        add(store, hourly("first", n=24))
    child = subprocess.run([sys.executable, "-c", GROW_THE_CATALOG_UNDER_A_LIMIT, path, T0.isoformat()],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    added, kind, message = child.stdout.strip().split("|")
    assert kind == StorageError.__name__
    catalog = os.path.realpath(path + ".sqlite")
    assert message == (f"sqlite: disk I/O error (catalog {catalog}: write failed: File too large); "
                       "the commit may or may not be on disk, and reopening the store shows which")
    with Store.open(path) as store:
        assert len(store.list_metadata()) == 1 + int(added)
        assert store.verify_integrity() == {"ok": True, "errors": []}


def _noise(seed, n, dtype, low, high):
    """Values that do not compress away, so their chunks take real file space."""
    return np.random.default_rng(seed).integers(low, high, n).astype(dtype)


def _removed_statics(store):
    """A bulk add of two year-long series removed by name: their chunks shrink
    to zeros and leave free file space behind."""
    year = [kb.SingleTimeSeries(T0, "PT15M", _noise(1, 35136, np.uint8, 0, 256), "gone"),
            kb.SingleTimeSeries(T0, "PT30M", _noise(2, 17568, np.int64, -2**62, 2**62), "gone")]
    store.add_time_series_bulk([{"owner_id": 1, "owner_type": "Generator", "owner_category": COMPONENT,
                                 "time_series": s} for s in year])
    assert store.remove_by_filter(name="gone") == 2
    add(store, kb.Scenarios(T0, "PT1H", "PT2H", "PT1H", 2, np.arange(12.0).reshape(3, 2, 2), "kept"), owner_id=2)


def _removed_forecast(store):
    """A forecast of its own chunked dataset, removed: its link and space go."""
    windows = np.random.default_rng(3).random((24, 400))
    add(store, kb.Deterministic(T0, "PT1H", "PT24H", "PT1H", 400, windows, "gone"))
    assert store.remove_by_filter(name="gone") == 1


@pytest.mark.parametrize("compression", ["deflate", "none"])
@pytest.mark.parametrize("free_space", [_removed_statics, _removed_forecast])
def test_a_new_hash_companion_in_freed_file_space_reopens(path, compression, free_space):
    # The companion of a new packed dataset may land where removed datasets
    # lay; the rows no slot took must read back free, not as their bytes.
    # A pool of 4,000 slots grows by 1,000: a companion wide enough to be
    # contiguous, which gets its file space late.
    with Store.create(path, compression=compression) as store:
        store.add_time_series_bulk([{"owner_id": 4, "owner_type": "Generator", "owner_category": COMPONENT,
                                     "time_series": kb.SingleTimeSeries(T0, "PT30M", np.arange(24, dtype=np.int16) + k,
                                                                        f"pool{k}")} for k in range(4000)])
        free_space(store)
        series = kb.SingleTimeSeries(T0, "PT30M", -1 - np.arange(24, dtype=np.int16), "new")
        series_id = add(store, series, owner_id=3)
        before = store.list_metadata()
    for read_only in (False, True):
        with Store.open(path, read_only=read_only) as store:
            assert store.read_by_id(series_id) == series
            assert sorted(m["id"] for m in store.list_metadata()) == sorted(m["id"] for m in before)
    with h5py.File(path, "r") as arrays:
        rows = arrays["time_series/single/sts_i16_s_24_PT30M__1_h"][()]
    assert rows.shape == (1000, 64)
    assert bytes(rows[0]).decode() == next(m["data_hash"] for m in before if m["id"] == series_id)
    assert not rows[1:].any()


def test_a_memory_catalog_reaches_no_file(tmp_path, path):
    with Store.create(path, catalog="memory") as store:
        add(store, hourly())
        assert store.list_names() == ["load"]
    assert not os.path.exists(path + ".sqlite")


def test_display_path_of_a_path_object(tmp_path):
    target = pathlib.Path(tmp_path) / "nested name.h5"
    with Store.create(target) as store:
        assert repr(store) == f"Store({target}, read_only=False)"
