"""The step-function lookups of PersistentTimeSeries: index_at, value_at and
breakpoint_at."""

import datetime as dt
import zoneinfo

import numpy as np
import pytest

import kestrelbay as kb

UTC = dt.timezone.utc
DENVER = zoneinfo.ZoneInfo("America/Denver")
MIDNIGHT = dt.datetime(2024, 1, 1, tzinfo=UTC)
NOON = dt.datetime(2024, 1, 1, 12, tzinfo=UTC)


def two_steps(**kw):
    return kb.PersistentTimeSeries([MIDNIGHT, NOON], np.array([10.0, 20.0]), "tariff", **kw)


@pytest.mark.parametrize(
    "at, index",
    [
        (MIDNIGHT, 0),
        (NOON - dt.timedelta(milliseconds=1), 0),
        (NOON - dt.timedelta(microseconds=1), 0),
        (NOON, 1),
        (NOON + dt.timedelta(microseconds=1), 1),
        (dt.datetime(2025, 1, 1, tzinfo=UTC), 1),
        (dt.datetime(2024, 1, 1, 5, tzinfo=dt.timezone(dt.timedelta(hours=-7))), 1),
        (dt.datetime(2024, 1, 1, 4, 59, tzinfo=dt.timezone(dt.timedelta(hours=-7))), 0),
    ],
)
def test_the_governing_breakpoint(at, index):
    s = two_steps()
    assert s.index_at(at) == index
    assert type(s.index_at(at)) is int
    assert s.value_at(at) == [10.0, 20.0][index]
    assert s.breakpoint_at(at) == [MIDNIGHT, NOON][index]
    assert s.index_at(at=at) == index


def test_breakpoint_at_a_breakpoint_is_that_instant():
    s = two_steps()
    assert s.breakpoint_at(NOON) == NOON
    assert s.breakpoint_at(NOON).tzinfo is UTC


def test_lookup_in_a_zone_series_accepts_any_aware_spelling():
    breaks = [dt.datetime(2024, 3, 10, 0, tzinfo=DENVER), dt.datetime(2024, 3, 10, 12, tzinfo=DENVER)]
    s = kb.PersistentTimeSeries(breaks, np.array([1, 2], dtype=np.int64), "denver")
    probe = breaks[1].astimezone(UTC)
    assert s.index_at(probe) == 1
    found = s.breakpoint_at(probe)
    assert found == breaks[1]
    assert found.tzinfo.key == "America/Denver"
    assert found.hour == 12


def test_lookup_on_a_zoneless_series_takes_wall_clocks():
    s = kb.PersistentTimeSeries([dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 2)], np.zeros(2), "wall")
    assert s.index_at(dt.datetime(2024, 1, 1, 23, 59)) == 0
    assert s.breakpoint_at(dt.datetime(2024, 1, 2, 1)) == dt.datetime(2024, 1, 2)
    assert s.breakpoint_at(dt.datetime(2024, 1, 2, 1)).tzinfo is None


@pytest.mark.parametrize(
    "dtype, scalar_type",
    [
        (np.float64, np.float64),
        (np.float32, np.float32),
        (np.int8, np.int8),
        (np.uint64, np.uint64),
        (np.bool_, np.bool_),
    ],
)
def test_value_at_a_scalar_element_is_a_numpy_scalar(dtype, scalar_type):
    s = kb.PersistentTimeSeries([MIDNIGHT, NOON], np.array([0, 1], dtype=dtype), "v")
    value = s.value_at(NOON)
    assert type(value) is scalar_type
    assert value == 1


def test_value_at_a_shaped_element_is_a_copy_of_the_row():
    data = np.arange(6.0).reshape(2, 3)
    s = kb.PersistentTimeSeries([MIDNIGHT, NOON], data, "rows", element_type="tuple(3,f64)")
    row = s.value_at(NOON)
    assert isinstance(row, np.ndarray)
    assert row.shape == (3,) and row.dtype == np.float64
    np.testing.assert_array_equal(row, [3.0, 4.0, 5.0])
    row[:] = -1
    np.testing.assert_array_equal(s.data, data)
    np.testing.assert_array_equal(s.value_at(NOON), [3.0, 4.0, 5.0])


def test_value_at_a_composite_element_is_its_stored_row():
    s = kb.PersistentTimeSeries.from_values([MIDNIGHT], [{"proportional": 2.0, "constant": 1.0}], "lin")
    np.testing.assert_array_equal(s.value_at(NOON), [2.0, 1.0])


