/*
 * Turns filter text into directives, decides by them which spans and events pass, and writes
 * passing events as lines of text. The text is cut at commas, each piece is parsed into a
 * Directive, and Filter orders these from most to least specific so that the first match decides.
 * FmtSubscriber joins such a filter to a clock, the line formatter and a writer. The two set-up
 * functions at the end treat a bad piece differently: one reports and skips it, the other rejects
 * the whole text.
 */
#include "log/subscriber.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "text/utf8.hpp"

namespace kestrelbay::log {

const std::string_view kLevelErrorText =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Takes one digit, so "3" is Info while "6" and "03" fail, or a name in any ASCII case. Blanks are
// not trimmed here, and empty text gives nullopt.
std::optional<LevelFilter> parse_level(std::string_view text) {
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : kNames)
    if (lower == name) return level;
  return std::nullopt;
}

// A target or span name: no blanks and none of the directive's punctuation.
bool is_plain_name(std::string_view s) {
  // Empty text passes, so callers test for it themselves where a name is required.
  return std::none_of(s.begin(), s.end(), [](char c) {
    return is_blank(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == '=';
  });
}

std::unexpected<std::string> invalid_with(std::string_view detail) {
  return std::unexpected(fmt::format("{}: {}", kInvalidDirective, detail));
}

// libstdc++'s regex compiler recurses once per term and per nested group, and
// its default (backtracking) matcher once per character of the value, so a
// long pattern or a long field value overflowed the stack. Patterns are
// bounded (1 KiB compiles and matches well within a 1 MiB stack), and matched
// without backtracking, which recurses only as deep as the pattern and takes
// polynomial time; that matcher has no back-references, so a pattern with one
// is refused.
constexpr std::size_t kMaxFieldPatternBytes = 1024;

// A backslash before a digit. Refused before libstdc++ sees it: its reader of
// back-reference numbers overflows a signed integer on long digit runs.
bool has_back_reference(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] >= '0' && pattern[i + 1] <= '9') return true;
    // Skipping it keeps an escaped backslash from being paired with what follows: in `\\1` the
    // first backslash escapes the second and the 1 is a plain digit.
    ++i;  // the escaped character
  }
  return false;
}

std::expected<FieldCondition, std::string> parse_field_condition(std::string_view text) {
  // Only the first '=' divides, so `a=b=c` is the name `a` with the pattern `b=c`. Without '=' the
  // whole text is the name, and the condition asks merely that the field exists.
  auto eq = text.find('=');
  FieldCondition cond;
  cond.name = std::string(text.substr(0, eq));
  if (cond.name.empty() || !is_plain_name(cond.name))
    return std::unexpected(fmt::format("invalid field filter: {}", text));
  if (eq != std::string_view::npos) {
    cond.pattern = std::string(text.substr(eq + 1));
    if (cond.pattern->size() > kMaxFieldPatternBytes || has_back_reference(*cond.pattern))
      return std::unexpected(fmt::format("invalid field filter: {}", text));
    try {
      // Compiled once here, so a bad pattern is refused while parsing and matching later only
      // reads the result.
      cond.regex = std::make_shared<const std::regex>(
          *cond.pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
    } catch (const std::regex_error&) {
      return std::unexpected(fmt::format("invalid field filter: {}", text));
    }
  }
  return cond;
}

// The `[span{fields}]` part, without its brackets.
std::expected<void, std::string> parse_span_part(std::string_view inner, Directive& d) {
  d.in_span = true;
  auto brace = inner.find('{');
  std::string_view name = inner.substr(0, brace);
  if (brace != std::string_view::npos) {
    // An opening brace was found, so inner is not empty and back() is valid. Ending in '}' also
    // proves at least two characters from brace on, which keeps the subtraction below from
    // wrapping.
    if (inner.back() != '}') return std::unexpected(std::string(kInvalidDirective));
    std::string_view list = inner.substr(brace + 1, inner.size() - brace - 2);
    if (list.find_first_of("{}") != std::string_view::npos)
      return std::unexpected(std::string(kInvalidDirective));
    std::size_t pos = 0;
    // Conditions are separated by blanks: `put{mode=x id}` gives the span `put` with two of them,
    // `mode=x` and `id`. A pattern therefore cannot contain a blank.
    while (pos < list.size()) {
      while (pos < list.size() && is_blank(list[pos])) ++pos;
      std::size_t end = pos;
      while (end < list.size() && !is_blank(list[end])) ++end;
      if (end > pos) {
        auto cond = parse_field_condition(list.substr(pos, end - pos));
        if (!cond) return std::unexpected(std::move(cond).error());
        d.fields.push_back(std::move(*cond));
      }
      pos = end;
    }
  }
  if (!name.empty()) {
    if (!is_plain_name(name)) return invalid_with(name);
    d.span = std::string(name);
  }
  // `[]` and `[{}]` state no condition at all and are refused.
  if (!d.span && d.fields.empty()) return std::unexpected(std::string(kInvalidDirective));
  return {};
}

// Compares characters, not path segments: `app::st` covers `app::store`. A directive without a
// target covers every target.
bool target_matches(const Directive& d, std::string_view target) {
  return !d.target || target.starts_with(*d.target);
}

bool field_holds(const FieldCondition& cond, const SpanRecord& span) {
  for (const auto& f : span.fields) {
    if (f.name != cond.name) continue;
    if (!cond.regex) return true;
    // The first field with the name decides, and the pattern must cover its whole display text:
    // `put` does not match `put_array`.
    return std::regex_match(display_value(f.value), *cond.regex);
  }
  return false;
}

// All conditions must hold in this one span; they cannot be shared out between nested spans.
bool span_matches(const Directive& d, const SpanRecord& span) {
  if (d.span && *d.span != span.name) return false;
  return std::all_of(d.fields.begin(), d.fields.end(),
                     [&](const FieldCondition& c) { return field_holds(c, span); });
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing output stream
    }
    // write may accept only part of the text, so the loop goes on with the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One lock for both stdout and stderr, so a line needing several writes is not interleaved with
// another written under it.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// Splits at every comma, dropping empty pieces.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // "a,,b" gives "a" and "b", and empty text gives nothing. Commas inside braces split too, so
  // they cannot separate field conditions. The pieces are views into text, which must outlive
  // them.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > pos) pieces.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return pieces;
}

