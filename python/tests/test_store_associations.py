"""Supplemental-attribute attachments and parent/child edges on a Store."""

import sqlite3

import pytest

from kestrelbay import (
    DuplicateAssociationError,
    ParentChildAssociation as Edge,
    ReadOnlyStoreError,
    Store,
    SupplementalAttributeAssociation as Attachment,
)
from store_support import assert_refused_when_closed


@pytest.fixture
def store():
    return Store.create(in_memory=True)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.h5")


def pairs(values):
    return [(v.component_id, v.component_type, v.attribute_id, v.attribute_type) for v in values]


def edges(values):
    return [(v.parent_id, v.parent_type, v.child_id, v.child_type) for v in values]


@pytest.fixture
def attached(store):
    """Components 1 (Generator) and 2 (Bus); attributes 10, 11 (Outage) and 12 (Rating)."""
    store.add_supplemental_attribute_associations([
        Attachment(1, "Generator", 10, "Outage"),
        Attachment(1, "Generator", 12, "Rating"),
        Attachment(2, "Bus", 11, "Outage"),
        Attachment(2, "Bus", 10, "Outage"),
    ])
    return store


# ---------------------------------------------------------------------------
# Supplemental-attribute attachments


def test_add_returns_the_new_id_and_leaves_the_value_alone(store):
    value = Attachment(1, "Generator", 10, "Outage")
    first = store.add_supplemental_attribute_association(value)
    assert value.id is None
    [listed] = store.list_supplemental_attribute_associations()
    assert listed.id == first and listed == value
    # A listed value added again, here into another store, gets that store's id.
    other = Store.create(in_memory=True)
    other.add_supplemental_attribute_association(Attachment(5, "X", 6, "Y"))
    assert other.add_supplemental_attribute_association(listed) == 2


def test_a_pair_attached_twice_is_refused_under_any_type_names(store):
    store.add_supplemental_attribute_association(Attachment(1, "Generator", 10, "Outage"))
    with pytest.raises(DuplicateAssociationError) as raised:
        store.add_supplemental_attribute_association(Attachment(1, "Bus", 10, "Rating"))
    assert str(raised.value) == "attribute 10 is already attached to component 1"
    assert pairs(store.list_supplemental_attribute_associations()) == [(1, "Generator", 10, "Outage")]


def test_a_batch_is_all_or_nothing(attached):
    before = attached.count_supplemental_attribute_associations()
    batch = [Attachment(3, "Load", 20, "A"), Attachment(3, "Load", 21, "A"), Attachment(3, "Other", 20, "B")]
    with pytest.raises(DuplicateAssociationError) as raised:
        attached.add_supplemental_attribute_associations(batch)
    assert str(raised.value) == "attribute 20 is already attached to component 3"
    assert attached.count_supplemental_attribute_associations() == before
    ids = attached.add_supplemental_attribute_associations(tuple(batch[:2]))
    assert len(ids) == 2 and ids[0] < ids[1]
    assert attached.add_supplemental_attribute_associations([]) == []


def test_listing_in_insertion_order_and_copying_into_another_store(attached):
    listed = attached.list_supplemental_attribute_associations()
    assert [v.id for v in listed] == sorted(v.id for v in listed)
    other = Store.create(in_memory=True)
    other.add_parent_child_association(Edge(1, "A", 2, "B"))  # another id sequence
    assert other.add_supplemental_attribute_associations(listed) == [1, 2, 3, 4]
    assert pairs(other.list_supplemental_attribute_associations()) == pairs(listed)


