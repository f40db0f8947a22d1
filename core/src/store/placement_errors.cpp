/*
 * Builds the error values of placing calls and keeps the name_taken mark through rewording, so
 * is_name_taken still answers true after io_with_more has lengthened the text.
 */
#include "store/placement_errors.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

CoreError name_taken(const fs::path& path, std::string_view what, std::string_view call) {
  // The trailing true is the mark that is_name_taken reads; EEXIST alone would not make it answer
  // true.
  return error::Io{
      IoFailure{EEXIST, fmt::format("cannot place {} {}: another process put a file at that name "
                                    "while this {} ran",
                                    what, display_path(path), call)},
      true};
}

bool is_name_taken(const CoreError& error) {
  const auto* io = error.get_if<error::Io>();
  return io != nullptr && io->name_taken;
}

CoreError io_with_more(const CoreError& cause, std::string_view more) {
  const auto* io = cause.get_if<error::Io>();
  // For a cause that is not Io, io is null: the mark comes out false, and message() stands in for
  // the description.
  return error::Io{IoFailure{io ? io->failure.code : EIO,
                             fmt::format("{}{}", io ? io->failure.description : cause.message(),
                                         more)},
                   io && io->name_taken};
}

std::string making_elsewhere() { return " (another process is making a store there)"; }

CoreError catalog_there_already(const fs::path& catalog) {
  return error::StoreExists{display_path(catalog)};
}

}  // namespace kestrelbay
