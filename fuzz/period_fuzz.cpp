// Period reader: any text is a period or an InvalidParameter, and a period's
// canonical text reads back as the same period.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "types/period.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrelbay::Period;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = Period::parse_iso8601(text);
  if (!parsed) {
    KB_FUZZ_CHECK(parsed.error().kind() == kestrelbay::CoreError::Kind::InvalidParameter, text);
    (void)parsed.error().message();
    return 0;
  }
  const std::string canonical = parsed->to_iso8601();
  const auto again = Period::parse_iso8601(canonical);
  KB_FUZZ_CHECK(again && *again == *parsed, text);
  KB_FUZZ_CHECK(again->to_iso8601() == canonical, text);
  (void)parsed->debug_string();
  return 0;
}
