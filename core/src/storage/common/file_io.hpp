#pragma once
// The one door through which the store changes its own files on disk: every
// open, write, truncation, sync, rename, deletion and close of the array file,
// its rollback journal and the files that persisting and compaction make
// goes through these calls (reads do not, but for the listing of a folder,
// which every search of the store's files by a pattern of names makes here
// and nowhere else). Each is the system call of the same name, with its
// result and errno, and takes one relaxed atomic load when nothing observes.
//
// An observer sees every call before and after it runs, and may fail it
// before it runs: the power-loss harness records a writer's changes through
// it, and the fault-injection tests fail chosen calls with chosen errors.
// The catalog is not written here but by SQLite's own file layer, which its
// tests reach through a VFS of their own.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "types/error.hpp"

namespace kestrelbay::file_io {

enum class Op : std::uint8_t { Open, Write, Truncate, DataSync, Sync, Unlink, Rename, Close };

struct Call {
  Op op = Op::Open;
  int fd = -1;                         // Write, Truncate, DataSync, Sync, Close
  const char* path = nullptr;          // Open, Unlink, Rename (the source)
  const char* to = nullptr;            // Rename
  bool no_replace = false;             // Rename: fails with EEXIST when `to` is taken
  bool exchange = false;               // Rename: swaps the two names (both must exist)
  int flags = 0;                       // Open
  std::uint64_t offset = 0;            // Write
  std::uint64_t length = 0;            // Truncate: the new length
  std::span<const std::uint8_t> data;  // Write
};

// A way of renaming that some file systems lack; a compound call tries
// them in turn.
enum class Method : std::uint8_t { RenameNoReplace, RenameExchange, HardLink };

class Observer {
 public:
  virtual ~Observer() = default;
  // Whether the file system under test lacks `method`: a nonzero errno
  // (EINVAL, EPERM) fails that step as such a file system would, and the
  // call goes on to its next way.
  virtual int lacks(Method method) {
    (void)method;
    return 0;
  }
  // Before the call runs. A nonzero errno fails the call with it: the call
  // does not run and reports -1 with that errno.
  virtual int before(const Call& call) {
    (void)call;
    return 0;
  }
  // After a call ran: its result (the descriptor for Open, the bytes written
  // for Write, otherwise 0), or -1 with its errno.
  virtual void after(const Call& call, long result, int error) {
    (void)call;
    (void)result;
    (void)error;
  }
  // Before `directory` is listed (list_directory): a read, which no
  // observer fails, counted where a test bounds a call's listings.
  virtual void listing(const std::filesystem::path& directory) { (void)directory; }
};

// Installs the process-wide observer (nullptr: none). Tests only; install it
// while no store is writing.
void set_observer(Observer* observer);

int open(const char* path, int flags, mode_t mode = 0666);
ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset);
int ftruncate(int fd, off_t length);
int fdatasync(int fd);
int fsync(int fd);
int unlink(const char* path);
int rename(const char* from, const char* to);
// A rename that fails with EEXIST, changing nothing, when `to` names
// anything: renameat2 with RENAME_NOREPLACE; where the file system refuses
// that flag (EINVAL, ENOSYS), link then unlink; where it has no hard links
// either, `to` is first claimed as a new empty file (O_EXCL, which every
// file system keeps exclusive) and the rename then replaces that claim, so
// a file that another process puts there first is never replaced. Observed
// as one Rename call with no_replace set.
int rename_noreplace(const char* from, const char* to);
// Swaps the names `from` and `to` atomically (renameat2 with
// RENAME_EXCHANGE); both must exist. EINVAL or ENOSYS where the file system
// lacks it. Observed as one Rename call with exchange set.
int rename_exchange(const char* from, const char* to);
int close(int fd);

// The names of the entries of `directory` ("." when empty; not "." and
// ".."), in the file system's order; an error ends the listing, as if the
// entries after it were not there. Names only, parsed into no paths: a
// folder may hold many thousands of other files.
std::vector<std::string> list_directory(const std::filesystem::path& directory);

// Makes the directory entries of `path`'s directory durable (open it, fsync,
// close): after a file in it was created, renamed or deleted, the name is
// what a power cut leaves only once this returned.
Result<void> sync_parent_directory(const std::filesystem::path& path);

}  // namespace kestrelbay::file_io
