#pragma once
// The power-loss harness's record of a writer and the disk states a power cut
// can leave of it.
//
// Recorder: while started, sees every change the store makes to its files
// through the two doors it has, the project's file_io (array file, journal,
// files of persisting and compaction, directory syncs) and SQLite's file
// layer (catalog, its WAL, any rollback journal: the wrapping VFS of
// powercut_vfs.hpp), and writes them into one ordered Record: creations,
// writes with their bytes, truncations, syncs of files and of directories,
// renames, unlinks. The writer marks where each of its steps began and
// returned. Files are modelled as inodes: a name maps to one, an unlinked
// file keeps its inode while open. The "-shm" file of SQLite is not state
// and never appears.
//
// DiskModel: replays a Record up to a cut and builds what a power cut there
// leaves on disk. Per file, what was synced survives; each later write is
// kept, dropped or torn at 512-byte sectors and each later truncation kept or
// not, as the variant says. Per directory, the names as they stood at its
// last sync survive, and of the name changes since (create, rename, unlink)
// a prefix in their order (journaling file systems commit metadata in
// order). A file whose name did not survive is gone.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "powercut_vfs.hpp"
#include "storage/common/file_io.hpp"

namespace kestrelbay::powercut {

enum class EventKind : std::uint8_t {
  Create,    // path names a new, empty inode
  Open,      // of the inode, with `flags` (open(2)'s, or SQLite's xOpen flags)
  Write,     // bytes at offset
  Truncate,  // to the length in `offset`
  Sync,      // the inode's data and length are durable
  DirSync,   // the names in directory `path` are durable
  Rename,    // path -> to
  Exchange,  // path <-> to: the two names swap their files in one step
  Unlink,    // path
  Close,
  Begin,     // the writer's step `step` began
  End,       // ... and returned
};

struct Event {
  EventKind kind = EventKind::Write;
  bool from_sqlite = false;
  std::uint32_t inode = 0;
  std::uint64_t offset = 0;   // Write: where; Truncate: the new length
  std::uint64_t data_at = 0;  // Write: where its bytes sit in Record::bytes
  std::uint32_t size = 0;     // Write: how many
  std::int32_t step = -1;     // Begin, End
  std::int32_t flags = 0;     // Open; Unlink by SQLite: 1 when it asked for a directory sync
  std::string path;           // Create, Rename (from), Unlink, DirSync (the directory)
  std::string to;             // Rename
};

struct Record {
  std::filesystem::path root;  // the directory the writer worked in
  std::vector<Event> events;
  std::vector<std::uint8_t> bytes;
  std::uint32_t inode_count = 0;
  std::vector<std::string> inode_names;  // the last name of each inode, for messages
  std::vector<std::string> step_labels;
  // What the recorder saw but cannot model (a file it never saw made, a
  // rename across directories); a record with problems is not trusted.
  std::vector<std::string> problems;

  // "write of 512 bytes at 4096 to store.h5-journal", "step 7 returned: add".
  std::string describe(std::size_t event) const;
  // The path relative to the root.
  std::string relative(const std::string& path) const;
  std::size_t sync_count() const;
};

class Recorder final : public file_io::Observer, public SqliteSink {
 public:
  // Records changes to files under `root` (an absolute, existing, empty
  // directory); installs the VFS.
  explicit Recorder(std::filesystem::path root);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Installs both observers / removes them.
  void start();
  void stop();

  // A step of the writer; its index is the order of begin_step calls.
  int begin_step(std::string label);
  void end_step(int step);

  // Compares the recorded current content of every file with the disk:
  // every difference, and every file on disk the record does not know
  // ("-shm" aside). Empty when the record is faithful.
  std::vector<std::string> compare_with_disk();

  const Record& record() const { return record_; }
  Record take() { return std::move(record_); }

  // file_io::Observer
  int before(const file_io::Call& call) override;
  void after(const file_io::Call& call, long result, int error) override;
  // SqliteSink
  void opened(const SqliteFile& file, bool existed) override;
  void wrote(const SqliteFile& file, const void* data, int amount, std::int64_t offset) override;
  void truncated(const SqliteFile& file, std::int64_t size) override;
  void synced(const SqliteFile& file) override;
  void closed(const SqliteFile& file) override;
  void deleted(const char* path, bool dir_sync) override;
  void directory_synced(const char* path_in_directory) override;

 private:
  bool under_root(const std::string& path) const;
  std::uint32_t open_path(const std::string& path, bool existed, bool truncate, bool from_sqlite,
                          int flags);
  void push(Event event);
  // An event of the inode, to be filled in further by the caller.
  Event& push_inode_event(EventKind kind, std::uint32_t inode, bool from_sqlite);
  void write(std::uint32_t inode, std::uint64_t offset, const void* data, std::size_t size,
             bool from_sqlite);
  void truncate(std::uint32_t inode, std::uint64_t length, bool from_sqlite);
  void unlink(const std::string& path, bool from_sqlite, bool dir_sync = false);
  void directory_sync(const std::string& directory, bool from_sqlite);

  std::mutex mutex_;
  Record record_;
  std::filesystem::path root_;
  bool started_ = false;
  std::map<std::string, std::uint32_t> names_;          // the current names
  std::vector<std::vector<std::uint8_t>> current_;      // each inode's current bytes
  std::unordered_map<int, std::uint32_t> fds_;          // file_io descriptors
  std::unordered_map<int, std::string> directory_fds_;  // file_io directory descriptors
  std::unordered_map<std::uint64_t, std::uint32_t> sqlite_files_;  // by serial
  std::unordered_map<std::uint64_t, bool> sqlite_synced_once_;
};

// How the unsynced changes at a cut fare.
enum class VariantKind : std::uint8_t {
  Synced,  // all of them lost: only what was synced survives
  Kept,    // all kept, names too: what a killed process leaves
  Random,  // each write kept, dropped or torn; a random prefix of the names
};

struct Variant {
  VariantKind kind = VariantKind::Synced;
  std::uint64_t seed = 0;
};

std::string variant_name(VariantKind kind);

class DiskModel {
 public:
  explicit DiskModel(const Record& record);

  // Applies the events before `cut` (cuts never go back).
  void advance_to(std::size_t cut);
  std::size_t position() const { return position_; }
  // Unsynced writes and truncations, and name changes, at the current cut.
  std::size_t pending_data() const;
  std::size_t pending_names() const;

  // Writes the state the variant leaves into `directory` (files named as
  // under the record's root); returns what the variant chose, in words.
  std::string build(const std::filesystem::path& directory, const Variant& variant) const;

 private:
  struct Pending {
    bool truncate = false;
    std::uint64_t offset = 0;  // or the length
    std::uint64_t data_at = 0;
    std::uint32_t size = 0;
  };
  struct Inode {
    std::vector<std::uint8_t> durable;
    std::vector<Pending> pending;
  };
  struct NameChange {
    EventKind kind = EventKind::Create;
    std::string path;
    std::string to;
    std::uint32_t inode = 0;
  };
  struct Directory {
    std::map<std::string, std::uint32_t> durable;  // full path -> inode
    std::vector<NameChange> pending;
  };

  void apply(const Event& event);
  static void apply_name(std::map<std::string, std::uint32_t>& names, const NameChange& change);

  const Record& record_;
  std::size_t position_ = 0;
  std::vector<Inode> inodes_;
  std::map<std::string, Directory> directories_;
};

// Applies a write of `size` bytes at `offset` to a file image.
void write_into(std::vector<std::uint8_t>& image, std::uint64_t offset, const std::uint8_t* data,
                std::size_t size);

}  // namespace kestrelbay::powercut
