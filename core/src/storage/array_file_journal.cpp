/*
 * Forwards both calls to the HDF5 journal code, passing the path in native form and handing errors
 * back unchanged.
 */
#include "storage/array_file_journal.hpp"

#include "storage/hdf5/journal/rollback_journal.hpp"

namespace kestrelbay {

namespace fs = std::filesystem;

fs::path array_file_journal_path(const fs::path& array) {
  return fs::path(hdf5::journal_path_for(array.native()));
}

Result<void> settle_array_file_journal(const fs::path& array, bool read_only) {
  return hdf5::settle_rollback_journal(array.native(), read_only);
}

}  // namespace kestrelbay
