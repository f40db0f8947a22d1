#pragma once
// Composite element values (tuples, linear and quadratic functions,
// piecewise-linear curves, step functions) between their Python form, one
// small value per timestep, and the core's per-element form. The stored row
// layout itself belongs to the codec.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "binding.hpp"
#include "codec/element_codec.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"

namespace kestrelbay::py {

// One Python value per timestep, read as the declared kind: a sequence of
// numbers (tuple), a mapping with "proportional" and "constant" (linear),
// with "quadratic", "proportional" and "constant" (quadratic), an iterable of
// mappings with "x" and "y" (piecewise_linear), or a mapping whose "x" and
// "y" are sequences of numbers (piecewise_step). A scalar type is
// InvalidParameterError; errors of the caller's objects pass unchanged.
PyResult<DecodedValues> py_values_to_decoded(std::span<const Ref> values, const ElementType& element_type);

// A stored array decoded into a flat list of per-timestep Python values (row
// order of the leading axes), or None for a scalar type or a non-float64
// array. The codec's refusals are raised through the core-error mapping.
PyResult<Ref> decoded_values_to_py(const TypedArray& array, const ElementType& element_type,
                                   std::size_t leading_dims);

// The values of `from_values`: collects the iterable `values`, infers the
// kind from its rows, checks a declared element type (its text, when given)
// against them and converts them.
PyResult<DecodedValues> encode_composite_values(PyObject* values,
                                                const std::optional<std::string>& element_type);

// The module functions
//   decode_element_values(data, element_type, leading_dims=1)
//   encode_element_values(values, element_type, leading_dims=None)
MethodRecord decode_element_values_function();
MethodRecord encode_element_values_function();

}  // namespace kestrelbay::py
