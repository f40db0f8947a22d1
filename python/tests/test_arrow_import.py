"""from_arrow of the three static classes: round trips of the tables to_arrow()
writes (in memory and through Parquet), foreign tables in every timestamp
unit and zone, chunked columns, and every refusal with its message."""

import datetime as dt
import types
import warnings

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import kestrelbay as kb

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
HOUR = dt.timedelta(hours=1)
T0_MS = 1_704_067_200_000
H_MS = 3_600_000
MISSING_ZONE = "Europe/Atlantis"

STATIC_KINDS = ["SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries"]
DTYPES = [np.float64, np.float32, np.int64, np.int32, np.uint64, np.bool_, np.int16, np.int8, np.uint32, np.uint16,
          np.uint8]
ALL_FIELDS = {
    "application_data": "{\"k\": 1}",
    "units": "MW",
    "quantity_kind": "power",
    "unit_system": "natural_units",
    "component_field": "max_active_power",
}


def static_series(kind, data=None, start=T0, **keywords):
    data = np.arange(3.0) if data is None else data
    if kind == "SingleTimeSeries":
        return kb.SingleTimeSeries(start, "PT1H", data, "load", **keywords)
    stamps = [start + h * HOUR for h in (0, 2, 7, 8, 20)[:len(data)]]
    return getattr(kb, kind)(stamps, data, "load", **keywords)


def foreign(ms, values=None, unit="ms", tz=None, metadata=None):
    """A table as another program writes it: raw counts of `unit`, no metadata."""
    values = pa.array(np.arange(len(ms), dtype=np.float64)) if values is None else values
    return pa.table({"timestamp": pa.array(ms, type=pa.int64()).cast(pa.timestamp(unit, tz=tz)), "value": values},
                    metadata=metadata)


HOURLY_MS = [T0_MS + i * H_MS for i in range(3)]


class DuckTable:
    """Any object offering the table attributes from_arrow uses reads the same way."""

    def __init__(self, table, metadata):
        self._table = table
        self.schema = types.SimpleNamespace(metadata=metadata)
        self.column_names = table.column_names

    def column(self, name):
        return self._table.column(name)


# ---------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_round_trip_of_every_kind_and_dtype(kind, dtype):
    s = static_series(kind, np.array([0, 1, 1], dtype=dtype), time_reference="America/Denver", **ALL_FIELDS)
    back = getattr(kb, kind).from_arrow(s.to_arrow())
    assert type(back) is type(s) and back == s
    assert back.data.dtype == np.dtype(dtype)


@pytest.mark.parametrize("time_reference", ["utc", "-05:00", "Asia/Kolkata", "zoneless"])
@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_round_trip_keeps_the_time_reference(kind, time_reference):
    s = static_series(kind, time_reference=time_reference)
    back = getattr(kb, kind).from_arrow(s.to_arrow())
    assert back == s and back.time_reference == time_reference


@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_round_trip_without_a_time_reference(kind):
    table = foreign(HOURLY_MS, tz="UTC", metadata={"name": "x", "time_reference": "unspecified"})
    s = getattr(kb, kind).from_arrow(table)
    assert s.time_reference is None
    back = getattr(kb, kind).from_arrow(s.to_arrow())
    assert back == s and back.time_reference is None


@pytest.mark.parametrize(
    "values",
    [
        [{"proportional": 2.0, "constant": 1.0}, {"proportional": 3.0, "constant": 0.0}],
        [{"quadratic": 0.5, "proportional": 2.0, "constant": 1.0}] * 2,
        [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)],
        [[{"x": 0.0, "y": 1.0}, {"x": 2.0, "y": 3.0}]] * 2,
        [{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}] * 2,
    ],
    ids=["linear_function", "quadratic_function", "tuple", "piecewise_linear", "piecewise_step"],
)
@pytest.mark.parametrize("kind", STATIC_KINDS)
def test_round_trip_of_composite_elements(kind, values):
    if kind == "SingleTimeSeries":
        s = kb.SingleTimeSeries.from_values(T0, "PT1H", values, "curve", units="$/MWh")
    else:
        s = getattr(kb, kind).from_values([T0, T0 + HOUR], values, "curve", units="$/MWh")
    back = getattr(kb, kind).from_arrow(s.to_arrow())
    assert back == s and back.decoded_values() == s.decoded_values()


