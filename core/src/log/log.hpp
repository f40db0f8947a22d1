#pragma once
// Structured logging: levels, targets, spans and events with typed fields, a
// process-wide maximum level and a pluggable subscriber.
//
// Use the macros, which test the maximum level (one relaxed atomic load) and the
// subscriber's filter before any field expression is evaluated:
//
//   KB_SPAN(span, Level::Info, "kestrelbay_core::storage::hdf5", "put_array",
//           {"bytes", n}, {"mode", log::Debug{"Deferred"}});
//   KB_DEBUG("kestrelbay_core::store", "transaction committed",
//            {"freed", freed}, {"axes_freed", axes});
//
// A span is entered when made and left when its object is destroyed; spans nest
// per thread. Field names must outlive the call (string literals in practice);
// a span copies names and values it keeps.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrelbay::log {

// Severity of a span or event, most severe first.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// "off", "error", ... "trace".
std::string_view level_filter_name(LevelFilter filter);

inline bool permits(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// A value already written in its debug form (e.g. a variant name, "Some(3)",
// a quoted text); shown exactly as given.
struct Debug {
  std::string text;
};

// A caller's text in its quoted debug form ("\"a\\nb\"").
Debug quoted(std::string_view text);

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string, Debug>;

// One named field of a span or event.
struct Field {
  std::string_view name;
  FieldValue value;

  template <class T>
    requires std::same_as<std::remove_cvref_t<T>, bool>
  Field(std::string_view n, T v) : name(n), value(static_cast<bool>(v)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, Debug v) : name(n), value(std::move(v)) {}
};

// A field kept by a span, owning its name.
struct OwnedField {
  std::string name;
  FieldValue value;
};

// The display text of a field value: integers in decimal, floats in their
// shortest round-trip form, true/false, texts and debug forms as they are.
std::string display_value(const FieldValue& value);

// What a span or event is, before any field is built.
struct Metadata {
  Level level;
  std::string_view target;
  std::string_view name;  // span name; for events the message
};

// An entered span as subscribers see it.
struct SpanRecord {
  Level level;
  std::string target;
  std::string name;
  std::vector<OwnedField> fields;
};

// The spans entered on the current thread, outermost first.
using SpanContext = std::span<const SpanRecord* const>;

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Receives spans and events. Implementations must be safe to call from any
// thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The most verbose level this subscriber may ever want; anything above it is
  // rejected by the process-wide level check without calling the subscriber.
  virtual LevelFilter max_level_hint() const = 0;
  // Whether a span is recorded (and shown in the context of later events).
  virtual bool span_enabled(const Metadata& meta, SpanContext context) const = 0;
  // Whether an event is wanted; asked before its fields are built.
  virtual bool event_enabled(const Metadata& meta, SpanContext context) const = 0;
  virtual void on_event(const Event& event, SpanContext context) = 0;
  virtual void on_span_enter(const SpanRecord& /*span*/) {}
  virtual void on_span_exit(const SpanRecord& /*span*/) {}
};

// Offer a subscriber as the process-wide one. The slot is filled at most once
// for the life of the process and never emptied; returns false (and drops the
// offered subscriber) when it is already filled or being filled.
bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber);
// Whether the process-wide slot is filled.
bool has_global_subscriber();

// Makes a subscriber the current one on this thread for the object's lifetime,
// taking precedence over the process-wide one (used by tests and tools).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> subscriber_;
  Subscriber* previous_;
};

namespace detail {
// The most verbose level any subscriber may want; Off until one is installed.
inline std::atomic<std::uint8_t> max_level{0};

bool span_enabled_slow(const Metadata& meta);
bool event_enabled_slow(const Metadata& meta);
void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields);
}  // namespace detail

// The process-wide level check: one relaxed load.
inline bool level_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

inline bool span_enabled(Level level, std::string_view target, std::string_view name) {
  return level_enabled(level) && detail::span_enabled_slow(Metadata{level, target, name});
}

inline bool event_enabled(Level level, std::string_view target, std::string_view message = {}) {
  return level_enabled(level) && detail::event_enabled_slow(Metadata{level, target, message});
}

// An entered span, or nothing when disabled. Not movable: it stays where it
// was made, so spans nest strictly per thread.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  Span(Span&&) = delete;
  Span& operator=(Span&&) = delete;

  bool is_enabled() const { return record_ != nullptr; }
  // Records (or replaces) a field of an enabled span; does nothing otherwise.
  void record(Field field);

 private:
  std::unique_ptr<SpanRecord> record_;
  Subscriber* subscriber_ = nullptr;
};

}  // namespace kestrelbay::log

// Declares `var`, a span entered until the end of the scope. Field expressions
// are evaluated only when the span is enabled.
#define KB_SPAN(var, level, target, name, ...)                                              \
  ::kestrelbay::log::Span var =                                                              \
      ::kestrelbay::log::span_enabled((level), (target), (name))                             \
          ? ::kestrelbay::log::Span((level), (target), (name), {__VA_ARGS__})                \
          : ::kestrelbay::log::Span()

// Emits an event. Field expressions (and the message) are evaluated only when
// the event is enabled.
#define KB_EVENT(level, target, message, ...)                                                \
  do {                                                                                       \
    if (::kestrelbay::log::event_enabled((level), (target)))                                 \
      ::kestrelbay::log::detail::dispatch_event((level), (target), (message), {__VA_ARGS__}); \
  } while (0)

#define KB_ERROR(target, message, ...) \
  KB_EVENT(::kestrelbay::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KB_WARN(target, message, ...) \
  KB_EVENT(::kestrelbay::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KB_INFO(target, message, ...) \
  KB_EVENT(::kestrelbay::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KB_DEBUG(target, message, ...) \
  KB_EVENT(::kestrelbay::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KB_TRACE(target, message, ...) \
  KB_EVENT(::kestrelbay::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
