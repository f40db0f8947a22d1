/*
 * Derives a store's companion names from the text of a path: the last normal component is taken, a
 * suffix added, and the result put in the same directory, with fixed fallbacks for names that are
 * missing or not UTF-8. Tokens that keep temporaries apart are cut from a hash whose input
 * includes token_counter, the one piece of mutable state here. reserved_form_of goes the other way
 * and recognizes such names through kReservedForms. Builders and table spell their suffixes
 * separately, so a change to one must be made in the other.
 */
#include "store/store_file_names.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "hash/content_hash.hpp"
#include "metadata/catalog_side_files.hpp"
#include "storage/array_file_journal.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

namespace {

// Separates tokens made within one clock tick of a process. Relaxed order is enough, since only
// the uniqueness of each value matters.
std::atomic<std::uint64_t> token_counter{0};

// The path with its last component replaced by `name`, or `name` appended
// when it has none.
fs::path with_file_name(const fs::path& path, const fs::path& name) {
  // Nothing can be replaced in a path such as `/data/..`, so the name goes inside that directory:
  // `/data/../metadata.sqlite`.
  if (!last_name_component(path)) return path / name;
  // Drop trailing separators and "." components, then the name itself.
  fs::path kept;
  std::vector<fs::path> parts(path.begin(), path.end());
  // `/data/a/./` splits into `/`, `data`, `a`, `.` and an empty part; the last two go here and `a`
  // below, which leaves `/data`. The check above guarantees that a real name remains to be popped.
  while (!parts.empty() && (parts.back().native().empty() || parts.back().native() == ".")) {
    parts.pop_back();
  }
  parts.pop_back();
  for (const fs::path& part : parts) kept /= part;
  return kept / name;
}

bool is_utf8(const fs::path& name) { return text::is_valid_utf8(name.native()); }

constexpr std::size_t kTokenDigits = 16;

// The suffix forms are the side files' (the array file's journal has the
// suffix of the catalog's), then the temporaries', each followed by a token.
static_assert(kArrayFileJournalSuffix == kCatalogJournalSuffix);
// The flag says whether a token must follow the suffix. `.persist-pending` cannot be mistaken for
// `.persist-` with a token, because `pending` is neither 16 characters long nor hexadecimal.
constexpr ReservedForm kReservedForms[] = {
    {kCatalogJournalSuffix, false, "<name>-journal",
     "a rollback journal (an array file's or a catalog's)"},
    {kCatalogLogSuffix, false, "<name>-wal", "a catalog's write-ahead log"},
    {kCatalogLogIndexSuffix, false, "<name>-shm", "a catalog's log index"},
    {".persist-", true, "<name>.persist-<16 hex digits>", "the temporary of a create or persist"},
    {".repack-", true, "<name>.repack-<16 hex digits>", "the temporary of a compaction"},
    {".persist-pending", false, "<name>.persist-pending",
     "the record of the temporaries of creates, persists and compactions"},
};

}  // namespace

std::optional<fs::path> last_name_component(const fs::path& path) {
  std::optional<fs::path> last;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    last = part;
  }
  if (!last) return std::nullopt;
  // A final `..` stands for a directory whose own name the text does not show, so it is no name to
  // build on; `a/b/./` still yields `b`.
  if (last->native() == ".." || *last == path.root_directory() || *last == path.root_name()) {
    return std::nullopt;
  }
  return last;
}

std::string generation_token() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch counts as 0 rather than wrapping to a huge value.
  const unsigned __int128 n = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t counter = token_counter.fetch_add(1, std::memory_order_relaxed);

  std::uint8_t record[28];
  // Bytes are placed by shifts, so the layout is the same on any host: 16 for the time, 4 for the
  // process id and 8 for the counter make 28.
  for (int i = 0; i < 16; ++i) record[i] = static_cast<std::uint8_t>(n >> (8 * i));
  for (int i = 0; i < 4; ++i) record[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  for (int i = 0; i < 8; ++i) record[20 + i] = static_cast<std::uint8_t>(counter >> (8 * i));

  const ContentHash digest = sha256_digest(record);
  return hash_hex(digest).substr(0, 32);
}

std::string temp_name_token() { return generation_token().substr(0, 16); }

std::string temp_token_of(std::string_view generation) {
  // A stamp shorter than 16 digits comes back whole, and a temporary named by it would not match
  // the reserved forms.
  return std::string(generation.substr(0, 16));
}

fs::path catalog_path_for(const fs::path& array_path) {
  const std::optional<fs::path> name = last_name_component(array_path);
  if (!name || !is_utf8(*name)) return with_file_name(array_path, "metadata.sqlite");
  // The whole name is kept, extension included, so `run.h5` and `run.dat` in one folder get
  // separate catalogs.
  return with_file_name(array_path, name->native() + ".sqlite");
}

fs::path array_journal_path(const fs::path& array_path) {
  return array_file_journal_path(array_path);
}

std::array<StoreSideFile, 4> store_side_files(const fs::path& array, const fs::path& catalog) {
  // Paths and roles are paired by index, so catalog_side_files and kCatalogSideFiles must keep the
  // same order.
  const std::array<fs::path, 3> sides = catalog_side_files(catalog);
  return {StoreSideFile{array_journal_path(array), "array file's journal"},
          StoreSideFile{sides[0], kCatalogSideFiles[0].role},
          StoreSideFile{sides[1], kCatalogSideFiles[1].role},
          StoreSideFile{sides[2], kCatalogSideFiles[2].role}};
}

std::array<fs::path, 4> store_side_file_paths(const fs::path& array, const fs::path& catalog) {
  const std::array<StoreSideFile, 4> sides = store_side_files(array, catalog);
  return {sides[0].path, sides[1].path, sides[2].path, sides[3].path};
}

std::string display_path(const fs::path& path) { return text::path_text_lossy(path); }

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

fs::path persist_temp_path(const fs::path& target, std::string_view token) {
  const std::optional<fs::path> name = last_name_component(target);
  if (!name || !is_utf8(*name)) {
    return with_file_name(target, fmt::format("store.persist-{}", token));
  }
  return with_file_name(target, fmt::format("{}.persist-{}", name->native(), token));
}

fs::path temporaries_record_path(const fs::path& array_path) {
  const std::optional<fs::path> name = last_name_component(array_path);
  // There is no fallback name here; callers must check for the empty path before they use it.
  if (!name || !is_utf8(*name)) return {};
  return with_file_name(array_path, name->native() + ".persist-pending");
}

fs::path repack_temp_path(const fs::path& array_path, std::string_view token) {
  const std::optional<fs::path> name = last_name_component(array_path);
  if (!name || !is_utf8(*name)) {
    return with_file_name(array_path, fmt::format("store.h5.repack-{}", token));
  }
  return with_file_name(array_path, fmt::format("{}.repack-{}", name->native(), token));
}

// The result points into the static table: it stays valid for the whole run and must not be freed.
const ReservedForm* reserved_form_of(std::string_view name) {
  for (const ReservedForm& form : kReservedForms) {
    if (!form.token) {
      // The strict comparison demands something before the suffix: a file named just `-wal` is not
      // reserved, `a-wal` is.
      if (name.size() > form.suffix.size() && name.ends_with(form.suffix)) return &form;
      continue;
    }
    // For `.repack-`, 8 characters plus 16 digits make 24, so the shortest reserved name has 25.
    // This also keeps the substr calls below within the name.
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

}  // namespace kestrelbay
