// Creating and opening array files, rebuilding the index from the file, and
// the operations that carry the file's properties.
#include <fmt/format.h>

#include <algorithm>

#include "log/log.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/journal/rollback_journal.hpp"
#include "storage/hdf5/layout.hpp"
#include "storage/hdf5/region.hpp"
#include "text/utf8.hpp"
#include "types/text.hpp"
#include "version/format_version.hpp"

namespace kestrelbay {

using namespace hdf5;

namespace {

// Shared by Hdf5Backend::open and stamp_catalog_generation. The journal is settled before H5Fopen
// so that the library never starts from a half-written state; with read_only the same step runs
// and is told that it may not write.
Result<H5Id> open_file(const std::string& path, bool read_only) {
  // Rolled back (or refused) here so the failure keeps its own kind; the
  // driver settles again under the file's lock at the library's open.
  KB_TRY_VOID(settle_rollback_journal(path, read_only));
  auto fapl = KB_TRY(journaled_file_access());
  return h5_make(
      [&] { return H5Fopen(path.c_str(), read_only ? H5F_ACC_RDONLY : H5F_ACC_RDWR, fapl.get()); },
      "opening the file failed");
}

// Copies the name into a std::string because a string_view need not end in a null byte, which the
// C call relies on.
Result<H5Id> create_group(hid_t parent, std::string_view name) {
  const std::string link(name);
  return h5_make(
      [&] { return H5Gcreate2(parent, link.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT); },
      "creating a group failed");
}

// `child` is a group directly under kTimeSeriesGroup. The handle returned is independent of any
// handle on that parent, so none has to be kept open.
Result<H5Id> open_group(hid_t file, std::string_view child) {
  const std::string path = fmt::format("{}/{}", kTimeSeriesGroup, child);
  return h5_make([&] { return H5Gopen2(file, path.c_str(), H5P_DEFAULT); },
                 "opening a group failed");
}

// The link names of a group's members, in the library's native order.
// One pass over the group's links: asking for the names one index at a
// time walks a symbol table from its start for each, which costs the square
// of the members in a store of many datasets.
Result<std::vector<std::string>> member_names(hid_t group) {
  // These library calls are made directly rather than through h5_make, so the lock is taken here.
  // It spans the count, the walk and the reading of the error text, which belongs to the call that
  // just failed.
  H5Lock lock;
  H5G_info_t info;
  if (H5Gget_info(group, &info) < 0) {
    return fail(hdf5_error(current_error_description("reading a group failed")));
  }
  std::vector<std::string> names;
  names.reserve(info.nlinks);
#if H5_VERSION_GE(1, 12, 0)
  using LinkInfo = H5L_info2_t;
#else
  using LinkInfo = H5L_info_t;
#endif
  // Nothing may be thrown through the library: a failed allocation stops
  // the walk as a failure.
  auto collect = [](hid_t, const char* name, const LinkInfo*, void* data) noexcept -> herr_t {
    try {
      static_cast<std::vector<std::string>*>(data)->emplace_back(name);
      return 0;
    } catch (...) {
      return -1;
    }
  };
  // Starts the walk at the first link. The library moves this on as it goes, and a walk that stops
  // early discards the names gathered so far, so a caller gets the full list or an error.
  hsize_t next = 0;
#if H5_VERSION_GE(1, 12, 0)
  const herr_t walked = H5Literate2(group, H5_INDEX_NAME, H5_ITER_NATIVE, &next, collect, &names);
#else
  const herr_t walked = H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, &next, collect, &names);
#endif
  if (walked < 0) {
    return fail(hdf5_error(current_error_description("reading a member name failed")));
  }
  return names;
}

}  // namespace

// A destructor cannot return the failure, so it only reaches the log. A caller that must know
// whether the close succeeded calls close itself first.
Hdf5Backend::~Hdf5Backend() {
  if (Result<void> closed = close(); !closed) {
    KB_WARN(kHdf5LogTarget, "closing the array file failed; its journal rolls it back to its last commit at the next open",
            {"error", closed.error().message()});
  }
}

// Releases the handles into the file before the file: under HDF5's default close degree, an object
// still open keeps the file open after H5Fclose. The outcome of close_file is kept and returned
// after the library's memory is collected, so that step cannot hide a failure.
Result<void> Hdf5Backend::close() {
  std::lock_guard guard(mutex_);
  dataset_cache_.clear();
  timestamps_group_.reset();
  single_.reset();
  Result<void> closed = close_file(file_);
  // The library keeps what it freed in free lists of its own.
  {
    H5Lock lock;
    (void)H5garbage_collect();
  }
  return closed;
}

