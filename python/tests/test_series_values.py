"""The six series value classes as Python sees them: getters, len(), repr(),
equality, decoded_values() and the object rules."""

import datetime as dt
import warnings
import zoneinfo

import numpy as np
import pytest

import kestrelbay as kb

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)


def single(data=None, name="load", start=T0, resolution="PT1H", **kw):
    if data is None:
        data = np.arange(4.0)
    return kb.SingleTimeSeries(start, resolution, data, name, **kw)


def stamps(n, start=T0, step=dt.timedelta(hours=1)):
    return [start + k * step for k in range(n)]


def nonseq(data=None, name="ns", **kw):
    if data is None:
        data = np.arange(3.0)
    return kb.NonSequentialTimeSeries(stamps(len(data)), data, name, **kw)


def persistent(data=None, name="ps", **kw):
    if data is None:
        data = np.arange(3.0)
    return kb.PersistentTimeSeries(stamps(len(data)), data, name, **kw)


def deterministic(count=3, h=24, name="det", data=None, **kw):
    if data is None:
        data = np.arange(h * count, dtype=np.float64).reshape(h, count)
    return kb.Deterministic(T0, "PT1H", f"PT{h}H", "PT24H", count, data, name, **kw)


def probabilistic(percentiles=(0.1, 0.5, 0.9), count=2, h=24, name="prob", data=None, **kw):
    if data is None:
        data = np.zeros((len(percentiles), h, count))
    return kb.Probabilistic(T0, "PT1H", f"PT{h}H", "PT24H", count, list(percentiles), data, name, **kw)


def scenarios(s=5, count=2, h=24, name="scen", data=None, **kw):
    if data is None:
        data = np.zeros((s, h, count))
    return kb.Scenarios(T0, "PT1H", f"PT{h}H", "PT24H", count, data, name, **kw)


ALL_FACTORIES = [single, nonseq, persistent, deterministic, probabilistic, scenarios]


# ---------------------------------------------------------------------------
# Object rules


@pytest.mark.parametrize("make", ALL_FACTORIES)
def test_objects_are_immutable_and_unhashable(make):
    s = make()
    with pytest.raises(AttributeError):
        s.name = "other"
    with pytest.raises(AttributeError):
        s.extra = 1
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(TypeError):
        {s}
    assert s.name == make().name


@pytest.mark.parametrize("make", ALL_FACTORIES)
def test_no_iteration_item_access_or_ordering(make):
    s = make()
    with pytest.raises(TypeError):
        iter(s)
    with pytest.raises(TypeError):
        s[0]
    for op in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b):
        with pytest.raises(TypeError):
            op(s, s)


# ---------------------------------------------------------------------------
# Getters


@pytest.mark.parametrize("make", ALL_FACTORIES)
def test_common_getters_default_to_none(make):
    s = make()
    assert s.units is None
    assert s.quantity_kind is None
    assert s.unit_system is None
    assert s.component_field is None
    assert s.application_data is None
    assert s.element_type == "f64"
    assert s.time_reference == "utc"


@pytest.mark.parametrize("make", ALL_FACTORIES)
def test_common_getters_return_the_options_given(make):
    s = make(
        units="MW",
        quantity_kind="power",
        unit_system="component_base",
        component_field="max_active_power",
        application_data='{"k": 1}',
        time_reference="America/Denver",
    )
    assert (s.units, s.quantity_kind, s.unit_system, s.component_field, s.application_data, s.time_reference) == (
        "MW",
        "power",
        "component_base",
        "max_active_power",
        '{"k": 1}',
        "America/Denver",
    )


@pytest.mark.parametrize("make", ALL_FACTORIES)
def test_data_is_a_fresh_writable_copy(make):
    s = make()
    first = s.data
    assert first.flags.writeable and first.flags.c_contiguous
    before = first.copy()
    first[...] = 42
    second = s.data
    np.testing.assert_array_equal(second, before)
    assert second is not first


@pytest.mark.parametrize(
    "dtype, code",
    [
        (np.float64, "<f8"),
        (np.float32, "<f4"),
        (np.int64, "<i8"),
        (np.int32, "<i4"),
        (np.uint64, "<u8"),
        (np.bool_, "|b1"),
        (np.int16, "<i2"),
        (np.int8, "|i1"),
        (np.uint32, "<u4"),
        (np.uint16, "<u2"),
        (np.uint8, "|u1"),
    ],
)
def test_data_keeps_the_dtype_and_shape(dtype, code):
    values = np.array([[1, 0], [0, 1], [1, 1]], dtype=dtype)
    s = single(values)
    out = s.data
    assert out.dtype.str == code
    assert out.shape == (3, 2)
    np.testing.assert_array_equal(out, values)


