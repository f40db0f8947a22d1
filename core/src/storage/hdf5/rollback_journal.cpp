/*
 * Keeps an array file restorable to its last commit point and puts it back there when a writer
 * stopped early. settle_rollback_journal runs before an open: it parses the journal beside the
 * file, checks the fingerprint and copies the saved originals back. JournaledFile is the live
 * side: a write below the committed length passes through save_originals into the journal and
 * through hold into memory, until spill syncs the journal and moves the held bytes to the file.
 * The two sides meet only in the on-disk layout, so start_journal and save_originals must change
 * together with parse_journal.
 */
#include "storage/hdf5/rollback_journal.hpp"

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
#include <random>

#include "hash/content_hash.hpp"
#include "storage/common/file_io.hpp"
#include "log/log.hpp"

namespace kestrelbay::hdf5 {

namespace {

constexpr std::string_view kLogTarget = "kestrelbay_core::storage::hdf5";

// Header: magic, nonce, committed length, fingerprint, checksum of the rest.
constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'B', 'J', 'R', 'N', 'L', '0', '1'};
// Magic at 0, nonce at 8, committed length at 16, fingerprint at 24 to 56, checksum at 56 to 64.
// The checksum covers the first 56 bytes, so a new field has to go before it and moves these
// constants.
constexpr std::size_t kHeaderBytes = 64;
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
// Growth past this many bytes is handed to the kernel's writeback at once, so
// that the disk writes a large add while it is still being encoded and the
// sync of the commit point finds little left to do.
constexpr std::uint64_t kWritebackBytes = 16ull << 20;

// Least significant byte first whatever the host's byte order, so a journal reads the same on any
// machine: 0x0102 is stored as 02 01 and then six zero bytes.
void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}
// The first eight bytes of the SHA-256 digest, read with get_u64. Writer and parser both call
// this, so a change here makes existing journals fail to verify.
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
    // End of file is not an error here. A caller that must tell real bytes from padding has to
    // check the length first, as parse_journal does against the journal's size.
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

// Two 32-bit draws make one 64-bit value: the first fills the high half, and the XOR drops the
// second into the low half, which the shift left zero.
std::uint64_t fresh_nonce() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// The two ends of the committed file that the fingerprint covers.
std::array<ByteRange, 2> fingerprint_ranges(std::uint64_t committed) {
  // A committed length of 10000 gives [0, 4096) and [5904, 10000). At 5000 the two ranges overlap,
  // and at 100 both are [0, 100); the min keeps the subtraction from going below zero.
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

// Owns one descriptor and closes it on every return path. A negative value is accepted, so the
// result of an open can be wrapped first and tested through get() afterwards.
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

// Only the position of the saved data is kept, not the data, so parsing a large journal does not
// hold all of its originals in memory at once.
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
  // `at` never passes size: it starts at 64, which the check on entry guarantees, and grows only
  // by lengths tested below to fit. The unsigned subtraction therefore cannot wrap.
  while (size - at >= kRecordHeaderBytes) {
    std::array<std::uint8_t, kRecordHeaderBytes> head{};
    KB_TRY_VOID(pread_full(fd, at, head, path));
    const std::uint64_t offset = get_u64(head.data());
    const std::uint64_t length = get_u64(head.data() + 8);
    // The lengths are tested before the resize, since a torn header may hold any number. Each
    // subtraction is guarded by the test before it: the loop condition covers the one on size, and
    // offset <= committed covers the last, so a huge offset cannot wrap into range.
    if (length == 0 || length > kMaxRecordBytes || length > size - at - kRecordHeaderBytes ||
        offset > parsed.committed || length > parsed.committed - offset) {
      break;  // torn: written after the last sync
    }
    record.resize(kRecordHeaderBytes + length);
    KB_TRY_VOID(pread_full(fd, at, record, path));
    // The checksum was taken with the nonce standing in the checksum field, so the nonce is put
    // back there before hashing. A record left over from an earlier use of the journal has another
    // nonce and fails to verify, even if its data is intact.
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
  // Records do not overlap, because save_originals writes only ranges not saved before, so the
  // order in which they are laid over the file does not matter.
  for (const RecordEntry& record : parsed.records) {
    const std::uint64_t begin = std::max(range.begin, record.offset);
    const std::uint64_t end = std::min(range.end, record.offset + record.length);
    if (begin >= end) continue;
    // For a range starting at 0 and a record of [4000, 5000), with the range ending at 4096, 96
    // bytes are read from the start of the record's data into position 4000 of the output.
    KB_TRY_VOID(pread_full(journal_fd, record.data_at + (begin - record.offset),
                           std::span(out).subspan(begin - range.begin, end - begin),
                           journal_path));
  }
  return out;
}

}  // namespace

