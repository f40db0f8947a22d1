"""Store attributes: free-form text pairs about the artifact as a whole."""

import pytest

from kestrelbay import InvalidParameterError, ReadOnlyStoreError, Store
from store_support import assert_refused_when_closed


@pytest.fixture
def store():
    return Store.create(in_memory=True)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.h5")


def test_set_get_replace_and_remove(store):
    assert store.get_store_attribute("source") is None
    assert store.set_store_attribute("source", "first") is None
    store.set_store_attribute("source", "second")
    assert store.get_store_attribute("source") == "second"
    assert store.list_store_attributes() == {"source": "second"}
    assert store.remove_store_attribute("source") is True
    assert store.remove_store_attribute("source") is False
    assert store.get_store_attribute("source") is None


def test_the_empty_value_is_not_an_absent_key(store):
    store.set_store_attribute("note", "")
    assert store.get_store_attribute("note") == ""
    assert store.remove_store_attribute("note") is True
    assert store.get_store_attribute("note") is None


@pytest.mark.parametrize(
    "key, message",
    [
        ("", "store attribute key must not be empty"),
        ("kestrelbay.version", "store attribute key 'kestrelbay.version' uses the reserved 'kestrelbay.' prefix"),
        ("kestrelbay.", "store attribute key 'kestrelbay.' uses the reserved 'kestrelbay.' prefix"),
    ],
)
def test_refused_keys_on_set_and_remove(store, key, message):
    for call in (lambda: store.set_store_attribute(key, "v"), lambda: store.remove_store_attribute(key)):
        with pytest.raises(InvalidParameterError) as raised:
            call()
        assert str(raised.value) == message
    assert store.get_store_attribute(key) is None
    assert store.list_store_attributes() == {}


@pytest.mark.parametrize("key", ["kestrelbay", "Kestrelbay.version", "KESTRELBAY.x", "x.kestrelbay.y"])
def test_keys_near_the_reserved_prefix_are_ordinary(store, key):
    store.set_store_attribute(key, "v")
    assert store.get_store_attribute(key) == "v"
    assert store.remove_store_attribute(key) is True


def test_listing_is_sorted_by_the_keys_bytes(store):
    for key in ("b", "a", "B", "é", "ab"):
        store.set_store_attribute(key, key.upper())
    assert list(store.list_store_attributes()) == ["B", "a", "ab", "b", "é"]
    assert store.list_store_attributes()["é"] == "É"


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda s: s.set_store_attribute(None, "v"), "key"),
        (lambda s: s.set_store_attribute("k", 1), "value"),
        (lambda s: s.get_store_attribute(b"k"), "key"),
        (lambda s: s.remove_store_attribute(1), "key"),
    ],
)
def test_key_and_value_must_be_str_before_the_open_check(call, param):
    store = Store.create(in_memory=True)
    store.close()
    with pytest.raises(TypeError) as raised:
        call(store)
    assert raised.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.set_store_attribute("k", "v"),
        lambda s: s.get_store_attribute("k"),
        lambda s: s.list_store_attributes(),
        lambda s: s.remove_store_attribute("k"),
    ],
    ids=["set", "get", "list", "remove"],
)
def test_a_closed_store_refuses(call):
    assert_refused_when_closed(call)


def test_read_only_store_reads_but_refuses_writes(path):
    with Store.create(path) as store:
        store.set_store_attribute("source", "test")
    with Store.open(path, read_only=True) as store:
        assert store.get_store_attribute("source") == "test"
        assert store.list_store_attributes() == {"source": "test"}
        # The read-only refusal comes before the key rules.
        for call in (lambda: store.set_store_attribute("", "x"), lambda: store.remove_store_attribute("source")):
            with pytest.raises(ReadOnlyStoreError) as raised:
                call()
            assert str(raised.value) == "store is read-only"
        assert store.list_store_attributes() == {"source": "test"}


def test_attributes_join_a_transaction(store):
    store.set_store_attribute("kept", "1")
    store.begin_transaction()
    store.set_store_attribute("new", "2")
    store.remove_store_attribute("kept")
    assert store.list_store_attributes() == {"new": "2"}
    store.rollback_transaction()
    assert store.list_store_attributes() == {"kept": "1"}
    with store.transaction():
        store.set_store_attribute("new", "2")
    assert store.list_store_attributes() == {"kept": "1", "new": "2"}


def test_attributes_travel_with_the_catalog(path, tmp_path):
    with Store.create(path) as store:
        store.set_store_attribute("source", "test")
    with Store.open_copy(path, str(tmp_path / "copy.h5")) as copy:
        assert copy.get_store_attribute("source") == "test"
    memory = Store.create(in_memory=True)
    memory.set_store_attribute("built_by", "me")
    target = str(tmp_path / "persisted.h5")
    memory.persist_to(target)
    with Store.open(target) as persisted:
        assert persisted.list_store_attributes() == {"built_by": "me"}