@pytest.mark.parametrize(
    "dtype, element_type",
    [
        (np.float64, "f64"),
        (np.float32, "f32"),
        (np.int64, "i64"),
        (np.int32, "i32"),
        (np.uint64, "u64"),
        (np.bool_, "bool"),
        (np.int16, "i16"),
        (np.int8, "i8"),
        (np.uint32, "u32"),
        (np.uint16, "u16"),
        (np.uint8, "u8"),
    ],
)
def test_default_element_type_is_the_scalar_of_the_dtype(dtype, element_type):
    assert single(np.zeros(2, dtype=dtype)).element_type == element_type


def test_single_time_series_getters():
    s = single(np.arange(5.0), resolution=dt.timedelta(minutes=15))
    assert s.initial_timestamp == T0
    assert s.initial_timestamp.tzinfo is UTC
    assert s.resolution == "PT15M"
    assert s.length == 5
    assert s.timestamps == stamps(5, step=dt.timedelta(minutes=15))


@pytest.mark.parametrize("make", [nonseq, persistent])
def test_explicit_timestamp_getters(make):
    s = make(np.arange(3.0))
    assert s.length == 3
    assert s.timestamps == stamps(3)
    assert s.timestamps is not s.timestamps


@pytest.mark.parametrize(
    "make, extra",
    [
        (deterministic, {}),
        (probabilistic, {"percentiles": [0.1, 0.5, 0.9]}),
        (scenarios, {"scenario_count": 5}),
    ],
)
def test_forecast_getters(make, extra):
    f = make()
    assert f.initial_timestamp == T0
    assert (f.resolution, f.horizon, f.interval) == ("PT1H", "P1D", "P1D")
    assert f.count == (3 if make is deterministic else 2)
    for key, value in extra.items():
        assert getattr(f, key) == value


def test_percentiles_are_a_fresh_list_of_floats():
    f = probabilistic(percentiles=(1, 50, 99))
    p = f.percentiles
    assert p == [1.0, 50.0, 99.0] and all(type(v) is float for v in p)
    p.append(100.0)
    assert f.percentiles == [1.0, 50.0, 99.0]


@pytest.mark.parametrize(
    "period, text",
    [
        (dt.timedelta(hours=1), "PT1H"),
        (dt.timedelta(days=1), "P1D"),
        (dt.timedelta(days=1, minutes=30), "P1DT30M"),
        (dt.timedelta(milliseconds=1500), "PT1.5S"),
        ("P1M", "P1M"),
        ("P12M", "P1Y"),
        ("P18M", "P18M"),
        ("PT60M", "PT1H"),
        ("P1W", "P7D"),
        (dt.timedelta(0), "PT0S"),
        (-dt.timedelta(hours=1), "-PT1H"),
    ],
)
def test_periods_read_back_as_canonical_iso_text(period, text):
    assert single(resolution=period).resolution == text


def test_monthly_grid_counts_every_step_from_the_start():
    s = single(np.zeros(4), start=dt.datetime(2024, 1, 31, tzinfo=UTC), resolution="P1M")
    assert [t.date() for t in s.timestamps] == [
        dt.date(2024, 1, 31),
        dt.date(2024, 2, 29),
        dt.date(2024, 3, 31),
        dt.date(2024, 4, 30),
    ]
    s = single(np.zeros(3), start=dt.datetime(2023, 1, 31, tzinfo=UTC), resolution="P1M")
    assert [t.date() for t in s.timestamps] == [dt.date(2023, 1, 31), dt.date(2023, 2, 28), dt.date(2023, 3, 31)]


def test_grid_past_the_representable_range_raises():
    s = single(np.zeros(300), resolution="P1000Y")
    with pytest.raises(kb.InvalidParameterError, match="outside the range of representable instants"):
        s.timestamps


def test_grid_past_pythons_datetime_range_raises_value_error():
    s = single(np.zeros(3), start=dt.datetime(9998, 1, 1, tzinfo=UTC), resolution="P1Y")
    with pytest.raises(ValueError):
        s.timestamps


# ---------------------------------------------------------------------------
# Spelling of returned datetimes


