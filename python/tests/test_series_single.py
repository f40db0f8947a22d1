"""SingleTimeSeries construction: the constructor, from_values and
from_timestamps, with their argument rules, messages and order of checks."""

import datetime as dt
import re
import warnings
import zoneinfo

import numpy as np
import pytest

import kestrelbay as kb

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
DENVER = zoneinfo.ZoneInfo("America/Denver")


def build(**overrides):
    args = {"initial_timestamp": T0, "resolution": "PT1H", "data": np.arange(3.0), "name": "load"}
    args.update(overrides)
    return kb.SingleTimeSeries(**args)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


class TwoDaysAhead(dt.datetime):
    def utcoffset(self):
        return dt.timedelta(days=2)


class ZeroOffset(dt.tzinfo):
    def utcoffset(self, d):
        return dt.timedelta(0)

    def dst(self, d):
        return None


# ---------------------------------------------------------------------------
# The constructor


def test_constructor_fills_every_field():
    s = kb.SingleTimeSeries(
        T0,
        "PT15M",
        np.arange(6.0).reshape(3, 2),
        "flow",
        application_data="opaque",
        element_type="tuple(2,f64)",
        units="MW",
        quantity_kind="power",
        unit_system="natural_units",
        component_field="active_power",
        time_reference="America/Denver",
    )
    assert (s.name, s.length, s.resolution, s.element_type) == ("flow", 3, "PT15M", "tuple(2,f64)")
    assert (s.units, s.quantity_kind, s.unit_system, s.component_field, s.application_data) == (
        "MW",
        "power",
        "natural_units",
        "active_power",
        "opaque",
    )
    assert s.time_reference == "America/Denver"
    assert s.initial_timestamp == T0
    np.testing.assert_array_equal(s.data, np.arange(6.0).reshape(3, 2))


def test_arguments_may_be_passed_by_keyword_and_none_means_absent():
    a = kb.SingleTimeSeries(initial_timestamp=T0, resolution="PT1H", data=np.zeros(2), name="x", units=None)
    b = kb.SingleTimeSeries(T0, "PT1H", np.zeros(2), "x")
    assert a == b and a.units is None


@pytest.mark.parametrize(
    "start, spelling",
    [
        (dt.datetime(2024, 1, 1), "zoneless"),
        (dt.datetime(2024, 1, 1, tzinfo=UTC), "utc"),
        (dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")), "UTC"),
        (dt.datetime(2024, 1, 1, tzinfo=DENVER), "America/Denver"),
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-7))), "-07:00"),
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))), "+05:30"),
        (dt.datetime(2024, 1, 1, tzinfo=ZeroOffset()), "+00:00"),
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(0))), "utc"),
    ],
)
def test_the_initial_timestamp_decides_the_spelling(start, spelling):
    s = build(initial_timestamp=start)
    assert s.time_reference == spelling
    if start.tzinfo is None:
        assert s.initial_timestamp == start
    else:
        assert s.initial_timestamp == start
        assert s.initial_timestamp.utcoffset() == start.utcoffset()


def test_a_time_reference_replaces_the_spelling_without_moving_the_instant():
    naive = build(initial_timestamp=dt.datetime(2024, 1, 1))
    spelled = build(initial_timestamp=dt.datetime(2024, 1, 1), time_reference="utc")
    assert spelled.time_reference == "utc"
    assert spelled.initial_timestamp == T0
    assert "initial_timestamp=2024-01-01 00:00:00 UTC" in repr(naive)
    assert "initial_timestamp=2024-01-01 00:00:00 UTC" in repr(spelled)
    denver = build(initial_timestamp=T0, time_reference="America/Denver")
    assert denver.initial_timestamp == T0


def test_a_datetime_subclass_is_accepted():
    class Stamp(dt.datetime):
        pass

    assert build(initial_timestamp=Stamp(2024, 1, 1, tzinfo=UTC)) == build()


def test_resolution_as_text_or_timedelta_builds_equal_series():
    assert build(resolution="PT1H") == build(resolution=dt.timedelta(hours=1))

    class Span(dt.timedelta):
        pass

    assert build(resolution=Span(hours=1)) == build()


def test_big_endian_data_is_stored_little_endian():
    be = build(data=np.arange(3.0).astype(">f8"))
    assert be.data.dtype.str == "<f8"
    assert be == build(data=np.arange(3.0))


def test_non_contiguous_data_is_stored_in_row_major_order():
    data = np.arange(12.0).reshape(3, 4).T
    np.testing.assert_array_equal(build(data=data).data, data)


