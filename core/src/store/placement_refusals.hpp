#pragma once
// Whether a call may make or replace a store at a path, or open the store a
// path names: the doors that calls ask before they take anything, and the
// refusals the doors are made of. Every call putting a store's files at a
// path (create, persist_to onto another path, persist_arrays_to, open_copy)
// asks check_target_names; the opens ask too: an open check_names_to_open,
// open_copy of its source check_names_to_copy_from, and open_without_catalog
// check_catalog_target_names.
//
// Owns: which targets are refused and the words that say why: links that
// lead nowhere, a catalog shared by name, names that are another store's
// files, side-file names that are another store's array file, reserved
// names, the halves of two stores, a file at the catalog's name that is no
// catalog, and hard-linked files. Decides by what is on disk, before
// anything is written: never changes a file, never takes a lock or a claim
// (the switch takes the target, store_switch.hpp, and checks again what may
// have changed since).
#include <filesystem>
#include <optional>
#include <string_view>

#include "store/store_file_identity.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// The checks of every call that puts a store's files at `target` (create,
// persist_to onto another path, persist_arrays_to, open_copy), in order,
// before it takes anything: links that lead nowhere, a catalog shared by
// name (refuse_shared_catalog, with the caller's `own` store), names that
// are another store's files, reserved names, halves of two stores, and a
// file at the catalog's name that is no catalog (checked again where the
// target is taken, StoreSwitch::take). open_without_catalog, which makes
// only a catalog beside a file that is there, runs the last three
// (check_catalog_target_names).
Result<void> check_target_names(const std::filesystem::path& target,
                                const std::optional<StoreFiles>& own);

// The doors of the opens: the checks each runs on the name it is given, in
// order, before it locks or reads anything, and the files the name leads
// to. An open of `path` (read-only or not): a link that leads nowhere, the
// files an open reads (store_files_to_open), a side-file name of those
// files that is another store's array file (Io EEXIST: the open would roll
// it back, remove it or write it as its own; the array file's journal does
// not count for a `read_only` open, which neither rolls it back nor writes
// it), and a file at the catalog's name that is no catalog
// (refuse_non_catalog), refused as SQLite's open of it would fail: Sqlite
// SQLITE_NOTADB for a regular file, SQLITE_CANTOPEN for a directory or a
// special file, its text saying what the file is. Told before SQLite reads
// it (its open of a FIFO would wait for a writer).
Result<StoreFiles> check_names_to_open(const std::filesystem::path& path, bool read_only);
// open_copy's source, which it reads as a read-only open does: the checks
// of check_names_to_open(source, true) but the last.
Result<StoreFiles> check_names_to_copy_from(const std::filesystem::path& source);
// open_without_catalog, which makes a catalog beside the array file at
// `path`: a link that leads nowhere; a reserved name and the halves of two
// stores, as every call that makes a store's files is refused; then, of the
// files the path leads to (resolve_store_files), a side-file name that is
// another store's array file (its journal's counts), and a file at the
// catalog's name that is no catalog (refuse_non_catalog).
Result<StoreFiles> check_catalog_target_names(const std::filesystem::path& path);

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

// Io EMLINK when the file at `path` has more than one hard link: renaming a
// new file over this name would leave the other names on the old file, and
// the store split between them. `what` names the file in the message ("the
// array file"). A file that is not there passes.
Result<void> refuse_hard_linked(const std::filesystem::path& path, std::string_view what);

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

// Io EISDIR naming the first name that a file of the store at the target
// takes (its array file, the journal, the catalog's log, index and journal)
// where a directory stands: no call moves a user's folder aside or deletes
// it. The catalog's own name is refuse_non_catalog's.
// Checked where the target is taken (StoreSwitch::take), `array_too` when
// the call puts an array file there too.
Result<void> refuse_directories(const StoreFiles& target, const std::filesystem::path& shown,
                                bool array_too);

}  // namespace kestrelbay
