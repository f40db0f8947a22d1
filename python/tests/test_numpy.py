import numpy as np
import pytest

from kestrelbay import InvalidParameterError, decode_element_values, encode_element_values


def test_returned_arrays_own_fresh_little_endian_memory():
    values = [[1.0, 2.0], [3.0, 4.0]]
    first = encode_element_values(values, "tuple(2,f64)")
    second = encode_element_values(values, "tuple(2,f64)")
    for array in (first, second):
        assert array.dtype.str == "<f8"
        assert array.flags.owndata and array.flags.writeable and array.flags.c_contiguous
    first[0, 0] = 99.0
    assert second[0, 0] == 1.0
    assert values == [[1.0, 2.0], [3.0, 4.0]]


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.array([[1.0, 2.0], [3.0, 4.0]]),
        lambda: np.array([[1.0, 2.0], [3.0, 4.0]], dtype=">f8"),
        lambda: np.asfortranarray(np.array([[1.0, 2.0], [3.0, 4.0]])),
        lambda: np.array([[1.0, 9.0, 2.0], [3.0, 9.0, 4.0]])[:, ::2],
        lambda: np.array([[1.0, 3.0], [2.0, 4.0]]).T,
    ],
)
def test_input_arrays_are_read_in_logical_order_and_left_alone(make):
    data = make()
    before = data.copy()
    flags = (data.flags.writeable, data.dtype.str)
    assert decode_element_values(data, "tuple(2,f64)") == [[1.0, 2.0], [3.0, 4.0]]
    np.testing.assert_array_equal(data, before)
    assert (data.flags.writeable, data.dtype.str) == flags


@pytest.mark.parametrize(
    "data",
    [
        np.array(2.5),
        np.zeros((0,)),
        np.zeros((5, 0), dtype="uint16"),
        np.array([True, False]),
        np.arange(4, dtype=">i8"),
    ],
)
def test_every_supported_shape_and_dtype_is_accepted(data):
    element_type = {"float64": "f64", "uint16": "u16", "bool": "bool", "int64": "i64"}[data.dtype.name]
    assert decode_element_values(data, element_type, leading_dims=data.ndim) is None


@pytest.mark.parametrize("dtype", ["float16", "complex128", "datetime64[ms]", "object", "U3"])
def test_unsupported_dtypes_are_named(dtype):
    data = np.zeros(2, dtype=dtype)
    with pytest.raises(InvalidParameterError) as info:
        decode_element_values(data, "f64")
    assert str(info.value) == (
        f"unsupported numpy dtype '{data.dtype.name}' "
        "(expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)"
    )


def test_objects_without_array_attributes_fail_with_their_own_error():
    with pytest.raises(AttributeError, match="'list' object has no attribute 'shape'"):
        decode_element_values([1.0, 2.0], "f64")
