#include "storage/hdf5/journal/rollback_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <climits>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "hash/content_hash.hpp"
#include "hash/sha256_lanes.hpp"
#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "storage/common/file_lock.hpp"
#include "process/fork_guard.hpp"
#include "log/log.hpp"

namespace kestrelbay::hdf5 {

namespace {

constexpr std::string_view kLogTarget = "kestrelbay_core::storage::hdf5";

// Header: magic, nonce, committed length, fingerprint, checksum of the rest.
constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'B', 'J', 'R', 'N', 'L', '0', '1'};
constexpr std::size_t kHeaderBytes = kJournalHeaderBytes;
constexpr std::size_t kFingerprintAt = 24;
constexpr std::size_t kHeaderChecksumAt = 56;
// Record: offset, length, checksum over (offset, length, nonce, data), data.
constexpr std::size_t kRecordHeaderBytes = 24;
// One record holds at most this much, so saving a large range stays bounded.
constexpr std::uint64_t kMaxRecordBytes = 1ull << 20;
// The fingerprint covers this much at each end of the committed file.
constexpr std::uint64_t kFingerprintSpan = 4096;
// Bytes held for the journal sync before they are spilled early.
constexpr std::uint64_t kHeldBudget = 32ull << 20;
// Bytes of records kept for their checksums before these are written early.
constexpr std::uint64_t kUnsummedBudget = 16ull << 20;
// Growth past this many bytes is handed to the kernel's writeback at once, so
// that the disk writes a large add while it is still being encoded and the
// sync of the commit point finds little left to do.
constexpr std::uint64_t kWritebackBytes = 4ull << 20;

void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}
std::uint64_t checksum64(std::span<const std::uint8_t> bytes) {
  return get_u64(sha256_digest(bytes).bytes.data());
}

CoreError os_error(int code, std::string_view what, const std::string& path) {
  return CoreError::io_errno(code, fmt::format("{} {}", what, path));
}

