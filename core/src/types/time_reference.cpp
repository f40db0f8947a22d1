/*
 * Turns a time reference into its storage spelling and back, and refuses references or query
 * bounds that do not fit. The kinds share one plain string form, so parse tries the two fixed
 * words first, then an offset, and takes what is left as a zone name. validate_zone_name keeps
 * that form unambiguous by refusing names that would read back as another kind. The factories do
 * not check their argument, so a value built through them needs a call to validate; parse yields
 * only values that pass it.
 */
#include "types/time_reference.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "types/text.hpp"

namespace kestrelbay {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One slash-separated component of an IANA-shaped name.
bool is_zone_component(std::string_view part) {
  // An empty part fails here, which is how a leading, trailing or doubled slash gets refused.
  if (part.empty() || !is_ascii_letter(part.front())) return false;
  for (char c : part) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

bool is_zone_shaped(std::string_view name) {
  int components = 0;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = name.find('/', begin);
    const std::string_view part = name.substr(begin, slash == std::string_view::npos ? std::string_view::npos
                                                                                      : slash - begin);
    // The count rises only after a part passes, so "America/Indiana/Knox" is accepted with three
    // and a fourth part ends the walk with false.
    if (!is_zone_component(part) || ++components > 3) return false;
    if (slash == std::string_view::npos) return true;
    // For a name ending in a slash, begin now equals the size; substr allows that and gives an
    // empty part, which the next pass refuses.
    begin = slash + 1;
  }
}

Result<void> validate_zone_name(std::string_view name) {
  if (name.empty()) return fail(CoreError::invalid("time reference zone name is empty"));
  if (name.size() > TimeReference::kMaxZoneNameBytes) {
    return fail(CoreError::invalid(fmt::format(
        "time reference zone name is {} bytes, over the {}-byte limit; no IANA name is anywhere near that long",
        name.size(), TimeReference::kMaxZoneNameBytes)));
  }
  // Both words are well shaped as zone names, so without this test a Zone could be stored under a
  // spelling that parse reads as another kind.
  if (name == "utc" || name == "zoneless") {
    return fail(CoreError::invalid(fmt::format(
        "{} is the storage spelling of a non-zone time reference, so it cannot also be a zone name; the IANA zone "
        "is spelled \"UTC\"",
        debug_quote(name))));
  }
  // The shape test below would refuse the leading sign too; testing here first gives the caller
  // the more useful message.
  if (parse_utc_offset(name)) {
    return fail(CoreError::invalid(fmt::format(
        "time reference zone name {} reads as a fixed UTC offset; declare it as one instead", debug_quote(name))));
  }
  if (!is_zone_shaped(name)) {
    return fail(CoreError::invalid(fmt::format(
        "time reference zone name {} is not shaped like an IANA name (slash-separated components of letters, "
        "digits, '_', '+' or '-', each starting with a letter), e.g. \"America/Denver\"",
        debug_quote(name))));
  }
  return {};
}

}  // namespace

std::optional<std::int32_t> parse_utc_offset(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  for (char c : s.substr(1)) {
    if (!is_ascii_digit(c) && c != ':') return std::nullopt;
  }
  // Reads s[at] and s[at + 1] unchecked, so it may be called only after the switch has fixed the
  // length.
  auto two_digits = [&](std::size_t at) -> std::optional<std::int32_t> {
    // A colon gets past the scan above, so the digits are tested again: "+1:30" has the five
    // characters of "+0130" but fails here on its colon.
    if (!is_ascii_digit(s[at]) || !is_ascii_digit(s[at + 1])) return std::nullopt;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  };
  std::optional<std::int32_t> hours;
  std::optional<std::int32_t> minutes;
  switch (s.size()) {
    case 3:
      hours = two_digits(1);
      minutes = 0;
      break;
    case 5:
      hours = two_digits(1);
      minutes = two_digits(3);
      break;
    case 6:
      if (s[3] != ':') return std::nullopt;
      hours = two_digits(1);
      minutes = two_digits(4);
      break;
    default:
      return std::nullopt;
  }
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  const std::int32_t magnitude = *hours * 60 + *minutes;
  // The sign covers the minutes as well: "-07:30" gives -(7 * 60 + 30) = -450. "-00:00" gives 0,
  // which is written back as "+00:00".
  return s[0] == '-' ? -magnitude : magnitude;
}

std::string TimeReference::as_storage_string() const {
  switch (kind_) {
    case Kind::Utc:
      return "utc";
    case Kind::Zoneless:
      return "zoneless";
    case Kind::Zone:
      return zone_;
    case Kind::FixedOffset: {
      // Widen first so that the most negative offset still has a magnitude.
      const std::int64_t m = offset_minutes_;
      const std::int64_t a = std::llabs(m);
      // The sign is written apart from the magnitude, so -450 becomes 450 / 60 = 7 and 450 % 60 =
      // 30, giving "-07:30".
      return fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', a / 60, a % 60);
    }
  }
  return {};
}

Result<TimeReference> TimeReference::parse(std::string_view text) {
  if (text == "zoneless") return zoneless();
  if (text == "utc") return utc();
  if (auto minutes = parse_utc_offset(text)) return fixed_offset(*minutes);
  KB_TRY_VOID(validate_zone_name(text));
  return zone(std::string(text));
}

Result<void> TimeReference::validate() const {
  switch (kind_) {
    case Kind::Utc:
    case Kind::Zoneless:
      return {};
    case Kind::FixedOffset:
      // Offsets read by parse stop at 23:59, or 1439 minutes, and pass. A directly built 1440
      // would be spelled "+24:00", which parse_utc_offset does not accept.
      if (offset_minutes_ >= -kMaxOffsetMinutes && offset_minutes_ <= kMaxOffsetMinutes) return {};
      return fail(CoreError::invalid(fmt::format(
          "time reference offset {} minutes is not a real UTC offset; it must be strictly within a day of UTC",
          offset_minutes_)));
    case Kind::Zone:
      return validate_zone_name(zone_);
  }
  return {};
}

Result<void> TimeReference::check_query_bounds(QueryBounds bounds, const std::optional<TimeReference>& reference,
                                               std::string_view subject) {
  // A missing reference is treated like recorded instants: aware bounds pass, and naive bounds
  // fail with "unspecified" in the message.
  const bool zoneless_series = reference && reference->kind() == Kind::Zoneless;
  if (bounds == QueryBounds::Aware) {
    if (!zoneless_series) return {};
    return fail(CoreError::invalid(fmt::format(
        "the query bounds name an instant, but {} is zoneless (time_reference \"zoneless\"); its timestamps are "
        "wall clocks, so there is no defined mapping from an instant onto them",
        subject)));
  }
  if (zoneless_series) return {};
  const std::string shown = reference ? debug_quote(reference->as_storage_string()) : std::string("unspecified");
  return fail(CoreError::invalid(fmt::format(
      "the query bounds carry no zone, but {} records instants (time_reference {}); a wall clock does not name one, "
      "and the store will not guess a zone for it",
      subject, shown)));
}

}  // namespace kestrelbay
