#include "storage/hdf5/journal/journal_driver.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <H5FDpublic.h>
#if H5_VERSION_GE(1, 13, 0)
#include <H5FDdevelop.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "storage/hdf5/dataset_handles.hpp"
#include "storage/hdf5/journal/rollback_journal.hpp"
#include "types/disk_failure.hpp"

namespace kestrelbay::hdf5 {

namespace {

constexpr std::string_view kLogTarget = "kestrelbay_core::storage::hdf5";

// Every open of an array file enlarges the raw-data chunk cache.
constexpr std::size_t kChunkCacheSlots = 8209;
constexpr std::size_t kChunkCacheBytes = kFileChunkCacheBytes;
constexpr double kChunkCachePreemption = 0.75;

constexpr haddr_t kMaxAddress = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;

// Where close_file learns what failed while the library closed a file.
struct CloseReport {
  std::optional<CoreError> failure;
  void note(CoreError error) {
    if (!failure) failure = std::move(error);
  }
};

// The driver's file: the library's public part first, as the library
// requires. It owns what the callbacks use, so that a callback the library
// makes after the store let go of the file (its exit-time cleanup) finds
// everything still there.
struct DriverFile {
  H5FD_t pub;
  std::shared_ptr<JournaledFile> file;
  haddr_t eoa = 0;
  // Reads the file's last commit (JournaledFile::read_committed) and writes
  // nothing: a broken file, reopened for reads.
  bool last_commit = false;
  // Being closed by close_file, which learns here what failed meanwhile.
  std::shared_ptr<CloseReport> closing;
  // The close leaves the JournaledFile open, to be reopened at its last
  // commit.
  bool keep_open = false;
};

DriverFile* as_driver_file(H5FD_t* file) { return reinterpret_cast<DriverFile*>(file); }
const DriverFile* as_driver_file(const H5FD_t* file) {
  return reinterpret_cast<const DriverFile*>(file);
}

// Puts a failure on the library's error stack, where h5_call finds it.
void push_error(const char* function, hid_t minor, const std::string& text) {
  H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s",
           text.c_str());
}

// A write or truncation that failed: the file is broken (nothing more of it
// changes on disk, no commit succeeds) and keeps the change in memory, so
// the library's view stays whole. The library is told nothing: its metadata
// cache does not recover from a failed flush (1.10 leaves its flush state
// half set, after which every flush fails, the close's too, so the file can
// never be closed and the library's exit-time cleanup crashes on it). The
// store learns of the failure from the next commit point and from
// write_failure(). Any other refusal is the library's failure (-1).
herr_t changed(DriverFile* file, const char* function, hid_t minor, Result<void> outcome) {
  if (outcome) return 0;
  if (!file->file->failure()) {
    push_driver_failure(function, minor, outcome.error());
    return -1;
  }
  if (file->closing) file->closing->note(std::move(outcome).error());
  return 0;
}

// The file that driver_open adopts in place of opening one, on this thread:
// a broken file, reopened at its last commit.
thread_local std::shared_ptr<JournaledFile> adopted_file;

bool overflows(haddr_t address, size_t size) {
  return address == HADDR_UNDEF || address > kMaxAddress || size > kMaxAddress - address;
}

H5FD_t* driver_open(const char* name, unsigned flags, hid_t /*fapl*/, haddr_t maxaddr) {
  if (name == nullptr || *name == '\0' || maxaddr == 0 || maxaddr == HADDR_UNDEF ||
      maxaddr > kMaxAddress) {
    push_error(__func__, H5E_BADVALUE, "bad file name or address space");
    return nullptr;
  }
  const std::string path(name);
  const bool writable = (flags & H5F_ACC_RDWR) != 0;
  if (adopted_file && adopted_file->path() == path) {
    if (writable) {
      push_error(__func__, H5E_CANTOPENFILE, "a file's last commit opens read-only");
      return nullptr;
    }
    auto* file = new DriverFile();
    std::memset(&file->pub, 0, sizeof(file->pub));
    file->file = std::exchange(adopted_file, nullptr);
    file->last_commit = true;
    return &file->pub;
  }
  int open_flags = writable ? O_RDWR : O_RDONLY;
  if (flags & H5F_ACC_TRUNC) open_flags |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) open_flags |= O_CREAT;
  if (flags & H5F_ACC_EXCL) open_flags |= O_EXCL;
  // Takes the file's lock and settles its journal under it. A failure is
  // the library's failure to open ("hdf5: ..."): the store settles the
  // journal itself first, so that its refusals keep their kind. A disk that
  // fails the open or the removal of a stale journal is the I/O error it is
  // (push_driver_failure keeps it through the library), not a damaged file.
  auto opened = JournaledFile::open(path, open_flags);
  if (!opened) {
    const auto* io = opened.error().get_if<error::Io>();
    if (io != nullptr && is_disk_failure(io->failure.code)) {
      push_driver_failure(__func__, H5E_CANTOPENFILE, opened.error());
    } else {
      push_error(__func__, H5E_CANTOPENFILE, opened.error().message());
    }
    return nullptr;
  }
  auto* file = new DriverFile();
  std::memset(&file->pub, 0, sizeof(file->pub));
  file->file = std::move(*opened);
  return &file->pub;
}

