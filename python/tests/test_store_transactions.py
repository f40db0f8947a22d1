"""Transactions: the explicit calls, the Transaction context manager, nesting
and rollback, and the checks at entry and exit."""

import gc
import warnings

import pytest

import kestrelbay as kb
from kestrelbay import InvalidParameterError, Store, TimeSeriesError
from store_support import COMPONENT, CallbackIndex, add, hourly, irregular, run_in_thread


@pytest.fixture
def store():
    return Store.create(in_memory=True)


def names(store):
    return store.list_names()


def test_a_new_store_has_no_transaction(store):
    assert store.in_transaction is False


@pytest.mark.parametrize("end", ["commit_transaction", "rollback_transaction"])
def test_ending_a_transaction_that_is_not_open(store, end):
    with pytest.raises(InvalidParameterError) as raised:
        getattr(store, end)()
    assert str(raised.value) == "no transaction is open on this store"


def test_with_block_commits_on_a_clean_exit_and_binds_the_store(store):
    with store.transaction() as bound:
        assert bound is store
        assert store.in_transaction
        add(store, hourly("a"))
        add(store, hourly("b"))
    assert store.in_transaction is False
    assert names(store) == ["a", "b"]


def test_with_block_rolls_back_on_an_exception_which_propagates_unchanged(store):
    error = KeyError("boom")
    with pytest.raises(KeyError) as raised:
        with store.transaction():
            add(store, hourly("a"))
            add(store, irregular("b"))
            raise error
    assert raised.value is error
    assert store.in_transaction is False
    assert store.is_empty()


def test_three_levels_with_a_rollback_in_the_middle(tmp_path):
    path = str(tmp_path / "nested.h5")
    store = Store.create(path)
    add(store, hourly("before"))
    store.begin_transaction()
    outer = add(store, hourly("outer"))
    store.begin_transaction()
    middle = add(store, hourly("middle", offset=1000.0))
    store.begin_transaction()
    add(store, hourly("inner", offset=2000.0))
    store.remove_by_ids([outer])
    store.commit_transaction()  # the inner level folds into the middle one
    assert names(store) == ["before", "inner", "middle"]
    store.rollback_transaction()  # takes the inner level's work with it
    assert store.in_transaction
    assert names(store) == ["before", "outer"]
    assert store.read_by_id(outer) == hourly("outer")
    with pytest.raises(kb.NotFoundError):
        store.read_by_id(middle)
    store.begin_transaction()
    add(store, hourly("late"))
    store.commit_transaction()
    assert store.in_transaction
    store.commit_transaction()
    assert store.in_transaction is False
    store.close()
    with Store.open(path, read_only=True) as reopened:
        assert names(reopened) == ["before", "late", "outer"]
        assert reopened.read_by_id(outer) == hourly("outer")


def test_nested_blocks_commit_into_the_outer_one(store):
    with pytest.raises(ValueError):
        with store.transaction():
            add(store, hourly("outer"))
            with store.transaction():
                add(store, hourly("inner"))
            assert store.in_transaction
            assert names(store) == ["inner", "outer"]
            raise ValueError("undo both")
    assert store.is_empty()


def test_an_inner_block_rolled_back_leaves_the_outer_block_standing(store):
    with store.transaction():
        add(store, hourly("outer"))
        with pytest.raises(ValueError):
            with store.transaction():
                add(store, hourly("inner"))
                raise ValueError
        with store.transaction():
            with store.transaction():
                add(store, hourly("third level"))
    assert names(store) == ["outer", "third level"]


def test_a_rolled_back_removal_restores_the_rows_and_their_arrays(tmp_path):
    path = str(tmp_path / "removal.h5")
    store = Store.create(path)
    kept = add(store, hourly("kept"))
    with pytest.raises(RuntimeError):
        with store.transaction():
            assert store.remove_by_ids([kept]) == 1
            assert store.is_empty()
            raise RuntimeError
    assert store.read_by_id(kept) == hourly("kept")
    store.close()
    with Store.open(path) as reopened:
        data_hash = reopened.get_metadata_by_id(kept)["data_hash"]
        assert list(reopened.get_array_by_hash(data_hash)) == list(hourly("kept").data)


