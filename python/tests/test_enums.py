import pytest

from kestrelbay import OwnerCategory, TimeSeriesType

KINDS = [
    ("SingleTimeSeries", 0),
    ("NonSequentialTimeSeries", 1),
    ("PersistentTimeSeries", 2),
    ("Deterministic", 3),
    ("DeterministicSingleTimeSeries", 4),
    ("Probabilistic", 5),
    ("Scenarios", 6),
]
CATEGORIES = [("Component", 0), ("SupplementalAttribute", 1)]
MEMBERS = [(TimeSeriesType, n, v) for n, v in KINDS] + [(OwnerCategory, n, v) for n, v in CATEGORIES]


@pytest.mark.parametrize("cls, name, value", MEMBERS)
def test_member_int_repr_and_identity(cls, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert int(member) == value
    assert repr(member) == f"{cls.__name__}.{name}"
    assert str(member) == f"{cls.__name__}.{name}"
    assert member is getattr(cls, name)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (TimeSeriesType.Deterministic, 3, True),
        (3, TimeSeriesType.Deterministic, True),
        # The stored code of Deterministic rows is 2, which the enum does not use.
        (TimeSeriesType.Deterministic, 2, False),
        (TimeSeriesType.Scenarios, TimeSeriesType.Scenarios, True),
        (TimeSeriesType.Probabilistic, TimeSeriesType.Scenarios, False),
        (OwnerCategory.Component, False, True),
        (OwnerCategory.SupplementalAttribute, True, True),
        (OwnerCategory.Component, 0.0, False),
        (OwnerCategory.Component, "Component", False),
        (OwnerCategory.Component, None, False),
        (OwnerCategory.Component, 2**70, False),
        (TimeSeriesType.SingleTimeSeries, OwnerCategory.Component, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_equality_accepts_index_objects():
    class Index:
        def __index__(self):
            return 6

    assert TimeSeriesType.Scenarios == Index()


def test_equality_swallows_failing_index_conversion():
    class Broken:
        def __index__(self):
            raise RuntimeError("boom")

    assert (TimeSeriesType.Scenarios == Broken()) is False


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_is_refused(op):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": TimeSeriesType.Probabilistic, "b": TimeSeriesType.Scenarios})


@pytest.mark.parametrize("use", [hash, lambda m: {m}, lambda m: {m: 1}])
def test_members_are_unhashable(use):
    with pytest.raises(TypeError):
        use(OwnerCategory.Component)


@pytest.mark.parametrize("attribute", ["name", "value", "__members__"])
def test_no_member_metadata(attribute):
    with pytest.raises(AttributeError):
        getattr(TimeSeriesType.Deterministic, attribute)


def test_classes_are_not_iterable_or_indexable():
    with pytest.raises(TypeError):
        list(TimeSeriesType)
    with pytest.raises(TypeError):
        TimeSeriesType(3)
