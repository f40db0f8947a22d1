// Time-reference reader: any text is a valid reference or an
// InvalidParameter, and the storage spelling reads back as the same one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "types/time_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrelbay::TimeReference;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = TimeReference::parse(text);
  if (!parsed) {
    KB_FUZZ_CHECK(parsed.error().kind() == kestrelbay::CoreError::Kind::InvalidParameter, text);
    (void)parsed.error().message();
  } else {
    KB_FUZZ_CHECK(parsed->validate().has_value(), text);
    const std::string stored = parsed->as_storage_string();
    const auto again = TimeReference::parse(stored);
    KB_FUZZ_CHECK(again && *again == *parsed, text);
  }
  if (const auto minutes = kestrelbay::parse_utc_offset(text)) {
    KB_FUZZ_CHECK(*minutes >= -TimeReference::kMaxOffsetMinutes &&
                      *minutes <= TimeReference::kMaxOffsetMinutes,
                  text);
  }
  return 0;
}
