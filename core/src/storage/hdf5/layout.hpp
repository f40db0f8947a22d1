#pragma once
// The format of the array file: group names, root attributes, the names of
// standalone, packed and companion datasets and what they encode, and the
// text form of the compression policy.
//
// Words used across the backend:
//   key          PackedGroupKey: dtype, element shape, length and spacing
//                (a period, or the hash of a timestamp vector). Arrays that
//                agree on all four can share a packed dataset.
//   family       The name a key spells (packed_dataset_name), e.g.
//                "sts_f64_s_8760_PT1H". The key's first packed dataset is
//                named the family; later ones "<family>__1", "<family>__2", ...
//   growth pool  The packed datasets of one family in bytewise name order.
//                An immediate write takes the first free slot in that order
//                and adds a dataset of growth_slots when none is free (its
//                width bounded by what one add into it rewrites); a
//                deferred block of several arrays adds a dataset sized to
//                the block.
//   slot         A column of a packed dataset, whose axes are [rows, slots,
//                element extents...]: free, or holding one array of the key.
//                max_packed_slots caps how many a dataset has.
//   companion    The dataset "<packed name>_h" beside each packed dataset:
//                one kHashRowBytes row per slot, naming the array in it.
#include <hdf5.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hash/content_hash.hpp"
#include "storage/common/backend.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"
#include "types/period.hpp"
#include "types/saturating.hpp"

namespace kestrelbay::hdf5 {

inline constexpr std::string_view kTimeSeriesGroup = "time_series";
inline constexpr std::string_view kSingleGroup = "single";
inline constexpr std::string_view kTimestampsGroup = "timestamps";

inline constexpr std::string_view kFormatVersionAttr = "data_format_version";
inline constexpr std::string_view kCompressionAttr = "compression";
inline constexpr std::string_view kStorageBackendAttr = "storage_backend";
inline constexpr std::string_view kCatalogGenerationAttr = "catalog_generation";
inline constexpr std::string_view kStorageBackendName = "hdf5";

inline constexpr std::string_view kStandalonePrefix = "arr_";
inline constexpr std::string_view kRegularPrefix = "sts_";
inline constexpr std::string_view kIrregularPrefix = "nsts_";
inline constexpr std::string_view kCompanionSuffix = "_h";
inline constexpr std::string_view kTimestampsPrefix = "tsv_";

// A companion row: the 64 ASCII hexadecimal digits of the hash of the array
// in one column slot, or 64 zero bytes for a free slot.
inline constexpr std::uint64_t kHashRowBytes = 64;

// The most bytes one row of a packed dataset spans across its slots.
inline constexpr std::uint64_t kPackedRowCapBytes = 1'048'576;

// The most column slots a packed dataset of the key has: as many cells as
// fit in kPackedRowCapBytes, and at least one. Writers never make more; a
// reader refuses a dataset or companion that claims more.
std::uint64_t max_packed_slots(const PackedGroupKey& key);

// The slots of the dataset an immediate write adds to a full growth pool
// that has `pool_slots` slots in all, for columns of `column_bytes`.
//
// A chunk holds whole rows, so every add into a dataset decodes and
// re-encodes all of it: its slots times its column bytes. Those bytes are
// bounded by kGrowthRewriteBytes (as many slots as that many bytes of
// columns, at least one), so that a single add costs the same in a pool of
// ten arrays and in one of ten thousand. Below the bound the pool grows
// geometrically, by a quarter of its slots, so that a pool of few arrays
// has few free slots: with whole-row chunks every free column costs its
// bytes in an uncompressed file. The floor keeps short arrays from making a
// dataset, with its few KiB of headers and chunk index, for every one or
// two of them. The result lies within 1 and kMaxGrowthSlots (then capped by
// max_packed_slots).
inline constexpr std::uint64_t kMaxGrowthSlots = 1000;
inline constexpr std::uint64_t kGrowthDivisor = 4;
inline constexpr std::uint64_t kGrowthFloorBytes = 4096;
inline constexpr std::uint64_t kGrowthRewriteBytes = 262'144;
std::uint64_t growth_slots(std::uint64_t pool_slots, std::uint64_t column_bytes);

// The text of a scalar variable-length string attribute of the root group;
// none when it is absent, not scalar, not readable as such a string, or on any
// library failure.
std::optional<std::string> read_root_attr(hid_t file, std::string_view name);
// Creates the attribute (UTF-8 name and value); fails when it exists.
Result<void> write_root_attr(hid_t file, std::string_view name, std::string_view text);
// Deletes the attribute if it exists, then writes it.
Result<void> replace_root_attr(hid_t file, std::string_view name, std::string_view text);

// The family name of a packed key: "sts_f64_s_8760_PT1H",
// "nsts_i64_2x3_5_<64 hex digits>".
std::string packed_dataset_name(Dtype dtype, std::span<const std::uint64_t> element_shape,
                                std::uint64_t length, const Spacing& spacing);
std::string packed_dataset_name(const PackedGroupKey& key);

// What a member name of the `single` group stands for.
struct CompanionName {};
struct StandaloneName {
  ContentHash hash;
};
struct PackedName {
  PackedGroupKey key;
};
using DatasetName = std::variant<CompanionName, StandaloneName, PackedName>;

// Reads a member name of `single`; IntegrityError for a name of no known form.
Result<DatasetName> parse_dataset_name(std::string_view name);

// "none", "deflate:3:shuffle", "deflate:6:noshuffle".
std::string compression_text(CompressionPolicy policy);
// The policy a `compression` attribute spells; the default policy for an
// absent or malformed text. Never fails.
CompressionPolicy parse_compression_attr(const std::optional<std::string>& text);

// Element size times the product of the extents (the element size for an
// empty shape).
std::uint64_t array_byte_len(Dtype dtype, std::span<const std::uint64_t> shape);

}  // namespace kestrelbay::hdf5
