/*
 * Works out which files on disk form a store, and decides whether a path may be used to make,
 * open, replace or copy one. A store is an array file with an SQLite catalog beside it, whose name
 * is derived from the array file's. The checks compare resolved paths, leading file signatures and
 * device and inode numbers, so that one store does not take over another's files.
 * check_target_names chains the refusals and stops at the first one that fails. The state kept in
 * memory between calls is one atomic counter, which feeds the tokens; everything else is read from
 * the file system afresh.
 */
#include "store/store_paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "hash/content_hash.hpp"
#include "metadata/sqlite.hpp"
#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "store/open_path_registry.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// Sets apart tokens made by one process within the same clock reading. Only the uniqueness of each
// value matters, not ordering against other memory, so relaxed increments are enough.
std::atomic<std::uint64_t> token_counter{0};

// The last normal component of a path, ignoring trailing separators and "."
// components; none for an empty path, a root, or a path ending in "..".
std::optional<fs::path> last_component(const fs::path& path) {
  std::optional<fs::path> last;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    // A trailing separator is iterated as an empty last component, so "d/a.h5/" still yields
    // "a.h5".
    if (text.empty() || text == ".") continue;
    last = part;
  }
  if (!last) return std::nullopt;
  if (last->native() == ".." || *last == path.root_directory() || *last == path.root_name()) {
    return std::nullopt;
  }
  return last;
}

// The path with its last component replaced by `name`, or `name` appended
// when it has none.
fs::path with_file_name(const fs::path& path, const fs::path& name) {
  if (!last_component(path)) return path / name;
  // Drop trailing separators and "." components, then the name itself.
  fs::path kept;
  std::vector<fs::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().native().empty() || parts.back().native() == ".")) {
    parts.pop_back();
  }
  // last_component found a name, so the loop above stopped at it and the vector is not empty here.
  // For "d/a.h5/" the loop drops the empty part, this drops "a.h5", and "d" is kept.
  parts.pop_back();
  for (const fs::path& part : parts) kept /= part;
  return kept / name;
}

bool is_utf8(const fs::path& name) { return text::is_valid_utf8(name.native()); }

}  // namespace

