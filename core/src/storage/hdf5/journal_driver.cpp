/*
 * Plugs JournaledFile into the HDF5 library as a file driver: the library calls the callbacks in
 * the class table, and these check addresses against the allocated end, forward to the file and
 * turn its errors into entries on the library's error stack. A library flush commits nothing;
 * commit_file first flushes the library's buffers through the write callback, then commits the
 * file below it, and closing the file is the other commit point. A raw read may be recorded in the
 * thread's armed deferral instead of done; read_deferred and advise_deferred later join such reads
 * into larger requests.
 */
#include "storage/hdf5/journal_driver.hpp"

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
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/hdf5/rollback_journal.hpp"

namespace kestrelbay::hdf5 {

namespace {

// Every open of an array file enlarges the raw-data chunk cache.
constexpr std::size_t kChunkCacheSlots = 8209;
// 64 MiB for each open dataset. The slot count above is prime, which spreads chunks over the hash
// table with fewer collisions.
constexpr std::size_t kChunkCacheBytes = 64ull * 1024 * 1024;
constexpr double kChunkCachePreemption = 0.75;

// The largest offset a signed off_t can hold: with 8 bytes, 2^63 - 1.
constexpr haddr_t kMaxAddress = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;

// The driver's file: the library's public part first, as the library
// requires.
struct DriverFile {
  H5FD_t pub;
  std::unique_ptr<JournaledFile> file;
  // End of the space the library has allocated. It is kept in memory only and may differ from the
  // file's length until driver_truncate brings the two together.
  haddr_t eoa = 0;
};

// The cast holds because pub is the first member, so both pointers have the same address.
DriverFile* as_driver_file(H5FD_t* file) { return reinterpret_cast<DriverFile*>(file); }
const DriverFile* as_driver_file(const H5FD_t* file) {
  return reinterpret_cast<const DriverFile*>(file);
}

// Puts a failure on the library's error stack, where h5_call finds it.
void push_error(const char* function, hid_t minor, const std::string& text) {
  // The text goes through "%s", since a path in it may contain percent signs that must not be read
  // as a format.
  H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s",
           text.c_str());
}

// Subtracts instead of adding, so the check itself cannot wrap. At address kMaxAddress - 10 a size
// of 10 passes and 11 is refused. The undefined address is refused whatever the size.
bool overflows(haddr_t address, size_t size) {
  return address == HADDR_UNDEF || address > kMaxAddress || size > kMaxAddress - address;
}

// Settles the journal before the file is opened, so that a refusal reaches the caller with its own
// message. On failure it returns null, with the reason on the error stack.
H5FD_t* driver_open(const char* name, unsigned flags, hid_t /*fapl*/, haddr_t maxaddr) {
  if (name == nullptr || *name == '\0' || maxaddr == 0 || maxaddr == HADDR_UNDEF ||
      maxaddr > kMaxAddress) {
    push_error(__func__, H5E_BADVALUE, "bad file name or address space");
    return nullptr;
  }
  const std::string path(name);
  const bool writable = (flags & H5F_ACC_RDWR) != 0;
  if (Result<void> settled = settle_rollback_journal(path, !writable); !settled) {
    push_error(__func__, H5E_CANTOPENFILE, settled.error().message());
    return nullptr;
  }
  int open_flags = writable ? O_RDWR : O_RDONLY;
  if (flags & H5F_ACC_TRUNC) open_flags |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) open_flags |= O_CREAT;
  if (flags & H5F_ACC_EXCL) open_flags |= O_EXCL;
  auto opened = JournaledFile::open(path, open_flags);
  if (!opened) {
    push_error(__func__, H5E_CANTOPENFILE, opened.error().message());
    return nullptr;
  }
  auto* file = new DriverFile();
  // Only the public part is zeroed; the members after it have constructors of their own.
  std::memset(&file->pub, 0, sizeof(file->pub));
  file->file = std::move(*opened);
  return &file->pub;
}

