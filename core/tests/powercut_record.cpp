/*
 * Turns a stream of file changes into an ordered log, then replays that log to produce the files a
 * power cut could leave. Callbacks from file_io and from the SQLite sink resolve a descriptor or
 * serial to an inode number, append events to one Record under a single mutex, and keep a live
 * copy of the contents that can be compared with the disk. DiskModel then walks the events up to a
 * cut: a change first waits in a pending list, per inode for data and per directory for names, and
 * moves to the durable state when the matching sync event is applied. build() adds a chosen share
 * of the pending changes to the durable state and writes out the result, so advance_to() has to
 * come first.
 */
#include "powercut_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

namespace kestrelbay::powercut {

namespace fs = std::filesystem;

namespace {

// The unit in which a torn write lands or not. Boundaries count from the start of the file, not
// from the start of the write.
constexpr std::uint64_t kSector = 512;

// Gives a path one spelling, so that it can serve as a map key: "/r/a/../b" becomes "/r/b". The
// work is lexical, so it also holds for a file that has just been unlinked, and symlinks are not
// resolved. A relative path is taken from the current directory at the time of the call.
std::string normal(const char* path) {
  fs::path p(path);
  if (p.is_relative()) p = fs::absolute(p);
  return p.lexically_normal().string();
}

// DiskModel keys its per-directory state by this string, so it has to match the path carried by a
// DirSync event.
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

bool is_shm(const std::string& path) { return path.ends_with("-shm"); }

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Whether a file_io open may create its file, and whether it existed.
thread_local bool t_open_existed = false;

}  // namespace

void write_into(std::vector<std::uint8_t>& image, std::uint64_t offset, const std::uint8_t* data,
                std::size_t size) {
  // An empty write must not lengthen the image, even when its offset lies past the end.
  if (size == 0) return;
  // A write past the end fills the gap with zeros, as a sparse file reads back: 4 bytes at offset
  // 8 of an empty image give 12 bytes, the first 8 of them zero.
  if (image.size() < offset + size) image.resize(offset + size, 0);
  std::memcpy(image.data() + offset, data, size);
}

// ---- Record ----

std::string Record::relative(const std::string& path) const {
  // lexically_relative gives an empty path when no relative form exists; the full path is then
  // used, so messages still name the file.
  const std::string r = fs::path(path).lexically_relative(root).string();
  return r.empty() ? path : r;
}

std::string Record::describe(std::size_t at) const {
  // A cut may equal the number of events, meaning that everything was applied, so this index is a
  // normal input.
  if (at >= events.size()) return "the end of the record";
  const Event& e = events[at];
  // This is the inode's last recorded name, so an event from before a rename is described with the
  // later name. Events that carry paths use those instead.
  const std::string name = e.inode < inode_names.size() ? inode_names[e.inode] : "?";
  const char* via = e.from_sqlite ? "sqlite" : "file_io";
  switch (e.kind) {
    case EventKind::Create: return fmt::format("create {} ({})", relative(e.path), via);
    case EventKind::Write:
      return fmt::format("write of {} bytes at {} to {} ({})", e.size, e.offset, name, via);
    case EventKind::Truncate:
      return fmt::format("truncation of {} to {} ({})", name, e.offset, via);
    case EventKind::Sync: return fmt::format("sync of {} ({})", name, via);
    case EventKind::DirSync: return fmt::format("directory sync of {} ({})", relative(e.path), via);
    case EventKind::Rename:
      return fmt::format("rename of {} to {} ({})", relative(e.path), relative(e.to), via);
    case EventKind::Exchange:
      return fmt::format("exchange of {} and {} ({})", relative(e.path), relative(e.to), via);
    case EventKind::Unlink:
      return fmt::format("unlink of {} ({}{})", relative(e.path), via,
                         e.flags != 0 ? ", directory sync asked" : "");
    case EventKind::Open:
      if (e.from_sqlite) {
        const char* kind = (e.flags & SQLITE_OPEN_MAIN_DB) ? "main db"
                           : (e.flags & SQLITE_OPEN_WAL)   ? "WAL"
                                                            : "journal";
        return fmt::format("open of {} (sqlite {}{})", name, kind,
                           (e.flags & SQLITE_OPEN_CREATE) ? ", may create" : "");
      }
      return fmt::format("open of {} (file_io{}{})", name,
                         (e.flags & O_ACCMODE) == O_RDONLY ? ", read-only" : "",
                         (e.flags & O_TRUNC) ? ", truncating" : "");
    case EventKind::Close: return fmt::format("close of {} ({})", name, via);
    case EventKind::Begin:
      return fmt::format("step {} begins: {}", e.step,
                         e.step >= 0 && static_cast<std::size_t>(e.step) < step_labels.size()
                             ? step_labels[static_cast<std::size_t>(e.step)]
                             : "?");
    case EventKind::End: return fmt::format("step {} returned", e.step);
  }
  return "?";
}

// Counts file syncs and directory syncs together, from both sources.
std::size_t Record::sync_count() const {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
    return e.kind == EventKind::Sync || e.kind == EventKind::DirSync;
  }));
}