@pytest.mark.parametrize(
    "overrides, length",
    [
        ({"resolution": "PT0S"}, 3),
        ({"resolution": "-PT1H"}, 3),
        ({"element_type": "tuple(2,f64)"}, 3),
        ({"data": np.array(5.0)}, 0),
        ({"initial_timestamp": dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=UTC)}, 3),
        ({"name": ""}, 3),
    ],
)
def test_rules_left_to_the_store_are_not_checked_here(overrides, length):
    assert build(**overrides).length == length


@pytest.mark.parametrize(
    "overrides, error, message, note",
    [
        ({"initial_timestamp": 5}, kb.InvalidParameterError, "expected a datetime, got int", "initial_timestamp"),
        ({"initial_timestamp": dt.date(2024, 1, 1)}, kb.InvalidParameterError, "expected a datetime, got date",
         "initial_timestamp"),
        (
            {"initial_timestamp": dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=30)))},
            kb.InvalidParameterError,
            "the timestamp's UTC offset is 30 seconds, which is not a whole number of minutes; the store records "
            "an offset in minutes, so this spelling cannot be stored faithfully",
            "initial_timestamp",
        ),
        (
            {"initial_timestamp": TwoDaysAhead(2024, 1, 1, tzinfo=ZeroOffset())},
            kb.InvalidParameterError,
            "the timestamp's UTC offset is 172800 seconds, which is not a real UTC offset; it must be strictly "
            "within a day of UTC",
            "initial_timestamp",
        ),
        ({"resolution": 3600}, TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string", None),
        ({"resolution": "PT1X"}, kb.InvalidParameterError, "invalid parameter: invalid ISO-8601 period 'PT1X'",
         None),
        (
            {"resolution": "P1MT1H"},
            kb.InvalidParameterError,
            "invalid parameter: ISO-8601 period 'P1MT1H' mixes calendar (Y/M) and fixed (D/H/M/S) units",
            None,
        ),
        ({"data": [1.0, 2.0]}, AttributeError, None, None),
        (
            {"data": np.zeros(3, dtype=np.float16)},
            kb.InvalidParameterError,
            "unsupported numpy dtype 'float16' (expected "
            "float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)",
            None,
        ),
        (
            {"element_type": "f128"},
            kb.InvalidParameterError,
            'invalid parameter: unknown element_type "f128"; expected a dtype '
            "(f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8), tuple(N,dtype), linear_function, quadratic_function, "
            "piecewise_linear, or piecewise_step",
            None,
        ),
        (
            {"unit_system": "NATURAL_UNITS"},
            kb.InvalidParameterError,
            "invalid unit_system \"NATURAL_UNITS\"; expected 'natural_units' or 'component_base'",
            None,
        ),
        ({"time_reference": ""}, kb.InvalidParameterError, "time reference zone name is empty", None),
        ({"time_reference": "+25:00"}, kb.InvalidParameterError, None, None),
        ({"time_reference": "x" * 65}, kb.InvalidParameterError,
         "time reference zone name is 65 bytes, over the 64-byte limit; no IANA name is anywhere near that long",
         None),
        ({"time_reference": "not a zone"}, kb.InvalidParameterError, None, None),
        ({"name": 5}, TypeError, None, "name"),
        ({"units": 5}, TypeError, None, "units"),
        ({"element_type": b"f64"}, TypeError, None, "element_type"),
        ({"time_reference": 0}, TypeError, None, "time_reference"),
    ],
)
def test_constructor_refusals(overrides, error, message, note):
    with pytest.raises(error) as excinfo:
        build(**overrides)
    if message is not None:
        assert str(excinfo.value) == message
    if note is None:
        assert not any("while processing" in n for n in notes(excinfo))
    else:
        assert f"while processing '{note}'" in notes(excinfo)


def test_binding_errors_come_before_any_conversion():
    with pytest.raises(TypeError, match="missing"):
        kb.SingleTimeSeries(5, "PT1H", np.zeros(2))
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        kb.SingleTimeSeries(5, "PT1H", np.zeros(2), "x", colour="red")
    with pytest.raises(TypeError, match="positional"):
        kb.SingleTimeSeries(T0, "PT1H", np.zeros(2), "x", "extra")