@pytest.mark.parametrize(
    "keywords, expected_rows, attribute_ids, component_ids",
    [
        ({}, 4, [10, 11, 12], [1, 2]),
        ({"component_id": 1}, 2, [10, 12], [1]),
        ({"attribute_id": 10}, 2, [10], [1, 2]),
        ({"component_types": ["Bus"]}, 2, [10, 11], [2]),
        ({"component_types": ("Bus", "Generator", "Bus")}, 4, [10, 11, 12], [1, 2]),
        ({"attribute_types": ["Rating"], "component_id": 1}, 1, [12], [1]),
        ({"attribute_types": ["rating"]}, 0, [], []),
        ({"component_types": []}, 0, [], []),
        ({"component_types": None, "attribute_id": None}, 4, [10, 11, 12], [1, 2]),
    ],
)
def test_filters_of_the_reading_methods(attached, keywords, expected_rows, attribute_ids, component_ids):
    s = attached
    assert s.has_supplemental_attribute_association(**keywords) is (expected_rows > 0)
    assert len(s.list_supplemental_attribute_associations(**keywords)) == expected_rows
    assert s.count_supplemental_attribute_associations(**keywords) == expected_rows
    assert s.list_supplemental_attribute_ids(**keywords) == attribute_ids
    assert s.list_components_with_attributes(**keywords) == component_ids
    assert s.count_supplemental_attributes(**keywords) == len(attribute_ids)
    assert s.count_components_with_attributes(**keywords) == len(component_ids)


def test_remove_by_filter(attached):
    assert attached.remove_supplemental_attribute_associations(component_types=[]) == 0
    assert attached.remove_supplemental_attribute_associations(attribute_id=99) == 0
    assert attached.remove_supplemental_attribute_associations(component_id=1, attribute_types=["Rating"]) == 1
    assert attached.remove_supplemental_attribute_associations() == 3
    assert attached.count_supplemental_attribute_associations() == 0


def test_grouped_counts(attached):
    attached.add_supplemental_attribute_association(Attachment(3, "Area", 13, "Zone"))
    attached.add_supplemental_attribute_association(Attachment(4, "Area", 14, "outage"))
    assert attached.supplemental_attribute_counts_by_type() == [("Outage", 3), ("Rating", 1), ("Zone", 1),
                                                                ("outage", 1)]
    summary = attached.supplemental_attribute_summary()
    assert summary[:2] == [
        {"component_type": "Bus", "attribute_type": "Outage", "count": 2},
        {"component_type": "Generator", "attribute_type": "Outage", "count": 1},
    ]
    assert [list(d) for d in summary] == [["component_type", "attribute_type", "count"]] * 5
    assert [d["attribute_type"] for d in summary] == ["Outage", "Outage", "Rating", "Zone", "outage"]


def test_moving_attachments_to_another_component(store):
    store.add_supplemental_attribute_associations([
        Attachment(1, "Generator", 7, "Outage"), Attachment(1, "Generator", 8, "Outage"),
        Attachment(2, "ThermalGen", 7, "Outage"),
    ])
    with pytest.raises(DuplicateAssociationError) as raised:
        store.replace_supplemental_attribute_component_id(1, 2)
    assert str(raised.value) == "component 2 already carries an attribute that component 1 carries"
    assert store.count_supplemental_attribute_associations(component_id=1) == 2
    store.remove_supplemental_attribute_associations(component_id=1, attribute_id=7)
    assert store.replace_supplemental_attribute_component_id(1, 2) == 1
    assert pairs(store.list_supplemental_attribute_associations(attribute_id=8)) == [(2, "ThermalGen", 8, "Outage")]
    assert store.replace_supplemental_attribute_component_id(2, 2) == 2
    assert store.replace_supplemental_attribute_component_id(9, 3) == 0
    # No row of the new id: the moved rows keep their type names.
    assert store.replace_supplemental_attribute_component_id(2, 5) == 2
    assert {v.component_type for v in store.list_supplemental_attribute_associations()} == {"ThermalGen"}


def test_an_attribute_on_three_components_counts_once(store):
    store.add_supplemental_attribute_associations([Attachment(c, "Gen", 9, "Zone") for c in (1, 2, 3)])
    assert store.count_supplemental_attributes() == 1
    assert store.count_components_with_attributes() == 3


# ---------------------------------------------------------------------------
# Parent/child edges