@pytest.mark.parametrize(
    "time_reference, check",
    [
        (None, lambda d: d.tzinfo is UTC),
        ("utc", lambda d: d.tzinfo is UTC),
        ("-07:00", lambda d: d.utcoffset() == dt.timedelta(hours=-7) and d.hour == 17),
        ("+05:30", lambda d: d.utcoffset() == dt.timedelta(hours=5, minutes=30) and d.hour == 5),
        ("America/Denver", lambda d: getattr(d.tzinfo, "key", None) == "America/Denver" and d.hour == 17),
        ("zoneless", lambda d: d.tzinfo is None and d.hour == 0),
    ],
)
def test_datetimes_are_spelled_by_the_time_reference(time_reference, check):
    s = single(time_reference=time_reference)
    for d in [s.initial_timestamp, s.timestamps[0]]:
        assert d == T0 or d.tzinfo is None
        assert check(d)
    p = persistent(time_reference=time_reference)
    assert check(p.timestamps[0])


def test_zoneless_series_returns_naive_wall_clocks():
    s = single(start=dt.datetime(2024, 6, 1, 12, 30))
    assert s.time_reference == "zoneless"
    assert s.initial_timestamp == dt.datetime(2024, 6, 1, 12, 30)
    assert s.timestamps[1] == dt.datetime(2024, 6, 1, 13, 30)


def test_microseconds_are_kept():
    start = dt.datetime(2024, 1, 1, 0, 0, 0, 123456, tzinfo=UTC)
    assert single(start=start).initial_timestamp == start


def test_a_zone_missing_from_the_tz_database_warns_and_reads_as_utc():
    with pytest.warns(UserWarning, match='IANA zone "Mars/Olympus_Mons"'):
        s = single(time_reference="Mars/Olympus_Mons")
    assert s.time_reference == "Mars/Olympus_Mons"
    with pytest.warns(UserWarning, match="tzdata"):
        d = s.initial_timestamp
    assert d == T0 and d.tzinfo is UTC


def test_the_zone_warning_turned_into_an_error_propagates():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = single(time_reference="Mars/Olympus_Mons")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            s.timestamps


# ---------------------------------------------------------------------------
# len() and truth


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: single(np.zeros(7)), 7),
        (lambda: nonseq(np.zeros(2)), 2),
        (lambda: persistent(np.zeros(5)), 5),
        (lambda: deterministic(count=24, h=6), 24),
        (lambda: probabilistic(count=4, h=2), 4),
        (lambda: scenarios(s=3, count=1, h=48), 1),
    ],
)
def test_len_counts_steps_or_windows(make, expected):
    s = make()
    assert len(s) == expected
    assert bool(s)


@pytest.mark.parametrize(
    "make",
    [
        lambda: single(np.zeros(0)),
        lambda: kb.NonSequentialTimeSeries([], np.zeros(0), "e"),
        lambda: kb.PersistentTimeSeries([], np.zeros(0), "e"),
        lambda: deterministic(count=0, data=np.zeros((24, 0))),
    ],
)
def test_a_series_without_steps_is_false(make):
    s = make()
    assert len(s) == 0
    assert not s


# ---------------------------------------------------------------------------
# Equality


def test_equal_content_compares_equal():
    for make in ALL_FACTORIES:
        assert make() == make()
        assert not (make() != make())


def test_identical_nan_bits_are_equal_and_an_object_equals_itself():
    data = np.array([np.nan, 1.0, np.nan])
    a, b = single(data), single(data.copy())
    assert a == b
    assert a == a
    nan_all = single(np.full(3, np.nan))
    assert nan_all == nan_all


@pytest.mark.parametrize(
    "a, b",
    [
        (lambda: single(np.array([1.0, 2.0])), lambda: single(np.array([1.0, 2.0], dtype=np.float32))),
        (lambda: single(np.array([0.0])), lambda: single(np.array([-0.0]))),
        (lambda: single(units=None), lambda: single(units="")),
        (lambda: single(application_data=None), lambda: single(application_data="")),
        (lambda: single(unit_system="natural_units"), lambda: single(unit_system="component_base")),
        (lambda: single(time_reference="America/Denver"), lambda: single(time_reference="america/denver")),
        (lambda: single(time_reference="utc"), lambda: single(time_reference="UTC")),
        (lambda: single(time_reference="-07:00"), lambda: single(time_reference="-06:00")),
        (lambda: single(resolution="P1M"), lambda: single(resolution="P30D")),
        (lambda: single(name="a"), lambda: single(name="b")),
        (lambda: single(np.zeros((2, 2))), lambda: single(np.zeros((2, 2)), element_type="tuple(2,f64)")),
        (lambda: single(start=T0), lambda: single(start=T0 + dt.timedelta(microseconds=1))),
        (lambda: single(np.zeros(4)), lambda: single(np.zeros((4, 1)))),
        (lambda: nonseq(), lambda: persistent()),
        (lambda: deterministic(), lambda: deterministic(units="MW")),
        (lambda: scenarios(s=2), lambda: scenarios(s=3)),
        (lambda: probabilistic(percentiles=(0.1, 0.5)), lambda: probabilistic(percentiles=(0.1, 0.6))),
    ],
)
@pytest.mark.filterwarnings("ignore:time_reference names the IANA zone")
def test_any_differing_field_makes_series_unequal(a, b):
    x, y = a(), b()
    assert x != y
    assert not (x == y)


