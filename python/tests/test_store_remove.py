"""Removing and re-owning series: remove_by_ids, remove_by_filter,
clear_time_series and replace_owner."""

import pytest

import kestrelbay as kb
from kestrelbay import DuplicateTimeSeriesError, InvalidParameterError, NotFoundError, Store
from store_support import COMPONENT, SUPPLEMENTAL, add, deterministic, hourly, irregular, rows


@pytest.fixture
def store():
    return Store.create(in_memory=True)


@pytest.fixture
def owned(store):
    """Owner 1 holds load and events, owner 2 load, attribute 1 rating."""
    ids = {
        "load1": add(store, hourly("load"), owner_id=1),
        "events1": add(store, irregular("events"), owner_id=1),
        "load2": add(store, hourly("load", offset=50.0), owner_id=2),
        "rating": add(store, deterministic("rating"), owner_id=1, owner_type="Outage", category=SUPPLEMENTAL),
    }
    return store, ids


# ---------------------------------------------------------------------------
# remove_by_ids


def test_remove_by_ids_counts_distinct_rows(owned):
    store, ids = owned
    assert store.remove_by_ids([]) == 0
    assert store.remove_by_ids([ids["load1"], ids["load1"]]) == 1
    assert rows(store) == {(1, "events"), (2, "load"), (1, "rating")}
    assert store.remove_by_ids((ids["events1"], ids["rating"])) == 2
    assert rows(store) == {(2, "load")}


def test_a_missing_id_removes_nothing(owned):
    store, ids = owned
    with pytest.raises(NotFoundError) as raised:
        store.remove_by_ids([ids["load1"], 999])
    assert str(raised.value) == "time series not found"
    assert store.read_by_id(ids["load1"]) == hourly("load")


@pytest.mark.parametrize(
    "owner_id, category",
    [(2, COMPONENT), (1, SUPPLEMENTAL)],
)
def test_an_owner_guard_naming_another_owner_removes_nothing(owned, owner_id, category):
    store, ids = owned
    with pytest.raises(kb.OwnerMismatchError):
        store.remove_by_ids([ids["load2"], ids["load1"]], owner_id=owner_id, owner_category=category)
    assert len(store.list_metadata()) == 4


def test_an_owner_guard_naming_the_owner(owned):
    store, ids = owned
    assert store.remove_by_ids([ids["load1"], ids["events1"]], owner_id=1, owner_category=COMPONENT) == 2
    assert rows(store) == {(2, "load"), (1, "rating")}


@pytest.mark.parametrize("keywords", [{"owner_id": 1}, {"owner_category": COMPONENT}])
def test_half_an_owner_guard(owned, keywords):
    store, ids = owned
    with pytest.raises(InvalidParameterError) as raised:
        store.remove_by_ids([ids["load1"]], **keywords)
    assert str(raised.value) == "remove_by_ids requires both owner_id and owner_category, or neither"
    assert len(store.list_metadata()) == 4


@pytest.mark.parametrize("ids", ["12", 12, [1, "2"]])
def test_ids_must_be_a_sequence_of_int(store, ids):
    with pytest.raises(TypeError) as raised:
        store.remove_by_ids(ids)
    assert raised.value.__notes__ == ["while processing 'ids'"]


def test_a_shared_array_outlives_one_of_its_rows(tmp_path):
    path = str(tmp_path / "shared.h5")
    store = Store.create(path)
    first = add(store, hourly(), owner_id=1)
    second = add(store, hourly(), owner_id=2)
    copy = store.copy_time_series(first, 3, "Generator")
    data_hash = store.get_metadata_by_id(first)["data_hash"]
    assert store.remove_by_ids([first]) == 1
    assert store.read_by_id(second) == hourly()
    assert store.remove_by_ids([second]) == 1
    store.close()
    with Store.open(path) as reopened:
        assert reopened.read_by_id(copy) == hourly()
        assert reopened.get_array_by_hash(data_hash).tolist() == hourly().data.tolist()


def test_a_removed_id_is_never_reissued(store):
    first = add(store, hourly("a"))
    store.remove_by_ids([first])
    second = add(store, hourly("a"))
    assert second != first
    with pytest.raises(NotFoundError):
        store.read_by_id(first)


# ---------------------------------------------------------------------------
# remove_by_filter and clear_time_series


@pytest.mark.parametrize(
    "filters, removed, left",
    [
        ({"name": "load"}, 2, {(1, "events"), (1, "rating")}),
        ({"owner_id": 1, "owner_category": COMPONENT}, 2, {(2, "load"), (1, "rating")}),
        ({"time_series_type": "Deterministic"}, 1, {(1, "load"), (1, "events"), (2, "load")}),
        ({"name": "nothing"}, 0, {(1, "load"), (1, "events"), (2, "load"), (1, "rating")}),
        ({}, 4, set()),
    ],
)
def test_remove_by_filter(owned, filters, removed, left):
    store, _ = owned
    count = store.remove_by_filter(**filters)
    assert type(count) is int and count == removed
    assert rows(store) == left


def test_remove_by_filter_refuses_a_bad_keyword_before_removing(owned):
    store, _ = owned
    with pytest.raises(TypeError):
        store.remove_by_filter(time_series_type=2)
    with pytest.raises(TypeError):
        store.remove_by_filter(features=[("a", 1)])
    assert len(store.list_metadata()) == 4