// Never fails: the library has torn the file down by the time it calls
// this, and a failure would leave it in its tables to be closed again at
// exit. A failure goes to close_file's report, or to a WARN event.
herr_t driver_close(H5FD_t* handle) {
  std::unique_ptr<DriverFile> file(as_driver_file(handle));
  if (file->keep_open) return 0;
  if (Result<void> closed = file->file->close(); !closed) {
    if (file->closing) {
      file->closing->note(std::move(closed).error());
    } else {
      KB_WARN(kLogTarget, "closing an array file failed", {"path", file->file->path()},
              {"error", closed.error().message()});
    }
  }
  return 0;
}

// The library shares an open file with a later open that compares equal to
// it. A file opened in another process (a child made by fork inherits its
// parent's) never does: it holds the parent's descriptors, lock and view of
// the file as of the fork, and writes nothing, so the child's own open must
// be one of its own.
int driver_cmp(const H5FD_t* a, const H5FD_t* b) {
  const JournaledFile& x = *as_driver_file(a)->file;
  const JournaledFile& y = *as_driver_file(b)->file;
  if (x.device() != y.device()) return x.device() < y.device() ? -1 : 1;
  if (x.inode() != y.inode()) return x.inode() < y.inode() ? -1 : 1;
  if (x.opener() != y.opener()) return x.opener() < y.opener() ? -1 : 1;
  return 0;
}

herr_t driver_query(const H5FD_t* /*file*/, unsigned long* flags) {
  if (flags != nullptr) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA |
             H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA;
#ifdef H5FD_FEAT_DEFAULT_VFD_COMPATIBLE
    *flags |= H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
#endif
  }
  return 0;
}

haddr_t driver_get_eoa(const H5FD_t* file, H5FD_mem_t /*type*/) {
  return as_driver_file(file)->eoa;
}

herr_t driver_set_eoa(H5FD_t* file, H5FD_mem_t /*type*/, haddr_t address) {
  if (address > kMaxAddress) {
    push_error(__func__, H5E_OVERFLOW, "address overflow");
    return -1;
  }
  as_driver_file(file)->eoa = address;
  return 0;
}

haddr_t driver_get_eof(const H5FD_t* handle, H5FD_mem_t /*type*/) {
  const DriverFile* file = as_driver_file(handle);
  return static_cast<haddr_t>(file->last_commit ? file->file->committed_size() : file->file->size());
}

herr_t driver_get_handle(H5FD_t* file, hid_t /*fapl*/, void** handle) {
  if (handle == nullptr) return -1;
  *handle = as_driver_file(file);
  return 0;
}

