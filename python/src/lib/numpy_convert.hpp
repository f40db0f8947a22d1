#pragma once
// numpy arrays in and out. numpy is used through the interpreter only; every
// array handed out is a new one whose memory nothing else holds (its own, or
// a buffer moved out of a TypedArray that was given up), and an input array
// is never kept or modified.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding.hpp"
#include "types/array.hpp"
#include "types/element_type.hpp"

namespace kestrelbay::py {

// Holds a buffer view of an object (the buffer protocol) for its lifetime.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  PyResult<void> acquire(PyObject* object, int flags = PyBUF_SIMPLE) {
    KB_TRY_VOID(checked_status(PyObject_GetBuffer(object, &view_, flags)));
    held_ = true;
    return {};
  }
  // The same, without raising: false (and no pending error) when the object
  // offers no buffer of that form.
  bool try_acquire(PyObject* object, int flags) {
    if (PyObject_GetBuffer(object, &view_, flags) < 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    return true;
  }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
  std::uint8_t* writable_data() const { return static_cast<std::uint8_t*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }
  const Py_buffer& raw() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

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

// The same without the copy, for an array the caller gives up: its bytes are
// moved into a private owner that the numpy array's base chain keeps alive,
// and freed with the last array over them; the array is left empty. Below
// kHandOverMinBytes (and for no elements) it is the copying form: there the
// copy costs less than the owner and numpy's view over it.
inline constexpr std::size_t kHandOverMinBytes = 16 * 1024;
PyResult<Ref> typed_array_to_numpy(TypedArray&& array);

// The moving form from raw parts: the parts must satisfy the TypedArray
// invariant (InvalidParameterError with its text otherwise).
PyResult<Ref> stored_bytes_to_numpy(Dtype dtype, std::vector<std::uint64_t> shape,
                                    std::vector<std::uint8_t> bytes);

}  // namespace kestrelbay::py