// Empties everything derived from the file's content, together: index entries point at keys of
// packed_, so neither may outlive the other. Arrays still pending are dropped too. Handles, the
// format version and the compression stay. The caller holds mutex_.
void Hdf5Backend::clear_tables_locked() {
  index_ = HashIndex<ArrayLocation>();
  packed_.clear();
  uncommitted_datasets_.clear();
  pools_.clear();
  standalone_.clear();
  pending_.clear();
  pending_bytes_ = 0;
  timestamp_index_.clear();
  verified_.clear();
  bulk_plans_.clear();
  decoded_.clear();
  chunks_.clear();
  note_index_changed();
}

// Turns the backend into a read-only view of the last commit. read_only_ is set before the first
// step that can fail, so writes are refused even when the reopening stops halfway. The handles go
// first because they belong to the file being replaced, and the tables are emptied first because
// rebuild_index_locked only adds to them.
Result<void> Hdf5Backend::reopen_last_commit_locked() {
  clear_tables_locked();
  dataset_cache_.clear();
  timestamps_group_.reset();
  single_.reset();
  read_only_ = true;
  needs_restamp_ = false;
  file_ = KB_TRY(reopen_last_commit(file_));
  single_ = KB_TRY(open_group(file_.get(), kSingleGroup));
  timestamps_group_ = KB_TRY(open_group(file_.get(), kTimestampsGroup));
  return rebuild_index_locked();
}

// The first call to see the journal's failure also performs the switch to the last commit; later
// calls return the stored answer without reopening again. While the journal reports no failure,
// this changes nothing.
std::optional<WriteFailure> Hdf5Backend::write_failure() {
  std::lock_guard guard(mutex_);
  if (write_failure_) return write_failure_;
  if (!journal_ || !journal_->failure()) return std::nullopt;
  // The cause is copied before the reopening replaces the file it came from.
  write_failure_ = WriteFailure{*journal_->failure(), std::nullopt};
  Result<void> reopened = reopen_last_commit_locked();
  if (!reopened) {
    // A rebuild that failed midway may have filled part of the tables. Emptied, they make lookups
    // answer not found instead of serving a partial index.
    clear_tables_locked();
    write_failure_->unreadable = reopened.error();
  }
  KB_WARN(kHdf5LogTarget,
          "a write or sync of the array file failed: it takes no more writes, and reads answer its "
          "last commit until the store is closed and reopened",
          {"error", write_failure_->cause.message()},
          {"reads", reopened ? std::string("last commit") : reopened.error().message()});
  return write_failure_;
}

// H5F_ACC_EXCL makes an existing file an error instead of truncating it. The version, compression
// and backend name are written as root attributes, and over_open_file reads the first two back.
// The new backend's tables start empty, so no index rebuild is needed.
Result<std::unique_ptr<Hdf5Backend>> Hdf5Backend::create(const std::string& path,
                                                         CompressionPolicy compression) {
  auto fapl = KB_TRY(journaled_file_access());
  auto file = KB_TRY(h5_make(
      [&] { return H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl.get()); },
      "creating the file failed"));
  const CloseFileOnExit close_on_failure(file);
  KB_TRY_VOID(write_root_attr(file.get(), kFormatVersionAttr, DATA_FORMAT_VERSION));
  KB_TRY_VOID(write_root_attr(file.get(), kCompressionAttr, compression_text(compression)));
  KB_TRY_VOID(write_root_attr(file.get(), kStorageBackendAttr, kStorageBackendName));
  auto time_series = KB_TRY(create_group(file.get(), kTimeSeriesGroup));
  auto single = KB_TRY(create_group(time_series.get(), kSingleGroup));
  auto timestamps = KB_TRY(create_group(time_series.get(), kTimestampsGroup));
  time_series.reset();

  std::unique_ptr<Hdf5Backend> backend(new Hdf5Backend());
  // Taken while `file` still owns the id; the next line moves it away.
  backend->journal_ = journaled_file_of(file.get());
  backend->file_ = std::move(file);
  backend->single_ = std::move(single);
  backend->timestamps_group_ = std::move(timestamps);
  backend->format_version_ = std::string(DATA_FORMAT_VERSION);
  backend->compression_ = compression;
  return backend;
}

Result<std::unique_ptr<Hdf5Backend>> Hdf5Backend::open(const std::string& path,
                                                       bool read_only) {
  return over_open_file(KB_TRY(open_file(path, read_only)), read_only);
}