@pytest.mark.parametrize(
    "overrides, error, fragment",
    [
        ({"initial_timestamp": 1, "name": 2}, kb.InvalidParameterError, "expected a datetime"),
        ({"name": 2, "units": 3}, TypeError, "while processing 'name'"),
        ({"units": 3, "resolution": 1}, TypeError, "while processing 'units'"),
        ({"resolution": 1, "data": [1.0]}, TypeError, "period must be"),
        ({"data": np.zeros(2, dtype=np.float16), "element_type": "bad"}, kb.InvalidParameterError, "float16"),
        ({"element_type": "bad", "unit_system": "bad"}, kb.InvalidParameterError, "element_type"),
        ({"unit_system": "bad", "time_reference": ""}, kb.InvalidParameterError, "unit_system"),
    ],
)
def test_constructor_checks_run_in_order(overrides, error, fragment):
    with pytest.raises(error) as excinfo:
        build(**overrides)
    assert fragment in str(excinfo.value) + " ".join(notes(excinfo))


def test_a_zone_unknown_to_the_interpreter_is_kept_with_a_warning():
    with pytest.warns(UserWarning) as record:
        s = build(time_reference="Atlantis/Capital")
    assert str(record[0].message) == (
        'time_reference names the IANA zone "Atlantis/Capital", which this interpreter\'s tz database does not '
        "have; the instants are stored either way, but rendering them in that zone needs a database that knows it "
        "(try installing or updating the tzdata package)"
    )
    assert record[0].filename == __file__
    assert s.time_reference == "Atlantis/Capital"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            build(time_reference="Atlantis/Capital")


# ---------------------------------------------------------------------------
# from_values


@pytest.mark.parametrize(
    "values, element_type, shape",
    [
        ([{"proportional": 1.0, "constant": 2.0}], "linear_function", (1, 2)),
        ([{"quadratic": 1, "proportional": 2, "constant": 3}] * 2, "quadratic_function", (2, 3)),
        ([[1.0, 2.0], [3.0, 4.0]], "tuple(2,f64)", (2, 2)),
        (([1, 2, 3],), "tuple(3,f64)", (1, 3)),
        ([[{"x": 0.0, "y": 1.0}], []], "piecewise_linear", (2, 3)),
        ([{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}], "piecewise_step", (1, 6)),
        ((v for v in [[1.0], [2.0]]), "tuple(1,f64)", (2, 1)),
    ],
)
def test_from_values_infers_the_element_type(values, element_type, shape):
    s = kb.SingleTimeSeries.from_values(T0, "PT1H", values, "v")
    assert type(s) is kb.SingleTimeSeries
    assert s.element_type == element_type
    assert s.data.shape == shape and s.data.dtype == np.float64
    assert s.length == shape[0] == len(s)
    assert s.time_reference == "utc"


def test_from_values_accepts_a_matching_declaration_and_the_options():
    s = kb.SingleTimeSeries.from_values(
        dt.datetime(2024, 1, 1),
        dt.timedelta(hours=1),
        [[1.0, 2.0]],
        "v",
        element_type="tuple(2,f64)",
        units="MW",
        time_reference="utc",
    )
    assert (s.element_type, s.units, s.time_reference, s.resolution) == ("tuple(2,f64)", "MW", "utc", "PT1H")


def test_from_values_with_no_entries_uses_a_declared_function_kind():
    s = kb.SingleTimeSeries.from_values(T0, "PT1H", [], "empty", element_type="piecewise_step")
    assert (s.element_type, s.length) == ("piecewise_step", 0)


