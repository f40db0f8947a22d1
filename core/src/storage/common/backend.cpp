/*
 * Turns layouts, write modes and read windows into debug text, with absent values spelled None and
 * present ones Some(...), and derives the key by which arrays share packed datasets.
 */
#include "storage/common/backend.hpp"

#include <fmt/format.h>

#include "types/text.hpp"

namespace kestrelbay {

namespace {

template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", *value);
}

}  // namespace

std::string debug_string(const ArrayLayout& layout) {
  switch (layout.kind) {
    case ArrayLayout::Kind::Packed: return "Packed";
    case ArrayLayout::Kind::Standalone: return "Standalone";
    case ArrayLayout::Kind::StandaloneWindowed:
      return fmt::format("StandaloneWindowed {{ count_axis: {} }}", layout.count_axis);
  }
  // Only a value outside the enumerators gets here.
  return "Packed";
}

std::string_view debug_name(WriteMode mode) {
  return mode == WriteMode::Deferred ? "Deferred" : "Immediate";
}

PackedGroupKey PackedGroupKey::of(const TypedArray& array, const Spacing& spacing) {
  const auto& shape = array.shape();
  PackedGroupKey key;
  key.dtype = array.dtype();
  // A shape of 8760 x 3 gives length 8760 and element_shape {3}. The guard keeps front() and
  // begin() + 1 off an empty shape, whose key stays at length 0 with no element extents.
  if (!shape.empty()) {
    key.length = shape.front();
    key.element_shape.assign(shape.begin() + 1, shape.end());
  }
  key.spacing = spacing;
  return key;
}

std::string debug_string(const ReadWindow& window) {
  std::string start = "None";
  if (window.start) start = fmt::format("Some({})", timestamp_debug_text(*window.start));
  return fmt::format("ReadWindow {{ start: {}, zoneless: {}, len: {}, count: {} }}", start,
                     window.zoneless, optional_debug(window.len), optional_debug(window.count));
}

}  // namespace kestrelbay