def test_a_read_only_store_refuses_to_begin(tmp_path):
    path = str(tmp_path / "ro.h5")
    Store.create(path).close()
    ran = []
    with Store.open(path, read_only=True) as store:
        with pytest.raises(kb.ReadOnlyStoreError) as raised:
            with store.transaction():
                ran.append(True)
        assert str(raised.value) == "store is read-only"
        assert store.in_transaction is False
    assert ran == []


def test_a_closed_store_makes_a_transaction_that_refuses_entry(store):
    store.close()
    transaction = store.transaction()
    with pytest.raises(TimeSeriesError) as raised:
        transaction.__enter__()
    assert str(raised.value) == "store is closed"


def test_closing_inside_a_block_then_leaving_it_cleanly(store):
    with pytest.raises(TimeSeriesError) as raised:
        with store.transaction():
            store.close()
    assert str(raised.value) == "store is closed"


def test_closing_inside_a_block_then_leaving_it_by_an_exception_warns(store):
    with pytest.warns(RuntimeWarning) as caught:
        with pytest.raises(LookupError):
            with store.transaction():
                store.close()
                raise LookupError
    [warning] = caught
    assert str(warning.message) == (
        "kestrelbay transaction rollback failed; the store may retain partial work from the "
        "transaction: TimeSeriesError: store is closed")


def test_a_rollback_warning_turned_into_an_error_is_raised_from_exit(store):
    transaction = store.transaction()
    transaction.__enter__()
    store.close()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="rollback failed"):
            transaction.__exit__(ValueError, ValueError(), None)


def test_only_exc_type_decides(store):
    transaction = store.transaction()
    transaction.__enter__()
    add(store, hourly("kept"))
    assert transaction.__exit__(None, ValueError("ignored"), None) is False
    assert names(store) == ["kept"]
    transaction.__enter__()
    add(store, hourly("undone"))
    assert transaction.__exit__(ValueError, None, None) is False
    assert names(store) == ["kept"]


def test_levels_belong_to_the_store_not_to_the_transaction_object(store):
    transaction = store.transaction()
    transaction.__enter__()
    transaction.__enter__()
    store.begin_transaction()
    add(store, hourly("deep"))
    transaction.__exit__(None, None, None)
    transaction.__exit__(None, None, None)
    assert store.in_transaction
    store.commit_transaction()
    assert store.in_transaction is False
    assert names(store) == ["deep"]


def test_dropping_an_entered_transaction_leaves_it_open(store):
    store.transaction().__enter__()
    gc.collect()
    assert store.in_transaction
    store.rollback_transaction()
    assert store.in_transaction is False


def test_a_transaction_keeps_its_store_alive():
    transaction = Store.create(in_memory=True).transaction()
    gc.collect()
    store = transaction.__enter__()
    add(store, hourly())
    transaction.__exit__(None, None, None)
    assert names(store) == ["load"]


def test_a_transaction_used_on_another_thread(store):
    transaction = store.transaction()
    kind, error = run_in_thread(transaction.__enter__)
    assert kind == "raised" and not isinstance(error, Exception)
    assert "PyTransaction is unsendable, but sent to another thread" in str(error)
    assert store.in_transaction is False


def test_a_transaction_made_on_another_thread_meets_the_store_thread_check(store):
    kind, error = run_in_thread(lambda: store.transaction().__enter__())
    assert kind == "raised" and not isinstance(error, Exception)
    assert "PyStore is unsendable, but sent to another thread" in str(error)
    assert store.in_transaction is False


def test_entering_while_the_store_is_borrowed_is_a_fault(store):
    caught = []

    def enter():
        try:
            store.transaction().__enter__()
        except BaseException as error:  # the fault is no Exception
            caught.append(error)
            raise

    with pytest.raises(BaseException):
        store.add_time_series(CallbackIndex(1, enter), "Generator", COMPONENT, hourly())
    [error] = caught
    assert not isinstance(error, Exception)
    assert str(error).startswith("Already borrowed")
    assert store.in_transaction is False


def test_transaction_class():
    assert kb.Transaction.__doc__.startswith("The context manager returned by `Store.transaction()`.")
    with pytest.raises(TypeError):
        kb.Transaction()
    with pytest.raises(TypeError):
        type("Mine", (kb.Transaction,), {})