def test_edges_are_ordered_and_self_edges_allowed(store):
    first = store.add_parent_child_association(Edge(1, "Area", 2, "Bus"))
    store.add_parent_child_association(Edge(2, "Bus", 1, "Area"))
    with pytest.raises(DuplicateAssociationError) as raised:
        store.add_parent_child_association(Edge(1, "Other", 2, "Other"))
    assert str(raised.value) == "component 1 is already the parent of component 2"
    assert edges(store.list_parent_child_associations(parent_id=1)) == [(1, "Area", 2, "Bus")]
    assert store.list_parent_child_associations()[0].id == first
    store.add_parent_child_association(Edge(3, "Bus", 3, "Bus"))
    assert store.list_children(parent_id=3) == [3]
    assert store.list_parents(child_id=3) == [3]


def test_an_edge_batch_is_all_or_nothing(store):
    batch = [Edge(1, "A", 2, "B"), Edge(1, "A", 3, "B"), Edge(1, "X", 2, "Y")]
    with pytest.raises(DuplicateAssociationError) as raised:
        store.add_parent_child_associations(batch)
    assert str(raised.value) == "component 1 is already the parent of component 2"
    assert store.count_parent_child_associations() == 0
    ids = store.add_parent_child_associations(batch[:2])
    assert ids == sorted(ids) and len(ids) == 2


@pytest.mark.parametrize(
    "keywords, count, children, parents",
    [
        ({}, 4, [2, 3, 4], [1, 2]),
        ({"parent_id": 1}, 3, [2, 3, 4], [1]),
        ({"child_id": 3}, 2, [3], [1, 2]),
        ({"parent_types": ["Area"], "child_types": ["Bus"]}, 2, [2, 3], [1]),
        ({"parent_types": []}, 0, [], []),
        ({"child_types": ["bus"]}, 0, [], []),
    ],
)
def test_edge_filters(store, keywords, count, children, parents):
    store.add_parent_child_associations([
        Edge(1, "Area", 2, "Bus"), Edge(1, "Area", 3, "Bus"), Edge(1, "Area", 4, "Load"), Edge(2, "Bus", 3, "Bus"),
    ])
    assert store.has_parent_child_association(**keywords) is (count > 0)
    assert len(store.list_parent_child_associations(**keywords)) == count
    assert store.count_parent_child_associations(**keywords) == count
    assert store.list_children(**keywords) == children
    assert store.list_parents(**keywords) == parents
    assert store.remove_parent_child_associations(**keywords) == count
    assert store.count_parent_child_associations() == 4 - count


def test_rewriting_a_component_id_on_edges(store):
    store.add_parent_child_associations([Edge(1, "Gen", 2, "Bus"), Edge(3, "Area", 1, "Gen"),
                                         Edge(4, "ThermalGen", 9, "Bus")])
    assert store.replace_parent_child_component_id(1, 4) == 2
    assert edges(store.list_parent_child_associations()) == [
        (4, "ThermalGen", 2, "Bus"), (3, "Area", 4, "ThermalGen"), (4, "ThermalGen", 9, "Bus")]
    assert store.replace_parent_child_component_id(4, 4) == 3
    assert store.replace_parent_child_component_id(7, 8) == 0


def test_a_rewrite_that_would_duplicate_an_edge_changes_nothing(store):
    store.add_parent_child_associations([Edge(1, "Gen", 2, "Bus"), Edge(4, "Gen", 2, "Bus")])
    with pytest.raises(DuplicateAssociationError) as raised:
        store.replace_parent_child_component_id(1, 4)
    assert str(raised.value) == "rewriting component 1 to 4 would duplicate an edge"
    assert edges(store.list_parent_child_associations()) == [(1, "Gen", 2, "Bus"), (4, "Gen", 2, "Bus")]


# ---------------------------------------------------------------------------
# Both tables: arguments, read-only stores, transactions, closed stores

