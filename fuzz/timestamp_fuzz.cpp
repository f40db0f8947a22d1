// RFC 3339 reader: any text is an instant or a reason, and every text form
// the system writes of an instant reads back as that instant (to the
// precision the form keeps).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "timestamps/timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelbay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_rfc3339(text);
  if (!parsed) {
    KB_FUZZ_CHECK(!parsed.error().empty(), text);
    return 0;
  }
  const Timestamp t = *parsed;
  KB_FUZZ_CHECK(t >= Timestamp::min() && t <= Timestamp::max(), text);
  // RFC 3339 has four-digit years only; the writers put a sign before years
  // outside 0 to 9999, which this reader refuses, so the round trip holds
  // within those years (an offset can carry a text from year 0 into year -1).
  const std::int32_t year = t.civil().year;
  if (year >= 0 && year <= 9999) {
    const auto catalog = parse_rfc3339(catalog_timestamp_text(t));
    KB_FUZZ_CHECK(catalog && *catalog == t, text);
    const auto millis = Timestamp::from_millis(t.to_millis());
    KB_FUZZ_CHECK(millis.has_value(), text);
    const auto exchanged = parse_rfc3339(exchange_timestamp_text(t));
    KB_FUZZ_CHECK(exchanged && *exchanged == *millis, text);
  }
  const CivilDateTime c = t.civil();
  const auto rebuilt = Timestamp::from_civil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanos);
  KB_FUZZ_CHECK(rebuilt && *rebuilt == t, text);
  (void)timestamp_message_text(t);
  (void)timestamp_debug_text(t);
  (void)timestamp_seconds_text(t);
  (void)wall_clock_text(t);
  return 0;
}