// Reads exactly out.size() bytes, zeros past the end of the file.
Result<void> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> out,
                        const std::string& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "cannot read", path));
    }
    if (n == 0) {
      std::memset(out.data() + done, 0, out.size() - done);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> pwrite_full(int fd, std::uint64_t offset, std::span<const std::uint8_t> data,
                         const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = file_io::pwrite(fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "cannot write", path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> sync_data(int fd, const std::string& path) {
  if (file_io::fdatasync(fd) != 0) return fail(os_error(errno, "cannot sync", path));
  return {};
}

std::uint64_t fresh_nonce() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// The two ends of the committed file that the fingerprint covers.
std::array<ByteRange, 2> fingerprint_ranges(std::uint64_t committed) {
  const std::uint64_t span = std::min(committed, kFingerprintSpan);
  return {ByteRange{0, span}, ByteRange{committed - span, committed}};
}

// The fingerprint of committed content: the length and both ends.
std::array<std::uint8_t, 32> fingerprint(std::uint64_t committed,
                                         std::span<const std::uint8_t> head,
                                         std::span<const std::uint8_t> tail) {
  std::vector<std::uint8_t> message(8);
  put_u64(message.data(), committed);
  message.insert(message.end(), head.begin(), head.end());
  message.insert(message.end(), tail.begin(), tail.end());
  return sha256_digest(message).bytes;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) file_io::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct RecordEntry {
  std::uint64_t offset;
  std::uint64_t length;
  std::uint64_t data_at;  // position of the data in the journal
};

struct ParsedJournal {
  std::uint64_t committed = 0;
  std::array<std::uint8_t, 32> fingerprint{};
  std::vector<RecordEntry> records;
};

// Header and the records that verify, up to the first that does not.
Result<std::optional<ParsedJournal>> parse_journal(int fd, std::uint64_t size,
                                                   const std::string& path) {
  if (size < kHeaderBytes) return std::optional<ParsedJournal>();
  std::array<std::uint8_t, kHeaderBytes> header{};
  KB_TRY_VOID(pread_full(fd, 0, header, path));
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin()) ||
      checksum64(std::span(header).first(kHeaderChecksumAt)) !=
          get_u64(header.data() + kHeaderChecksumAt)) {
    return std::optional<ParsedJournal>();
  }
  ParsedJournal parsed;
  const std::uint64_t nonce = get_u64(header.data() + 8);
  parsed.committed = get_u64(header.data() + 16);
  std::copy_n(header.begin() + kFingerprintAt, 32, parsed.fingerprint.begin());

  std::uint64_t at = kHeaderBytes;
  std::vector<std::uint8_t> record;
  while (size - at >= kRecordHeaderBytes) {
    std::array<std::uint8_t, kRecordHeaderBytes> head{};
    KB_TRY_VOID(pread_full(fd, at, head, path));
    const std::uint64_t offset = get_u64(head.data());
    const std::uint64_t length = get_u64(head.data() + 8);
    if (length == 0 || length > kMaxRecordBytes || length > size - at - kRecordHeaderBytes ||
        offset > parsed.committed || length > parsed.committed - offset) {
      break;  // torn: written after the last sync
    }
    record.resize(kRecordHeaderBytes + length);
    KB_TRY_VOID(pread_full(fd, at, record, path));
    put_u64(record.data() + 16, nonce);
    if (checksum64(record) != get_u64(head.data() + 16)) break;
    parsed.records.push_back(RecordEntry{offset, length, at + kRecordHeaderBytes});
    at += kRecordHeaderBytes + length;
  }
  return std::optional<ParsedJournal>(std::move(parsed));
}

// The committed content of `range` as rollback would restore it: the file's
// bytes with the journal's originals laid over them.
Result<std::vector<std::uint8_t>> restored_bytes(int file_fd, int journal_fd,
                                                 const ParsedJournal& parsed, ByteRange range,
                                                 const std::string& file_path,
                                                 const std::string& journal_path) {
  std::vector<std::uint8_t> out(range.end - range.begin);
  KB_TRY_VOID(pread_full(file_fd, range.begin, out, file_path));
  for (const RecordEntry& record : parsed.records) {
    const std::uint64_t begin = std::max(range.begin, record.offset);
    const std::uint64_t end = std::min(range.end, record.offset + record.length);
    if (begin >= end) continue;
    KB_TRY_VOID(pread_full(journal_fd, record.data_at + (begin - record.offset),
                           std::span(out).subspan(begin - range.begin, end - begin),
                           journal_path));
  }
  return out;
}

// Whether the file differs from the committed state that the journal
// restores: below the committed length it is shorter, or a saved range no
// longer holds its original bytes. Growth past the committed length is no
// change of a commit: the library reads nothing past the end of allocation
// that the committed superblock records.
Result<bool> holds_changes(int file_fd, int journal_fd, const ParsedJournal& parsed,
                           const std::string& file_path, const std::string& journal_path) {
  struct stat st {};
  if (::fstat(file_fd, &st) != 0) return fail(os_error(errno, "cannot stat", file_path));
  if (static_cast<std::uint64_t>(st.st_size) < parsed.committed) return true;
  std::vector<std::uint8_t> original;
  std::vector<std::uint8_t> now;
  for (const RecordEntry& record : parsed.records) {
    original.resize(record.length);
    now.resize(record.length);
    KB_TRY_VOID(pread_full(journal_fd, record.data_at, original, journal_path));
    KB_TRY_VOID(pread_full(file_fd, record.offset, now, file_path));
    if (original != now) return true;
  }
  return false;
}

// The files this process holds open through JournaledFile, by device and
// inode. The library opens a file again before it finds it already open, and
// then shares the first open: that second open settles no journal (the first
// open's own) and only reads. An entry made before a fork is the parent's:
// the child's opens start afresh.
struct OpenFile {
  pid_t process = 0;
  std::size_t count = 0;
};
std::map<FileId, OpenFile> open_files;

std::mutex* the_open_files_mutex = nullptr;  // set once, before its fork steps are enrolled

// Never freed, and held across a fork (process/fork_guard.hpp): the
// exit hook and a child's first open take it.
std::mutex& open_files_mutex() {
  static std::mutex* const mutex = [] {
    the_open_files_mutex = new std::mutex();
    fork_guard::enroll(fork_guard::Rank::JournalFiles,
                       {[] { the_open_files_mutex->lock(); },
                        [] { the_open_files_mutex->unlock(); },
                        [] { fork_guard::remake(*the_open_files_mutex); }});
    return the_open_files_mutex;
  }();
  return *mutex;
}

// Every JournaledFile alive in this process (and those a fork left to it),
// for abandon_all; under open_files_mutex. Never freed: the library's
// exit-time cleanup destroys files after static destruction may have begun.
std::set<JournaledFile*>& live_files() {
  static auto* files = new std::set<JournaledFile*>();
  return *files;
}

// Whether this process holds the file open through a JournaledFile. The
// caller holds open_files_mutex.
bool open_here(FileId file) {
  auto found = open_files.find(file);
  return found != open_files.end() && found->second.process == ::getpid();
}

// The journal beside `path`, settled while this process holds the lock of
// the file, open as `file_fd`. `log_kept`: a read-only open that keeps a torn
// journal logs it.
Result<void> settle_journal(int file_fd, const std::string& path, bool read_only, bool log_kept) {
  const std::string journal_path = journal_path_for(path);
  Fd journal(file_io::open(journal_path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (journal.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(os_error(errno, "cannot open", journal_path));
  }
  struct stat st {};
  if (::fstat(journal.get(), &st) != 0) return fail(os_error(errno, "cannot stat", journal_path));
  const auto journal_bytes = static_cast<std::uint64_t>(st.st_size);
  if (journal_bytes == 0) return {};  // the state between two commits

  // A read-only open reads the file as it stands past a journal under which
  // nothing of the last commit changed; the next writable open settles it.
  const auto read_past = [&](std::string_view why) -> Result<void> {
    if (log_kept) {
      KB_WARN(kLogTarget, why, {"path", path}, {"journal", journal_path},
              {"journal_bytes", journal_bytes});
    }
    return {};
  };
  auto parsed = KB_TRY(parse_journal(journal.get(), journal_bytes, journal_path));
  if (!parsed) {
    // The header is made whole only by the spill that syncs it, before the
    // file's first change below the committed length: nothing changed under
    // this one (see the header comment).
    if (read_only) {
      return read_past(
          "a rollback journal whose header was never made whole on disk lies beside the file; "
          "its writer changed nothing of the file's last commit, so the file is read as it "
          "stands and the next writable open removes the journal");
    }
    if (file_io::unlink(journal_path.c_str()) != 0 && errno != ENOENT) {
      return fail(os_error(errno, "cannot remove", journal_path));
    }
    KB_TRY_VOID(file_io::sync_parent_directory(journal_path));
    KB_WARN(kLogTarget,
            "removed a rollback journal whose header was never made whole on disk: its writer "
            "changed nothing of the file's last commit, which the file holds",
            {"path", path}, {"journal", journal_path}, {"journal_bytes", journal_bytes});
    return {};
  }
  const auto ends = fingerprint_ranges(parsed->committed);
  const auto head = KB_TRY(restored_bytes(file_fd, journal.get(), *parsed, ends[0], path,
                                          journal_path));
  const auto tail = KB_TRY(restored_bytes(file_fd, journal.get(), *parsed, ends[1], path,
                                          journal_path));
  if (fingerprint(parsed->committed, head, tail) != parsed->fingerprint) {
    return fail(CoreError::integrity(fmt::format(
        "the rollback journal {} does not belong to {} (it was written for another file, or "
        "for another state of this one), so it is not applied; remove it, or put back the file "
        "it belongs to, before opening the store",
        journal_path, path)));
  }
  if (read_only) {
    // A writer stopped between its journal's sync and its first write of the
    // file (or a journal of an earlier build, which made its header valid at
    // its first record) guarded a file that still holds its last commit.
    if (!KB_TRY(holds_changes(file_fd, journal.get(), *parsed, path, journal_path))) {
      return read_past(
          "a rollback journal lies beside the file, but no change of its writer reached the "
          "file: the file is read at its last commit, and the next writable open rolls the "
          "journal back, which leaves that commit as it is");
    }
    return fail(CoreError::integrity(fmt::format(
        "{} has a hot rollback journal {}: a writer stopped between two commit points after it "
        "had changed the file, and the journal holds the committed bytes that its uncommitted "
        "changes overwrote. A read-only open cannot roll them back; open the store for writing "
        "once, which restores the last commit",
        path, journal_path)));
  }

  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> data;
  for (const RecordEntry& record : parsed->records) {
    data.resize(record.length);
    KB_TRY_VOID(pread_full(journal.get(), record.data_at, data, journal_path));
    KB_TRY_VOID(pwrite_full(file_fd, record.offset, data, path));
    bytes += record.length;
  }
  if (file_io::ftruncate(file_fd, static_cast<off_t>(parsed->committed)) != 0) {
    return fail(os_error(errno, "cannot truncate", path));
  }
  KB_TRY_VOID(sync_data(file_fd, path));
  if (file_io::ftruncate(journal.get(), 0) != 0) {
    return fail(os_error(errno, "cannot truncate", journal_path));
  }
  KB_TRY_VOID(sync_data(journal.get(), journal_path));
  KB_WARN(kLogTarget, "rolled back a hot journal: the last writer stopped before its commit",
          {"path", path}, {"records", static_cast<std::uint64_t>(parsed->records.size())},
          {"bytes", bytes}, {"committed_length", parsed->committed});
  return {};
}

}  // namespace

std::string journal_path_for(std::string_view array_path) {
  return std::string(array_path) + std::string(kArrayFileJournalSuffix);
}

Result<void> settle_rollback_journal(const std::string& path, bool read_only) {
  struct stat st {};
  if (::stat(journal_path_for(path).c_str(), &st) != 0 || st.st_size == 0) return {};
  Fd file(file_io::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (file.get() < 0) return {};  // the open itself reports the missing file
  if (::fstat(file.get(), &st) != 0) return {};
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  // A live writer owns the journal: another process's lock refuses this
  // open, and a writer of this process is the store that holds the file.
  Result<FileLock> lock = FileLock::acquire(path, !read_only, id);
  if (!lock) return {};  // the open itself reports why
  {
    std::lock_guard registry(open_files_mutex());
    if (open_here(id)) return {};
  }
  return settle_journal(file.get(), path, read_only, true);
}

// ---- SavedRanges ----

void SavedRanges::add(ByteRange range) {
  if (range.begin >= range.end) return;
  auto it = ranges_.upper_bound(range.begin);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= range.begin) it = before;
  }
  while (it != ranges_.end() && it->first <= range.end) {
    range.begin = std::min(range.begin, it->first);
    range.end = std::max(range.end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(range.begin, range.end);
}

bool SavedRanges::covers(ByteRange range) const { return gaps(range).empty(); }

std::vector<ByteRange> SavedRanges::gaps(ByteRange range) const {
  std::vector<ByteRange> out;
  std::uint64_t at = range.begin;
  auto it = ranges_.upper_bound(range.begin);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && at < range.end; ++it) {
    if (it->second <= at) continue;
    if (it->first >= range.end) break;
    if (it->first > at) out.push_back(ByteRange{at, it->first});
    at = std::max(at, it->second);
  }
  if (at < range.end) out.push_back(ByteRange{at, range.end});
  return out;
}

// ---- HeldBytes ----

void HeldBytes::put(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const std::uint64_t end = offset + data.size();
  // The first extent that reaches past `offset`, or the first after it.
  auto it = extents_.upper_bound(offset);
  if (it != extents_.begin()) {
    auto before = std::prev(it);
    if (before->first + before->second.size() > offset) it = before;
  }
  for (std::uint64_t at = offset; at < end;) {
    if (it != extents_.end() && it->first <= at) {
      // Held already: overwritten in place.
      std::vector<std::uint8_t>& bytes = it->second;
      const std::uint64_t stop = std::min(end, it->first + bytes.size());
      std::memcpy(bytes.data() + (at - it->first), data.data() + (at - offset), stop - at);
      at = stop;
      ++it;
      continue;
    }
    // Not held: up to the next extent, or the end of the write.
    const std::uint64_t stop = it == extents_.end() ? end : std::min(end, it->first);
    const auto part = data.subspan(at - offset, stop - at);
    if (it != extents_.begin()) {
      if (auto before = std::prev(it); before->first + before->second.size() == at) {
        before->second.insert(before->second.end(), part.begin(), part.end());
        bytes_ += part.size();
        at = stop;
        continue;
      }
    }
    it = std::next(extents_.emplace_hint(it, at, std::vector<std::uint8_t>(part.begin(), part.end())));
    bytes_ += part.size();
    at = stop;
  }
}

void HeldBytes::read_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (extents_.empty()) return;
  const std::uint64_t end = offset + out.size();
  auto it = extents_.upper_bound(offset);
  if (it != extents_.begin()) --it;
  for (; it != extents_.end() && it->first < end; ++it) {
    const std::uint64_t begin = std::max(offset, it->first);
    const std::uint64_t stop = std::min(end, it->first + it->second.size());
    if (begin >= stop) continue;
    std::memcpy(out.data() + (begin - offset), it->second.data() + (begin - it->first), stop - begin);
  }
}

bool HeldBytes::touches(std::uint64_t offset, std::uint64_t size) const {
  if (extents_.empty() || size == 0) return false;
  // The extents are disjoint: only the last one starting before the range's
  // end can reach into it.
  auto after = extents_.lower_bound(offset + size);
  if (after == extents_.begin()) return false;
  const auto& [begin, bytes] = *std::prev(after);
  return begin + bytes.size() > offset;
}

void HeldBytes::drop_from(std::uint64_t length) {
  for (auto it = extents_.lower_bound(length); it != extents_.end();) {
    bytes_ -= it->second.size();
    it = extents_.erase(it);
  }
  if (auto it = extents_.lower_bound(length); it != extents_.begin()) {
    auto& [offset, bytes] = *std::prev(it);
    if (offset + bytes.size() > length) {
      bytes_ -= offset + bytes.size() - length;
      bytes.resize(length - offset);
    }
  }
}

// ---- JournaledFile ----

Result<std::unique_ptr<JournaledFile>> JournaledFile::open(const std::string& path, int flags) {
  // A rename may put another file at the path between the open and the
  // lock: then the open starts again on the file the path names now.
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<JournaledFile>> opened = open_once(path, flags);
    if (opened || attempt == 7) return opened;
    const auto* io = opened.error().get_if<error::Io>();
    if (io == nullptr || io->failure.code != ESTALE) return opened;
  }
}