thread_local RawReadDeferral* armed_deferral = nullptr;

}  // namespace

struct DeferralAccess {
  // Records a raw read for the armed deferral of this thread instead of
  // doing it; false when the read is to be done now.
  static bool take(const DriverFile& driver, H5FD_mem_t type, haddr_t address, size_t size) {
    RawReadDeferral* deferral = armed_deferral;
    const JournaledFile& file = *driver.file;
    if (deferral == nullptr || deferral->deferred_ || type != H5FD_MEM_DRAW || size != deferral->size_ ||
        driver.last_commit || !file.file_holds(address, size)) {
      return false;
    }
    deferral->deferred_ = DeferredRead{&file, address, size};
    return true;
  }
};

namespace {

herr_t driver_read(H5FD_t* handle, H5FD_mem_t type, hid_t /*dxpl*/, haddr_t address,
                   size_t size, void* buffer) {
  DriverFile* file = as_driver_file(handle);
  if (overflows(address, size) || address + size > file->eoa) {
    push_error(__func__, H5E_OVERFLOW, fmt::format("read past the end of the allocated space "
                                                   "(address {}, size {})", address, size));
    return -1;
  }
  if (DeferralAccess::take(*file, type, address, size)) return 0;
  const std::span out(static_cast<std::uint8_t*>(buffer), size);
  auto read = file->last_commit ? file->file->read_committed(address, out) : file->file->read(address, out);
  if (!read) {
    push_driver_failure(__func__, H5E_READERROR, read.error());
    return -1;
  }
  return 0;
}

herr_t driver_write(H5FD_t* handle, H5FD_mem_t /*type*/, hid_t /*dxpl*/, haddr_t address,
                    size_t size, const void* buffer) {
  DriverFile* file = as_driver_file(handle);
  if (overflows(address, size) || address + size > file->eoa) {
    push_error(__func__, H5E_OVERFLOW, fmt::format("write past the end of the allocated space "
                                                   "(address {}, size {})", address, size));
    return -1;
  }
  if (file->last_commit) {
    push_error(__func__, H5E_WRITEERROR, "a file's last commit is only read");
    return -1;
  }
  return changed(file, __func__, H5E_WRITEERROR,
                 file->file->write(address, std::span(static_cast<const std::uint8_t*>(buffer), size)));
}

herr_t driver_flush(H5FD_t* /*file*/, hid_t /*dxpl*/, hbool_t /*closing*/) {
  // Commit points are explicit (commit_file, close): a library flush may
  // happen while the file is between two of them.
  return 0;
}

herr_t driver_truncate(H5FD_t* handle, hid_t /*dxpl*/, hbool_t /*closing*/) {
  DriverFile* file = as_driver_file(handle);
  if (file->last_commit || !file->file->writable()) return 0;
  if (file->eoa == file->file->size()) return 0;
  return changed(file, __func__, H5E_SEEKERROR, file->file->truncate(file->eoa));
}

// The process's lock of the file, which the JournaledFile refers to from
// its open to its close, stands whatever the library's locking settings; the
// library's lock and unlock calls leave it as it is.
herr_t driver_lock(H5FD_t* /*handle*/, hbool_t /*rw*/) { return 0; }
herr_t driver_unlock(H5FD_t* /*handle*/) { return 0; }

// The class layout differs between library versions (1.14 adds a version,
// a value and vector callbacks): members are set by name on a zeroed class.
H5FD_class_t make_driver_class() {
  H5FD_class_t c;
  std::memset(&c, 0, sizeof(c));
#ifdef H5FD_CLASS_VERSION
  c.version = H5FD_CLASS_VERSION;
  c.value = static_cast<H5FD_class_value_t>(511);
#endif
  c.name = "kestrelbay_journal";
  c.maxaddr = kMaxAddress;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.open = driver_open;
  c.close = driver_close;
  c.cmp = driver_cmp;
  c.query = driver_query;
  c.get_eoa = driver_get_eoa;
  c.set_eoa = driver_set_eoa;
  c.get_eof = driver_get_eof;
  c.get_handle = driver_get_handle;
  c.read = driver_read;
  c.write = driver_write;
  c.flush = driver_flush;
  c.truncate = driver_truncate;
  c.lock = driver_lock;
  c.unlock = driver_unlock;
  const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::memcpy(c.fl_map, map, sizeof(map));
  return c;
}

// At the process's exit the library's cleanup closes every file still open
// (a store left open, or kept open by a drop on another thread), flushing it
// through this driver; by then libraries the journal needs (libcrypto) may
// have shut down, and whatever the file's writer left uncommitted would be
// committed. So every file is abandoned first: the library's close writes
// nothing to disk, and the next writable open rolls the file back to its
// last commit. Registered after the library initialised itself (and its own
// exit hook), so that it runs before that hook.
void abandon_files_at_exit() {
  H5Lock lock;  // the driver reads a file's failure under it
  JournaledFile::abandon_all(CoreError::io(
      IoFailure{0, "the process is exiting: nothing more of an open array file is committed"}));
}

Result<hid_t> driver_id() {
  H5Lock lock;
  static const H5FD_class_t driver_class = make_driver_class();
  static hid_t id = H5I_INVALID_HID;
  if (id < 0 || H5Iis_valid(id) <= 0) {
    id = H5FDregister(&driver_class);
    if (id < 0) return fail(hdf5_error(current_error_description("registering the file driver failed")));
    [[maybe_unused]] static const bool exit_hook = std::atexit(abandon_files_at_exit) == 0;
  }
  return id;
}

std::atomic<bool> journal_enabled{true};

}  // namespace

