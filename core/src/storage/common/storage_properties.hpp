#pragma once
// What a backend's file carries besides arrays (the generation stamp shared
// with the catalog, the format version, the compression policy) and the
// write budget of its pending blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace kestrelbay {

// Compression of the datasets of an array file, fixed at creation.
struct CompressionPolicy {
  static constexpr std::uint8_t kDeflate = 0;         // deflate, no shuffle
  static constexpr std::uint8_t kDeflateShuffle = 1;  // shuffle, then deflate
  static constexpr std::uint8_t kNone = 2;            // no compression

  std::uint8_t kind = kDeflateShuffle;
  std::uint8_t level = 3;  // deflate level 0 to 9; meaningless for kNone

  // Deflate at level 3 with shuffle.
  static constexpr CompressionPolicy default_policy() { return {kDeflateShuffle, 3}; }
  static constexpr CompressionPolicy none() { return {kNone, 0}; }

  friend constexpr bool operator==(const CompressionPolicy& a,
                                   const CompressionPolicy& b) = default;
};

// Default write budget of a new backend: 128 MiB.
inline constexpr std::uint64_t kDefaultWriteBufferBytes = 134'217'728;

// The stamps and properties role of a backend.
class StorageProperties {
 public:
  // The generation stamp the file shares with its catalog, if any; absent
  // also when it cannot be read.
  virtual std::optional<std::string> read_catalog_generation() = 0;

  // Replaces the generation stamp.
  virtual Result<void> write_catalog_generation(std::string_view generation) = 0;

  // The format version text the file carries.
  virtual std::optional<std::string> stored_format_version() = 0;

  // Whether a writable open found an older readable format version.
  virtual bool needs_version_stamp() = 0;

  // Rewrites the format version as the current one.
  virtual Result<void> stamp_data_format_version() = 0;

  // The compression policy of the array file.
  virtual CompressionPolicy compression() = 0;

  // The write budget for pending blocks, in bytes.
  virtual std::uint64_t write_buffer_bytes() = 0;

  // Sets the write budget; may write pending blocks out at once.
  virtual Result<void> set_write_buffer_bytes(std::uint64_t bytes) = 0;

 protected:
  ~StorageProperties() = default;
};

}  // namespace kestrelbay