// Terminal style sequences. Each styled piece ends with kReset, so no style runs on into the text
// after it.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

void append_field(std::string& out, std::string_view name, const FieldValue& value, bool colour) {
  if (colour) {
    fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic, name, kReset, kDim, kReset,
                   display_value(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}={}", name, display_value(value));
  }
}

}  // namespace

// Accepts a bare level, `target`, `target=level`, or `target[span{field=pattern}]=level`, where
// the target and the level may be left out. Without a level, d.level keeps the default of
// Directive.
std::expected<Directive, std::string> parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::unexpected(std::string(kInvalidDirective));
  Directive d;
  std::string_view target;
  std::optional<std::string_view> level_text;

  // Brackets are looked for before '=', since an '=' inside them belongs to a field condition.
  auto open = text.find('[');
  if (open != std::string_view::npos) {
    // Taking the last ']' leaves any further bracket within inner, where it is refused.
    auto close = text.rfind(']');
    if (close == std::string_view::npos || close < open)
      return std::unexpected(std::string(kInvalidDirective));
    target = text.substr(0, open);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != '=') return std::unexpected(std::string(kInvalidDirective));
      level_text = rest.substr(1);
    }
    std::string_view inner = text.substr(open + 1, close - open - 1);
    if (inner.find_first_of("[]") != std::string_view::npos)
      return std::unexpected(std::string(kInvalidDirective));
    if (auto r = parse_span_part(inner, d); !r) return std::unexpected(std::move(r).error());
  } else {
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      // A lone word is tried as a level first, so `info` is never read as a target, whereas
      // `infox` is.
      if (auto level = parse_level(text)) {
        d.level = *level;
        return d;
      }
      target = text;
    } else {
      target = text.substr(0, eq);
      level_text = text.substr(eq + 1);
      if (target.empty()) return std::unexpected(std::string(kInvalidDirective));
    }
  }
  if (!target.empty()) {
    if (!is_plain_name(target)) return invalid_with(target);
    d.target = std::string(target);
  }
  if (level_text) {
    // `a=` and `a=b=c` both fail here, with "" and "b=c" as level text.
    auto level = parse_level(*level_text);
    if (!level) return std::unexpected(std::string(kLevelErrorText));
    d.level = *level;
  }
  return d;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Later directives win ties, so reverse before the stable ordering.
  std::reverse(directives_.begin(), directives_.end());
  // Compared left to right, larger first: a span part outranks any target, then more fields, then
  // a named span, then a longer target. So `a::b=debug` (length 4) precedes `a=warn` (1), which
  // precedes `info` (-1). For `a=info,a=debug` the keys are equal and the reversal puts debug
  // first.
  auto key = [](const Directive& d) {
    return std::make_tuple(d.in_span, d.fields.size(), d.span.has_value(),
                           d.target ? static_cast<std::int64_t>(d.target->size()) : -1);
  };
  std::stable_sort(directives_.begin(), directives_.end(),
                   [&](const Directive& a, const Directive& b) { return key(a) > key(b); });
  // An upper bound for whatever decide can return, whichever directive matches.
  for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

