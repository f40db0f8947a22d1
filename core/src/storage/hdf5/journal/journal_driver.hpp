#pragma once
// The HDF5 file driver of array files: POSIX I/O through the file's rollback
// journal (rollback_journal.hpp), registered with the library once per
// process. Every array file is created and opened through it, so every write
// the library makes between two commit points (the metadata cache's included,
// at any moment and on close) is covered by the journal. The file format is
// that of the library's default driver: the driver stores nothing in the file.
//
// Commit points: commit_file (a flush of the library's caches, then the
// journal's commit) and the close of a file (close_file), unless a write
// failed.
//
// A failed write or truncation is never handed to the library, whose
// metadata cache does not recover from a failed flush: the file breaks
// (rollback_journal.hpp), keeps the library's changes in memory so that its
// view stays whole, and the next commit point fails with the failure that
// broke it (Io naming the file and the system's text); the writers learn of
// it after each library write (FileFailureCheck) and stop there. A failed
// read comes out of the library call that met it as the driver's own error
// (push_driver_failure).
#include <hdf5.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "storage/hdf5/h5_handle.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// A file access property list using the journaled driver, with the array
// files' chunk cache settings.
Result<H5Id> journaled_file_access();

// Flushes the file through the library, then makes its state the committed
// one: after success the file survives a crash as it stands.
Result<void> commit_file(hid_t file);

class JournaledFile;

// The journaled file under an open file (what broke it, if anything did);
// null for a file of another driver.
std::shared_ptr<const JournaledFile> journaled_file_of(hid_t file);

// The library hears nothing of a failed write (see the top) and goes on as
// if it had landed, and so would a caller handing it write after write: the
// rest of its data would be encoded and handed over only to be held in
// memory (the broken file keeps the library's view whole). A caller that
// makes more than one library write in an operation checks after each and
// stops at the first failure with the error that broke the file.
class FileFailureCheck {
 public:
  // For the file that holds `object` (a file, group, dataset or attribute).
  explicit FileFailureCheck(hid_t object);
  // Fails with the failure that broke the journaled file, if one did; never
  // for a file of another driver.
  Result<void> check() const;

 private:
  std::shared_ptr<const JournaledFile> file_;
};

// Closes `file` and every identifier the library holds open in it
// (datasets, groups, named types, attributes, other handles of the same
// file), whatever failed before, so that nothing of it is left for the
// library's exit-time cleanup: first a commit point (none on a broken file,
// whose journal stays for the next writer to roll back), then the library's
// close, whose own failures of the file's close the driver keeps from the
// library too. (A close that fails inside the library leaves the file half
// torn down in its tables, and its exit-time cleanup closes it again: a
// crash.) Returns the first failure; the file is closed either way.
Result<void> close_file(H5Id& file);

// Closes the file it guards with close_file when it goes away still holding
// one (a failed create or open): never a plain close, which a failed write
// would leave half done.
class CloseFileOnExit {
 public:
  explicit CloseFileOnExit(H5Id& file) : file_(file) {}
  ~CloseFileOnExit() { (void)close_file(file_); }
  CloseFileOnExit(const CloseFileOnExit&) = delete;
  CloseFileOnExit& operator=(const CloseFileOnExit&) = delete;

 private:
  H5Id& file_;
};

// A file whose journaled file broke (a failed write or sync): closes it as
// close_file does and opens the file's last commit read-only, as a reopen
// after rollback would find it, on the same descriptors and under the same
// lock; the journal is left as it is.
Result<H5Id> reopen_last_commit(H5Id& file);

// A read of raw data that the driver left to its caller: bytes that the file
// itself holds, at [offset, offset + size).
struct DeferredRead {
  const JournaledFile* file = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// While alive, the first read of raw data of exactly `size` bytes that a
// library call on this thread makes of a journaled file is not done but
// recorded, when the file itself holds those bytes (none wait in the
// journal). The caller then does it with read_deferred, outside the library
// lock, so that reads from the disk overlap across threads and the lock is
// held only for the library's lookups. Any other read is done as usual, and
// so is every read of a file of another driver. The library's buffer is
// left unfilled: arm it only around a call that hands the raw bytes it
// reads straight to its caller (a direct chunk read). Create under the lock.
class RawReadDeferral {
 public:
  explicit RawReadDeferral(std::uint64_t size);
  ~RawReadDeferral();
  RawReadDeferral(const RawReadDeferral&) = delete;
  RawReadDeferral& operator=(const RawReadDeferral&) = delete;

  // The read left to the caller, if any.
  const std::optional<DeferredRead>& deferred() const { return deferred_; }

 private:
  friend struct DeferralAccess;
  std::uint64_t size_;
  std::optional<DeferredRead> deferred_;
  RawReadDeferral* outer_;
};

// Does deferred reads, reads[k] into outs[k] (of its size). Reads of one
// file that lie close together in it go as one request (the bytes between
// them read and dropped): a disk serves a few large requests far faster
// than many small ones. Safe on any thread without the library lock while
// the files stay open and nothing writes them.
Result<void> read_deferred(std::span<const DeferredRead> reads, std::span<const std::span<std::uint8_t>> outs);
// Asks the kernel to start reading the requests that read_deferred would
// make of `reads` into its cache, without waiting for them.
void advise_deferred(std::span<const DeferredRead> reads);

// For the cost benchmark alone, which measures the journal against the same
// work without it: while off, files opened afterwards use the library's
// POSIX driver and commit points only flush (no crash safety).
void set_journal_for_benchmark(bool enabled);

}  // namespace kestrelbay::hdf5