// ---- Recorder ----

Recorder::Recorder(fs::path root) : root_(fs::path(normal(root.c_str()))) {
  // The root is stored in normalized form because under_root() compares it as a plain string
  // prefix with paths that went through normal().
  record_.root = root_;
  install_vfs();
}

// The observers hold a raw pointer to this object, so they must be removed before its members go
// away.
Recorder::~Recorder() { stop(); }

void Recorder::start() {
  started_ = true;
  file_io::set_observer(this);
  set_sqlite_sink(this);
}

void Recorder::stop() {
  // Makes a second stop() harmless, as when the destructor follows an explicit call, and keeps a
  // recorder that was never started from clearing the registrations.
  if (!started_) return;
  file_io::set_observer(nullptr);
  set_sqlite_sink(nullptr);
  started_ = false;
}

int Recorder::begin_step(std::string label) {
  std::lock_guard lock(mutex_);
  // The step number is the label's index in step_labels, so it has to be read before the push.
  // Label and Begin event are added under one lock, which keeps numbers and events in the same
  // order across threads.
  const int step = static_cast<int>(record_.step_labels.size());
  record_.step_labels.push_back(std::move(label));
  Event e;
  e.kind = EventKind::Begin;
  e.step = step;
  push(std::move(e));
  return step;
}

void Recorder::end_step(int step) {
  std::lock_guard lock(mutex_);
  Event e;
  e.kind = EventKind::End;
  e.step = step;
  push(std::move(e));
}

