"""to_arrow() of the static series and Deterministic.to_arrow_windows(): the
table layout (columns, Arrow types, zones, metadata), the refusal of instants
finer than a millisecond, and the module without pyarrow."""

import datetime as dt
import subprocess
import sys
import textwrap
import warnings
import zoneinfo

import numpy as np
import pyarrow as pa
import pytest

import kestrelbay as kb

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
HOUR = dt.timedelta(hours=1)
T0_MS = 1_704_067_200_000
MISSING_ZONE = "Europe/Atlantis"

ALL_FIELDS = {
    "application_data": "{\"k\": 1}",
    "units": "MW",
    "quantity_kind": "power",
    "unit_system": "component_base",
    "component_field": "max_active_power",
}


def static_series(kind, data=None, **keywords):
    data = np.arange(3.0) if data is None else data
    n = len(data)
    if kind == "SingleTimeSeries":
        return kb.SingleTimeSeries(T0, "PT1H", data, "load", **keywords)
    stamps = [T0 + h * HOUR for h in (0, 2, 7, 8, 20)[:n]]
    return getattr(kb, kind)(stamps, data, "load", **keywords)


STATIC_KINDS = ["SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries"]


def without_time_reference(kind):
    """A series that records no time reference (constructors always infer one)."""
    table = pa.table({"timestamp": pa.array([T0_MS, T0_MS + 2 * 3_600_000], type=pa.timestamp("ms", tz="UTC")),
                      "value": [1.0, 2.0]}, metadata={"time_reference": "unspecified"})
    s = getattr(kb, kind).from_arrow(table, name="load", **({"resolution": "PT2H"} if kind == "SingleTimeSeries"
                                                           else {}))
    assert s.time_reference is None
    return s


def metadata(table):
    return {k.decode(): v.decode() for k, v in table.schema.metadata.items()}


def millis(table):
    return table.column("timestamp").cast(pa.int64()).to_pylist()


# ---------------------------------------------------------------------------
# Static tables


@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_static_table_layout_and_metadata(kind):
    s = static_series(kind, time_reference="utc", **ALL_FIELDS)
    table = s.to_arrow()
    assert isinstance(table, pa.Table)
    assert table.column_names == ["timestamp", "value"]
    assert table.schema.field("timestamp").type == pa.timestamp("ms", tz="UTC")
    assert table.schema.field("value").type == pa.float64()
    for name in table.column_names:
        column = table.column(name)
        assert (column.num_chunks, column.null_count, len(column)) == (1, 0, len(s))
    expected_ms = [int((t - dt.datetime(1970, 1, 1, tzinfo=UTC)) / dt.timedelta(milliseconds=1)) for t in s.timestamps]
    assert millis(table) == expected_ms
    assert table.column("value").to_pylist() == s.data.tolist()

    keys = list(table.schema.metadata)
    assert keys == sorted(keys)
    expected = dict(ALL_FIELDS, element_shape="[]", element_type="f64", name="load", time_reference="utc",
                    time_series_type=kind)
    if kind == "SingleTimeSeries":
        expected["resolution"] = "PT1H"
    assert metadata(table) == expected


@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_absent_fields_are_left_out(kind):
    table = without_time_reference(kind).to_arrow()
    assert set(metadata(table)) == {"element_shape", "element_type", "name", "time_reference",
                                    "time_series_type"} | ({"resolution"} if kind == "SingleTimeSeries" else set())
    assert metadata(table)["time_reference"] == "unspecified"
    assert table.schema.field("timestamp").type == pa.timestamp("ms", tz="UTC")


@pytest.mark.parametrize(
    "time_reference, zone, recorded",
    [
        ("utc", "UTC", "utc"),
        ("-05:00", "-05:00", "-05:00"),
        ("+0530", "+05:30", "+05:30"),
        ("America/Denver", "America/Denver", "America/Denver"),
        ("zoneless", None, "zoneless"),
    ],
)
def test_timestamp_zone_follows_the_time_reference(time_reference, zone, recorded):
    s = static_series("NonSequentialTimeSeries", time_reference=time_reference)
    table = s.to_arrow()
    assert table.schema.field("timestamp").type == pa.timestamp("ms", tz=zone)
    assert metadata(table)["time_reference"] == recorded
    # The instants do not move with the zone: UTC counts, wall clocks for zoneless.
    assert millis(table)[:2] == [T0_MS, T0_MS + 2 * 3_600_000]