def test_round_trip_of_element_shapes():
    s = static_series("NonSequentialTimeSeries", np.arange(24, dtype=np.int32).reshape(4, 2, 3))
    back = kb.NonSequentialTimeSeries.from_arrow(s.to_arrow())
    assert back == s and back.data.shape == (4, 2, 3)


def test_round_trip_through_parquet(tmp_path):
    series = [
        static_series("SingleTimeSeries", time_reference="America/Denver", **ALL_FIELDS),
        kb.SingleTimeSeries.from_values(T0, "P1M", [(1.0, 2.0, 3.0)] * 4, "tuples"),
        static_series("NonSequentialTimeSeries", np.array([1, 2, 3], dtype=np.uint16), time_reference="zoneless"),
        static_series("PersistentTimeSeries", np.arange(12.0).reshape(3, 2, 2), time_reference="+09:00"),
    ]
    for i, s in enumerate(series):
        path = tmp_path / f"{i}.parquet"
        pq.write_table(s.to_arrow(), path)
        back = type(s).from_arrow(pq.read_table(path))
        assert back == s


def test_length_zero_single_series_table_is_the_anchor_refusal():
    table = kb.SingleTimeSeries(T0, "PT1H", np.zeros(0), "empty").to_arrow()
    with pytest.raises(kb.InvalidParameterError, match="^a SingleTimeSeries is anchored at its first timestamp"):
        kb.SingleTimeSeries.from_arrow(table)
    assert len(kb.NonSequentialTimeSeries.from_arrow(table)) == 0


def test_a_non_sequential_table_reads_as_a_persistent_series():
    s = static_series("NonSequentialTimeSeries", units="MW")
    back = kb.PersistentTimeSeries.from_arrow(s.to_arrow())
    assert isinstance(back, kb.PersistentTimeSeries)
    assert (back.timestamps, back.data.tolist(), back.units) == (s.timestamps, s.data.tolist(), "MW")


def test_keywords_replace_what_the_table_records():
    s = static_series("SingleTimeSeries", time_reference="utc", **ALL_FIELDS)
    back = kb.SingleTimeSeries.from_arrow(
        s.to_arrow(), name="other", units="", quantity_kind="energy", unit_system="component_base",
        component_field="f", application_data="a", time_reference="Asia/Tokyo")
    assert (back.name, back.units, back.quantity_kind, back.unit_system, back.component_field,
            back.application_data, back.time_reference) == ("other", "", "energy", "component_base", "f", "a",
                                                            "Asia/Tokyo")
    assert back.initial_timestamp == T0


# ---------------------------------------------------------------------------
# Foreign tables


