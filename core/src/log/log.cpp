/*
 * Routes spans and events to the subscriber in force on the calling thread: the scoped one if
 * there is any, otherwise the installed one. The scoped pointer and the stack of entered spans are
 * per thread, while the installed subscriber and the maximum level are shared by all threads. A
 * span pushes its record on the stack when made and removes it when destroyed, and the subscriber
 * receives that stack as context with each question and event. Any change of subscribers
 * recomputes the maximum level, which the cheap check in the header reads first.
 */
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "types/text.hpp"

namespace kestrelbay::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string_view level_filter_name(LevelFilter filter) {
  switch (filter) {
    case LevelFilter::Off: return "off";
    case LevelFilter::Error: return "error";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Info: return "info";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Trace: return "trace";
  }
  return "trace";
}

Debug quoted(std::string_view text) { return Debug{debug_quote(text)}; }

std::string display_value(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const Debug& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

// kFilling keeps a second installer out while g_global is being written; readers touch g_global
// only after seeing kFilled.
enum : int { kEmpty = 0, kFilling = 1, kFilled = 2 };

std::atomic<int> g_state{kEmpty};
Subscriber* g_global = nullptr;  // set once, never freed

thread_local Subscriber* t_scoped = nullptr;
// Borrowed pointers, outermost first; each record is owned by its Span. The stack is not kept per
// subscriber, so a span entered under one shows up in the context given to another.
thread_local std::vector<const SpanRecord*> t_stack;

// Hints of the scoped subscribers alive on any thread; the process-wide
// maximum is the most verbose of these and the installed subscriber's.
std::mutex g_hint_mutex;
std::vector<std::uint8_t>& scoped_hints() {
  static std::vector<std::uint8_t> hints;
  return hints;
}

// Call with g_hint_mutex held. With an installed hint of Warn (2) and scoped hints 3 and 4, the
// result is 4.
void recompute_max_level_locked() {
  std::uint8_t level = 0;
  if (g_state.load(std::memory_order_acquire) == kFilled)
    level = static_cast<std::uint8_t>(g_global->max_level_hint());
  for (auto h : scoped_hints()) level = std::max(level, h);
  detail::max_level.store(level, std::memory_order_relaxed);
}

Subscriber* current() {
  if (t_scoped != nullptr) return t_scoped;
  if (g_state.load(std::memory_order_acquire) == kFilled) return g_global;
  return nullptr;
}

// Views the vector's own storage, so it holds only until the next push or erase; a subscriber must
// not keep it after the call.
SpanContext context() { return SpanContext(t_stack.data(), t_stack.size()); }

}  // namespace

bool set_global_subscriber(std::unique_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  int expected = kEmpty;
  if (!g_state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) return false;
  g_global = subscriber.release();
  // The release store pairs with the acquire loads, so a thread that sees kFilled also sees
  // g_global. It must precede the recompute, which skips the installed hint in any other state.
  g_state.store(kFilled, std::memory_order_release);
  std::lock_guard lock(g_hint_mutex);
  recompute_max_level_locked();
  return true;
}

bool has_global_subscriber() { return g_state.load(std::memory_order_acquire) == kFilled; }

// The subscriber must not be null, as its hint is read here. The initializer saves the old
// t_scoped before the body replaces it.
ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : subscriber_(std::move(subscriber)), previous_(t_scoped) {
  t_scoped = subscriber_.get();
  std::lock_guard lock(g_hint_mutex);
  scoped_hints().push_back(static_cast<std::uint8_t>(subscriber_->max_level_hint()));
  recompute_max_level_locked();
}

ScopedSubscriber::~ScopedSubscriber() {
  t_scoped = previous_;
  std::lock_guard lock(g_hint_mutex);
  auto& hints = scoped_hints();
  // Removes one equal entry only: with hints 3 and 3, the other scope's 3 stays. This relies on
  // the hint being the same as at construction.
  auto it = std::find(hints.begin(), hints.end(),
                      static_cast<std::uint8_t>(subscriber_->max_level_hint()));
  if (it != hints.end()) hints.erase(it);
  recompute_max_level_locked();
}

namespace detail {

bool span_enabled_slow(const Metadata& meta) {
  Subscriber* sub = current();
  return sub != nullptr && sub->span_enabled(meta, context());
}

bool event_enabled_slow(const Metadata& meta) {
  Subscriber* sub = current();
  return sub != nullptr && sub->event_enabled(meta, context());
}

void dispatch_event(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields) {
  Subscriber* sub = current();
  if (sub == nullptr) return;
  Event event{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  sub->on_event(event, context());
}

}  // namespace detail

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
  if (!level_enabled(level)) return;
  Subscriber* sub = current();
  if (sub == nullptr || !sub->span_enabled(Metadata{level, target, name}, context())) return;
  auto record = std::make_unique<SpanRecord>();
  record->level = level;
  record->target = std::string(target);
  record->name = std::string(name);
  record->fields.reserve(fields.size());
  for (const Field& f : fields) record->fields.push_back(OwnedField{std::string(f.name), f.value});
  // The record lives on the heap, so this pointer stays valid when ownership moves to record_
  // below.
  t_stack.push_back(record.get());
  // Kept so that the exit reaches the subscriber that saw the enter, even if another is current by
  // then.
  subscriber_ = sub;
  record_ = std::move(record);
  subscriber_->on_span_enter(*record_);
}

Span::~Span() {
  if (!record_) return;
  // Spans leave in reverse order of entering; search only to stay sound if a
  // caller breaks that.
  auto it = std::find(t_stack.rbegin(), t_stack.rend(), record_.get());
  // A reverse iterator's base is one past its element, so stepping once more gives the element
  // itself.
  if (it != t_stack.rend()) t_stack.erase(std::next(it).base());
  subscriber_->on_span_exit(*record_);
}

void Span::record(Field field) {
  if (!record_) return;
  for (auto& f : record_->fields) {
    if (f.name == field.name) {
      f.value = std::move(field.value);
      return;
    }
  }
  record_->fields.push_back(OwnedField{std::string(field.name), std::move(field.value)});
}

}  // namespace kestrelbay::log
