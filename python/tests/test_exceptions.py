import builtins

import pytest

import kestrelbay

SUBCLASSES = [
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


def test_base_class():
    assert kestrelbay.TimeSeriesError.__bases__ == (Exception,)
    assert kestrelbay.TimeSeriesError.__module__ == "kestrelbay"
    assert kestrelbay.TimeSeriesError.__doc__ is None


@pytest.mark.parametrize("name", SUBCLASSES)
def test_subclasses_are_flat_and_bare(name):
    cls = getattr(kestrelbay, name)
    assert cls.__bases__ == (kestrelbay.TimeSeriesError,)
    assert cls.__mro__ == (cls, kestrelbay.TimeSeriesError, Exception, BaseException, object)
    assert cls.__module__ == "kestrelbay"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    assert set(vars(cls)) <= {"__module__", "__doc__", "__weakref__", "__dict__"}


@pytest.mark.parametrize("name", ["IoError", "ConnectionError"])
def test_io_and_connection_errors_are_not_os_errors(name):
    cls = getattr(kestrelbay, name)
    assert not issubclass(cls, OSError)
    assert not issubclass(cls, builtins.ConnectionError)
    with pytest.raises(cls):
        try:
            raise cls("x")
        except builtins.ConnectionError:
            pytest.fail("the built-in ConnectionError handler caught it")
        except OSError:
            pytest.fail("the OSError handler caught it")


def test_message_is_the_single_argument():
    exc = kestrelbay.InvalidParameterError("bad value")
    assert exc.args == ("bad value",)
    assert str(exc) == "bad value"
