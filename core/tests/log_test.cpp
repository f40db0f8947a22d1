/*
 * Follows log text from filter string to finished line: directives are parsed, combined into a
 * filter, handed to a subscriber and exercised through the KB_ macros. Tests that emit events
 * collect them in a Captured, and a clock stuck at one instant lets whole lines be compared byte
 * for byte. Those tests install their subscriber for a scope only, so they can run in any order.
 * The final test fills the process-wide slot and leaves it filled, so it needs that slot to be
 * empty when it starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/subscriber.hpp"

namespace kestrelbay::log {
namespace {

using std::chrono::system_clock;

// Expected word for word from single directives, from lenient and strict parsing and from
// init_tracing, so a change of wording in the parser has to be matched here.
const std::string kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// 2024-02-29T13:04:05.007008Z
system_clock::time_point fixed_time() {
  // The value is 1709211845 seconds plus 7008 microseconds, so the printed fraction .007008 also
  // proves that leading zeros are kept. The conversion compiles only where system_clock ticks at
  // least as finely as a microsecond.
  return system_clock::time_point(std::chrono::microseconds(1709211845007008));
}

// Must outlive the subscriber that writes to it, because the sink holds a reference. Tests
// therefore declare it before their ScopedSubscriber, which is then destroyed first.
struct Captured {
  std::vector<std::string> lines;
};

// Parses strictly, so the subscriber has exactly the directives in the text and no added default.
// The sink receives a view and copies it into a string of its own, so the captured lines do not
// depend on the formatter's buffer.
std::shared_ptr<FmtSubscriber> capturing(std::string_view filter, Captured& out, bool colour = false) {
  auto parsed = parse_filter_strict(filter);
  EXPECT_TRUE(parsed.has_value()) << filter;
  return std::make_shared<FmtSubscriber>(
      std::move(*parsed), colour, [&out](std::string_view line) { out.lines.emplace_back(line); },
      fixed_time);
}

// A bare word that names a level, or a digit from 0 (off) to 5 (trace), sets a level without a
// target; other bare words are targets. A target or span given without a level gets Trace. Level
// names ignore case, and blanks around the directive are dropped.
TEST(LogDirective, ParsesTheAcceptedForms) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
    std::optional<std::string> span;
    // Only the number of field conditions is compared. In `{bytes mode=Def.*}` a space separates
    // two of them, a bare name and a name with a value, so the count is 2; empty braces give 0.
    std::size_t fields;
    LevelFilter level;
  };
  const std::vector<Case> cases = {
      {"debug", std::nullopt, std::nullopt, 0, LevelFilter::Debug},
      {"WARN", std::nullopt, std::nullopt, 0, LevelFilter::Warn},
      {"off", std::nullopt, std::nullopt, 0, LevelFilter::Off},
      {"0", std::nullopt, std::nullopt, 0, LevelFilter::Off},
      {"5", std::nullopt, std::nullopt, 0, LevelFilter::Trace},
      {"3", std::nullopt, std::nullopt, 0, LevelFilter::Info},
      {"kestrelbay_core", "kestrelbay_core", std::nullopt, 0, LevelFilter::Trace},
      {"kestrelbay_core=debug", "kestrelbay_core", std::nullopt, 0, LevelFilter::Debug},
      {"kestrelbay_core::storage::hdf5=Trace", "kestrelbay_core::storage::hdf5", std::nullopt, 0,
       LevelFilter::Trace},
      {"  kestrelbay_core=info ", "kestrelbay_core", std::nullopt, 0, LevelFilter::Info},
      {"a=2", "a", std::nullopt, 0, LevelFilter::Warn},
      {"[read_by_id]=debug", std::nullopt, "read_by_id", 0, LevelFilter::Debug},
      {"[read_by_id]", std::nullopt, "read_by_id", 0, LevelFilter::Trace},
      {"kestrelbay_core::store[put_array{bytes mode=Def.*}]=info", "kestrelbay_core::store",
       "put_array", 2, LevelFilter::Info},
      {"[{id=3}]=trace", std::nullopt, std::nullopt, 1, LevelFilter::Trace},
      {"[span{}]=info", std::nullopt, "span", 0, LevelFilter::Info},
  };
  for (const auto& c : cases) {
    auto d = parse_directive(c.text);
    // The error text is streamed only when the assertion fails, which is the one case where d has
    // an error to read. Stopping here also protects the dereferences below.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->target, c.target) << c.text;
    EXPECT_EQ(d->span, c.span) << c.text;
    EXPECT_EQ(d->fields.size(), c.fields) << c.text;
    EXPECT_EQ(d->level, c.level) << c.text;
  }
}

// The message depends on which part is bad. A wrong level gives the level text, and broken
// brackets or an empty target give the bare message. A bad name or field is quoted alone, without
// the rest: `two words=debug` cites only `two words`. `a=debug=x` counts as a bad level, not as
// broken structure.
TEST(LogDirective, RefusesMalformedFormsWithTheirMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kestrelbay_core=verbose", kLevelError},
      {"kestrelbay_core=", kLevelError},
      {"a=6", kLevelError},
      {"a=debug=x", kLevelError},
      {"[span]=loud", kLevelError},
      {"=debug", "invalid filter directive"},
      {"   ", "invalid filter directive"},
      {"a[span", "invalid filter directive"},
      {"a]span[", "invalid filter directive"},
      {"a[span]x", "invalid filter directive"},
      {"[]=debug", "invalid filter directive"},
      {"[span{a=1]=debug", "invalid filter directive"},
      {"[a[b]]", "invalid filter directive"},
      {"two words=debug", "invalid filter directive: two words"},
      {"a}b", "invalid filter directive: a}b"},
      {"[my span]=debug", "invalid filter directive: my span"},
      {"[span{=3}]=debug", "invalid field filter: =3"},
      {"[span{id=(}]=debug", "invalid field filter: id=("},
  };
  for (const auto& c : cases) {
    auto d = parse_directive(c.text);
    // Stops the test if a malformed form is accepted, since error() may be read only when there is
    // no value.
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error(), c.error) << c.text;
  }
}

// Bad pieces are dropped with one note each, while empty pieces between commas vanish without a
// note. Only when no directive remains is a single Error directive added: `=x,a b` ends up with
// that default, but `info,kestrelbay_core=verbose` keeps just its Info.
TEST(LogFilterText, LenientParsingSkipsBadPiecesAndFallsBackToError) {
  struct Case {
    std::string text;
    std::vector<std::string> ignored;
    // Includes the fallback directive, which is why empty text is expected to give 1 and not 0.
    std::size_t directives;
    // The most verbose level among the directives, whatever their targets:
    // `warn,,kestrelbay_core=trace` gives Trace.
    LevelFilter max_level;
  };
  const std::vector<Case> cases = {
      {"", {}, 1, LevelFilter::Error},
      {",,,", {}, 1, LevelFilter::Error},
      {"info,kestrelbay_core=verbose",
       {"ignoring `kestrelbay_core=verbose`: " + kLevelError},
       1,
       LevelFilter::Info},
      {"=x,a b", {"ignoring `=x`: invalid filter directive", "ignoring `a b`: invalid filter directive: a b"},
       1,
       LevelFilter::Error},
      {"kestrelbay_core=debug", {}, 1, LevelFilter::Debug},
      {"warn,,kestrelbay_core=trace", {}, 2, LevelFilter::Trace},
  };
  for (const auto& c : cases) {
    auto parsed = parse_filter_lenient(c.text);
    EXPECT_EQ(parsed.ignored, c.ignored) << c.text;
    EXPECT_EQ(parsed.filter.directives().size(), c.directives) << c.text;
    EXPECT_EQ(parsed.filter.max_level(), c.max_level) << c.text;
  }
}

TEST(LogFilterText, StrictParsingStopsAtTheFirstBadPieceAndAddsNoDefault) {
  auto empty = parse_filter_strict("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->directives().empty());
  // With no directives at all, even an Error event is refused. This is where strict parsing
  // differs from lenient parsing, which would fall back to Error.
  EXPECT_FALSE(empty->event_enabled({Level::Error, "x", ""}, {}));

  auto comma = parse_filter_strict(",");
  ASSERT_TRUE(comma.has_value());
  EXPECT_TRUE(comma->directives().empty());

  // The third piece is bad too, but would give "invalid filter directive". Getting the level
  // message shows that parsing ended at the second piece.
  auto bad = parse_filter_strict("debug,kestrelbay_core=nope,=x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), kLevelError);
}

// A directive's target also covers the paths below it, so `kestrelbay_core=debug` applies to
// `kestrelbay_core::store`. An event whose target matches no directive is refused at every level
// tried, as `other` is at Error. The most specific match decides alone, so a longer target set to
// off silences what a general `info` would let through.
TEST(LogFilter, LevelsPerTarget) {
  struct Case {
    std::string filter;
    std::string target;
    Level level;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"error", "kestrelbay_core::store", Level::Error, true},
      {"error", "kestrelbay_core::store", Level::Warn, false},
      {"kestrelbay_core=debug", "kestrelbay_core::store", Level::Debug, true},
      {"kestrelbay_core=debug", "kestrelbay_core::store", Level::Trace, false},
      {"kestrelbay_core=debug", "other", Level::Error, false},
      {"kestrelbay_core", "kestrelbay_core::metadata::migrate", Level::Trace, true},
      {"warn,kestrelbay_core=trace", "kestrelbay_core::store", Level::Trace, true},
      {"warn,kestrelbay_core=trace", "other", Level::Info, false},
      {"warn,kestrelbay_core=trace", "other", Level::Warn, true},
      {"info,kestrelbay_core::storage=off", "kestrelbay_core::storage::hdf5", Level::Error, false},
      {"info,kestrelbay_core::storage=off", "kestrelbay_core::store", Level::Info, true},
      // Longer targets win whatever the order; equal ones go to the later.
      {"kestrelbay_core::store=error,kestrelbay_core=trace", "kestrelbay_core::store", Level::Warn, false},
      {"kestrelbay_core=error,kestrelbay_core=debug", "kestrelbay_core::store", Level::Debug, true},
      {"kestrelbay_core=debug,kestrelbay_core=error", "kestrelbay_core::store", Level::Debug, false},
      {"off", "kestrelbay_core", Level::Error, false},
  };
  for (const auto& c : cases) {
    auto filter = parse_filter_strict(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->event_enabled({c.level, c.target, ""}, {}), c.enabled)
        << c.filter << " / " << c.target << " / " << level_name(c.level);
  }
}

// A directive with a span part counts only while a matching span is open, and then takes
// precedence over the plain `error`. It can raise the level, as id=3 does to Debug, or lower it,
// as put_array does to off.
TEST(LogFilter, SpanConditionsApplyInsideMatchingSpans) {
  Captured out;
  ScopedSubscriber scope(capturing("error,[read_by_id{id=3}]=debug,[put_array]=off", out));
  const char* target = "kestrelbay_core::store";

  KB_DEBUG(target, "outside");
  {
    // The number 3 recorded on the span satisfies the condition written as text in the filter.
    // Debug events now pass, while Trace is still one step too verbose. The condition ends with
    // the enclosing braces.
    KB_SPAN(span, Level::Info, target, "read_by_id", {"id", 3});
    EXPECT_TRUE(span.is_enabled());
    KB_DEBUG(target, "inside three");
    KB_TRACE(target, "too verbose");
    {
      // This span matches no span directive and has another target, yet its Debug event passes
      // because the outer read_by_id span is still open.
      KB_SPAN(inner, Level::Info, "kestrelbay_core::storage::hdf5", "get_array");
      KB_DEBUG("kestrelbay_core::storage::hdf5", "nested inside three");
    }
  }
  {
    // Same span name but another id, so the field condition fails and only the plain `error`
    // directive is left, which drops Debug.
    KB_SPAN(span, Level::Info, target, "read_by_id", {"id", 4});
    KB_DEBUG(target, "inside four");
  }
  {
    // Even an Error is dropped inside this span. The same macro after the block gets through, so
    // the silence ends with the span.
    KB_SPAN(span, Level::Debug, target, "put_array", {"bytes", 8u});
    KB_ERROR(target, "silenced");
  }
  KB_ERROR(target, "plain error");

  // The exact count proves that the other four events were dropped; the searches below then check
  // which lines came through and in what order.
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_NE(out.lines[0].find("inside three"), std::string::npos);
  EXPECT_NE(out.lines[1].find("nested inside three"), std::string::npos);
  EXPECT_NE(out.lines[2].find("plain error"), std::string::npos);
}

// Covers the layout without colour: time, level padded on the left to five characters, open spans
// from outermost to innermost, target, message, then fields in the order given. Spans without
// fields get no braces, as get_array shows.
TEST(LogFormat, PlainLineLayout) {
  Captured out;
  ScopedSubscriber scope(capturing("trace", out));
  {
    // A Debug value is written as it stands, with its own spaces and braces and without quotes.
    KB_SPAN(outer, Level::Info, "kestrelbay_core::store", "read_by_id", {"id", 42},
            {"window", Debug{"ReadWindow { start: None }"}});
    KB_SPAN(inner, Level::Info, "kestrelbay_core::storage::hdf5", "get_array");
    // Plain strings are printed without quotes, so `name=a b` contains a bare space. Only quoted()
    // adds quotes and escapes, turning x"y into "x\"y".
    KB_WARN("kestrelbay_core::storage::hdf5", "reading", {"count", std::uint64_t{3}},
            {"ratio", 0.5}, {"ok", true}, {"name", std::string("a b")}, {"delta", -7},
            {"who", quoted("x\"y")});
  }
  KB_INFO("kestrelbay_core::metadata::migrate", "applying catalog migration", {"revision", 2});
  // An empty message still leaves the space after the target's colon. With a field, as in the next
  // event, that one space also separates the field, giving `t: n=1` and not two spaces.
  KB_ERROR("t", "");
  KB_DEBUG("t", "", {"n", 1});

  const std::vector<std::string> expected = {
      "2024-02-29T13:04:05.007008Z  WARN read_by_id{id=42 window=ReadWindow { start: None }}:"
      "get_array: kestrelbay_core::storage::hdf5: reading count=3 ratio=0.5 ok=true name=a b "
      "delta=-7 who=\"x\\\"y\"\n",
      "2024-02-29T13:04:05.007008Z  INFO kestrelbay_core::metadata::migrate: applying catalog "
      "migration revision=2\n",
      "2024-02-29T13:04:05.007008Z ERROR t: \n",
      "2024-02-29T13:04:05.007008Z DEBUG t: n=1\n",
  };
  EXPECT_EQ(out.lines, expected);
}

// Each styled piece is closed by its own reset, so no style runs into the next. The time, the `=`
// signs and the target are dim, field names are italic, span names and braces are bold, and values
// and the message stay unstyled.
TEST(LogFormat, ColouredLineLayout) {
  Captured out;
  ScopedSubscriber scope(capturing("trace", out, /*colour=*/true));
  {
    KB_SPAN(span, Level::Info, "kestrelbay_core::store", "flush", {"n", 1});
    KB_ERROR("kestrelbay_core::store", "failed", {"code", 5});
  }
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0],
            "\x1b[2m2024-02-29T13:04:05.007008Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[1mflush\x1b[0m\x1b[1m{\x1b[0m\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\x1b[1m}\x1b[0m"
            "\x1b[2m:\x1b[0m \x1b[2mkestrelbay_core::store:\x1b[0m failed "
            "\x1b[3mcode\x1b[0m\x1b[2m=\x1b[0m5\n");
}