Filter Filter::default_filter() {
  Directive d;
  d.level = LevelFilter::Error;
  return Filter({std::move(d)});
}

// The first match is final, even if a later directive would let more through: with `info,a=off`,
// target `a` is silenced. A span condition may be met by any entered span, not just the innermost.
// Nullopt means that nothing matched, which callers treat as a refusal.
std::optional<LevelFilter> Filter::decide(std::string_view target, SpanContext context) const {
  for (const auto& d : directives_) {
    if (!target_matches(d, target)) continue;
    if (d.in_span &&
        std::none_of(context.begin(), context.end(),
                     [&](const SpanRecord* s) { return span_matches(d, *s); }))
      continue;
    return d.level;
  }
  return std::nullopt;
}

bool Filter::event_enabled(const Metadata& meta, SpanContext context) const {
  auto level = decide(meta.target, context);
  return level && permits(*level, meta.level);
}

bool Filter::span_enabled(const Metadata& meta, SpanContext context) const {
  if (event_enabled(meta, context)) return true;
  // A span that a span condition names is always recorded, so that the
  // condition can apply to what happens inside it.
  return std::any_of(directives_.begin(), directives_.end(), [&](const Directive& d) {
    // The directive's target and level are left out on purpose of this test, as they apply to what
    // happens inside the span. A directive with fields alone admits every span, because fields can
    // still be added or replaced after entry.
    return d.in_span && (!d.span || *d.span == meta.name);
  });
}

LenientFilter parse_filter_lenient(std::string_view text) {
  LenientFilter result;
  std::vector<Directive> directives;
  for (auto piece : split_pieces(text)) {
    auto d = parse_directive(piece);
    if (d) {
      directives.push_back(std::move(*d));
    } else {
      result.ignored.push_back(fmt::format("ignoring `{}`: {}", piece, d.error()));
    }
  }
  // Reached with no directives when the text is empty or every piece was bad; errors are then
  // still shown.
  result.filter = directives.empty() ? Filter::default_filter() : Filter(std::move(directives));
  return result;
}

// Stops at the first bad piece. Empty text succeeds with no directives, and such a filter passes
// no events, unlike the lenient parser's default.
std::expected<Filter, std::string> parse_filter_strict(std::string_view text) {
  std::vector<Directive> directives;
  for (auto piece : split_pieces(text)) {
    auto d = parse_directive(piece);
    if (!d) return std::unexpected(std::move(d).error());
    directives.push_back(std::move(*d));
  }
  return Filter(std::move(directives));
}

bool colour_enabled(const char* no_color_value) {
  if (no_color_value == nullptr) return true;
  std::string_view value(no_color_value);
  // A missing, empty or non-UTF-8 value leaves colour on; any other value turns it off, whatever
  // it says.
  return value.empty() || !text::is_valid_utf8(value);
}

bool colour_from_environment() { return colour_enabled(std::getenv("NO_COLOR")); }

LineWriter stdout_writer() {
  return [](std::string_view line) {
    std::lock_guard lock(output_mutex());
    write_all(STDOUT_FILENO, line);
  };
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto us = floor<microseconds>(time).time_since_epoch().count();
  // Rounds down for times before 1970 too, so rem stays within one day. At us = -1, days is -1 and
  // rem 86,399,999,999, which prints as 23:59:59.999999 of the day before.
  std::int64_t days = us >= 0 ? us / 86'400'000'000 : -((-us + 86'399'999'999) / 86'400'000'000);
  std::int64_t rem = us - days * 86'400'000'000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  // Splits the days into 400-year cycles of 146,097 days, with years counted from March so that a
  // leap day comes last. The subtraction makes negative values round down. Day 0 gives z = 719468,
  // era 4 and doe 135080.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March: 0 is March, 10 January. For day 0, yoe is 369 and doy 306, hence mp 10, d 1
  // and m 1.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the year begun the March before, so 1969 becomes 1970 for
  // day 0.
  if (m <= 2) ++y;
  std::int64_t secs = rem / 1'000'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", y, m, d, secs / 3600,
                     secs / 60 % 60, secs % 60, rem % 1'000'000);
}

