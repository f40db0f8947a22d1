#pragma once
// What a copy of the arrays into a fresh array file asks of the catalog: the
// rows that name arrays (with the hashes of their timestamp vectors, which
// the copy loads one at a time), and the element type recorded for an array.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <optional>
#include <vector>

#include "hash/content_hash.hpp"
#include "storage/common/backend.hpp"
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
  // The hash of the row's timestamp vector, when it names one.
  std::optional<ContentHash> timestamps_hash;
  ElementType element_type;
  // Who the row is, for a message about it.
  std::string name;
  std::int64_t owner_id = 0;
};

// Takes one batch of rows; a failure ends the listing with it.
using CopyRowVisitor = std::function<Result<void>(std::span<const CopyRow>)>;

// The catalog as the copy sees it.
class CopyCatalog {
 public:
  virtual ~CopyCatalog() = default;
  // Every row, in listing order, a batch of at most kCopyRowBatch at a time,
  // so that the copy never holds every row of a large catalog at once.
  virtual Result<void> visit_rows(const CopyRowVisitor& visit) = 0;
  // The element type the first row naming the array records; NotFound when
  // no row names it.
  virtual Result<ElementType> element_type_of(const ContentHash& hash) = 0;
};

inline constexpr std::size_t kCopyRowBatch = 1024;

}  // namespace kestrelbay
