#pragma once
// numpy arrays in and out. numpy is used through the interpreter only; every
// array handed out is a new one that owns its memory, and an input array is
// never kept or modified.
#include <cstdint>
#include <vector>

#include "binding.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"

namespace kestrelbay::py {

// The numpy dtype name accepted on input ("float64", ...) and the array
// interface code used on output ("<f8", "|b1", ...).
std::string_view numpy_dtype_name(Dtype dtype);
std::string_view numpy_dtype_code(Dtype dtype);

// A numpy array (or any object answering `shape`, `dtype.name`,
// `dtype.newbyteorder`, `astype` and `tobytes`) copied into a TypedArray with
// little-endian, row-major elements. An unsupported dtype or a byte count
// that does not fit the shape is InvalidParameterError; failures of the
// object's own attributes and methods pass through unchanged.
PyResult<TypedArray> extract_typed_array(PyObject* data);

// A new, writable, contiguous, little-endian numpy array holding a copy of
// the array's elements in its shape.
PyResult<Ref> typed_array_to_numpy(const TypedArray& array);

// The same from raw parts: the parts must satisfy the TypedArray invariant
// (InvalidParameterError with its text otherwise).
PyResult<Ref> stored_bytes_to_numpy(Dtype dtype, std::vector<std::uint64_t> shape,
                                    std::vector<std::uint8_t> bytes);

}  // namespace kestrelbay::py
