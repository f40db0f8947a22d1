/*
 * Checks a feature map in one pass that ends at the first offending entry, so a map with several
 * faults reports one of them. Names are looked up by binary search, which gives right answers only
 * while the reserved list is sorted; a compile-time assertion holds it to that.
 */
#include "types/features.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "types/text.hpp"

namespace kestrelbay {

static_assert(std::ranges::is_sorted(kReservedFeatureNames),
              "reserved feature names must stay sorted for the binary search");

bool is_reserved_feature_name(std::string_view name) {
  // std::string_view compares as unsigned bytes, shorter prefix first.
  return std::ranges::binary_search(kReservedFeatureNames, name);
}

Result<void> validate_features(const FeatureMap& features) {
  for (const auto& [name, value] : features) {
    if (is_reserved_feature_name(name)) {
      return fail(CoreError::invalid(fmt::format(
          "feature name {} is reserved: it names a field of a time series or of the key that "
          "addresses one; reserved names are {}",
          debug_quote(name), fmt::join(kReservedFeatureNames, ", "))));
    }
    // Yields a pointer for the double alternative alone, so integers, booleans and strings pass
    // with no check of their value.
    if (const double* f = value.get_if<double>()) {
      const char* reason = nullptr;
      const char* consequence = "it would read back as a different value";
      if (std::isnan(*f)) {
        reason = "NaN";
      } else if (*f == 0.0 && std::signbit(*f)) {
        // 0.0 and -0.0 compare equal, so the sign bit tells them apart; plain 0.0 passes.
        reason = "negative zero";
      } else if (std::isinf(*f)) {
        reason = *f > 0 ? "positive infinity" : "negative infinity";
        consequence =
            "its exchanged rows are JSON, which has no infinity, so the row would be exported with "
            "null there and fail its own schema";
      }
      if (reason != nullptr) {
        return fail(CoreError::invalid(
            fmt::format("feature {} is {}, which the catalog cannot store faithfully; {}",
                        debug_quote(name), reason, consequence)));
      }
    }
  }
  return {};
}

}  // namespace kestrelbay
