/*
 * Applies box-shaped selections to HDF5 datasets, moving bytes between row-major buffers and the
 * file. Reads and writes first check the selection against the dataset's current extents under the
 * library lock, then choose a route: the library's own transfer, still under the lock, or the
 * direct chunk path, after the lock is released so that the codec does not hold it. Writes also
 * answer whether the caller must close its handles. The checks near the end compare a dataset's
 * stored type, extents and size with what a reader expects, so they belong before the read.
 */
#include "storage/hdf5/region.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "storage/common/backend.hpp"
#include "storage/hdf5/chunks/chunk_io.hpp"
#include "storage/common/backend_support.hpp"
#include "storage/hdf5/h5_handle.hpp"
#include "storage/hdf5/typed_dataset.hpp"
#include "types/text.hpp"

namespace kestrelbay::hdf5 {

// Rows 0..10 of slot 3 with element extents {2} give {0,10}, {3,4}, {0,2}. The column stays an
// axis of width 1, so the selection keeps the dataset's rank, which select_region requires.
RegionSelection column_selection(std::uint64_t start, std::uint64_t end, std::uint64_t column,
                                 std::span<const std::uint64_t> element_extents) {
  RegionSelection s;
  s.reserve(2 + element_extents.size());
  s.push_back({start, end});
  s.push_back({column, column + 1});
  for (auto e : element_extents) s.push_back({0, e});
  return s;
}

RegionSelection row_selection(std::uint64_t start, std::uint64_t end,
                              std::span<const std::uint64_t> further_extents) {
  RegionSelection s;
  s.reserve(1 + further_extents.size());
  s.push_back({start, end});
  for (auto e : further_extents) s.push_back({0, e});
  return s;
}

// The column range is half-open like the rows, so c0 = 0 and c1 = n covers n whole columns.
// Element axes are taken in full.
RegionSelection block_selection(std::uint64_t r0, std::uint64_t r1, std::uint64_t c0,
                                std::uint64_t c1,
                                std::span<const std::uint64_t> element_extents) {
  RegionSelection s;
  s.reserve(2 + element_extents.size());
  s.push_back({r0, r1});
  s.push_back({c0, c1});
  for (auto e : element_extents) s.push_back({0, e});
  return s;
}

namespace {

// The library's failure as IntegrityError; the lock is held by the caller.
CoreError library_failure(std::string_view what) {
  // The text comes from the library's current error state, which a further library call may clear,
  // so call this directly after the failing one.
  return hdf5_error(current_error_description(what));
}

// A dataset's file dataspace with the region selected on it, and the region's
// extents. The caller holds the library lock.
struct SelectedSpace {
  H5Id space;
  std::vector<std::uint64_t> extents;  // of the region, one per axis
  std::uint64_t count = 1;             // elements in the region
  // True for a dataset without axes. It has one element and no box to select, so callers transfer
  // it whole with H5S_ALL.
  bool scalar = false;
};

// Validates the selection before the library sees it, so a bad range becomes an error that names
// the axis. Callers must look at `count` and `scalar` before using `space`, since in those two
// cases it carries no box.
Result<SelectedSpace> select_region(hid_t dataset, const RegionSelection& selection) {
  if (H5Iget_type(dataset) == H5I_ATTR) {
    return fail(hdf5_error("Slicing cannot be used on attribute datasets"));
  }
  SelectedSpace out;
  out.space = H5Id(H5Dget_space(dataset));
  if (!out.space) return fail(library_failure("reading the dataspace failed"));
  const int rank = H5Sget_simple_extent_ndims(out.space.get());
  if (rank < 0) return fail(library_failure("reading the dataspace rank failed"));
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(out.space.get(), dims.data(), nullptr) < 0) {
    return fail(library_failure("reading the dataspace extents failed"));
  }
  // A scalar dataset has rank 0, so the one selection it accepts is the empty one.
  if (selection.size() != dims.size()) {
    return fail(hdf5_error(fmt::format("selection of {} ranges for a dataset of {} axes",
                                       selection.size(), dims.size())));
  }
  out.scalar = rank == 0;
  out.extents.reserve(dims.size());
  std::vector<hsize_t> offset(dims.size()), count(dims.size());
  for (std::size_t axis = 0; axis < dims.size(); ++axis) {
    const auto& r = selection[axis];
    // Equal start and end pass, even at the very end of the axis, and give an empty region. Ruling
    // out start > end keeps the unsigned subtraction below from wrapping.
    if (r.start > r.end || r.end > dims[axis]) {
      return fail(hdf5_error(fmt::format("range {}..{} out of bounds for axis {} of extent {}",
                                         r.start, r.end, axis, dims[axis])));
    }
    offset[axis] = r.start;
    count[axis] = r.end - r.start;
    out.extents.push_back(r.end - r.start);
    // Ranges {0,10}, {3,5}, {0,2} give 10 * 2 * 2 = 40 elements. A single empty range makes the
    // count 0.
    out.count *= r.end - r.start;  // bounded by the dataset's own size
  }
  // Returns before the hyperslab call, so the dataspace keeps its default selection of everything.
  // Transferring an empty region through it would therefore address the whole dataset.
  if (out.scalar || out.count == 0) return out;
  if (H5Sselect_hyperslab(out.space.get(), H5S_SELECT_SET, offset.data(), nullptr,
                          count.data(), nullptr) < 0) {
    return fail(library_failure("selecting the region failed"));
  }
  const hssize_t selected = H5Sget_select_npoints(out.space.get());
  if (selected < 0) return fail(library_failure("counting the selected points failed"));
  if (static_cast<std::uint64_t>(selected) != out.count) {
    return fail(hdf5_error(fmt::format("Selected size mismatch: {} != {} (shouldn't happen)",
                                       out.count, selected)));
  }
  return out;
}

// The chunked form of the dataset when the direct chunk path serves this
// region; the caller holds the library lock.
std::optional<ChunkedForm> direct_form(hid_t dataset, Dtype dtype, const RegionSelection& selection,
                                       bool write) {
  // No value means that the library does the transfer. That happens when direct access is switched
  // off, the dataset has no usable chunked form, a write meets a form that is not writable, or the
  // direct path would not pay for this region.
  if (!direct_chunk_io_enabled()) return std::nullopt;
  auto form = chunked_form(dataset, dtype);
  if (!form || (write && !form->writable) || !direct_pays(*form, selection)) return std::nullopt;
  return form;
}

// The buffer is dense and exactly the region's shape, so the memory space needs no selection of
// its own.
Result<H5Id> memory_space(std::span<const std::uint64_t> shape) {
  std::vector<hsize_t> dims(shape.begin(), shape.end());
  H5Id space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr));
  if (!space) return fail(library_failure("creating the memory dataspace failed"));
  return space;
}

}  // namespace