Result<std::unique_ptr<JournaledFile>> JournaledFile::open_once(const std::string& path, int flags) {
  std::unique_ptr<JournaledFile> file(new JournaledFile());
  file->path_ = path;
  file->journal_path_ = journal_path_for(path);
  file->writable_ = (flags & O_ACCMODE) == O_RDWR;
  file->opener_ = ::getpid();
  // Truncated only once the lock is held: never under another writer.
  file->fd_ = file_io::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC, 0666);
  if (file->fd_ < 0) return fail(os_error(errno, "cannot open", path));
  struct stat st {};
  if (::fstat(file->fd_, &st) != 0) return fail(os_error(errno, "cannot stat", path));
  file->device_ = static_cast<std::uint64_t>(st.st_dev);
  file->inode_ = static_cast<std::uint64_t>(st.st_ino);
  const FileId id{file->device_, file->inode_};
  std::lock_guard registry(open_files_mutex());
  if (open_here(id)) {
    file->second_open_ = true;
    if (std::optional<FileLock> shared = FileLock::held(id)) file->lock_ = std::move(*shared);
    file->size_ = file->committed_ = static_cast<std::uint64_t>(st.st_size);
    return file;
  }
  // The process's lock of the file, which the store may hold already: this
  // descriptor carries none of its own.
  file->lock_ = KB_TRY(FileLock::acquire(path, file->writable_, id));
  if (!file->lock_.locked()) {
    KB_WARN(kLogTarget,
            "the file system does not support file locks; nothing keeps a second writer away "
            "from this store",
            {"path", path});
  }
  if ((flags & O_TRUNC) != 0) {
    if (file_io::ftruncate(file->fd_, 0) != 0) return fail(os_error(errno, "cannot truncate", path));
    st.st_size = 0;
  }
  if (file->writable_ && st.st_size == 0) {
    // An empty file has no committed bytes; a journal beside it is stale.
    if (file_io::unlink(file->journal_path_.c_str()) != 0 && errno != ENOENT) {
      return fail(os_error(errno, "cannot remove", file->journal_path_));
    }
  } else {
    KB_TRY_VOID(settle_journal(file->fd_, path, !file->writable_, false));
    // A rollback may have changed the length.
    if (::fstat(file->fd_, &st) != 0) return fail(os_error(errno, "cannot stat", path));
  }
  file->size_ = static_cast<std::uint64_t>(st.st_size);
  file->committed_ = file->size_;
  OpenFile& entry = open_files[id];
  if (entry.process != file->opener_) entry = OpenFile{file->opener_, 0};
  ++entry.count;
  file->registered_ = true;
  return file;
}

