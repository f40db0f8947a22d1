#pragma once
// TimeReference: how a series' timestamps relate to the clock of its data
// (UTC instants, a fixed UTC offset, an IANA zone, or zoneless wall clocks),
// with its storage spelling, the reader of that spelling, validation, and the
// check of a read's query bounds against it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "types/error.hpp"

namespace kestrelbay {

// Whether the bounds of a read name instants (given with a zone) or wall
// clocks (given without one).
enum class QueryBounds : std::uint8_t { Aware, Naive };

class TimeReference {
 public:
  enum class Kind : std::uint8_t { Utc, FixedOffset, Zone, Zoneless };

  static constexpr std::size_t kMaxZoneNameBytes = 64;
  static constexpr std::int32_t kMaxOffsetMinutes = 1439;

  static TimeReference utc() { return TimeReference(Kind::Utc, 0, {}); }
  static TimeReference zoneless() { return TimeReference(Kind::Zoneless, 0, {}); }
  // Minutes east of UTC (negative west). Not checked here: see validate().
  static TimeReference fixed_offset(std::int32_t minutes) { return TimeReference(Kind::FixedOffset, minutes, {}); }
  // An IANA zone name. Not checked here: see validate().
  static TimeReference zone(std::string name) { return TimeReference(Kind::Zone, 0, std::move(name)); }

  Kind kind() const noexcept { return kind_; }
  // The offset of a FixedOffset (0 otherwise).
  std::int32_t offset_minutes() const noexcept { return offset_minutes_; }
  // The name of a Zone (empty otherwise).
  const std::string& zone_name() const noexcept { return zone_; }

  // "utc", "zoneless", "-07:00" / "+05:30" / "+00:00", or the zone name.
  std::string as_storage_string() const;
  // Inverse of as_storage_string, exact and case-sensitive; offsets may also
  // be written without a colon or without minutes. Anything else is taken as a
  // zone name and must pass validate(). InvalidParameter.
  static Result<TimeReference> parse(std::string_view text);
  // Offsets strictly within a day; zone names of 1 to 64 bytes shaped like an
  // IANA name and not spelling another kind. InvalidParameter.
  Result<void> validate() const;

  // Aware bounds are refused on a zoneless series, naive bounds on every other
  // series (one without a recorded reference included). `subject` names the
  // series in the message, e.g. "this series". InvalidParameter.
  static Result<void> check_query_bounds(QueryBounds bounds, const std::optional<TimeReference>& reference,
                                         std::string_view subject);

  friend bool operator==(const TimeReference&, const TimeReference&) = default;

 private:
  TimeReference(Kind k, std::int32_t m, std::string z) : kind_(k), offset_minutes_(m), zone_(std::move(z)) {}

  Kind kind_ = Kind::Utc;
  std::int32_t offset_minutes_ = 0;
  std::string zone_;
};

// "+05", "+0530" or "+05:30" (sign required, hours <= 23, minutes <= 59) as
// signed minutes; nothing for any other text.
std::optional<std::int32_t> parse_utc_offset(std::string_view text);

}  // namespace kestrelbay

// "{}" writes the storage spelling.
template <>
struct fmt::formatter<kestrelbay::TimeReference> : fmt::formatter<std::string_view> {
  auto format(const kestrelbay::TimeReference& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.as_storage_string(), ctx);
  }
};