// Checks the buffer against memory_shape with plain arithmetic first, then checks the shape
// against the dataset under the lock. Nothing is written until both agree.
Result<AfterWrite> write_region(hid_t dataset, Dtype dtype, std::span<const std::uint8_t> bytes,
                                std::span<const std::uint64_t> memory_shape,
                                const RegionSelection& selection) {
  // Counts whole elements: 17 bytes of an 8-byte dtype hold 2.
  const std::uint64_t available = bytes.size() / dtype.size();
  std::uint64_t needed = 1;
  for (auto extent : memory_shape) {
    // Tests by division before multiplying, since a wrapped product could look small enough for
    // the buffer. The check for 0 avoids dividing by it.
    if (extent != 0 && needed > UINT64_MAX / extent) {
      return fail(CoreError::integrity(fmt::format(
          "shape error: the memory shape {} has more elements than 64 bits can count",
          format_shape(memory_shape))));
    }
    needed *= extent;
  }
  // A buffer with more elements than needed is accepted, and its excess is ignored.
  if (needed > available) {
    return fail(CoreError::integrity(
        fmt::format("shape error: the memory shape {} needs {} elements but the data holds {}",
                    format_shape(memory_shape), needed, available)));
  }

  std::optional<ChunkedForm> direct;
  {
    // Declared first and therefore destroyed last, so the dataspace handles below are released
    // while the lock is still held.
    H5Lock lock;
    const FileFailureCheck file(dataset);
    KB_TRY_VOID(file.check());
    auto region = KB_TRY(select_region(dataset, selection));
    // Compares axis by axis and not by count: a buffer of shape {2, 8} for a region of {8, 2} has
    // the same 16 elements but would land transposed.
    if (region.extents.size() != memory_shape.size() ||
        !std::equal(region.extents.begin(), region.extents.end(), memory_shape.begin())) {
      return fail(hdf5_error(fmt::format("Shape mismatch: memory ({}) != destination ({})",
                                         format_shape(memory_shape),
                                         format_shape(region.extents))));
    }
    if (region.count == 0) return AfterWrite::KeepOpen;
    if (region.scalar) {
      if (H5Dwrite(dataset, memory_type(dtype), H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) < 0) {
        return fail(library_failure("writing the dataset failed"));
      }
      KB_TRY_VOID(file.check());
      return AfterWrite::KeepOpen;
    }
    direct = direct_form(dataset, dtype, selection, true);
    if (!direct) {
      auto mem = KB_TRY(memory_space(memory_shape));
      if (H5Dwrite(dataset, memory_type(dtype), mem.get(), region.space.get(), H5P_DEFAULT,
                   bytes.data()) < 0) {
        return fail(library_failure("writing the region failed"));
      }
      // Checked again after the library call, so that a file failure that surfaced during the
      // write is not answered as success.
      KB_TRY_VOID(file.check());
      return AfterWrite::KeepOpen;
    }
  }
  // The codec works outside the library lock.
  KB_TRY_VOID(write_chunked_region(dataset, *direct, selection,
                                   bytes.first(static_cast<std::size_t>(needed) * dtype.size())));
  // Just the direct path can ask for Close; writes through the library leave the caller's handles
  // usable.
  return writes_stale_handles(*direct) ? AfterWrite::Close : AfterWrite::KeepOpen;
}