TEST(LogFormat, LevelColoursDifferAndPlainOutputHasNoEscapes) {
  const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  std::vector<std::string> coloured;
  for (Level level : levels) {
    Event event{level, "t", "m", {}};
    auto plain = format_event_line(event, {}, fixed_time(), false);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    auto line = format_event_line(event, {}, fixed_time(), true);
    auto start = line.find(" \x1b[3");
    // The time comes first in dim style, so the first space followed by an escape starting with 3
    // belongs to the level. Six characters reach the end of that code, for example space, ESC,
    // `[31m` for Error.
    ASSERT_NE(start, std::string::npos) << line;
    coloured.push_back(line.substr(start, 6));
  }
  // std::unique only removes neighbours, so equal codes must first be sorted together. It returns
  // the end only if all five differ.
  std::sort(coloured.begin(), coloured.end());
  EXPECT_EQ(std::unique(coloured.begin(), coloured.end()), coloured.end());
}

// The fraction always has six digits. One microsecond before the epoch must round down to the
// previous second and give .999999, where rounding toward zero would land in 1970. The year 2000
// row checks a leap day in a century year, and the 2199 row still fits a signed 64-bit count of
// nanoseconds, about 7.26e18 of 9.22e18.
TEST(LogFormat, Timestamps) {
  struct Case {
    std::int64_t micros;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1709211845007008, "2024-02-29T13:04:05.007008Z"},
      {951868799999999, "2000-02-29T23:59:59.999999Z"},
      {7258118399000000, "2199-12-31T23:59:59.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_timestamp(system_clock::time_point(std::chrono::microseconds(c.micros))), c.text);
}

// A null pointer stands for an absent variable. Any non-empty valid UTF-8 text turns colour off,
// even "false", while an empty value or bytes that are not valid UTF-8 count as absent.
TEST(LogColour, NoColorRule) {
  struct Case {
    const char* value;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true}, {"", true}, {"1", false}, {"false", false}, {"\xff\xfe", true}, {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(colour_enabled(c.value), c.colour) << (c.value ? c.value : "(absent)");
}

// Field expressions in the macros run only once an event or span is known to be wanted, so costly
// arguments are free when logging is off. Two stages can refuse: a process-wide check of the level
// alone, then the filter's check of target and level. Each block below exercises one of them.
TEST(LogCost, DisabledSpansAndEventsEvaluateNoFields) {
  int evaluated = 0;
  auto side_effect = [&evaluated] {
    ++evaluated;
    return 1;
  };
  // Nothing more verbose than ERROR is wanted by anyone.
  Captured out;
  {
    ScopedSubscriber scope(capturing("error", out));
    EXPECT_FALSE(level_enabled(Level::Warn));
    KB_DEBUG("kestrelbay_core::store", "never", {"count", side_effect()});
    KB_SPAN(span, Level::Info, "kestrelbay_core::store", "read_by_id", {"id", side_effect()});
    EXPECT_FALSE(span.is_enabled());
    EXPECT_EQ(evaluated, 0);
  }
  // The level passes the process-wide check but this target is filtered out.
  {
    ScopedSubscriber scope(capturing("kestrelbay_core=debug", out));
    EXPECT_TRUE(level_enabled(Level::Debug));
    KB_DEBUG("other", "never", {"count", side_effect()});
    KB_SPAN(span, Level::Info, "other", "read_by_id", {"id", side_effect()});
    EXPECT_EQ(evaluated, 0);
    // The same expression now runs exactly once, so filtering and formatting do not evaluate it
    // again.
    KB_DEBUG("kestrelbay_core::store", "once", {"count", side_effect()});
    EXPECT_EQ(evaluated, 1);
  }
  // Both scopes write to the same Captured, so this also confirms that the first one produced
  // nothing.
  EXPECT_EQ(out.lines.size(), 1u);
}

// The only test that touches the process-wide slot.
TEST(LogGlobal, FirstOfferWinsAndServesOtherThreads) {
  Captured first;
  Captured second;
  auto make = [](Captured& out, std::string_view filter) {
    return std::make_unique<FmtSubscriber>(
        *parse_filter_strict(filter), false,
        [&out](std::string_view line) { out.lines.emplace_back(line); }, fixed_time);
  };
  // Everything below assumes an empty slot, so the test stops here if a subscriber was already
  // installed in this process.
  ASSERT_FALSE(has_global_subscriber());
  EXPECT_TRUE(set_global_subscriber(make(first, "info")));
  EXPECT_TRUE(has_global_subscriber());
  EXPECT_FALSE(set_global_subscriber(make(second, "trace")));
  install_from_environment();  // refused and ignored
  // init_tracing reports only whether the text parses. With the slot already taken it still
  // succeeds for valid or empty filters, but a malformed one is refused with the parser's message.
  EXPECT_TRUE(init_tracing("trace").has_value());
  EXPECT_TRUE(init_tracing("").has_value());
  EXPECT_TRUE(init_tracing(",").has_value());
  auto refused = init_tracing("debug,x=loud");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kLevelError);

  // The filter in force is still the first `info`; the later `trace` offers have not widened it.
  EXPECT_FALSE(level_enabled(Level::Debug));
  std::thread worker([] { KB_INFO("kestrelbay_core::store", "from a worker"); });
  // Joining before the lines are read matters, because the worker appends to a plain vector that
  // has no lock.
  worker.join();
  KB_DEBUG("kestrelbay_core::store", "not wanted");
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_NE(first.lines[0].find("from a worker"), std::string::npos);
  EXPECT_TRUE(second.lines.empty());
}

}  // namespace
}  // namespace kestrelbay::log