@pytest.mark.parametrize(
    "a, b",
    [
        (lambda: single(resolution="PT60M"), lambda: single(resolution="PT1H")),
        (lambda: single(resolution="P12M"), lambda: single(resolution="P1Y")),
        (lambda: single(resolution="PT1H"), lambda: single(resolution=dt.timedelta(hours=1))),
        (
            lambda: probabilistic(percentiles=(0.0, 0.5)),
            lambda: probabilistic(percentiles=(-0.0, 0.5)),
        ),
    ],
)
def test_equal_amounts_spelled_differently_compare_equal(a, b):
    assert a() == b()


def test_comparison_with_other_types_is_not_equal():
    s = single()
    assert (s == 1) is False
    assert (s != 1) is True
    assert s != "load"
    assert s.__eq__(1) is NotImplemented


def test_not_equal_takes_the_reflected_operation_into_account():
    class EqualToAll:
        def __eq__(self, other):
            return True

    assert (single() != EqualToAll()) is False


# ---------------------------------------------------------------------------
# repr()


@pytest.mark.parametrize(
    "make, text",
    [
        (
            lambda: single(np.zeros((5, 2)), start=dt.datetime(2024, 3, 1, 6), resolution="PT15M"),
            'SingleTimeSeries(name="load", initial_timestamp=2024-03-01 06:00:00 UTC, length=5, '
            "resolution=PT15M, shape=[5, 2], time_reference=zoneless)",
        ),
        (
            lambda: nonseq(np.zeros(3)),
            'NonSequentialTimeSeries(name="ns", length=3, shape=[3], time_reference=utc)',
        ),
        (
            lambda: kb.PersistentTimeSeries([], np.zeros(0), "empty"),
            'PersistentTimeSeries(name="empty", length=0, shape=[0], time_reference=unspecified)',
        ),
        (
            lambda: deterministic(count=3, h=24, time_reference="America/Denver"),
            'Deterministic(name="det", initial_timestamp=2024-01-01 00:00:00 UTC, count=3, horizon=P1D, '
            "interval=P1D, resolution=PT1H, shape=[24, 3], time_reference=America/Denver)",
        ),
        (
            lambda: probabilistic(percentiles=(0.1, 0.5, 0.9)),
            'Probabilistic(name="prob", initial_timestamp=2024-01-01 00:00:00 UTC, count=2, horizon=P1D, '
            "interval=P1D, resolution=PT1H, percentiles=[0.1, 0.5, 0.9], shape=[3, 24, 2], time_reference=utc)",
        ),
        (
            lambda: scenarios(s=5),
            'Scenarios(name="scen", initial_timestamp=2024-01-01 00:00:00 UTC, count=2, horizon=P1D, '
            "interval=P1D, resolution=PT1H, scenario_count=5, shape=[5, 24, 2], time_reference=utc)",
        ),
    ],
)
def test_repr_templates(make, text):
    s = make()
    assert repr(s) == text
    assert str(s) == text


@pytest.mark.parametrize(
    "start, shown",
    [
        (dt.datetime(2024, 1, 1, 0, 0, 0, 500000, tzinfo=UTC), "2024-01-01 00:00:00.500 UTC"),
        (dt.datetime(2024, 1, 1, 0, 0, 0, 123456, tzinfo=UTC), "2024-01-01 00:00:00.123456 UTC"),
        (dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-7))), "2024-01-01 07:00:00 UTC"),
        (dt.datetime(2024, 7, 1, tzinfo=zoneinfo.ZoneInfo("America/Denver")), "2024-07-01 06:00:00 UTC"),
        (dt.datetime(1, 1, 1, tzinfo=UTC), "0001-01-01 00:00:00 UTC"),
    ],
)
def test_repr_shows_the_initial_timestamp_in_utc(start, shown):
    assert f"initial_timestamp={shown}," in repr(single(start=start))