herr_t driver_close(H5FD_t* handle) {
  // Takes ownership back from the library, so the object is freed even when the close fails, and
  // the handle is dead after either outcome.
  std::unique_ptr<DriverFile> file(as_driver_file(handle));
  if (Result<void> closed = file->file->close(); !closed) {
    push_error(__func__, H5E_CANTCLOSEFILE, closed.error().message());
    return -1;
  }
  return 0;
}

// Orders files by device and inode, not by path, so that two names of one file compare equal and
// the library recognises it as already open.
int driver_cmp(const H5FD_t* a, const H5FD_t* b) {
  const JournaledFile& x = *as_driver_file(a)->file;
  const JournaledFile& y = *as_driver_file(b)->file;
  if (x.device() != y.device()) return x.device() < y.device() ? -1 : 1;
  if (x.inode() != y.inode()) return x.inode() < y.inode() ? -1 : 1;
  return 0;
}

// The compatibility flag, where the library defines it, declares that files written here can be
// opened with the library's default driver.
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

// Changes no byte on disk; the file's length follows in driver_truncate.
herr_t driver_set_eoa(H5FD_t* file, H5FD_mem_t /*type*/, haddr_t address) {
  if (address > kMaxAddress) {
    push_error(__func__, H5E_OVERFLOW, "address overflow");
    return -1;
  }
  as_driver_file(file)->eoa = address;
  return 0;
}

haddr_t driver_get_eof(const H5FD_t* file, H5FD_mem_t /*type*/) {
  return static_cast<haddr_t>(as_driver_file(file)->file->size());
}

// Hands out the DriverFile itself, not a descriptor. commit_file relies on this when it casts the
// handle back.
herr_t driver_get_handle(H5FD_t* file, hid_t /*fapl*/, void** handle) {
  if (handle == nullptr) return -1;
  *handle = as_driver_file(file);
  return 0;
}

// The innermost deferral alive on this thread, or null. Being thread-local, it needs no lock and
// cannot catch another thread's reads.
thread_local RawReadDeferral* armed_deferral = nullptr;

}  // namespace

struct DeferralAccess {
  // Records a raw read for the armed deferral of this thread instead of
  // doing it; false when the read is to be done now.
  static bool take(const JournaledFile& file, H5FD_mem_t type, haddr_t address, size_t size) {
    RawReadDeferral* deferral = armed_deferral;
    // A deferral takes one read at most: raw data of exactly the expected size, lying wholly in
    // the file. Bytes held in memory disqualify it, because read_in_file reads the disk alone and
    // would miss them.
    if (deferral == nullptr || deferral->deferred_ || type != H5FD_MEM_DRAW || size != deferral->size_ ||
        !file.file_holds(address, size)) {
      return false;
    }
    // Keeps a plain pointer, so the file must stay open and unchanged over this range until the
    // read is carried out.
    deferral->deferred_ = DeferredRead{&file, address, size};
    return true;
  }
};

