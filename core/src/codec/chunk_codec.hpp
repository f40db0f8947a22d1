#pragma once
// The chunk codec of the array file: the byte shuffle and the zlib-format
// deflate of HDF5's shuffle and deflate filters, done here so that chunks can
// be encoded and decoded outside the library (and its lock) on many threads.
//
// A chunk's pipeline is a list of steps applied in order when writing and in
// reverse when reading. Bit i of a chunk's filter mask set means step i was
// skipped for that chunk (the library's convention for optional filters).
// Nothing here touches HDF5 or Python; every function is safe to call from
// any thread at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/error.hpp"

namespace kestrelbay::codec {

// Transposes `in`, seen as elements of `element_size` bytes, into byte planes
// (all first bytes, then all second bytes, ...). Bytes past the last whole
// element are copied unchanged to the end. `out` has the size of `in`.
void shuffle_bytes(std::span<const std::uint8_t> in, std::size_t element_size,
                   std::span<std::uint8_t> out);
// The inverse of shuffle_bytes.
void unshuffle_bytes(std::span<const std::uint8_t> in, std::size_t element_size,
                     std::span<std::uint8_t> out);

// Elements first..first+count of shuffled `planes` (as shuffle_bytes writes
// them, for planes.size() / element_size elements), unshuffled into `out`
// (count * element_size bytes): part of a chunk without undoing the rest.
void unshuffle_range(std::span<const std::uint8_t> planes, std::size_t element_size, std::size_t first,
                     std::size_t count, std::span<std::uint8_t> out);

struct ChunkStep {
  enum Kind : std::uint8_t { kShuffle, kDeflate };
  Kind kind = kDeflate;
  // Shuffle: the element size in bytes. Deflate: the level, 0 to 9.
  unsigned parameter = 0;

  friend bool operator==(const ChunkStep&, const ChunkStep&) = default;
};

using ChunkPipeline = std::vector<ChunkStep>;

// One stored chunk: its bytes as they go to the file and its filter mask.
struct EncodedChunk {
  std::vector<std::uint8_t> bytes;
  std::uint32_t filter_mask = 0;
};

// Encodes one raw chunk. A deflate step whose output would not be smaller
// than its input is skipped (its mask bit set), as the library may do for an
// optional filter; readers of the file honour the mask either way.
Result<EncodedChunk> encode_chunk(const ChunkPipeline& pipeline,
                                  std::span<const std::uint8_t> raw);
// The same into `out` (replacing what it held, keeping its capacity when
// that suffices): the filter mask. `out` may not overlap `raw`.
Result<std::uint32_t> encode_chunk_into(const ChunkPipeline& pipeline,
                                        std::span<const std::uint8_t> raw,
                                        std::vector<std::uint8_t>& out);

// Decodes one stored chunk into `raw`, whose size is the chunk's raw size.
// Steps whose mask bit is set are not undone. A chunk that does not decode to
// exactly `raw.size()` bytes is an IntegrityError.
Result<void> decode_chunk(const ChunkPipeline& pipeline, std::span<const std::uint8_t> stored,
                          std::uint32_t filter_mask, std::span<std::uint8_t> raw);

// A stored chunk decoded but for a shuffle that is the first step it went
// through, left for the caller to undo on just the elements it needs (see
// unshuffle_range).
struct PlanarChunk {
  // The chunk's raw size in bytes: `stored` itself when nothing but the
  // shuffle was applied, otherwise `scratch`.
  std::span<const std::uint8_t> bytes;
  // The element size of the shuffle left to undo; 0 when `bytes` is the raw
  // chunk.
  std::size_t shuffle = 0;
};

// decode_chunk, but stops short of the shuffle described above. `scratch`
// has the chunk's raw size.
Result<PlanarChunk> decode_chunk_planar(const ChunkPipeline& pipeline, std::span<const std::uint8_t> stored,
                                        std::uint32_t filter_mask, std::span<std::uint8_t> scratch);

}  // namespace kestrelbay::codec