def test_zoneless_series_writes_wall_clock_readings():
    s = kb.SingleTimeSeries(dt.datetime(2024, 7, 1, 6), "PT1H", np.zeros(2), "x")
    table = s.to_arrow()
    assert table.schema.field("timestamp").type == pa.timestamp("ms")
    assert table.column("timestamp").to_pylist() == [dt.datetime(2024, 7, 1, 6), dt.datetime(2024, 7, 1, 7)]


def test_zone_the_interpreter_lacks_warns_and_types_the_column_utc():
    with pytest.warns(UserWarning, match=MISSING_ZONE):
        s = static_series("SingleTimeSeries", time_reference=MISSING_ZONE)
    with pytest.warns(UserWarning, match="tz database does not have") as caught:
        table = s.to_arrow()
    assert len(caught) == 1
    assert table.schema.field("timestamp").type == pa.timestamp("ms", tz="UTC")
    assert metadata(table)["time_reference"] == MISSING_ZONE
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            s.to_arrow()


@pytest.mark.parametrize(
    "dtype, arrow_type",
    [
        (np.float64, pa.float64()),
        (np.float32, pa.float32()),
        (np.int64, pa.int64()),
        (np.int32, pa.int32()),
        (np.uint64, pa.uint64()),
        (np.bool_, pa.bool_()),
        (np.int16, pa.int16()),
        (np.int8, pa.int8()),
        (np.uint32, pa.uint32()),
        (np.uint16, pa.uint16()),
        (np.uint8, pa.uint8()),
    ],
)
def test_value_type_per_dtype(dtype, arrow_type):
    data = np.array([0, 1, 1], dtype=dtype)
    table = static_series("SingleTimeSeries", data).to_arrow()
    assert table.schema.field("value").type == arrow_type
    np.testing.assert_array_equal(table.column("value").to_numpy(), data)


def test_big_endian_values_are_written_in_machine_order():
    data = np.array([1.5, -2.0, 3.25], dtype=">f8")
    table = static_series("SingleTimeSeries", data).to_arrow()
    assert table.column("value").to_pylist() == [1.5, -2.0, 3.25]


def test_element_axes_nest_fixed_size_lists():
    data = np.arange(24, dtype=np.float32).reshape(4, 2, 3)
    table = static_series("PersistentTimeSeries", data).to_arrow()
    assert table.schema.field("value").type == pa.list_(pa.list_(pa.float32(), 3), 2)
    assert metadata(table)["element_shape"] == "[2,3]"
    assert table.column("value").to_pylist() == data.tolist()


@pytest.mark.parametrize(
    "values, element_type",
    [
        ([{"proportional": 2.0, "constant": 1.0}] * 2, "linear_function"),
        ([{"quadratic": 0.5, "proportional": 2.0, "constant": 1.0}] * 2, "quadratic_function"),
        ([(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)], "tuple(3,f64)"),
        ([[{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}]] * 2, "piecewise_linear"),
        ([{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}] * 2, "piecewise_step"),
    ],
)
def test_composite_elements_keep_their_packed_form(values, element_type):
    s = kb.SingleTimeSeries.from_values(T0, "PT1H", values, "curve")
    table = s.to_arrow()
    assert metadata(table)["element_type"] == element_type
    assert metadata(table)["element_shape"] == "[" + ",".join(str(e) for e in s.data.shape[1:]) + "]"
    assert table.column("value").to_pylist() == s.data.tolist()
    assert kb.decode_element_values(np.array(table.column("value").to_pylist()), element_type) == s.decoded_values()


def test_nan_is_a_value_not_a_null():
    table = static_series("SingleTimeSeries", np.array([1.0, np.nan, 3.0])).to_arrow()
    column = table.column("value")
    assert column.null_count == 0 and np.isnan(column.to_numpy()[1])


@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_empty_series_gives_empty_table_with_full_metadata(kind):
    table = static_series(kind, np.zeros((0, 2), dtype=np.int32)).to_arrow()
    assert table.num_rows == 0
    assert table.schema.field("timestamp").type == pa.timestamp("ms", tz="UTC")
    assert table.schema.field("value").type == pa.list_(pa.int32(), 2)
    assert metadata(table)["element_shape"] == "[2]"


def test_monthly_grid_from_the_31st_follows_calendar_months():
    s = kb.SingleTimeSeries(dt.datetime(2024, 1, 31, tzinfo=UTC), "P1M", np.arange(4.0), "m")
    table = s.to_arrow()
    assert table.column("timestamp").to_pylist() == s.timestamps
    assert [t.day for t in s.timestamps] == [31, 29, 31, 30]