void JournaledFile::unregister() {
  if (!registered_) return;
  registered_ = false;
  std::lock_guard registry(open_files_mutex());
  auto it = open_files.find({device_, inode_});
  if (it != open_files.end() && it->second.process == opener_ && --it->second.count == 0) {
    open_files.erase(it);
  }
}

JournaledFile::JournaledFile() {
  std::lock_guard registry(open_files_mutex());
  live_files().insert(this);
}

JournaledFile::~JournaledFile() {
  if (journal_fd_ >= 0) file_io::close(journal_fd_);
  if (fd_ >= 0) file_io::close(fd_);
  unregister();
  std::lock_guard registry(open_files_mutex());
  live_files().erase(this);
}

void JournaledFile::abandon_all(const CoreError& cause) {
  std::lock_guard registry(open_files_mutex());
  for (JournaledFile* file : live_files()) file->abandon(cause);
}

template <class Body>
Result<void> JournaledFile::change(Body body) {
  if (!writable_) return fail(CoreError::read_only());
  if (second_open_) {
    return fail(CoreError::integrity(fmt::format(
        "{} is already open in this process; a second open of it only reads", path_)));
  }
  if (!failure_ && ::getpid() != opener_) failure_ = forked_away();
  if (!failure_) {
    Result<void> outcome = body();
    if (outcome) return {};
    failure_ = std::move(outcome).error();
  }
  return fail(*failure_);
}

