// Element-type reader: any text is an element type or none, the strict
// reader agrees with the lenient one, and the canonical text reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "types/element_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestrelbay::ElementType;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lenient = ElementType::try_parse(text);
  const auto strict = ElementType::parse(text);
  KB_FUZZ_CHECK(lenient.has_value() == strict.has_value(), text);
  if (!strict) {
    KB_FUZZ_CHECK(strict.error().kind() == kestrelbay::CoreError::Kind::InvalidParameter, text);
    (void)strict.error().message();
    return 0;
  }
  KB_FUZZ_CHECK(*lenient == *strict, text);
  KB_FUZZ_CHECK(strict->kind() != ElementType::Kind::Tuple || strict->arity() > 0, text);
  const std::string canonical = strict->to_string();
  const auto again = ElementType::try_parse(canonical);
  KB_FUZZ_CHECK(again && *again == *strict && again->to_string() == canonical, text);
  (void)kestrelbay::Dtype::from_name(text);
  return 0;
}
