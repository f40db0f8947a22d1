"""Forecast construction: Deterministic, Probabilistic and Scenarios from a
numpy array or from per-step values, validated before the object exists."""

import datetime as dt
import re

import numpy as np
import pytest

import kestrelbay as kb

UTC = dt.timezone.utc
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)

INTERVAL_MESSAGE = "interval must be strictly positive (zero is allowed only for a forecast with at most one window)"


def det(data=None, resolution="PT1H", horizon="PT24H", interval="PT24H", count=3, **kw):
    if data is None:
        data = np.zeros((24, count))
    return kb.Deterministic(T0, resolution, horizon, interval, count, data, "det", **kw)


def prob(percentiles=(0.1, 0.5, 0.9), data=None, resolution="PT1H", horizon="PT24H", interval="PT24H", count=2,
         **kw):
    if data is None:
        data = np.zeros((len(percentiles), 24, count))
    return kb.Probabilistic(T0, resolution, horizon, interval, count, list(percentiles), data, "prob", **kw)


def scen(data=None, resolution="PT1H", horizon="PT24H", interval="PT24H", count=2, **kw):
    if data is None:
        data = np.zeros((5, 24, count))
    return kb.Scenarios(T0, resolution, horizon, interval, count, data, "scen", **kw)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---------------------------------------------------------------------------
# Constructors


@pytest.mark.parametrize(
    "make, shape, count",
    [
        (lambda: det(), (24, 3), 3),
        (lambda: det(count=0, data=np.zeros((24, 0))), (24, 0), 0),
        (lambda: det(count=1, interval="PT0S", data=np.zeros((24, 1))), (24, 1), 1),
        (lambda: det(count=0, interval=dt.timedelta(0), data=np.zeros((24, 0))), (24, 0), 0),
        (lambda: det(data=np.zeros((24, 3, 2)), element_type="tuple(2,f64)"), (24, 3, 2), 3),
        (lambda: det(resolution="P1M", horizon="P1Y", interval="P1M", count=2, data=np.zeros((12, 2))), (12, 2), 2),
        (lambda: det(resolution="PT15M", horizon="PT1H", interval="PT5M", count=2, data=np.zeros((4, 2))), (4, 2),
         2),
        (lambda: prob(), (3, 24, 2), 2),
        (lambda: prob(percentiles=(-5.0, 250.0), data=np.zeros((2, 24, 2))), (2, 24, 2), 2),
        (lambda: scen(), (5, 24, 2), 2),
        (lambda: scen(data=np.zeros((1, 24, 2, 3))), (1, 24, 2, 3), 2),
    ],
)
def test_constructors_accept_matching_shapes(make, shape, count):
    f = make()
    assert f.data.shape == shape
    assert f.count == count == len(f)


