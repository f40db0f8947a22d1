"""A first tour of kestrelbay: build series from numpy data, file them under
their owners (in one bulk call, and one by one in one transaction), read them
back, list what is stored, and reopen the store.

Run with `make demo`, or `python3 examples/quickstart.py` once the package is
installed.
"""

import datetime as dt
import os
import tempfile

import numpy as np

import kestrelbay as kb

COMPONENTS = 300
GENERATORS = 50
HOURS_PER_YEAR = 8760
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)


def yearly_profiles(rng):
    """One year of hourly load per component: a daily shape, a seasonal swing, noise."""
    hours = np.arange(HOURS_PER_YEAR)
    daily = 1.0 + 0.3 * np.sin(2 * np.pi * (hours % 24 - 7) / 24)
    seasonal = 1.0 + 0.2 * np.cos(2 * np.pi * hours / HOURS_PER_YEAR)
    for component in range(COMPONENTS):
        peak = rng.uniform(5.0, 50.0)
        yield component, peak * daily * seasonal + rng.normal(0.0, 0.5, HOURS_PER_YEAR)


def main():
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "system.h5")
        account = []

        with kb.Store.create(path) as store:
            # One bulk call files every profile, all or nothing.
            items = [
                {
                    "owner_id": component,
                    "owner_type": "PowerLoad" if component % 3 else "Bus",
                    "owner_category": kb.OwnerCategory.Component,
                    "time_series": kb.SingleTimeSeries(START, "PT1H", values, "max_active_power", units="MW"),
                    "features": {"scenario": "reference"},
                }
                for component, values in yearly_profiles(rng)
            ]
            ids = store.add_time_series_bulk(items)
            account.append(f"filed {len(ids)} hourly series of one year in one bulk call")

            # Series made one at a time, as a model builds its components: in one
            # transaction they share one commit, where each add on its own would
            # be a commit (written and synced) of its own, many times slower.
            hours = np.arange(HOURS_PER_YEAR)
            with store.transaction():
                for generator in range(GENERATORS):
                    solar = np.clip(np.sin(2 * np.pi * (hours % 24 - 6) / 24), 0.0, None) * rng.uniform(10.0, 80.0)
                    store.add_time_series(1000 + generator, "SolarGenerator", kb.OwnerCategory.Component,
                                          kb.SingleTimeSeries(START, "PT1H", solar, "max_active_power", units="MW"))
            account.append(f"filed {GENERATORS} solar profiles one by one in one transaction")

            # A day-ahead forecast for component 0: 7 windows of 24 hours, issued daily.
            windows = np.stack([items[0]["time_series"].data[24 * d: 24 * d + 24] * 1.05 for d in range(7)], axis=1)
            forecast = kb.Deterministic(START, "PT1H", "P1D", "P1D", 7, windows, "max_active_power", units="MW")
            forecast_id = store.add_time_series(0, "Bus", kb.OwnerCategory.Component, forecast)
            account.append(f"filed a day-ahead forecast with {forecast.count} windows as id {forecast_id}")

            # A transaction groups writes: this one is rolled back.
            try:
                with store.transaction():
                    store.remove_by_filter(owner_type="Bus")
                    raise RuntimeError("changed our mind")
            except RuntimeError:
                pass
            account.append(f"a rolled-back removal left {len(store.list_metadata())} rows in place")

            week = store.read_by_id(ids[42], start_time=START + dt.timedelta(days=7), len=7 * 24)
            account.append(f"read a week of component 42: mean {week.data.mean():.2f} {week.units}")
            third_window = store.read_by_id(forecast_id, start_time=START + dt.timedelta(days=2), count=1)
            account.append(f"read forecast window 3: peak {third_window.data.max():.2f} MW")

            buses = store.list_metadata(owner_type="Bus", time_series_type="SingleTimeSeries")
            account.append(f"listed {len(buses)} bus profiles; owner types: {', '.join(store.list_owner_types())}")

        with kb.Store.open(path, read_only=True) as store:
            again = store.read_by_id(ids[42])
            same = bool(np.array_equal(again.data, items[42]["time_series"].data))
            forecasts = store.list_metadata(time_series_type=kb.TimeSeriesType.Deterministic)
            account.append(f"reopened read-only: component 42 reads back {'unchanged' if same else 'CHANGED'}, "
                           f"{len(forecasts)} forecast row(s), {len(store.list_owner_ids(kb.OwnerCategory.Component))} "
                           "owners")
            account.append(f"files: {os.path.getsize(path) / 2**20:.1f} MiB of arrays, "
                           f"{os.path.getsize(path + '.sqlite') / 2**10:.0f} KiB of catalog")

        print("kestrelbay", kb.__version__)
        for line in account:
            print(" -", line)


if __name__ == "__main__":
    main()