// Hashes the time, the process id and a counter with SHA-256 and keeps the first 32 hex digits,
// which is 128 bits. The time and the pid tell runs and processes apart, the counter tells calls
// within one process apart.
std::string generation_token() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is taken as zero rather than wrapped to
  // a huge unsigned number.
  const unsigned __int128 n = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t counter = token_counter.fetch_add(1, std::memory_order_relaxed);

  // 16 bytes of time, 4 of pid and 8 of counter, at offsets 0, 16 and 20. The shifts below write
  // each value lowest byte first, whatever the byte order of the machine.
  std::uint8_t record[28];
  for (int i = 0; i < 16; ++i) record[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (int i = 0; i < 4; ++i) record[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  for (int i = 0; i < 8; ++i) record[20 + i] = static_cast<std::uint8_t>(counter >> (8 * i));

  const ContentHash digest = sha256_digest(record);
  return hash_hex(digest).substr(0, 32);
}

// The 16 digits must agree with kTokenDigits, by which reserved_form recognises the names of
// temporaries.
std::string temp_name_token() { return generation_token().substr(0, 16); }

// Cuts a generation the same way temp_name_token does, so a temporary's name can be tied to the
// generation it was written for. A shorter string is returned whole.
std::string temp_token_of(std::string_view generation) {
  return std::string(generation.substr(0, 16));
}

// Appends to the whole name rather than replacing its extension: "d/a.h5" gives "d/a.h5.sqlite". A
// path with no usable name, or a name that is not UTF-8, falls back to "metadata.sqlite" in the
// same folder, so several array files can map to one catalog; refuse_shared_catalog deals with
// that.
fs::path catalog_path_for(const fs::path& array_path) {
  const std::optional<fs::path> name = last_component(array_path);
  if (!name || !is_utf8(*name)) return with_file_name(array_path, "metadata.sqlite");
  return with_file_name(array_path, name->native() + ".sqlite");
}

std::string display_path(const fs::path& path) { return text::path_text_lossy(path); }

// Rebuilds the error with a longer description but the same code and name_taken flag, so
// is_name_taken gives the same answer afterwards. An error of another kind becomes an Io error
// with EIO and its own message as the text.
CoreError io_with_more(const CoreError& cause, std::string_view more) {
  const auto* io = cause.get_if<error::Io>();
  return error::Io{IoFailure{io ? io->failure.code : EIO,
                             fmt::format("{}{}", io ? io->failure.description : cause.message(),
                                         more)},
                   io && io->name_taken};
}

// Follows symbolic links, so a link that leads nowhere counts as absent, and so does a path whose
// status cannot be read. Use anything_at where the link itself matters.
bool exists_by_metadata(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

fs::path array_journal_path(const fs::path& array_path) {
  return array_file_journal_path(array_path);
}

// A file that is already gone counts as success, so the call can be repeated. The directory is not
// synced here; remove_files_durably is for deletions that must survive a crash.
Result<void> remove_file_if_present(const fs::path& path) {
  if (file_io::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(CoreError::io_errno(errno, fmt::format("cannot delete {}", display_path(path))));
}

Result<void> remove_files_durably(std::initializer_list<fs::path> paths) {
  // Points into `paths`, whose elements outlive the call. A directory enters only through a file
  // that was really deleted, so when nothing was there nothing is synced.
  std::vector<const fs::path*> one_per_directory;
  for (const fs::path& path : paths) {
    if (file_io::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return fail(CoreError::io_errno(errno, fmt::format("cannot delete {}", display_path(path))));
    }
    const bool seen = std::any_of(one_per_directory.begin(), one_per_directory.end(),
                                  [&](const fs::path* other) {
                                    // Parents are compared as written. Two spellings of one
                                    // directory would just sync it twice.
                                    return other->parent_path() == path.parent_path();
                                  });
    if (!seen) one_per_directory.push_back(&path);
  }
  // Deleting a name changes its directory, and the change is sure to be on disk only after the
  // directory is synced. Doing this after all the deletions costs one sync for each directory.
  for (const fs::path* path : one_per_directory) KB_TRY_VOID(file_io::sync_parent_directory(*path));
  return {};
}

// Compares canonical paths, which needs both files to exist; when either cannot be resolved, the
// paths are compared as text. Two hard links to one inode have different canonical paths and so
// count as different files.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca.lexically_normal() == cb.lexically_normal();
  return a.lexically_normal() == b.lexically_normal();
}

fs::path resolved_file_path(const fs::path& path) {
  fs::path key = open_path_key(path);
  if (key.is_absolute()) return key;
  std::error_code ec;
  fs::path absolute = fs::absolute(key, ec);
  // Without a current directory to build on, the relative key is still returned, so callers must
  // not assume an absolute path.
  return ec ? key : absolute;
}

// The catalog's name is derived from the path as given and resolved on its own, not derived from
// the resolved array file. The two halves can therefore land in different folders when links are
// involved, which named_halves looks for.
StoreFiles resolve_store_files(const fs::path& array_path) {
  return StoreFiles{resolved_file_path(array_path),
                    resolved_file_path(catalog_path_for(array_path))};
}

namespace {

// Asks the open descriptor rather than the path, so the id belongs to the file that was opened
// even if the name has since been given to another.
Result<FileId> id_of_descriptor(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot stat {}", display_path(path))));
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// Closes the file held so far before taking over the other's descriptor. The source is left at -1,
// so one object at a time owns the descriptor and the source's own close does nothing.
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    id_ = other.id_;
    through_file_io_ = other.through_file_io_;
  }
  return *this;
}

// The descriptor is closed by the same route that opened it: hold_file_at opens directly,
// claim_held_file through file_io. Setting it to -1 makes a second call harmless.
void HeldFile::close() {
  if (fd_ < 0) return;
  if (through_file_io_) (void)file_io::close(fd_);
  else (void)::close(fd_);
  fd_ = -1;
}

Result<std::optional<HeldFile>> hold_file_at(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path turns out to be a FIFO.
  // While the descriptor is held, the inode number cannot be given to a new file, so a later
  // comparison by FileId stays meaningful.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<HeldFile>();
    return fail(CoreError::io_errno(errno, fmt::format("cannot open {}", display_path(path))));
  }
  Result<FileId> id = id_of_descriptor(fd, path);
  if (!id) {
    ::close(fd);
    return fail(std::move(id).error());
  }
  return std::optional<HeldFile>(HeldFile(fd, *id, false));
}

// Takes a name by creating an empty file there and locking it. O_EXCL lets one creator win and
// gives the others EEXIST, reported as StoreExists. The flock then marks the claim as live for
// is_lone_claim and lasts while the returned HeldFile keeps its descriptor open.
Result<HeldFile> claim_held_file(const fs::path& path) {
  const int fd = file_io::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return fail(error::StoreExists{display_path(path)});
    return fail(CoreError::io_errno(errno, fmt::format("cannot create {}", display_path(path))));
  }
  Result<FileId> id = id_of_descriptor(fd, path);
  // Without an id the claim could not later be recognised as this call's own, so the new file is
  // deleted again instead of being left behind.
  if (!id) {
    (void)file_io::close(fd);
    (void)file_io::unlink(path.c_str());
    return fail(std::move(id).error());
  }
  // On a file system without flock the claim cannot be told from a lone
  // one; it still keeps the name from every other claimer.
  // A checker of lone claims holds the flock for a moment: retried, not
  // waited for without end.
  for (int tries = 0; tries < 1000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
       ++tries) {
    // A thousand tries with a millisecond between them bound the wait to about a second. An error
    // other than EWOULDBLOCK, such as a file system without flock, ends the loop at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return HeldFile(fd, *id, true);
}

namespace {

// The moment a claimer takes, between making its claim and flocking it.
constexpr auto kClaimFlockGrace = std::chrono::milliseconds(500);

// Whether the open description `fd` of an empty regular file can take the
// flock that a live claim holds: its claimer is gone.
bool claim_unheld(int fd) {
  // Tries without waiting and lets go straight after, so that a claimer retrying in
  // claim_held_file is delayed for a moment only. A failure of another kind also counts as held.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  (void)::flock(fd, LOCK_UN);
  return true;
}

}  // namespace

// True for an empty regular file that nobody holds a flock on and that has had time to get one.
// Whatever cannot be examined gives false, so doubt does not lead to a deletion in
// remove_lone_claim. The call can sleep for a fresh file.
bool is_lone_claim(const fs::path& catalog) {
  struct stat st {};
  if (::lstat(catalog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
  const int fd = ::open(catalog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool lone = false;
  // The name may have changed between lstat and open, so type and size are checked again on the
  // descriptor itself.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && claim_unheld(fd)) {
    const auto made = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    const auto age = std::chrono::system_clock::now() - made;
    lone = true;
    // A young file may belong to a claimer that has created it but not yet locked it. One that is
    // 100 ms old is given another 400 ms, then checked again for size as well as lock, since its
    // claimer may have started to fill it.
    if (age < kClaimFlockGrace) {
      std::this_thread::sleep_for(kClaimFlockGrace - age);
      lone = ::fstat(fd, &st) == 0 && st.st_size == 0 && claim_unheld(fd);
    }
  }
  ::close(fd);
  return lone;
}

// Sorts what stands at the name without following a link. An error other than absence is reported
// as Catalog, the cautious answer, and an empty file that is_lone_claim cannot confirm as
// abandoned is reported as LiveClaim.
AtCatalogName at_catalog_name(const fs::path& catalog) {
  struct stat st {};
  if (::lstat(catalog.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? AtCatalogName::Nothing : AtCatalogName::Catalog;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return AtCatalogName::Catalog;
  return is_lone_claim(catalog) ? AtCatalogName::LoneClaim : AtCatalogName::LiveClaim;
}

std::string making_elsewhere() { return " (another process is making a store there)"; }

CoreError catalog_there_already(const fs::path& catalog, const fs::path& array_path) {
  return error::StoreExists{
      display_path(catalog), false, "",
      fmt::format("it is the catalog beside the array file {}, and open_without_catalog makes a "
                  "catalog only for an array file that has none (it replaces nothing): open the "
                  "store instead, or move that catalog away first if it is not this file's",
                  display_path(array_path))};
}

Result<bool> remove_lone_claim(const fs::path& catalog) {
  // Most often a catalog: told apart by its size alone.
  if (struct stat st {}; ::lstat(catalog.c_str(), &st) != 0 || st.st_size != 0) return false;
  // Held until return, so the inode number cannot be reused while the ids are compared below.
  const std::optional<HeldFile> held = KB_TRY(hold_file_at(catalog));
  if (!held || !is_lone_claim(catalog)) return false;
  // is_lone_claim opened the name anew, so this confirms that the name still leads to the held
  // file. A name that has vanished gives an empty optional, which differs from the id and ends the
  // call without deleting.
  if (KB_TRY(file_found_at(catalog)) != held->id()) return false;
  KB_TRY_VOID(remove_files_durably({catalog}));
  return true;
}

namespace {

bool begins_with_bytes(const fs::path& path, std::string_view signature) {
  struct stat st {};
  // Follows links and turns away FIFOs and devices before anything is opened. Here, as below, a
  // failure means the signature was not found.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(signature.size(), '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  // A file shorter than the signature gives a short read and does not match.
  return got == static_cast<ssize_t>(head.size()) && head == signature;
}

constexpr std::string_view kHdf5Signature{"\x89HDF\r\n\x1a\n", 8};
// The length is given because the 16th byte of the signature is a zero, which a view built from
// the bare literal would leave out.
constexpr std::string_view kSqliteSignature{"SQLite format 3\0", 16};

// The path with `suffix` cut off its last component, when it ends so (and
// more is left).
std::optional<fs::path> without_suffix(const fs::path& path, std::string_view suffix) {
  const std::string& text = path.native();
  const std::string name = path.filename().native();
  // Something must remain before the suffix: "a.h5.sqlite" gives "a.h5", while a file named just
  // ".sqlite" gives none.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return fs::path(text.substr(0, text.size() - suffix.size()));
}

// The array file whose catalog `catalog` is, when one stands beside it.
std::optional<fs::path> array_file_of_catalog(const fs::path& catalog) {
  const std::optional<fs::path> array = without_suffix(catalog, ".sqlite");
  // Deriving the catalog name again proves that cutting the suffix really undid it. An array file
  // with a name that is not UTF-8 uses "metadata.sqlite", so it is not found this way;
  // refuse_shared_catalog searches the folder for those.
  if (!array || !has_array_file_signature(*array) || catalog_path_for(*array) != catalog) {
    return std::nullopt;
  }
  return array;
}

// What another store's file `name` is, and that store's array file: a
// catalog, a journal, or a catalog's log, index or rollback journal.
std::optional<std::pair<std::string_view, fs::path>> foreign_file(const fs::path& name) {
  if (std::optional<fs::path> owner = array_file_of_catalog(name)) {
    return std::pair(std::string_view("the catalog"), std::move(*owner));
  }
  // "-journal" can belong to either half. "a.h5-journal" is matched here through "a.h5"; for
  // "a.h5.sqlite-journal" the cut name is normally a catalog, not an array file, so it goes on to
  // the loop below.
  if (const std::optional<fs::path> array = without_suffix(name, "-journal");
      array && is_store_array_file(*array)) {
    return std::pair(std::string_view("the journal"), *array);
  }
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    if (const std::optional<fs::path> catalog = without_suffix(name, suffix)) {
      if (std::optional<fs::path> owner = array_file_of_catalog(*catalog);
          owner && begins_with_bytes(*catalog, kSqliteSignature)) {
        return std::pair(std::string_view(suffix == "-wal"   ? "the catalog's log"
                                          : suffix == "-shm" ? "the catalog's log index"
                                                             : "the catalog's journal"),
                         std::move(*owner));
      }
    }
  }
  return std::nullopt;
}

CoreError foreign_name(const fs::path& target, const fs::path& name, std::string_view what,
                       const fs::path& owner) {
  return CoreError::io(IoFailure{
      EEXIST, fmt::format("cannot make a store at {}: {} is {} of the store at {}, and making a "
                          "store there would overwrite or delete it; choose another name",
                          display_path(target), display_path(name), what, display_path(owner))});
}

}  // namespace

bool has_array_file_signature(const fs::path& path) { return begins_with_bytes(path, kHdf5Signature); }

// An HDF5 file alone is not a store; something must also exist at its catalog name. What that
// something contains is not looked at.
bool is_store_array_file(const fs::path& path) {
  return has_array_file_signature(path) && exists_by_metadata(catalog_path_for(path));
}

// Looks for the array file of another store at a name this store would use for its own side files.
// For the catalog "a.h5.sqlite" these are the same name with "-wal", "-shm" and "-journal" added;
// the array file's journal is looked at only when `journal` is set.
std::optional<fs::path> side_file_that_is_a_store(const StoreFiles& files, bool journal) {
  if (journal && is_store_array_file(array_journal_path(files.array))) {
    return array_journal_path(files.array);
  }
  for (const fs::path& side : {path_with_suffix(files.catalog, "-wal"),
                               path_with_suffix(files.catalog, "-shm"),
                               path_with_suffix(files.catalog, "-journal")}) {
    if (is_store_array_file(side)) return side;
  }
  return std::nullopt;
}

// Checks for collisions both ways: the target may be a side file or catalog of another store, or a
// name this store needs for its catalog or side files may already be another store's array file.
Result<void> refuse_foreign_names(const fs::path& target) {
  const StoreFiles files = resolve_store_files(target);
  if (auto found = foreign_file(files.array)) {
    return fail(foreign_name(target, files.array, found->first, found->second));
  }
  if (is_store_array_file(files.catalog)) {
    return fail(foreign_name(target, files.catalog, "the array file", files.catalog));
  }
  if (const std::optional<fs::path> side = side_file_that_is_a_store(files)) {
    return fail(foreign_name(target, *side, "the array file", *side));
  }
  return {};
}

// Deletes the file only while the name still leads to the one that was claimed. If it is gone or
// another file has taken the name, there is nothing of this caller's to delete, and that is
// success.
Result<void> remove_claimed_file(const fs::path& path, FileId claimed) {
  const std::optional<FileId> now = KB_TRY(file_found_at(path));
  if (now != claimed) return {};
  return remove_file_if_present(path);
}

// Replacing by rename changes one name, while further hard links would go on leading to the old
// inode. stat follows symbolic links, so the count is that of the real file; a missing file
// passes.
Result<void> refuse_hard_linked(const fs::path& path, std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(CoreError::io_errno(errno, fmt::format("cannot stat {}", display_path(path))));
  }
  if (st.st_nlink <= 1) return {};
  return fail(CoreError::io(IoFailure{
      EMLINK, fmt::format("{} {} has {} hard links; replacing it would split the store: its other "
                          "names would keep the old file. Remove the other links first, or copy "
                          "the store with open_copy and work on the copy",
                          what, display_path(path), st.st_nlink)}));
}

// Appends to the text of the path, since joining with a slash would turn "a" and "-wal" into
// "a/-wal".
fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// The temporary stands in the target's own folder, because a rename cannot cross file systems.
// "d/a.h5" gives "d/a.h5.persist-" followed by the token, a form that reserved_form keeps stores
// from using as their name.
fs::path persist_temp_path(const fs::path& target, std::string_view token) {
  const std::optional<fs::path> name = last_component(target);
  if (!name || !is_utf8(*name)) {
    return with_file_name(target, fmt::format("store.persist-{}", token));
  }
  return with_file_name(target, fmt::format("{}.persist-{}", name->native(), token));
}

fs::path repack_temp_path(const fs::path& array_path, std::string_view token) {
  const std::optional<fs::path> name = last_component(array_path);
  if (!name || !is_utf8(*name)) {
    return with_file_name(array_path, fmt::format("store.h5.repack-{}", token));
  }
  return with_file_name(array_path, fmt::format("{}.repack-{}", name->native(), token));
}

// Copies the bytes in order from offset 0 and leaves syncing to sync_file_to_disk. With `replace`
// an existing destination is truncated, without it an existing one is an error. On failure a
// partly written destination stays in place for the caller to deal with.
Result<void> copy_file_contents(const fs::path& from, const fs::path& to, bool replace) {
  // Takes the code as an argument because the closes on the error paths can overwrite errno; they
  // save it first.
  auto failure = [&](int code) {
    return CoreError::io_errno(
        code, fmt::format("cannot copy {} to {}", display_path(from), display_path(to)));
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(failure(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int code = errno;
    ::close(in);
    return fail(failure(code));
  }
  const int out = file_io::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL),
                                st.st_mode & 07777);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return fail(failure(code));
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  int code = 0;
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(in, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) code = errno;
      break;
    }
    // pwrite may take fewer bytes than offered. With 1048576 bytes read and 1000000 written, the
    // next round writes the other 48576 at `at` + 1000000.
    for (ssize_t done = 0; done < got && code == 0;) {
      const ssize_t put = file_io::pwrite(out, buffer.data() + done,
                                          static_cast<std::size_t>(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      // A write that takes nothing and sets no error is reported as EIO, since retrying it could
      // loop for ever.
      if (put <= 0) code = put < 0 ? errno : EIO;
      else done += put;
    }
    if (code != 0) break;
    at += got;
  }
  ::close(in);
  // Some file systems report a delayed write error only at close, so it counts as a failed copy
  // unless an earlier error is already known.
  if (file_io::close(out) != 0 && code == 0) code = errno;
  if (code != 0) return fail(failure(code));
  return {};
}

// fsync works on the file, not just on what this descriptor wrote, so opening it anew covers data
// written earlier. The name in the directory is not covered; that needs a sync of the parent
// directory.
Result<void> sync_file_to_disk(const fs::path& path) {
  const int fd = file_io::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot open {}", display_path(path))));
  }
  if (file_io::fsync(fd) != 0) {
    const int code = errno;
    file_io::close(fd);
    return fail(CoreError::io_errno(code, fmt::format("cannot sync {}", display_path(path))));
  }
  if (file_io::close(fd) != 0) {
    return fail(CoreError::io_errno(errno, fmt::format("cannot close {}", display_path(path))));
  }
  return {};
}

CoreError in_use_refusal(std::string_view purpose, const fs::path& array_path, bool for_writing,
                         std::string_view more) {
  return CoreError::io(IoFailure{
      EWOULDBLOCK, fmt::format("cannot {} the store at {}: another process has it open{}; close "
                               "it there first{}",
                               purpose, display_path(array_path), for_writing ? " for writing" : "",
                               more)});
}

namespace {

// The lock of an array file that is there for the `purpose` ("replace",
// "copy"); none when nothing is.
Result<std::optional<FileLock>> lock_if_present(const fs::path& array_path, bool exclusive,
                                                std::string_view purpose) {
  Result<FileLock> lock = FileLock::acquire(array_path, exclusive);
  if (lock) return std::optional<FileLock>(std::move(*lock));
  // A lock that is not exclusive conflicts only with a writer, so the message can then say "for
  // writing". An exclusive one may have been refused because of a reader, and the message leaves
  // it out.
  if (lock_refused(lock.error())) return fail(in_use_refusal(purpose, array_path, !exclusive));
  if (const auto* io = lock.error().get_if<error::Io>(); io && io->failure.code == ENOENT) {
    return std::optional<FileLock>();
  }
  return fail(std::move(lock).error());
}

}  // namespace

Result<std::optional<FileLock>> lock_for_replacing(const fs::path& array_path) {
  return lock_if_present(array_path, true, "replace");
}

Result<std::optional<FileLock>> lock_for_copying(const fs::path& array_path) {
  return lock_if_present(array_path, false, "copy");
}

// Two halves without stamps are accepted, as are two equal stamps. One stamp missing, or two that
// differ, means the halves come from different writes, and a missing one is shown as "none".
Result<void> check_generation_stamps(const std::optional<std::string>& array_stamp,
                                     const std::optional<std::string>& catalog_stamp) {
  if (!array_stamp && !catalog_stamp) return {};
  if (array_stamp && catalog_stamp && *array_stamp == *catalog_stamp) return {};
  return fail(error::MismatchedArtifact{array_stamp.value_or("none"),
                                        catalog_stamp.value_or("none")});
}

// Turns ENOENT into an empty optional, so callers can compare the result directly with an expected
// id. Other failures stay errors and are not taken for absence.
Result<std::optional<FileId>> file_found_at(const fs::path& path) {
  Result<FileId> found = file_id_at(path);
  if (found) return std::optional<FileId>(*found);
  if (const auto* io = found.error().get_if<error::Io>(); io && io->failure.code == ENOENT) {
    return std::optional<FileId>();
  }
  return fail(std::move(found).error());
}

// The flag, not the code, marks this case: EEXIST is also used by other refusals here, and
// is_name_taken must not match those.
CoreError name_taken(const fs::path& path) {
  return error::Io{
      IoFailure{EEXIST, fmt::format("cannot replace the store at {}: another process created it "
                                    "while this persist ran",
                                    display_path(path))},
      true};
}

bool is_name_taken(const CoreError& error) {
  const auto* io = error.get_if<error::Io>();
  return io != nullptr && io->name_taken;
}

// Puts `from` in place of the expected file at `to`, and undoes the swap if another file got there
// first. After a swap the old file stands at `from` and is left to the caller; after the plain
// rename nothing is left there.
Result<void> exchange_checked(const fs::path& from, const fs::path& to, FileId expected) {
  auto rename_failed = [&](int code) {
    return CoreError::io_errno(
        code, fmt::format("cannot rename {} to {}", display_path(from), display_path(to)));
  };
  if (KB_TRY(file_found_at(to)) != expected) return fail(name_taken(to));
  if (file_io::rename_exchange(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    // These two codes mean that the kernel or the file system has no exchange. The plain rename
    // then relies on the id check made just before it.
    if (code != EINVAL && code != ENOSYS) return fail(rename_failed(code));
    if (file_io::rename(from.c_str(), to.c_str()) != 0) return fail(rename_failed(errno));
    return {};
  }
  // `from` now names what stood at `to` at the swap.
  const Result<FileId> out = file_id_at(from);
  // An id that cannot be read is treated like a wrong one, and the files are swapped back.
  if (out && *out == expected) return {};
  // When swapping back fails, the other process's file remains at `from`. The message names that
  // path so the file can be found, and the error is not marked as name_taken.
  if (file_io::rename_exchange(from.c_str(), to.c_str()) != 0) {
    return fail(CoreError::io_errno(
        errno, fmt::format("{}; the file that took the name meanwhile is now at {}",
                           name_taken(to).message(), display_path(from))));
  }
  return fail(name_taken(to));
}

// `own` is the store being written from, if there is one. Making it again at its own place is
// allowed, but sharing its catalog under another array name is refused, and so is sharing one with
// any other file in the folder.
Result<void> refuse_shared_catalog(const fs::path& target, const std::optional<StoreFiles>& own) {
  const fs::path catalog = catalog_path_for(target);
  auto refused = [&](const fs::path& owner) -> Result<void> {
    return fail(CoreError::io(IoFailure{
        EEXIST,
        fmt::format("cannot make a store at {}: its catalog {} is the catalog of {} (array files "
                    "whose names are not UTF-8, and one named metadata, share the catalog "
                    "metadata.sqlite in their folder); give one of them a UTF-8 name of its own",
                    display_path(target), display_path(catalog), display_path(owner))}));
  };
  // Compared as files and also as resolved text, so the target is recognised through another
  // spelling as well.
  const bool onto_own = own && (same_file(own->array, target) ||
                                resolved_file_path(target).lexically_normal() ==
                                    own->array.lexically_normal());
  if (own && !onto_own && same_file(own->catalog, catalog)) return refused(own->array);
  // Other catalog names contain the array file's full name, so two names in one folder cannot
  // share one. Only the fallback name needs the search below.
  if (catalog.filename() != "metadata.sqlite") return {};
  const std::optional<fs::path> name = last_component(target);
  // A bare file name has an empty parent, which cannot be listed; "." stands for the same folder.
  const fs::path directory = catalog.parent_path().empty() ? fs::path(".") : catalog.parent_path();
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path().filename();
    if (name && entry == *name) continue;
    // A journal is part of its array file, whose own name is what counts.
    if (entry.native().ends_with("-journal")) continue;
    // The entry is a bare file name, so its catalog path is bare as well and can be compared
    // directly. Contents are not read: a regular file with such a name counts even if it holds no
    // arrays.
    if (catalog_path_for(entry) != "metadata.sqlite") continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->status(status_ec)) || status_ec) continue;
    // A link to the target, or the target under another spelling, is no second owner.
    if (same_file(directory / entry, target)) continue;
    if (onto_own && same_file(directory / entry, own->array)) continue;
    return refused(directory / entry);
  }
  return {};
}