Result<void> JournaledFile::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  KB_TRY_VOID(pread_full(fd_, offset, out, path_));
  // What a broken file cut off is gone from its current state, though still
  // in the file.
  if (const std::uint64_t end = offset + out.size(); end > cut_since_failure_) {
    const std::uint64_t from = std::max(offset, cut_since_failure_);
    std::memset(out.data() + (from - offset), 0, end - from);
  }
  held_.read_into(offset, out);
  return {};
}

Result<void> JournaledFile::read_committed(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t end = offset + out.size();
  const std::uint64_t inside = offset >= committed_ ? 0 : std::min<std::uint64_t>(out.size(), committed_ - offset);
  KB_TRY_VOID(pread_full(fd_, offset, out.first(inside), path_));
  std::memset(out.data() + inside, 0, out.size() - inside);
  // Only synced records can lie under changed bytes of the file: the bytes
  // of the others were held back, so the file still has their originals.
  auto it = records_.upper_bound(offset);
  if (it != records_.begin()) --it;
  for (; it != records_.end() && it->first < end; ++it) {
    const auto& [at, record] = *it;
    if (record.data_at + record.length > journal_synced_end_) continue;
    const std::uint64_t begin = std::max(offset, at);
    const std::uint64_t stop = std::min(end, at + record.length);
    if (begin >= stop) continue;
    KB_TRY_VOID(pread_full(journal_fd_, record.data_at + (begin - at),
                           out.subspan(begin - offset, stop - begin), journal_path_));
  }
  return {};
}

