#pragma once
// What a stopped placing call (store_switch.hpp), compaction among them,
// leaves beside a store, settled at the next call that takes its path.
//
// A create, persist_to or open_copy writes every new file under a temporary
// name, syncs it, and only then renames it over its target: the array file
// first, its catalog second. So a crash between the two renames leaves the
// new array file beside the old catalog (or beside none), while the new
// catalog lies complete, synced and stamped with the array file's stamp,
// under "<catalog>.persist-<token>", the token being the first 16 digits of
// that stamp. Nothing else carries that stamp: every such call takes a
// fresh one (a copy, its source's), so a kept catalog that carries the
// array file's stamp is that array file's own catalog. A switch of an array
// file that pairs with no catalog file, over a store whose catalog must go,
// keeps a mark of that name instead (a small text file, never an empty
// one: a claim that an exchange put out under that name is empty), made and
// synced before its commit point: the catalog there is the replaced
// store's, and goes, unless it carries the array file's own stamp (made
// for it since, by a persist_catalog or an open_without_catalog): beside it
// the mark is a leftover, and no call deletes that catalog. A writable
// open, which holds the store's writer lock, completes the rename, and so
// does every call that takes the path under the same lock (a replacing
// call, persist_arrays_to, open_without_catalog) before it decides on the
// store that then stands or sweeps anything. open_without_catalog and
// persist_arrays_to refuse a catalog at the catalog's name without looking
// further, unless a mark may wait beside it: a persist stopped between its
// renames is then completed by the next read-write open or replacing call.
// A read-only open changes no file and says so. A kept catalog that is not a whole
// database refuses every open only when its name is that of the array
// file's stamp: any other is the temporary of a call that stopped before
// its commit point (open_without_catalog, persist_catalog, a persist over a
// file without a catalog), whatever its state.
//
// The temporaries a killed run leaves ("<array>.persist-<token>",
// "<array>.repack-<token>" and their "-journal"; "<catalog>.persist-<token>"
// and its "-wal", "-shm" and "-journal", the rollback journal through which
// SQLite puts the copy into WAL mode, deleted without a directory sync) are
// orphans once a call holds the writer lock or the claim of the path, with
// two exceptions. A persist onto a name that was free when it began holds
// no store's lock, only that of its new array file, from its creation on:
// the files of a token whose array file a process holds stay. And a file of
// such a name may be a store of its own: one with "<name>.sqlite" beside it
// stays, with its side files. Every other operation that writes temporaries
// beside a store holds that store's writer lock while it runs. Only names
// of exactly these patterns, beside this store's own files, are ever
// touched; for an array file whose name is not UTF-8 they are the fallback
// names of persist_temp_path, repack_temp_path and catalog_path_for.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace kestrelbay {

// What a stopped switch that was completed left at the catalog's name.
enum class Completion : std::uint8_t {
  None,            // nothing was completed: no switch stopped here after its commit point
  CatalogInPlace,  // the array file's own catalog took the catalog's name
  NoCatalog,       // the array file has no catalog: the replaced store's catalog went
};

// Called by an open whose array file carries `array_stamp` while its
// catalog (at `catalog_path`) is absent or carries `catalog_stamp`, another
// one, and by the calls that take such a file under its writer lock. When a
// kept catalog beside that catalog is a whole database carrying
// `array_stamp`: a writable open takes the switch's last step as the call
// would have (the old catalog's "-wal", "-shm" and "-journal" deleted
// durably once the catalog there is known, the kept catalog put in place of
// that very file, the directory synced), logs a WARN and answers
// CatalogInPlace. When the kept file of that name is the mark of a switch
// of an array file that pairs with no catalog file (a replacing create
// whose catalog lives in memory, an arrays-only persist over a claim), its
// last step is deleting what stood at the catalog's name, and the answer is
// NoCatalog; but a catalog there that carries `array_stamp`, or whose stamp
// cannot be read, is not shown to be the replaced store's: nothing is
// deleted, and the answer is None. Either last step also deletes the array
// file that the switch replaced, left under the temporary name of its new
// one. A read-only open fails instead with MismatchedArtifact saying
// that a read-write open completes it. When none carries it but the one
// named by `array_stamp` is not a whole database (it may be the array
// file's own, damaged), any open fails with MismatchedArtifact naming it.
// Otherwise answers None and changes nothing. A kept catalog may carry
// `array_stamp` under a token of its own (a persist_catalog or an
// open_without_catalog stopped with it whole): the folder is listed for
// them, but only beside halves that do not pair.
Result<Completion> complete_interrupted_persist(const std::filesystem::path& array_path,
                                                const std::filesystem::path& catalog_path,
                                                const std::string& array_stamp,
                                                const std::optional<std::string>& catalog_stamp,
                                                bool read_only);

