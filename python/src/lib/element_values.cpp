/*
 * Converts per-timestep composite values (tuples, function coefficients, curves) between Python
 * objects and the core's DecodedValues and typed arrays. Encoding parses the element type,
 * collects the iterable into owned items, reads them by kind in py_values_to_decoded and packs
 * them with encode_as. Decoding runs decode_values and then builds lists and dicts in to_python.
 * encode_composite_values is a further way in, which infers the kind from the rows themselves and
 * holds a declared type against it. Failures travel back as PyResult, so the first bad value ends
 * a conversion.
 */
#include "element_values.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "exceptions.hpp"
#include "numpy_convert.hpp"

namespace kestrelbay::py {

namespace {

using Kind = ElementType::Kind;

// The element type of an argument; an unknown text is InvalidParameterError
// with the core error's full text.
PyResult<ElementType> parse_element_type(const std::string& text) {
  auto parsed = ElementType::parse(text);
  if (!parsed) return fail_py(invalid_parameter_error(parsed.error().message()));
  return *parsed;
}

// All items of an iterable, in order.
PyResult<std::vector<Ref>> collect(PyObject* iterable) {
  // A sized input (a zero-stride numpy view, a range) may claim far more
  // items than memory holds; refuse it before walking it.
  if (PySequence_Check(iterable)) {
    const Py_ssize_t size = PyObject_Size(iterable);
    if (size < 0) {
      PyErr_Clear();  // no length to check: the walk below decides
    } else {
      KB_TRY_VOID(check_fits_in_memory(static_cast<std::uint64_t>(size), sizeof(Ref), "values"));
    }
  }
  Ref iterator = KB_TRY(checked(PyObject_GetIter(iterable)));
  std::vector<Ref> items;
  for (;;) {
    // PyIter_Next returns null both at the end and on an exception, so the pending error decides
    // which it was.
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
      return items;
    }
    items.push_back(std::move(item));
  }
}

PyResult<Ref> item(PyObject* mapping, const char* key) {
  return checked(PyMapping_GetItemString(mapping, key));
}

PyResult<double> number_item(PyObject* mapping, const char* key) {
  Ref value = KB_TRY(item(mapping, key));
  return Extract<double>::from(value.get());
}

PyResult<std::vector<double>> numbers(PyObject* sequence) {
  return Extract<std::vector<double>>::from(sequence);
}

// Whether subscripting with `key` succeeds; any failure counts as absent.
bool answers(PyObject* object, const char* key) {
  Ref value = Ref::steal(PyMapping_GetItemString(object, key));
  // The exception is expected here and must be cleared, or it would still be pending in the next
  // Python call. A list row lands here, since [1.0, 2.0]["quadratic"] is a TypeError.
  if (!value) PyErr_Clear();
  return static_cast<bool>(value);
}

PyResult<Ref> float_list(const std::vector<double>& values) {
  Ref list = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    Ref v = KB_TRY(to_py_float(values[i]));
    // PyList_SetItem takes over the reference, hence release(). Slots not yet set are null, which
    // the list's destructor accepts if a later value fails.
    KB_TRY_VOID(checked_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v.release())));
  }
  return list;
}

PyResult<void> set_float(PyObject* dict, const char* key, double value) {
  Ref v = KB_TRY(to_py_float(value));
  return checked_status(PyDict_SetItemString(dict, key, v.get()));
}

PyResult<void> set_object(PyObject* dict, const char* key, Ref value) {
  return checked_status(PyDict_SetItemString(dict, key, value.get()));
}

PyResult<Ref> point_dict(const XyPoint& p) {
  Ref d = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(set_float(d.get(), "x", p.x));
  KB_TRY_VOID(set_float(d.get(), "y", p.y));
  return d;
}

// A list of entries made one per value.
template <class T, class F>
PyResult<Ref> list_of(const std::vector<T>& values, F&& make) {
  // Works as float_list does, with `make` building each entry in index order; its first failure
  // drops the list built so far. Nested use gives nested lists, as for piecewise_linear.
  Ref list = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i) {
    Ref entry = KB_TRY(make(values[i]));
    KB_TRY_VOID(checked_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry.release())));
  }
  return list;
}

