// What a store holds, without reading values: metadata rows, names, owner
// types and owner ids by the filter keywords, and the existence probes.
#include <string>
#include <vector>

#include "enums.hpp"
#include "filter_convert.hpp"
#include "results.hpp"
#include "store_class.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay::py {

namespace {

// The thirteen filter keywords, shared by the four filter methods.
#define KB_FILTER_KEYWORDS                                                                             \
  "*, owner_id=None, owner_category=None, owner_type=None, time_series_type=None, name=None, "        \
  "name_glob=None, component_field=None, zoneless=None, resolution=None, interval=None, "             \
  "initial_timestamp=None, length=None, features=None)"

// Adjacent string literals are joined by the compiler, and the macro ends with the closing
// parenthesis, which is why none is written here. The handlers of these four signatures all
// convert their arguments with list_filter_from_args.
constexpr Signature kListMetadata{"Store", "list_metadata($self, " KB_FILTER_KEYWORDS};

// Filter first, engine second, usability third: a wrong keyword is reported before anything about
// the store. The other three filter methods keep the same order.
PyResult<Ref> list_metadata(Self<StoreClass> self, const Args& args) {
  const ListFilter filter = KB_TRY(list_filter_from_args(args));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  // Rows only: a listing never loads a time axis or values.
  const ListedRows rows = KB_TRY_CORE(store.catalog.list_rows(filter.for_catalog()));
  return listed_rows_to_py(rows);
}

constexpr Signature kListNames{"Store", "list_names($self, " KB_FILTER_KEYWORDS};

// Unlike list_metadata, which asks the catalog alone, this hands the engine function the unreduced
// filter together with the array backend.
PyResult<Ref> list_names(Self<StoreClass> self, const Args& args) {
  const ListFilter filter = KB_TRY(list_filter_from_args(args));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  // The qualified name selects the engine's function and not this wrapper of the same name.
  // backend.get() lends the backend for the call; the store goes on owning it.
  const std::vector<std::string> names = KB_TRY_CORE(kestrelbay::list_names(store.catalog, store.backend.get(), filter));
  return list_of(names, to_py_str);
}

constexpr Signature kListOwnerTypes{"Store", "list_owner_types($self, " KB_FILTER_KEYWORDS};

// The same route as list_names, with owner types collected instead. Distinctness and sorting are
// the engine's work, as the result is only converted to Python strings here.
PyResult<Ref> list_owner_types(Self<StoreClass> self, const Args& args) {
  const ListFilter filter = KB_TRY(list_filter_from_args(args));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  const std::vector<std::string> types = KB_TRY_CORE(kestrelbay::list_owner_types(store.catalog, store.backend.get(), filter));
  return list_of(types, to_py_str);
}

constexpr Signature kHasAny{"Store", "has_any_time_series($self, " KB_FILTER_KEYWORDS};

PyResult<Ref> has_any_time_series(Self<StoreClass> self, const Args& args) {
  const ListFilter filter = KB_TRY(list_filter_from_args(args));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  // Asks the catalog a yes-or-no question with the same reduced filter that list_metadata uses, so
  // no rows are brought back just to be counted.
  return to_py_bool(KB_TRY_CORE(store.catalog.has_any(filter.for_catalog())));
}

#undef KB_FILTER_KEYWORDS

// This method does not use the shared filter keywords: the category is required, and only the kind
// and the resolution can narrow the result further.
constexpr Signature kListOwnerIds{"Store",
                                  "list_owner_ids($self, owner_category, *, time_series_type=None, resolution=None)"};

PyResult<Ref> list_owner_ids(Self<StoreClass> self, const Args& args) {
  // No presence test is needed because owner_category has no default. The two optional arguments
  // below are tested first, since converting an absent one would be an error instead of meaning
  // "no restriction".
  const OwnerCategory category =
      KB_TRY(args.convert(kListOwnerIds["owner_category"], extract_owner_category));
  std::optional<Period> resolution;
  if (args.present(kListOwnerIds["resolution"])) {
    resolution = KB_TRY(extract_period(args[kListOwnerIds["resolution"]]));
  }
  std::optional<TimeSeriesType> kind;
  if (args.present(kListOwnerIds["time_series_type"])) {
    kind = KB_TRY(extract_time_series_type(args[kListOwnerIds["time_series_type"]]));
  }
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  // An empty kind or resolution leaves that side unrestricted. Ids keep the order the catalog
  // returns, which callers must not rely on.
  const std::vector<std::int64_t> ids = KB_TRY_CORE(store.catalog.list_owner_ids(category, kind, resolution));
  return list_of(ids, to_py_int);
}

constexpr Signature kIsEmpty{"Store", "is_empty($self)"};

// Takes self and opens the engine itself, although it is registered with method_noargs; that
// registration accepts either handler shape. The answer can also be an error, which is raised and
// not reported as False.
PyResult<Ref> is_empty(Self<StoreClass> self) {
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_bool(KB_TRY_CORE(store.is_empty()));
}

}  // namespace

// All members here are reads and borrow the store shared. The four filter methods and
// list_owner_ids take arguments through method; is_empty has none and uses method_noargs.
void add_store_listing_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Shared, kListMetadata, list_metadata>(
      "The catalog rows the filter keywords match, as metadata dicts (in no promised\n"
      "order). Every given keyword narrows the match."));
  b.add(method<StoreClass, Access::Shared, kListNames, list_names>(
      "The distinct names of the matching series, sorted."));
  b.add(method<StoreClass, Access::Shared, kListOwnerTypes, list_owner_types>(
      "The distinct owner types of the matching series, sorted."));
  b.add(method<StoreClass, Access::Shared, kHasAny, has_any_time_series>(
      "Whether at least one series matches the filter keywords."));
  b.add(method<StoreClass, Access::Shared, kListOwnerIds, list_owner_ids>(
      "The distinct ids of the owners of one category that hold series (of a kind, at a\n"
      "resolution), in no promised order."));
  b.add(method_noargs<StoreClass, Access::Shared, kIsEmpty, is_empty>(
      "Whether the store holds no series, no association and no store attribute."));
}

}  // namespace kestrelbay::py
