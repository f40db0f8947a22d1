#pragma once
// The Python class StaticReader: its instance contents and class traits, and
// the helpers it shares with ForecastReader.
#include <cstdint>
#include <optional>
#include <string>

#include "classes.hpp"
#include "reader/static_reader.hpp"

namespace kestrelbay::py {

struct StaticReaderState {
  kestrelbay::StaticReader reader;
};

struct StaticReaderClass {
  using Value = StaticReaderState;
  static constexpr ClassId id = ClassId::StaticReader;
  static constexpr const char* binding_name = "kestrelbay_py::PyStaticReader";
};

// The text of an axis instant in the axis spelling: the wall clock without an
// offset on a zoneless axis, RFC 3339 in UTC with "+00:00" otherwise.
std::string instant_to_reference_text(Timestamp instant, const std::optional<TimeReference>& reference);

// The numpy array of a filled buffer in its stored dtype and shape; an unfilled
// one offers no bytes, which the size check refuses.
PyResult<Ref> buffer_to_numpy(Dtype dtype, std::vector<std::uint64_t> shape, const ByteBuffer& bytes, bool filled);

}  // namespace kestrelbay::py
