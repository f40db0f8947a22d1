#pragma once
// File names and file operations shared by creating, opening, persisting and
// compacting stores: the catalog beside an array file, temporary names, tokens,
// syncs, claims of names, and renames that replace only the file checked.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/common/file_lock.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// 32 lowercase hexadecimal digits: the first 16 bytes of the SHA-256 of the
// wall clock in nanoseconds (128-bit), the process id (32-bit) and a
// process-wide counter (64-bit), all little-endian.
std::string generation_token();

// The first 16 digits of a fresh generation token; names temporaries.
std::string temp_name_token();

// The first 16 digits of `generation`: the token of the temporaries of a
// call whose new files carry that stamp, so that the name of a kept catalog
// tells whose it can be (store_switch.hpp).
std::string temp_token_of(std::string_view generation);

// "<path>.sqlite" beside the array file; "metadata.sqlite" when the path has
// no last component (appended) or its last component is not UTF-8 (replaced).
std::filesystem::path catalog_path_for(const std::filesystem::path& array_path);

// The rollback journal beside an array file ("<path>-journal"): part of the
// array file wherever the store deletes, copies or replaces it.
std::filesystem::path array_journal_path(const std::filesystem::path& array_path);

// Deletes the file; one that is not there counts as deleted.
Result<void> remove_file_if_present(const std::filesystem::path& path);

// Deletes each file that is there, then syncs the directory of those that
// were, so that the deletions are durable before the caller puts a new file
// in their place (a stale journal or log that reappeared after a power cut
// would be taken for the new file's).
Result<void> remove_files_durably(std::initializer_list<std::filesystem::path> paths);

// Whether the two paths name one file: their canonical forms compared when
// both can be computed, else the paths as given, component by component.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The absolute path of the file a path names, through every symbolic link:
// its canonical form, else (nothing there yet) the canonical directory, or
// the working directory, joined with its last component, else the path made
// absolute. A store names its files by these, fixed at its create or open,
// so that a rename of it swaps the real file and leaves any link naming the
// new one, and a later change of the working directory moves nothing.
std::filesystem::path resolved_file_path(const std::filesystem::path& path);

// The two files of a store, each resolved (resolved_file_path) from the name
// it was opened by: the array file, and the catalog beside that name.
struct StoreFiles {
  std::filesystem::path array;
  std::filesystem::path catalog;
};
StoreFiles resolve_store_files(const std::filesystem::path& array_path);

// A file held open by a descriptor, for its identity: while it is held its
// (device, inode) names no other file, also after its name was deleted or
// taken (a freed inode number is reused at once on most file systems).
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(int fd, FileId id, bool through_file_io) : fd_(fd), id_(id), through_file_io_(through_file_io) {}
  HeldFile(HeldFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), id_(other.id_), through_file_io_(other.through_file_io_) {}
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { close(); }
  FileId id() const { return id_; }
  void close();

 private:
  int fd_ = -1;
  FileId id_;
  bool through_file_io_ = false;
};

// The file at `path` now, held (read-only); none when nothing is there.
Result<std::optional<HeldFile>> hold_file_at(const std::filesystem::path& path);

// Creates `path` as a new empty file, held and flocked, or fails with
// StoreExists naming it when anything is there already: the one step of
// creating a store that only one of several racing creators passes. Held,
// its identity stays the claimer's, so that the claimer later replaces or
// deletes only that file; flocked, it tells a live claim from one whose
// claimer died (is_lone_claim). The name is not synced.
Result<HeldFile> claim_held_file(const std::filesystem::path& path);

// Whether the file at `catalog` is the claim of a make that stopped: an
// empty regular file that no process holds flocked (one younger than a
// moment is given that moment, in which its claimer takes the flock). No
// catalog is empty: a catalog always holds its schema.
bool is_lone_claim(const std::filesystem::path& catalog);

// What stands at a catalog's name, by the one rule of claims: nothing; a
// claim (an empty regular file), live or lone (is_lone_claim); or a
// catalog (any other file).
enum class AtCatalogName : std::uint8_t { Nothing, LiveClaim, LoneClaim, Catalog };
AtCatalogName at_catalog_name(const std::filesystem::path& catalog);

// " (another process is making a store there)", said after StoreExists when
// the name is a live claim.
std::string making_elsewhere();

// StoreExists naming the catalog beside `array_path`, for a call that makes
// a catalog only for an array file without one (open_without_catalog): the
// file has its catalog already.
CoreError catalog_there_already(const std::filesystem::path& catalog,
                                const std::filesystem::path& array_path);

