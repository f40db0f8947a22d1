#pragma once
// The rollback journal of an array file: between two commit points, every
// byte of the file as it stood at the last commit survives a crash, because
// its original content is on disk in "<path>-journal" before the file's copy
// may change.
//
// Invariant: while the file differs anywhere below the committed length from
// its state at the last commit point, the journal holds a valid header and
// the original bytes of every changed range, durably. Bytes at or past the
// committed length (growth) need no saving: rollback cuts the file back to
// that length.
//
// Order of writes and syncs, and why a power cut at any moment is survived:
//   1. A write below the committed length whose range is not yet saved: the
//      original bytes are appended to the journal (after the place of a header
//      that carries a nonce, the committed length and a fingerprint of the
//      committed file), and the new bytes are held in memory, not written to
//      the file. A record's checksum is written later, with those of the
//      records around it (hashed side by side), and always before the sync of
//      step 2: until then the record does not verify, like any record after
//      the last sync. The header is not written yet: a journal without it
//      does not verify, and guards nothing, for nothing below the committed
//      length has changed.
//   2. Spill (when the held bytes pass a budget, before a truncation below the
//      committed length, and at a commit point): write the header (the first
//      spill after a commit), fdatasync the journal (and its directory, once
//      per open: the journal's name may be as new as its content), then write
//      the held bytes to the file. The file changes below the committed length
//      only after the header and the originals are durable; a later write of
//      an already saved and synced range goes to the file at once.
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
// So a journal is hot only once its writer has changed the file: a writer
// stopped after its open, its reads, or writes that reached nothing below
// the committed length (held ones, growth) leaves a journal whose header
// does not verify, and one stopped between the journal's sync and the
// file's first change, a journal whose every range still holds its
// original bytes. Both leave the file at its last commit.
//
// A journal whose header does not verify (never written, torn, zeroed, or
// shorter than a header) guarded nothing: by 2, no byte below the committed
// length changed before a sync that covered the header. Only growth may have reached the
// file, so the file may be longer than its last commit: the library reads
// nothing past the end of allocation that its superblock records, and cuts
// the file back to it at its next flush (a truncation that this journal then
// covers like any other). So a writable open removes such a journal (unlink,
// then a sync of its directory), logs a WARN event and opens the file; a
// read-only open cannot remove it and reads the file, which holds its last
// commit. An empty journal is the state between two commits and no journal.
// A journal whose header verifies is applied only when its fingerprint
// matches the committed file it would restore: another file's journal is
// refused with an error naming it. A read-only open cannot apply one: it
// reads the file when the file still holds the committed bytes of every
// saved range and is no shorter than the committed length (the journal
// holds no change), and refuses it when the journal holds changes.
// The journal never changes the file format: with no hot journal the file is
// an ordinary HDF5 file.
//
// Failures: once a write, truncation or sync of the file or the journal
// failed, the file object is broken for good. A failed fsync may have dropped
// the unsynced pages and reports that once; a retry reports success over the
// lost bytes, so no later sync can vouch for what the failed one covered. A
// broken file writes, spills, truncates and commits nothing more on disk, and
// its close only closes: the journal stays as it is, and the next writable
// open rolls the file back from it to the last commit. Later writes go to
// memory alone (HeldBytes), so that its current state (read) stays what its
// writer made it; what a reopen would find is readable meanwhile
// (read_committed). They are few: the writers above stop at the failure
// (journal_driver.hpp, FileFailureCheck), so what is held is the library's
// own last writes, not the rest of an operation.
//
// One writer per file: a writable open holds a reference to the process's
// exclusive lock of the file for its whole life, a read-only one to a shared
// one (storage/common/file_lock.hpp), whatever the library's locking
// settings (its lock calls through the driver change nothing). The lock
// stands on the lock table's own open file description, not on the file's
// descriptor, so the store can hold it across a close and reopen of the file,
// and across the rename that replaces it, without a gap; the kernel drops it
// when the process dies. On a file system without locks the open logs a WARN
// event and goes on. Rollback happens under that lock;
// settle_rollback_journal, which the store calls first so that its refusals
// keep their own kind, takes it itself and leaves a journal alone while
// another process holds the file or this process has it open.
//
// fork: a child made by fork inherits the file objects, never their right to
// the disk. In any process but its opener's, a file writes, truncates, syncs
// and removes nothing (its changes fail as a broken file's), and its close
// only closes the child's descriptors, so that neither a leaked handle nor
// the library's exit-time close reaches the parent's files. A child's own
// open of such a file is an open like any other process's: the table of open
// files belongs to the process that made it, and the driver never lets the
// library share a file opened in another process (journal_driver.cpp).
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/common/file_lock.hpp"
#include "types/error.hpp"

