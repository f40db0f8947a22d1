#include "store/placement_errors.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "store/store_file_names.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

CoreError name_taken(const fs::path& path) {
  return error::Io{
      IoFailure{EEXIST, fmt::format("cannot replace the store at {}: another process created it "
                                    "while this persist ran",
                                    display_path(path))},
      true};
}

bool is_name_taken(const CoreError& error) {
  const auto* io = error.get_if<error::Io>();
  return io != nullptr && io->name_taken;
}

CoreError io_with_more(const CoreError& cause, std::string_view more) {
  const auto* io = cause.get_if<error::Io>();
  return error::Io{IoFailure{io ? io->failure.code : EIO,
                             fmt::format("{}{}", io ? io->failure.description : cause.message(),
                                         more)},
                   io && io->name_taken};
}

std::string making_elsewhere() { return " (another process is making a store there)"; }

CoreError catalog_there_already(const fs::path& catalog, const fs::path& array_path) {
  return error::StoreExists{
      display_path(catalog), false, "",
      fmt::format("it is the catalog beside the array file {}, and open_without_catalog makes a "
                  "catalog only for an array file that has none (it replaces nothing): open the "
                  "store instead, or move that catalog away first if it is not this file's",
                  display_path(array_path))};
}

}  // namespace kestrelbay
