import numpy as np
import pytest

from kestrelbay import InvalidParameterError, decode_element_values, encode_element_values

ROUND_TRIPS = [
    ("tuple(2,f64)", [[1.0, 2.0], [3.0, 4.0]]),
    ("tuple(1,f64)", [[-0.5]]),
    ("linear_function", [{"proportional": 2.0, "constant": 1.0}, {"proportional": 0.0, "constant": -3.5}]),
    (
        "quadratic_function",
        [{"quadratic": 0.1, "proportional": 2.0, "constant": 1.0}],
    ),
    (
        "piecewise_linear",
        [
            [{"x": 0.0, "y": 1.0}, {"x": 1.0, "y": 3.0}, {"x": 2.0, "y": 4.0}],
            [],
            [{"x": 5.0, "y": 6.0}],
        ],
    ),
    (
        "piecewise_step",
        [{"x": [0.0, 1.0, 2.0], "y": [5.0, 6.0]}, {"x": [], "y": []}, {"x": [7.0], "y": []}],
    ),
    ("piecewise_step", [{"x": [], "y": []}]),
]


@pytest.mark.parametrize("element_type, values", ROUND_TRIPS)
def test_decoding_the_encoding_gives_the_values_back(element_type, values):
    encoded = encode_element_values(values, element_type)
    assert encoded.dtype == np.dtype("<f8")
    assert encoded.shape[0] == len(values)
    decoded = decode_element_values(encoded, element_type)
    assert decoded == values
    for entry in decoded:
        if isinstance(entry, dict):
            assert type(entry) is dict
            if element_type == "linear_function":
                assert list(entry) == ["proportional", "constant"]
            if element_type == "quadratic_function":
                assert list(entry) == ["quadratic", "proportional", "constant"]
            if element_type == "piecewise_step":
                assert list(entry) == ["x", "y"]


def test_encoded_layout_and_padding():
    curves = [[{"x": 1, "y": 2}], [{"x": 3, "y": 4}, {"x": 5, "y": 6}]]
    np.testing.assert_array_equal(
        encode_element_values(curves, "piecewise_linear"),
        [[1, 1, 2, 0, 0], [2, 3, 4, 5, 6]],
    )
    steps = [{"x": [1, 2], "y": [9]}, {"x": [], "y": []}]
    np.testing.assert_array_equal(encode_element_values(steps, "piecewise_step"), [[2, 1, 2, 9], [0, 0, 0, 0]])
    np.testing.assert_array_equal(
        encode_element_values([{"proportional": 2, "constant": 1}], "linear_function"), [[2.0, 1.0]]
    )
    # Any object that converts to float is a number, and any object that
    # answers the keys is a mapping.
    class Costs:
        def __getitem__(self, key):
            return {"proportional": np.float32(1.5), "constant": 2}[key]

    np.testing.assert_array_equal(encode_element_values([Costs()], "linear_function"), [[1.5, 2.0]])
    np.testing.assert_array_equal(encode_element_values(((1, 2),), "tuple(2,f64)"), [[1.0, 2.0]])
    assert encode_element_values(iter([[1.0]]), "tuple(1,f64)").shape == (1, 1)


def test_leading_dims():
    rows = [[float(i), float(i) + 0.5] for i in range(6)]
    encoded = encode_element_values(rows, "tuple(2,f64)", leading_dims=(2, 3))
    assert encoded.shape == (2, 3, 2)
    assert decode_element_values(encoded, "tuple(2,f64)", 2) == rows
    assert decode_element_values(data=encoded, element_type="tuple(2,f64)", leading_dims=2) == rows
    assert encode_element_values(values=[], element_type="piecewise_linear").shape == (0, 1)
    assert encode_element_values([], "tuple(3,f64)", leading_dims=[0, 4]).shape == (0, 4, 3)

    windows = np.arange(24, dtype=float).reshape(2, 4, 3)
    decoded = decode_element_values(windows, "tuple(3,f64)", leading_dims=2)
    assert len(decoded) == 8
    assert decoded[5] == [15.0, 16.0, 17.0]


@pytest.mark.parametrize(
    "data, element_type",
    [
        (np.arange(3.0), "f64"),
        (np.arange(3, dtype="int32"), "i32"),
        (np.zeros((4, 2), dtype="float32"), "tuple(2,f32)"),
        (np.zeros((4, 2), dtype="int64"), "tuple(2,i64)"),
    ],
)
def test_decoding_returns_none_where_the_array_is_the_answer(data, element_type):
    assert decode_element_values(data, element_type) is None


