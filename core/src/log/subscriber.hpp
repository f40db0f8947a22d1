#pragma once
// The text subscriber: a filter of directives, a one-line-per-event format
// (optionally coloured) and the process-wide set-up from the environment.
//
// Directive syntax (one directive per comma-separated piece):
//   level                      every target, up to that level
//   target                     targets starting with `target`, every level
//   target=level               targets starting with `target`, up to level
//   [span]=level               events inside a span named `span`
//   target[span{f g=re}]=level the span must carry field `f`, and field `g`
//                              with a display value that matches the regular
//                              expression `re` as a whole (conditions are
//                              separated by blanks)
// Levels: off, error, warn, info, debug, trace (any case) or 0-5.
// Among the directives that match, the most specific decides: span conditions
// before plain ones, then more field conditions, then the longer target; of
// equally specific ones the later in the list.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace kestrelbay::log {

// The environment variable holding the filter read at import.
inline constexpr const char* kFilterVariable = "KESTRELBAY_LOG";

struct FieldCondition {
  std::string name;
  std::optional<std::string> pattern;        // absent: the field must only be present
  std::shared_ptr<const std::regex> regex;   // compiled `pattern`
};

struct Directive {
  std::optional<std::string> target;  // prefix of the target; absent: every target
  std::optional<std::string> span;    // name of an entered span
  std::vector<FieldCondition> fields; // conditions on that span's fields
  bool in_span = false;               // has a `[...]` part
  LevelFilter level = LevelFilter::Trace;
};

// Parses one directive; the error is the text shown to users:
// "invalid filter directive", "invalid filter directive: {}",
// "invalid field filter: {}" or the level error.
std::expected<Directive, std::string> parse_directive(std::string_view text);

// The text of the level error.
extern const std::string_view kLevelErrorText;

class Filter {
 public:
  Filter() = default;  // no directives: nothing is enabled
  explicit Filter(std::vector<Directive> directives);
  // The single directive ERROR for every target.
  static Filter default_filter();

  bool span_enabled(const Metadata& meta, SpanContext context) const;
  bool event_enabled(const Metadata& meta, SpanContext context) const;
  // The most verbose level of any directive.
  LevelFilter max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  // The level of the most specific directive matching, or none.
  std::optional<LevelFilter> decide(std::string_view target, SpanContext context) const;

  std::vector<Directive> directives_;  // most specific first
  LevelFilter max_level_ = LevelFilter::Off;
};

struct LenientFilter {
  Filter filter;
  // One "ignoring `{}`: {}" text (without line end) per piece that failed.
  std::vector<std::string> ignored;
};

// Import-time parsing: pieces that do not parse are skipped and reported; when
// no directive results the filter is the default (ERROR).
LenientFilter parse_filter_lenient(std::string_view text);
// Strict parsing: the first piece that does not parse gives its error text.
// The empty text (or only commas) is a filter without directives.
std::expected<Filter, std::string> parse_filter_strict(std::string_view text);

// Colour is off exactly when NO_COLOR holds a non-empty, valid UTF-8 value.
// `value` is the variable's value, or null when it is absent.
bool colour_enabled(const char* no_color_value);
bool colour_from_environment();

// Receives one complete line, ending in "\n".
using LineWriter = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Writes lines straight to the process's standard output (file descriptor 1),
// one write per line under a process-wide lock.
LineWriter stdout_writer();

// "2024-05-01T12:00:00.123456Z" (UTC, six fractional digits).
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The line of one event (with its "\n"):
//   {timestamp} {LEVEL} {span}{fields}:{span}: {target}: {message} {name}={value} ...
// The level is right-aligned in five columns; spans are shown outermost first,
// with their fields in braces when they have any.
std::string format_event_line(const Event& event, SpanContext context,
                              std::chrono::system_clock::time_point time, bool colour);

class FmtSubscriber final : public Subscriber {
 public:
  FmtSubscriber(Filter filter, bool colour, LineWriter writer = stdout_writer(),
                Clock clock = std::chrono::system_clock::now);

  LevelFilter max_level_hint() const override { return filter_.max_level(); }
  bool span_enabled(const Metadata& meta, SpanContext context) const override;
  bool event_enabled(const Metadata& meta, SpanContext context) const override;
  void on_event(const Event& event, SpanContext context) override;

  bool colour() const { return colour_; }
  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  bool colour_;
  LineWriter writer_;
  Clock clock_;
};

// Import-time set-up: reads the filter variable and NO_COLOR, writes an
// "ignoring" line to standard error for each piece that does not parse, and
// offers the subscriber as the process-wide one. Never fails; a refused offer
// is ignored.
void install_from_environment();

// `init_tracing(filter)`: parses `filter` strictly (the error is the text for
// ValueError), builds a subscriber with the colour rule applied afresh and
// offers it; a refused offer is ignored. Returns nothing on success.
std::expected<void, std::string> init_tracing(std::string_view filter);

}  // namespace kestrelbay::log