LOOKUPS = ["index_at", "value_at", "breakpoint_at"]


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_before_the_first_breakpoint_there_is_no_value(lookup):
    s = two_steps()
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        getattr(s, lookup)(MIDNIGHT - dt.timedelta(milliseconds=1))
    assert str(excinfo.value) == (
        "PersistentTimeSeries 'tariff' has no value at 2023-12-31 23:59:59.999 UTC: it is before the first "
        "breakpoint 2024-01-01 00:00:00 UTC, where a step function is undefined"
    )


def test_the_messages_show_microseconds_when_there_are_some():
    s = two_steps()
    with pytest.raises(kb.InvalidParameterError, match=r"no value at 2023-12-31 23:59:59\.999999 UTC:"):
        s.index_at(MIDNIGHT - dt.timedelta(microseconds=1))


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_a_series_without_breakpoints_has_no_value(lookup):
    s = kb.PersistentTimeSeries([], np.zeros(0), "void", time_reference="utc")
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        getattr(s, lookup)(NOON)
    assert str(excinfo.value) == "PersistentTimeSeries 'void' has no breakpoints, so it has no value at 2024-01-01 12:00:00 UTC"


@pytest.mark.parametrize(
    "series, at, message",
    [
        (
            lambda: two_steps(),
            dt.datetime(2024, 1, 1, 12),
            'the query bounds carry no zone, but this series records instants (time_reference "utc"); a wall clock '
            "does not name one, and the store will not guess a zone for it",
        ),
        (
            lambda: two_steps(time_reference="-07:00"),
            dt.datetime(2024, 1, 1, 12),
            'the query bounds carry no zone, but this series records instants (time_reference "-07:00"); a wall '
            "clock does not name one, and the store will not guess a zone for it",
        ),
        (
            # An empty series has no time reference; the spelling check runs
            # before the empty-series refusal.
            lambda: kb.PersistentTimeSeries([], np.zeros(0), "void"),
            dt.datetime(2024, 1, 1, 12),
            "the query bounds carry no zone, but this series records instants (time_reference unspecified); a wall "
            "clock does not name one, and the store will not guess a zone for it",
        ),
        (
            lambda: two_steps(time_reference="zoneless"),
            NOON,
            'the query bounds name an instant, but this series is zoneless (time_reference "zoneless"); its '
            "timestamps are wall clocks, so there is no defined mapping from an instant onto them",
        ),
    ],
)
@pytest.mark.parametrize("lookup", LOOKUPS)
def test_the_spelling_of_at_must_fit_the_series(lookup, series, at, message):
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        getattr(series(), lookup)(at)
    assert str(excinfo.value) == message
    assert getattr(excinfo.value, "__notes__", []) == []


@pytest.mark.parametrize(
    "at, message",
    [
        (5, "expected a datetime, got int"),
        ("2024-01-01T00:00:00Z", "expected a datetime, got str"),
        (dt.date(2024, 1, 1), "expected a datetime, got date"),
        (
            dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(seconds=90))),
            "the timestamp's UTC offset is 90 seconds, which is not a whole number of minutes; the store records an "
            "offset in minutes, so this spelling cannot be stored faithfully",
        ),
    ],
)
@pytest.mark.parametrize("lookup", LOOKUPS)
def test_at_must_be_a_storable_datetime(lookup, at, message):
    # The empty zoneless series would refuse any lookup: the conversion of
    # `at` is reported first.
    s = kb.PersistentTimeSeries([], np.zeros(0), "void", time_reference="zoneless")
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        getattr(s, lookup)(at)
    assert str(excinfo.value) == message
    assert "while processing 'at'" in excinfo.value.__notes__


@pytest.mark.parametrize("lookup", LOOKUPS)
def test_at_is_required(lookup):
    with pytest.raises(TypeError):
        getattr(two_steps(), lookup)()
    with pytest.raises(TypeError):
        getattr(two_steps(), lookup)(NOON, NOON)


def test_lookups_belong_to_persistent_series_only():
    ns = kb.NonSequentialTimeSeries([MIDNIGHT], np.zeros(1), "ns")
    for lookup in LOOKUPS:
        assert not hasattr(ns, lookup)
    assert kb.PersistentTimeSeries.index_at.__text_signature__ == "($self, at)"


def test_lookups_leave_the_series_unchanged():
    s = two_steps()
    before = (s.timestamps, s.data.tolist(), repr(s))
    s.value_at(NOON)
    with pytest.raises(kb.InvalidParameterError):
        s.index_at(MIDNIGHT - dt.timedelta(days=1))
    assert (s.timestamps, s.data.tolist(), repr(s)) == before