bool JournaledFile::file_holds(std::uint64_t offset, std::uint64_t size) const {
  if (offset > size_ || size > size_ - offset || offset + size > cut_since_failure_) return false;
  return !held_.touches(offset, size);
}

Result<void> JournaledFile::read_in_file(std::uint64_t offset,
                                         std::span<const std::span<std::uint8_t>> segments) const {
  std::vector<iovec> vectors;
  vectors.reserve(segments.size());
  for (std::span<std::uint8_t> segment : segments) {
    if (!segment.empty()) vectors.push_back(iovec{segment.data(), segment.size()});
  }
  // A short read resumes where it stopped; past the end of the file the
  // segments read as zeros, as with pread_full.
  std::size_t first = 0;
  while (first < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
    const ssize_t n = ::preadv(fd_, vectors.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "cannot read", path_));
    }
    if (n == 0) {
      for (std::size_t k = first; k < vectors.size(); ++k) std::memset(vectors[k].iov_base, 0, vectors[k].iov_len);
      break;
    }
    offset += static_cast<std::uint64_t>(n);
    for (std::size_t done = static_cast<std::size_t>(n); done > 0;) {
      iovec& v = vectors[first];
      if (done < v.iov_len) {
        v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + done;
        v.iov_len -= done;
        break;
      }
      done -= v.iov_len;
      ++first;
    }
  }
  return {};
}

void JournaledFile::advise_in_file(std::uint64_t offset, std::uint64_t size) const {
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
}

Result<void> JournaledFile::write_file(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return pwrite_full(fd_, offset, data, path_);
}

Result<void> JournaledFile::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  Result<void> written = change([&] { return write_unbroken(offset, data); });
  if (!written && failure_ && !data.empty()) {
    // Never written now, but kept where reads of the current state find them.
    held_.put(offset, data);
    size_ = std::max(size_, offset + data.size());
  }
  return written;
}

Result<void> JournaledFile::write_unbroken(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  const std::uint64_t end = offset + data.size();
  file_dirty_ = true;
  size_ = std::max(size_, end);
  // Growth past the committed end goes straight to the file.
  if (end > committed_) {
    const std::uint64_t from = std::max(offset, committed_);
    KB_TRY_VOID(write_file(from, data.subspan(from - offset)));
    start_writeback(from, end);
    if (offset >= committed_) return {};
    data = data.first(committed_ - offset);
  }
  const ByteRange range{offset, offset + data.size()};
  if (!journal_dirty_ && saved_.covers(range)) return write_file(offset, data);
  KB_TRY_VOID(save_originals(range));
  held_.put(offset, data);
  if (held_.bytes() > kHeldBudget) KB_TRY_VOID(spill());
  return {};
}

