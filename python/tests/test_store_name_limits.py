"""Store paths at the edges of what the system takes: folders whose names are
not UTF-8, catalogs past SQLite's own limit for a path, names at the longest
the store's temporaries leave room for; one byte past the longest name is
refused before anything is made."""

import os

import numpy as np
import pytest

from kestrelbay import IoError, Store
from store_support import add, hourly

# The longest suffix the store puts on a name: ".sqlite.persist-<16 hex>-journal".
LONGEST_SUFFIX = 40
NAME_MAX = 255


def values(store):
    [series] = store.read_by_ids([m["id"] for m in store.list_metadata()])
    return series.data


def filled(path, **keywords):
    store = Store.create(path, **keywords)
    add(store, hourly("load"))
    return store


# Each call made at the path end to end; returns the names of the series
# the store there holds.


def create_and_reopen(path, elsewhere):
    filled(path).close()
    with Store.open(path) as store:
        np.testing.assert_array_equal(values(store), np.arange(24.0))
    return ["load"]


def persist_to(path, elsewhere):
    with Store.create(in_memory=True) as store:
        add(store, hourly("load"))
        store.persist_to(path)
    return ["load"]


def persist_to_itself_and_persist_catalog(path, elsewhere):
    filled(path).close()
    with Store.open(path, catalog="memory") as store:
        add(store, hourly("more"))
        store.persist_to(path)
        add(store, hourly("third"))
        store.persist_catalog()
    return ["load", "more", "third"]


def arrays_alone(path, elsewhere):
    with filled(os.path.join(elsewhere, "source.h5")) as store:
        store.persist_arrays_to(path)
    # The arrays without their catalog: a store of no series that verifies.
    Store.open_without_catalog(path).close()
    return []


def open_copy(path, elsewhere):
    source = os.path.join(elsewhere, "source.h5")
    filled(source).close()
    Store.open_copy(source, path).close()
    return ["load"]


def compact(path, elsewhere):
    with filled(path) as store:
        store.remove_by_ids([add(store, hourly("gone", offset=5.0))])
        store.compact()
    return ["load"]


CALLS = [create_and_reopen, persist_to, persist_to_itself_and_persist_catalog, arrays_alone,
         open_copy, compact]


def not_utf8_folder(root):
    return os.fsdecode(os.path.join(os.fsencode(root), b"f\xff\xfe"))


def past_sqlite_limit(root):
    return os.path.join(str(root), *["d" * 150] * 4)


# (folder under the test's directory, file name)
WORKING = {
    "folder not UTF-8": (not_utf8_folder, "store.h5"),
    "name and folder not UTF-8": (not_utf8_folder, os.fsdecode(b"st\xff.h5")),
    "catalog past SQLite's limit": (past_sqlite_limit, "store.h5"),
    "longest name": (str, "n" * (NAME_MAX - LONGEST_SUFFIX - 3) + ".h5"),
}


@pytest.mark.parametrize("call", CALLS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("where", WORKING, ids=str)
def test_every_call_works_where_the_system_holds_the_files(tmp_path, where, call):
    folder_of, name = WORKING[where]
    folder = folder_of(tmp_path / "at")
    os.makedirs(folder)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    path = os.path.join(folder, name)
    names = call(path, str(elsewhere))
    with Store.open(path, read_only=True) as store:
        assert store.verify_integrity() == {"ok": True, "errors": []}
        assert sorted(m["name"] for m in store.list_metadata()) == names


@pytest.mark.parametrize("call", CALLS, ids=lambda c: c.__name__)
def test_a_name_one_byte_too_long_is_refused_before_anything_is_made(tmp_path, call):
    folder = tmp_path / "at"
    folder.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    path = os.path.join(str(folder), "n" * (NAME_MAX - LONGEST_SUFFIX - 2) + ".h5")
    with pytest.raises(IoError) as raised:
        call(path, str(elsewhere))
    message = str(raised.value)
    assert "NAME_MAX" in message and path in message, message
    assert f"a name of at most {NAME_MAX - LONGEST_SUFFIX} bytes" in message, message
    assert os.listdir(folder) == []
