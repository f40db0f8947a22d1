// Filter directives: any text gives a filter or the error text, the lenient
// reader ignores exactly the pieces the strict one refuses, and a filter can
// be asked about events inside spans whose fields its patterns examine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "log/subscriber.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelbay::log;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to the first NUL: the filter text; after it: a field value to match.
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string value(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  const auto strict = parse_filter_strict(text);
  const LenientFilter lenient = parse_filter_lenient(text);
  KB_FUZZ_CHECK(strict.has_value() == lenient.ignored.empty(), text);
  if (!strict) {
    KB_FUZZ_CHECK(!strict.error().empty(), text);
    return 0;
  }
  SpanRecord span{Level::Info, "kestrelbay_core::store", "open", {}};
  for (const Directive& d : strict->directives()) {
    for (const FieldCondition& f : d.fields) span.fields.push_back({f.name, value});
  }
  const SpanRecord* stack[] = {&span};
  const Metadata meta{Level::Debug, "kestrelbay_core::store", "event"};
  for (const Filter* f : {&*strict, &lenient.filter}) {
    (void)f->event_enabled(meta, stack);
    (void)f->span_enabled(meta, {});
  }
  return 0;
}
