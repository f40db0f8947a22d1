/*
 * Builds the paths of a catalog's side files by adding suffixes to the catalog's own path, without
 * touching the disk.
 */
#include "metadata/catalog_side_files.hpp"

#include <string>

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& catalog, std::string_view suffix) {
  fs::path out = catalog;
  // += extends the file name, where /= would add a folder level: data/catalog.db becomes
  // data/catalog.db-wal.
  out += std::string(suffix);
  return out;
}

}  // namespace

fs::path catalog_log_path(const fs::path& catalog) {
  return with_suffix(catalog, kCatalogLogSuffix);
}

std::array<fs::path, 3> catalog_side_files(const fs::path& catalog) {
  return {with_suffix(catalog, kCatalogSideFiles[0].suffix),
          with_suffix(catalog, kCatalogSideFiles[1].suffix),
          with_suffix(catalog, kCatalogSideFiles[2].suffix)};
}

std::array<fs::path, 4> catalog_and_side_files(const fs::path& catalog) {
  const std::array<fs::path, 3> sides = catalog_side_files(catalog);
  return {sides[0], sides[1], sides[2], catalog};
}

}  // namespace kestrelbay
