"""Series builders and small helpers shared by the store tests."""

import datetime as dt
import threading

import numpy as np
import pytest

import kestrelbay as kb
from kestrelbay import OwnerCategory

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)
HOUR = dt.timedelta(hours=1)
COMPONENT = OwnerCategory.Component
SUPPLEMENTAL = OwnerCategory.SupplementalAttribute


def hourly(name="load", n=24, start=T0, offset=0.0, dtype=np.float64, **keywords):
    """A regular hourly series whose values are offset + 0, 1, 2, ..."""
    data = (np.arange(n) + offset).astype(dtype)
    return kb.SingleTimeSeries(start, "PT1H", data, name, **keywords)


def irregular(name="events", hours=(0, 1, 5, 9), start=T0, **keywords):
    stamps = [start + h * HOUR for h in hours]
    return kb.NonSequentialTimeSeries(stamps, np.arange(len(stamps), dtype=np.float64) * 10.0, name, **keywords)


def persistent(name="setpoint", hours=(0, 6, 12), start=T0, **keywords):
    stamps = [start + h * HOUR for h in hours]
    return kb.PersistentTimeSeries(stamps, np.arange(len(stamps), dtype=np.float64) + 0.5, name, **keywords)


def deterministic(name="forecast", count=3, steps=4, start=T0, interval="PT1H", **keywords):
    """`count` windows of `steps` hourly steps; window j holds 100*j + step."""
    data = np.array([[100.0 * j + i for j in range(count)] for i in range(steps)])
    return kb.Deterministic(start, "PT1H", f"PT{steps}H", interval, count, data, name, **keywords)


def add(store, series, owner_id=1, owner_type="Generator", category=COMPONENT, **keywords):
    return store.add_time_series(owner_id, owner_type, category, series, **keywords)


def item(series, owner_id=1, owner_type="Generator", category=COMPONENT, **extra):
    entry = {"owner_id": owner_id, "owner_type": owner_type, "owner_category": category, "time_series": series}
    entry.update(extra)
    return entry


def rows(store, **filters):
    """The (owner_id, name) pairs of the rows a filter lists, as a set."""
    return {(m["owner_id"], m["name"]) for m in store.list_metadata(**filters)}


def run_in_thread(call):
    """Runs `call` on a new thread; returns ("ok", result) or ("raised", exception)."""
    outcome = []

    def body():
        try:
            outcome.append(("ok", call()))
        except BaseException as error:  # the panic exception is no Exception
            outcome.append(("raised", error))

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome[0]


class CallbackIndex:
    """An int-like argument whose conversion runs `callback` first."""

    def __init__(self, value, callback):
        self.value = value
        self.callback = callback

    def __index__(self):
        self.callback()
        return self.value


def assert_refused_when_closed(call):
    """`call(store)` on a closed store raises TimeSeriesError itself, "store is closed"."""
    store = kb.Store.create(in_memory=True)
    store.close()
    with pytest.raises(kb.TimeSeriesError) as raised:
        call(store)
    assert type(raised.value) is kb.TimeSeriesError
    assert str(raised.value) == "store is closed"
