#include "numpy_convert.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>

#include "exceptions.hpp"

namespace kestrelbay::py {

namespace {

struct DtypeSpelling {
  std::string_view name;
  std::string_view code;
};

// Indexed by Dtype.
constexpr std::array<DtypeSpelling, Dtype::kCount> kSpellings = {{
    {"float64", "<f8"},
    {"float32", "<f4"},
    {"int64", "<i8"},
    {"int32", "<i4"},
    {"uint64", "<u8"},
    {"bool", "|b1"},
    {"int16", "<i2"},
    {"int8", "|i1"},
    {"uint32", "<u4"},
    {"uint16", "<u2"},
    {"uint8", "|u1"},
}};

std::optional<Dtype> dtype_from_numpy_name(std::string_view name) {
  for (Dtype d : Dtype::all())
    if (kSpellings[static_cast<std::size_t>(d.code())].name == name) return d;
  return std::nullopt;
}

// Holds a buffer view for its lifetime.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  PyResult<void> acquire(PyObject* object) {
    KB_TRY_VOID(checked_status(PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE)));
    held_ = true;
    return {};
  }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace

std::string_view numpy_dtype_name(Dtype dtype) { return kSpellings[static_cast<std::size_t>(dtype.code())].name; }
std::string_view numpy_dtype_code(Dtype dtype) { return kSpellings[static_cast<std::size_t>(dtype.code())].code; }

PyResult<TypedArray> extract_typed_array(PyObject* data) {
  Ref shape_object = KB_TRY(checked(PyObject_GetAttrString(data, "shape")));
  std::vector<std::uint64_t> shape = KB_TRY(Extract<std::vector<std::uint64_t>>::from(shape_object.get()));

  Ref dtype_object = KB_TRY(checked(PyObject_GetAttrString(data, "dtype")));
  Ref name_object = KB_TRY(checked(PyObject_GetAttrString(dtype_object.get(), "name")));
  const std::string name = KB_TRY(Extract<std::string>::from(name_object.get()));
  const std::optional<Dtype> dtype = dtype_from_numpy_name(name);
  if (!dtype) {
    return fail_py(invalid_parameter_error(fmt::format(
        "unsupported numpy dtype '{}' (expected "
        "float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)",
        name)));
  }
  // Refused before numpy copies anything: a broadcast view claims its full
  // size without holding it.
  std::uint64_t count = 1;
  for (std::uint64_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) count = UINT64_MAX;
  }
  KB_TRY_VOID(check_fits_in_memory(count, dtype->size(), "an array"));

  // Little-endian elements in row-major order, whatever the input's byte
  // order, strides or memory order.
  Ref little = KB_TRY(checked(PyObject_CallMethod(dtype_object.get(), "newbyteorder", "(s)", "<")));
  Ref astype = KB_TRY(checked(PyObject_GetAttrString(data, "astype")));
  Ref args = KB_TRY(checked(PyTuple_Pack(1, little.get())));
  Ref kwargs = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(checked_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False)));
  Ref converted = KB_TRY(checked(PyObject_Call(astype.get(), args.get(), kwargs.get())));
  Ref raw = KB_TRY(checked(PyObject_CallMethod(converted.get(), "tobytes", nullptr)));

  BufferView view;
  KB_TRY_VOID(view.acquire(raw.get()));
  std::vector<std::uint8_t> bytes(view.data(), view.data() + view.size());

  auto array = TypedArray::create(*dtype, std::move(shape), std::move(bytes));
  if (!array) return fail_py(invalid_parameter_error(std::move(array).error()));
  return std::move(*array);
}

PyResult<Ref> typed_array_to_numpy(const TypedArray& array) {
  Ref numpy = KB_TRY(checked(PyImport_ImportModule("numpy")));
  const auto& bytes = array.bytes();
  Ref buffer = KB_TRY(checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<Py_ssize_t>(bytes.size()))));
  Ref code = KB_TRY(to_py_str(numpy_dtype_code(array.dtype())));
  Ref frombuffer = KB_TRY(checked(PyObject_GetAttrString(numpy.get(), "frombuffer")));
  Ref flat = KB_TRY(checked(PyObject_CallFunctionObjArgs(frombuffer.get(), buffer.get(), code.get(), nullptr)));

  Ref extents = KB_TRY(checked(PyList_New(static_cast<Py_ssize_t>(array.shape().size()))));
  for (std::size_t i = 0; i < array.shape().size(); ++i) {
    Ref extent = KB_TRY(to_py_uint(array.shape()[i]));
    KB_TRY_VOID(checked_status(PyList_SetItem(extents.get(), static_cast<Py_ssize_t>(i), extent.release())));
  }
  Ref reshape = KB_TRY(checked(PyObject_GetAttrString(flat.get(), "reshape")));
  Ref shaped = KB_TRY(checked(PyObject_CallFunctionObjArgs(reshape.get(), extents.get(), nullptr)));
  return checked(PyObject_CallMethod(shaped.get(), "copy", nullptr));
}

PyResult<Ref> stored_bytes_to_numpy(Dtype dtype, std::vector<std::uint64_t> shape,
                                    std::vector<std::uint8_t> bytes) {
  auto array = TypedArray::create(dtype, std::move(shape), std::move(bytes));
  if (!array) return fail_py(invalid_parameter_error(std::move(array).error()));
  return typed_array_to_numpy(*array);
}

}  // namespace kestrelbay::py