RawReadDeferral::RawReadDeferral(std::uint64_t size) : size_(size), outer_(armed_deferral) {
  armed_deferral = this;
}

RawReadDeferral::~RawReadDeferral() { armed_deferral = outer_; }

namespace {

// Reads are joined across gaps of up to this many bytes, into requests of up
// to this many.
constexpr std::uint64_t kMostGap = 64 * 1024;
constexpr std::uint64_t kMostRequest = 16ull << 20;

// Calls `request(first read, end, [i, j))` for the requests that `reads`
// make, each a run order[i..j) of reads of one file in ascending order.
template <class Request>
void for_each_request(std::span<const DeferredRead> reads, std::vector<std::size_t>& order, Request request) {
  order.resize(reads.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(reads[a].file, reads[a].offset) < std::pair(reads[b].file, reads[b].offset);
  });
  for (std::size_t i = 0; i < order.size();) {
    const DeferredRead& first = reads[order[i]];
    std::uint64_t end = first.offset + first.size;
    std::size_t j = i + 1;
    for (; j < order.size(); ++j) {
      const DeferredRead& next = reads[order[j]];
      if (next.file != first.file || next.offset < end || next.offset - end > kMostGap ||
          next.offset + next.size - first.offset > kMostRequest) {
        break;
      }
      end = next.offset + next.size;
    }
    if (!request(first, end, i, j)) return;
    i = j;
  }
}

}  // namespace

Result<void> read_deferred(std::span<const DeferredRead> reads, std::span<const std::span<std::uint8_t>> outs) {
  if (reads.size() != outs.size()) return fail(CoreError::integrity("deferred reads do not match their buffers"));
  for (std::size_t k = 0; k < reads.size(); ++k) {
    if (reads[k].file == nullptr || outs[k].size() != reads[k].size) {
      return fail(CoreError::integrity("a deferred read does not match its buffer"));
    }
  }
  thread_local std::vector<std::uint8_t> gap(kMostGap);
  thread_local std::vector<std::size_t> order;
  std::vector<std::span<std::uint8_t>> segments;
  Result<void> outcome;
  for_each_request(reads, order, [&](const DeferredRead& first, std::uint64_t, std::size_t i, std::size_t j) {
    segments.clear();
    std::uint64_t at = first.offset;
    for (std::size_t k = i; k < j; ++k) {
      const DeferredRead& read = reads[order[k]];
      if (read.offset > at) segments.push_back(std::span(gap).first(static_cast<std::size_t>(read.offset - at)));
      segments.push_back(outs[order[k]]);
      at = read.offset + read.size;
    }
    outcome = first.file->read_in_file(first.offset, segments);
    return outcome.has_value();
  });
  return outcome;
}