FILTER_METHODS = [
    ("has_supplemental_attribute_association", "component"),
    ("list_supplemental_attribute_associations", "component"),
    ("list_supplemental_attribute_ids", "component"),
    ("list_components_with_attributes", "component"),
    ("count_supplemental_attribute_associations", "component"),
    ("count_supplemental_attributes", "component"),
    ("count_components_with_attributes", "component"),
    ("remove_supplemental_attribute_associations", "component"),
    ("has_parent_child_association", "parent"),
    ("list_parent_child_associations", "parent"),
    ("list_children", "parent"),
    ("list_parents", "parent"),
    ("count_parent_child_associations", "parent"),
    ("remove_parent_child_associations", "parent"),
]
SECOND = {"component": "attribute", "parent": "child"}


@pytest.mark.parametrize("method, first", FILTER_METHODS)
@pytest.mark.parametrize(
    "which, value, error",
    [
        ("types", "Bus", TypeError),
        ("types", {"Bus"}, TypeError),
        ("types", iter(["Bus"]), TypeError),
        ("types", ["Bus", 1], TypeError),
        ("id", 2**63, OverflowError),
        ("id", "1", TypeError),
    ],
)
def test_filter_arguments_are_refused_naming_them_before_the_open_check(method, first, which, value, error):
    store = Store.create(in_memory=True)
    store.close()
    for end in (first, SECOND[first]):
        keyword = f"{end}_{which}"
        with pytest.raises(error) as raised:
            getattr(store, method)(**{keyword: value})
        assert raised.value.__notes__ == [f"while processing '{keyword}'"]
    with pytest.raises(TypeError):
        getattr(store, method)(1)  # keyword-only


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda s: s.add_supplemental_attribute_association(Edge(1, "A", 2, "B")), "association"),
        (lambda s: s.add_parent_child_association(Attachment(1, "A", 2, "B")), "association"),
        (lambda s: s.add_supplemental_attribute_associations([Attachment(1, "A", 2, "B"), 3]), "associations"),
        (lambda s: s.add_parent_child_associations("edges"), "associations"),
        (lambda s: s.add_parent_child_associations(e for e in [Edge(1, "A", 2, "B")]), "associations"),
        (lambda s: s.replace_supplemental_attribute_component_id(1, "2"), "new_id"),
        (lambda s: s.replace_parent_child_component_id(2**63, 1), "old_id"),
    ],
)
def test_value_arguments_are_refused_naming_them(store, call, param):
    with pytest.raises((TypeError, OverflowError)) as raised:
        call(store)
    assert raised.value.__notes__ == [f"while processing '{param}'"]
    assert store.is_empty()


WRITES = {
    "add_supplemental_attribute_association": lambda s: s.add_supplemental_attribute_association(
        Attachment(1, "A", 2, "B")),
    "add_supplemental_attribute_associations": lambda s: s.add_supplemental_attribute_associations([]),
    "remove_supplemental_attribute_associations": lambda s: s.remove_supplemental_attribute_associations(
        component_types=[]),
    "replace_supplemental_attribute_component_id": lambda s: s.replace_supplemental_attribute_component_id(1, 2),
    "add_parent_child_association": lambda s: s.add_parent_child_association(Edge(1, "A", 2, "B")),
    "add_parent_child_associations": lambda s: s.add_parent_child_associations([]),
    "remove_parent_child_associations": lambda s: s.remove_parent_child_associations(parent_types=[]),
    "replace_parent_child_component_id": lambda s: s.replace_parent_child_component_id(1, 2),
}
READS = {
    "has_supplemental_attribute_association": (lambda s: s.has_supplemental_attribute_association(), True),
    "list_supplemental_attribute_associations": (lambda s: len(s.list_supplemental_attribute_associations()), 1),
    "list_supplemental_attribute_ids": (lambda s: s.list_supplemental_attribute_ids(), [2]),
    "list_components_with_attributes": (lambda s: s.list_components_with_attributes(), [1]),
    "count_supplemental_attribute_associations": (lambda s: s.count_supplemental_attribute_associations(), 1),
    "count_supplemental_attributes": (lambda s: s.count_supplemental_attributes(), 1),
    "count_components_with_attributes": (lambda s: s.count_components_with_attributes(), 1),
    "supplemental_attribute_counts_by_type": (lambda s: s.supplemental_attribute_counts_by_type(), [("B", 1)]),
    "supplemental_attribute_summary": (lambda s: len(s.supplemental_attribute_summary()), 1),
    "has_parent_child_association": (lambda s: s.has_parent_child_association(), True),
    "list_parent_child_associations": (lambda s: len(s.list_parent_child_associations()), 1),
    "list_children": (lambda s: s.list_children(), [4]),
    "list_parents": (lambda s: s.list_parents(), [3]),
    "count_parent_child_associations": (lambda s: s.count_parent_child_associations(), 1),
}
@pytest.fixture
def read_only_store(path):
    with Store.create(path) as store:
        store.add_supplemental_attribute_association(Attachment(1, "A", 2, "B"))
        store.add_parent_child_association(Edge(3, "A", 4, "B"))
    with Store.open(path, read_only=True) as store:
        yield store