namespace kestrelbay::hdf5 {

// "<path>-journal".
std::string journal_path_for(std::string_view array_path);

// The journal's header: magic, nonce, committed length, fingerprint and
// checksum, ahead of the records.
inline constexpr std::size_t kJournalHeaderBytes = 64;

// Before an array file is opened: with a hot journal beside it, rolls the
// file back to its last commit (writable) or refuses with IntegrityError
// naming the journal (read-only, when the journal holds changes, or another
// file's journal); a journal whose header does not verify, or that holds no
// change, is removed or rolled back (writable) or left (read-only), with a
// WARN event. A journal whose file another process holds locked is left to
// that process; a missing or empty journal is no journal.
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

// Bytes kept in memory in place of the file's, by offset: the last write of
// a byte wins. A write costs in proportion to its own size, never to what is
// held beside it: its part over held extents is copied into them in place,
// and each part between them extends the extent that ends where it starts
// (appended in place, the extent's storage growing geometrically) or starts
// an extent of its own. Extents are disjoint, may touch, and are never
// merged, so a run of writes each following or preceding the last (a large
// write handed over in pieces, in either order) costs what it holds.
class HeldBytes {
 public:
  void put(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Lays the held bytes of [offset, offset + out.size()) over `out`.
  void read_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Whether a held byte lies in [offset, offset + size).
  bool touches(std::uint64_t offset, std::uint64_t size) const;
  // Forgets the held bytes at and past `length`.
  void drop_from(std::uint64_t length);
  // Hands the extents in ascending order to `write` (offset, bytes), each
  // forgotten once written; stops at the first failure, which keeps that
  // extent and those after it.
  template <class Write>
  Result<void> drain(Write write);
  bool empty() const { return extents_.empty(); }
  // The bytes held (not what their storage reserves).
  std::uint64_t bytes() const { return bytes_; }
  std::size_t extent_count() const { return extents_.size(); }

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> extents_;  // by offset; disjoint
  std::uint64_t bytes_ = 0;
};

template <class Write>
Result<void> HeldBytes::drain(Write write) {
  while (!extents_.empty()) {
    auto first = extents_.begin();
    KB_TRY_VOID(write(first->first, std::span<const std::uint8_t>(first->second)));
    bytes_ -= first->second.size();
    extents_.erase(first);
  }
  return {};
}

// An array file opened through its journal: reads, writes, truncation and
// commit points follow the order above. Not thread safe; the HDF5 library
// lock serialises its callers.
class JournaledFile {
 public:
  // `flags` are open(2) flags (O_RDONLY or O_RDWR, with O_CREAT, O_TRUNC,
  // O_EXCL as asked). Takes the file's lock, then settles its journal as
  // settle_rollback_journal does (without the WARN event of a read-only
  // open, which the store's own settle logs). A file opened for writing that
  // starts empty (new or truncated) drops any stale journal beside it.
  // Another process holding the file locked: Io EWOULDBLOCK "unable to lock
  // file, ...". A file this process already holds open this way opens again
  // without a settle of its own, for reads only (the library opens a file
  // again before it finds it open and shares the first open); it refers to
  // the same lock.
  static Result<std::unique_ptr<JournaledFile>> open(const std::string& path, int flags);
  ~JournaledFile();
  JournaledFile(const JournaledFile&) = delete;
  JournaledFile& operator=(const JournaledFile&) = delete;

  // The file's current state: what its writes and truncations left it.
  Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out);
  // The file's state at its last commit point, as a rollback would restore
  // it: the file's bytes with the originals saved by synced records over
  // them, zeros at and past the committed length. Needs no write, so it
  // works on a broken file too.
  Result<void> read_committed(std::uint64_t offset, std::span<std::uint8_t> out);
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
  // Each of these fails on a broken file with the failure that broke it, and
  // a failure of any makes it so. A broken file still takes writes and
  // truncations into its current state (read), in memory alone, so that the
  // library's view of the file stays whole until it lets go of it.
  Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> truncate(std::uint64_t length);
  // Makes the current state the committed one.
  Result<void> commit();
  // A final commit point (none on a broken file, whose journal stays for
  // the next writer to roll back), then closes; an empty journal is removed.
  Result<void> close();
  // Breaks the file as a failure of its own would (if nothing did yet): the
  // state since the last commit is never committed.
  void abandon(const CoreError& cause);
  // Abandons every file alive in this process, for its exit: the library's
  // exit-time cleanup then closes the files still open (a store left open,
  // or one kept open by a drop on another thread) without writing or
  // committing anything of them; the next writable open rolls back what
  // their writers left uncommitted.
  static void abandon_all(const CoreError& cause);