// Picks one of two routes. If the rows fill whole chunks, write_produced_rows calls the fill
// itself; otherwise the loop below fills one band at a time and hands it to write_region, which
// chooses its own route for each band.
Result<AfterWrite> write_region_by_rows(hid_t dataset, Dtype dtype, const RegionSelection& selection,
                                        std::uint64_t batch_bytes, const RowFill& fill) {
  std::vector<std::uint64_t> extents;
  std::optional<ChunkedForm> direct;
  {
    H5Lock lock;
    // Nothing is produced for a file that broke already.
    KB_TRY_VOID(FileFailureCheck(dataset).check());
    auto region = KB_TRY(select_region(dataset, selection));
    if (region.count == 0) return AfterWrite::KeepOpen;
    if (region.scalar) return fail(hdf5_error("a scalar dataset has no rows"));
    extents = std::move(region.extents);
    direct = direct_form(dataset, dtype, selection, true);
    // A band boundary inside a chunk would leave that chunk incomplete, so such a region gives up
    // the direct form here and takes the loop.
    if (direct && !rows_fill_chunks(*direct, selection)) direct.reset();
  }
  if (direct) {
    KB_TRY_VOID(write_produced_rows(dataset, *direct, selection, batch_bytes, fill));
    return writes_stale_handles(*direct) ? AfterWrite::Close : AfterWrite::KeepOpen;
  }

  // The bytes of one row of the region, not of the dataset. Extents {1000, 50} of 8-byte elements
  // give 400 bytes, so a batch of 100000 bytes makes bands of 250 rows and four passes. A row
  // larger than the batch still goes out, one row per band.
  std::uint64_t row_bytes = dtype.size();
  for (std::size_t a = 1; a < extents.size(); ++a) row_bytes *= extents[a];
  const std::uint64_t band = std::max<std::uint64_t>(1, batch_bytes / std::max<std::uint64_t>(row_bytes, 1));
  std::vector<std::uint8_t> bytes;
  AfterWrite after = AfterWrite::KeepOpen;
  for (std::uint64_t r0 = 0; r0 < extents[0]; r0 += band) {
    const std::uint64_t r1 = std::min(extents[0], r0 + band);
    // The buffer is reused between bands and shrinks for a shorter last one, so `fill` receives
    // exactly the bytes of its rows.
    bytes.resize(static_cast<std::size_t>((r1 - r0) * row_bytes));
    fill(r0, r1, bytes);
    RegionSelection part = selection;
    // `fill` counts rows from the region's start, but the dataset needs absolute ones: for a
    // region starting at row 100, band 250..500 is written to rows 350..600.
    part[0] = {selection[0].start + r0, selection[0].start + r1};
    std::vector<std::uint64_t> shape = extents;
    shape[0] = r1 - r0;
    // A single band that asks for Close decides the answer for the whole call; later bands cannot
    // take it back.
    if (KB_TRY(write_region(dataset, dtype, bytes, shape, part)) == AfterWrite::Close) after = AfterWrite::Close;
  }
  return after;
}