@pytest.mark.parametrize("call", WRITES.values(), ids=WRITES.keys())
def test_writes_are_refused_on_a_read_only_store(read_only_store, call):
    with pytest.raises(ReadOnlyStoreError) as raised:
        call(read_only_store)
    assert str(raised.value) == "store is read-only"
    assert read_only_store.count_supplemental_attribute_associations() == 1
    assert read_only_store.count_parent_child_associations() == 1


@pytest.mark.parametrize("call, expected", READS.values(), ids=READS.keys())
def test_reads_work_on_a_read_only_store(read_only_store, call, expected):
    assert call(read_only_store) == expected


def test_reads_of_a_catalog_without_the_association_tables(path):
    Store.create(path).close()
    connection = sqlite3.connect(path + ".sqlite")
    connection.execute("DROP TABLE supplemental_attribute_associations")
    connection.execute("DROP TABLE parent_child_associations")
    connection.commit()
    connection.close()
    with Store.open(path, read_only=True) as store:
        for name, (call, answer) in READS.items():
            empty = [] if isinstance(answer, list) else False if isinstance(answer, bool) else 0
            assert call(store) == empty, name
        for call in WRITES.values():
            with pytest.raises(ReadOnlyStoreError):
                call(store)


def test_writes_inside_a_transaction_join_it(store):
    store.add_parent_child_association(Edge(1, "A", 2, "B"))
    with pytest.raises(ZeroDivisionError):
        with store.transaction():
            store.add_supplemental_attribute_association(Attachment(1, "A", 2, "B"))
            store.add_parent_child_association(Edge(5, "A", 6, "B"))
            store.remove_parent_child_associations(parent_id=1)
            with pytest.raises(DuplicateAssociationError):
                store.add_parent_child_associations([Edge(7, "A", 8, "B"), Edge(5, "X", 6, "Y")])
            assert store.in_transaction
            assert store.list_parents() == [5]
            1 / 0
    assert store.count_supplemental_attribute_associations() == 0
    assert edges(store.list_parent_child_associations()) == [(1, "A", 2, "B")]
    with store.transaction():
        store.add_supplemental_attribute_association(Attachment(1, "A", 2, "B"))
    assert store.count_supplemental_attribute_associations() == 1


@pytest.mark.parametrize("call", [*WRITES.values(), *(c for c, _ in READS.values())],
                         ids=[*WRITES.keys(), *READS.keys()])
def test_a_closed_store_refuses_every_method(call):
    assert_refused_when_closed(call)


def test_attachments_survive_reopening(path):
    with Store.create(path) as store:
        store.add_supplemental_attribute_association(Attachment(1, "A", 2, "B"))
        store.add_parent_child_association(Edge(3, "C", 4, "D"))
    with Store.open(path) as store:
        assert pairs(store.list_supplemental_attribute_associations()) == [(1, "A", 2, "B")]
        assert edges(store.list_parent_child_associations()) == [(3, "C", 4, "D")]