// Picks the builder by the alternative that DecodedValues holds. std::visit needs an overload for
// each, so a new alternative fails to compile until it is handled here. Raw carries no logical
// values and becomes None, which tells the caller to use the array itself.
PyResult<Ref> to_python(const DecodedValues& decoded) {
  struct Visitor {
    PyResult<Ref> operator()(const DecodedValues::Raw&) const { return py_none(); }
    PyResult<Ref> operator()(const DecodedValues::Tuples& v) const {
      return list_of(v.values, [](const std::vector<double>& row) { return float_list(row); });
    }
    PyResult<Ref> operator()(const DecodedValues::Linear& v) const {
      return list_of(v.values, [](const LinearCoefficients& c) -> PyResult<Ref> {
        Ref d = KB_TRY(checked(PyDict_New()));
        KB_TRY_VOID(set_float(d.get(), "proportional", c.proportional));
        KB_TRY_VOID(set_float(d.get(), "constant", c.constant));
        return d;
      });
    }
    PyResult<Ref> operator()(const DecodedValues::Quadratic& v) const {
      return list_of(v.values, [](const QuadraticCoefficients& c) -> PyResult<Ref> {
        Ref d = KB_TRY(checked(PyDict_New()));
        KB_TRY_VOID(set_float(d.get(), "quadratic", c.quadratic));
        KB_TRY_VOID(set_float(d.get(), "proportional", c.proportional));
        KB_TRY_VOID(set_float(d.get(), "constant", c.constant));
        return d;
      });
    }
    PyResult<Ref> operator()(const DecodedValues::PiecewiseLinear& v) const {
      return list_of(v.values, [](const std::vector<XyPoint>& points) {
        return list_of(points, [](const XyPoint& p) { return point_dict(p); });
      });
    }
    PyResult<Ref> operator()(const DecodedValues::PiecewiseStep& v) const {
      return list_of(v.values, [](const StepFunction& f) -> PyResult<Ref> {
        Ref d = KB_TRY(checked(PyDict_New()));
        // A step function is one dict of two lists, not a list of points; kind_of_row relies on
        // that difference to tell the two piecewise kinds apart.
        KB_TRY_VOID(set_object(d.get(), "x", KB_TRY(float_list(f.x))));
        KB_TRY_VOID(set_object(d.get(), "y", KB_TRY(float_list(f.y))));
        return d;
      });
    }
  };
  return std::visit(Visitor{}, decoded.value);
}

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::LinearFunction: return "linear_function";
    case Kind::QuadraticFunction: return "quadratic_function";
    case Kind::PiecewiseLinear: return "piecewise_linear";
    case Kind::PiecewiseStep: return "piecewise_step";
    // A tuple's name also needs its arity and dtype, so encode_composite_values builds that text
    // itself and does not come here.
    case Kind::Scalar:
    case Kind::Tuple: break;
  }
  return "";
}

// What one row of `from_values` says about the kind: a kind, nothing (an
// empty row), or a refusal.
PyResult<std::optional<Kind>> kind_of_row(PyObject* row, std::size_t index) {
  // The order of these tests matters. A quadratic row also has "proportional", so testing that
  // first would take {"quadratic": 1, "proportional": 2, "constant": 3} for a linear function.
  // "constant" is not tested; if it is missing, that surfaces when the row is read.
  if (answers(row, "quadratic")) return std::optional<Kind>(Kind::QuadraticFunction);
  if (answers(row, "proportional")) return std::optional<Kind>(Kind::LinearFunction);
  // Must come before the iterator below: iterating the dict {"x": [0, 1], "y": [5]} yields its
  // keys, and the first, "x", would make the row look like a tuple.
  if (answers(row, "x") && answers(row, "y")) return std::optional<Kind>(Kind::PiecewiseStep);
  Ref iterator = Ref::steal(PyObject_GetIter(row));
  if (!iterator) {
    PyErr_Clear();
    return fail_py(invalid_parameter_error(fmt::format(
        "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and "
        "row {} is {}. A series of plain numbers is `data=` on the constructor, which needs no encoding.",
        index, type_name(row))));
  }
  Ref first = Ref::steal(PyIter_Next(iterator.get()));
  // Null with no exception is an empty row, which fits both a curve without points and a tuple
  // without fields, so no kind is claimed.
  if (!first) {
    if (PyErr_Occurred() != nullptr) return fail_py(PyError::fetch());
    return std::optional<Kind>{};
  }
  // Only the first item is examined: [{"x": 0, "y": 1}] is a curve, (1.0, 2.0) a tuple. Whether
  // the remaining items fit is found when the row is read.
  if (answers(first.get(), "x") && answers(first.get(), "y")) return std::optional<Kind>(Kind::PiecewiseLinear);
  return std::optional<Kind>(Kind::Tuple);
}