// Takes a file that is already open and checks it before building a backend on it. A missing
// version attribute is passed on as "unspecified", and check_format_version decides whether that
// is refused or needs a new stamp.
Result<std::unique_ptr<Hdf5Backend>> Hdf5Backend::over_open_file(H5Id file, bool read_only) {
  const CloseFileOnExit close_on_failure(file);
  const std::string version =
      read_root_attr(file.get(), kFormatVersionAttr).value_or("unspecified");
  const bool restamp = KB_TRY(check_format_version(version, read_only));
  const CompressionPolicy compression =
      parse_compression_attr(read_root_attr(file.get(), kCompressionAttr));
  auto single = KB_TRY(open_group(file.get(), kSingleGroup));
  auto timestamps = KB_TRY(open_group(file.get(), kTimestampsGroup));
  // The library writes the file as it opens it for writing (its superblock),
  // and hears nothing of a failed write (journal_driver.hpp): a file broken
  // by its own open is not handed out.
  if (!read_only) KB_TRY_VOID(FileFailureCheck(file.get()).check());

  std::unique_ptr<Hdf5Backend> backend(new Hdf5Backend());
  backend->journal_ = journaled_file_of(file.get());
  backend->file_ = std::move(file);
  backend->single_ = std::move(single);
  backend->timestamps_group_ = std::move(timestamps);
  // The file's own version, even when a restamp is due; stamp_data_format_version replaces it once
  // the new one is committed.
  backend->format_version_ = version;
  backend->compression_ = compression;
  backend->read_only_ = read_only;
  backend->needs_restamp_ = restamp;
  {
    KB_SPAN(span, log::Level::Info, kHdf5LogTarget, "rebuild_index");
    // The inner scope matters: if the rebuild fails, the guard is released before `backend` is
    // destroyed, whose destructor calls close and takes this same mutex.
    std::lock_guard guard(backend->mutex_);
    KB_TRY_VOID(backend->rebuild_index_locked());
  }
  return backend;
}

// Expects empty tables: run twice over filled ones, it would repeat names in the pools and count
// their slots double. Standalone datasets are indexed from their names alone, packed ones from the
// hash rows of their companion. The caller holds mutex_.
Result<void> Hdf5Backend::rebuild_index_locked() {
  const auto names = KB_TRY(member_names(single_.get()));
  for (const std::string& name : names) {
    auto parsed = KB_TRY(parse_dataset_name(name));
    if (auto* standalone = std::get_if<StandaloneName>(&parsed)) {
      standalone_.insert(name);
      index_.insert_or_assign(standalone->hash, StandaloneLocation{name});
      note_index_changed();
      continue;
    }
    auto* packed = std::get_if<PackedName>(&parsed);
    if (packed == nullptr) continue;  // a companion, read with its dataset

    const std::string companion = name + std::string(kCompanionSuffix);
    auto dataset = h5_try([&] { return H5Id(H5Dopen2(single_.get(), companion.c_str(), H5P_DEFAULT)); });
    if (!dataset) {
      return fail(CoreError::integrity(fmt::format("missing hash dataset {}", companion)));
    }
    // Bounded before it is read: one row per slot, as many as a writer makes.
    const auto extents = KB_TRY(check_dataset_form(dataset.get(), companion, Dtype::U8, std::nullopt));
    const std::uint64_t most = max_packed_slots(packed->key);
    if (extents.size() != 2 || extents[1] != kHashRowBytes || extents[0] > most) {
      return fail(CoreError::integrity(fmt::format(
          "dataset {} has extents {} where the format requires [slots, {}] with at most {} slots",
          companion, format_shape(extents), kHashRowBytes, most)));
    }
    const auto rows = KB_TRY(read_dataset_bytes(dataset.get(), Dtype::U8));
    // The record's key, which the index entries point at, exists before them.
    const std::string* key = &packed_.try_emplace(name).first->first;
    PackedDataset record;
    record.hash_dataset = companion;
    record.dtype = packed->key.dtype;
    record.rows = packed->key.length;
    record.element_shape = packed->key.element_shape;
    const std::size_t slots = rows.size() / kHashRowBytes;
    record.slots.resize(slots);
    index_.reserve(index_.size() + slots);
    bool any_free = false;
    for (std::size_t k = 0; k < slots; ++k) {
      std::span<const std::uint8_t> row(rows.data() + kHashRowBytes * k, kHashRowBytes);
      // A zero first byte marks a free slot, whose entry in slots stays empty. free_from keeps the
      // lowest one: with rows used, free, used, free it becomes 1, and the later free row 3 does
      // not move it.
      if (row[0] == 0) {
        if (!any_free) record.free_from = k;
        any_free = true;
        continue;
      }
      const std::string_view text(reinterpret_cast<const char*>(row.data()), row.size());
      // Plain digits, as a writer leaves them, are ASCII: only another row
      // needs the text checks, in their order.
      std::optional<ContentHash> hash = hash_from_hex_digits(text);
      if (!hash) {
        if (!text::is_valid_utf8(text)) {
          return fail(CoreError::integrity(fmt::format("bad hash row {} in {}", k, companion)));
        }
        hash = KB_TRY(parse_hash_hex(text));
      }
      record.slots[k] = *hash;
      index_.insert_or_assign(*hash, PackedLocation{key, k});
      note_index_changed();
    }
    if (!any_free) record.free_from = slots;
    // Read before the record is moved from on the next line.
    const std::uint64_t width = record.slots.size();
    // Assigns into the entry made above, so its key stays where it is and the index entries'
    // pointers to it remain valid.
    packed_.insert_or_assign(name, std::move(record));
    note_index_changed();

    const std::string family = packed_dataset_name(packed->key);
    // Datasets whose keys give the same name share a pool. `open` lists those with a free slot,
    // while `slots` counts used and free alike: datasets of 4 and 10 slots make 14.
    auto [pool, inserted] = pools_.try_emplace(family);
    if (inserted) pool->second.key = packed->key;
    pool->second.names.push_back(name);
    if (any_free) pool->second.open.insert(name);
    pool->second.slots += width;
  }
  // The walk gives names in the library's native order, which need not be sorted.
  for (auto& [family, pool] : pools_) std::sort(pool.names.begin(), pool.names.end());

  const auto vectors = KB_TRY(member_names(timestamps_group_.get()));
  for (const std::string& name : vectors) {
    if (name.size() <= 3 || !name.starts_with(kTimestampsPrefix)) {
      return fail(CoreError::integrity(
          fmt::format("unexpected object {} in the {} group", name, kTimestampsGroup)));
    }
    // The rest of the name must parse as a hash; one bad name fails the whole open.
    auto hash = KB_TRY(parse_hash_hex(std::string_view(name).substr(kTimestampsPrefix.size())));
    timestamp_index_.insert(hash);
  }
  return {};
}

