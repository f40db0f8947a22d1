/*
 * Decides whether the instants of a catalog row lie in the range the catalog holds, and words the
 * refusal when one does not. The row's time reference first narrows that range to half-open
 * bounds; the initial timestamp, the last instant of a grid or of the last forecast window, and
 * the explicit timestamps are then compared with them. The initial timestamp goes first because
 * the grid and window ends are computed from it. Reading an instant from text applies the plain
 * UTC range alone, since no time reference is at hand there.
 */
#include "metadata/catalog_instants.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace kestrelbay {
namespace {

constexpr std::int64_t kDaySeconds = 86'400;

constexpr std::string_view kRange =
    "the years 0001 to 9999 the catalog holds (0001-01-01 00:00:00 UTC to 9999-12-31 23:59:59.999 UTC, "
    "the range its RFC 3339 text and Python's datetime share)";

// The result of plus is dereferenced untested, so pass only instants at or inside the catalog's
// range and small shifts.
Timestamp shifted(Timestamp t, std::int64_t seconds) {
  // Within a day of the catalog's ends, far inside the representable range.
  return *t.plus(Duration::from_millis(seconds * 1000));
}

// The instants a row of this spelling may hold: lo <= t < hi.
struct Bounds {
  Timestamp lo;
  Timestamp hi;
};

Bounds bounds_for(const std::optional<TimeReference>& reference) {
  Bounds b{catalog_first_instant(), catalog_end_instant()};
  if (!reference) return b;
  if (reference->kind() == TimeReference::Kind::FixedOffset) {
    const std::int64_t offset = std::int64_t{reference->offset_minutes()} * 60;
    // Wall time is UTC plus the offset, so a wall-clock limit in UTC is the limit minus the
    // offset. At +120 minutes hi moves to 9999-12-31 22:00 UTC, while lo would fall in the year
    // before 0001 and max keeps the UTC limit. At -300 minutes lo moves to 0001-01-01 05:00 UTC
    // and hi stays. Either way the bounds only shrink.
    b.lo = std::max(b.lo, shifted(b.lo, -offset));
    b.hi = std::min(b.hi, shifted(b.hi, -offset));
  } else if (reference->kind() == TimeReference::Kind::Zone) {
    b.lo = shifted(b.lo, kDaySeconds);
    b.hi = shifted(b.hi, -kDaySeconds);
  }
  // A reference of another kind leaves the plain UTC range.
  return b;
}

// Checks the instants of one row against its bounds, and says why one is
// refused.
class RowCheck {
 public:
  // Keeps a reference to the row, which must outlive the check; the bounds are worked out once for
  // all its instants.
  explicit RowCheck(const TimeSeriesMetadata& row) : row_(row), bounds_(bounds_for(row.time_reference)) {}

  bool holds(Timestamp t) const { return bounds_.lo <= t && t < bounds_.hi; }

  Result<void> check(std::string_view subject, Timestamp t) const {
    if (holds(t)) return {};
    return fail(refusal(subject, t));
  }

  // An instant the period arithmetic could not even represent.
  CoreError unrepresentable(std::string_view subject) const {
    return CoreError::invalid(
        fmt::format("{}: {} cannot be represented at all, so it lies outside {}", who(), subject, kRange));
  }

  // Expects an instant that holds() has refused. If the UTC range holds it, the time reference
  // must have caused the refusal, and the message explains how; otherwise the plain range message
  // is enough. Testing catalog_holds first also keeps shifted within its precondition.
  CoreError refusal(std::string_view subject, Timestamp t) const {
    const std::optional<TimeReference>& reference = row_.time_reference;
    if (catalog_holds(t) && reference && reference->kind() == TimeReference::Kind::FixedOffset) {
      // At +120 minutes, 9999-12-31 23:00 UTC reads 10000-01-01 01:00 here, which shows why an
      // instant inside the UTC range is refused.
      const Timestamp wall = shifted(t, std::int64_t{reference->offset_minutes()} * 60);
      return CoreError::invalid(fmt::format(
          "{}: {} is {}, which reads {} on the wall clock of its time reference {}, outside {}", who(), subject, t,
          format_timestamp(wall, ' ', FractionDigits::Auto, ""), reference->as_storage_string(), kRange));
    }
    if (catalog_holds(t) && reference && reference->kind() == TimeReference::Kind::Zone) {
      return CoreError::invalid(fmt::format(
          "{}: {} is {}, less than a day from an end of {}; a series spelled in the zone {}, whose offset this "
          "system cannot look up, keeps a day inside them",
          who(), subject, t, kRange, reference->as_storage_string()));
    }
    return CoreError::invalid(fmt::format("{}: {} is {}, outside {}", who(), subject, t, kRange));
  }

 private:
  std::string who() const {
    return fmt::format("{} '{}' (owner {})", row_.time_series_type.name(), row_.name, row_.owner_id);
  }

