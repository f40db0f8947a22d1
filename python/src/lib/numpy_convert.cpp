#include "numpy_convert.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "exceptions.hpp"
#include "pycall.hpp"
#include "process/value_arena.hpp"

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

// The owner of the memory behind an array handed out without a copy. The
// bytes are moved in once and never resized, so the buffer it exports stays
// where it is while any array over it lives; the last one to go frees it.
// Private to the module: never listed, and not instantiable from Python.
struct ByteOwnerClass {
  using Value = ArrayBytes;  // a vector moved in, or an arena buffer for a copy
  static constexpr const char* binding_name = nullptr;  // dropped from any thread
};

std::span<std::uint8_t> owned_bytes(Self<ByteOwnerClass> self) { return self.value().span(); }

void describe_byte_owner_class(ClassBuilder& builder) {
  builder.set_layout<ByteOwnerClass>();
  builder.add(buffer_slot<ByteOwnerClass, owned_bytes>());
}

PyResult<PyTypeObject*> byte_owner_type() {
  static auto* cell = new OnceCell<Ref>();
  return build_class_type(*cell, "_ByteOwner", &describe_byte_owner_class);
}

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
  // A C-contiguous result (every array pyarrow or a constructor usually hands
  // over) is copied straight out of its buffer, once; anything else goes
  // through tobytes, which lays out the logical contents in row-major order.
  std::vector<std::uint8_t> bytes;
  {
    BufferView contiguous;
    if (contiguous.try_acquire(converted.get(), PyBUF_C_CONTIGUOUS)) {
      bytes.assign(contiguous.data(), contiguous.data() + contiguous.size());
    } else {
      Ref raw = KB_TRY(checked(PyObject_CallMethod(converted.get(), "tobytes", nullptr)));
      BufferView view;
      KB_TRY_VOID(view.acquire(raw.get()));
      bytes.assign(view.data(), view.data() + view.size());
    }
  }

  auto array = TypedArray::create(*dtype, std::move(shape), std::move(bytes));
  if (!array) return fail_py(invalid_parameter_error(std::move(array).error()));
  return std::move(*array);
}

// A numpy array over `owner`'s buffer, of the dtype and shape given.
PyResult<Ref> numpy_over(PyObject* owner, Dtype dtype, const std::vector<std::uint64_t>& shape) {
  Ref numpy = KB_TRY(checked(PyImport_ImportModule("numpy")));
  Ref code = KB_TRY(to_py_str(numpy_dtype_code(dtype)));
  Ref extents;
  if (shape.size() != 1) extents = KB_TRY(uint_list(shape));
  // The view's base is the owner (the reshaped one's base the flat view), so
  // the memory lives exactly as long as some array over it.
  Ref frombuffer = KB_TRY(checked(PyObject_GetAttrString(numpy.get(), "frombuffer")));
  Ref flat = KB_TRY(checked(PyObject_CallFunctionObjArgs(frombuffer.get(), owner, code.get(), nullptr)));
  if (!extents) return flat;
  return py_call_method_with_borrowed(flat.get(), "reshape", extents.get());
}

PyResult<Ref> typed_array_to_numpy(const TypedArray& array) {
  const auto& bytes = array.bytes();
  if (bytes.size() >= kArenaLeastBytes) {
    if (ArenaBuffer copy = ArenaBuffer::copy_of(bytes, ArenaLane::Copies)) {
      PyTypeObject* owner_type = KB_TRY(byte_owner_type());
      Ref owner = KB_TRY(new_instance_of<ByteOwnerClass>(owner_type, ArrayBytes(std::move(copy))));
      return numpy_over(owner.get(), array.dtype(), array.shape());
    }
  }
  Ref numpy = KB_TRY(checked(PyImport_ImportModule("numpy")));
  Ref extents = KB_TRY(uint_list(array.shape()));
  Ref code = KB_TRY(to_py_str(numpy_dtype_code(array.dtype())));
  // A fresh array of the final shape, filled by one copy of the elements.
  Ref empty = KB_TRY(checked(PyObject_GetAttrString(numpy.get(), "empty")));
  Ref out = KB_TRY(checked(PyObject_CallFunctionObjArgs(empty.get(), extents.get(), code.get(), nullptr)));
  BufferView view;
  KB_TRY_VOID(view.acquire(out.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE));
  KB_PY_ASSERT(view.size() == bytes.size());
  if (!bytes.empty()) std::memcpy(view.writable_data(), bytes.data(), bytes.size());
  return out;
}

PyResult<Ref> typed_array_to_numpy(TypedArray&& array) {
  if (array.bytes().size() < kHandOverMinBytes) return typed_array_to_numpy(std::as_const(array));
  PyTypeObject* owner_type = KB_TRY(byte_owner_type());
  const Dtype dtype = array.dtype();
  const std::vector<std::uint64_t> shape = array.shape();
  Ref owner = KB_TRY(new_instance_of<ByteOwnerClass>(owner_type, std::move(array).release_storage()));
  return numpy_over(owner.get(), dtype, shape);
}

PyResult<Ref> stored_bytes_to_numpy(Dtype dtype, std::vector<std::uint64_t> shape,
                                    std::vector<std::uint8_t> bytes) {
  auto array = TypedArray::create(dtype, std::move(shape), std::move(bytes));
  if (!array) return fail_py(invalid_parameter_error(std::move(array).error()));
  return typed_array_to_numpy(std::move(*array));
}

}  // namespace kestrelbay::py