// After the time a plain line reads ` INFO put_array{bytes=8}: store: done freed=3`: level, spans,
// target, message, fields. Nested spans are joined by a colon, outermost first.
std::string format_event_line(const Event& event, SpanContext context,
                              std::chrono::system_clock::time_point time, bool colour) {
  std::string out;
  // The iterator refers to the string itself, not to a position, so it can be mixed with += on
  // out.
  auto it = std::back_inserter(out);
  if (colour) {
    // Only the level name is padded; were the colour codes inside the width, their bytes would
    // count and the columns would shift.
    fmt::format_to(it, "{}{}{} {}{:>5}{} ", kDim, format_timestamp(time), kReset,
                   level_colour(event.level), level_name(event.level), kReset);
  } else {
    fmt::format_to(it, "{} {:>5} ", format_timestamp(time), level_name(event.level));
  }
  if (!context.empty()) {
    bool first = true;
    for (const SpanRecord* span : context) {
      if (!first) out += colour ? fmt::format("{}:{}", kDim, kReset) : std::string(":");
      first = false;
      if (colour) {
        fmt::format_to(it, "{}{}{}", kBold, span->name, kReset);
      } else {
        out += span->name;
      }
      if (!span->fields.empty()) {
        out += colour ? fmt::format("{}{{{}", kBold, kReset) : std::string("{");
        bool first_field = true;
        for (const auto& f : span->fields) {
          if (!first_field) out += ' ';
          first_field = false;
          append_field(out, f.name, f.value, colour);
        }
        out += colour ? fmt::format("{}}}{}", kBold, kReset) : std::string("}");
      }
    }
    out += colour ? fmt::format("{}:{} ", kDim, kReset) : std::string(": ");
  }
  if (colour) {
    fmt::format_to(it, "{}{}:{} ", kDim, event.target, kReset);
  } else {
    fmt::format_to(it, "{}: ", event.target);
  }
  out += event.message;
  // Without a message the first field follows the target directly, with no double space.
  bool need_space = !event.message.empty();
  for (const Field& f : event.fields) {
    if (need_space) out += ' ';
    need_space = true;
    append_field(out, f.name, f.value, colour);
  }
  out += '\n';
  return out;
}

FmtSubscriber::FmtSubscriber(Filter filter, bool colour, LineWriter writer, Clock clock)
    : filter_(std::move(filter)), colour_(colour), writer_(std::move(writer)), clock_(std::move(clock)) {}

bool FmtSubscriber::span_enabled(const Metadata& meta, SpanContext context) const {
  return filter_.span_enabled(meta, context);
}

bool FmtSubscriber::event_enabled(const Metadata& meta, SpanContext context) const {
  return filter_.event_enabled(meta, context);
}

// Takes no lock itself, so the writer and clock must bear calls from several threads at once;
// stdout_writer locks for each line.
void FmtSubscriber::on_event(const Event& event, SpanContext context) {
  writer_(format_event_line(event, context, clock_(), colour_));
}

void install_from_environment() {
  bool colour = colour_from_environment();
  const char* raw = std::getenv(kFilterVariable);
  // A value that is not UTF-8 is treated like an unset variable: empty text, hence the default
  // filter and nothing to report.
  std::string_view text = (raw != nullptr && text::is_valid_utf8(raw)) ? std::string_view(raw) : std::string_view();
  auto parsed = parse_filter_lenient(text);
  if (!parsed.ignored.empty()) {
    // Held over the whole loop to keep the messages together, and released before the subscriber
    // is offered.
    std::lock_guard lock(output_mutex());
    for (const auto& line : parsed.ignored) write_all(STDERR_FILENO, line + "\n");
  }
  (void)set_global_subscriber(std::make_unique<FmtSubscriber>(std::move(parsed.filter), colour));
}

// A bad filter returns before anything is installed. Success means that the text parsed; a
// subscriber already in place stays, and this one is dropped.
std::expected<void, std::string> init_tracing(std::string_view filter) {
  auto parsed = parse_filter_strict(filter);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  bool colour = colour_from_environment();
  (void)set_global_subscriber(std::make_unique<FmtSubscriber>(std::move(*parsed), colour));
  return {};
}

}  // namespace kestrelbay::log