def test_persistent_rows_are_its_breakpoints_only():
    s = kb.PersistentTimeSeries([T0, T0 + 100 * HOUR, T0 + 1000 * HOUR], np.array([1.0, 2.0, 3.0]), "p")
    assert s.to_arrow().num_rows == 3


def test_tables_share_nothing_with_the_series():
    s = static_series("SingleTimeSeries")
    first = s.to_arrow()
    second = s.to_arrow()
    assert first.equals(second) and first is not second
    np.testing.assert_array_equal(s.data, np.arange(3.0))


@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_data_without_a_step_axis_is_refused(kind):
    s = getattr(kb, kind)(T0, "PT1H", np.array(3.0), "x") if kind == "SingleTimeSeries" else \
        getattr(kb, kind)([], np.array(3.0), "x")
    with pytest.raises(kb.InvalidParameterError, match=r"^the series' data has shape \[\] and no step axis"):
        s.to_arrow()


def test_unrepresentable_grid_step_is_refused():
    s = kb.SingleTimeSeries(T0, "P100000Y", np.zeros(4), "far")
    with pytest.raises(kb.InvalidParameterError, match="lies outside the range of representable instants"):
        s.to_arrow()


# ---------------------------------------------------------------------------
# Instants finer than a millisecond are refused, not truncated


FINE = T0 + dt.timedelta(microseconds=500)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: kb.SingleTimeSeries(FINE, "PT1H", np.zeros(2), "x"),
         "initial_timestamp 2024-01-01 00:00:00.000500 UTC is not a whole millisecond"),
        (lambda: kb.NonSequentialTimeSeries([T0, FINE + HOUR], np.zeros(2), "x"),
         "timestamp 2024-01-01 01:00:00.000500 UTC (row 1) is not a whole millisecond"),
        (lambda: kb.PersistentTimeSeries([FINE], np.zeros(1), "x"),
         "timestamp 2024-01-01 00:00:00.000500 UTC (row 0) is not a whole millisecond"),
        (lambda: kb.Deterministic(FINE, "PT1H", "PT2H", "PT1H", 2, np.zeros((2, 2)), "x"),
         "issue_time 2024-01-01 00:00:00.000500 UTC (window 0) is not a whole millisecond"),
    ],
)
def test_sub_millisecond_instants_are_refused(build, message):
    s = build()
    convert = s.to_arrow_windows if isinstance(s, kb.Deterministic) else s.to_arrow
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        convert()
    assert str(excinfo.value) == message + "; the store records millisecond instants and will not round one"


def test_empty_series_with_a_fine_anchor_has_no_instant_to_round():
    assert kb.SingleTimeSeries(FINE, "PT1H", np.zeros(0), "x").to_arrow().num_rows == 0


# ---------------------------------------------------------------------------
# Forecast windows


def forecast(count=3, steps=4, interval="PT1H", start=T0, **keywords):
    data = np.array([[100.0 * j + i for j in range(count)] for i in range(steps)]).reshape(steps, count)
    return kb.Deterministic(start, "PT1H", f"PT{steps}H", interval, count, data, "fc", **keywords)


def test_windows_are_tables_keyed_by_issue_time_in_order():
    f = forecast(units="MW")
    windows = f.to_arrow_windows()
    assert list(windows) == [T0, T0 + HOUR, T0 + 2 * HOUR]
    for k, (issue, table) in enumerate(windows.items()):
        assert table.column_names == ["timestamp", "value"]
        assert table.column("timestamp").to_pylist() == [issue + i * HOUR for i in range(4)]
        # Overlapping windows each repeat the values they share.
        assert table.column("value").to_pylist() == [100.0 * k + i for i in range(4)]
        assert metadata(table) == {
            "count": "3", "element_shape": "[]", "element_type": "f64", "horizon": "PT4H", "interval": "PT1H",
            "issue_time": (issue.astimezone(UTC)).strftime("%Y-%m-%dT%H:%M:%S+00:00"), "name": "fc",
            "resolution": "PT1H", "time_reference": "utc", "time_series_type": "Deterministic",
            "units": "MW",
        }
        assert list(table.schema.metadata) == sorted(table.schema.metadata)


