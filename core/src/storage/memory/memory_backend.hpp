#pragma once
// The StorageBackend of an in-memory store: arrays and timestamp vectors in
// hash tables, nothing in a file. Also the stand-by backend while a store's
// array file is being replaced.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/common/backend.hpp"
#include "storage/common/backend_support.hpp"

namespace kestrelbay {

class MemoryBackend final : public StorageBackend {
 public:
  // Empty tables; write budget 128 MiB.
  MemoryBackend();

  Result<bool> put_array(const ContentHash& hash, const TypedArray& array,
                         const Spacing& spacing, const ArrayLayout& layout,
                         WriteMode mode) override;
  bool has_pending_group(Dtype dtype, std::span<const std::uint64_t> element_shape,
                         std::uint64_t length, const Spacing& spacing) override;
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             std::span<const TypedArray> arrays,
                                             const Spacing& spacing, WriteMode mode) override;
  Result<void> flush_pending_blocks() override;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) override;
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> dtypes) override;
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected, std::uint64_t start,
                               std::uint64_t end) override;
  Result<void> read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                               std::uint64_t index, ByteBuffer& out) override;
  Result<void> read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                 std::span<const std::uint64_t> indices,
                                 ByteBuffer& out) override;
  Result<std::vector<std::uint64_t>> array_shape(const ContentHash& hash) override;
  Result<void> read_window_block_into(const ContentHash& hash, Dtype expected,
                                      std::uint64_t count_axis, std::uint64_t window_start,
                                      std::uint64_t window_count, ByteBuffer& out) override;
  Result<void> read_window_into(const ContentHash& hash, Dtype expected, std::uint64_t start,
                                std::uint64_t len, ByteBuffer& out) override;
  Result<void> remove_array(const ContentHash& hash) override;
  Result<void> remove_arrays(std::span<const ContentHash> hashes) override;
  Result<bool> contains_array(const ContentHash& hash) override;
  Result<bool> put_timestamps(const ContentHash& hash,
                              std::span<const Timestamp> timestamps) override;
  Result<std::vector<Timestamp>> get_timestamps(const ContentHash& hash) override;
  Result<void> remove_timestamps(const ContentHash& hash) override;
  Result<std::vector<ContentHash>> list_timestamps() override;
  Result<ArrayPlacement> flush_array(const ContentHash& hash) override;
  Result<CompactionReport> compact() override;
  FreeSlotCount free_slot_count() override;
  Result<std::vector<std::string>> verify_integrity(
      std::span<const IntegrityCheck> checks) override;
  Result<void> flush() override;
  std::optional<std::string> read_catalog_generation() override;
  Result<void> write_catalog_generation(std::string_view generation) override;
  std::optional<std::string> stored_format_version() override;
  bool needs_version_stamp() override;
  Result<void> stamp_data_format_version() override;
  CompressionPolicy compression() override;
  std::uint64_t write_buffer_bytes() override;
  Result<void> set_write_buffer_bytes(std::uint64_t bytes) override;

 private:
  // A table hash keyed at random per table, so that walking order differs
  // from table to table and run to run and no caller comes to rely on it.
  struct KeyedHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(const ContentHash& hash) const noexcept;
  };
  static KeyedHash random_hash();

  // Rows start..end of the first axis of a held array; end is wide so that
  // a sum that overflows 64 bits is reported as out of bounds.
  Result<TypedArray> slice_rows(const ContentHash& hash, Dtype expected, std::uint64_t start,
                                unsigned __int128 end);

  std::unordered_map<ContentHash, TypedArray, KeyedHash> arrays_;
  std::unordered_set<ContentHash, KeyedHash> freed_;
  std::unordered_map<ContentHash, std::vector<std::int64_t>, KeyedHash> timestamps_;
  std::uint64_t write_buffer_bytes_ = kDefaultWriteBufferBytes;
};

}  // namespace kestrelbay