void JournaledFile::start_writeback(std::uint64_t offset, std::uint64_t end) {
  if (unsynced_to_ <= unsynced_from_) {
    unsynced_from_ = offset;
    unsynced_to_ = end;
  } else {
    unsynced_from_ = std::min(unsynced_from_, offset);
    unsynced_to_ = std::max(unsynced_to_, end);
  }
  if (unsynced_to_ - unsynced_from_ < kWritebackBytes) return;
#if defined(__linux__)
  // Only a hint: it starts the writes and waits for none of them; the commit
  // point's sync still makes them durable. A failure here changes nothing.
  (void)::sync_file_range(fd_, static_cast<off_t>(unsynced_from_),
                          static_cast<off_t>(unsynced_to_ - unsynced_from_), SYNC_FILE_RANGE_WRITE);
#endif
  unsynced_from_ = unsynced_to_ = 0;
}

Result<void> JournaledFile::start_journal() {
  if (journal_fd_ < 0) {
    journal_fd_ = file_io::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (journal_fd_ < 0) return fail(os_error(errno, "cannot open", journal_path_));
  }
  if (file_io::ftruncate(journal_fd_, 0) != 0) return fail(os_error(errno, "cannot truncate", journal_path_));
  unsummed_.clear();
  unsummed_bytes_ = 0;
  nonce_ = fresh_nonce();
  const auto ends = fingerprint_ranges(committed_);
  std::vector<std::uint8_t> head(ends[0].end - ends[0].begin);
  std::vector<std::uint8_t> tail(ends[1].end - ends[1].begin);
  KB_TRY_VOID(pread_full(fd_, ends[0].begin, head, path_));
  KB_TRY_VOID(pread_full(fd_, ends[1].begin, tail, path_));
  std::copy(kMagic.begin(), kMagic.end(), header_.begin());
  put_u64(header_.data() + 8, nonce_);
  put_u64(header_.data() + 16, committed_);
  const auto print = fingerprint(committed_, head, tail);
  std::copy(print.begin(), print.end(), header_.begin() + kFingerprintAt);
  put_u64(header_.data() + kHeaderChecksumAt,
          checksum64(std::span(header_).first(kHeaderChecksumAt)));
  // Not written here: the records go after the header's place, and the
  // header follows them with the spill that syncs both, just before the
  // file's first change below the committed length. Until then the journal
  // does not verify, so a writer stopped before it changed the file (after
  // its open, its reads, or writes the library made of its caches) leaves
  // no journal that refuses a reader.
  journal_end_ = kHeaderBytes;
  journal_synced_end_ = 0;
  journal_started_ = true;
  header_written_ = false;
  journal_dirty_ = true;
  return {};
}

Result<void> JournaledFile::save_originals(ByteRange range) {
  const std::vector<ByteRange> gaps = saved_.gaps(range);
  if (gaps.empty()) return {};
  if (!journal_started_) KB_TRY_VOID(start_journal());
  for (const ByteRange& gap : gaps) {
    for (std::uint64_t at = gap.begin; at < gap.end;) {
      const std::uint64_t length = std::min(kMaxRecordBytes, gap.end - at);
      std::vector<std::uint8_t> record(kRecordHeaderBytes + length);
      // Unsaved committed bytes are still the file's own: nothing overwrote
      // them since the commit.
      KB_TRY_VOID(pread_full(fd_, at, std::span(record).subspan(kRecordHeaderBytes), path_));
      put_u64(record.data(), at);
      put_u64(record.data() + 8, length);
      put_u64(record.data() + 16, nonce_);
      // Journaled writes come a chunk at a time: their checksums are hashed
      // together later, which is several times faster on CPUs without the
      // SHA instructions.
      KB_TRY_VOID(pwrite_full(journal_fd_, journal_end_, record, journal_path_));
      records_.insert_or_assign(at, Record{length, journal_end_ + kRecordHeaderBytes});
      saved_.add(ByteRange{at, at + length});
      unsummed_bytes_ += record.size();
      unsummed_.push_back(Unsummed{journal_end_, std::move(record)});
      journal_end_ += kRecordHeaderBytes + length;
      at += length;
    }
  }
  journal_dirty_ = true;
  if (unsummed_bytes_ > kUnsummedBudget) KB_TRY_VOID(sum_records());
  return {};
}

Result<void> JournaledFile::sum_records() {
  if (unsummed_.empty()) return {};
  std::vector<sha256::Message> messages;
  messages.reserve(unsummed_.size());
  for (const Unsummed& record : unsummed_) messages.push_back({{}, record.bytes});
  std::vector<ContentHash> digests(unsummed_.size());
  sha256::digest_all(messages, digests);
  for (std::size_t k = 0; k < unsummed_.size(); ++k) {
    std::array<std::uint8_t, 8> sum{};
    put_u64(sum.data(), get_u64(digests[k].bytes.data()));
    KB_TRY_VOID(pwrite_full(journal_fd_, unsummed_[k].journal_at + 16, sum, journal_path_));
  }
  unsummed_.clear();
  unsummed_bytes_ = 0;
  return {};
}