def test_constructor_fields():
    f = det(units="MW", time_reference="zoneless", unit_system="natural_units", count=3,
            data=np.zeros((24, 3), dtype=np.float32))
    assert (f.units, f.time_reference, f.unit_system, f.element_type) == ("MW", "zoneless", "natural_units", "f32")
    assert (f.resolution, f.horizon, f.interval) == ("PT1H", "P1D", "P1D")
    assert prob().percentiles == [0.1, 0.5, 0.9]
    assert scen().scenario_count == 5
    naive = kb.Deterministic(dt.datetime(2024, 1, 1), "PT1H", "PT1H", "PT1H", 1, np.zeros((1, 1)), "n")
    assert naive.time_reference == "zoneless"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: det(data=np.zeros((3, 24))), "Deterministic: expected shape [24, 3], got [3, 24]"),
        (lambda: det(data=np.zeros(24)), "Deterministic: shape [24] must have at least 2 dims [H, count]"),
        (lambda: det(data=np.array(1.0)), "Deterministic: shape [] must have at least 2 dims [H, count]"),
        (
            lambda: det(data=np.zeros((24, 3))[:, :, None].repeat(2, axis=2)[:, :2], element_type="tuple(2,f64)"),
            "Deterministic: expected shape [24, 3, 2], got [24, 2, 2]",
        ),
        (
            lambda: det(horizon="PT90M"),
            "invalid parameter: PT1H30M is not a positive integer multiple of PT1H",
        ),
        (
            lambda: det(resolution="P1M", horizon="P1D"),
            "invalid parameter: cannot combine periods of different kinds: P1M and P1D",
        ),
        (lambda: det(interval="PT0S", count=2, data=np.zeros((24, 2))), INTERVAL_MESSAGE),
        (lambda: det(interval="-PT1H", count=1, data=np.zeros((24, 1))), INTERVAL_MESSAGE),
        (lambda: det(interval=dt.timedelta(microseconds=999), count=2, data=np.zeros((24, 2))), INTERVAL_MESSAGE),
        (lambda: det(resolution="PT0S"), "resolution must be strictly positive"),
        (lambda: det(resolution="-PT1H"), "resolution must be strictly positive"),
        (lambda: det(resolution=dt.timedelta(microseconds=500)), "resolution must be strictly positive"),
        (lambda: det(horizon="PT0S"), "horizon must be strictly positive"),
        (lambda: det(horizon="P0M", resolution="P1M"), "horizon must be strictly positive"),
        (lambda: prob(percentiles=(0.5, 0.5), data=np.zeros((2, 24, 2))),
         "Probabilistic: percentiles must be strictly increasing"),
        (lambda: prob(percentiles=(0.9, 0.1), data=np.zeros((2, 24, 2))),
         "Probabilistic: percentiles must be strictly increasing"),
        (lambda: prob(percentiles=(), data=np.zeros(3)), "Probabilistic: percentiles must be non-empty"),
        # The catalog keeps percentiles as JSON numbers, which have no NaN or
        # infinity.
        (lambda: prob(percentiles=(0.1, float("nan")), data=np.zeros((2, 24, 2))),
         "Probabilistic: percentiles must be finite"),
        (lambda: prob(percentiles=(0.1, float("inf")), data=np.zeros((2, 24, 2))),
         "Probabilistic: percentiles must be finite"),
        (lambda: prob(data=np.zeros((24, 2))), "Probabilistic: shape [24, 2] must have at least 3 dims [P, H, count]"),
        (
            lambda: prob(data=np.zeros((2, 24, 2))),
            "Probabilistic: expected shape [3, 24, 2] (percentiles=3, H=24, count=2), got [2, 24, 2]",
        ),
        (lambda: scen(data=np.array(0.0)), "Scenarios: data must have at least one axis"),
        (
            lambda: scen(data=np.zeros((24, 2))),
            "Scenarios: expected shape [24, 24, 2] (scenario_count=24, H=24, count=2), got [24, 2]",
        ),
        (
            lambda: scen(data=np.zeros((5, 12, 2))),
            "Scenarios: expected shape [5, 24, 2] (scenario_count=5, H=24, count=2), got [5, 12, 2]",
        ),
        (lambda: scen(interval="PT0S"), INTERVAL_MESSAGE),
    ],
)
def test_constructor_validation(make, message):
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        make()
    assert str(excinfo.value) == message
    assert notes(excinfo) == []


def test_parameters_are_checked_before_percentiles_and_percentiles_before_the_shape():
    with pytest.raises(kb.InvalidParameterError, match="resolution must be"):
        prob(resolution="PT0S", percentiles=())
    with pytest.raises(kb.InvalidParameterError, match="non-empty"):
        prob(horizon="PT90M", percentiles=(), data=np.zeros(1))