  // The file's length as its writes and truncations left it.
  std::uint64_t size() const { return size_; }
  // Its length at the last commit point.
  std::uint64_t committed_size() const { return committed_; }
  // The failure that broke the file, if one did.
  const std::optional<CoreError>& failure() const { return failure_; }
  // The bytes held in memory in place of the file's (see HeldBytes).
  std::uint64_t held_bytes() const { return held_.bytes(); }
  bool writable() const { return writable_; }

  int fd() const { return fd_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  // The process that opened it.
  pid_t opener() const { return opener_; }
  const std::string& path() const { return path_; }

 private:
  JournaledFile();  // joins the files alive in this process (abandon_all)
  static Result<std::unique_ptr<JournaledFile>> open_once(const std::string& path, int flags);
  // The refusal of a change in a child made by fork.
  CoreError forked_away() const;

  // A change of the file: refused on a broken file; its failure breaks it.
  template <class Body>
  Result<void> change(Body body);
  Result<void> write_unbroken(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> truncate_unbroken(std::uint64_t length);
  Result<void> commit_unbroken();
  Result<void> write_file(std::uint64_t offset, std::span<const std::uint8_t> data);
  Result<void> save_originals(ByteRange range);
  // Writes the checksums of the records written without one.
  Result<void> sum_records();
  Result<void> start_journal();
  Result<void> spill();
  void start_writeback(std::uint64_t offset, std::uint64_t end);
  // Leaves the table of the files this process holds open.
  void unregister();
  // Where the open journal is now: the path it was opened by while that
  // still names it, else where its descriptor lies (its folder renamed
  // while the store is open), so that the directory sync and the removal of
  // an empty journal reach it.
  std::string journal_path_now() const;

  // One record of the journal since the last commit point.
  struct Record {
    std::uint64_t length = 0;
    std::uint64_t data_at = 0;  // where its original bytes lie in the journal
  };

  std::string path_;
  std::string journal_path_;
  int fd_ = -1;
  int journal_fd_ = -1;
  bool writable_ = false;
  bool second_open_ = false;  // of a file this process holds open already
  bool registered_ = false;   // in the table of open files
  pid_t opener_ = 0;          // the process that opened it: the only one that writes
  FileLock lock_;             // released after the descriptors are closed
  std::optional<CoreError> failure_;  // set once, by the first failure
  bool file_dirty_ = false;           // written since the last commit
  bool journal_started_ = false;      // records were begun since the last commit
  bool header_written_ = false;       // header_ is on the journal, for its next sync
  bool journal_dirty_ = false;        // records not yet synced (and bytes held)
  bool journal_name_synced_ = false;  // its directory was synced since the open
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t committed_ = 0;  // the file's length at the last commit point
  std::uint64_t nonce_ = 0;
  // The journal's header since the last commit: made by start_journal,
  // written by the first spill after it.
  std::array<std::uint8_t, kJournalHeaderBytes> header_{};
  std::uint64_t journal_end_ = 0;
  std::uint64_t journal_synced_end_ = 0;  // the journal's bytes below this are durable
  // The shortest length a truncation of the broken file left: the file's
  // bytes from there on are not part of its current state.
  std::uint64_t cut_since_failure_ = UINT64_MAX;
  SavedRanges saved_;
  std::map<std::uint64_t, Record> records_;  // by file offset; disjoint
  // Records written without their checksum yet: where each starts in the
  // journal, and its bytes (the nonce in the checksum's place).
  struct Unsummed {
    std::uint64_t journal_at = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Unsummed> unsummed_;
  std::uint64_t unsummed_bytes_ = 0;
  // New bytes below the committed length, waiting for the journal sync; on a
  // broken file, every write since the failure too.
  HeldBytes held_;
  // Growth written since its writeback was last started: [from, to).
  std::uint64_t unsynced_from_ = 0;
  std::uint64_t unsynced_to_ = 0;
};

}  // namespace kestrelbay::hdf5
