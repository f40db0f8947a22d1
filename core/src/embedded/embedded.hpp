#pragma once
// Documents compiled into the library from core/schemas/ (catalog schema text,
// JSON Schemas), addressed by their path relative to that directory.
#include <optional>
#include <string_view>

namespace kestrelbay::embedded {

// The text of the document at `path` ("catalog/schema.sql",
// "TimeSeries/common.json", ...), or nothing when no such document exists.
std::optional<std::string_view> embedded_document(std::string_view path);

}  // namespace kestrelbay::embedded
