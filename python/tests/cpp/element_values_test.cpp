// Inference and checking of composite values for from_values, run in an
// embedded interpreter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "element_values.hpp"
#include "embedded.hpp"

namespace kestrelbay::py {
namespace {

// The Python class below joins the shared globals once for the suite, so a table row can name it
// in its expression.
class CompositeValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A list that answers integer indexes as usual but raises on a string key. Telling a mapping
    // from a sequence by asking for a key such as 'x' would meet this RuntimeError, and the row
    // must still be read as a tuple.
    run("class KeyShy(list):\n"
        "    def __getitem__(self, key):\n"
        "        if isinstance(key, str):\n"
        "            raise RuntimeError('no keys here')\n"
        "        return list.__getitem__(self, key)\n");
  }
};

TEST_F(CompositeValues, KindsInferredAndDeclared) {
  struct Case {
    std::string values;
    std::optional<std::string> element_type;
    DecodedValues expected;
  };
  using D = DecodedValues;
  // Integers are widened to doubles. Empty rows take their kind from the others, so one point with
  // x and y makes the whole series piecewise_linear, and one number makes it tuples; the inferred
  // row lengths may differ. The fields are stored in a fixed order whatever the dict's:
  // proportional then constant, with quadratic in front. Step rows keep x and y as separate lists,
  // here of lengths 2 and 1. The iterator can be walked just once, so the values have to be read
  // in a single pass. An empty series gets its kind from the declaration.
  const std::vector<Case> cases = {
      {"[[1.0, 2.0], [3, 4]]", std::nullopt, D::Tuples{{{1.0, 2.0}, {3.0, 4.0}}}},
      {"[[1.0, 2.0], [3, 4]]", "tuple(2,f64)", D::Tuples{{{1.0, 2.0}, {3.0, 4.0}}}},
      {"[[], [{'x': 1, 'y': 2}]]", std::nullopt, D::PiecewiseLinear{{{}, {{1.0, 2.0}}}}},
      {"[[], [], [3.0]]", std::nullopt, D::Tuples{{{}, {}, {3.0}}}},
      {"[{'proportional': 1, 'constant': 2}]", std::nullopt, D::Linear{{{1.0, 2.0}}}},
      {"[{'quadratic': 3, 'proportional': 1, 'constant': 2}]", std::nullopt, D::Quadratic{{{3.0, 1.0, 2.0}}}},
      {"[{'x': [1, 2], 'y': [5]}]", std::nullopt, D::PiecewiseStep{{{{1.0, 2.0}, {5.0}}}}},
      {"iter([(1, 2)])", std::nullopt, D::Tuples{{{1.0, 2.0}}}},
      {"[KeyShy([1.0])]", std::nullopt, D::Tuples{{{1.0}}}},
      {"[]", "linear_function", D::Linear{}},
      {"[]", "piecewise_step", D::PiecewiseStep{}},
      {"[[], []]", "piecewise_linear", D::PiecewiseLinear{{{}, {}}}},
  };
  for (const auto& c : cases) {
    auto r = encode_composite_values(eval(c.values).get(), c.element_type);
    ASSERT_TRUE(r.has_value()) << c.values;
    EXPECT_EQ(*r, c.expected) << c.values;
  }
}

TEST_F(CompositeValues, Refusals) {
  struct Case {
    std::string values;
    std::optional<std::string> element_type;
    std::string type;
    std::string message;
  };
  // Ends each refusal that stems from plain numbers or a scalar element_type.
  const std::string kPlainNumbers =
      " A series of plain numbers is `data=` on the constructor, which needs no encoding.";
  // An empty outer list and a list of empty rows are separate cases. With rows, a declared
  // tuple(1,f64) is compared with the derived tuple(0,f64); without rows there is no arity to
  // derive, so a tuple declaration cannot be honoured. Inferred tuples are f64, so even the right
  // arity fails when f32 is declared. Row numbers count from 0: in [[], 7] the culprit is row 1.
  // The last two rows pass Python's own exceptions through; the text of a KeyError is the repr of
  // the key, hence the inner quotes.
  const std::vector<Case> cases = {
      {"[[], []]", std::nullopt, "InvalidParameterError",
       "cannot tell what these values are: every row is empty, which reads equally as a `piecewise_linear` "
       "curve with no points or a tuple with no fields. Declare `element_type=` to say which."},
      {"[]", std::nullopt, "InvalidParameterError",
       "cannot infer an element_type from an empty `values`: declare element_type= to say what the series "
       "holds."},
      {"[]", "tuple(2,f32)", "InvalidParameterError",
       "an empty tuple series cannot be built from values, because a tuple's arity lives in its rows and "
       "there are none. Encode it with encode_element_values([], \"tuple(2,f32)\") and pass the array to the "
       "constructor with the same element_type=."},
      {"[[1.0, 2.0]]", "tuple(3,f64)", "InvalidParameterError",
       "element_type \"tuple(3,f64)\" disagrees with the values, which are \"tuple(2,f64)\". Drop the "
       "declaration -- from_values derives it."},
      {"[[1.0, 2.0]]", "tuple(2,f32)", "InvalidParameterError",
       "element_type \"tuple(2,f32)\" disagrees with the values, which are \"tuple(2,f64)\". Drop the "
       "declaration -- from_values derives it."},
      {"[[], []]", "tuple(1,f64)", "InvalidParameterError",
       "element_type \"tuple(1,f64)\" disagrees with the values, which are \"tuple(0,f64)\". Drop the "
       "declaration -- from_values derives it."},
      {"[{'x': [1.0], 'y': []}]", "piecewise_linear", "InvalidParameterError",
       "element_type \"piecewise_linear\" disagrees with the values, which are \"piecewise_step\". Drop the "
       "declaration -- from_values derives it."},
      {"[[], []]", "quadratic_function", "InvalidParameterError",
       "element_type \"quadratic_function\" disagrees with the values, whose rows are all empty sequences -- "
       "which read as `piecewise_linear` curves with no points, not as \"quadratic_function\"."},
      {"[1.0]", std::nullopt, "InvalidParameterError",
       "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row 0 "
       "is float." + kPlainNumbers},
      {"[[], 7]", std::nullopt, "InvalidParameterError",
       "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row 1 "
       "is int." + kPlainNumbers},
      {"[[1.0]]", "i32", "InvalidParameterError",
       "from_values encodes composite per-timestep values (a cost curve, a linear function, a tuple), and "
       "element_type \"i32\" is a scalar." + kPlainNumbers},
      {"[[1.0]]", "tuple(0,f64)", "InvalidParameterError",
       "invalid parameter: unknown element_type \"tuple(0,f64)\"; expected a dtype "
       "(f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8), tuple(N,dtype), linear_function, quadratic_function, "
       "piecewise_linear, or piecewise_step"},
      {"5", std::nullopt, "TypeError", "'int' object is not iterable"},
      {"[{'proportional': 1.0}]", std::nullopt, "KeyError", "'constant'"},
  };
  for (const auto& c : cases) {
    auto r = encode_composite_values(eval(c.values).get(), c.element_type);
    // An ASSERT, because error() below may be used only when the result holds one.
    ASSERT_FALSE(r.has_value()) << c.values;
    // Raising and then taking the exception exposes its Python type and text, and leaves the
    // indicator clear for the next row's eval().
    std::move(r).error().raise();
    Raised raised = take_raised();
    EXPECT_EQ(raised.type_name, c.type) << c.values;
    EXPECT_EQ(raised.message, c.message) << c.values;
  }
}

}  // namespace
}  // namespace kestrelbay::py
