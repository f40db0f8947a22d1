/*
 * Rewrites a copy of the filter, hashing the features before they are dropped; the caller's filter
 * stays unchanged.
 */
#include "types/list_filter.hpp"

namespace kestrelbay {

ListFilter ListFilter::for_catalog() const {
  ListFilter out = *this;
  out.ids.reset();
  out.type_exact = false;
  if (features_exact) {
    out.features_hash = hash_features(features ? *features : FeatureMap{});
    out.features.reset();
    out.features_exact = false;
  }
  return out;
}

}  // namespace kestrelbay
