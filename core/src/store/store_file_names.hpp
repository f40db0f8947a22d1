#pragma once
// The names of a store's files: the catalog beside an array file, the side
// files of both (read from the one list of a catalog's side files,
// metadata/catalog_side_files.hpp, and the array file's journal), the names
// of the temporaries of persists and compactions, the tokens in them, and
// the forms of name that these take, which no store may be made at.
//
// Owns: how each name is derived from the name of the array file, and the
// reserved forms. Pure: never looks at the file system, so that a name
// means the same wherever it is computed; what stands at a name is
// store_file_identity.hpp's, and whether a call may put a store there is
// placement_refusals.hpp's.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// A side file of a store, and what it is of the store ("array file's
// journal", "catalog's log"), as messages name it after "the" or "its".
struct StoreSideFile {
  std::filesystem::path path;
  std::string_view role;
};

// The side files of the store whose array file is `array` and whose catalog
// is `catalog`: the array file's journal, then the catalog's log, log index
// and journal.
std::array<StoreSideFile, 4> store_side_files(const std::filesystem::path& array,
                                              const std::filesystem::path& catalog);

// The paths of store_side_files, in its order: what a take deletes as the
// side files of a store that is gone.
std::array<std::filesystem::path, 4> store_side_file_paths(const std::filesystem::path& array,
                                                           const std::filesystem::path& catalog);

// The path text with `suffix` appended (not as an extension).
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// In the target's directory: "<name>.persist-<token>", or
// "store.persist-<token>" when the name is missing or not UTF-8.
std::filesystem::path persist_temp_path(const std::filesystem::path& target,
                                        std::string_view token);

// In the array file's directory: "<name>.persist-pending", the record that
// a call which puts files beside the store may have left temporaries there
// (store_switch.hpp): present from before a call makes its first temporary
// until none of them is left, so that a call that finds it absent has none
// to sweep and need not list the folder. An empty file: nothing else at
// that name is ever deleted as the record. Empty when the name is missing or
// not UTF-8: such stores share the fallback names of their temporaries
// with others of their folder, and their sweeps always list it.
std::filesystem::path temporaries_record_path(const std::filesystem::path& array_path);

// In the array file's directory: "<name>.repack-<token>", or
// "store.h5.repack-<token>" when the name is missing or not UTF-8.
std::filesystem::path repack_temp_path(const std::filesystem::path& array_path,
                                       std::string_view token);

// The last normal component of a path, ignoring trailing separators and "."
// components; none for an empty path, a root, or a path ending in "..".
std::optional<std::filesystem::path> last_name_component(const std::filesystem::path& path);

// A form of name that a store's own side files and temporaries take:
// "<name>-journal", "<name>-wal", "<name>-shm", "<name>.persist-<16 hex
// digits>", "<name>.repack-<16 hex digits>", "<name>.persist-pending"; the
// form as shown, and whose
// name it is.
struct ReservedForm {
  std::string_view suffix;
  bool token;
  std::string_view shown;
  std::string_view what;
};

// The reserved form that the file name `name` has, if any.
const ReservedForm* reserved_form_of(std::string_view name);

// The path as shown in messages.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrelbay
