#pragma once
// Copying every array and timestamp vector that a catalog names into a fresh
// array file, packed densely: the rewrite behind persisting and compaction.
#include "storage/common/backend.hpp"
#include "storage/common/copy_source.hpp"
#include "storage/hdf5/hdf5_backend.hpp"
#include "types/error.hpp"

namespace kestrelbay {

// Writes into `target`, a backend just created for this and used by nothing
// else, every array and timestamp vector that a row of `catalog` names, read
// from `source`. The first failure ends the copy; the target is then left as
// far as it got.
Result<void> copy_arrays_to(CopyCatalog& catalog, StorageBackend& source, Hdf5Backend& target);

}  // namespace kestrelbay