Result<std::vector<std::uint8_t>> read_region(hid_t dataset, Dtype dtype,
                                              const RegionSelection& selection) {
  std::vector<std::uint8_t> out;
  KB_TRY_VOID(read_region_into(dataset, dtype, selection, out));
  return out;
}

// Grows `out` by the region's size and reads straight into the new tail. The failure paths after
// the growth cut it back to its earlier length, so the caller never sees half-read bytes.
Result<void> read_region_into(hid_t dataset, Dtype dtype, const RegionSelection& selection,
                              std::vector<std::uint8_t>& out) {
  const std::size_t first = out.size();
  std::optional<ChunkedForm> direct;
  {
    H5Lock lock;
    auto region = KB_TRY(select_region(dataset, selection));
    // An empty region is a success that appends nothing.
    if (region.count == 0) return {};
    out.resize(first + region.count * dtype.size());
    if (region.scalar) {
      if (H5Dread(dataset, memory_type(dtype), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data() + first) < 0) {
        out.resize(first);
        return fail(library_failure("reading the dataset failed"));
      }
      return {};
    }
    direct = direct_form(dataset, dtype, selection, false);
    if (!direct) {
      auto mem = KB_TRY(memory_space(region.extents));
      if (H5Dread(dataset, memory_type(dtype), mem.get(), region.space.get(), H5P_DEFAULT,
                  out.data() + first) < 0) {
        out.resize(first);
        return fail(library_failure("reading the region failed"));
      }
      return {};
    }
  }
  // The codec works outside the library lock.
  auto read = read_chunked_region(dataset, *direct, selection,
                                  std::span<std::uint8_t>(out).subspan(first));
  // The direct path may have filled part of the tail before it failed, so the tail is dropped here
  // too.
  if (!read) out.resize(first);
  return read;
}

// Reads with H5S_ALL when the library does the work. When the direct path pays, it builds a
// selection of every axis in full and leaves the rest to read_region_into.
Result<std::vector<std::uint8_t>> read_dataset_bytes(hid_t dataset, Dtype dtype) {
  RegionSelection whole;
  {
    H5Lock lock;
    H5Id space(H5Dget_space(dataset));
    if (!space) return fail(library_failure("reading the dataspace failed"));
    const hssize_t count = H5Sget_simple_extent_npoints(space.get());
    if (count < 0) return fail(library_failure("counting the dataset's elements failed"));
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return fail(library_failure("reading the dataspace rank failed"));
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) {
      return fail(library_failure("reading the dataspace extents failed"));
    }
    // Covers a dataset with an axis of extent 0 as well as a null dataspace, which holds no
    // elements either.
    if (count == 0) return std::vector<std::uint8_t>();
    std::optional<ChunkedForm> direct;
    // A scalar has no axes to select, so it skips the direct path and is read by the library
    // below.
    if (rank > 0) {
      for (auto d : dims) whole.push_back({0, d});
      direct = direct_form(dataset, dtype, whole, false);
    }
    if (!direct) {
      std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * dtype.size());
      if (H5Dread(dataset, memory_type(dtype), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) {
        return fail(library_failure("reading the dataset failed"));
      }
      return out;
    }
  }
  std::vector<std::uint8_t> out;
  // The lock was released above, so read_region_into takes it again and checks `whole` against the
  // extents found then.
  KB_TRY_VOID(read_region_into(dataset, dtype, whole, out));
  return out;
}

