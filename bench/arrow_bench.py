"""Arrow conversion of a SingleTimeSeries: to_arrow() and from_arrow().

Two series of f64 values on an hourly grid: one year (8760 steps) and 10
million steps. Each conversion is set beside its floor, measured in the same
run: `pyarrow.table` built straight from numpy arrays that already hold the
same millisecond timestamps and values. The floor copies nothing the
conversion has to copy (pyarrow takes the value array over as it is), so the
ratio shows what the conversion adds: computing the grid, one copy of the
values, reading the timestamps back and checking them against the grid.

Run by bench/run (`make bench`, which installs the module first).
"""

import datetime as dt
import os
import statistics
import timeit

import numpy as np
import pyarrow as pa

import kestrelbay as kb

T0 = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
T0_MS = int(T0.timestamp() * 1000)
HOUR_MS = 3_600_000
CASES = [("one year hourly", 8760, 200), ("10 million steps", 10_000_000, 5)]


def timed(runs, call):
    times = timeit.repeat(call, number=1, repeat=runs)
    return min(times), statistics.median(times)


def floor_table(millis, values):
    timestamps = pa.array(millis.view("datetime64[ms]"), type=pa.timestamp("ms", tz="UTC"))
    return pa.table({"timestamp": timestamps, "value": values})


def report(label, measured, floor):
    best, median = measured
    print(f"  {label:<28} best {best * 1e3:9.3f} ms  median {median * 1e3:9.3f} ms  "
          f"({best / floor:5.2f}x the floor)")


def main():
    print(f"cores: {os.cpu_count()}, load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"pyarrow {pa.__version__}, numpy {np.__version__}")
    for label, steps, runs in CASES:
        values = np.sin(np.arange(steps, dtype=np.float64) * (2 * np.pi / 24))
        millis = T0_MS + np.arange(steps, dtype=np.int64) * HOUR_MS
        series = kb.SingleTimeSeries(T0, "PT1H", values, "load", units="MW")

        floor, floor_median = timed(runs, lambda: floor_table(millis, values))
        table = series.to_arrow()
        assert table.equals(floor_table(millis, values).replace_schema_metadata(table.schema.metadata))
        assert kb.SingleTimeSeries.from_arrow(table) == series

        print(f"{label} ({steps} steps, {values.nbytes / 1e6:.1f} MB of values), {runs} runs:")
        print(f"  {'floor: pyarrow.table':<28} best {floor * 1e3:9.3f} ms  median {floor_median * 1e3:9.3f} ms")
        report("to_arrow()", timed(runs, series.to_arrow), floor)
        report("from_arrow() of that table", timed(runs, lambda: kb.SingleTimeSeries.from_arrow(table)), floor)
        foreign = floor_table(millis, values)
        report("from_arrow(), grid inferred", timed(runs, lambda: kb.SingleTimeSeries.from_arrow(foreign, name="x")),
               floor)


if __name__ == "__main__":
    main()
