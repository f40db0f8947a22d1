// The catalog exchange: time-series and supplemental-attribute association
// rows out of and into a store as JSON text in the OpenAPI wire contract.
#include <string>

#include "filter_convert.hpp"
#include "openapi/exchange.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// These are the same thirteen filter keywords that store_listing.cpp keeps in KB_FILTER_KEYWORDS.
// list_filter_from_args receives the arguments without the signature, so a keyword added, renamed
// or moved in one list has to change in the other too.
constexpr Signature kExportTimeSeries{
    "Store",
    "export_time_series_associations_openapi($self, *, owner_id=None, owner_category=None, owner_type=None, "
    "time_series_type=None, name=None, name_glob=None, component_field=None, zoneless=None, resolution=None, "
    "interval=None, initial_timestamp=None, length=None, features=None)"};

// The filter is complete before the engine is opened, so a bad keyword value fails without
// touching the store. The whole Store is passed on, not just its catalog, and the JSON comes back
// as one string.
PyResult<Ref> export_time_series(Self<StoreClass> self, const Args& args) {
  const ListFilter filter = KB_TRY(list_filter_from_args(args));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_str(KB_TRY_CORE(openapi::export_time_series_associations_openapi(store, filter)));
}

constexpr Signature kImportTimeSeries{"Store", "import_time_series_associations_openapi($self, json)"};

// The text goes to the engine in a single call. This wrapper neither splits the JSON nor opens a
// transaction, so the all-or-nothing promise rests entirely on that one call and would be lost if
// rows were fed in one by one.
PyResult<Ref> import_time_series(Self<StoreClass> self, const Args& args) {
  const std::string text = KB_TRY(args.get<std::string>(kImportTimeSeries["json"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_uint(KB_TRY_CORE(openapi::import_time_series_associations_openapi(store, text)));
}

constexpr Signature kExportSupplemental{"Store", "export_supplemental_attribute_associations_openapi($self)"};

// There is no filter to convert, so the handler takes the engine directly and always asks for the
// complete set of associations.
PyResult<Ref> export_supplemental(kestrelbay::Store& store) {
  return to_py_str(KB_TRY_CORE(openapi::export_supplemental_attribute_associations_openapi(store)));
}

constexpr Signature kImportSupplemental{"Store", "import_supplemental_attribute_associations_openapi($self, json)"};

// Has the same shape as import_time_series, but the engine assigns fresh row ids here, whereas
// time-series rows keep the association_id found in the JSON.
PyResult<Ref> import_supplemental(Self<StoreClass> self, const Args& args) {
  const std::string text = KB_TRY(args.get<std::string>(kImportSupplemental["json"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_uint(KB_TRY_CORE(openapi::import_supplemental_attribute_associations_openapi(store, text)));
}

}  // namespace

// The two exports borrow the store shared because they only read it; the two imports write rows
// and borrow it exclusively. Keep that pairing when adding a direction or a new kind of
// association.
void add_store_exchange_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Shared, kExportTimeSeries, export_time_series>(
      "The time-series association rows the filter keywords match, as one JSON array in the\n"
      "OpenAPI wire contract, sorted by series identity. PersistentTimeSeries rows have no\n"
      "wire schema and are left out unless the filter names that kind, which is refused."));
  b.add(method<StoreClass, Access::Exclusive, kImportTimeSeries, import_time_series>(
      "Files the rows of a JSON array of time-series associations, each under its own\n"
      "association_id, all or nothing; every array and time axis a row names must already be\n"
      "in this store's array file. Returns the number of rows written."));
  b.add(method_noargs<StoreClass, Access::Shared, kExportSupplemental, export_supplemental>(
      "Every supplemental-attribute association as one JSON array, sorted by\n"
      "(component_id, attribute_id), without row ids."));
  b.add(method<StoreClass, Access::Exclusive, kImportSupplemental, import_supplemental>(
      "Attaches the rows of a JSON array of supplemental-attribute associations, all or\n"
      "nothing, with fresh row ids. Returns the number of rows inserted."));
}

}  // namespace kestrelbay::py