def test_clear_everything(owned):
    store, _ = owned
    assert store.clear_time_series() == 4
    assert store.is_empty()
    assert store.clear_time_series() == 0


@pytest.mark.parametrize(
    "owner_id, category, removed, left",
    [
        (1, COMPONENT, 2, {(2, "load"), (1, "rating")}),
        (1, SUPPLEMENTAL, 1, {(1, "load"), (1, "events"), (2, "load")}),
        (7, COMPONENT, 0, {(1, "load"), (1, "events"), (2, "load"), (1, "rating")}),
    ],
)
def test_clear_one_owner(owned, owner_id, category, removed, left):
    store, _ = owned
    assert store.clear_time_series(owner_id=owner_id, owner_category=category) == removed
    assert rows(store) == left


@pytest.mark.parametrize("keywords", [{"owner_id": 1}, {"owner_category": COMPONENT}])
def test_clear_needs_both_halves_of_an_owner(owned, keywords):
    store, _ = owned
    with pytest.raises(InvalidParameterError) as raised:
        store.clear_time_series(**keywords)
    assert str(raised.value) == "clear_time_series requires both owner_id and owner_category, or neither"
    assert len(store.list_metadata()) == 4


def test_cleared_series_come_back_from_a_rollback(tmp_path):
    path = str(tmp_path / "clear.h5")
    store = Store.create(path)
    kept = add(store, hourly())
    store.begin_transaction()
    assert store.clear_time_series() == 1
    store.rollback_transaction()
    store.close()
    with Store.open(path) as reopened:
        assert reopened.read_by_id(kept) == hourly()


def test_a_removal_committed_with_its_transaction(tmp_path):
    path = str(tmp_path / "removal.h5")
    store = Store.create(path)
    gone = add(store, hourly("gone"))
    kept = add(store, hourly("kept", offset=1.0))
    with store.transaction():
        store.remove_by_ids([gone])
    store.close()
    with Store.open(path) as reopened:
        assert reopened.list_names() == ["kept"]
        assert reopened.read_by_id(kept) == hourly("kept", offset=1.0)


# ---------------------------------------------------------------------------
# replace_owner


def test_replace_owner_moves_the_rows_and_keeps_their_ids(owned):
    store, ids = owned
    assert store.replace_owner(1, 5, COMPONENT) == 2
    assert rows(store) == {(5, "load"), (5, "events"), (2, "load"), (1, "rating")}
    assert store.read_by_id(ids["load1"], owner_id=5, owner_category=COMPONENT) == hourly("load")
    assert store.get_metadata_by_id(ids["events1"])["owner_type"] == "Generator"
    with pytest.raises(kb.OwnerMismatchError):
        store.read_by_id(ids["load1"], owner_id=1, owner_category=COMPONENT)


def test_replace_owner_into_a_clashing_key_moves_nothing(owned):
    store, _ = owned
    with pytest.raises(DuplicateTimeSeriesError) as raised:
        store.replace_owner(1, 2, COMPONENT)
    assert str(raised.value) == "a time series with that key already exists"
    assert rows(store) == {(1, "load"), (1, "events"), (2, "load"), (1, "rating")}


@pytest.mark.parametrize("old, category", [(9, COMPONENT), (2, SUPPLEMENTAL)])
def test_replace_owner_without_rows(owned, old, category):
    store, _ = owned
    assert store.replace_owner(old, 3, category) == 0
    assert len(store.list_metadata()) == 4


@pytest.mark.parametrize(
    "args, note",
    [
        (("1", 2, COMPONENT), "old_owner"),
        ((1, None, COMPONENT), "new_owner"),
        ((1, 2, "Component"), "owner_category"),
    ],
)
def test_replace_owner_argument_refusals(owned, args, note):
    store, _ = owned
    with pytest.raises(TypeError) as raised:
        store.replace_owner(*args)
    assert raised.value.__notes__ == [f"while processing '{note}'"]


# ---------------------------------------------------------------------------
# reads after the slot of a removed series is taken again


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_series_added_into_a_freed_slot_reads_its_own_values(tmp_path, in_transaction):
    path = str(tmp_path / "slots.h5")
    with Store.create(path) as store:
        ids = [add(store, hourly("load", offset=100.0 * k), owner_id=k) for k in range(1, 5)]
        for k, series_id in enumerate(ids, start=1):
            assert store.read_by_id(series_id) == hourly("load", offset=100.0 * k)
        if in_transaction:
            store.begin_transaction()
        store.remove_by_ids([ids[1]])
        replacement = add(store, hourly("load", offset=-3.5), owner_id=9)
        if in_transaction:
            store.commit_transaction()
        assert store.read_by_id(replacement) == hourly("load", offset=-3.5)
        store.remove_by_ids([replacement])
        again = add(store, hourly("load", offset=200.0), owner_id=2)
        assert store.read_by_id(again) == hourly("load", offset=200.0)
        assert store.read_by_id(ids[0]) == hourly("load", offset=100.0)
    with Store.open(path, read_only=True) as store:
        assert store.read_by_id(again) == hourly("load", offset=200.0)
        assert [store.read_by_id(i) for i in (ids[0], ids[2], ids[3])] == [
            hourly("load", offset=100.0 * k) for k in (1, 3, 4)
        ]
