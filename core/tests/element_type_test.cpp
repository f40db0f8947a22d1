/*
 * Checks that time series types, owner categories, dtypes and element types turn into names,
 * integer codes and debug texts and back again. Table rows hold the expected literals; the readers
 * (from_name, from_code, try_parse) must return a value for an exact match and nothing for a near
 * miss. ElementType has the richest grammar, so it gets a write-then-read pass over the list from
 * every_variant, then separate tables for spellings that are normalised and spellings that are
 * refused. The strict reader, parse, is tested last because it adds an error message to the
 * refusal. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "types/element_type.hpp"

namespace kestrelbay {
namespace {

TEST(TimeSeriesType, NamesAndCodes) {
  struct Case {
    std::string_view name;
    std::int64_t code;
  };
  const Case cases[] = {
      {"SingleTimeSeries", 0},  {"NonSequentialTimeSeries", 1},
      {"Deterministic", 2},     {"DeterministicSingleTimeSeries", 3},
      {"Probabilistic", 4},     {"Scenarios", 5},
      {"PersistentTimeSeries", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto by_name = TimeSeriesType::from_name(c.name);
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->code(), c.code);
    const auto by_code = TimeSeriesType::from_code(c.code);
    ASSERT_TRUE(by_code.has_value());
    EXPECT_EQ(by_code->name(), c.name);
    EXPECT_EQ(fmt::format("{}", *by_code), c.name);
  }
  // Makes the table exhaustive: a type added to all() without a row here fails, which the loop
  // alone would not notice.
  EXPECT_EQ(TimeSeriesType::all().size(), std::size(cases));
}

TEST(TimeSeriesType, ReadersRefuseNearMisses) {
  for (std::string_view text : {"deterministic", "Deterministic ", " Deterministic",
                                "DETERMINISTIC", ""}) {
    EXPECT_FALSE(TimeSeriesType::from_name(text).has_value()) << text;
  }
  // Near-miss strings with an embedded NUL must not match either.
  EXPECT_FALSE(TimeSeriesType::from_name(std::string_view("Scenarios\0", 10)).has_value());
  // -1 and 7 sit just outside the valid codes 0 to 6. The large values catch a cast to a narrower
  // integer before the range check: 256 cut to eight bits is 0 and would read as SingleTimeSeries,
  // as would INT64_MIN cut to 32 bits. The list type is spelled out because INT64_MIN and the int
  // literals would not deduce to one element type.
  for (std::int64_t code : std::initializer_list<std::int64_t>{-1, 7, 255, 256, INT64_MIN}) {
    EXPECT_FALSE(TimeSeriesType::from_code(code).has_value()) << code;
  }
}

TEST(OwnerCategory, NamesAndCodes) {
  EXPECT_EQ(OwnerCategory(OwnerCategory::Component).code(), 0);
  EXPECT_EQ(OwnerCategory(OwnerCategory::SupplementalAttribute).code(), 1);
  EXPECT_EQ(OwnerCategory::from_code(1)->name(), "SupplementalAttribute");
  EXPECT_EQ(OwnerCategory::from_name("Component"), OwnerCategory::Component);
  EXPECT_FALSE(OwnerCategory::from_code(2).has_value());
  EXPECT_FALSE(OwnerCategory::from_code(-1).has_value());
  EXPECT_FALSE(OwnerCategory::from_name("component").has_value());
}

TEST(DebugForms, IdsAndOwners) {
  EXPECT_EQ(TimeSeriesId(12).debug(), "TimeSeriesId(12)");
  EXPECT_EQ(TimeSeriesId(-3).debug(), "TimeSeriesId(-3)");
  EXPECT_EQ(owner_debug(5, OwnerCategory::Component), "(5, Component)");
  EXPECT_EQ(owner_debug(-1, OwnerCategory::SupplementalAttribute), "(-1, SupplementalAttribute)");
}

TEST(Dtype, Table) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::string_view debug;
  };
  // Row order matters here: the index of a row is the expected code and also the position in
  // Dtype::all(). "f64" is therefore code 0 and "u8" code 10, which makes 11 the first code to
  // refuse after the loop.
  const Case cases[] = {
      {"f64", 8, "F64"}, {"f32", 4, "F32"}, {"i64", 8, "I64"},   {"i32", 4, "I32"},
      {"u64", 8, "U64"}, {"bool", 1, "Bool"}, {"i16", 2, "I16"}, {"i8", 1, "I8"},
      {"u32", 4, "U32"}, {"u16", 2, "U16"}, {"u8", 1, "U8"},
  };
  // Stops the test on a mismatch, because the loop indexes all() by the table's size and would run
  // past the end of a shorter list.
  ASSERT_EQ(Dtype::all().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto d = Dtype::from_name(c.name);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->code(), static_cast<std::int64_t>(i));
    EXPECT_EQ(Dtype::all()[i], *d);
    EXPECT_EQ(Dtype::from_code(static_cast<std::int64_t>(i)), *d);
    EXPECT_EQ(d->size(), c.size);
    EXPECT_EQ(d->debug_name(), c.debug);
    EXPECT_EQ(fmt::format("{}", *d), c.name);
  }
  EXPECT_FALSE(Dtype::from_code(11).has_value());
  EXPECT_FALSE(Dtype::from_code(-1).has_value());
}

TEST(Dtype, ReaderTakesSpellingsOnly) {
  // "F64" and "Bool" are the debug names from the table above, so this also shows that debug
  // output cannot be read back as a name.
  for (std::string_view text : {"F64", "float64", "Bool", "f64 ", " f64", "int8", "", "u128"}) {
    EXPECT_FALSE(Dtype::from_name(text).has_value()) << text;
  }
}

// Builds a scalar and tuples of arity 1 and 3 for each of the 11 dtypes, then two tuples with
// large arities and the four function kinds: 33 + 2 + 4 = 39 values. A new kind of element type
// has to be added by hand to be covered by the round trip.
std::vector<ElementType> every_variant() {
  std::vector<ElementType> out;
  for (Dtype d : Dtype::all()) {
    out.push_back(ElementType::scalar(d));
    out.push_back(ElementType::tuple(d, 1));
    out.push_back(ElementType::tuple(d, 3));
  }
  out.push_back(ElementType::tuple(Dtype::F64, 1000000));
  // The largest arity a 64-bit count can hold; a reader or writer that went through a signed
  // integer would lose it.
  out.push_back(ElementType::tuple(Dtype::U8, UINT64_MAX));
  out.push_back(ElementType::linear_function());
  out.push_back(ElementType::quadratic_function());
  out.push_back(ElementType::piecewise_linear());
  out.push_back(ElementType::piecewise_step());
  return out;
}

TEST(ElementType, WriteThenReadGivesTheValueBack) {
  for (const ElementType& e : every_variant()) {
    const std::string text = e.to_string();
    SCOPED_TRACE(text);
    const auto back = ElementType::try_parse(text);
    ASSERT_TRUE(back.has_value());
    // Equality shows that the text kept the whole value; the next check shows that writing it
    // again changes nothing, so the written text is a stable form.
    EXPECT_EQ(*back, e);
    EXPECT_EQ(back->to_string(), text);
    EXPECT_EQ(fmt::format("{}", e), text);
  }
}

TEST(ElementType, CanonicalTexts) {
  EXPECT_EQ(ElementType::scalar(Dtype::Bool).to_string(), "bool");
  EXPECT_EQ(ElementType::tuple(Dtype::F64, 3).to_string(), "tuple(3,f64)");
  EXPECT_EQ(ElementType::tuple(Dtype::I8, UINT64_MAX).to_string(),
            "tuple(18446744073709551615,i8)");
  EXPECT_EQ(ElementType::linear_function().to_string(), "linear_function");
  EXPECT_EQ(ElementType::quadratic_function().to_string(), "quadratic_function");
  EXPECT_EQ(ElementType::piecewise_linear().to_string(), "piecewise_linear");
  EXPECT_EQ(ElementType::piecewise_step().to_string(), "piecewise_step");
}

TEST(ElementType, StorageDtype) {
  EXPECT_EQ(ElementType::scalar(Dtype::I32).storage_dtype(), Dtype::I32);
  EXPECT_EQ(ElementType::tuple(Dtype::U16, 2).storage_dtype(), Dtype::U16);
  // The function kinds take no dtype argument, so their storage is fixed at F64, while a scalar or
  // tuple reports the dtype it was made with.
  for (const ElementType& e : {ElementType::linear_function(), ElementType::quadratic_function(),
                               ElementType::piecewise_linear(), ElementType::piecewise_step()}) {
    EXPECT_EQ(e.storage_dtype(), Dtype::F64) << e.to_string();
  }
}

TEST(ElementType, LenientTupleSpellingsReadAsCanonical) {
  struct Case {
    std::string_view text;
    std::string_view canonical;
  };
  // Leniency covers the two parts between the parentheses: white space around either, one plus
  // sign, and leading zeros in the count. In the fourth row the count part trims to "+0003", read
  // as 3, and the dtype part trims to "u8", giving "tuple(3,u8)". Differing spellings of one type
  // thus end in the same written text.
  const Case cases[] = {
      {"tuple( 3 , f64 )", "tuple(3,f64)"},
      {"tuple(+3,f64)", "tuple(3,f64)"},
      {"tuple(003,f64)", "tuple(3,f64)"},
      {"tuple(\t+0003\n,\ru8 )", "tuple(3,u8)"},
      // Unicode white space is trimmed too: NBSP, ideographic space, em space.
      {"tuple(\u00a02\u3000,\u2003bool\u00a0)", "tuple(2,bool)"},
      {"tuple(18446744073709551615,f32)", "tuple(18446744073709551615,f32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = ElementType::try_parse(c.text);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->to_string(), c.canonical);
  }
}

TEST(ElementType, MalformedTextsReadAsNone) {
  // These rows mark where the leniency ends: no white space outside the parentheses, no change of
  // case, no minus sign even before zero, no zero count however many digits it has, and only a
  // dtype as the second part. Two rows overflow 64 bits. 18446744073709551616 would wrap to 0 and
  // be refused as a zero count anyway, but the longer number is odd, so it would wrap to a nonzero
  // count and pass unless overflow itself is detected.
  const std::string_view cases[] = {
      "",
      " f64",
      "f64 ",
      "F64",
      "Tuple(3,f64)",
      "tuple(0,f64)",
      "tuple(000,f64)",
      "tuple(,f64)",
      "tuple(+,f64)",
      "tuple(-1,f64)",
      "tuple(-0,f64)",
      "tuple(++3,f64)",
      "tuple(3 3,f64)",
      "tuple(3,f64",
      "tuple(3,f64) ",
      "tuple(3,float64)",
      "tuple(3,f64,i8)",
      "tuple(3)",
      "tuple()",
      "tuple(3;f64)",
      "tuple(18446744073709551616,f64)",
      "tuple(99999999999999999999999,f64)",
      "tuple(0x3,f64)",
      "tuple(3,F64)",
      "tuple(3,linear_function)",
      "tuple(3,tuple(2,f64))",
      "linear_function ",
      "Linear_function",
      "piecewise",
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(ElementType::try_parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(ElementType, StrictReaderMessage) {
  const auto empty = ElementType::parse("");
  // Ends the test before error() is called on a result that holds a value.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), CoreError::Kind::InvalidParameter);
  EXPECT_EQ(empty.error().message(),
            "invalid parameter: unknown element_type \"\"; expected a dtype "
            "(f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8), tuple(N,dtype), linear_function, "
            "quadratic_function, piecewise_linear, or piecewise_step");

  // The offending text is quoted with its quotation marks, backslash and newline escaped, so the
  // message stays on one line. Only the start is compared, since the previous case covers the full
  // wording.
  const auto quoted = ElementType::parse("say \"hi\"\\\n");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_TRUE(quoted.error().message().starts_with(
      "invalid parameter: unknown element_type \"say \\\"hi\\\"\\\\\\n\"; expected a dtype ("));

  const auto too_big = ElementType::parse("tuple(18446744073709551616,f64)");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().message().find("\"tuple(18446744073709551616,f64)\""),
            std::string::npos);

  // The greatest count that fits is accepted, one below the value refused just above.
  const auto max = ElementType::parse("tuple(18446744073709551615,f64)");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->kind(), ElementType::Kind::Tuple);
  EXPECT_EQ(max->arity(), UINT64_MAX);
}

}  // namespace
}  // namespace kestrelbay