Result<void> JournaledFile::spill() {
  if (!journal_dirty_) return {};
  KB_TRY_VOID(sum_records());
  if (!header_written_) {
    KB_TRY_VOID(pwrite_full(journal_fd_, 0, header_, journal_path_));
    header_written_ = true;
  }
  KB_TRY_VOID(sync_data(journal_fd_, journal_path_));
  if (!journal_name_synced_) {
    // The journal's name may be as new as its content (made by this open, or
    // by a writer that died before syncing it).
    KB_TRY_VOID(file_io::sync_parent_directory(journal_path_now()));
    journal_name_synced_ = true;
  }
  journal_dirty_ = false;
  journal_synced_end_ = journal_end_;
  return held_.drain([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return write_file(offset, bytes);
  });
}

Result<void> JournaledFile::truncate(std::uint64_t length) {
  Result<void> cut = change([&] { return truncate_unbroken(length); });
  if (!cut && failure_) {
    // Cut from the current state alone.
    held_.drop_from(length);
    size_ = length;
    cut_since_failure_ = std::min(cut_since_failure_, length);
  }
  return cut;
}

Result<void> JournaledFile::truncate_unbroken(std::uint64_t length) {
  if (length < committed_) {
    // The bytes cut off are committed: save them and make the save durable
    // before the file loses them.
    KB_TRY_VOID(save_originals(ByteRange{length, committed_}));
    held_.drop_from(length);
    KB_TRY_VOID(spill());
  }
  if (file_io::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return fail(os_error(errno, "cannot truncate", path_));
  }
  size_ = length;
  file_dirty_ = true;
  return {};
}

Result<void> JournaledFile::commit() {
  if (!writable_) return {};
  return change([&] { return commit_unbroken(); });
}

Result<void> JournaledFile::commit_unbroken() {
  KB_TRY_VOID(spill());
  if (file_dirty_) {
    KB_TRY_VOID(sync_data(fd_, path_));
    file_dirty_ = false;
  }
  if (journal_started_) {
    if (file_io::ftruncate(journal_fd_, 0) != 0) {
      return fail(os_error(errno, "cannot truncate", journal_path_));
    }
    // The originals are gone: the file's synced state is the only one left
    // to read, even if the sync below fails.
    journal_started_ = false;
    journal_end_ = journal_synced_end_ = 0;
    records_.clear();
    unsummed_.clear();
    unsummed_bytes_ = 0;
    saved_.clear();
    committed_ = size_;
    KB_TRY_VOID(sync_data(journal_fd_, journal_path_));
  }
  saved_.clear();
  committed_ = size_;
  return {};
}

std::string JournaledFile::journal_path_now() const {
  if (journal_fd_ < 0) return journal_path_;
  struct stat held {};
  struct stat named {};
  if (::fstat(journal_fd_, &held) != 0) return journal_path_;
  if (::stat(journal_path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    return journal_path_;
  }
#if defined(__linux__)
  // The kernel's name of the descriptor: where the journal is now.
  char buffer[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", journal_fd_);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/') {
    const std::string now(buffer, static_cast<std::size_t>(n));
    if (::stat(now.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return now;
    }
  }
#endif
  return journal_path_;
}

void JournaledFile::abandon(const CoreError& cause) {
  if (writable_ && !failure_) failure_ = cause;
}

CoreError JournaledFile::forked_away() const {
  return CoreError::io(IoFailure{
      0, fmt::format("{} was opened in process {}; a child made by fork writes nothing of it",
                     path_, opener_)});
}

Result<void> JournaledFile::close() {
  Result<void> outcome;
  // In a child made by fork the file is the parent's: its close closes the
  // child's descriptors and nothing else.
  if (::getpid() != opener_) abandon(forked_away());
  const bool commits = writable_ && !failure_ && !second_open_;
  if (commits) outcome = commit();
  const std::string journal = journal_path_now();
  if (journal_fd_ >= 0) {
    file_io::close(journal_fd_);
    journal_fd_ = -1;
  }
  if (commits && outcome) {
    struct stat st {};
    if (::stat(journal.c_str(), &st) == 0 && st.st_size == 0) {
      (void)file_io::unlink(journal.c_str());
    }
  }
  if (fd_ >= 0) {
    if (file_io::close(fd_) != 0 && outcome) outcome = fail(os_error(errno, "cannot close", path_));
    fd_ = -1;
  }
  unregister();
  lock_.release();
  return outcome;
}

}  // namespace kestrelbay::hdf5