// Deletes the file at `catalog` when it is a lone claim, held while it is
// judged so that the file deleted is the one judged, then syncs the
// directory. True when it deleted one; false (nothing changed) when the
// file there is no lone claim.
Result<bool> remove_lone_claim(const std::filesystem::path& catalog);

// Whether the file at `path` begins as an HDF5 file does (its signature at
// offset 0, where every array file of a store has it).
bool has_array_file_signature(const std::filesystem::path& path);

// Whether `path` is another store's array file: the HDF5 signature, and its
// catalog beside it.
bool is_store_array_file(const std::filesystem::path& path);

// Io EEXIST naming the target when one of its names is another store's
// file, decided by what is on disk, before anything is written: the target
// is another store's catalog (a name "<S>.sqlite" beside an array file S),
// journal ("<S>-journal" beside a store S), log or index ("<K>-wal",
// "<K>-shm" or "<K>-journal" of such a catalog K); its catalog would be
// another store's array file; or one of its own side-file names (journal,
// log, index) is another store's array file, which its writes would
// overwrite.
Result<void> refuse_foreign_names(const std::filesystem::path& target);

// The first of the side-file names of the store `files` that is another
// store's array file (a store named "<A>-journal" or "<C>-wal" beside it):
// an open of the store would roll it back, remove it or write it as its
// own. None when there is no such file.
// `journal`: the array file's journal counts (a read-only open neither
// rolls back nor writes it).
std::optional<std::filesystem::path> side_file_that_is_a_store(const StoreFiles& files,
                                                               bool journal = true);

// Deletes the file at `path` when it is still `claimed` (a name this
// process claimed); a name another file took since stays as it is.
Result<void> remove_claimed_file(const std::filesystem::path& path, FileId claimed);

// Io EMLINK when the file at `path` has more than one hard link: renaming a
// new file over this name would leave the other names on the old file, and
// the store split between them. `what` names the file in the message ("the
// array file"). A file that is not there passes.
Result<void> refuse_hard_linked(const std::filesystem::path& path, std::string_view what);

// The path text with `suffix` appended (not as an extension).
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// In the target's directory: "<name>.persist-<token>", or
// "store.persist-<token>" when the name is missing or not UTF-8.
std::filesystem::path persist_temp_path(const std::filesystem::path& target,
                                        std::string_view token);

// In the array file's directory: "<name>.repack-<token>", or
// "store.h5.repack-<token>" when the name is missing or not UTF-8.
std::filesystem::path repack_temp_path(const std::filesystem::path& array_path,
                                       std::string_view token);

// Copies the bytes of `from` into a new file `to` with the same permission
// bits, through file_io like every other write of a store's files; an
// existing `to` is refused (EEXIST) or, with `replace`, truncated. The copy
// is not forced to disk. A failure leaves what was written for the caller.
Result<void> copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to,
                                bool replace);

// Opens the file, forces its data to the storage device and closes it.
Result<void> sync_file_to_disk(const std::filesystem::path& path);

// The refusal of a call that would `purpose` ("open", "replace", "copy") the
// store at `array_path` while another process has it open (for writing,
// when `for_writing`): Io EWOULDBLOCK "cannot {purpose} the store at {path}:
// another process has it open[ for writing]; close it there first", then
// `more` when given.
CoreError in_use_refusal(std::string_view purpose, const std::filesystem::path& array_path,
                         bool for_writing, std::string_view more = {});

// The exclusive lock of the array file about to be replaced (by a rename
// over it, or its deletion), to be held across the replacement; none when
// nothing is there. Io EWOULDBLOCK naming the file when another process has
// the store open: its writer's next commits would land in a file that is no
// longer the store's.
Result<std::optional<FileLock>> lock_for_replacing(const std::filesystem::path& array_path);

// The shared lock of the array file that a copy reads, to be held while it
// copies the file and its catalog; none when nothing is there. Io
// EWOULDBLOCK naming the file when another process has it open for writing:
// a commit between the two copies would give a copy whose halves disagree.
Result<std::optional<FileLock>> lock_for_copying(const std::filesystem::path& array_path);

// `cause` as an Io error with `more` said after its text: its errno and its
// name_taken mark kept, EIO for an error of another kind (whose whole
// message is the text). How a call says what its failure left ("; the new
// file is already in place at ...").
CoreError io_with_more(const CoreError& cause, std::string_view more);

// The path as shown in messages.
std::string display_path(const std::filesystem::path& path);

// Success when both stamps are absent or both are present and equal;
// otherwise MismatchedArtifact ("none" for an absent stamp).
Result<void> check_generation_stamps(const std::optional<std::string>& array_stamp,
                                     const std::optional<std::string>& catalog_stamp);

// Whether anything is at `path`: its metadata can be read (a failure
// counts as nothing there).
bool exists_by_metadata(const std::filesystem::path& path);