void advise_deferred(std::span<const DeferredRead> reads) {
  thread_local std::vector<std::size_t> order;
  for_each_request(reads, order, [&](const DeferredRead& first, std::uint64_t end, std::size_t, std::size_t) {
    first.file->advise_in_file(first.offset, end - first.offset);
    return true;
  });
}

void set_journal_for_benchmark(bool enabled) { journal_enabled.store(enabled); }

Result<H5Id> journaled_file_access() {
  const hid_t driver = KB_TRY(driver_id());
  auto fapl = KB_TRY(h5_make([] { return H5Pcreate(H5P_FILE_ACCESS); },
                             "creating a file access property list failed"));
  if (journal_enabled.load()) {
    KB_TRY(h5_call([&] { return H5Pset_driver(fapl.get(), driver, nullptr); },
                   "setting the file driver failed"));
  } else {
    KB_TRY(h5_call([&] { return H5Pset_fapl_sec2(fapl.get()); }, "setting the file driver failed"));
    // The store holds the file's lock itself (file_lock.hpp); the POSIX
    // driver's own flock on another descriptor would conflict with it.
#if H5_VERSION_GE(1, 10, 7)
    KB_TRY(h5_call([&] { return H5Pset_file_locking(fapl.get(), false, true); },
                   "setting the file locking failed"));
#endif
  }
  KB_TRY(h5_call(
      [&] {
        return H5Pset_cache(fapl.get(), 0, kChunkCacheSlots, kChunkCacheBytes,
                            kChunkCachePreemption);
      },
      "setting the chunk cache failed"));
  // Each commit point flushes the metadata cache, and the library's flush
  // walks every entry the cache holds, clean or dirty. Without eviction the
  // cache fills with the headers and chunk indexes of every dataset touched
  // since the open, thousands in a store of thousands of series, and that
  // walk becomes much of a single add; with it, a closed dataset leaves
  // the cache and the walk covers the open objects and the groups. The
  // setting is the process's own: nothing of it is stored in the file.
  KB_TRY(h5_call([&] { return H5Pset_evict_on_close(fapl.get(), true); },
                 "setting the metadata cache's eviction failed"));
  return fapl;
}

namespace {

// The driver's file under an open file; null for another driver. The caller
// holds the library lock.
Result<DriverFile*> driver_file_of(hid_t file) {
  const hid_t driver = KB_TRY(driver_id());
  const hid_t fapl = H5Fget_access_plist(file);
  if (fapl < 0) return fail(hdf5_error(current_error_description("reading the file access failed")));
  const H5Id owned_fapl(fapl);
  if (H5Pget_driver(fapl) != driver) return static_cast<DriverFile*>(nullptr);
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, fapl, &handle) < 0 || handle == nullptr) {
    return fail(hdf5_error(current_error_description("reading the file handle failed")));
  }
  return static_cast<DriverFile*>(handle);
}