std::string journal_path_for(std::string_view array_path) {
  return std::string(array_path) + "-journal";
}

// Success means either that there was nothing to settle or that the file is back at its last
// commit. All checks come before the first write, so a refused journal leaves both files as they
// were.
Result<void> settle_rollback_journal(const std::string& path, bool read_only) {
  const std::string journal_path = journal_path_for(path);
  struct stat st {};
  if (::stat(journal_path.c_str(), &st) != 0 || st.st_size == 0) return {};

  // Declared before the journal's descriptor and so closed after it: the lock taken on this
  // descriptor lasts until the rollback has finished and the journal is closed.
  Fd file(file_io::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  if (file.get() < 0) return {};  // the open itself reports the missing file
  if (::flock(file.get(), (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    return {};  // a live writer owns the journal; its lock refuses this open
  }
  Fd journal(file_io::open(journal_path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
  // The size is checked again under the lock, since another process may have committed or rolled
  // back between the first stat and the lock.
  if (journal.get() < 0 || ::fstat(journal.get(), &st) != 0 || st.st_size == 0) return {};

  auto parsed = KB_TRY(parse_journal(journal.get(), static_cast<std::uint64_t>(st.st_size),
                                     journal_path));
  if (!parsed) {
    return fail(CoreError::integrity(fmt::format(
        "the rollback journal {} has a damaged header, so it is not applied to {}. A journal's "
        "header reaches the disk before the file is changed, so a file beside a journal torn "
        "this way still holds its last commit: remove the journal to open the store",
        journal_path, path)));
  }
  // Tested after the header, so that a read-only open beside a damaged journal reports the damage
  // and does not advise a writable open that would fail too.
  if (read_only) {
    return fail(CoreError::integrity(fmt::format(
        "{} has a hot rollback journal {}: a writer stopped between two commit points and its "
        "uncommitted changes are still in the file. A read-only open cannot roll them back; open "
        "the store for writing once, which restores the last commit",
        path, journal_path)));
  }
  // The file's ends may already hold uncommitted bytes, so hashing the file as it stands could
  // reject its own journal. The comparison is made on what the ends would be once the records are
  // applied.
  const auto ends = fingerprint_ranges(parsed->committed);
  const auto head = KB_TRY(restored_bytes(file.get(), journal.get(), *parsed, ends[0], path,
                                          journal_path));
  const auto tail = KB_TRY(restored_bytes(file.get(), journal.get(), *parsed, ends[1], path,
                                          journal_path));
  if (fingerprint(parsed->committed, head, tail) != parsed->fingerprint) {
    return fail(CoreError::integrity(fmt::format(
        "the rollback journal {} does not belong to {} (it was written for another file, or "
        "for another state of this one), so it is not applied; remove it, or put back the file "
        "it belongs to, before opening the store",
        journal_path, path)));
  }

  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> data;
  for (const RecordEntry& record : parsed->records) {
    data.resize(record.length);
    KB_TRY_VOID(pread_full(journal.get(), record.data_at, data, journal_path));
    KB_TRY_VOID(pwrite_full(file.get(), record.offset, data, path));
    bytes += record.length;
  }
  // Cuts off growth written after the last commit. When the writer had shortened the file instead,
  // the records written back above have already extended it again.
  if (file_io::ftruncate(file.get(), static_cast<off_t>(parsed->committed)) != 0) {
    return fail(os_error(errno, "cannot truncate", path));
  }
  KB_TRY_VOID(sync_data(file.get(), path));
  if (file_io::ftruncate(journal.get(), 0) != 0) {
    return fail(os_error(errno, "cannot truncate", journal_path));
  }
  KB_TRY_VOID(sync_data(journal.get(), journal_path));
  KB_WARN(kLogTarget, "rolled back a hot journal: the last writer stopped before its commit",
          {"path", path}, {"records", static_cast<std::uint64_t>(parsed->records.size())},
          {"bytes", bytes}, {"committed_length", parsed->committed});
  return {};
}

// ---- SavedRanges ----

void SavedRanges::add(ByteRange range) {
  if (range.begin >= range.end) return;
  // Finds the first stored range that overlaps or touches the new one; the loop then absorbs every
  // such range. With [0, 10) and [20, 30) stored, adding [10, 20) steps back to the first, absorbs
  // both and leaves the single range [0, 30).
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

// Walks the stored ranges with `at` as the first byte not yet accounted for. With [10, 20) and
// [30, 40) stored, asking for [5, 35) gives [5, 10) and [20, 30). An empty range has no gaps, so
// covers() is true for it.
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

// ---- JournaledFile ----

Result<std::unique_ptr<JournaledFile>> JournaledFile::open(const std::string& path, int flags) {
  std::unique_ptr<JournaledFile> file(new JournaledFile());
  file->path_ = path;
  file->journal_path_ = journal_path_for(path);
  // Only O_RDWR counts as writable, because the journal's originals are read back from this same
  // descriptor.
  file->writable_ = (flags & O_ACCMODE) == O_RDWR;
  file->fd_ = file_io::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (file->fd_ < 0) return fail(os_error(errno, "cannot open", path));
  struct stat st {};
  if (::fstat(file->fd_, &st) != 0) return fail(os_error(errno, "cannot stat", path));
  file->device_ = static_cast<std::uint64_t>(st.st_dev);
  file->inode_ = static_cast<std::uint64_t>(st.st_ino);
  file->size_ = static_cast<std::uint64_t>(st.st_size);
  // The length found at open is taken as the committed one, so a hot journal has to be settled
  // before this call; otherwise uncommitted bytes would become the state to return to.
  file->committed_ = file->size_;
  // An empty file has no committed bytes; a journal beside it is stale.
  if (file->writable_ && file->size_ == 0 && file_io::unlink(file->journal_path_.c_str()) != 0 &&
      errno != ENOENT) {
    return fail(os_error(errno, "cannot remove", file->journal_path_));
  }
  return file;
}

// Closes without committing: held bytes are dropped, and a started journal keeps its contents.
// Changes are made durable by commit() or close(), not by destruction.
JournaledFile::~JournaledFile() {
  if (journal_fd_ >= 0) file_io::close(journal_fd_);
  if (fd_ >= 0) file_io::close(fd_);
}

// Marks the object as broken and hands the error back for the caller to return. Nothing clears the
// flag, so commit() keeps refusing for the rest of this object's life.
CoreError JournaledFile::failed(CoreError error) {
  broken_ = true;
  return error;
}

// The file alone may be stale below the committed length, so held extents are copied over what was
// read. The search steps back one extent, because the one starting before `offset` may reach into
// the range.
Result<void> JournaledFile::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  KB_TRY_VOID(pread_full(fd_, offset, out, path_));
  if (held_.empty()) return {};
  const std::uint64_t end = offset + out.size();
  auto it = held_.upper_bound(offset);
  if (it != held_.begin()) --it;
  for (; it != held_.end() && it->first < end; ++it) {
    const std::uint64_t begin = std::max(offset, it->first);
    const std::uint64_t stop = std::min(end, it->first + it->second.size());
    if (begin >= stop) continue;
    std::memcpy(out.data() + (begin - offset), it->second.data() + (begin - it->first),
                stop - begin);
  }
  return {};
}

bool JournaledFile::file_holds(std::uint64_t offset, std::uint64_t size) const {
  // Compares against the remaining length rather than adding offset and size, so very large
  // arguments cannot wrap; the sum below is then known to be within size_.
  if (offset > size_ || size > size_ - offset) return false;
  if (held_.empty() || size == 0) return true;
  // The held extents are disjoint: only the last one starting before the
  // range's end can reach into it.
  auto after = held_.lower_bound(offset + size);
  if (after == held_.begin()) return true;
  const auto& [begin, bytes] = *std::prev(after);
  // With [40, 50) held and a size of 100, the range [50, 60) passes because 50 <= 50, while [45,
  // 55) fails because the extent ends past its start.
  return begin + bytes.size() <= offset;
}

Result<void> JournaledFile::read_in_file(std::uint64_t offset,
                                         std::span<const std::span<std::uint8_t>> segments) const {
  std::vector<iovec> vectors;
  vectors.reserve(segments.size());
  for (std::span<std::uint8_t> segment : segments) {
    // Empty segments are dropped so that a result of zero from preadv can only mean the end of the
    // file.
    if (!segment.empty()) vectors.push_back(iovec{segment.data(), segment.size()});
  }
  // A short read resumes where it stopped; past the end of the file the
  // segments read as zeros, as with pread_full.
  std::size_t first = 0;
  while (first < vectors.size()) {
    // preadv refuses more than IOV_MAX entries in a call, so a longer list is read in several
    // rounds.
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
    // Moves past the bytes just read. With segments of 4 and 8 bytes and a read of 6, the first is
    // finished, the second advances by 2 with 6 left, and the next call starts there.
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
  if (Result<void> written = pwrite_full(fd_, offset, data, path_); !written) {
    return fail(failed(std::move(written).error()));
  }
  return {};
}

Result<void> JournaledFile::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (!writable_) return fail(CoreError::read_only());
  if (data.empty()) return {};
  const std::uint64_t end = offset + data.size();
  // Set even when the bytes will only be held, so that the commit that later spills them also
  // syncs the file. size_ likewise counts held and written bytes alike.
  file_dirty_ = true;
  size_ = std::max(size_, end);
  // Growth past the committed end goes straight to the file.
  if (end > committed_) {
    // A write may straddle the committed end. With 100 bytes committed, 30 bytes at offset 90
    // split in two: the last 20 go to the file at 100, and the first 10 continue below as [90,
    // 100).
    const std::uint64_t from = std::max(offset, committed_);
    KB_TRY_VOID(write_file(from, data.subspan(from - offset)));
    start_writeback(from, end);
    if (offset >= committed_) return {};
    data = data.first(committed_ - offset);
  }
  const ByteRange range{offset, offset + data.size()};
  // Both conditions matter. A covered range may still have its record unsynced, and then the file
  // must wait. With the journal clean nothing is held either, so a direct write cannot be undone
  // by an older held extent.
  if (!journal_dirty_ && saved_.covers(range)) return write_file(offset, data);
  KB_TRY_VOID(save_originals(range));
  hold(offset, data);
  if (held_bytes_ > kHeldBudget) KB_TRY_VOID(spill());
  return {};
}

void JournaledFile::start_writeback(std::uint64_t offset, std::uint64_t end) {
  // One range spans all growth since the last hint, including any holes between writes; it is
  // empty when its end is not past its start. Appends of 1 MiB each trigger the hint on the
  // sixteenth.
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
    struct stat st {};
    // Must be asked before the open below creates the file. A stat that fails for another reason
    // also counts as new, which costs only one extra directory sync.
    journal_created_ = ::stat(journal_path_.c_str(), &st) != 0;
    journal_fd_ = file_io::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (journal_fd_ < 0) return fail(failed(os_error(errno, "cannot open", journal_path_)));
  }
  if (file_io::ftruncate(journal_fd_, 0) != 0) {
    return fail(failed(os_error(errno, "cannot truncate", journal_path_)));
  }
  nonce_ = fresh_nonce();
  // Read from the file directly: the journal starts before the first change below the committed
  // length, so both ends still hold committed bytes and nothing is held. Growth written earlier
  // lies past these ranges.
  const auto ends = fingerprint_ranges(committed_);
  std::vector<std::uint8_t> head(ends[0].end - ends[0].begin);
  std::vector<std::uint8_t> tail(ends[1].end - ends[1].begin);
  KB_TRY_VOID(pread_full(fd_, ends[0].begin, head, path_));
  KB_TRY_VOID(pread_full(fd_, ends[1].begin, tail, path_));
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  put_u64(header.data() + 8, nonce_);
  put_u64(header.data() + 16, committed_);
  const auto print = fingerprint(committed_, head, tail);
  std::copy(print.begin(), print.end(), header.begin() + kFingerprintAt);
  put_u64(header.data() + kHeaderChecksumAt,
          checksum64(std::span(header).first(kHeaderChecksumAt)));
  if (Result<void> w = pwrite_full(journal_fd_, 0, header, journal_path_); !w) {
    return fail(failed(std::move(w).error()));
  }
  journal_end_ = kHeaderBytes;
  // The header is written but not yet synced. The dirty flag makes the next spill sync it before
  // any held byte reaches the file.
  journal_started_ = true;
  journal_dirty_ = true;
  return {};
}

// Appends the originals of the parts of `range` not saved since the last commit. Saving a byte
// twice would risk recording a new value as the original, so parts already saved are left out.
Result<void> JournaledFile::save_originals(ByteRange range) {
  const std::vector<ByteRange> gaps = saved_.gaps(range);
  if (gaps.empty()) return {};
  if (!journal_started_) KB_TRY_VOID(start_journal());
  std::vector<std::uint8_t> record;
  for (const ByteRange& gap : gaps) {
    for (std::uint64_t at = gap.begin; at < gap.end;) {
      // A gap of 2.5 MiB becomes records of 1 MiB, 1 MiB and 0.5 MiB. parse_journal rejects
      // anything longer than this limit, so raising it on one side only would end a rollback
      // early.
      const std::uint64_t length = std::min(kMaxRecordBytes, gap.end - at);
      record.resize(kRecordHeaderBytes + length);
      // Unsaved committed bytes are still the file's own: nothing overwrote
      // them since the commit.
      KB_TRY_VOID(pread_full(fd_, at, std::span(record).subspan(kRecordHeaderBytes), path_));
      put_u64(record.data(), at);
      put_u64(record.data() + 8, length);
      put_u64(record.data() + 16, nonce_);
      put_u64(record.data() + 16, checksum64(record));
      if (Result<void> w = pwrite_full(journal_fd_, journal_end_, record, journal_path_); !w) {
        return fail(failed(std::move(w).error()));
      }
      journal_end_ += record.size();
      at += length;
    }
    // Marked as saved only after all of its records are written, so a failure part way never makes
    // an unsaved byte look covered.
    saved_.add(gap);
  }
  journal_dirty_ = true;
  return {};
}

// Merges the new bytes with every held extent they overlap or touch, which keeps the extents
// disjoint for read() and file_holds(). With [0, 8) and [12, 16) held, adding [6, 12) gives one
// extent [0, 16), and held_bytes_ goes from 12 to 16.
void JournaledFile::hold(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::uint64_t begin = offset;
  std::uint64_t end = offset + data.size();
  auto first = held_.upper_bound(offset);
  if (first != held_.begin() && std::prev(first)->first + std::prev(first)->second.size() >= offset) {
    --first;
  }
  auto last = first;
  while (last != held_.end() && last->first <= end) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->first + last->second.size());
    ++last;
  }
  std::vector<std::uint8_t> merged(end - begin);
  for (auto it = first; it != last; ++it) {
    std::memcpy(merged.data() + (it->first - begin), it->second.data(), it->second.size());
    held_bytes_ -= it->second.size();
  }
  // Copied last so that the newest bytes win where they overlap older ones.
  std::memcpy(merged.data() + (offset - begin), data.data(), data.size());
  held_.erase(first, last);
  held_bytes_ += merged.size();
  held_.emplace(begin, std::move(merged));
}

Result<void> JournaledFile::spill() {
  // Bytes are held only while the journal is dirty, so a clean journal means there is nothing to
  // move.
  if (!journal_dirty_) return {};
  if (Result<void> s = sync_data(journal_fd_, journal_path_); !s) {
    return fail(failed(std::move(s).error()));
  }
  if (journal_created_) {
    if (Result<void> s = file_io::sync_parent_directory(journal_path_); !s) {
      return fail(failed(std::move(s).error()));
    }
    journal_created_ = false;
  }
  journal_dirty_ = false;
  for (const auto& [offset, bytes] : held_) KB_TRY_VOID(write_file(offset, bytes));
  held_.clear();
  held_bytes_ = 0;
  return {};
}

Result<void> JournaledFile::truncate(std::uint64_t length) {
  if (!writable_) return fail(CoreError::read_only());
  if (length < committed_) {
    // The bytes cut off are committed: save them and make the save durable
    // before the file loses them.
    KB_TRY_VOID(save_originals(ByteRange{length, committed_}));
    // Drops or shortens held bytes past the new end, so that spill does not write what the
    // ftruncate below cuts off. With [40, 70) held and a new length of 50, the extent keeps 10
    // bytes and held_bytes_ falls by 20.
    for (auto it = held_.lower_bound(length); it != held_.end();) {
      held_bytes_ -= it->second.size();
      it = held_.erase(it);
    }
    if (auto it = held_.lower_bound(length); it != held_.begin()) {
      auto& [offset, bytes] = *std::prev(it);
      if (offset + bytes.size() > length) {
        held_bytes_ -= offset + bytes.size() - length;
        bytes.resize(length - offset);
      }
    }
    KB_TRY_VOID(spill());
  }
  // A length at or above the committed one comes straight here: it only adds or removes growth,
  // which needs no saved originals.
  if (file_io::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return fail(failed(os_error(errno, "cannot truncate", path_)));
  }
  size_ = length;
  file_dirty_ = true;
  return {};
}

// Cost follows what changed: with growth alone no journal was started, so one sync of the file is
// enough, and with no change at all nothing is synced.
Result<void> JournaledFile::commit() {
  if (!writable_) return {};
  if (broken_) {
    return fail(CoreError::integrity(fmt::format(
        "a write to {} failed since its last commit, so its current state is not committed; "
        "close and reopen the store, which rolls the file back to that commit",
        path_)));
  }
  KB_TRY_VOID(spill());
  if (file_dirty_) {
    if (Result<void> s = sync_data(fd_, path_); !s) return fail(failed(std::move(s).error()));
    file_dirty_ = false;
  }
  if (journal_started_) {
    if (file_io::ftruncate(journal_fd_, 0) != 0) {
      return fail(failed(os_error(errno, "cannot truncate", journal_path_)));
    }
    if (Result<void> s = sync_data(journal_fd_, journal_path_); !s) {
      return fail(failed(std::move(s).error()));
    }
    journal_started_ = false;
    journal_end_ = 0;
  }
  // The new state becomes the baseline. Former growth now lies below committed_, so its next
  // overwrite must be saved first, and ranges saved for the old state no longer count.
  saved_.clear();
  committed_ = size_;
  return {};
}

Result<void> JournaledFile::close() {
  Result<void> outcome;
  if (writable_ && !broken_) outcome = commit();
  if (journal_fd_ >= 0) {
    file_io::close(journal_fd_);
    journal_fd_ = -1;
  }
  if (writable_ && !broken_ && outcome) {
    struct stat st {};
    // Only an empty journal is removed. One with contents may still be needed to restore the file,
    // so its size on disk is checked even after a successful commit.
    if (::stat(journal_path_.c_str(), &st) == 0 && st.st_size == 0) {
      (void)file_io::unlink(journal_path_.c_str());
    }
  }
  if (fd_ >= 0) {
    // An error from closing is reported only when nothing failed earlier, so the first failure is
    // the one the caller sees. Setting fd_ to -1 keeps the destructor from closing it again.
    if (file_io::close(fd_) != 0 && outcome) outcome = fail(os_error(errno, "cannot close", path_));
    fd_ = -1;
  }
  return outcome;
}

}  // namespace kestrelbay::hdf5