// The character after the prefix must be a slash: with root "/t/a", the path "/t/a/x" passes but
// "/t/ab/x" does not. The root itself is rejected by the size test, which also keeps the index in
// range.
bool Recorder::under_root(const std::string& path) const {
  const std::string& root = root_.native();
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// Does not lock. The mutex is not recursive, so this and the other private helpers that change the
// record rely on the calling callback to hold it.
void Recorder::push(Event event) { record_.events.push_back(std::move(event)); }

// The returned reference points into the events vector and may dangle after the next push, so
// callers fill in their fields at once.
Event& Recorder::push_inode_event(EventKind kind, std::uint32_t inode, bool from_sqlite) {
  Event e;
  e.kind = kind;
  e.from_sqlite = from_sqlite;
  e.inode = inode;
  push(std::move(e));
  return record_.events.back();
}

// Resolves a name to its inode, making one if the name is new, and logs Create before Open so that
// a replay knows the name first. Reopening a known name logs no second Create.
std::uint32_t Recorder::open_path(const std::string& path, bool existed, bool truncate_it,
                                  bool from_sqlite, int flags) {
  std::uint32_t inode = 0;
  if (auto it = names_.find(path); it != names_.end()) {
    inode = it->second;
  } else {
    // inode_count, inode_names and current_ grow together, so one inode number is a valid index
    // into all of them. Numbers are not reused after an unlink; a file made again under an old
    // name gets a new one.
    inode = record_.inode_count++;
    record_.inode_names.push_back(record_.relative(path));
    current_.emplace_back();
    names_[path] = inode;
    if (existed) {
      // Made through neither door: its content and name are unknown to the
      // record, so no state built from it can be trusted.
      record_.problems.push_back(
          fmt::format("{} was opened but never seen created", record_.relative(path)));
    }
    push_inode_event(EventKind::Create, inode, from_sqlite).path = path;
  }
  push_inode_event(EventKind::Open, inode, from_sqlite).flags = flags;
  // Logged after the Open, as a separate Truncate to 0, so the old contents count as pending loss
  // until the next sync and can still come back after a cut.
  if (truncate_it) truncate(inode, 0, from_sqlite);
  return inode;
}

void Recorder::write(std::uint32_t inode, std::uint64_t offset, const void* data, std::size_t size,
                     bool from_sqlite) {
  if (size == 0) return;
  Event& e = push_inode_event(EventKind::Write, inode, from_sqlite);
  e.offset = offset;
  // Taken before the bytes are appended: after a first write of 100 bytes, the second has data_at
  // 100. An index stays valid when the bytes vector reallocates, where a pointer would not.
  e.data_at = record_.bytes.size();
  e.size = static_cast<std::uint32_t>(size);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  record_.bytes.insert(record_.bytes.end(), bytes, bytes + size);
  // Keeps the live image in step with the log; compare_with_disk() checks this image, not a replay
  // of the events.
  write_into(current_[inode], offset, bytes, size);
}

void Recorder::truncate(std::uint32_t inode, std::uint64_t length, bool from_sqlite) {
  push_inode_event(EventKind::Truncate, inode, from_sqlite).offset = length;
  // A length beyond the current end extends the file with zeros.
  current_[inode].resize(length, 0);
}

void Recorder::unlink(const std::string& path, bool from_sqlite, bool dir_sync) {
  auto it = names_.find(path);
  if (it == names_.end()) {
    if (!is_shm(path)) {
      record_.problems.push_back(
          fmt::format("{} was unlinked but never seen created", record_.relative(path)));
    }
    return;
  }
  // Only the name goes. Open descriptors and serials refer to the inode number, so later writes
  // through them still reach current_.
  names_.erase(it);
  Event e;
  e.kind = EventKind::Unlink;
  e.from_sqlite = from_sqlite;
  e.flags = dir_sync ? 1 : 0;
  e.path = path;
  push(std::move(e));
}

void Recorder::directory_sync(const std::string& directory, bool from_sqlite) {
  Event e;
  e.kind = EventKind::DirSync;
  e.from_sqlite = from_sqlite;
  e.path = directory;
  push(std::move(e));
}

int Recorder::before(const file_io::Call& call) {
  if (call.op == file_io::Op::Open) {
    struct stat st {};
    // Has to run before the open, because afterwards a file made by O_CREAT exists too. The answer
    // waits in a thread-local for after() on the same thread, so opens on other threads cannot
    // overwrite it.
    t_open_existed = ::stat(call.path, &st) == 0;
  }
  return 0;
}

void Recorder::after(const file_io::Call& call, long result, int error) {
  // A failed call adds no event.
  if (result < 0 || error != 0) return;
  std::lock_guard lock(mutex_);
  switch (call.op) {
    case file_io::Op::Open: {
      const std::string path = normal(call.path);
      // The root is let through although under_root() rejects it, since opening it as a directory
      // is how syncs of its names are seen.
      if (!under_root(path) && path != root_.native()) return;
      const int fd = static_cast<int>(result);
      if (call.flags & O_DIRECTORY) {
        directory_fds_[fd] = path;
        return;
      }
      // A truncation is recorded only if the file was there before; a newly made one is already
      // empty.
      fds_[fd] = open_path(path, t_open_existed, (call.flags & O_TRUNC) != 0 && t_open_existed,
                           false, call.flags);
      return;
    }
    case file_io::Op::Write: {
      auto it = fds_.find(call.fd);
      if (it == fds_.end()) return;
      // The length is the result, the bytes actually written, so a short write is recorded as
      // short.
      write(it->second, call.offset, call.data.data(), static_cast<std::size_t>(result), false);
      return;
    }
    case file_io::Op::Truncate: {
      auto it = fds_.find(call.fd);
      if (it != fds_.end()) truncate(it->second, call.length, false);
      return;
    }
    case file_io::Op::DataSync:
    case file_io::Op::Sync: {
      // The same sync call means two things: on a directory descriptor it makes names durable, on
      // a file descriptor it makes data and length durable.
      if (auto d = directory_fds_.find(call.fd); d != directory_fds_.end()) {
        directory_sync(d->second, false);
        return;
      }
      auto it = fds_.find(call.fd);
      if (it != fds_.end()) push_inode_event(EventKind::Sync, it->second, false);
      return;
    }
    case file_io::Op::Unlink: {
      const std::string path = normal(call.path);
      if (under_root(path)) unlink(path, false);
      return;
    }
    case file_io::Op::Rename: {
      const std::string from = normal(call.path);
      const std::string to = normal(call.to);
      if (!under_root(from) && !under_root(to)) return;
      auto it = names_.find(from);
      // A name change is queued in one directory's pending list, so a rename between two
      // directories has no place in the model and is noted as a problem instead.
      if (it == names_.end() || parent_of(from) != parent_of(to)) {
        record_.problems.push_back(fmt::format("cannot model the rename of {} to {}",
                                               record_.relative(from), record_.relative(to)));
        return;
      }
      if (call.exchange) {
        auto other = names_.find(to);
        if (other == names_.end()) {
          record_.problems.push_back(fmt::format("the exchange of {} with {}, a free name",
                                                 record_.relative(from), record_.relative(to)));
          return;
        }
        // After the swap, `it` is still the entry for the old path but holds the other inode, so
        // the two lines below give each inode its new name.
        std::swap(it->second, other->second);
        record_.inode_names[it->second] = record_.relative(from);
        record_.inode_names[other->second] = record_.relative(to);
        Event e;
        e.kind = EventKind::Exchange;
        e.inode = other->second;
        e.path = from;
        e.to = to;
        push(std::move(e));
        return;
      }
      // A no-replace rename succeeds only onto a free name: one the record
      // holds means the record and the disk disagree.
      if (call.no_replace && names_.count(to) != 0) {
        record_.problems.push_back(fmt::format("the no-replace rename of {} onto {}, a name in use",
                                               record_.relative(from), record_.relative(to)));
      }
      const std::uint32_t inode = it->second;
      names_.erase(it);
      // If the target name was taken, this replaces its inode, which lives on without a name, as
      // when rename(2) overwrites a file.
      names_[to] = inode;
      record_.inode_names[inode] = record_.relative(to);
      Event e;
      e.kind = EventKind::Rename;
      e.inode = inode;
      e.path = from;
      e.to = to;
      push(std::move(e));
      return;
    }
    case file_io::Op::Close: {
      // The system hands out descriptor numbers again, so an entry left behind would credit a
      // later file's calls to this one.
      directory_fds_.erase(call.fd);
      auto it = fds_.find(call.fd);
      if (it == fds_.end()) return;
      push_inode_event(EventKind::Close, it->second, false);
      fds_.erase(it);
      return;
    }
  }
}

void Recorder::opened(const SqliteFile& file, bool existed) {
  const std::string path = normal(file.path);
  if (!under_root(path)) return;
  std::lock_guard lock(mutex_);
  // The serial stands for this open of the file. Files outside the root get no entry, so the later
  // callbacks find nothing and ignore them.
  sqlite_files_[file.serial] = open_path(path, existed, false, true, file.flags);
}

void Recorder::wrote(const SqliteFile& file, const void* data, int amount, std::int64_t offset) {
  std::lock_guard lock(mutex_);
  auto it = sqlite_files_.find(file.serial);
  if (it == sqlite_files_.end()) return;
  write(it->second, static_cast<std::uint64_t>(offset), data, static_cast<std::size_t>(amount),
        true);
}

void Recorder::truncated(const SqliteFile& file, std::int64_t size) {
  std::lock_guard lock(mutex_);
  auto it = sqlite_files_.find(file.serial);
  if (it != sqlite_files_.end()) truncate(it->second, static_cast<std::uint64_t>(size), true);
}

void Recorder::synced(const SqliteFile& file) {
  std::lock_guard lock(mutex_);
  auto it = sqlite_files_.find(file.serial);
  if (it == sqlite_files_.end()) return;
  // The file's own sync is logged first, so a cut between the two events leaves durable data under
  // a name that may still be lost.
  push_inode_event(EventKind::Sync, it->second, true);
  // Without the openDirectory replacement: the unix VFS syncs the directory
  // of a log or journal opened with SQLITE_OPEN_CREATE at its first sync.
  if (!vfs_sees_directory_syncs() && !sqlite_synced_once_[file.serial] &&
      (file.kind == SqliteFileKind::Wal || file.kind == SqliteFileKind::Journal) &&
      (file.flags & SQLITE_OPEN_CREATE) != 0) {
    directory_sync(parent_of(normal(file.path)), true);
  }
  // Set at every sync, so the directory sync above can be added at the first one only.
  sqlite_synced_once_[file.serial] = true;
}

void Recorder::closed(const SqliteFile& file) {
  std::lock_guard lock(mutex_);
  auto it = sqlite_files_.find(file.serial);
  if (it == sqlite_files_.end()) return;
  push_inode_event(EventKind::Close, it->second, true);
  sqlite_files_.erase(it);
  sqlite_synced_once_.erase(file.serial);
}

void Recorder::deleted(const char* path, bool dir_sync) {
  const std::string p = normal(path);
  if (!under_root(p)) return;
  std::lock_guard lock(mutex_);
  // The Unlink goes in before the directory sync, since a DirSync makes durable just the name
  // changes already queued.
  unlink(p, true, dir_sync);
  // Without the openDirectory replacement the dirSync flag is the model.
  if (dir_sync && !vfs_sees_directory_syncs()) directory_sync(parent_of(p), true);
}

void Recorder::directory_synced(const char* path_in_directory) {
  const std::string p = normal(path_in_directory);
  if (!under_root(p)) return;
  std::lock_guard lock(mutex_);
  directory_sync(parent_of(p), true);
}

std::vector<std::string> Recorder::compare_with_disk() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> differences;
  std::set<std::string> known;
  for (const auto& [path, inode] : names_) {
    // Added before the checks below, so a recorded name is not reported again by the directory
    // walk.
    known.insert(path);
    if (is_shm(path)) continue;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      differences.push_back(fmt::format("{} is recorded but not on disk", record_.relative(path)));
      continue;
    }
    if (read_file(path) != current_[inode]) {
      differences.push_back(fmt::format("{} differs on disk from its record ({} recorded bytes)",
                                        record_.relative(path), current_[inode].size()));
    }
  }
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().lexically_normal().string();
    if (!known.contains(path) && !is_shm(path)) {
      differences.push_back(fmt::format("{} is on disk but not in the record", record_.relative(path)));
    }
  }
  return differences;
}