namespace {

// The dtype of the stored element type (u8 for bool's type); none for a type
// outside the format or one the library cannot report.
std::optional<Dtype> stored_dtype(hid_t dataset) {
  // Bool is not listed because its stored form is u8; `stores` makes that allowance when the types
  // are compared.
  static constexpr Dtype::Value kCandidates[] = {Dtype::F64, Dtype::F32, Dtype::I64,
                                                 Dtype::I32, Dtype::I16, Dtype::I8,
                                                 Dtype::U64, Dtype::U32, Dtype::U16,
                                                 Dtype::U8};
  H5Lock lock;
  H5Id type(H5Dget_type(dataset));
  if (!type) return std::nullopt;
  for (Dtype candidate : kCandidates) {
    // H5Tequal answers a negative value on failure, so testing for more than 0 treats an error as
    // no match.
    if (H5Tequal(type.get(), memory_type(candidate)) > 0) return candidate;
  }
  return std::nullopt;
}

// A missing stored type satisfies nothing. The allowance goes one way: a stored u8 serves a wanted
// bool.
bool stores(std::optional<Dtype> stored, Dtype wanted) {
  return stored && (*stored == wanted || (wanted == Dtype::Bool && *stored == Dtype::U8));
}

std::string stored_text(std::optional<Dtype> stored) {
  return stored ? std::string(stored->name()) : std::string("no element type of the format");
}

// The extents, or the library's failure.
Result<std::vector<std::uint64_t>> read_extents(hid_t dataset) {
  // Unlike dataset_extents, this reports a library failure as an error, so an empty answer here
  // means that the dataset has no axes.
  H5Lock lock;
  H5Id space(H5Dget_space(dataset));
  if (!space) return fail(library_failure("reading the dataspace failed"));
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) return fail(library_failure("reading the dataspace rank failed"));
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) {
    return fail(library_failure("reading the dataspace extents failed"));
  }
  return std::vector<std::uint64_t>(dims.begin(), dims.end());
}

}  // namespace

// A known but different type goes to check_dtype for its error. The missing type is handled here
// because there is no Dtype to pass on.
Result<void> check_stored_dtype(hid_t dataset, const ContentHash& hash, Dtype expected) {
  const std::optional<Dtype> stored = stored_dtype(dataset);
  if (stores(stored, expected)) return {};
  if (!stored) {
    return fail(CoreError::integrity(fmt::format("array {} is stored as {} but the catalog says {}",
                                                 hash_hex(hash), stored_text(stored),
                                                 expected.name())));
  }
  return check_dtype(hash, *stored, expected);
}

Result<std::vector<std::uint64_t>> check_dataset_form(
    hid_t dataset, std::string_view name, Dtype dtype,
    std::optional<std::span<const std::uint64_t>> required) {
  const std::optional<Dtype> stored = stored_dtype(dataset);
  if (!stores(stored, dtype)) {
    return fail(CoreError::integrity(fmt::format("dataset {} stores {} where the format requires {}",
                                                 name, stored_text(stored), dtype.name())));
  }
  auto extents = KB_TRY(read_extents(dataset));
  // With both end iterators given, std::equal compares the lengths too, so a dataset of another
  // rank is refused even when its leading extents agree.
  if (required && !std::equal(extents.begin(), extents.end(), required->begin(), required->end())) {
    return fail(CoreError::integrity(fmt::format("dataset {} has extents {} where the format requires {}",
                                                 name, format_shape(extents),
                                                 format_shape(*required))));
  }
  return extents;
}

Result<void> check_fits_in_memory(std::string_view name, Dtype dtype,
                                  std::span<const std::uint64_t> shape) {
  std::uint64_t count = 1;
  bool overflow = false;
  // Once a product overflows, the short circuit skips the remaining multiplications and the flag
  // stays set. Extents {2^33, 2^33} overflow at the second axis, which the wrapped count alone
  // would not show.
  for (auto extent : shape) overflow = overflow || __builtin_mul_overflow(count, extent, &count);
  if (overflow || !fits_in_memory(count, dtype.size())) {
    return fail(CoreError::integrity(fmt::format(
        "dataset {} claims extents {} of {}, more than this machine's {} bytes of memory", name,
        format_shape(shape), dtype.name(), memory_ceiling_bytes())));
  }
  return {};
}

// An empty result stands for a scalar dataset as well as for a failed query, so a caller that must
// tell them apart cannot use this.
std::vector<std::uint64_t> dataset_extents(hid_t dataset) {
  H5Lock lock;
  H5Id space(H5Dget_space(dataset));
  if (!space) return {};
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank <= 0) return {};
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0) return {};
  return {dims.begin(), dims.end()};
}

}  // namespace kestrelbay::hdf5
