"""NonSequentialTimeSeries and PersistentTimeSeries construction: one
procedure for both classes, from a numpy array or from per-timestamp values."""

import datetime as dt
import re
import zoneinfo

import numpy as np
import pytest

import kestrelbay as kb

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
DENVER = zoneinfo.ZoneInfo("America/Denver")
CLASSES = [kb.NonSequentialTimeSeries, kb.PersistentTimeSeries]


def at(*hours):
    return [T0 + dt.timedelta(hours=h) for h in hours]


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_keeps_the_timestamps_and_data(cls):
    stamps = at(0, 5, 7)
    s = cls(stamps, np.array([1.0, 2.0, 3.0]), "irregular", units="MW", component_field="rating")
    assert type(s) is cls
    assert (s.name, s.length, s.units, s.component_field, s.element_type) == ("irregular", 3, "MW", "rating", "f64")
    assert s.timestamps == stamps
    assert s.time_reference == "utc"
    np.testing.assert_array_equal(s.data, [1.0, 2.0, 3.0])


@pytest.mark.parametrize("cls", CLASSES)
def test_shaped_elements_and_a_declared_element_type(cls):
    s = cls(at(0, 1), np.zeros((2, 3), dtype=np.int16), "t", element_type="tuple(3,i16)")
    assert (s.length, s.element_type, s.data.shape) == (2, "tuple(3,i16)", (2, 3))


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("data", [np.zeros(0), np.array(1.0)])
def test_an_empty_series_has_no_time_reference(cls, data):
    s = cls([], data, "empty")
    assert (s.length, s.time_reference, s.timestamps) == (0, None, [])
    assert cls((), data, "empty", time_reference="zoneless").time_reference == "zoneless"


@pytest.mark.parametrize(
    "stamps, spelling",
    [
        ([dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)], "zoneless"),
        ([dt.datetime(2024, 3, 9, tzinfo=DENVER), dt.datetime(2024, 3, 11, tzinfo=DENVER)], "America/Denver"),
        ([dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=2)))] * 1, "+02:00"),
    ],
)
@pytest.mark.parametrize("cls", CLASSES)
def test_the_timestamps_decide_the_spelling(cls, stamps, spelling):
    s = cls(stamps, np.zeros(len(stamps)), "s")
    assert s.time_reference == spelling
    assert s.timestamps == stamps
    assert [t.utcoffset() for t in s.timestamps] == [t.utcoffset() for t in stamps]


@pytest.mark.parametrize(
    "stamps, rows, message",
    [
        (at(0, 1, 2), 4, "timestamp count 3 does not match data length 4"),
        (at(0, 1), 0, "timestamp count 2 does not match data length 0"),
        (at(0, 0), 2, "timestamps must be strictly increasing"),
        (at(1, 0), 2, "timestamps must be strictly increasing"),
        (
            [T0 + dt.timedelta(microseconds=2), T0 + dt.timedelta(microseconds=1)],
            2,
            "timestamps must be strictly increasing",
        ),
        (
            [dt.datetime(2024, 1, 1), T0],
            2,
            "timestamps disagree about how they are spelled: element 0 is zoneless but element 1 is utc; one series "
            "records one spelling",
        ),
        (
            [
                dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-7))),
                dt.datetime(2024, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=-6))),
            ],
            2,
            "timestamps disagree about how they are spelled: element 0 is -07:00 but element 1 is -06:00; one series "
            "records one spelling",
        ),
    ],
)
@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_refusals(cls, stamps, rows, message):
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        cls(stamps, np.zeros(rows), "s")
    assert str(excinfo.value) == message


def test_microsecond_order_is_enough():
    s = kb.NonSequentialTimeSeries([T0, T0 + dt.timedelta(microseconds=1)], np.zeros(2), "fine")
    assert s.timestamps[1] - s.timestamps[0] == dt.timedelta(microseconds=1)