// ---- DiskModel ----

std::string variant_name(VariantKind kind) {
  switch (kind) {
    case VariantKind::Synced: return "synced only";
    case VariantKind::Kept: return "all kept (a kill)";
    case VariantKind::Random: return "random";
  }
  return "?";
}

// Keeps a reference, so the record must outlive the model. The inode table is sized here, so the
// record should be complete by then: an inode added later would have no slot.
DiskModel::DiskModel(const Record& record) : record_(record), inodes_(record.inode_count) {}

void DiskModel::apply_name(std::map<std::string, std::uint32_t>& names, const NameChange& change) {
  switch (change.kind) {
    case EventKind::Create: names[change.path] = change.inode; return;
    case EventKind::Rename: {
      // Changes are applied in their recorded order, because a rename needs the name left by an
      // earlier create or rename; without it the change does nothing.
      auto it = names.find(change.path);
      if (it == names.end()) return;
      const std::uint32_t inode = it->second;
      names.erase(it);
      names[change.to] = inode;
      return;
    }
    case EventKind::Exchange: {
      auto a = names.find(change.path);
      auto b = names.find(change.to);
      if (a == names.end() || b == names.end()) return;
      std::swap(a->second, b->second);
      return;
    }
    case EventKind::Unlink: names.erase(change.path); return;
    default: return;
  }
}