@pytest.mark.parametrize(
    "values, element_type, error, message",
    [
        (
            [1.0, 2.0],
            None,
            kb.InvalidParameterError,
            "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row 0 "
            "is float. A series of plain numbers is `data=` on the constructor, which needs no encoding.",
        ),
        (
            [],
            None,
            kb.InvalidParameterError,
            "cannot infer an element_type from an empty `values`: declare element_type= to say what the series "
            "holds.",
        ),
        (
            [],
            "tuple(2,f64)",
            kb.InvalidParameterError,
            "an empty tuple series cannot be built from values, because a tuple's arity lives in its rows and there "
            'are none. Encode it with encode_element_values([], "tuple(2,f64)") and pass the array to the '
            "constructor with the same element_type=.",
        ),
        (
            [[1.0]],
            "f64",
            kb.InvalidParameterError,
            'from_values encodes composite per-timestep values (a cost curve, a linear function, a tuple), and '
            'element_type "f64" is a scalar. A series of plain numbers is `data=` on the constructor, which needs '
            "no encoding.",
        ),
        (
            [[1.0, 2.0], [3.0]],
            None,
            kb.InvalidParameterError,
            "invalid parameter: tuple rows must all have the same arity: row 1 has 1 values, expected 2",
        ),
        (
            [[], [1.0]],
            None,
            kb.InvalidParameterError,
            "invalid parameter: an empty tuple carries no arity, and tuple(0,\u2026) is not a valid element type: "
            "use encode_as to declare the arity, or build the TypedArray directly",
        ),
        (
            [[], []],
            None,
            kb.InvalidParameterError,
            "cannot tell what these values are: every row is empty, which reads equally as a `piecewise_linear` "
            "curve with no points or a tuple with no fields. Declare `element_type=` to say which.",
        ),
        (
            [[1.0, 2.0]],
            "tuple(3,f64)",
            kb.InvalidParameterError,
            'element_type "tuple(3,f64)" disagrees with the values, which are "tuple(2,f64)". Drop the '
            "declaration -- from_values derives it.",
        ),
        (
            [{"x": [0.0, 1.0], "y": [1.0, 2.0]}],
            None,
            kb.InvalidParameterError,
            "invalid parameter: piecewise_step row 0 has 2 x-coords, so it needs 1 y-values, but has 2",
        ),
        ([{"proportional": 1.0}], None, KeyError, None),
        ([{"proportional": 1.0, "constant": "a"}], None, TypeError, None),
        (5, None, TypeError, None),
        ([[1.0]], "nope", kb.InvalidParameterError, None),
    ],
)
def test_from_values_refusals(values, element_type, error, message):
    with pytest.raises(error) as excinfo:
        kb.SingleTimeSeries.from_values(T0, "PT1H", values, "v", element_type=element_type)
    if message is not None:
        assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "overrides, error, fragment",
    [
        ({"initial_timestamp": "2024"}, kb.InvalidParameterError, "expected a datetime, got str"),
        ({"name": None}, TypeError, "while processing 'name'"),
        ({"resolution": None, "values": 5}, TypeError, "period must be"),
        ({"values": [1.0], "unit_system": "bad"}, kb.InvalidParameterError, "row 0 is float"),
        ({"values": [[1.0, 2.0], [3.0]], "unit_system": "bad"}, kb.InvalidParameterError, "same arity"),
    ],
)
def test_from_values_checks_run_in_order(overrides, error, fragment):
    args = {"initial_timestamp": T0, "resolution": "PT1H", "values": [[1.0]], "name": "v"}
    args.update(overrides)
    with pytest.raises(error) as excinfo:
        kb.SingleTimeSeries.from_values(**args)
    assert fragment in str(excinfo.value) + " ".join(notes(excinfo))


# ---------------------------------------------------------------------------
# from_timestamps


def hourly(n, start=T0):
    return [start + dt.timedelta(hours=k) for k in range(n)]


@pytest.mark.parametrize(
    "timestamps, resolution",
    [
        (hourly(4), "PT1H"),
        ([T0 + k * dt.timedelta(days=1) for k in range(3)], "P1D"),
        ([T0, dt.datetime(2024, 2, 1, tzinfo=UTC)], "P31D"),
        ([dt.datetime(2024, m, 1, tzinfo=UTC) for m in (1, 2, 3)], "P1M"),
        ([dt.datetime(2024, 1, 31, tzinfo=UTC), dt.datetime(2024, 2, 29, tzinfo=UTC),
          dt.datetime(2024, 3, 31, tzinfo=UTC)], "P1M"),
        ([dt.datetime(y, 1, 1, tzinfo=UTC) for y in (2023, 2024, 2025)], "P1Y"),
        ([T0, T0 + dt.timedelta(seconds=1.5), T0 + dt.timedelta(seconds=3)], "PT1.5S"),
    ],
)
def test_from_timestamps_infers_the_resolution(timestamps, resolution):
    s = kb.SingleTimeSeries.from_timestamps(timestamps, np.zeros(len(timestamps)), "g")
    assert s.resolution == resolution
    assert s.initial_timestamp == timestamps[0]
    assert s.timestamps == timestamps


def test_from_timestamps_across_a_daylight_saving_change_in_a_zone():
    utc_steps = hourly(6, dt.datetime(2024, 11, 3, 6, tzinfo=UTC))
    local = [t.astimezone(DENVER) for t in utc_steps]
    s = kb.SingleTimeSeries.from_timestamps(local, np.zeros(6), "fallback", units="MW")
    assert (s.resolution, s.time_reference, s.units) == ("PT1H", "America/Denver", "MW")
    assert s.timestamps == local
    assert [t.utcoffset() for t in s.timestamps] == [t.utcoffset() for t in local]


