#pragma once
// Copying series and replacing owners: both re-file series that are already
// stored and touch only the catalog. A copy names the source's arrays and
// timestamp vector by their hashes, so no array is read or written. The
// members Store::copy_time_series and Store::replace_owner are declared in
// store/store.hpp.
#include "store/store.hpp"