// Queues a change or, at a sync, settles the queue. File data and names settle separately: after
// create, write and Sync without a DirSync, the bytes are durable but the name is not, so the
// Synced variant leaves no such file.
void DiskModel::apply(const Event& e) {
  switch (e.kind) {
    case EventKind::Create:
      directories_[parent_of(e.path)].pending.push_back(
          NameChange{EventKind::Create, e.path, {}, e.inode});
      return;
    case EventKind::Rename:
    case EventKind::Exchange:
      directories_[parent_of(e.to)].pending.push_back(NameChange{e.kind, e.path, e.to, e.inode});
      return;
    case EventKind::Unlink:
      directories_[parent_of(e.path)].pending.push_back(
          NameChange{EventKind::Unlink, e.path, {}, 0});
      return;
    case EventKind::Write:
      inodes_[e.inode].pending.push_back(Pending{false, e.offset, e.data_at, e.size});
      return;
    case EventKind::Truncate:
      inodes_[e.inode].pending.push_back(Pending{true, e.offset, 0, 0});
      return;
    case EventKind::Sync: {
      Inode& inode = inodes_[e.inode];
      // Order matters: a write of 4096 bytes at 0 followed by a truncation to 1024 leaves 1024
      // bytes, while the reverse order leaves 4096.
      for (const Pending& p : inode.pending) {
        if (p.truncate) {
          inode.durable.resize(p.offset, 0);
        } else {
          write_into(inode.durable, p.offset, record_.bytes.data() + p.data_at, p.size);
        }
      }
      inode.pending.clear();
      return;
    }
    case EventKind::DirSync: {
      Directory& d = directories_[e.path];
      for (const NameChange& change : d.pending) apply_name(d.durable, change);
      d.pending.clear();
      return;
    }
    // Open, Close and the step marks change nothing on disk.
    default: return;
  }
}