@pytest.mark.parametrize(
    "unit, raw",
    [
        ("s", [T0_MS // 1000 + i * 3600 for i in range(3)]),
        ("ms", HOURLY_MS),
        ("us", [v * 1000 for v in HOURLY_MS]),
        ("ns", [v * 1_000_000 for v in HOURLY_MS]),
    ],
)
def test_foreign_table_in_each_unit(unit, raw):
    table = foreign(raw, unit=unit, tz="UTC")
    with pytest.raises(kb.InvalidParameterError, match="^the table records no series name and none was given"):
        kb.SingleTimeSeries.from_arrow(table)
    s = kb.SingleTimeSeries.from_arrow(table, name="load")
    assert (s.initial_timestamp, s.resolution, s.length, s.time_reference) == (T0, "PT1H", 3, "utc")
    assert s.element_type == "f64" and s.data.tolist() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "tz, time_reference",
    [(None, "zoneless"), ("UTC", "utc"), ("Utc", "utc"), ("uTC", "utc"), ("Europe/Paris", "Europe/Paris"),
     ("+01:00", "+01:00"), ("-0330", "-03:30")],
)
def test_column_zone_gives_the_time_reference(tz, time_reference):
    s = kb.NonSequentialTimeSeries.from_arrow(foreign(HOURLY_MS, tz=tz), name="x")
    assert s.time_reference == time_reference
    # The counts are UTC instants under a zone and wall-clock readings without one.
    assert s.timestamps[0] == (T0.replace(tzinfo=None) if tz is None else T0)


def test_column_zone_the_interpreter_lacks_warns():
    with pytest.warns(UserWarning, match=MISSING_ZONE):
        s = kb.NonSequentialTimeSeries.from_arrow(foreign(HOURLY_MS, tz=MISSING_ZONE), name="x")
    assert s.time_reference == MISSING_ZONE
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            kb.NonSequentialTimeSeries.from_arrow(foreign(HOURLY_MS, tz=MISSING_ZONE), name="x")


def test_metadata_time_reference_wins_over_the_column_zone():
    table = foreign(HOURLY_MS, tz="Europe/Paris", metadata={"name": "x", "time_reference": "unspecified"})
    assert kb.NonSequentialTimeSeries.from_arrow(table).time_reference is None
    table = foreign(HOURLY_MS, tz="Europe/Paris", metadata={"name": "x", "time_reference": "-02:00"})
    assert kb.NonSequentialTimeSeries.from_arrow(table).time_reference == "-02:00"


@pytest.mark.parametrize("unit, raw, expected_ms", [("ns", 2_000_000, 2), ("us", -2000, -2), ("s", -1, -1000)])
def test_whole_milliseconds_in_finer_and_coarser_units(unit, raw, expected_ms):
    s = kb.NonSequentialTimeSeries.from_arrow(foreign([raw], unit=unit, tz="UTC"), name="x")
    assert s.timestamps == [dt.datetime(1970, 1, 1, tzinfo=UTC) + dt.timedelta(milliseconds=expected_ms)]


def test_fixed_size_lists_read_as_dense_elements():
    values = pa.FixedSizeListArray.from_arrays(pa.array(np.arange(9.0)), 3)
    table = foreign(HOURLY_MS, values, tz="UTC")
    s = kb.NonSequentialTimeSeries.from_arrow(table, name="x")
    assert (s.data.shape, s.data.dtype, s.element_type) == ((3, 3), np.float64, "f64")
    assert kb.NonSequentialTimeSeries.from_arrow(table, name="x", element_type="tuple(3,f64)").element_type == \
        "tuple(3,f64)"
    nested = pa.FixedSizeListArray.from_arrays(pa.FixedSizeListArray.from_arrays(pa.array(np.arange(12, dtype=np.int8)), 2), 2)
    s = kb.NonSequentialTimeSeries.from_arrow(foreign(HOURLY_MS, nested), name="x")
    assert s.data.tolist() == np.arange(12, dtype=np.int8).reshape(3, 2, 2).tolist()


def test_nan_in_a_list_is_kept():
    values = pa.FixedSizeListArray.from_arrays(pa.array([1.0, np.nan, 2.0, 3.0, 4.0, 5.0]), 2)
    s = kb.NonSequentialTimeSeries.from_arrow(foreign(HOURLY_MS, values), name="x")
    assert np.isnan(s.data[0, 1])


def test_chunked_columns_read_as_one_array():
    timestamps = pa.chunked_array([pa.array(HOURLY_MS[:1]), pa.array(HOURLY_MS[1:2]), pa.array(HOURLY_MS[2:])])
    values = pa.chunked_array([[1.0], [2.0, 3.0], []])
    table = pa.table({"value": values, "extra": ["a", "b", "c"],
                      "timestamp": timestamps.cast(pa.timestamp("ms", tz="UTC"))})
    assert table.column("value").num_chunks == 3
    s = kb.SingleTimeSeries.from_arrow(table, name="x")
    assert (s.length, s.data.tolist(), s.resolution) == (3, [1.0, 2.0, 3.0], "PT1H")


def test_columns_without_chunks_read_as_empty():
    table = pa.table({"timestamp": pa.chunked_array([], type=pa.timestamp("ms")),
                      "value": pa.chunked_array([], type=pa.list_(pa.float32(), 2))})
    s = kb.NonSequentialTimeSeries.from_arrow(table, name="x")
    assert (len(s), s.data.shape, s.data.dtype, s.time_reference) == (0, (0, 2), np.float32, "zoneless")


def test_metadata_entries_as_str_are_read_and_other_values_skipped():
    table = foreign(HOURLY_MS, tz="UTC")
    s = kb.SingleTimeSeries.from_arrow(DuckTable(table, {"name": "duck", b"units": b"MW", "quantity_kind": 5,
                                                         7: "x", "component_field": b"\xff"}))
    assert (s.name, s.units, s.quantity_kind, s.component_field) == ("duck", "MW", None, None)


def test_later_metadata_entry_of_one_key_wins():
    s = kb.NonSequentialTimeSeries.from_arrow(DuckTable(foreign(HOURLY_MS), {b"name": b"first", "name": "second"}))
    assert s.name == "second"


def test_declared_resolution_keyword_is_checked_instead_of_the_metadata():
    two_hourly = [T0_MS + i * 2 * H_MS for i in range(3)]
    table = foreign(two_hourly, tz="UTC", metadata={"name": "x", "resolution": "PT1H"})
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        kb.SingleTimeSeries.from_arrow(table)
    assert str(excinfo.value) == "the timestamps do not sit on a PT1H grid anchored at 2024-01-01 00:00:00 UTC"
    assert kb.SingleTimeSeries.from_arrow(table, resolution="PT2H").resolution == "PT2H"
    assert kb.SingleTimeSeries.from_arrow(table, resolution=dt.timedelta(hours=2)).length == 3


@pytest.mark.parametrize(
    "days, accepted",
    [(["2024-01-31", "2024-02-29", "2024-03-31", "2024-04-30"], True),
     (["2024-01-31", "2024-02-29", "2024-03-29"], False)],
)
def test_monthly_grid_from_the_31st(days, accepted):
    ms = [int(np.datetime64(d, "ms").astype(np.int64)) for d in days]
    table = foreign(ms, tz="UTC", metadata={"name": "m", "resolution": "P1M"})
    if accepted:
        s = kb.SingleTimeSeries.from_arrow(table)
        assert [t.date().isoformat() for t in s.timestamps] == days
    else:
        with pytest.raises(kb.InvalidParameterError, match="do not sit on a P1M grid anchored at 2024-01-31"):
            kb.SingleTimeSeries.from_arrow(table)


def test_single_row_needs_a_declared_resolution():
    table = foreign([T0_MS + 250], tz="UTC")
    with pytest.raises(kb.InvalidParameterError, match=r"^cannot infer a resolution from 1 timestamp\(s\)"):
        kb.SingleTimeSeries.from_arrow(table, name="x")
    s = kb.SingleTimeSeries.from_arrow(table, name="x", resolution="PT15M")
    assert (s.length, s.initial_timestamp) == (1, T0 + dt.timedelta(milliseconds=250))


def test_grid_refusal_names_a_fractional_anchor():
    table = foreign([T0_MS + 250, T0_MS + 250 + H_MS, T0_MS + 250 + 3 * H_MS], tz="UTC")
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        kb.SingleTimeSeries.from_arrow(table, name="x", resolution="PT1H")
    assert str(excinfo.value) == "the timestamps do not sit on a PT1H grid anchored at 2024-01-01 00:00:00.250 UTC"


def test_step_past_the_range_of_instants_is_off_the_grid():
    table = foreign([T0_MS, T0_MS + H_MS], tz="UTC")
    with pytest.raises(kb.InvalidParameterError, match="do not sit on a P100000000M grid"):
        kb.SingleTimeSeries.from_arrow(table, name="x", resolution="P100000000M")


def test_from_arrow_leaves_the_table_unchanged():
    table = foreign(HOURLY_MS, tz="UTC", metadata={"name": "x"})
    before = (table.schema, table.to_pydict())
    kb.SingleTimeSeries.from_arrow(table)
    assert (table.schema, table.to_pydict()) == before


# ---------------------------------------------------------------------------
# Refusals

NAMED = {"name": "x"}
TS = pa.timestamp("ms", tz="UTC")


def value_table(values):
    return pa.table({"timestamp": pa.array(HOURLY_MS[:len(values)], type=pa.int64()).cast(TS), "value": values})


VALUE_NULLS = ("the `value` column has nulls; the store holds no nulls, and NaN is a value rather than an absence, "
               "so this is refused rather than coerced")
DECODED = "; this reads the packed form composite element types are stored in, not a decoded one"
DTYPE_TAIL = "' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)"
ROUND_TAIL = " is not a whole millisecond; the store records millisecond instants and will not round one"

REFUSALS = [
    ("metadata not a mapping", lambda: DuckTable(foreign(HOURLY_MS), [("name", "x")]), "NonSequentialTimeSeries", {},
     "table.schema.metadata is not a mapping"),
    ("no timestamp column", lambda: pa.table({"time": [1], "load": [2.0]}), "NonSequentialTimeSeries", NAMED,
     'the table has no `timestamp` column (it has ["time", "load"])'),
    ("no columns", lambda: pa.table({}), "SingleTimeSeries", NAMED, "the table has no `timestamp` column (it has [])"),
    ("name with a quote", lambda: pa.table({'a"b': [1]}), "NonSequentialTimeSeries", NAMED,
     'the table has no `timestamp` column (it has ["a\\"b"])'),
    ("no value column", lambda: pa.table({"timestamp": pa.array([0], type=TS), "Value": [1.0]}),
     "NonSequentialTimeSeries", NAMED, 'the table has no `value` column (it has ["timestamp", "Value"])'),
    ("timestamp of integers", lambda: pa.table({"timestamp": [1, 2], "value": [1.0, 2.0]}), "NonSequentialTimeSeries",
     NAMED, "the `timestamp` column is int64, not a timestamp"),
    ("timestamp of strings", lambda: pa.table({"timestamp": ["2024-01-01"], "value": [1.0]}),
     "NonSequentialTimeSeries", NAMED, "the `timestamp` column is string, not a timestamp"),
    ("timestamp nulls", lambda: pa.table({"timestamp": pa.array([T0_MS, None], type=pa.int64()).cast(TS),
                                          "value": [1.0, 2.0]}),
     "NonSequentialTimeSeries", NAMED,
     "the `timestamp` column has nulls; the store records an instant for every row"),
    ("seconds overflow", lambda: foreign([0, 9_223_372_036_854_776], unit="s"), "NonSequentialTimeSeries", NAMED,
     "a timestamp in seconds overflows milliseconds"),
    ("fractional microseconds", lambda: foreign([0, -1500], unit="us"), "NonSequentialTimeSeries", NAMED,
     "the `timestamp` column is in us and -1500" + ROUND_TAIL),
    ("fractional nanoseconds", lambda: foreign([2_000_000, 1_500_000], unit="ns"), "NonSequentialTimeSeries", NAMED,
     "the `timestamp` column is in ns and 1500000" + ROUND_TAIL),
    ("struct values", lambda: value_table(pa.array([{"a": 1.0}, {"a": 2.0}])), "NonSequentialTimeSeries", NAMED,
     "the `value` column is a struct" + DECODED),
    ("list values", lambda: value_table(pa.array([[1.0], [2.0, 3.0]])), "NonSequentialTimeSeries", NAMED,
     "the `value` column is a variable-length list" + DECODED),
    ("large list values", lambda: value_table(pa.array([[1.0], [2.0]], type=pa.large_list(pa.float64()))),
     "SingleTimeSeries", NAMED, "the `value` column is a variable-length list" + DECODED),
    ("fixed-size list of lists",
     lambda: value_table(pa.FixedSizeListArray.from_arrays(pa.array([[1.0], [2.0], [3.0], [4.0]]), 2)),
     "NonSequentialTimeSeries", NAMED, "the `value` column is a variable-length list" + DECODED),
    ("fixed-size list of structs",
     lambda: value_table(pa.FixedSizeListArray.from_arrays(pa.array([{"a": 1}, {"a": 2}]), 1)),
     "NonSequentialTimeSeries", NAMED, "the `value` column is a struct" + DECODED),
    ("null value", lambda: value_table(pa.array([1.0, None])), "NonSequentialTimeSeries", NAMED, VALUE_NULLS),
    ("null inside a list", lambda: value_table(pa.FixedSizeListArray.from_arrays(pa.array([1.0, None, 2.0, 3.0]), 2)),
     "NonSequentialTimeSeries", NAMED, VALUE_NULLS),
    ("null list entry", lambda: value_table(pa.array([[1.0, 2.0], None], type=pa.list_(pa.float64(), 2))),
     "NonSequentialTimeSeries", NAMED, VALUE_NULLS),
    ("no name", lambda: foreign(HOURLY_MS, metadata={"units": "MW"}), "NonSequentialTimeSeries", {},
     "the table records no series name and none was given; a name is part of a series' identity"),
    ("instant out of range", lambda: foreign([0, 9_000_000_000_000_000]), "NonSequentialTimeSeries", NAMED,
     "timestamp 9000000000000000 ms is not representable"),
    ("float16 values", lambda: value_table(pa.array(np.zeros(2, dtype=np.float16))), "NonSequentialTimeSeries", NAMED,
     "unsupported numpy dtype 'float16" + DTYPE_TAIL),
    ("string values", lambda: value_table(pa.array(["a", "b"])), "NonSequentialTimeSeries", NAMED,
     "unsupported numpy dtype 'object" + DTYPE_TAIL),
    ("timestamp values", lambda: value_table(pa.array([0, 1], type=pa.int64()).cast(pa.timestamp("ms"))),
     "NonSequentialTimeSeries", NAMED, "unsupported numpy dtype 'datetime64[ms]" + DTYPE_TAIL),
    ("keyword resolution text", lambda: foreign(HOURLY_MS), "SingleTimeSeries", {"name": "x", "resolution": "PT1X"},
     "invalid parameter: invalid ISO-8601 period 'PT1X'"),
    ("metadata resolution", lambda: foreign(HOURLY_MS, metadata={"name": "x", "resolution": "P1YT1H"}),
     "SingleTimeSeries", {},
     "invalid parameter: ISO-8601 period 'P1YT1H' mixes calendar (Y/M) and fixed (D/H/M/S) units"),
    ("empty table with a resolution", lambda: foreign([]), "SingleTimeSeries", {"name": "x", "resolution": "PT1H"},
     "a SingleTimeSeries is anchored at its first timestamp, and this table has no rows; give the anchor another way, "
     "or read it as a NonSequentialTimeSeries"),
    ("empty table without one", lambda: foreign([]), "SingleTimeSeries", NAMED,
     "cannot infer a resolution from 0 timestamp(s): a grid needs at least two to have a step. Construct with an "
     "explicit resolution instead."),
    ("inferred grid backwards", lambda: foreign([T0_MS, T0_MS - H_MS]), "SingleTimeSeries", NAMED,
     "timestamps must be strictly increasing, but index 1 (2023-12-31 23:00:00 UTC) is not after index 0 "
     "(2024-01-01 00:00:00 UTC)"),
    ("explicit timestamps repeat", lambda: foreign([T0_MS, T0_MS]), "PersistentTimeSeries", NAMED,
     "timestamps must be strictly increasing"),
    ("element type spelled otherwise",
     lambda: kb.NonSequentialTimeSeries.from_values([T0], [(1.0, 2.0, 3.0)], "t").to_arrow(),
     "NonSequentialTimeSeries", {"element_type": "tuple(3, f64)"},
     'the table declares element_type "tuple(3,f64)", but "tuple(3, f64)" was asserted'),
    ("unknown element type in metadata", lambda: foreign(HOURLY_MS, metadata={"name": "x", "element_type": "f128"}),
     "NonSequentialTimeSeries", {},
     'invalid parameter: unknown element_type "f128"; expected a dtype (f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8), '
     "tuple(N,dtype), linear_function, quadratic_function, piecewise_linear, or piecewise_step"),
    ("unit system in metadata", lambda: foreign(HOURLY_MS, metadata={"name": "x", "unit_system": ""}),
     "NonSequentialTimeSeries", {}, "invalid unit_system \"\"; expected 'natural_units' or 'component_base'"),
]


@pytest.mark.parametrize("make, kind, keywords, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(make, kind, keywords, message):
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        getattr(kb, kind).from_arrow(make(), **keywords)
    assert str(excinfo.value) == message


def test_time_reference_in_metadata_that_does_not_parse():
    with pytest.raises(kb.InvalidParameterError):
        kb.NonSequentialTimeSeries.from_arrow(foreign(HOURLY_MS, metadata={"name": "x", "time_reference": ""}))


@pytest.mark.parametrize("keyword, value", [("name", 5), ("units", 1.5), ("time_reference", b"utc")])
def test_text_arguments_of_another_type_carry_their_note(keyword, value):
    keywords = {"name": "x", keyword: value}
    with pytest.raises(TypeError) as excinfo:
        kb.SingleTimeSeries.from_arrow(foreign(HOURLY_MS), **keywords)
    assert excinfo.value.__notes__ == [f"while processing '{keyword}'"]


def test_resolution_of_another_type_is_the_period_type_error():
    with pytest.raises(TypeError, match="^period must be a datetime.timedelta or an ISO-8601 duration string$"):
        kb.SingleTimeSeries.from_arrow(foreign(HOURLY_MS), name="x", resolution=5)


def test_errors_of_the_table_object_propagate_unchanged():
    with pytest.raises(AttributeError):
        kb.SingleTimeSeries.from_arrow(object())
    # More timestamps than values: numpy's own refusal of the reshape.
    short = DuckTable(foreign(HOURLY_MS), None)
    short.column = lambda name: (foreign(HOURLY_MS).column("timestamp") if name == "timestamp"
                                 else pa.chunked_array([[1.0, 2.0]]))
    with pytest.raises(ValueError, match="reshape"):
        kb.NonSequentialTimeSeries.from_arrow(short, name="x")
