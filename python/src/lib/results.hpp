#pragma once
// Core results handed back to Python: series values as objects of their
// classes, metadata records and feature maps as dicts.
#include <vector>

#include "binding.hpp"
#include "metadata/row_reader.hpp"
#include "types/feature_value.hpp"
#include "types/metadata.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::py {

// A new object of the series' class, the value moved into it.
PyResult<Ref> series_into_py(TimeSeriesValue series);

// The 24-key dict of one record, every key present (None for an absent
// field), in the catalog's column order of the listing.
PyResult<Ref> metadata_to_py_dict(const TimeSeriesMetadata& record);

// A list of metadata dicts, one per record, in order.
PyResult<Ref> metadata_list_to_py(const std::vector<TimeSeriesMetadata>& records);

// The same dicts for the compact rows of a listing, one per row, in order.
PyResult<Ref> listed_rows_to_py(const ListedRows& rows);

// Features in ascending order of their names.
PyResult<Ref> features_to_py_dict(const FeatureMap& features);

}  // namespace kestrelbay::py