void DiskModel::advance_to(std::size_t cut) {
  // Syncs fold pending changes into the durable state for good, so an earlier cut needs a new
  // model.
  if (cut < position_) throw std::logic_error("a disk model cannot go back");
  cut = std::min(cut, record_.events.size());
  // The cut is exclusive: 3 applies events 0, 1 and 2. Since position_ is kept, rising cuts replay
  // each event once.
  for (; position_ < cut; ++position_) apply(record_.events[position_]);
}

std::size_t DiskModel::pending_data() const {
  std::size_t n = 0;
  for (const Inode& inode : inodes_) n += inode.pending.size();
  return n;
}

std::size_t DiskModel::pending_names() const {
  std::size_t n = 0;
  for (const auto& [path, d] : directories_) n += d.pending.size();
  return n;
}

// Works on copies, so several variants can be built at the same cut. Files already in `directory`
// under other names are left there, so it should start empty.
std::string DiskModel::build(const fs::path& directory, const Variant& variant) const {
  // The same seed at the same cut repeats the same state: the maps are walked in sorted order, and
  // the draws use the engine's output directly. Adding or moving a draw changes what an old seed
  // produces.
  std::mt19937_64 rng(variant.seed);
  std::size_t kept = 0;
  std::size_t dropped = 0;
  std::size_t torn = 0;
  std::size_t names_kept = 0;
  std::size_t names_pending = 0;

  std::map<std::string, std::uint32_t> names;
  for (const auto& [path, d] : directories_) {
    std::size_t prefix = 0;
    switch (variant.kind) {
      case VariantKind::Synced: prefix = 0; break;
      case VariantKind::Kept: prefix = d.pending.size(); break;
      // The +1 makes both ends possible: with 3 pending changes the prefix is 0, 1, 2 or 3.
      case VariantKind::Random: prefix = rng() % (d.pending.size() + 1); break;
    }
    std::map<std::string, std::uint32_t> here = d.durable;
    for (std::size_t k = 0; k < prefix; ++k) apply_name(here, d.pending[k]);
    names.insert(here.begin(), here.end());
    names_kept += prefix;
    names_pending += d.pending.size();
  }

  // Each inode's fate is drawn once, whatever its names.
  std::map<std::uint32_t, std::vector<std::uint8_t>> images;
  // Goes through surviving names, so an inode without one is neither built nor counted, and the
  // totals in the returned text can be lower than pending_data().
  for (const auto& [path, inode_id] : names) {
    if (is_shm(path) || images.contains(inode_id)) continue;
    const Inode& inode = inodes_[inode_id];
    std::vector<std::uint8_t> image = inode.durable;
    for (const Pending& p : inode.pending) {
      const std::uint8_t* data = record_.bytes.data() + p.data_at;
      int fate = 0;  // 0 kept, 1 dropped, 2 torn
      switch (variant.kind) {
        case VariantKind::Synced: fate = 1; break;
        case VariantKind::Kept: fate = 0; break;
        case VariantKind::Random: {
          const unsigned r = static_cast<unsigned>(rng() % 10);
          // Of ten values, 0 to 3 keep the write, 4 to 6 drop it and 7 to 9 tear it. A truncation
          // cannot be torn, so it is kept for seven values and dropped for three.
          fate = r < 4 ? 0 : r < 7 ? 1 : 2;
          if (p.truncate && fate == 2) fate = 0;
          break;
        }
      }
      if (p.truncate) {
        if (fate == 0) image.resize(p.offset, 0);
        fate == 0 ? ++kept : ++dropped;
        continue;
      }
      // Writes fare independently, so a later one can survive an earlier one. On an empty file,
      // losing bytes 0 to 511 and keeping 512 to 1023 gives 1024 bytes whose first half is zeros.
      if (fate == 0) {
        write_into(image, p.offset, data, p.size);
        ++kept;
      } else if (fate == 1) {
        ++dropped;
      } else {
        // Each 512-byte sector the write touches lands or not.
        const std::uint64_t end = p.offset + p.size;
        for (std::uint64_t at = p.offset; at < end;) {
          // Cuts the write at sector boundaries: 1000 bytes at offset 300 become 300 to 512, 512
          // to 1024 and 1024 to 1300, which is 212, 512 and 276 bytes. Each piece gets its own
          // draw, so a torn write may also land whole or not at all.
          const std::uint64_t stop = std::min(end, (at / kSector + 1) * kSector);
          if (rng() % 2 == 0) write_into(image, at, data + (at - p.offset), stop - at);
          at = stop;
        }
        ++torn;
      }
    }
    images.emplace(inode_id, std::move(image));
  }

  for (const auto& [path, inode_id] : names) {
    if (is_shm(path)) continue;
    // Moves the path from the record's root to `directory`, keeping subdirectories, which are
    // created as needed.
    const fs::path target = directory / fs::path(path).lexically_relative(record_.root);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    // Present for each name that gets here, because the loop above skips the same "-shm" names.
    const std::vector<std::uint8_t>& image = images.at(inode_id);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (!out) throw std::runtime_error("cannot write " + target.string());
  }

  const std::size_t pending = kept + dropped + torn;
  return fmt::format("{}: of {} unsynced writes and truncations {} kept, {} dropped, {} torn; "
                     "of {} name changes {} kept",
                     variant_name(variant.kind), pending, kept, dropped, torn, names_pending,
                     names_kept);
}

}  // namespace kestrelbay::powercut