constexpr std::string_view kDecodeDoc =
    "Decode a stored array into its per-timestep logical values.\n"
    "\n"
    "`data` is the numpy array as stored for `element_type` and `leading_dims` is\n"
    "the number of axes in front of the per-step element: 1 for a static series\n"
    "(len,), 2 for Deterministic (H, count), 3 for Probabilistic and Scenarios\n"
    "(P, H, count). The result is a flat list, one entry per timestep in row-major\n"
    "order of the leading axes:\n"
    "\n"
    "- \"tuple(N,dtype)\": a list of N floats;\n"
    "- \"linear_function\": {\"proportional\": float, \"constant\": float};\n"
    "- \"quadratic_function\": {\"quadratic\": ..., \"proportional\": ..., \"constant\": ...};\n"
    "- \"piecewise_linear\": a list of {\"x\": float, \"y\": float} points;\n"
    "- \"piecewise_step\": {\"x\": [floats], \"y\": [floats]}.\n"
    "\n"
    "Returns None for a scalar element type and for an array whose dtype is not\n"
    "float64: there the numpy array itself is the answer. The padding of the\n"
    "ragged kinds is removed.";

constexpr std::string_view kEncodeDoc =
    "Encode per-timestep logical values into the flat array the store holds.\n"
    "\n"
    "`values` holds one Python value per timestep, shaped by `element_type`:\n"
    "\n"
    "- \"tuple(N,dtype)\": a sequence of N numbers;\n"
    "- \"linear_function\": a mapping with \"proportional\" and \"constant\";\n"
    "- \"quadratic_function\": a mapping with \"quadratic\", \"proportional\", \"constant\";\n"
    "- \"piecewise_linear\": an iterable of points, each a mapping with \"x\" and \"y\";\n"
    "- \"piecewise_step\": a mapping whose \"x\" and \"y\" are sequences of numbers.\n"
    "\n"
    "`leading_dims` gives the extents in front of the per-step element: (len,)\n"
    "for a static series, (H, count) for Deterministic, (P, H, count) for\n"
    "Probabilistic and Scenarios; the default is (len(values),). The result is a\n"
    "float64 array of shape (*leading_dims, width), ready to pass to\n"
    "add_time_series with the same element_type. The ragged kinds are padded with\n"
    "zeros to the widest entry of the whole input.";

// The bodies find their arguments by name in these texts, so a parameter renamed here must be
// renamed there too.
constexpr Signature kDecodeSignature{"", "decode_element_values(data, element_type, leading_dims=1)"};
constexpr Signature kEncodeSignature{"", "encode_element_values(values, element_type, leading_dims=None)"};

PyResult<Ref> decode_body(const Args& args) {
  const std::string text = KB_TRY(args.get<std::string>(kDecodeSignature["element_type"]));
  std::uint64_t leading_dims = 1;
  // Only an omitted argument keeps the default of 1; an explicit None goes on to the integer
  // conversion.
  if (args[kDecodeSignature["leading_dims"]] != nullptr) {
    leading_dims = KB_TRY(args.get<std::uint64_t>(kDecodeSignature["leading_dims"]));
  }
  TypedArray array = KB_TRY(extract_typed_array(args[kDecodeSignature["data"]]));
  ElementType element_type = KB_TRY(parse_element_type(text));
  return decoded_values_to_py(array, element_type, static_cast<std::size_t>(leading_dims));
}

PyResult<Ref> encode_body(const Args& args) {
  const std::string text = KB_TRY(args.get<std::string>(kEncodeSignature["element_type"]));
  std::optional<std::vector<std::uint64_t>> leading_dims;
  if (args.present(kEncodeSignature["leading_dims"])) {
    leading_dims = KB_TRY(args.get<std::vector<std::uint64_t>>(kEncodeSignature["leading_dims"]));
  }
  ElementType element_type = KB_TRY(parse_element_type(text));
  std::vector<Ref> items = KB_TRY(collect(args[kEncodeSignature["values"]]));
  DecodedValues decoded = KB_TRY(py_values_to_decoded(items, element_type));
  // Without extents the values form one axis: 5 values give {5}, as for a static series.
  if (!leading_dims) leading_dims = std::vector<std::uint64_t>{static_cast<std::uint64_t>(items.size())};
  TypedArray packed = KB_TRY_CORE(encode_as(decoded, element_type, *leading_dims));
  return typed_array_to_numpy(packed);
}

}  // namespace

