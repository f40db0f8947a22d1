// Inputs found by the fuzz targets under fuzz/, kept as cases so that the
// faults they exposed stay fixed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/subscriber.hpp"

namespace kestrelbay::log {
namespace {

// Whether a DEBUG event inside one span carrying field `f` = `value` passes
// the filter.
bool enabled_in_span(const Filter& filter, const std::string& value) {
  const SpanRecord span{Level::Info, "kestrelbay_core::store", "open", {{"f", value}}};
  const SpanRecord* stack[] = {&span};
  return filter.event_enabled({Level::Debug, "kestrelbay_core::store", "event"}, stack);
}

Filter strict(const std::string& text) {
  auto parsed = parse_filter_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text.substr(0, 80);
  return parsed ? *parsed : Filter();
}

// The regex compiler recursed once per nested group and per term: a long
// pattern in a directive (the log variable at import, or init_tracing)
// overflowed the stack. Long patterns are refused instead.
TEST(FuzzFindingLogFilter, LongAndDeeplyNestedFieldPatternsAreRefusedNotOverflowed) {
  struct Case {
    std::string pattern;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(20000, '(') + std::string(20000, ')'), false},
      {std::string(100000, 'a'), false},
      {std::string(1025, 'a'), false},
      {std::string(1024, 'a'), true},
      {std::string(512, '(') + std::string(512, ')'), true},
  };
  for (const auto& c : cases) {
    const std::string piece = "[{f=" + c.pattern + "}]=debug";
    const auto d = parse_directive(piece);
    EXPECT_EQ(d.has_value(), c.accepted) << c.pattern.size();
    if (!d) {
      EXPECT_EQ(d.error(), "invalid field filter: f=" + c.pattern);
      const LenientFilter lenient = parse_filter_lenient("info," + piece);
      EXPECT_EQ(lenient.ignored.size(), 1u);
      EXPECT_EQ(lenient.filter.directives().size(), 1u);
    }
  }
}

// The backtracking matcher recursed once per character of the field value,
// so a long value (a series name, a path) overflowed the stack when an event
// was checked, and nested repetitions took exponential time.
TEST(FuzzFindingLogFilter, LongFieldValuesMatchWithoutOverflowOrBacktracking) {
  const std::string long_a(200000, 'a');
  struct Case {
    std::string pattern;
    std::string value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {".*", long_a, true},
      {"(a|b)*", long_a, true},
      {"a*", long_a + "b", false},
      {"(a|a)*b", std::string(40, 'a'), false},
      {"(a*)*b", std::string(40, 'a'), false},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(enabled_in_span(strict("[{f=" + c.pattern + "}]=debug"), c.value), c.matches) << c.pattern;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.pattern;
  }
}

// Matching without backtracking keeps the pattern language; only
// back-references, which need backtracking, are refused.
TEST(FuzzFindingLogFilter, FieldPatternsKeepTheirMeaning) {
  struct Case {
    std::string pattern;
    std::string value;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"\\d+", "2030", true},      {"\\d+", "20x0", false},   {"gen|load", "load", true},
      {"gen|load", "loads", false}, {"(a|b|c)+_\\w*", "abc_x1", true}, {".*?x", "aax", true},
      {"(?=a)\\w+", "abc", true},  {"(?!a)\\w+", "abc", false}, {"a.c", "a\nc", false},
      {"", "", true},              {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enabled_in_span(strict("[{f=" + c.pattern + "}]=debug"), c.value), c.matches)
        << c.pattern << " / " << c.value;
  }
}

// Back-references cannot be matched without backtracking; libstdc++ also read
// a long back-reference number into a signed integer that overflowed (UB).
// Both are refused; an escaped backslash before a digit is not one.
TEST(FuzzFindingLogFilter, BackReferencesAreRefused) {
  const std::vector<std::string> refused = {"(a)\\1", "\\0", "x\\5555555555555555555",
                                            "\\\\\\1"};
  for (const auto& pattern : refused) {
    const auto d = parse_directive("[{f=" + pattern + "}]=debug");
    ASSERT_FALSE(d.has_value()) << pattern;
    EXPECT_EQ(d.error(), "invalid field filter: f=" + pattern);
  }
  EXPECT_TRUE(enabled_in_span(strict("[{f=\\\\1}]=debug"), "\\1"));
}

}  // namespace
}  // namespace kestrelbay::log