@pytest.mark.parametrize(
    "time_reference, start, key_offset, issue_time",
    [
        ("utc", T0, dt.timedelta(0), "2024-01-01T00:00:00+00:00"),
        ("-05:00", T0, dt.timedelta(hours=-5), "2024-01-01T00:00:00+00:00"),
        ("Europe/Paris", T0 - HOUR, dt.timedelta(hours=1), "2023-12-31T23:00:00+00:00"),
        ("zoneless", dt.datetime(2024, 1, 2, 6), None, "2024-01-02T06:00:00"),
        ("zoneless", dt.datetime(2024, 1, 2, 6, 0, 0, 250_000), None, "2024-01-02T06:00:00.250"),
    ],
)
def test_window_keys_and_issue_time_spelling(time_reference, start, key_offset, issue_time):
    f = forecast(count=1, start=start, time_reference=time_reference)
    [(key, table)] = f.to_arrow_windows().items()
    if key_offset is None:
        assert key.tzinfo is None and key == start
    else:
        assert key == start and key.utcoffset() == key_offset
    assert metadata(table)["issue_time"] == issue_time


def test_window_key_finds_the_entry_from_any_zone():
    windows = forecast(time_reference="America/Denver").to_arrow_windows()
    assert (T0 + HOUR).astimezone(zoneinfo.ZoneInfo("Asia/Tokyo")) in windows
    assert isinstance(next(iter(windows)).tzinfo, zoneinfo.ZoneInfo)


def test_window_tables_of_element_shapes_and_monthly_intervals():
    data = np.arange(2 * 3 * 2, dtype=np.int16).reshape(2, 3, 2)
    f = kb.Deterministic(dt.datetime(2024, 1, 31, tzinfo=UTC), "P1D", "P2D", "P1M", 3, data, "fc")
    windows = f.to_arrow_windows()
    assert [k.date() for k in windows] == [dt.date(2024, 1, 31), dt.date(2024, 2, 29), dt.date(2024, 3, 31)]
    for k, table in enumerate(windows.values()):
        assert table.schema.field("value").type == pa.list_(pa.int16(), 2)
        assert metadata(table)["element_shape"] == "[2]"
        assert table.column("value").to_pylist() == data[:, k].tolist()


def test_forecast_without_windows_gives_an_empty_dict():
    f = kb.Deterministic(T0, "PT1H", "PT2H", "PT0S", 0, np.zeros((2, 0)), "none")
    assert f.to_arrow_windows() == {}


def test_probabilistic_and_scenarios_have_no_arrow_conversion():
    for cls in (kb.Probabilistic, kb.Scenarios):
        assert not hasattr(cls, "to_arrow") and not hasattr(cls, "to_arrow_windows")
    assert not hasattr(kb.Deterministic, "to_arrow") and not hasattr(kb.Deterministic, "from_arrow")


# ---------------------------------------------------------------------------
# Without pyarrow

IMPORT_MESSAGE = ("to_arrow() requires pyarrow, which kestrelbay does not install by default. Install it with "
                  "`pip install 'kestrelbay[arrow]'` (or `pip install pyarrow`).")


def run_python(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_module_import_does_not_import_pyarrow():
    out = run_python("""
        import sys
        import kestrelbay
        print("pyarrow" in sys.modules)
    """)
    assert out.strip() == "False"


def test_module_works_without_pyarrow_and_conversions_name_the_extra():
    out = run_python(f"""
        import sys
        sys.modules["pyarrow"] = None  # blocks every import of it
        import datetime as dt
        import numpy as np
        import kestrelbay as kb

        t0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
        s = kb.SingleTimeSeries(t0, "PT1H", np.arange(3.0), "load")
        store = kb.Store.create(in_memory=True)
        sid = store.add_time_series(1, "Load", kb.OwnerCategory.Component, s)
        assert store.read_by_id(sid) == s
        empty = kb.Deterministic(t0, "PT1H", "PT2H", "PT0S", 0, np.zeros((2, 0)), "none")
        calls = [s.to_arrow, empty.to_arrow_windows,
                 lambda: kb.SingleTimeSeries.from_arrow(object()),
                 lambda: kb.NonSequentialTimeSeries.from_arrow(object()),
                 lambda: kb.PersistentTimeSeries.from_arrow(object())]
        for call in calls:
            try:
                call()
            except ImportError as e:
                assert str(e) == {IMPORT_MESSAGE!r}, str(e)
                assert e.__cause__ is None and e.__context__ is None
            else:
                raise AssertionError("no ImportError")
        print("ok")
    """)
    assert out.strip() == "ok"
