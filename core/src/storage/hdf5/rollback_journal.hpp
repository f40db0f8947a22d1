#pragma once
// The rollback journal of an array file: between two commit points, every
// byte of the file as it stood at the last commit survives a crash, because
// its original content is on disk in "<path>-journal" before the file's copy
// may change.
//
// Invariant: while the file differs anywhere below the committed length from
// its state at the last commit point, the journal holds a valid header and
// the original bytes of every changed range. Bytes at or past the committed
// length (growth) need no saving: rollback cuts the file back to that length.
//
// Order of writes and syncs, and why a power cut at any moment is survived:
//   1. A write below the committed length whose range is not yet saved: the
//      original bytes are appended to the journal (after a header that carries
//      a nonce, the committed length and a fingerprint of the committed file),
//      and the new bytes are held in memory, not written to the file.
//   2. Spill (when the held bytes pass a budget, before a truncation below the
//      committed length, and at a commit point): fdatasync the journal (and its
//      directory once, when the journal file was just made), then write the
//      held bytes to the file. The file changes only after the originals are
//      durable; a later write of an already saved and synced range goes to the
//      file at once.
//   3. Commit point: spill, fdatasync the file, truncate the journal to zero
//      and fdatasync it. The journal is invalidated only once the new state of
//      the file is durable.
// A power cut before 3 completes leaves a hot journal whose synced records
// cover every committed byte that may have changed; records appended after the
// last journal sync may be torn, but the file was not written under them, so
// rollback stops at the first record that does not verify. A cut after 3
// leaves the new state, durable. Rolling back is itself repeatable: the file is
// synced before the journal is invalidated, so a cut during rollback leaves
// the journal hot and the next writer rolls back again.
//
// Rollback happens before a writable open (settle_rollback_journal); a
// read-only open of a file with a hot journal is refused. A journal is applied
// only when its header verifies and its fingerprint matches the committed file
// it would restore; another file's journal, or one with a torn header, is
// refused with an error naming it. The journal never changes the file format:
// with no hot journal the file is an ordinary HDF5 file.
//
// One writer per file: the caller holds an exclusive lock on the file while it
// is open for writing; rollback takes that lock itself and leaves a journal
// alone while another process holds it.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// "<path>-journal".
std::string journal_path_for(std::string_view array_path);

// Before an array file is opened: with a hot journal beside it, rolls the
// file back to its last commit (writable) or refuses with IntegrityError
// naming the journal (read-only). A journal whose file another process holds
// locked is left to that process; a missing or empty journal is no journal.
Result<void> settle_rollback_journal(const std::string& path, bool read_only);

// A half-open byte range [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The ranges saved in the journal since the last commit point, merged.
class SavedRanges {
 public:
  void add(ByteRange range);
  bool covers(ByteRange range) const;
  // The parts of `range` not yet saved, in ascending order.
  std::vector<ByteRange> gaps(ByteRange range) const;
  void clear() { ranges_.clear(); }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;  // begin -> end, disjoint
};

// An array file opened through its journal: reads, writes, truncation and
// commit points follow the order above. Not thread safe; the HDF5 library
// lock serialises its callers.
class JournaledFile {
 public:
  // `flags` are open(2) flags (O_RDONLY or O_RDWR, with O_CREAT, O_TRUNC,
  // O_EXCL as asked). A file opened for writing that starts empty (new or
  // truncated) drops any stale journal beside it.
  static Result<std::unique_ptr<JournaledFile>> open(const std::string& path, int flags);
  ~JournaledFile();
  JournaledFile(const JournaledFile&) = delete;
  JournaledFile& operator=(const JournaledFile&) = delete;

  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out);
  // Whether the file itself holds every byte of [offset, offset + size):
  // inside its length, none of it held back in memory.
  bool file_holds(std::uint64_t offset, std::uint64_t size) const;
  // Reads bytes that the file itself holds (file_holds) into `segments` in
  // turn, from `offset` on, as one request: by preadv alone, so that it may
  // run on any thread beside other reads, outside the library lock, while
  // nothing writes the file.
  Result<void> read_in_file(std::uint64_t offset, std::span<const std::span<std::uint8_t>> segments) const;
  // Asks the kernel to start reading [offset, offset + size) of the file
  // into its cache; safe where read_in_file is. Nothing can fail.
  void advise_in_file(std::uint64_t offset, std::uint64_t size) const;
  Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> truncate(std::uint64_t length);
  // The file's length as its writes and truncations left it.
  std::uint64_t size() const { return size_; }
  // Makes the current state the committed one. After any failed write the
  // state since the last commit is unknown and every commit is refused.
  Result<void> commit();
  // A final commit point (unless a write failed, which leaves the journal
  // hot for the next writer to roll back), then closes; an empty journal is
  // removed.
  Result<void> close();

  int fd() const { return fd_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  const std::string& path() const { return path_; }

 private:
  JournaledFile() = default;

  Result<void> write_file(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> save_originals(ByteRange range);
  Result<void> start_journal();
  void hold(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> spill();
  CoreError failed(CoreError error);

  std::string path_;
  std::string journal_path_;
  int fd_ = -1;
  int journal_fd_ = -1;
  bool writable_ = false;
  bool broken_ = false;           // a write failed since the last commit
  bool file_dirty_ = false;       // written since the last commit
  bool journal_started_ = false;  // a header was written since the last commit
  bool journal_dirty_ = false;    // records not yet synced (and bytes held)
  bool journal_created_ = false;  // the journal file is new: sync its directory
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t committed_ = 0;  // the file's length at the last commit point
  std::uint64_t nonce_ = 0;
  std::uint64_t journal_end_ = 0;
  SavedRanges saved_;
  // New bytes below the committed length, waiting for the journal sync;
  // disjoint extents by offset.
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_;
  std::uint64_t held_bytes_ = 0;
  // Growth written since its writeback was last started: [from, to).
  std::uint64_t unsynced_from_ = 0;
  std::uint64_t unsynced_to_ = 0;
  void start_writeback(std::uint64_t offset, std::uint64_t end);
};

}  // namespace kestrelbay::hdf5
