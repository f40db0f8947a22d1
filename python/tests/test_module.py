import importlib
import sys
import weakref

import pytest

import kestrelbay

CLASSES = [
    "Store",
    "Transaction",
    "SingleTimeSeries",
    "NonSequentialTimeSeries",
    "PersistentTimeSeries",
    "Deterministic",
    "Probabilistic",
    "Scenarios",
    "TimeSeriesType",
    "OwnerCategory",
    "SupplementalAttributeAssociation",
    "ParentChildAssociation",
    "StaticReader",
    "ForecastReader",
]
EXCEPTIONS = [
    "TimeSeriesError",
    "NotFoundError",
    "OwnerMismatchError",
    "DuplicateTimeSeriesError",
    "DuplicateAssociationError",
    "DuplicateAssociationIdError",
    "InvalidParameterError",
    "IntegrityError",
    "ReadOnlyStoreError",
    "IoError",
    "ConnectionError",
    "IncompatibleFormatError",
    "IncompatibleForecastError",
    "StorageError",
    "StoreExistsError",
    "MismatchedArtifactError",
    "CatalogMigrationRequiredError",
    "CatalogTooNewError",
]
FUNCTIONS = ["init_tracing", "decode_element_values", "encode_element_values"]

NOT_INSTANTIABLE = ["Store", "Transaction", "StaticReader", "ForecastReader", "TimeSeriesType", "OwnerCategory"]
THREAD_BOUND = ["Store", "Transaction", "StaticReader", "ForecastReader"]


def test_all_lists_the_registered_names_in_order():
    assert kestrelbay.__all__ == CLASSES + EXCEPTIONS + ["__version__"] + FUNCTIONS
    for name in kestrelbay.__all__:
        assert hasattr(kestrelbay, name), name


def test_version_and_docstring():
    assert kestrelbay.__version__ == "0.13.0"
    assert kestrelbay.__doc__ == ""


@pytest.mark.parametrize("name", CLASSES)
def test_class_names_and_module(name):
    cls = getattr(kestrelbay, name)
    assert cls.__module__ == "kestrelbay"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final(name):
    cls = getattr(kestrelbay, name)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", NOT_INSTANTIABLE)
def test_handle_and_enum_classes_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(kestrelbay, name)()


@pytest.mark.parametrize("name", CLASSES)
def test_instances_have_no_dict_or_weakref_slot(name):
    cls = getattr(kestrelbay, name)
    assert "__dict__" not in dir(cls)
    assert cls.__weakrefoffset__ == 0
    assert cls.__dictoffset__ == 0


def test_enum_members_take_no_attributes_or_weak_references():
    member = kestrelbay.OwnerCategory.Component
    with pytest.raises(AttributeError):
        member.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(member)


@pytest.mark.parametrize(
    "name, doc, signature",
    [
        ("Store", None, None),
        ("TimeSeriesType", None, None),
        ("OwnerCategory", None, None),
        ("Transaction", "The context manager returned by `Store.transaction()`.", None),
        (
            "SingleTimeSeries",
            "",
            "(initial_timestamp, resolution, data, name, *, application_data=None, element_type=None, "
            "units=None, quantity_kind=None, unit_system=None, component_field=None, time_reference=None)",
        ),
        (
            "Probabilistic",
            "",
            "(initial_timestamp, resolution, horizon, interval, count, percentiles, data, name, *, "
            "application_data=None, element_type=None, units=None, quantity_kind=None, unit_system=None, "
            "component_field=None, time_reference=None)",
        ),
    ],
)
def test_class_docstrings_and_signatures(name, doc, signature):
    cls = getattr(kestrelbay, name)
    if name == "Transaction":
        # The first sentence is fixed; a paragraph about the store reference follows.
        assert cls.__doc__.startswith(doc)
    else:
        assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize(
    "name, start",
    [
        ("PersistentTimeSeries", "A sparse step function: breakpoints plus one value each, holding the last"),
        ("SupplementalAttributeAssociation", "One attachment of a supplemental attribute to a component."),
        ("ParentChildAssociation", "One directed edge between two components — a generator (parent) connected to"),
        ("StaticReader", "A prepared columnar reader over the static series sharing one timeline"),
        ("ForecastReader", "A prepared per-entry window reader over dense forecasts of one type sharing"),
    ],
)
def test_class_docstring_bodies(name, start):
    assert getattr(kestrelbay, name).__doc__.startswith(start)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("init_tracing", "(filter)"),
        ("decode_element_values", "(data, element_type, leading_dims=1)"),
        ("encode_element_values", "(values, element_type, leading_dims=None)"),
    ],
)
def test_module_functions(name, signature):
    function = getattr(kestrelbay, name)
    assert function.__name__ == name
    assert function.__module__ == "kestrelbay"
    assert function.__self__ is None
    assert function.__text_signature__ == signature


def test_reimport_reuses_classes_and_members():
    old = sys.modules.pop("kestrelbay")
    try:
        fresh = importlib.import_module("kestrelbay")
        assert fresh is not old
        assert fresh.__all__ == old.__all__
        assert fresh.TimeSeriesError is old.TimeSeriesError
        assert fresh.Store is old.Store
        assert fresh.TimeSeriesType.Scenarios is old.TimeSeriesType.Scenarios
    finally:
        sys.modules["kestrelbay"] = old