// Closes every identifier the library holds open in the file but `file`
// itself: datasets, groups, named types, attributes, and other handles of
// the same file. Each is dropped as often as it is referenced.
void close_everything_in(hid_t file) {
  constexpr unsigned kinds = H5F_OBJ_DATASET | H5F_OBJ_GROUP | H5F_OBJ_DATATYPE | H5F_OBJ_ATTR | H5F_OBJ_FILE;
  const ssize_t count = H5Fget_obj_count(file, kinds);
  if (count <= 0) return;
  std::vector<hid_t> ids(static_cast<std::size_t>(count));
  const ssize_t listed = H5Fget_obj_ids(file, kinds, ids.size(), ids.data());
  ids.resize(static_cast<std::size_t>(std::max<ssize_t>(listed, 0)));
  // Files last: an object keeps its file open.
  std::stable_partition(ids.begin(), ids.end(), [](hid_t id) { return H5Iget_type(id) != H5I_FILE; });
  for (const hid_t id : ids) {
    if (id == file) continue;
    while (H5Iis_valid(id) > 0) {
      if (H5Idec_ref(id) < 0) break;
    }
  }
}

}  // namespace

Result<void> commit_file(hid_t file) {
  KB_TRY(h5_call([&] { return H5Fflush(file, H5F_SCOPE_LOCAL); }, "flushing the file failed"));
  H5Lock lock;
  DriverFile* driver = KB_TRY(driver_file_of(file));
  if (driver == nullptr) return {};  // not a journaled file
  return driver->file->commit();
}

std::shared_ptr<const JournaledFile> journaled_file_of(hid_t file) {
  H5Lock lock;
  Result<DriverFile*> driver = driver_file_of(file);
  if (!driver || *driver == nullptr) return nullptr;
  return (*driver)->file;
}

FileFailureCheck::FileFailureCheck(hid_t object) {
  H5Lock lock;
  const H5Id file(H5Iget_file_id(object));
  if (!file) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  file_ = journaled_file_of(file.get());
}

Result<void> FileFailureCheck::check() const {
  if (!file_) return {};
  H5Lock lock;  // the driver sets the failure under it
  if (const std::optional<CoreError>& failure = file_->failure()) return fail(*failure);
  return {};
}

Result<void> close_file(H5Id& file) {
  if (!file.valid()) return {};
  H5Lock lock;
  const hid_t id = file.release();
  auto report = std::make_shared<CloseReport>();
  Result<DriverFile*> found = driver_file_of(id);
  DriverFile* driver = found ? *found : nullptr;
  if (driver != nullptr) driver->closing = report;
  close_everything_in(id);
  if (driver != nullptr && driver->file->writable() && !driver->last_commit) {
    // The final commit point, unless the file broke: then its journal stays
    // for the next writer to roll back.
    if (!driver->file->failure()) {
      if (H5Fflush(id, H5F_SCOPE_LOCAL) < 0) {
        report->note(hdf5_error(current_error_description("flushing the file failed")));
      }
      if (!report->failure && !driver->file->failure()) {
        if (Result<void> committed = driver->file->commit(); !committed) report->note(committed.error());
      }
    }
    // Nothing the library writes from here on is committed if that failed.
    if (report->failure) driver->file->abandon(*report->failure);
  }
  if (H5Fclose(id) < 0) report->note(hdf5_error(current_error_description("closing the file failed")));
  if (!found) report->note(found.error());
  if (report->failure) return fail(*report->failure);
  return {};
}

Result<H5Id> reopen_last_commit(H5Id& file) {
  H5Lock lock;
  DriverFile* driver = KB_TRY(driver_file_of(file.get()));
  if (driver == nullptr || !driver->file->failure()) {
    return fail(CoreError::integrity("only a broken journaled file is reopened at its last commit"));
  }
  std::shared_ptr<JournaledFile> kept = driver->file;
  driver->keep_open = true;
  // Without a commit: the file is broken. What its close fails to write is
  // never committed anyway.
  (void)close_file(file);
  auto fapl = KB_TRY(journaled_file_access());
  adopted_file = kept;
  Result<H5Id> reopened = h5_make([&] { return H5Fopen(kept->path().c_str(), H5F_ACC_RDONLY, fapl.get()); },
                                  "reopening the file at its last commit failed");
  adopted_file.reset();
  return reopened;
}

}  // namespace kestrelbay::hdf5
