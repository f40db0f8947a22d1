#pragma once
// What a killed persist or compaction leaves beside a store, settled at the
// next open.
//
// persist_to and persist_catalog write every new file under a temporary
// name, sync it, and only then rename it over its target: the array file
// first, its catalog second. So a crash between the two renames leaves the
// new array file beside the old catalog (or beside none), while the new
// catalog lies complete, synced and stamped with the array file's stamp,
// under "<catalog>.persist-<16 hex digits>". Nothing else carries that
// stamp: every persist takes a fresh one, so a kept catalog that carries
// the array file's stamp is that array file's own catalog. A writable open,
// which holds the store's writer lock, completes the rename; a read-only
// open changes no file and says so.
//
// The temporaries a killed run leaves ("<array>.persist-<token>",
// "<array>.repack-<token>" and their "-journal"; "<catalog>.persist-<token>"
// and its "-wal", "-shm" and "-journal", the rollback journal through which
// SQLite puts the copy into WAL mode, deleted without a directory sync) are
// orphans once a writable open holds the writer lock, with two exceptions.
// A persist onto a name that was free when it began holds no store's lock,
// only that of its new array file, from its creation on: the files of a
// token whose array file a process holds stay. And a file of such a name
// may be a store of its own: one with "<name>.sqlite" beside it stays, with
// its side files. Every other operation that writes temporaries beside a
// store holds that store's writer lock while it runs. Only names of exactly
// these patterns, beside this store's own files, are ever touched.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace kestrelbay {

// Called by an open whose array file carries `array_stamp` while its
// catalog (at `catalog_path`) is absent or carries `catalog_stamp`, another
// one. When a kept catalog beside that catalog is a whole database carrying
// `array_stamp`: a writable
// open deletes the old catalog's "-wal" and "-shm" durably, renames the kept
// catalog into place, syncs the directory, logs a WARN and answers true; a
// read-only open fails with MismatchedArtifact saying that a read-write open
// completes the persist. When none carries it but one is not a whole
// database (which may be the array file's own, damaged), any open fails with
// MismatchedArtifact naming each such file. Otherwise answers false and
// changes nothing.
Result<bool> complete_interrupted_persist(const std::filesystem::path& array_path,
                                          const std::filesystem::path& catalog_path,
                                          const std::string& array_stamp,
                                          const std::optional<std::string>& catalog_stamp,
                                          bool read_only);

// After a writable open found the halves paired: deletes the temporaries
// that killed persists and compactions of this store left (not the files of
// a running persist, nor a store of a temporary's name), with a WARN naming
// them. A deletion that fails is logged and left; the open goes on.
// `keep_token`: the catalog temporary of that token stays (a call that takes
// a store's array file passes the token of its stamp: a switch may have left
// that catalog for it).
void remove_orphaned_temporaries(const std::filesystem::path& array_path,
                                 std::string_view keep_token = {});

}  // namespace kestrelbay
