// Timestamp vectors: one "tsv_" dataset of signed milliseconds per distinct
// vector in the `timestamps` group.
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/region.hpp"
#include "storage/hdf5/typed_dataset.hpp"
#include "types/text.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

// At 8 bytes each, this many timestamps fill the compact limit exactly. Longer vectors are chunked
// and compressed.
constexpr std::uint64_t kCompactTimestamps = COMPACT_LIMIT_BYTES / 8;  // 7,168
// A full chunk holds 131,072 x 8 bytes, which is 1 MiB before compression.
constexpr std::uint64_t kTimestampChunk = 131'072;

std::string vector_name(const ContentHash& hash) {
  return fmt::format("{}{}", kTimestampsPrefix, hash_hex(hash));
}

}  // namespace

Result<bool> Hdf5Backend::put_timestamps(const ContentHash& hash,
                                         std::span<const Timestamp> timestamps) {
  const std::vector<std::int64_t> millis = timestamps_to_millis(timestamps);

  std::lock_guard guard(mutex_);
  // Tested before the duplicate check, so a read-only backend refuses even a vector it already
  // holds.
  if (read_only_) return fail(CoreError::read_only());
  if (timestamp_index_.contains(hash)) return false;

  const std::string name = vector_name(hash);
  const std::uint64_t n = millis.size();
  const std::array<std::uint64_t, 1> dims{n};
  // A chunk longer than the data would be refused by create_typed_dataset, hence the minimum:
  // 10,000 timestamps get one chunk of 10,000, while 200,000 get chunks of 131,072 and so need
  // two. For n = 0 the extent is 0, but chunked is false then and the value is not passed on.
  const std::array<std::uint64_t, 1> chunk{std::min(n, kTimestampChunk)};
  const bool chunked = n > kCompactTimestamps;
  std::optional<std::span<const std::uint64_t>> chunk_span;
  if (chunked) chunk_span = std::span<const std::uint64_t>(chunk);
  auto dataset = KB_TRY(create_typed_dataset(timestamps_group_.get(), name, Dtype::I64, dims,
                                             chunk_span,
                                             chunked ? compression_ : CompressionPolicy::none()));
  // An empty vector still gets its dataset, with one axis of extent 0, and merely skips the write.
  if (n != 0) {
    H5Lock lock;
    Result<void> written;
    if (H5Dwrite(dataset.get(), H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                 millis.data()) < 0) {
      written = fail(hdf5_error(current_error_description("writing the timestamps failed")));
    } else {
      written = FileFailureCheck(dataset.get()).check();
    }
    if (!written) {
      // The dataset is closed and unlinked so that the name is free again; the hash has not
      // entered the index yet, so a later put starts afresh.
      dataset.reset();
      H5Ldelete(timestamps_group_.get(), name.c_str(), H5P_DEFAULT);
      return fail(std::move(written).error());
    }
  }
  timestamp_index_.insert(hash);
  return true;
}

Result<std::vector<Timestamp>> Hdf5Backend::get_timestamps(const ContentHash& hash) {
  std::vector<std::int64_t> millis;
  {
    std::lock_guard guard(mutex_);
    // The in-memory index decides what exists; the file is not searched for a hash the index
    // lacks.
    if (!timestamp_index_.contains(hash)) return fail(CoreError::not_found());
    const std::string name = vector_name(hash);
    H5Id dataset = h5_try(
        [&] { return H5Id(H5Dopen2(timestamps_group_.get(), name.c_str(), H5P_DEFAULT)); });
    // An indexed vector whose dataset cannot be opened is reported in the same way as an unknown
    // hash.
    if (!dataset) return fail(CoreError::not_found());
    const auto extents = KB_TRY(check_dataset_form(dataset.get(), name, Dtype::I64, std::nullopt));
    // A scalar dataset has no extents and a table has two or more; either would otherwise be read
    // as a flat run of values.
    if (extents.size() != 1) {
      return fail(CoreError::integrity(fmt::format(
          "dataset {} has extents {} where the format requires one axis", name,
          format_shape(extents))));
    }
    // The extents come from the file, so they are checked before the read that depends on them.
    KB_TRY_VOID(check_fits_in_memory(name, Dtype::I64, extents));
    const auto bytes = KB_TRY(read_dataset_bytes(dataset.get(), Dtype::I64));
    millis.resize(bytes.size() / 8);
    // An empty vector has no buffer, and memcpy from null is undefined even for 0 bytes.
    if (!millis.empty()) std::memcpy(millis.data(), bytes.data(), millis.size() * 8);
  }
  // The lock is released by now, as the conversion works on the local copy alone. The first value
  // that cannot become a Timestamp fails the whole call.
  std::vector<Timestamp> out;
  out.reserve(millis.size());
  for (std::int64_t value : millis) out.push_back(KB_TRY(timestamp_from_millis(value)));
  return out;
}

Result<void> Hdf5Backend::remove_timestamps(const ContentHash& hash) {
  std::lock_guard guard(mutex_);
  if (read_only_) return fail(CoreError::read_only());
  // Removing an unknown hash succeeds without touching the file, so the call can be repeated.
  if (timestamp_index_.erase(hash) == 0) return {};
  const std::string name = vector_name(hash);
  KB_TRY(h5_call([&] { return H5Ldelete(timestamps_group_.get(), name.c_str(), H5P_DEFAULT); },
                 "deleting the timestamps failed"));
  return {};
}

Result<std::vector<ContentHash>> Hdf5Backend::list_timestamps() {
  std::lock_guard guard(mutex_);
  return std::vector<ContentHash>(timestamp_index_.begin(), timestamp_index_.end());
}

}  // namespace kestrelbay