@pytest.mark.parametrize(
    "make, error, note",
    [
        (lambda: det(count=-1, data=np.zeros((24, 3))), OverflowError, "count"),
        (lambda: det(count=2**64, data=np.zeros((24, 3))), OverflowError, "count"),
        (lambda: det(count=3.0, data=np.zeros((24, 3))), TypeError, "count"),
        (lambda: det(count="3", data=np.zeros((24, 3))), TypeError, "count"),
        (lambda: prob(percentiles="0.5"), TypeError, "percentiles"),
        (lambda: kb.Probabilistic(T0, "PT1H", "PT1H", "PT1H", 1, 0.5, np.zeros((1, 1, 1)), "p"), TypeError,
         "percentiles"),
        (lambda: prob(percentiles=(0.1, "a")), TypeError, "percentiles"),
        (lambda: kb.Deterministic(5, "PT1H", "PT1H", "PT1H", 1, np.zeros((1, 1)), "d"), kb.InvalidParameterError,
         "initial_timestamp"),
        (lambda: kb.Scenarios(T0, "PT1H", "PT1H", "PT1H", 1, np.zeros((1, 1, 1)), None), TypeError, "name"),
        (lambda: det(units=1), TypeError, "units"),
        (lambda: det(horizon=24), TypeError, None),
        (lambda: det(interval="1 day"), kb.InvalidParameterError, None),
        (lambda: det(data=[[0.0]]), AttributeError, None),
    ],
)
def test_argument_errors(make, error, note):
    with pytest.raises(error) as excinfo:
        make()
    if note is None:
        assert not any("while processing" in n for n in notes(excinfo))
    else:
        assert f"while processing '{note}'" in notes(excinfo)


def test_count_accepts_an_index_object():
    class Three:
        def __index__(self):
            return 3

    assert det(count=Three()).count == 3
    assert det(count=np.uint8(3)).count == 3


@pytest.mark.parametrize(
    "overrides, error, fragment",
    [
        ({"initial_timestamp": 1, "count": -1}, kb.InvalidParameterError, "expected a datetime"),
        ({"count": -1, "percentiles": "x"}, OverflowError, "count"),
        ({"percentiles": "x", "name": 5}, TypeError, "percentiles"),
        ({"name": 5, "units": 5}, TypeError, "name"),
        ({"units": 5, "resolution": 5}, TypeError, "units"),
        ({"resolution": 5, "horizon": "bad"}, TypeError, "period must be"),
        ({"horizon": "bad", "interval": 5}, kb.InvalidParameterError, "'bad'"),
        ({"interval": 5, "data": [1]}, TypeError, "period must be"),
        ({"data": [1], "element_type": "bad"}, AttributeError, ""),
        ({"percentiles": [0.5, 0.1], "element_type": "bad"}, kb.InvalidParameterError, "strictly increasing"),
    ],
)
def test_constructor_checks_run_in_order(overrides, error, fragment):
    args = {
        "initial_timestamp": T0,
        "resolution": "PT1H",
        "horizon": "PT2H",
        "interval": "PT2H",
        "count": 1,
        "percentiles": [0.5, 0.6],
        "data": np.zeros((2, 2, 1)),
        "name": "p",
    }
    args.update(overrides)
    with pytest.raises(error) as excinfo:
        kb.Probabilistic(**args)
    assert fragment in str(excinfo.value) + " ".join(notes(excinfo))


def test_element_type_is_not_compared_with_the_array():
    assert det(element_type="linear_function").element_type == "linear_function"


# ---------------------------------------------------------------------------
# from_values


def lin(k):
    return {"proportional": float(k), "constant": 0.5}


def test_deterministic_from_values_lays_entries_out_step_major():
    h, count = 2, 3
    values = [lin(k) for k in range(h * count)]
    f = kb.Deterministic.from_values(T0, "PT1H", "PT2H", "PT1H", count, values, "d", units="$")
    assert type(f) is kb.Deterministic
    assert (f.element_type, f.data.shape, f.count, f.units) == ("linear_function", (2, 3, 2), 3, "$")
    for i in range(h):
        for j in range(count):
            assert f.data[i, j, 0] == i * count + j
    assert f.decoded_values() == values