std::optional<std::string> Hdf5Backend::read_catalog_generation() {
  std::lock_guard guard(mutex_);
  return read_root_attr(file_.get(), kCatalogGenerationAttr);
}

// Replaces the attribute without committing, unlike stamp_catalog_generation.
Result<void> Hdf5Backend::write_catalog_generation(std::string_view generation) {
  std::lock_guard guard(mutex_);
  if (read_only_) return fail(CoreError::read_only());
  return replace_root_attr(file_.get(), kCatalogGenerationAttr, generation);
}

std::optional<std::string> Hdf5Backend::stored_format_version() {
  std::lock_guard guard(mutex_);
  return format_version_;
}

bool Hdf5Backend::needs_version_stamp() {
  std::lock_guard guard(mutex_);
  return needs_restamp_;
}

// A store that needs no stamp succeeds even when read-only, since that check comes first. The
// members change only after the commit, so a failure leaves needs_restamp_ set and the call can be
// repeated.
Result<void> Hdf5Backend::stamp_data_format_version() {
  std::lock_guard guard(mutex_);
  if (!needs_restamp_) return {};
  if (read_only_) return fail(CoreError::read_only());
  KB_TRY_VOID(replace_root_attr(file_.get(), kFormatVersionAttr, DATA_FORMAT_VERSION));
  KB_TRY_VOID(commit_file(file_.get()));
  // The commit covers the whole file, not just the attribute, so datasets waiting for one are now
  // committed as well.
  uncommitted_datasets_.clear();
  format_version_ = std::string(DATA_FORMAT_VERSION);
  needs_restamp_ = false;
  return {};
}

CompressionPolicy Hdf5Backend::compression() {
  std::lock_guard guard(mutex_);
  return compression_;
}

// Works on a path without building a backend or its index. If stamping or committing fails, that
// error is returned and the close's result is ignored; otherwise a failed close fails the call.
Result<void> stamp_catalog_generation(const std::string& path, std::string_view generation) {
  auto file = KB_TRY(open_file(path, false));
  Result<void> stamped = replace_root_attr(file.get(), kCatalogGenerationAttr, generation);
  if (stamped) stamped = commit_file(file.get());
  if (!stamped) {
    (void)close_file(file);
    return stamped;
  }
  return close_file(file);
}

}  // namespace kestrelbay
