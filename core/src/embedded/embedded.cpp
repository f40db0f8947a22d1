/*
 * Finds a document by scanning a table in order for its exact path.
 */
#include "embedded/embedded.hpp"

#include <utility>

namespace kestrelbay::embedded {

extern const std::pair<std::string_view, std::string_view> kDocuments[];

std::optional<std::string_view> embedded_document(std::string_view path) {
  // An empty path marks the table's end, so looking one up finds nothing.
  for (const auto* entry = kDocuments; !entry->first.empty(); ++entry) {
    if (entry->first == path) return entry->second;
  }
  return std::nullopt;
}

}  // namespace kestrelbay::embedded
