// Arrays stored as datasets of their own, forecast windows among them.
#include <fmt/format.h>

#include <algorithm>

#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/typed_dataset.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

// One mebibyte, the upper bound standalone_chunk aims for in a chunk that holds several windows; a
// single window larger than this still gets a chunk of its own.
constexpr std::uint64_t kWindowChunkBytes = 1'048'576;

// The chunk of a standalone dataset, or none when it stays unchunked.
std::optional<std::vector<std::uint64_t>> standalone_chunk(
    const TypedArray& array, std::optional<std::uint64_t> count_axis) {
  const auto& shape = array.shape();
  // An extent of 0 would become a chunk extent of 0, which create_typed_dataset refuses, so such
  // arrays stay unchunked.
  const bool has_empty_axis = std::find(shape.begin(), shape.end(), 0) != shape.end();
  if (array.bytes().size() <= COMPACT_LIMIT_BYTES || has_empty_axis) return std::nullopt;
  std::vector<std::uint64_t> chunk = shape;
  // Without a usable count axis the whole array is one chunk, so reading any part of it loads and
  // decompresses all of it.
  if (!count_axis || *count_axis >= shape.size()) return chunk;

  const std::size_t axis = static_cast<std::size_t>(*count_axis);
  std::uint64_t window = array.dtype().size();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i == axis) continue;
    window = saturating_mul(window, shape[i]);
  }
  // F64 windows of 24 x 10 take 1,920 bytes, so 546 fit; shape {2000, 24, 10} with count axis 0
  // gets the chunk {546, 24, 10}.
  std::uint64_t cap = window > kWindowChunkBytes ? 0 : kWindowChunkBytes / std::max<std::uint64_t>(window, 1);
  if (cap == 0) cap = 1;
  chunk[axis] = std::min(shape[axis], cap);
  return chunk;
}

std::string debug_axis(std::optional<std::uint64_t> axis) {
  return axis ? fmt::format("Some({})", *axis) : std::string("None");
}

}  // namespace

Result<void> Hdf5Backend::put_standalone_locked(const ContentHash& hash, const TypedArray& array,
                                                std::optional<std::uint64_t> count_axis) {
  KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "put_standalone",
          {"window_axis", log::Debug{debug_axis(count_axis)}},
          {"bytes", static_cast<std::uint64_t>(array.bytes().size())});
  const std::string name = fmt::format("{}{}", kStandalonePrefix, hash_hex(hash));
  // The name is derived from the content hash, so an existing dataset already holds this content
  // and the index entry is all that has to be set.
  if (standalone_.contains(name)) {
    index_.insert_or_assign(hash, StandaloneLocation{name});
    note_index_changed();
    return {};
  }

  const auto chunk = standalone_chunk(array, count_axis);
  std::optional<std::span<const std::uint64_t>> chunk_span;
  if (chunk) chunk_span = std::span<const std::uint64_t>(*chunk);
  auto dataset = KB_TRY(create_typed_dataset(single_.get(), name, array.dtype(), array.shape(),
                                             chunk_span,
                                             chunk ? compression_ : CompressionPolicy::none()));
  if (!array.bytes().empty()) {
    H5Lock lock;
    Result<void> written;
    if (H5Dwrite(dataset.get(), memory_type(array.dtype()), H5S_ALL, H5S_ALL, H5P_DEFAULT,
                 array.bytes().data()) < 0) {
      written = fail(hdf5_error(current_error_description("writing the dataset failed")));
    } else {
      // A successful return from H5Dwrite is not enough; this second check can still turn the
      // write into a failure.
      written = FileFailureCheck(dataset.get()).check();
    }
    if (!written) {
      // The handle is closed before the link is deleted, which takes the half-written dataset out
      // of the file and frees its name for another attempt. The deletion's own result is ignored
      // so that the caller gets the write error.
      dataset.reset();
      H5Ldelete(single_.get(), name.c_str(), H5P_DEFAULT);
      return written;
    }
  }
  dataset.reset();
  // Both tables change after the write has passed its checks, so a failed put leaves no entry that
  // points to a missing dataset.
  standalone_.insert(name);
  index_.insert_or_assign(hash, StandaloneLocation{name});
  note_index_changed();
  return {};
}

}  // namespace kestrelbay
