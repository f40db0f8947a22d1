/*
 * Turns a dtype, extents and an optional chunk shape into an HDF5 dataset, leaving the data itself
 * for the caller to write. create_typed_dataset builds a dataspace and a creation property list,
 * settles layout and filters on that list, and then creates the link under the parent. A given
 * chunk is validated first, and each requested filter must be able to encode before it is added.
 * The handles are owned by H5Id values, so an early return on error releases them.
 */
#include "storage/hdf5/typed_dataset.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "types/saturating.hpp"
#include "types/text.hpp"

namespace kestrelbay::hdf5 {

hid_t memory_type(Dtype dtype) {
  switch (dtype) {
    case Dtype::F64: return H5T_NATIVE_DOUBLE;
    case Dtype::F32: return H5T_NATIVE_FLOAT;
    case Dtype::I64: return H5T_NATIVE_INT64;
    case Dtype::I32: return H5T_NATIVE_INT32;
    case Dtype::U64: return H5T_NATIVE_UINT64;
    // Bool and U8 share one HDF5 type, so the stored element type alone cannot tell them apart.
    case Dtype::Bool: return H5T_NATIVE_UINT8;
    case Dtype::I16: return H5T_NATIVE_INT16;
    case Dtype::I8: return H5T_NATIVE_INT8;
    case Dtype::U32: return H5T_NATIVE_UINT32;
    case Dtype::U16: return H5T_NATIVE_UINT16;
    case Dtype::U8: return H5T_NATIVE_UINT8;
  }
  // Reached when the value matches no enumerator above; it keeps the function defined for such
  // input.
  return H5T_NATIVE_UINT8;
}

namespace {

Result<void> require_encoder(H5Z_filter_t filter, std::string_view name) {
  H5Lock lock;
  unsigned flags = 0;
  // HDF5 can be built with a filter that decodes but does not encode. Such a filter counts as
  // available, so the encode flag has to be tested as well, or the failure would surface later
  // than here.
  if (H5Zfilter_avail(filter) <= 0 || H5Zget_filter_info(filter, &flags) < 0 ||
      (flags & H5Z_FILTER_CONFIG_ENCODE_ENABLED) == 0) {
    return fail(hdf5_error(fmt::format("Filter not available: {}", name)));
  }
  return {};
}

// The checks the library would make less legibly, with fixed descriptions.
Result<void> check_chunk(std::span<const std::uint64_t> dims,
                         std::span<const std::uint64_t> chunk) {
  // The rank is settled first because the loop at the end indexes chunk and dims with the same i.
  if (dims.empty()) return fail(hdf5_error("Chunking cannot be enabled for 0-dim datasets"));
  if (chunk.size() != dims.size()) {
    return fail(hdf5_error(
        fmt::format("Expected chunk ndim {}, got {}", dims.size(), chunk.size())));
  }
  for (auto extent : chunk) {
    if (extent == 0) {
      return fail(hdf5_error(
          fmt::format("All chunk dimensions must be positive, got {}", format_shape(chunk))));
    }
  }
  bool holds_elements = true;
  for (auto extent : dims) holds_elements = holds_elements && extent != 0;
  // A dataset with no elements is left to the library's own judgement.
  if (!holds_elements) return {};
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // Dims {100, 24} accept the chunk {100, 24} but refuse {128, 24}, since the extents are fixed
    // and 128 exceeds 100.
    if (chunk[i] > dims[i]) {
      return fail(hdf5_error(fmt::format("Chunk dimensions ({}) exceed data shape ({})",
                                         format_shape(chunk), format_shape(dims))));
    }
  }
  return {};
}

}  // namespace

Result<H5Id> create_typed_dataset(hid_t parent, std::string_view name, Dtype dtype,
                                  std::span<const std::uint64_t> dims,
                                  std::optional<std::span<const std::uint64_t>> chunk,
                                  CompressionPolicy policy) {
  // Saturating: only the comparison with the compact limit uses it.
  const std::uint64_t total = saturating_product(dims, dtype.size());

  std::vector<hsize_t> extents(dims.begin(), dims.end());
  auto space = KB_TRY(h5_make(
      [&] {
        // H5Screate_simple gets the same extents as current and maximum size, so the dataset
        // cannot be extended later.
        return extents.empty() ? H5Screate(H5S_SCALAR)
                               : H5Screate_simple(static_cast<int>(extents.size()),
                                                  extents.data(), extents.data());
      },
      "creating a dataspace failed"));
  auto dcpl = KB_TRY(h5_make([] { return H5Pcreate(H5P_DATASET_CREATE); },
                             "creating a property list failed"));
  KB_TRY(h5_call([&] { return H5Pset_obj_track_times(dcpl.get(), 0); },
                 "switching time tracking off failed"));

  if (chunk) {
    // Must precede H5Pset_chunk so that callers see the descriptions from check_chunk instead of
    // the library's.
    KB_TRY_VOID(check_chunk(dims, *chunk));
    std::vector<hsize_t> chunk_extents(chunk->begin(), chunk->end());
    KB_TRY(h5_call(
        [&] {
          return H5Pset_chunk(dcpl.get(), static_cast<int>(chunk_extents.size()),
                              chunk_extents.data());
        },
        "setting the chunk shape failed"));
    if (policy.kind != CompressionPolicy::kNone) {
      // HDF5 applies filters in the order they are added when writing. Shuffle has to come first,
      // because it groups bytes of equal significance and so gives deflate longer runs to
      // compress.
      if (policy.kind == CompressionPolicy::kDeflateShuffle) {
        KB_TRY_VOID(require_encoder(H5Z_FILTER_SHUFFLE, "shuffle"));
        KB_TRY(h5_call([&] { return H5Pset_shuffle(dcpl.get()); }, "adding shuffle failed"));
      }
      KB_TRY_VOID(require_encoder(H5Z_FILTER_DEFLATE, "deflate"));
      KB_TRY(h5_call([&] { return H5Pset_deflate(dcpl.get(), policy.level); },
                     "adding deflate failed"));
    }
  } else if (total - 1 < COMPACT_LIMIT_BYTES) {  // 0 wraps around: contiguous
    // A total of 57,344 gives 57,343 and is compact, while 57,345 is not. Where this branch is
    // skipped, the list keeps HDF5's default layout, which is contiguous.
    KB_TRY(h5_call([&] { return H5Pset_layout(dcpl.get(), H5D_COMPACT); },
                   "setting the compact layout failed"));
  }

  // A string_view need not end in a null character, which the C call requires.
  std::string link(name);
  return h5_make(
      [&] {
        // The in-memory type also serves as the stored type, so values are written in the byte
        // order of the machine that creates the file.
        return H5Dcreate2(parent, link.c_str(), memory_type(dtype), space.get(), H5P_DEFAULT,
                          dcpl.get(), H5P_DEFAULT);
      },
      "creating a dataset failed");
}

}  // namespace kestrelbay::hdf5