// Refuses a link whose end is missing or loops, since making a store through it would put the file
// somewhere unexpected or fail. A path that does not exist at all passes, as does one that is not
// a link.
Result<void> refuse_dangling_link(const fs::path& path) {
  struct stat st {};
  int code = 0;
  if (::lstat(path.c_str(), &st) != 0) {
    // A loop among the directories above the name.
    if (errno != ELOOP) return {};
    code = ELOOP;
  } else if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) == 0) {
    return {};
  } else {
    code = errno;
  }
  // Other codes, such as a refused permission, do not show that the link leads nowhere, so they
  // pass.
  if (code != ENOENT && code != ELOOP && code != ENOTDIR) return {};
  return fail(CoreError::io(IoFailure{
      code, fmt::format("{} is a symbolic link that leads {}: no store can be made or opened "
                        "through it; remove the link or point it at a store",
                        display_path(path), code == ELOOP ? "into a loop" : "to nothing")}));
}

namespace {

// Must equal the length that temp_name_token and temp_token_of cut to.
constexpr std::size_t kTokenDigits = 16;

// The reserved forms: a suffix, or a temporary's infix followed by a token
// of 16 lowercase hexadecimal digits; the form as shown, and whose name it is.
struct ReservedForm {
  std::string_view suffix;
  // When set, `suffix` is not the end of the name but stands just before the token.
  bool token;
  std::string_view shown;
  std::string_view what;
};
constexpr ReservedForm kReservedForms[] = {
    {"-journal", false, "<name>-journal", "a rollback journal (an array file's or a catalog's)"},
    {"-wal", false, "<name>-wal", "a catalog's write-ahead log"},
    {"-shm", false, "<name>-shm", "a catalog's log index"},
    {".persist-", true, "<name>.persist-<16 hex digits>", "the temporary of a create or persist"},
    {".repack-", true, "<name>.repack-<16 hex digits>", "the temporary of a compaction"},
};

const ReservedForm* reserved_form(std::string_view name) {
  for (const ReservedForm& form : kReservedForms) {
    if (!form.token) {
      if (name.size() > form.suffix.size() && name.ends_with(form.suffix)) return &form;
      continue;
    }
    // Something must come before the form. "a.h5.persist-" plus 16 digits has 29 characters, more
    // than the 25 of the form itself, and is reserved. With fewer digits, or with capitals, it is
    // an ordinary name.
    if (name.size() <= form.suffix.size() + kTokenDigits) continue;
    const std::string_view token = name.substr(name.size() - kTokenDigits);
    const std::string_view before = name.substr(0, name.size() - kTokenDigits);
    const bool hex = std::all_of(token.begin(), token.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (hex && before.ends_with(form.suffix)) return &form;
  }
  return nullptr;
}

// Whether anything is at `path` itself, a link that leads nowhere included.
bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a path's two names lead to: the array file and the catalog beside
// the name (resolved), the catalog beside the array file's real name
// (resolved), and another array file whose catalog the named one is.
struct NamedHalves {
  StoreFiles named;
  fs::path beside_array;
  std::optional<fs::path> catalog_owner;
};

NamedHalves named_halves(const fs::path& path) {
  NamedHalves halves{resolve_store_files(path), {}, {}};
  // Derived from the resolved array file, while named.catalog comes from the name as given. If
  // "l.h5" resolves to "d/a.h5", this is "d/a.h5.sqlite" and the other is "l.h5.sqlite", unless
  // that is itself a link.
  halves.beside_array = resolved_file_path(catalog_path_for(halves.named.array));
  if (std::optional<fs::path> owner = array_file_of_catalog(halves.named.catalog);
      owner && !same_file(*owner, halves.named.array)) {
    // Set only when the owner is a different file, since a catalog owned by the named array file
    // is the normal case.
    halves.catalog_owner = std::move(owner);
  }
  return halves;
}

bool catalog_beside_array(const NamedHalves& halves) {
  return halves.beside_array.lexically_normal() == halves.named.catalog.lexically_normal();
}

CoreError split_store(std::string_view doing, const fs::path& shown, const NamedHalves& halves) {
  // Another owner is the stronger reason and is named first; otherwise the message shows where the
  // array file's own catalog belongs.
  const std::string why =
      halves.catalog_owner
          ? fmt::format("{} is the catalog of the store at {}", display_path(halves.named.catalog),
                        display_path(*halves.catalog_owner))
          : fmt::format("the catalog of {} is {}", display_path(halves.named.array),
                        display_path(halves.beside_array));
  return CoreError::io(IoFailure{
      EEXIST,
      fmt::format("cannot {} {}: its array file {} and its catalog {} are not the two halves of "
                  "one store ({}); name the store by its own files, or remove the link",
                  doing, display_path(shown), display_path(halves.named.array),
                  display_path(halves.named.catalog), why)});
}

}  // namespace

Result<void> refuse_reserved_name(const fs::path& target) {
  // The resolved name is checked too, so a harmless looking link does not hide a reserved name
  // behind it.
  for (const fs::path& name : {target, resolved_file_path(target)}) {
    const std::optional<fs::path> last = last_component(name);
    if (!last) continue;
    const ReservedForm* form = reserved_form(last->native());
    if (form == nullptr) continue;
    return fail(CoreError::io(IoFailure{
        EINVAL, fmt::format("cannot make a store at {}: its name {} has the form {}, which is "
                            "reserved for {} of a store beside it; choose another name",
                            display_path(target), display_path(*last), form->shown, form->what)}));
  }
  return {};
}

Result<void> refuse_split_store(const fs::path& target) {
  const NamedHalves halves = named_halves(target);
  // A catalog that belongs to another array file is refused whatever else holds.
  if (!halves.catalog_owner) {
    if (catalog_beside_array(halves)) return {};
    // Halves that lie apart, joined by links: the store the names lead to.
    if (exists_by_metadata(halves.named.catalog) && !anything_at(halves.beside_array)) return {};
  }
  return fail(split_store("make a store at", target, halves));
}

// Chooses the pair of files to open. Halves lying apart are accepted while nothing stands beside
// the real array file. If a catalog stands in both places, it is unclear which one belongs, and
// the open is refused.
Result<StoreFiles> store_files_to_open(const fs::path& path) {
  const NamedHalves halves = named_halves(path);
  if (!halves.catalog_owner) {
    if (catalog_beside_array(halves) || !anything_at(halves.beside_array)) return halves.named;
    // A link to the array file of a store, and no catalog at the link's
    // own catalog name: that store.
    if (!anything_at(halves.named.catalog)) return StoreFiles{halves.named.array, halves.beside_array};
  }
  return fail(split_store("open the store at", path, halves));
}

// Refuses only what is clearly something else. A missing or empty file passes, the latter because
// a claim looks like that, and so does one that cannot be read, whose contents are unknown.
Result<void> refuse_non_catalog(const fs::path& catalog, const fs::path& shown) {
  struct stat st {};
  if (::stat(catalog.c_str(), &st) != 0) return {};
  std::string_view what;
  if (S_ISDIR(st.st_mode)) {
    what = "a directory";
  } else if (!S_ISREG(st.st_mode)) {
    what = "a special file";
  } else {
    if (st.st_size == 0) return {};
    const int fd = ::open(catalog.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    // Filled with zeros, so a short file is compared as well: five bytes of text leave eleven
    // zeros after them and do not match.
    std::string head(kSqliteSignature.size(), '\0');
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    ::close(fd);
    if (got < 0 || head == kSqliteSignature) return {};
    what = "a file that is not an SQLite database";
  }
  return fail(CoreError::io(IoFailure{
      EEXIST, fmt::format("{}, the name of the catalog of the store at {}, is {}, not a catalog; no "
                          "call replaces or deletes it: move it away, or give the store another "
                          "name",
                          display_path(catalog), display_path(shown), what)}));
}

// Runs before a store is made and changes nothing on disk. Dangling links go first because the
// later checks compare resolved paths. The first refusal is returned, so the order also decides
// which message a user sees when several apply.
Result<void> check_target_names(const fs::path& target, const std::optional<StoreFiles>& own) {
  KB_TRY_VOID(refuse_dangling_link(target));
  KB_TRY_VOID(refuse_dangling_link(catalog_path_for(target)));
  KB_TRY_VOID(refuse_shared_catalog(target, own));
  KB_TRY_VOID(refuse_foreign_names(target));
  KB_TRY_VOID(refuse_reserved_name(target));
  KB_TRY_VOID(refuse_split_store(target));
  return refuse_non_catalog(resolve_store_files(target).catalog, target);
}

}  // namespace kestrelbay