namespace {

herr_t driver_read(H5FD_t* handle, H5FD_mem_t type, hid_t /*dxpl*/, haddr_t address,
                   size_t size, void* buffer) {
  DriverFile* file = as_driver_file(handle);
  // The overflow test must come first: it guarantees that address + size cannot wrap in the second
  // one.
  if (overflows(address, size) || address + size > file->eoa) {
    push_error(__func__, H5E_OVERFLOW, fmt::format("read past the end of the allocated space "
                                                   "(address {}, size {})", address, size));
    return -1;
  }
  // Reports success with the buffer untouched. Whoever armed the deferral must not use its
  // contents and has to fetch the bytes later.
  if (DeferralAccess::take(*file->file, type, address, size)) return 0;
  auto read = file->file->read(address, std::span(static_cast<std::uint8_t*>(buffer), size));
  if (!read) {
    push_error(__func__, H5E_READERROR, read.error().message());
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
  auto written =
      file->file->write(address, std::span(static_cast<const std::uint8_t*>(buffer), size));
  if (!written) {
    push_error(__func__, H5E_WRITEERROR, written.error().message());
    return -1;
  }
  return 0;
}

herr_t driver_flush(H5FD_t* /*file*/, hid_t /*dxpl*/, hbool_t /*closing*/) {
  // Commit points are explicit (commit_file, close): a library flush may
  // happen while the file is between two of them.
  return 0;
}

// Brings the file's length to the allocated end, whether that shortens or lengthens it; equal
// lengths cost nothing.
herr_t driver_truncate(H5FD_t* handle, hid_t /*dxpl*/, hbool_t /*closing*/) {
  DriverFile* file = as_driver_file(handle);
  if (file->eoa == file->file->size()) return 0;
  if (auto cut = file->file->truncate(file->eoa); !cut) {
    push_error(__func__, H5E_SEEKERROR, cut.error().message());
    return -1;
  }
  return 0;
}

herr_t driver_lock(H5FD_t* handle, hbool_t rw) {
  const int fd = as_driver_file(handle)->file->fd();
  if (::flock(fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int code = errno;
    push_error(__func__, H5E_CANTLOCKFILE,
               fmt::format("unable to lock file, errno = {}, error message = '{}'", code,
                           std::strerror(code)));
    return -1;
  }
  return 0;
}

herr_t driver_unlock(H5FD_t* handle) {
  const int fd = as_driver_file(handle)->file->fd();
  if (::flock(fd, LOCK_UN) != 0) {
    push_error(__func__, H5E_CANTUNLOCKFILE, "unable to unlock file");
    return -1;
  }
  return 0;
}

// The class layout differs between library versions (1.14 adds a version,
// a value and vector callbacks): members are set by name on a zeroed class.
H5FD_class_t make_driver_class() {
  H5FD_class_t c;
  // Callbacks left null count as not provided.
  std::memset(&c, 0, sizeof(c));
#ifdef H5FD_CLASS_VERSION
  c.version = H5FD_CLASS_VERSION;
  c.value = static_cast<H5FD_class_value_t>(511);
#endif
  c.name = "kestrelbay_journal";
  c.maxaddr = kMaxAddress;
  // With the weak degree, a file closed while objects in it are open stays open until the last of
  // them is closed.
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
  // Keeps freed metadata space and freed raw data space on separate lists.
  const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::memcpy(c.fl_map, map, sizeof(map));
  return c;
}

// Registers the class once and reuses its identifier. The validity check covers a library that was
// shut down and started again, which invalidates old identifiers. The lock also guards the static
// id.
Result<hid_t> driver_id() {
  H5Lock lock;
  static const H5FD_class_t driver_class = make_driver_class();
  static hid_t id = H5I_INVALID_HID;
  if (id < 0 || H5Iis_valid(id) <= 0) {
    id = H5FDregister(&driver_class);
    if (id < 0) return fail(hdf5_error(current_error_description("registering the file driver failed")));
  }
  return id;
}

std::atomic<bool> journal_enabled{true};

}  // namespace

// Remembers the deferral armed before it, so they nest; they must be destroyed on the same thread,
// in reverse order.
RawReadDeferral::RawReadDeferral(std::uint64_t size) : size_(size), outer_(armed_deferral) {
  armed_deferral = this;
}

RawReadDeferral::~RawReadDeferral() { armed_deferral = outer_; }

namespace {

// Reads are joined across gaps of up to this many bytes, into requests of up
// to this many.
constexpr std::uint64_t kMostGap = 64 * 1024;
// Limits joining only: a single read larger than this still goes out whole, as its own request.
constexpr std::uint64_t kMostRequest = 16ull << 20;

// Calls `request(first read, end, [i, j))` for the requests that `reads`
// make, each a run order[i..j) of reads of one file in ascending order.
template <class Request>
void for_each_request(std::span<const DeferredRead> reads, std::vector<std::size_t>& order, Request request) {
  // Sorts indices rather than the reads, so that each index still finds the matching buffer in the
  // caller's list.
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
      // An overlapping read starts a new request, which also keeps the subtraction after it from
      // wrapping. With 4096-byte reads at 0, 10000 and 100000, the first two join (gap 5904, end
      // 14096), while the third, 85904 further on, starts its own.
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

// Buffers pair with reads by index, and all pairs are checked before anything is read. It stops at
// the first failing request, when buffers of earlier ones are already filled. No reads at all is a
// success.
Result<void> read_deferred(std::span<const DeferredRead> reads, std::span<const std::span<std::uint8_t>> outs) {
  if (reads.size() != outs.size()) return fail(CoreError::integrity("deferred reads do not match their buffers"));
  for (std::size_t k = 0; k < reads.size(); ++k) {
    if (reads[k].file == nullptr || outs[k].size() != reads[k].size) {
      return fail(CoreError::integrity("a deferred read does not match its buffer"));
    }
  }
  // Scratch space for the unwanted bytes between joined reads. No joined gap exceeds its size, and
  // several gaps may overwrite it, since nobody reads it.
  thread_local std::vector<std::uint8_t> gap(kMostGap);
  thread_local std::vector<std::size_t> order;
  std::vector<std::span<std::uint8_t>> segments;
  Result<void> outcome;
  for_each_request(reads, order, [&](const DeferredRead& first, std::uint64_t, std::size_t i, std::size_t j) {
    segments.clear();
    std::uint64_t at = first.offset;
    for (std::size_t k = i; k < j; ++k) {
      const DeferredRead& read = reads[order[k]];
      // For 4096-byte reads at 0 and 10000 the segments are 4096 wanted, 5904 discarded and 4096
      // wanted bytes, one contiguous range of the file.
      if (read.offset > at) segments.push_back(std::span(gap).first(static_cast<std::size_t>(read.offset - at)));
      segments.push_back(outs[order[k]]);
      at = read.offset + read.size;
    }
    outcome = first.file->read_in_file(first.offset, segments);
    return outcome.has_value();
  });
  return outcome;
}

// Groups exactly as read_deferred does, so for the same reads the kernel is asked for the ranges
// that will be requested, gaps included. Each read must name a file.
void advise_deferred(std::span<const DeferredRead> reads) {
  thread_local std::vector<std::size_t> order;
  for_each_request(reads, order, [&](const DeferredRead& first, std::uint64_t end, std::size_t, std::size_t) {
    first.file->advise_in_file(first.offset, end - first.offset);
    return true;
  });
}

// Affects only access lists made afterwards; files already open keep their driver.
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
  }
  KB_TRY(h5_call(
      [&] {
        // The zero is the metadata cache argument, which the library ignores.
        return H5Pset_cache(fapl.get(), 0, kChunkCacheSlots, kChunkCacheBytes,
                            kChunkCachePreemption);
      },
      "setting the chunk cache failed"));
  return fapl;
}

// The flush must come first: it pushes the library's cached data through driver_write, and without
// it the commit would make an incomplete state the committed one.
Result<void> commit_file(hid_t file) {
  KB_TRY(h5_call([&] { return H5Fflush(file, H5F_SCOPE_LOCAL); }, "flushing the file failed"));
  const hid_t driver = KB_TRY(driver_id());
  // Held to the end, as JournaledFile is not thread safe and relies on this lock.
  H5Lock lock;
  const hid_t fapl = H5Fget_access_plist(file);
  if (fapl < 0) return fail(hdf5_error(current_error_description("reading the file access failed")));
  const H5Id owned_fapl(fapl);
  // The handle of another driver is not a DriverFile, so this check has to precede the cast below.
  // Such a file has only been flushed.
  if (H5Pget_driver(fapl) != driver) return {};  // not a journaled file
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, fapl, &handle) < 0 || handle == nullptr) {
    return fail(hdf5_error(current_error_description("reading the file handle failed")));
  }
  return static_cast<DriverFile*>(handle)->file->commit();
}

}  // namespace kestrelbay::hdf5
