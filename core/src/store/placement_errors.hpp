#pragma once
// The errors that placing calls share: a name another file took while the
// call ran, a make that another process is doing there, a catalog that is
// there already, and the form in which a call adds what its failure left.
//
// Owns: their kinds, their marks and their words. Errors are told apart by
// their kind and marks (is_name_taken), never by their words. Never looks
// at the file system.
#include <filesystem>
#include <string>
#include <string_view>

#include "types/error.hpp"

namespace kestrelbay {

// Io EEXIST "cannot place <what> <path>: another process put a file at that
// name while this <call> ran": a name that was free (or another file's) when
// the placing call `call` ("persist_catalog") took it for `what` ("the
// catalog", "the array file") is another file's now.
CoreError name_taken(const std::filesystem::path& path, std::string_view what,
                     std::string_view call);
// Whether a failure of a placing step (exchange_checked, a switch) is
// name_taken: told by its mark (error::Io::name_taken), as other refusals
// share its errno.
bool is_name_taken(const CoreError& error);

// `cause` as an Io error with `more` said after its text: its errno and its
// name_taken mark kept, EIO for an error of another kind (whose whole
// message is the text). How a call says what its failure left ("; the new
// file is already in place at ...").
CoreError io_with_more(const CoreError& cause, std::string_view more);

// " (another process is making a store there)", said after StoreExists when
// the name is a live claim.
std::string making_elsewhere();

// StoreExists naming `catalog`, in the kind's own words, for a call that
// makes a catalog only for an array file without one (open_without_catalog):
// the file has its catalog already.
CoreError catalog_there_already(const std::filesystem::path& catalog);

}  // namespace kestrelbay
