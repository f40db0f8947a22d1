#pragma once
// What a copy of the arrays into a fresh array file asks of the catalog: the
// rows that name arrays, and the element type recorded for an array.
#include <cstdint>
#include <optional>
#include <vector>

#include "hash/content_hash.hpp"
#include "storage/common/backend.hpp"
#include "timestamps/timestamp.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// What the copy needs of one catalog row.
struct CopyRow {
  TimeSeriesType kind;
  ContentHash data_hash;
  std::vector<std::uint64_t> element_shape;
  std::optional<std::uint64_t> length;
  std::optional<Period> resolution;
  // The row's timestamp vector, when it names one.
  std::optional<std::vector<Timestamp>> timestamps;
  ElementType element_type;
};

// The catalog as the copy sees it.
class CopyCatalog {
 public:
  virtual ~CopyCatalog() = default;
  // Every row, in listing order, with its timestamp vector loaded from
  // `backend` (the source of the copy).
  virtual Result<std::vector<CopyRow>> list_rows(StorageBackend& backend) = 0;
  // The element type the first row naming the array records; NotFound when
  // no row names it.
  virtual Result<ElementType> element_type_of(const ContentHash& hash) = 0;
};

}  // namespace kestrelbay