@pytest.mark.parametrize(
    "name, shown",
    [
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("it's", '"it\'s"'),
        ("tab\there", r'"tab\there"'),
        ("line\nbreak\r", r'"line\nbreak\r"'),
        ("nul\0", r'"nul\0"'),
        ("bell\x07", r'"bell\u{7}"'),
        ("del\x7f", r'"del\u{7f}"'),
        ("Zürich – 東京", '"Zürich – 東京"'),
        ("e\u0301", r'"e\u{301}"'),
        ("zero\u200bwidth", r'"zero\u{200b}width"'),
        ("nbsp\u00a0", r'"nbsp\u{a0}"'),
        ("", '""'),
    ],
)
def test_repr_escapes_the_name(name, shown):
    assert repr(single(name=name)).startswith(f"SingleTimeSeries(name={shown}, ")


@pytest.mark.parametrize(
    "percentiles, shown",
    [
        ([0.5, 1.0, 2.0], "[0.5, 1.0, 2.0]"),
        ([1e-05, 0.0001, 0.25], "[1e-5, 0.0001, 0.25]"),
        ([1234567.125, 1e15, 1e16, 2.5e16], "[1234567.125, 1000000000000000.0, 1e16, 2.5e16]"),
        ([-2.5e16, -1e-05, 0.0, 0.1], "[-2.5e16, -1e-5, 0.0, 0.1]"),
        ([0.1 + 0.2], "[0.30000000000000004]"),
        ([1.5e-300], "[1.5e-300]"),
    ],
)
def test_repr_writes_percentiles_in_shortest_round_trip_form(percentiles, shown):
    f = probabilistic(percentiles=percentiles)
    assert f", percentiles={shown}, " in repr(f)


# ---------------------------------------------------------------------------
# decoded_values()


@pytest.mark.parametrize(
    "make",
    [
        lambda: single(np.arange(3.0)),
        lambda: single(np.zeros((3, 2), dtype=np.int64), element_type="tuple(2,i64)"),
        lambda: single(np.zeros((3, 2), dtype=np.float32), element_type="tuple(2,f32)"),
        lambda: deterministic(),
        lambda: persistent(np.zeros(2, dtype=np.bool_)),
    ],
)
def test_decoded_values_is_none_for_plain_numbers_and_non_f64_arrays(make):
    assert make().decoded_values() is None


def test_decoded_values_of_each_composite_kind():
    cases = [
        ([[1.0, 2.0], [3.0, 4.0]], "tuple(2,f64)"),
        ([{"proportional": 1.0, "constant": 2.0}], "linear_function"),
        ([{"quadratic": 1.0, "proportional": 2.0, "constant": 3.0}], "quadratic_function"),
        ([[{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}], []], "piecewise_linear"),
        ([{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}, {"x": [], "y": []}], "piecewise_step"),
    ]
    for values, element_type in cases:
        s = kb.SingleTimeSeries.from_values(T0, "PT1H", values, "c")
        assert s.element_type == element_type
        decoded = s.decoded_values()
        assert decoded == values
        if isinstance(decoded[0], dict):
            assert list(decoded[0]) == list(values[0])


def test_decoded_values_of_a_forecast_follow_row_major_order():
    h, count = 24, 2
    values = [{"proportional": float(k), "constant": -float(k)} for k in range(h * count)]
    f = kb.Deterministic.from_values(T0, "PT1H", "PT24H", "PT24H", count, values, "lin")
    decoded = f.decoded_values()
    assert len(decoded) == 48
    assert decoded == values
    # Entry i*count + j is step i of window j.
    assert f.data[5, 1].tolist() == [11.0, -11.0]


def test_decoded_values_refuses_data_that_does_not_fit_its_element_type():
    s = single(np.zeros((4, 2)), element_type="tuple(3,f64)")
    with pytest.raises(kb.InvalidParameterError, match=r"tuple\(3,f64\) requires per-step element dims \[3\]"):
        s.decoded_values()
    s = single(np.zeros((2, 4)), element_type="piecewise_linear")
    with pytest.raises(kb.InvalidParameterError, match="the width is odd"):
        s.decoded_values()


def test_series_are_usable_from_other_threads():
    import threading

    s = single()
    out = []
    t = threading.Thread(target=lambda: out.append((s.name, len(s), repr(s), s == single())))
    t.start()
    t.join()
    assert out == [("load", 4, repr(s), True)]