def test_probabilistic_from_values_lays_entries_out_percentile_major():
    percentiles, h, count = [0.25, 0.75], 2, 2
    values = [[float(k)] for k in range(len(percentiles) * h * count)]
    f = kb.Probabilistic.from_values(T0, "PT1H", "PT2H", "PT2H", count, percentiles, values, "p")
    assert (f.element_type, f.data.shape, f.percentiles) == ("tuple(1,f64)", (2, 2, 2, 1), percentiles)
    for p in range(2):
        for i in range(h):
            for j in range(count):
                assert f.data[p, i, j, 0] == (p * h + i) * count + j


def test_scenarios_from_values_takes_the_scenario_count():
    values = [[float(k), -float(k)] for k in range(3 * 2 * 1)]
    f = kb.Scenarios.from_values(T0, "PT1H", "PT2H", "PT0S", 1, 3, values, "s")
    assert (f.scenario_count, f.data.shape, f.element_type) == (3, (3, 2, 1, 2), "tuple(2,f64)")
    assert f.data[2, 1, 0].tolist() == [5.0, -5.0]


def test_from_values_with_no_windows():
    f = kb.Deterministic.from_values(T0, "PT1H", "PT24H", "PT24H", 0, [], "d", element_type="quadratic_function")
    assert (f.count, f.data.shape[:2], f.element_type, len(f)) == (0, (24, 0), "quadratic_function", 0)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: kb.Deterministic.from_values(T0, "PT1H", "PT2H", "PT2H", 3, [lin(k) for k in range(5)], "d"),
            "invalid parameter: 5 decoded timesteps do not fill leading dims [2, 3] (6 expected)",
        ),
        (
            lambda: kb.Probabilistic.from_values(T0, "PT1H", "PT1H", "PT1H", 1, [0.1, 0.9], [lin(0)], "p"),
            "invalid parameter: 1 decoded timesteps do not fill leading dims [2, 1, 1] (2 expected)",
        ),
        (
            lambda: kb.Scenarios.from_values(T0, "PT1H", "PT1H", "PT1H", 1, 0, [lin(0)], "s"),
            "invalid parameter: 1 decoded timesteps do not fill leading dims [0, 1, 1] (0 expected)",
        ),
        (
            lambda: kb.Deterministic.from_values(T0, "PT0S", "PT2H", "PT2H", 1, [lin(0)], "d"),
            "invalid parameter: period must be strictly positive",
        ),
        (
            lambda: kb.Deterministic.from_values(T0, "PT1H", "PT0S", "PT2H", 1, [lin(0)], "d"),
            "invalid parameter: PT0S is not a positive integer multiple of PT1H",
        ),
        (
            lambda: kb.Deterministic.from_values(T0, "P1M", "PT2H", "PT2H", 1, [lin(0)], "d"),
            "invalid parameter: cannot combine periods of different kinds: P1M and PT2H",
        ),
        (
            lambda: kb.Deterministic.from_values(T0, "PT1H", "PT1H", "-PT1H", 1, [lin(0)], "d"),
            INTERVAL_MESSAGE,
        ),
        (
            lambda: kb.Probabilistic.from_values(T0, "PT1H", "PT1H", "PT1H", 1, [0.9, 0.1], [lin(0), lin(1)], "p"),
            "Probabilistic: percentiles must be strictly increasing",
        ),
        (
            lambda: kb.Probabilistic.from_values(T0, "PT1H", "PT1H", "PT1H", 1, [], [], "p",
                                                 element_type="linear_function"),
            "Probabilistic: percentiles must be non-empty",
        ),
        (
            lambda: kb.Deterministic.from_values(T0, "PT1H", "PT1H", "PT1H", 1, [1.0], "d"),
            "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row 0 "
            "is float. A series of plain numbers is `data=` on the constructor, which needs no encoding.",
        ),
        (
            lambda: kb.Scenarios.from_values(T0, "PT1H", "PT1H", "PT1H", 1, 1, [[1.0]], "s", element_type="u8"),
            'from_values encodes composite per-timestep values (a cost curve, a linear function, a tuple), and '
            'element_type "u8" is a scalar. A series of plain numbers is `data=` on the constructor, which needs '
            "no encoding.",
        ),
    ],
)
def test_from_values_refusals(call, message):
    with pytest.raises(kb.InvalidParameterError) as excinfo:
        call()
    assert str(excinfo.value) == message


