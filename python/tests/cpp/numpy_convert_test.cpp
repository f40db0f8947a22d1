// numpy arrays in and out, run in an embedded interpreter.
#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "embedded.hpp"
#include "numpy_convert.hpp"

namespace kestrelbay::py {
namespace {

// Moves the error out of the result, makes it the pending Python exception and takes it back as
// plain fields. An unexpected success is recorded as a failure and yields an empty Raised.
template <class T>
Raised raised_by(PyResult<T> r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value()) return {};
  std::move(r).error().raise();
  return take_raised();
}

class NumpyConversion : public ::testing::Test {
 protected:
  // Binds numpy in the shared globals, where the expressions of all tests look it up.
  static void SetUpTestSuite() { run("import numpy\n"); }
};

TEST_F(NumpyConversion, ArraysInAsLittleEndianRowMajorBytes) {
  struct Case {
    std::string expr;
    Dtype dtype;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint8_t> bytes;
  };
  // The expected bytes are little-endian and row-major whatever the source layout. 258 is 0x0102,
  // so it becomes {2, 1} even from a big-endian array. The slice [::2] skips elements in memory
  // and has to be packed to 1 and 3. The transpose of {0, 1, 2} over {3, 4, 5} has rows {0, 3},
  // {1, 4}, {2, 5}. A zero-dimensional array has an empty shape but still one element, while an
  // extent of 0 gives no bytes at all.
  const std::vector<Case> cases = {
      {"numpy.array(1.0)", Dtype::F64, {}, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"numpy.zeros((0,))", Dtype::F64, {0}, {}},
      {"numpy.zeros((5, 0), dtype='int32')", Dtype::I32, {5, 0}, {}},
      {"numpy.array([1.0, 2.0], dtype='>f8')", Dtype::F64, {2},
       {0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"numpy.array([1, 2, 3, 4], dtype='>i2')[::2]", Dtype::I16, {2}, {1, 0, 3, 0}},
      {"numpy.arange(6, dtype='uint8').reshape(2, 3).T", Dtype::U8, {3, 2}, {0, 3, 1, 4, 2, 5}},
      {"numpy.asfortranarray(numpy.arange(4, dtype='int8').reshape(2, 2))", Dtype::I8, {2, 2}, {0, 1, 2, 3}},
      {"numpy.array([True, False, True])", Dtype::Bool, {3}, {1, 0, 1}},
      {"numpy.array([1], dtype='float32')", Dtype::F32, {1}, {0, 0, 0x80, 0x3f}},
      {"numpy.array([-1], dtype='int64')", Dtype::I64, {1}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"numpy.array([1], dtype='>u8')", Dtype::U64, {1}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"numpy.array([258], dtype='>u4')", Dtype::U32, {1}, {2, 1, 0, 0}},
      {"numpy.array([258], dtype='uint16')", Dtype::U16, {1}, {2, 1}},
  };
  for (const auto& c : cases) {
    auto r = extract_typed_array(eval(c.expr).get());
    ASSERT_TRUE(r.has_value()) << c.expr;
    EXPECT_EQ(r->dtype(), c.dtype) << c.expr;
    EXPECT_EQ(r->shape(), c.shape) << c.expr;
    EXPECT_TRUE(std::ranges::equal(r->bytes(), c.bytes)) << c.expr;
  }
}

TEST_F(NumpyConversion, InputRefusals) {
  // Starts with the quote that closes the dtype name in each row.
  const std::string kUnsupported =
      "' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)";
  struct Case {
    std::string expr;
    std::string type;
    std::string message;
  };
  // The message uses numpy's dtype name, which counts bits: one-character strings take 32 bits
  // each, so their type is 'str32'. A list is not converted on the caller's behalf; it fails at
  // the first array attribute asked for.
  const std::vector<Case> cases = {
      {"numpy.zeros(2, dtype='float16')", "InvalidParameterError", "unsupported numpy dtype 'float16" + kUnsupported},
      {"numpy.zeros(2, dtype='complex128')", "InvalidParameterError",
       "unsupported numpy dtype 'complex128" + kUnsupported},
      {"numpy.array(['a'])", "InvalidParameterError", "unsupported numpy dtype 'str32" + kUnsupported},
      {"numpy.array([None])", "InvalidParameterError", "unsupported numpy dtype 'object" + kUnsupported},
      {"[1.0, 2.0]", "AttributeError", "'list' object has no attribute 'shape'"},
  };
  for (const auto& c : cases) {
    Raised r = raised_by(extract_typed_array(eval(c.expr).get()));
    EXPECT_EQ(r.type_name, c.type) << c.expr;
    EXPECT_EQ(r.message, c.message) << c.expr;
  }

  // Objects that only look like arrays: a shape that is not a list of
  // extents, and bytes that do not fill the shape.
  run("class Fake:\n"
      "    def __init__(self, shape, payload):\n"
      "        self.shape = shape\n"
      "        self.payload = payload\n"
      "        self.dtype = numpy.dtype('float64')\n"
      "    def astype(self, dtype, copy):\n"
      "        return self\n"
      "    def tobytes(self):\n"
      "        return self.payload\n");
  // Extents are unsigned, so -1 overflows in the conversion.
  EXPECT_EQ(raised_by(extract_typed_array(eval("Fake((-1,), b'')").get())).type_name, "OverflowError");
  // A string can be iterated like a tuple, but its characters are not integers.
  EXPECT_EQ(raised_by(extract_typed_array(eval("Fake('ab', b'')").get())).type_name, "TypeError");
  // Two float64 elements need 2 * 8 = 16 bytes, and the payload has 8.
  Raised short_bytes = raised_by(extract_typed_array(eval("Fake((2,), bytes(8))").get()));
  EXPECT_EQ(short_bytes.type_name, "InvalidParameterError");
  EXPECT_EQ(short_bytes.message, "TypedArray: 8 bytes does not match shape [2] dtype f64 (16 expected)");
  // The payload need not be a bytes object: a bytearray of the right length is accepted.
  auto fake = extract_typed_array(eval("Fake((2,), bytearray(16))").get());
  ASSERT_TRUE(fake.has_value());
  EXPECT_EQ(fake->bytes().size(), 16u);
}

TEST_F(NumpyConversion, ArraysOutAreFreshLittleEndianCopies) {
  for (Dtype dtype : Dtype::all()) {
    std::vector<std::uint8_t> bytes(2 * 3 * dtype.size());
    // A Bool element is kept to 0 or 1; other types take a running pattern, so that a misplaced
    // byte shows.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = dtype == Dtype::Bool ? i % 2 : static_cast<std::uint8_t>(i);
    auto array = TypedArray::create(dtype, {2, 3}, bytes);
    ASSERT_TRUE(array.has_value());
    auto out = typed_array_to_numpy(*array);
    ASSERT_TRUE(out.has_value()) << dtype.name();
    // The dictionary takes its own reference, and the name lets the snippets below inspect the
    // array.
    PyDict_SetItemString(globals(), "kb_out", out->get());
    EXPECT_EQ(str_of(eval("kb_out.dtype.str").get()), numpy_dtype_code(dtype)) << dtype.name();
    EXPECT_EQ(str_of(eval("kb_out.dtype.name").get()), numpy_dtype_name(dtype)) << dtype.name();
    // owndata tells that the numpy array holds its own memory and does not borrow the
    // TypedArray's.
    EXPECT_EQ(str_of(eval("(kb_out.shape, kb_out.flags.owndata, kb_out.flags.writeable, kb_out.flags.c_contiguous)").get()),
              "((2, 3), True, True, True)")
        << dtype.name();
    // The elements read back unchanged.
    auto back = extract_typed_array(out->get());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *array) << dtype.name();
  }

  // An empty shape means one element, here the four bytes of a little-endian 7.
  auto scalar = TypedArray::create(Dtype::I32, {}, {7, 0, 0, 0});
  auto zero_d = typed_array_to_numpy(*scalar);
  ASSERT_TRUE(zero_d.has_value());
  PyDict_SetItemString(globals(), "kb_out", zero_d->get());
  EXPECT_EQ(str_of(eval("(kb_out.shape, int(kb_out))").get()), "((), 7)");

  auto empty = stored_bytes_to_numpy(Dtype::F64, {5, 0}, {});
  ASSERT_TRUE(empty.has_value());
  PyDict_SetItemString(globals(), "kb_out", empty->get());
  EXPECT_EQ(str_of(eval("kb_out.shape").get()), "(5, 0)");

  // Two arrays from one TypedArray share nothing.
  auto a = typed_array_to_numpy(*scalar);
  // Passing an lvalue selects the copying form, so the same array can be converted twice.
  auto b = typed_array_to_numpy(*scalar);
  PyDict_SetItemString(globals(), "kb_a", a->get());
  PyDict_SetItemString(globals(), "kb_b", b->get());
  run("kb_a[()] = 99\n");
  EXPECT_EQ(str_of(eval("int(kb_b)").get()), "7");

  // Three u16 elements need 6 bytes; the count is checked before an array is made.
  Raised mismatch = raised_by(stored_bytes_to_numpy(Dtype::U16, {3}, {1, 2, 3}));
  EXPECT_EQ(mismatch.type_name, "InvalidParameterError");
  EXPECT_EQ(mismatch.message, "TypedArray: 3 bytes does not match shape [3] dtype u16 (6 expected)");
}

TEST_F(NumpyConversion, GivenUpArraysAreHandedOverWithoutACopy) {
  // kb_form gathers what a caller can observe of an array, so two arrays can be compared in one
  // step. kb_owner follows base until it leaves numpy's own arrays, which ends at the object that
  // keeps the memory alive.
  run("import sys\n"
      "def kb_form(a):\n"
      "    return (a.dtype.str, a.shape, a.flags.writeable, a.flags.c_contiguous, a.flags.aligned, a.tobytes())\n"
      "def kb_owner(a):\n"
      "    while isinstance(a, numpy.ndarray):\n"
      "        a = a.base\n"
      "    return a\n");
  // Every dtype large enough to be handed over, in one, two and three
  // dimensions; small and empty ones, which are copied.
  std::vector<std::pair<Dtype, std::vector<std::uint64_t>>> cases;
  // With kHandOverMinBytes in the shape, even a dtype of one byte per element reaches three times
  // the threshold.
  for (Dtype dtype : Dtype::all()) cases.push_back({dtype, {3, kHandOverMinBytes}});
  // The first shape is the boundary case: kHandOverMinBytes / 8 elements of 8 bytes come to the
  // threshold itself. The second has 2 * 8 / 64 = 1/4 of the threshold in elements, thus twice the
  // threshold in bytes. The others stay far below it.
  for (std::vector<std::uint64_t> shape :
       {std::vector<std::uint64_t>{kHandOverMinBytes / 8}, {2, 8, kHandOverMinBytes / 64}, {1, 1, 1}, {7}, {}, {0},
        {5, 0}, {0, 2, 3}}) {
    cases.push_back({Dtype::F64, shape});
  }
  for (const auto& [dtype, shape] : cases) {
    const std::string label = fmt::format("{} {}", dtype.name(), fmt::join(shape, "x"));
    // Starting from 1 gives the empty shape its single element; one zero extent makes the product
    // 0.
    std::uint64_t count = 1;
    for (std::uint64_t extent : shape) count *= extent;
    std::vector<std::uint8_t> bytes(count * dtype.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = dtype == Dtype::Bool ? i % 2 : static_cast<std::uint8_t>(i + 1);
    auto array = TypedArray::create(dtype, shape, bytes);
    ASSERT_TRUE(array.has_value()) << label;
    // Made apart: a copy of the array would share its bytes.
    const TypedArray kept = TypedArray::create(dtype, shape, bytes).value();
    // Taken before the move, because afterwards the array no longer refers to this memory.
    const auto memory = reinterpret_cast<std::uintptr_t>(array->bytes().data());

    // The rvalue selects the form that may give the memory away. The const array converted next
    // has to be copied and serves as the reference.
    auto moved = typed_array_to_numpy(std::move(*array));
    ASSERT_TRUE(moved.has_value()) << label;
    auto copied = typed_array_to_numpy(kept);
    ASSERT_TRUE(copied.has_value()) << label;
    PyDict_SetItemString(globals(), "kb_moved", moved->get());
    PyDict_SetItemString(globals(), "kb_copied", copied->get());
    // Dtype, shape, writability, layout and values as the copying form gives them.
    EXPECT_EQ(str_of(eval("kb_form(kb_moved) == kb_form(kb_copied)").get()), "True") << label;
    EXPECT_EQ(str_of(eval("kb_moved.flags.writeable and kb_moved.flags.c_contiguous").get()), "True") << label;
    auto back = extract_typed_array(moved->get());
    ASSERT_TRUE(back.has_value()) << label;
    EXPECT_EQ(*back, kept) << label;
    // Below the threshold the bytes were copied, so the checks on address and owner do not apply.
    if (count * dtype.size() < kHandOverMinBytes) continue;

    // The very memory the TypedArray held, now the numpy array's; the
    // TypedArray is left the empty one.
    EXPECT_EQ(*array, TypedArray()) << label;  // NOLINT(bugprone-use-after-move)
    // The first item of 'data' is the address of the array's first element as an integer.
    Ref address = eval("kb_moved.__array_interface__['data'][0]");
    EXPECT_EQ(PyLong_AsUnsignedLongLong(address.get()), memory) << label;
    // The owner is held by the end of the base chain alone (here: that
    // reference, the local name and the call's argument), so it goes with
    // the last array over it.
    EXPECT_EQ(str_of(eval("(lambda o: sys.getrefcount(o))(kb_owner(kb_moved))").get()), "3") << label;
  }
  // The globals would otherwise keep the last pair of arrays, and the memory behind them, alive
  // into later tests.
  PyDict_DelItemString(globals(), "kb_moved");
  PyDict_DelItemString(globals(), "kb_copied");

  // A view taken from the array keeps the memory after the array is gone.
  std::vector<std::uint8_t> ramp(kHandOverMinBytes);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i);
  auto bytes = TypedArray::create(Dtype::U8, {ramp.size()}, ramp);
  auto a = typed_array_to_numpy(std::move(*bytes));
  ASSERT_TRUE(a.has_value());
  PyDict_SetItemString(globals(), "kb_a", a->get());
  // Drops the C++ reference. Together with the del below this leaves the view as the only array
  // over the memory.
  a = Ref();
  run("kb_a[0] = 99\n"
      "kb_tail = kb_a[1:4]\n"
      "del kb_a\n");
  // The view covers indexes 1 to 3, so it shows the ramp's values and not the 99 written at index
  // 0. The owner is reached through the view's base chain.
  EXPECT_EQ(str_of(eval("(kb_tail.tolist(), type(kb_owner(kb_tail)).__name__)").get()), "([1, 2, 3], '_ByteOwner')");
  PyDict_DelItemString(globals(), "kb_tail");

  // An array whose copy still shares its bytes is handed over as a copy of
  // them: writing the numpy array leaves the copy's values alone.
  auto shared = TypedArray::create(Dtype::U8, {ramp.size()}, ramp);
  const TypedArray sharer = *shared;
  // The premise of this part: the copy really shares the bytes. Without it the checks below would
  // prove nothing.
  ASSERT_EQ(sharer.bytes().data(), shared->bytes().data());
  auto written = typed_array_to_numpy(std::move(*shared));
  ASSERT_TRUE(written.has_value());
  PyDict_SetItemString(globals(), "kb_written", written->get());
  run("kb_written[:] = 7\n");
  // numpy sums uint8 in a wider integer, so the total does not wrap at 256.
  EXPECT_EQ(str_of(eval("int(kb_written.sum())").get()), std::to_string(7 * ramp.size()));
  // Had the shared memory been handed over, the 7s written through numpy would appear here.
  EXPECT_TRUE(std::equal(sharer.bytes().begin(), sharer.bytes().end(), ramp.begin(), ramp.end()));
  PyDict_DelItemString(globals(), "kb_written");
}

}  // namespace
}  // namespace kestrelbay::py