  const TimeSeriesMetadata& row_;
  Bounds bounds_;
};

std::optional<Timestamp> advance(const Period& period, Timestamp t, std::uint64_t steps) {
  // A larger count would turn negative in the cast and step backwards, so it is reported like a
  // result that cannot be represented.
  if (steps > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return period.add_steps(t, static_cast<std::int64_t>(steps));
}

// Selects the rows whose windows are checked; a forecast type left out of this list would have
// only its initial timestamp and explicit timestamps checked.
bool is_forecast(TimeSeriesType kind) {
  return kind == TimeSeriesType::Deterministic || kind == TimeSeriesType::DeterministicSingleTimeSeries ||
         kind == TimeSeriesType::Probabilistic || kind == TimeSeriesType::Scenarios;
}

// A grid is monotonic, so its first and last instants bound all of it.
Result<void> check_grid_end(const RowCheck& check, const TimeSeriesMetadata& row) {
  // Needs initial_timestamp to be set. With one step the initial timestamp is the whole grid and
  // the caller has checked it; leaving at zero also keeps length - 1 from wrapping.
  if (!row.resolution || !row.length || *row.length < 2) return {};
  const std::uint64_t last = *row.length - 1;
  const std::string subject = fmt::format("its last step, step {},", last);
  const std::optional<Timestamp> t = advance(*row.resolution, *row.initial_timestamp, last);
  if (!t) return fail(check.unrepresentable(subject));
  return check.check(subject, *t);
}

// The windows start on a monotonic grid and each covers its horizon on the
// resolution's grid, so the last step of the last window bounds them all.
Result<void> check_window_ends(const RowCheck& check, const TimeSeriesMetadata& row) {
  // Needs initial_timestamp to be set. Zero windows have no end to check, and count - 1 would
  // wrap.
  if (!row.interval || !row.count || *row.count == 0) return {};
  const std::uint64_t last_window = *row.count - 1;
  Timestamp start = *row.initial_timestamp;
  // A lone window starts at the initial timestamp, already checked. A later start is checked by
  // itself, so the row is refused even when no resolution or horizon is given to find the window's
  // last step.
  if (last_window > 0) {
    const std::string subject = fmt::format("the start of its last window, window {},", last_window);
    const std::optional<Timestamp> t = advance(*row.interval, start, last_window);
    if (!t) return fail(check.unrepresentable(subject));
    KB_TRY_VOID(check.check(subject, *t));
    start = *t;
  }
  if (!row.resolution || !row.horizon) return {};
  // With an interval of 24 hours, 3 windows, a horizon of 48 hours and a resolution of 1 hour, the
  // last window starts 48 hours after the initial timestamp. It has 48 steps, so its last is 47
  // hours later, 95 hours from the initial timestamp.
  const auto steps = row.resolution->steps_in(*row.horizon);
  if (!steps || *steps < 2) return {};
  const std::string subject = fmt::format("the last step of its last window, window {},", last_window);
  const std::optional<Timestamp> t = row.resolution->add_steps(start, *steps - 1);
  if (!t) return fail(check.unrepresentable(subject));
  return check.check(subject, *t);
}

Result<void> check_explicit_axis(const RowCheck& check, const TimeSeriesMetadata& row) {
  if (!row.timestamps) return {};
  const std::string_view unit =
      row.time_series_type == TimeSeriesType::PersistentTimeSeries ? "breakpoint" : "timestamp";
  const std::vector<Timestamp>& ts = *row.timestamps;
  // Tests each instant, as nothing here relies on their order. The message is built only on a
  // refusal, so a long axis costs just comparisons.
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (!check.holds(ts[i])) return fail(check.refusal(fmt::format("{} {}", unit, i), ts[i]));
  }
  return {};
}

}  // namespace

Timestamp catalog_first_instant() noexcept {
  static const Timestamp first = *Timestamp::from_civil(1, 1, 1);
  return first;
}

Timestamp catalog_end_instant() noexcept {
  // An exclusive end keeps every fraction of the last second of 9999 inside the range.
  static const Timestamp end = *Timestamp::from_civil(10000, 1, 1);
  return end;
}

bool catalog_holds(Timestamp t) noexcept { return catalog_first_instant() <= t && t < catalog_end_instant(); }

std::expected<Timestamp, std::string> parse_catalog_instant(std::string_view text) {
  auto t = parse_rfc3339(text);
  // Text can parse and still fall outside once in UTC: 0001-01-01T00:30:00+01:00 is half an hour
  // before the first instant. The reason then gives the UTC reading instead of the parser's error.
  if (t && catalog_holds(*t)) return *t;
  return std::unexpected(fmt::format(
      "'{}' is not an RFC 3339 date-time in the years 0001 to 9999, the instants the catalog holds ({})", text,
      t ? fmt::format("in UTC it is {}", *t) : t.error()));
}

Result<void> check_row_instants(const TimeSeriesMetadata& row) {
  const RowCheck check(row);
  if (row.initial_timestamp) {
    KB_TRY_VOID(check.check("initial_timestamp", *row.initial_timestamp));
    if (row.time_series_type == TimeSeriesType::SingleTimeSeries) KB_TRY_VOID(check_grid_end(check, row));
    if (is_forecast(row.time_series_type)) KB_TRY_VOID(check_window_ends(check, row));
  }
  // Runs with or without an initial timestamp, since a row may carry explicit instants alone.
  return check_explicit_axis(check, row);
}

}  // namespace kestrelbay