def test_from_timestamps_refuses_local_midnights_across_a_daylight_saving_change():
    midnights = [dt.datetime(2024, 11, d, tzinfo=DENVER) for d in range(1, 6)]
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        kb.SingleTimeSeries.from_timestamps(midnights, np.zeros(5), "m")
    assert str(excinfo.value) == (
        "timestamps are not on a regular grid: index 3 is 2024-11-04 07:00:00 UTC, but a grid stepping from "
        "index 0 (2024-11-01 06:00:00 UTC) by PT86400S lands on 2024-11-04 06:00:00 UTC. These instants need an "
        "explicit timeline -- store them as a NonSequentialTimeSeries (or, if each value holds until the next, a "
        "PersistentTimeSeries)."
    )


@pytest.mark.parametrize(
    "timestamps, data, message",
    [
        (
            [],
            np.zeros(0),
            "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have a step. Construct "
            "with an explicit resolution instead.",
        ),
        (
            [T0],
            np.zeros(1),
            "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to have a step. Construct "
            "with an explicit resolution instead.",
        ),
        (
            hourly(3),
            np.zeros(4),
            "SingleTimeSeries::from_timestamps: 3 timestamps for 4 value(s); the vector must have one entry per "
            "time step",
        ),
        (
            [T0, T0],
            np.zeros(2),
            "timestamps must be strictly increasing, but index 1 (2024-01-01 00:00:00 UTC) is not after index 0 "
            "(2024-01-01 00:00:00 UTC)",
        ),
        (
            [T0, dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC"))],
            np.zeros(2),
            "timestamps disagree about how they are spelled: element 0 is utc but element 1 is UTC; one series "
            "records one spelling",
        ),
        (
            [dt.datetime(2024, 1, 1), T0],
            np.zeros(2),
            "timestamps disagree about how they are spelled: element 0 is zoneless but element 1 is utc; one series "
            "records one spelling",
        ),
    ],
)
def test_from_timestamps_refusals(timestamps, data, message):
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        kb.SingleTimeSeries.from_timestamps(timestamps, data, "g", time_reference="utc")
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "timestamps, error, fragment",
    [
        ([T0, 5], kb.InvalidParameterError, "expected a datetime, got int"),
        ("2024-01-01", TypeError, None),
        (T0, TypeError, None),
    ],
)
def test_from_timestamps_argument_errors_name_the_argument(timestamps, error, fragment):
    with pytest.raises(error) as excinfo:
        kb.SingleTimeSeries.from_timestamps(timestamps, np.zeros(2), "g")
    if fragment:
        assert str(excinfo.value) == fragment
    assert "while processing 'timestamps'" in notes(excinfo)


@pytest.mark.parametrize(
    "overrides, error, fragment",
    [
        ({"name": 1, "timestamps": [1]}, kb.InvalidParameterError, "expected a datetime"),
        ({"data": [1.0], "timestamps": [T0, dt.datetime(2024, 1, 2)]}, kb.InvalidParameterError, "disagree"),
        ({"data": np.zeros(2, dtype=np.float16), "element_type": "bad"}, kb.InvalidParameterError, "float16"),
        ({"data": np.zeros(3), "element_type": "bad"}, kb.InvalidParameterError, "2 timestamps for 3"),
        ({"timestamps": [T0, T0 + dt.timedelta(hours=1)], "data": np.zeros(2), "element_type": "bad"},
         kb.InvalidParameterError, "unknown element_type"),
    ],
)
def test_from_timestamps_checks_run_in_order(overrides, error, fragment):
    args = {"timestamps": [T0, T0 + dt.timedelta(hours=1)], "data": np.zeros(2), "name": "g"}
    args.update(overrides)
    with pytest.raises(error, match=re.escape(fragment)):
        kb.SingleTimeSeries.from_timestamps(**args)


def test_from_timestamps_keeps_the_dtype_and_applies_the_options():
    s = kb.SingleTimeSeries.from_timestamps(
        hourly(2), np.array([1, 2], dtype=np.int32), "g", unit_system="component_base", time_reference="-07:00"
    )
    assert (s.element_type, s.unit_system, s.time_reference) == ("i32", "component_base", "-07:00")
    assert s.data.dtype == np.int32
