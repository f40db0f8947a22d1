import datetime
from datetime import timedelta, timezone
from zoneinfo import ZoneInfo

import numpy as np
import pytest

from kestrelbay import InvalidParameterError, NonSequentialTimeSeries, SingleTimeSeries

DENVER = ZoneInfo("America/Denver")


@pytest.mark.parametrize(
    "when",
    [
        datetime.datetime(2024, 3, 10, 2, 30),  # a wall clock that DST skips
        datetime.datetime(2024, 1, 1, tzinfo=timezone.utc),
        datetime.datetime(2024, 1, 1, 5, 30, tzinfo=timezone(timedelta(hours=5, minutes=30))),
        datetime.datetime(2024, 7, 1, 12, tzinfo=DENVER),
        datetime.datetime(2024, 11, 3, 1, 30, fold=1, tzinfo=DENVER),
    ],
)
def test_initial_timestamp_comes_back_in_its_spelling(when):
    series = SingleTimeSeries(when, "PT1H", np.zeros(3), "s")
    back = series.initial_timestamp
    assert back == when
    assert str(back) == str(when)
    assert (back.tzinfo is None) == (when.tzinfo is None)


def test_refusals_carry_the_parameter_note():
    with pytest.raises(InvalidParameterError) as info:
        SingleTimeSeries(datetime.date(2024, 1, 1), "PT1H", np.zeros(3), "s")
    assert str(info.value) == "expected a datetime, got date"
    assert info.value.__notes__ == ["while processing 'initial_timestamp'"]

    odd = datetime.datetime(2024, 1, 1, tzinfo=timezone(timedelta(seconds=30, microseconds=500000)))
    with pytest.raises(InvalidParameterError, match="UTC offset is 30.5 seconds, which is not a whole number"):
        SingleTimeSeries(odd, "PT1H", np.zeros(3), "s")


def test_timestamps_must_share_one_spelling():
    stamps = [datetime.datetime(2024, 1, 1, h, tzinfo=timezone.utc) for h in range(3)]
    stamps.append(datetime.datetime(2024, 1, 1, 3))
    with pytest.raises(InvalidParameterError) as info:
        NonSequentialTimeSeries(stamps, np.zeros(4), "s")
    assert str(info.value) == (
        "timestamps disagree about how they are spelled: element 0 is utc but element 3 is zoneless; "
        "one series records one spelling"
    )