// Reads the values into the core structure for the kind, one entry per value in order. Of
// element_type only the kind is used; its arity and dtype are ignored, which lets
// encode_composite_values pass a tuple type with arity 0 and compare afterwards.
PyResult<DecodedValues> py_values_to_decoded(std::span<const Ref> values, const ElementType& element_type) {
  switch (element_type.kind()) {
    case Kind::Scalar:
      return fail_py(invalid_parameter_error(
          "a scalar element_type has no values to encode: pass the numpy array to add_time_series directly"));
    case Kind::Tuple: {
      DecodedValues::Tuples out;
      out.values.reserve(values.size());
      for (const Ref& v : values) out.values.push_back(KB_TRY(numbers(v.get())));
      return DecodedValues(std::move(out));
    }
    case Kind::LinearFunction: {
      DecodedValues::Linear out;
      out.values.reserve(values.size());
      for (const Ref& v : values) {
        LinearCoefficients c;
        c.proportional = KB_TRY(number_item(v.get(), "proportional"));
        c.constant = KB_TRY(number_item(v.get(), "constant"));
        out.values.push_back(c);
      }
      return DecodedValues(std::move(out));
    }
    case Kind::QuadraticFunction: {
      DecodedValues::Quadratic out;
      out.values.reserve(values.size());
      for (const Ref& v : values) {
        QuadraticCoefficients c;
        c.quadratic = KB_TRY(number_item(v.get(), "quadratic"));
        c.proportional = KB_TRY(number_item(v.get(), "proportional"));
        c.constant = KB_TRY(number_item(v.get(), "constant"));
        out.values.push_back(c);
      }
      return DecodedValues(std::move(out));
    }
    case Kind::PiecewiseLinear: {
      DecodedValues::PiecewiseLinear out;
      out.values.reserve(values.size());
      for (const Ref& v : values) {
        // Collecting first gives the point count to reserve. An empty iterable gives a curve with
        // no points, which is still pushed, so that entries and timesteps stay one to one.
        std::vector<Ref> points = KB_TRY(collect(v.get()));
        std::vector<XyPoint> curve;
        curve.reserve(points.size());
        for (const Ref& p : points) {
          XyPoint point;
          point.x = KB_TRY(number_item(p.get(), "x"));
          point.y = KB_TRY(number_item(p.get(), "y"));
          curve.push_back(point);
        }
        out.values.push_back(std::move(curve));
      }
      return DecodedValues(std::move(out));
    }
    case Kind::PiecewiseStep: {
      DecodedValues::PiecewiseStep out;
      out.values.reserve(values.size());
      for (const Ref& v : values) {
        StepFunction f;
        Ref x = KB_TRY(item(v.get(), "x"));
        f.x = KB_TRY(numbers(x.get()));
        Ref y = KB_TRY(item(v.get(), "y"));
        f.y = KB_TRY(numbers(y.get()));
        out.values.push_back(std::move(f));
      }
      return DecodedValues(std::move(out));
    }
  }
  // Reached only for a kind value without a case above; the switch has no default, so a compiler
  // can point out a new enumerator.
  raise_fault("every element kind is handled");
}

// leading_dims is a count of axes, not their extents. A tuple array of shape (2, 3, 4) with
// leading_dims 2 has 2 * 3 = 6 timesteps, so the list has 6 rows of 4 floats.
PyResult<Ref> decoded_values_to_py(const TypedArray& array, const ElementType& element_type,
                                   std::size_t leading_dims) {
  DecodedValues decoded = KB_TRY_CORE(decode_values(array, element_type, leading_dims));
  return to_python(decoded);
}

