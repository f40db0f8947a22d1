/*
 * Builds and tears down an open store, and decides whether it may still be read or written. The
 * checks form a ladder: the fork check takes in new failures, the usable check adds a refusal when
 * reads are impossible, and the writable check also refuses other unusable states and read-only
 * stores. They share one recorded state, the unusable reason with its reads flag and cause.
 * Flushing and the file-identity check consult that state before touching the disk. Closing
 * commits the array file first, then drops both halves before the lock and the registry entry.
 */
#include "store/store.hpp"

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <fmt/format.h>

#include "log/log.hpp"
#include "metadata/connection.hpp"
#include "store/placement_errors.hpp"
#include "store/placement_refusals.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"

namespace kestrelbay {

std::string_view catalog_mode_name(CatalogMode mode) {
  switch (mode) {
    case CatalogMode::Attached: return "attached";
    case CatalogMode::Memory: return "memory";
  }
  // Reached only by a value outside the enum, such as a cast from 2; catalog_mode_from_name does
  // not accept this text back.
  return "unknown";
}

// The match is exact and case-sensitive: "Memory" gives none.
std::optional<CatalogMode> catalog_mode_from_name(std::string_view text) {
  if (text == "attached") return CatalogMode::Attached;
  if (text == "memory") return CatalogMode::Memory;
  return std::nullopt;
}

Store::Store(std::unique_ptr<StorageBackend> backend_in, Catalog catalog_in,
             std::optional<std::filesystem::path> path_in, bool read_only_in, CatalogMode mode,
             std::optional<OpenPathGuard> guard, FileLock array_lock, StoreFiles files)
    : backend(std::move(backend_in)),
      catalog(std::move(catalog_in)),
      path(std::move(path_in)),
      read_only(read_only_in),
      catalog_mode(mode),
      open_path_guard(std::move(guard)),
      array_lock_(std::move(array_lock)),
      files_(std::move(files)),
      opener_process_(::getpid()) {
  // Tests the members, since the parameters of the same purpose have been moved from. When the
  // identity cannot be read, catalog_id_ stays empty and check_files_in_place() compares the array
  // file alone.
  if (path && catalog_mode == CatalogMode::Attached) {
    if (Result<FileId> opened = file_id_at(files_.catalog)) catalog_id_ = *opened;
  }
}

namespace {

// An object kept alive on purpose until the process ends; a leak checker is
// told so, and then also keeps quiet about what the object holds.
void leave_to_process_end([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_ADDRESS__)
  // The backend pointer is null when the store was already released or moved from.
  if (object != nullptr) __lsan_ignore_object(object);
#endif
}

}  // namespace

// A store in memory has no path, so it never counts as forked away and stays usable in a child.
bool Store::forked_away() const { return path.has_value() && opener_process_ != ::getpid(); }

Store::~Store() { release(); }

// Runs again from the destructor after close(): by then the backend is null and the path is empty,
// so the second pass finds nothing to close.
void Store::release() {
  if (forked_away()) {
    // The files are the parent's; neither handle may close onto them, so
    // both are left to the end of this process.
    leave_to_process_end(backend.release());
    // The heap copy is never deleted, so the connection's destructor does not run in the child.
    if (catalog.connection().is_open()) leave_to_process_end(new Catalog(std::move(catalog)));
  }
  // The lock goes and the path leaves the registry only once both files are
  // closed.
  backend.reset();
  catalog.connection().close();
  path.reset();
  txn.reset();
  array_lock_.release();
  open_path_guard.reset();
}

Result<void> Store::close() {
  std::optional<CoreError> failed;
  if (backend && path && !forked_away()) {
    // A failure met before was reported by the call that met it.
    note_write_failure();
    // Only an array file cause silences the close error. If the catalog failed first, the cause is
    // Catalog and a failing close of the array file is still returned.
    const bool reported = unusable_ && unusable_->cause == UnusableCause::ArrayFile;
    if (Result<void> closed = backend->close(); !closed && !reported) {
      failed = io_with_more(
          closed.error(),
          fmt::format("; closing the store {} did not commit its array file, which keeps its last "
                      "commit: the next open rolls it back to that",
                      display_path(files_.array)));
    }
  }
  // Runs whether or not the backend closed cleanly, so the caller gets the error and a closed
  // store.
  release();
  if (failed) return fail(std::move(*failed));
  return {};
}

Result<void> Store::check_own_state() {
  if (forked_away()) {
    return fail(CoreError::io(IoFailure{
        0, fmt::format("the store {} was opened in process {} before a fork; a store handle does "
                       "not cross fork: open it again in this process",
                       display_path(files_.array), opener_process_)}));
  }
  note_failures();
  return {};
}

Result<void> Store::check_usable() {
  KB_TRY_VOID(check_own_state());
  // Passes an unusable store whose reads flag is set; check_writable() catches that case next.
  if (unusable_ && !unusable_->reads) return fail(unusable_error());
  return {};
}

Result<void> Store::check_writable() {
  KB_TRY_VOID(check_usable());
  // Comes before the read-only test, so a store that is both reports why it is unusable.
  if (unusable_) return fail(unusable_error());
  if (read_only) return fail(CoreError::read_only());
  return {};
}

// Requires unusable_ to be set, because it is dereferenced unchecked.
CoreError Store::unusable_error() const { return CoreError::io(IoFailure{0, unusable_->why}); }

// Overwrites any earlier reason, unlike note_write_failure(), because a store without its array
// file can no longer read, whatever failed before.
void Store::mark_unusable(const CoreError& cause) {
  unusable_ = Unusable{
      fmt::format("the array file {} could not be reopened ({}); the store must be closed and reopened",
                  path ? display_path(files_.array) : std::string("(in memory)"), cause.message()),
      false, UnusableCause::ArrayFile};
}

std::string Store::catalog_display() const {
  if (catalog_mode == CatalogMode::Attached && path) return display_path(files_.catalog);
  return "(in memory)";
}

void Store::note_write_failure() {
  // The first reason stands; later failures do not replace its text, cause or reads flag.
  if (unusable_) return;
  if (backend) {
    // The array file is asked first, so when both halves have failed the cause recorded is
    // ArrayFile.
    if (std::optional<WriteFailure> failure = backend->write_failure()) {
      std::string why = fmt::format(
          "a write or sync of the array file {} failed ({}); the store must be closed and reopened, "
          "which rolls the array file back to its last commit",
          path ? display_path(files_.array) : std::string("(in memory)"), failure->cause.message());
      if (failure->unreadable) {
        why += fmt::format("; its last commit cannot be read meanwhile ({})",
                           failure->unreadable->message());
      }
      // Reads go on only if the backend can still serve the last commit, that is, when it reports
      // no unreadable error.
      unusable_ = Unusable{std::move(why), !failure->unreadable, UnusableCause::ArrayFile};
      return;
    }
  }
  // SQLite reads on after its own failure: its pager drops what it cached
  // and reads the files again once no transaction is open.
  if (const std::optional<CoreError>& failure = catalog.connection().io_failure()) {
    unusable_ = Unusable{
        fmt::format("a write or sync of the catalog {} or its log failed ({}); the store must be "
                    "closed and reopened, which recovers the catalog from its log",
                    catalog_display(), failure->message()),
        true, UnusableCause::Catalog};
  }
}

Result<void> Store::check_files_in_place() {
  if (!path) return {};
  if (unusable_) return fail(unusable_error());
  // What a path names now, against the file opened; the first that differs.
  std::string moved;
  // Treats a failed lookup, a missing file and a different file id all as moved. Once one is
  // recorded, later calls return at once, so the message names the array file before the catalog.
  auto check = [&](const std::filesystem::path& at, FileId opened) {
    if (!moved.empty()) return;
    const Result<std::optional<FileId>> now = file_found_at(at);
    if (!now) moved = now.error().message();
    else if (!*now) moved = fmt::format("{} is gone", display_path(at));
    else if (**now != opened) moved = fmt::format("{} names another file", display_path(at));
  };
  check(files_.array, array_lock_.file());
  if (catalog_id_) check(files_.catalog, *catalog_id_);
  if (moved.empty()) return {};
  const std::string files = catalog_id_ ? fmt::format("{} and {}", display_path(files_.array),
                                                      display_path(files_.catalog))
                                        : display_path(files_.array);
  // The cause is ArrayFile even when only the catalog moved, so array_file_broken() answers true
  // from here on.
  unusable_ = Unusable{
      fmt::format("the store's files at {} were moved or deleted while it was open ({}); nothing "
                  "was written, and it takes no more writes: the store must be closed and "
                  "reopened where its files are now",
                  files, moved),
      true, UnusableCause::ArrayFile};
  // Logged once per store, since the next call returns at the unusable_ test above.
  KB_WARN(kStoreLogTarget, "the store's files were moved or deleted while it was open",
          {"files", files}, {"found", moved});
  return fail(unusable_error());
}

Result<void> Store::refuse_hard_linked_files(bool catalog_too) const {
  if (!path) return {};
  KB_TRY_VOID(refuse_hard_linked(files_.array, "the array file"));
  if (catalog_too) KB_TRY_VOID(refuse_hard_linked(files_.catalog, "the catalog"));
  return {};
}

bool Store::array_file_broken() {
  note_write_failure();
  if (unusable_ && unusable_->cause == UnusableCause::ArrayFile) return true;
  // The catalog failed first; the array file may have failed since.
  return backend && backend->write_failure().has_value();
}

Result<void> Store::flush() {
  KB_TRY_VOID(check_usable());
  // check_usable() lets a store through that can still read; a flush writes, so it is refused
  // here.
  if (unusable_) return fail(unusable_error());
  if (!read_only) KB_TRY_VOID(check_files_in_place());
  // Skipped inside a transaction, because SQLite refuses a checkpoint on a connection that holds a
  // write transaction. The backend is flushed either way, but not after a failed checkpoint.
  if (!txn) KB_TRY_VOID(catalog.checkpoint());
  return backend->flush();
}

}  // namespace kestrelbay