def test_decoding_a_big_endian_or_strided_array():
    big = np.array([[1.0, 2.0], [3.0, 4.0]], dtype=">f8")
    assert decode_element_values(big, "linear_function") == [
        {"proportional": 1.0, "constant": 2.0},
        {"proportional": 3.0, "constant": 4.0},
    ]
    wide = np.arange(8.0).reshape(2, 4)
    assert decode_element_values(wide[:, ::2], "tuple(2,f64)") == [[0.0, 2.0], [4.0, 6.0]]
    assert decode_element_values(wide[:, :2].T, "tuple(2,f64)") == [[0.0, 4.0], [1.0, 5.0]]


INVALID = [
    (lambda: encode_element_values([1.0], "f64"),
     "a scalar element_type has no values to encode: pass the numpy array to add_time_series directly"),
    (lambda: encode_element_values([[1, 2], [3, 4]], "tuple(2,f32)"),
     "element_type tuple(2,f32) stores f32 values, but the array's dtype is f64"),
    (lambda: encode_element_values([[1.0]] * 5, "tuple(1,f64)", leading_dims=(2, 3)),
     "5 decoded timesteps do not fill leading dims [2, 3] (6 expected)"),
    (lambda: encode_element_values([[1.0, 2.0], [3.0]], "tuple(2,f64)"),
     "tuple rows must all have the same arity: row 1 has 1 values, expected 2"),
    (lambda: encode_element_values([{"x": [1.0, 2.0], "y": []}], "piecewise_step"),
     "piecewise_step row 0 has 2 x-coords, so it needs 1 y-values, but has 0"),
    (lambda: encode_element_values([], "nonsense"),
     'invalid parameter: unknown element_type "nonsense"; expected a dtype '
     "(f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8), tuple(N,dtype), linear_function, quadratic_function, "
     "piecewise_linear, or piecewise_step"),
    (lambda: decode_element_values(np.zeros((2, 3)), "tuple(2,f64)"),
     "element_type tuple(2,f64) requires per-step element dims [2], got [3]"),
    (lambda: decode_element_values(np.zeros(3), "linear_function", leading_dims=2),
     "shape [3] has fewer than the 2 leading dims its time-series type requires"),
    (lambda: decode_element_values(np.zeros(2, dtype="float16"), "f64"),
     "unsupported numpy dtype 'float16' (expected "
     "float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)"),
]


@pytest.mark.parametrize("call, message", INVALID)
def test_refusals(call, message):
    with pytest.raises(InvalidParameterError) as info:
        call()
    assert str(info.value) == message


def test_errors_of_the_callers_objects_pass_unchanged():
    with pytest.raises(KeyError, match="constant"):
        encode_element_values([{"proportional": 1.0}], "linear_function")
    with pytest.raises(TypeError):
        encode_element_values([{"proportional": "a", "constant": 1.0}], "linear_function")
    with pytest.raises(TypeError):
        encode_element_values(3, "tuple(1,f64)")
    with pytest.raises(TypeError):
        encode_element_values(["ab"], "tuple(2,f64)")
    with pytest.raises(TypeError):
        encode_element_values([3.0], "piecewise_linear")

    def broken():
        yield [1.0]
        raise RuntimeError("generator broke")

    with pytest.raises(RuntimeError, match="generator broke"):
        encode_element_values(broken(), "tuple(1,f64)")
    with pytest.raises(AttributeError, match="shape"):
        decode_element_values([[1.0, 2.0]], "tuple(2,f64)")


@pytest.mark.parametrize(
    "call, parameter, message",
    [
        (lambda: decode_element_values(np.zeros(2), 5), "element_type", "'int' object is not an instance of 'str'"),
        (
            lambda: decode_element_values(np.zeros(2), "f64", None),
            "leading_dims",
            "'NoneType' object cannot be interpreted as an integer",
        ),
        (lambda: decode_element_values(np.zeros(2), "f64", -1), "leading_dims", None),
        (lambda: encode_element_values([], None), "element_type", "'None' is not an instance of 'str'"),
        (lambda: encode_element_values([], "tuple(1,f64)", leading_dims="ab"), "leading_dims", None),
        (lambda: encode_element_values([], "tuple(1,f64)", leading_dims=(1, -1)), "leading_dims", None),
    ],
)
def test_argument_errors_name_the_argument(call, parameter, message):
    with pytest.raises((TypeError, OverflowError)) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
