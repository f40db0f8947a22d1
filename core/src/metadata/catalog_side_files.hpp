#pragma once
// The files SQLite puts beside a catalog: its write-ahead log ("-wal"), the
// log's shared-memory index ("-shm") and its rollback journal ("-journal").
// The one list of them: every check, sweep and removal of a catalog's side
// files, in this layer and above it, reads it.
//
// Owns: the names of those files beside a catalog, and their order (the
// longest name last). Kept here, the lowest layer that knows the catalog is
// an SQLite database, so that the catalog's own code and the store's
// placement read the same list. Never touches a file; what a side file is
// to a store (whose, reserved or not) is the store's (store_file_names.hpp).
#include <array>
#include <filesystem>
#include <string_view>

namespace kestrelbay {

inline constexpr std::string_view kCatalogLogSuffix = "-wal";
inline constexpr std::string_view kCatalogLogIndexSuffix = "-shm";
inline constexpr std::string_view kCatalogJournalSuffix = "-journal";

// Each side file: its suffix, and what it is of the catalog ("catalog's
// log"), as messages name it after "the" or "its".
struct CatalogSideFile {
  std::string_view suffix;
  std::string_view role;
};
inline constexpr std::array<CatalogSideFile, 3> kCatalogSideFiles = {{
    {kCatalogLogSuffix, "catalog's log"},
    {kCatalogLogIndexSuffix, "catalog's log index"},
    {kCatalogJournalSuffix, "catalog's journal"},
}};

// "<catalog>-wal": the write-ahead log, the one side file that can hold
// committed pages.
std::filesystem::path catalog_log_path(const std::filesystem::path& catalog);

// The side files of the catalog at `catalog`, in the order of
// kCatalogSideFiles.
std::array<std::filesystem::path, 3> catalog_side_files(const std::filesystem::path& catalog);

// The side files, then the catalog itself: the order in which a catalog is
// deleted, so that no log or journal outlives it to meet a new file of its
// name.
std::array<std::filesystem::path, 4> catalog_and_side_files(const std::filesystem::path& catalog);

}  // namespace kestrelbay