// Works in three stages: find the kind from the first row that shows one, or from the declaration
// when none does; read all rows as that kind; then hold the declaration, if given, against what
// was read. The result is not yet packed into an array.
PyResult<DecodedValues> encode_composite_values(PyObject* values,
                                                const std::optional<std::string>& element_type) {
  std::optional<ElementType> declared;
  if (element_type) declared = KB_TRY(parse_element_type(*element_type));
  // Collected once and kept, because the rows are gone through twice below, which a one-shot
  // iterator could not offer.
  std::vector<Ref> rows = KB_TRY(collect(values));
  // After this a declared kind is never Scalar. That matters below, where the choice of `reading`
  // ends in piecewise_step for whatever it has not matched.
  if (declared && declared->kind() == Kind::Scalar) {
    return fail_py(invalid_parameter_error(fmt::format(
        "from_values encodes composite per-timestep values (a cost curve, a linear function, a tuple), and "
        "element_type \"{}\" is a scalar. A series of plain numbers is `data=` on the constructor, which "
        "needs no encoding.",
        declared->to_string())));
  }

  std::optional<Kind> kind;
  // Stops at the first row that shows a kind. For [[], [{"x": 0, "y": 1}]] row 0 says nothing and
  // row 1 says PiecewiseLinear, so row 0 is then read as a curve with no points.
  for (std::size_t i = 0; i < rows.size() && !kind; ++i) kind = KB_TRY(kind_of_row(rows[i].get(), i));

  if (!kind) {
    if (rows.empty()) {
      if (!declared) {
        return fail_py(invalid_parameter_error(
            "cannot infer an element_type from an empty `values`: declare element_type= to say what the "
            "series holds."));
      }
      if (declared->kind() == Kind::Tuple) {
        return fail_py(invalid_parameter_error(fmt::format(
            "an empty tuple series cannot be built from values, because a tuple's arity lives in its rows "
            "and there are none. Encode it with encode_element_values([], \"tuple({},{})\") and pass the "
            "array to the constructor with the same element_type=.",
            declared->arity(), declared->storage_dtype().name())));
      }
      // A function or curve series has nothing further to learn from its rows, so the declared
      // kind is enough for zero timesteps.
      kind = declared->kind();
    } else {
      if (!declared) {
        return fail_py(invalid_parameter_error(
            "cannot tell what these values are: every row is empty, which reads equally as a "
            "`piecewise_linear` curve with no points or a tuple with no fields. Declare `element_type=` to "
            "say which."));
      }
      // An empty row can only stand for a kind whose rows are sequences; the other kinds need
      // named keys, which it does not have.
      if (declared->kind() != Kind::Tuple && declared->kind() != Kind::PiecewiseLinear) {
        const std::string text = declared->to_string();
        return fail_py(invalid_parameter_error(fmt::format(
            "element_type \"{}\" disagrees with the values, whose rows are all empty sequences -- which read "
            "as `piecewise_linear` curves with no points, not as \"{}\".",
            text, text)));
      }
      // A tuple declared with arity 2 gets past this point but is refused below, where the empty
      // first row counts as arity 0.
      kind = declared->kind();
    }
  }

  // The kind decides how rows are read; dtype and arity are compared below.
  const ElementType reading = *kind == Kind::Tuple ? ElementType::tuple(Dtype::F64, 0)
                              : *kind == Kind::LinearFunction ? ElementType::linear_function()
                              : *kind == Kind::QuadraticFunction ? ElementType::quadratic_function()
                              : *kind == Kind::PiecewiseLinear ? ElementType::piecewise_linear()
                                                               : ElementType::piecewise_step();
  DecodedValues decoded = KB_TRY(py_values_to_decoded(rows, reading));

  if (declared) {
    std::string carried;
    bool agree = declared->kind() == *kind;
    if (*kind == Kind::Tuple) {
      const auto* tuples = decoded.get_if<DecodedValues::Tuples>();
      // The first row sets the arity: (1.0, 2.0) in front gives 2, so a declared arity of 3 is
      // refused. The declared dtype must be F64, because the rows were read as doubles.
      const std::uint64_t arity = tuples != nullptr && !tuples->values.empty() ? tuples->values.front().size() : 0;
      carried = ElementType::tuple(Dtype::F64, arity).to_string();
      agree = agree && declared->arity() == arity && declared->storage_dtype() == Dtype::F64;
    } else {
      carried = std::string(kind_text(*kind));
    }
    if (!agree) {
      return fail_py(invalid_parameter_error(fmt::format(
          "element_type \"{}\" disagrees with the values, which are \"{}\". Drop the declaration -- "
          "from_values derives it.",
          declared->to_string(), carried)));
    }
  }
  return decoded;
}

MethodRecord decode_element_values_function() {
  return module_function<kDecodeSignature, decode_body>(kDecodeDoc);
}

MethodRecord encode_element_values_function() {
  return module_function<kEncodeSignature, encode_body>(kEncodeDoc);
}

}  // namespace kestrelbay::py