// The mark that a switch puts under the kept catalog's name when its new
// array file pairs with no catalog file and the file at the catalog's name
// is to go: written whole and synced at `path` (the caller syncs its name).
Result<void> write_no_catalog_mark(const std::filesystem::path& path);

// Whether the mark (write_no_catalog_mark) of the array file at
// `array_path`, named by its stamp, may lie beside the catalog at
// `catalog_path`: a switch of an array file that pairs with no catalog file
// may have stopped before the catalog there went. A read of the stamp and a
// look at one name, no listing, for a call that refuses a catalog before it
// takes the array file's writer lock; only a stamp that cannot be read then
// (a writer's hot journal) has the folder listed for a mark of any token.
bool catalog_deletion_may_wait(const std::filesystem::path& catalog_path,
                               const std::filesystem::path& array_path);

// After a writable open found the halves paired, and when a placing call
// took the path (store_switch.hpp): deletes the temporaries that stopped
// calls and compactions of this store left (not the files of a running
// persist, nor a store of a temporary's name), with a WARN naming them. A
// deletion that fails is logged and left; the caller goes on. Only where
// the record of temporaries (temporaries_record_path) stands: then the
// folder is listed once, and the record goes after the deletions unless a
// temporary stays. Without it nothing is listed: every file is looked up
// by its name, so that a call costs the same beside any number of files.
// `keep_token`: the catalog temporary of that token stays, but for a mark
// (a call that takes a store's array file and completed nothing there passes
// the token of its stamp: a switch may have left that catalog for it; a
// mark beside a catalog that nothing completed is a leftover).
void remove_orphaned_temporaries(const std::filesystem::path& array_path,
                                 std::string_view keep_token = {});

// Puts the record of temporaries beside the array file at `array_path`
// (none for a name that has no record): a call that takes the path does so
// before it makes its first temporary. Whether this call put it there: one
// already there (of any file type) stays, as the record of what an earlier
// call left that the take's sweep did not delete (a temporary it kept or
// could not delete, or none looked at: a stamp it could not read), and is
// not the call's to delete.
Result<bool> record_temporaries(const std::filesystem::path& array_path);

// At the end of a call that put the record there: deletes it once none of
// the files it made (`made`, by their names) is there. One that stays keeps
// it for the next sweep.
void drop_temporaries_record(const std::filesystem::path& array_path,
                             std::span<const std::filesystem::path> made);

// Whether the mark of a switch that put in the array file of `array_stamp`,
// which pairs with no catalog file, lies beside `catalog` (its name is the
// one a kept catalog of that file would have).
bool no_catalog_mark_beside(const std::filesystem::path& catalog, const std::string& array_stamp);

// The catalog that the link at a store's catalog name, `link`, leads to when
// the link leads nowhere because a switch left it so: the switch deleted the
// link's target (the catalog of the store it replaced) and put in the array
// file of `array_stamp`, which pairs with no catalog file, and its mark stays
// beside that target until a catalog for the file stands there
// (store_switch.hpp). None for any other link that leads nowhere: its
// target may lie on a drive not mounted, whose folder then hides the mark
// too, so no catalog is made through it.
std::optional<std::filesystem::path> catalog_unlinked_by_switch(
    const std::filesystem::path& link, const std::string& array_stamp);

// Deletes the mark that catalog_unlinked_by_switch goes by, beside
// `catalog`, once a catalog for the array file of `array_stamp` stands there.
void remove_unlinked_mark(const std::filesystem::path& catalog, const std::string& array_stamp);

}  // namespace kestrelbay
