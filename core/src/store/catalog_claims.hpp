#pragma once
// Claims of a catalog's name: the one step of making a store that only one
// of several racing callers passes. A claim is an empty regular file at the
// catalog's name, held open and flocked by its claimer; no catalog is empty
// (a catalog always holds its schema), so what stands at the name tells a
// claim from a catalog, and the flock a live claim from a lone one whose
// claimer died.
//
// Owns: that rule, and the only deletions of a claim: a lone one, or one's
// own, each only while the name still leads to the file judged. Never
// deletes a catalog, and never a claim another live process holds.
#include <cstdint>
#include <filesystem>

#include "storage/common/file_lock.hpp"
#include "store/store_file_identity.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// Creates `path` as a new empty file, held and flocked, or fails with
// StoreExists naming it when anything is there already: the one step of
// creating a store that only one of several racing creators passes. Held,
// its identity stays the claimer's, so that the claimer later replaces or
// deletes only that file; flocked, it tells a live claim from one whose
// claimer died (is_lone_claim). The name is not synced.
Result<HeldFile> claim_held_file(const std::filesystem::path& path);

// Whether the file at `catalog` is the claim of a make that stopped: an
// empty regular file that no process holds flocked (one younger than a
// moment is given that moment, in which its claimer takes the flock).
bool is_lone_claim(const std::filesystem::path& catalog);

// What stands at a catalog's name, by the one rule of claims: nothing; a
// claim (an empty regular file), live or lone (is_lone_claim); or a
// catalog (any other file).
enum class AtCatalogName : std::uint8_t { Nothing, LiveClaim, LoneClaim, Catalog };
AtCatalogName at_catalog_name(const std::filesystem::path& catalog);

// Deletes the file at `catalog` when it is a lone claim, held while it is
// judged so that the file deleted is the one judged, then syncs the
// directory. True when it deleted one; false (nothing changed) when the
// file there is no lone claim.
Result<bool> remove_lone_claim(const std::filesystem::path& catalog);

// Deletes the file at `path` when it is still `claimed` (a name this
// process claimed); a name another file took since stays as it is.
Result<void> remove_claimed_file(const std::filesystem::path& path, FileId claimed);

}  // namespace kestrelbay