@pytest.mark.parametrize(
    "args, error, fragment, note",
    [
        (([T0, "x"], np.zeros(2), "s"), kb.InvalidParameterError, "expected a datetime, got str", "timestamps"),
        (("abc", np.zeros(2), "s"), TypeError, None, "timestamps"),
        ((at(0), np.zeros(1), 7), TypeError, None, "name"),
        ((at(0), [1.0], "s"), AttributeError, None, None),
        ((at(0), np.zeros(1, dtype=np.complex128), "s"), kb.InvalidParameterError, "'complex128'", None),
    ],
)
@pytest.mark.parametrize("cls", CLASSES)
def test_argument_errors(cls, args, error, fragment, note):
    with pytest.raises(error) as excinfo:
        cls(*args)
    if fragment:
        assert fragment in str(excinfo.value)
    if note:
        assert f"while processing '{note}'" in notes(excinfo)
    else:
        assert notes(excinfo) == []


MIXED = [dt.datetime(2024, 1, 1), T0]


@pytest.mark.parametrize("cls", CLASSES)
def test_the_constructor_converts_data_before_the_spelling_check(cls):
    with pytest.raises(kb.InvalidParameterError, match="unsupported numpy dtype"):
        cls(MIXED, np.zeros(2, dtype=np.float16), "s")
    with pytest.raises(kb.InvalidParameterError, match="disagree"):
        cls(MIXED, np.zeros(3), "s")
    with pytest.raises(kb.InvalidParameterError, match="timestamp count"):
        cls(at(0, 1), np.zeros(3), "s", element_type="bad")


@pytest.mark.parametrize("cls", CLASSES)
def test_from_values_checks_the_spelling_before_the_values(cls):
    with pytest.raises(kb.InvalidParameterError, match="disagree"):
        cls.from_values(MIXED, [1.0, 2.0], "s")
    with pytest.raises(kb.InvalidParameterError, match="row 0 is float"):
        cls.from_values(at(0, 1), [1.0, 2.0], "s")


@pytest.mark.parametrize("cls", CLASSES)
def test_from_values_builds_its_own_class(cls):
    values = [{"x": [0.0, 1.0], "y": [3.0]}, {"x": [0.0, 2.0, 4.0], "y": [1.0, 2.0]}]
    s = cls.from_values(at(0, 6), values, "steps", units="$/MWh")
    assert type(s) is cls
    assert (s.element_type, s.length, s.units, s.time_reference) == ("piecewise_step", 2, "$/MWh", "utc")
    assert s.decoded_values() == values


@pytest.mark.parametrize(
    "stamps, values, message",
    [
        (at(0, 1), [[1.0], [2.0], [3.0]], "timestamp count 2 does not match data length 3"),
        (at(1, 0), [[1.0], [2.0]], "timestamps must be strictly increasing"),
        (at(0, 1), [[1.0, 2.0], [3.0]],
         "invalid parameter: tuple rows must all have the same arity: row 1 has 1 values, expected 2"),
    ],
)
@pytest.mark.parametrize("cls", CLASSES)
def test_from_values_refusals(cls, stamps, values, message):
    with pytest.raises(kb.InvalidParameterError, match=re.escape(message)):
        cls.from_values(stamps, values, "v")


@pytest.mark.parametrize("cls", CLASSES)
def test_from_values_with_no_entries_and_a_declared_kind(cls):
    s = cls.from_values([], [], "e", element_type="linear_function")
    assert (s.length, s.element_type, s.time_reference) == (0, "linear_function", None)


def test_the_two_classes_never_compare_equal():
    a = kb.NonSequentialTimeSeries(at(0, 1), np.zeros(2), "same")
    b = kb.PersistentTimeSeries(at(0, 1), np.zeros(2), "same")
    assert a != b
    assert not (a == b)
    assert a == kb.NonSequentialTimeSeries(at(0, 1), np.zeros(2), "same")