def test_from_values_and_the_constructor_report_a_zero_resolution_differently():
    with pytest.raises(kb.InvalidParameterError, match="^invalid parameter: period must be strictly positive$"):
        kb.Deterministic.from_values(T0, "PT0S", "PT1H", "PT1H", 1, [lin(0)], "d")
    with pytest.raises(kb.InvalidParameterError, match="^resolution must be strictly positive$"):
        kb.Deterministic(T0, "PT0S", "PT1H", "PT1H", 1, np.zeros((1, 1)), "d")


def test_from_values_reads_values_before_computing_the_window_length():
    with pytest.raises(kb.InvalidParameterError, match="row 0 is float"):
        kb.Deterministic.from_values(T0, "PT0S", "PT1H", "PT1H", 1, [1.0], "d")
    with pytest.raises(kb.InvalidParameterError, match="unknown element_type"):
        kb.Deterministic.from_values(T0, "PT1H", "PT1H", "PT1H", 1, [lin(0)], "d", element_type="nope")


@pytest.mark.parametrize(
    "call, error, note",
    [
        (lambda: kb.Scenarios.from_values(T0, "PT1H", "PT1H", "PT1H", 1, -1, [], "s"), OverflowError,
         "scenario_count"),
        (lambda: kb.Scenarios.from_values(T0, "PT1H", "PT1H", "PT1H", 1, 1.5, [], "s"), TypeError, "scenario_count"),
        (lambda: kb.Deterministic.from_values(T0, "PT1H", "PT1H", "PT1H", -2, [], "d"), OverflowError, "count"),
        (lambda: kb.Probabilistic.from_values(T0, "PT1H", "PT1H", "PT1H", 1, None, [], "p"), TypeError,
         "percentiles"),
    ],
)
def test_from_values_argument_errors(call, error, note):
    with pytest.raises(error) as excinfo:
        call()
    assert f"while processing '{note}'" in notes(excinfo)


@pytest.mark.parametrize(
    "call",
    [
        # 2 steps times 2**63 windows is 2**64, which wraps to 0 in 64 bits.
        lambda: kb.Deterministic.from_values(T0, "PT1H", "PT2H", "PT2H", 2**63, [], "d",
                                             element_type="linear_function"),
        lambda: kb.Probabilistic.from_values(T0, "PT1H", "PT2H", "PT2H", 2**62, [0.1, 0.5], [], "p",
                                             element_type="linear_function"),
        lambda: kb.Scenarios.from_values(T0, "PT1H", "PT4H", "PT4H", 2**32, 2**30, [], "s",
                                         element_type="piecewise_step"),
        lambda: kb.Scenarios.from_values(T0, "PT1H", "PT1H", "PT1H", 2**63, 2, [lin(0)], "s"),
    ],
)
def test_from_values_refuses_leading_axes_whose_product_overflows(call):
    with pytest.raises(kb.InvalidParameterError, match=re.escape("has more elements than")):
        call()


def test_from_values_equals_the_constructor_on_the_encoded_array():
    values = [lin(k) for k in range(4)]
    a = kb.Deterministic.from_values(T0, "PT1H", "PT2H", "PT2H", 2, values, "d")
    b = kb.Deterministic(T0, "PT1H", "PT2H", "PT2H", 2, a.data, "d", element_type="linear_function")
    assert a == b