// The file at `path` now, if any (by stat); Io for a failure other than
// ENOENT.
Result<std::optional<FileId>> file_found_at(const std::filesystem::path& path);

// Swaps `from` into `to` in place of the file `expected` (held or locked by
// the caller) and checks what came out under `from`: a file that took the
// name meanwhile is swapped back and name_taken(to) returned. Where the
// file system cannot swap, a check and a plain rename. The file that came
// out stays under `from`; nothing is synced.
Result<void> exchange_checked(const std::filesystem::path& from, const std::filesystem::path& to,
                              FileId expected);

// Io EEXIST "cannot replace the store at <path>: another process created it
// while this persist ran": a name that was free (or another file's) when a
// placing call took it is another file's now.
CoreError name_taken(const std::filesystem::path& path);
// Whether a failure of a placing step (exchange_checked, a switch) is
// name_taken: told by its mark (error::Io::name_taken), as other refusals
// share its errno.
bool is_name_taken(const CoreError& error);

// Io naming the target when its catalog's name would be a catalog file that
// belongs to another array file: that of `own` (the caller's own store,
// whose live catalog would be replaced or deleted) while the target is
// another array file, or that of another file in the target's folder
// that the naming rule gives the same catalog (array files whose names are
// not UTF-8, and one named "metadata", all pair with "metadata.sqlite").
// Checked before anything is written by every call that makes a store's
// files: create, persist and copy.
Result<void> refuse_shared_catalog(const std::filesystem::path& target,
                                   const std::optional<StoreFiles>& own);

// Io naming the link when `path` is a symbolic link that leads nowhere (its
// target missing, or a loop), checked before anything is made or opened: a
// create would otherwise make the link's target, or fail midway as if the
// name were taken, and an open would read like a missing store.
Result<void> refuse_dangling_link(const std::filesystem::path& path);

// Io EINVAL naming the form when the name of `target` (as given, or of the
// file it leads to) has the form of a name that a store's own side files
// and temporaries take: "<name>-journal", "<name>-wal", "<name>-shm",
// "<name>.persist-<16 hex digits>", "<name>.repack-<16 hex digits>". Opens,
// compactions and persists of a store beside it delete or overwrite files of
// those names as the store's own, so no store is made at one. (A store's
// catalog name, "<name>.sqlite", is no such form: it is another store's file
// only while that store's array file stands beside it, which
// refuse_foreign_names refuses.)
Result<void> refuse_reserved_name(const std::filesystem::path& target);

// The halves of a store that a path names. A call that makes a store's
// files at a path replaces exactly the files its two names lead to, through
// links: the array file A (the path's own) and the catalog C (the name
// beside the path). Those are the two halves of one store when C is the
// catalog beside A's real name, or when the store's halves lie apart and
// are joined by links (C is there, A's real name has no catalog beside it).
// They are not when A's real name has a catalog of its own that is not C (a
// link to another store's array file), or when C is the catalog of another
// array file (a link to another store's catalog). Then:
// - every call that makes a store's files is refused (refuse_split_store):
//   replacing through such a link would replace one half of another store,
//   and replacing that store whole is not what its name asked for;
// - an open through a link to an array file whose own catalog stands beside
//   its real name, with nothing at C, opens that store (a link such as
//   "latest.h5" to the last run's array file); any other such pair is
//   refused (store_files_to_open).
// The refusals are Io EEXIST naming both files and why they are not one
// store's, before anything is taken or written.
Result<void> refuse_split_store(const std::filesystem::path& target);
Result<StoreFiles> store_files_to_open(const std::filesystem::path& path);

// Io EEXIST naming the file at `catalog` (the catalog name of the store at
// `shown`) when it is neither a catalog (an SQLite database) nor an empty
// file (a claim): a user's own file, or a directory, which no call replaces
// or deletes. Nothing there passes, and so does a file that cannot be read
// (the call's own open of it says why).
Result<void> refuse_non_catalog(const std::filesystem::path& catalog,
                                const std::filesystem::path& shown);

// The checks of every call that puts a store's files at `target` (create,
// persist_to onto another path, persist_arrays_to, open_copy), in order,
// before it takes anything: links that lead nowhere, a catalog shared by
// name (refuse_shared_catalog, with the caller's `own` store), names that
// are another store's files, reserved names, halves of two stores, and a
// file at the catalog's name that is no catalog (checked again where the
// target is taken, StoreSwitch::take). open_without_catalog, which makes
// only a catalog beside a file that is there, runs the last three.
Result<void> check_target_names(const std::filesystem::path& target,
                                const std::optional<StoreFiles>& own);

}  // namespace kestrelbay
