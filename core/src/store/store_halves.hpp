#pragma once
// Whether the files a target's two names lead to are the halves of one
// store, judged by what they are: their generation stamps, read without
// writing either file (the array file through a read-only open of its
// backend, the catalog through a read-only connection). A link may lead
// either name to a file of another store, which the name does not tell.
//
// Owns: reading the halves' stamps, and the refusal of two files that are
// not one store's halves, in its words. Takes no lock, deletes and replaces
// nothing, and never decides the protocol's order: the switch
// (store_switch.hpp) asks where the files judged are the files it replaces.
#include <filesystem>
#include <optional>
#include <string>

#include "store/store_file_identity.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// A half's generation stamp as read: the stamp, or that it carries none;
// nothing when the file cannot be read as that half.
using StampRead = std::optional<std::optional<std::string>>;

// The stamp of the array file at `path`, read through a read-only open of
// its backend.
StampRead array_file_stamp(const std::filesystem::path& path);
// The stamp of the catalog at `path`, read through a read-only connection
// that makes no file beside it.
StampRead catalog_file_stamp(const std::filesystem::path& path);

// The files a caller holds at a target's two names: the array file (locked)
// and the catalog (by a descriptor).
struct HeldHalves {
  FileId array;
  FileId catalog;
};

// Io EEXIST naming both halves when the files at `target` are not the
// halves of one store, asked before a replacing call swaps anything in
// there. They are when both lie at the store's own names as plain files:
// `held`, the files the caller holds, are the files at the names it was
// given (`shown` and the catalog's name beside it), neither name a
// symbolic link and each file of one link, whatever their stamps say (a
// catalog put back from a backup, say); no link leads either name to
// another store's file. Otherwise they are when both are there and their
// stamps agree (or the array file's own catalog waits beside the catalog,
// named by its stamp: a switch stopped after its commit point), or when the
// one there stands at its own name beside the other's (the remains of the
// store at the target, or an array file whose catalog lives in memory); one
// that lies apart may be the half of a store whose other half lies
// elsewhere. A stamp that cannot be read passes only for halves at their
// own names (a damaged store there).
// `array_there`: the array file is there (the caller holds it locked);
// `array_stamp`: its stamp, as the caller's open store knows it (else it is
// read here). `shown` names the store in the messages.
Result<void> refuse_halves_of_two_stores(const StoreFiles& target,
                                         const std::filesystem::path& shown, bool array_there,
                                         const std::optional<StampRead>& array_stamp,
                                         const std::optional<HeldHalves>& held = std::nullopt);

}  // namespace kestrelbay
