import sys

import numpy as np
import pytest

import kestrelbay
from kestrelbay import OwnerCategory, TimeSeriesType, init_tracing

NOTE_FILTER = ["while processing 'filter'"]


@pytest.mark.parametrize(
    "call, error, message, notes",
    [
        (lambda: init_tracing(), TypeError, "init_tracing() missing 1 required positional argument: 'filter'", None),
        (
            lambda: init_tracing("a", "b"),
            TypeError,
            "init_tracing() takes 1 positional arguments but 2 were given",
            None,
        ),
        (
            lambda: init_tracing(filter="debug", level="x"),
            TypeError,
            "init_tracing() got an unexpected keyword argument 'level'",
            None,
        ),
        (
            lambda: init_tracing("debug", filter="debug"),
            TypeError,
            "init_tracing() got multiple values for argument 'filter'",
            None,
        ),
        (lambda: init_tracing(3), TypeError, "'int' object is not an instance of 'str'", NOTE_FILTER),
        (lambda: init_tracing(None), TypeError, "'None' is not an instance of 'str'", NOTE_FILTER),
        (lambda: init_tracing(b"debug"), TypeError, "'bytes' object is not an instance of 'str'", NOTE_FILTER),
        (
            lambda: kestrelbay.decode_element_values(),
            TypeError,
            "decode_element_values() missing 2 required positional arguments: 'data' and 'element_type'",
            None,
        ),
        (
            lambda: kestrelbay.decode_element_values(np.zeros(2), "f64", 1, 2),
            TypeError,
            "decode_element_values() takes from 2 to 3 positional arguments but 4 were given",
            None,
        ),
        (
            lambda: kestrelbay.encode_element_values([], element_type="f64", values=[]),
            TypeError,
            "encode_element_values() got multiple values for argument 'values'",
            None,
        ),
        (
            lambda: kestrelbay.encode_element_values([], "f64", None, None, None),
            TypeError,
            "encode_element_values() takes from 2 to 3 positional arguments but 5 were given",
            None,
        ),
    ],
)
def test_argument_binding_messages(call, error, message, notes):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == notes


def test_binding_errors_come_before_conversion():
    # A missing argument is reported even when another argument is malformed.
    with pytest.raises(TypeError) as info:
        kestrelbay.decode_element_values(element_type=3)
    assert str(info.value) == "decode_element_values() missing 1 required positional argument: 'data'"


def test_keyword_filter_argument():
    assert init_tracing(filter="debug") is None
    assert init_tracing("") is None
    assert init_tracing(",") is None


def test_conversion_failure_keeps_class_and_gains_one_note():
    with pytest.raises(TypeError) as info:
        kestrelbay.decode_element_values(np.zeros(2), "f64", leading_dims="1")
    assert info.value.__notes__ == ["while processing 'leading_dims'"]


def _failing_calls(arg):
    for call in (
        lambda: init_tracing(arg),
        lambda: init_tracing(filter=arg),
        lambda: init_tracing(arg, arg),
        lambda: init_tracing(x=arg),
        lambda: init_tracing([arg]),
    ):
        try:
            call()
        except (TypeError, ValueError):
            pass


def test_reference_counts_are_balanced():
    text = "".join(["kestrelbay_core", "=debug"])  # made at run time, not interned
    bad = "".join(["kestrelbay_core", "=nonsense"])
    other = object()
    member = TimeSeriesType.Scenarios
    before = [sys.getrefcount(o) for o in (text, bad, other, member, OwnerCategory.Component)]
    for _ in range(1000):
        init_tracing(text)
        init_tracing(filter=text)
        _failing_calls(bad)
        _failing_calls(other)
        _ = member == other, member == 6, member != member, repr(member), int(member)
        _ = TimeSeriesType.Scenarios, OwnerCategory.Component
    del _
    after = [sys.getrefcount(o) for o in (text, bad, other, member, OwnerCategory.Component)]
    assert after == before
