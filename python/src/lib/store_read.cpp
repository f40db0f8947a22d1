// Reading by id: series whole, by window or clipped to a range, catalog rows
// without their values, and raw arrays by content hash.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "datetime_convert.hpp"
#include "exceptions.hpp"
#include "numpy_convert.hpp"
#include "results.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// True when the instant was spelled without a time zone. read_by_id and read_by_ids_range pass
// this on beside the instant itself, so the engine is told how the caller spelled it.
bool is_naive(const SpelledInstant& instant) {
  return instant.reference.kind() == TimeReference::Kind::Zoneless;
}

// Takes the vector by value and hands each element on as an rvalue, so this function owns what it
// moves from. Callers pass the engine's result straight in and keep no use of it.
PyResult<Ref> series_list(std::vector<TimeSeriesValue> values) {
  return list_of(values, [](TimeSeriesValue& value) { return series_into_py(std::move(value)); });
}

// The text declares the parameters that the calls below look up by name. Names after `*` can be
// passed by keyword alone, and `id`, the one without a default, is required.
constexpr Signature kReadById{"Store",
                              "read_by_id($self, id, *, start_time=None, len=None, count=None, "
                              "owner_id=None, owner_category=None)"};

// Builds a ReadWindow from the keywords, then picks one of two engine reads. The arguments are
// converted before the store is opened, but the owner pair is checked after it, so a store that
// cannot be opened is reported ahead of a bad pair.
PyResult<Ref> read_by_id(Self<StoreClass> self, const Args& args) {
  const std::int64_t id = KB_TRY(args.get<std::int64_t>(kReadById["id"]));
  ReadWindow window;
  // An explicit None counts as absent here. `start` and `zoneless` are set together or not at all:
  // read_by_id(7, start_time=None, len=3) changes neither and sets just `len`.
  if (args.present(kReadById["start_time"])) {
    const SpelledInstant start = KB_TRY(args.convert(kReadById["start_time"], extract_datetime));
    window.start = start.instant;
    window.zoneless = is_naive(start);
  }
  // Both limits are handed over as given. Nothing here ties `len` or `count` to the kind of the
  // series, which is not known until the engine has found the row.
  window.len = KB_TRY(args.get<std::optional<std::uint64_t>>(kReadById["len"]));
  window.count = KB_TRY(args.get<std::optional<std::uint64_t>>(kReadById["count"]));
  const std::optional<std::int64_t> owner_id =
      KB_TRY(args.get<std::optional<std::int64_t>>(kReadById["owner_id"]));
  const std::optional<OwnerCategory> owner_category =
      KB_TRY(optional_owner_category_arg(args, kReadById["owner_category"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  const auto owner = KB_TRY(owner_pair(owner_id, owner_category, "read_by_id"));
  // With an owner pair the engine gets the pair along with the id and window, so the ownership
  // check belongs to the read itself and not to a separate call before it.
  TimeSeriesValue value = owner ? KB_TRY_CORE(store.read_by_id_for_owner(id, owner->first, owner->second, window))
                                : KB_TRY_CORE(store.read_by_id(id, window));
  return series_into_py(std::move(value));
}

constexpr Signature kReadByIds{"Store", "read_by_ids($self, ids)"};

// Passes a ReadWindow with nothing set, which is what makes these reads whole; the method offers
// no window keywords.
PyResult<Ref> read_by_ids(Self<StoreClass> self, const Args& args) {
  const std::vector<std::int64_t> ids = KB_TRY(args.get<std::vector<std::int64_t>>(kReadByIds["ids"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return series_list(KB_TRY_CORE(store.read_by_ids(ids, ReadWindow{})));
}

// `time_range`: a tuple (or subclass) of exactly two datetimes.
PyResult<std::pair<SpelledInstant, SpelledInstant>> time_range_arg(const Args& args, Param p) {
  // `time_range` has no default, so binding has already refused a call without it. An explicit
  // None does reach this point and fails the tuple check below.
  PyObject* range = args[p];
  if (!PyTuple_Check(range)) {
    return fail_py(wrong_class_error(range, "tuple").with_parameter_note(args.name(p)));
  }
  const Py_ssize_t size = PyTuple_Size(range);
  if (size != 2) {
    return fail_py(type_error(fmt::format("expected a tuple of 2 datetimes, got {} elements", size))
                       .with_parameter_note(args.name(p)));
  }
  // PyTuple_GetItem gives a borrowed reference, so the item is held in a Ref while it is
  // converted. extract_datetime sees the bare item and not the parameter, hence the note naming
  // the parameter is added here.
  auto bound = [&](Py_ssize_t k) -> PyResult<SpelledInstant> {
    Ref item = Ref::borrow(PyTuple_GetItem(range, k));
    auto converted = extract_datetime(item.get());
    if (!converted) return std::unexpected(std::move(converted).error().with_parameter_note(args.name(p)));
    return converted;
  };
  // The start is converted first, so when both bounds are bad the error is about the start.
  SpelledInstant start = KB_TRY(bound(0));
  SpelledInstant end = KB_TRY(bound(1));
  return std::pair(std::move(start), std::move(end));
}

constexpr Signature kReadByIdsRange{"Store", "read_by_ids_range($self, ids, time_range)"};

PyResult<Ref> read_by_ids_range(Self<StoreClass> self, const Args& args) {
  const std::vector<std::int64_t> ids = KB_TRY(args.get<std::vector<std::int64_t>>(kReadByIdsRange["ids"]));
  const auto [start, end] = KB_TRY(time_range_arg(args, kReadByIdsRange["time_range"]));
  // Mixed spelling is refused before the store is opened. A naive start with an aware end gives
  // true != false and fails; two naive or two aware bounds go on.
  if (is_naive(start) != is_naive(end)) {
    return fail_py(invalid_parameter_error(
        "the two time_range bounds are spelled differently: one is timezone-aware and the other is "
        "naive. A range is one request; spell both bounds the way the series is."));
  }
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  // One flag is enough for the range, because the check above has made is_naive(start) equal to
  // is_naive(end).
  const TimeRange range{start.instant, end.instant, is_naive(start)};
  return series_list(KB_TRY_CORE(store.read_by_ids_range(ids, range)));
}

constexpr Signature kListMetadataByIds{"Store", "list_metadata_by_ids($self, ids)"};

PyResult<Ref> list_metadata_by_ids(Self<StoreClass> self, const Args& args) {
  const std::vector<std::int64_t> ids =
      KB_TRY(args.get<std::vector<std::int64_t>>(kListMetadataByIds["ids"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  const std::vector<TimeSeriesMetadata> rows = KB_TRY_CORE(store.list_metadata_by_ids(ids));
  return metadata_list_to_py(rows);
}

constexpr Signature kGetMetadataById{"Store", "get_metadata_by_id($self, id)"};

PyResult<Ref> get_metadata_by_id(Self<StoreClass> self, const Args& args) {
  const std::int64_t id = KB_TRY(args.get<std::int64_t>(kGetMetadataById["id"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  // The lookup goes to the catalog member directly and not through a method of the store, so the
  // usability check is made here first. association_exists and get_array_by_hash do the same.
  KB_TRY_CORE_VOID(store.check_usable());
  // Like list_metadata_by_ids, the row without its time axis.
  const std::optional<TimeSeriesMetadata> row = KB_TRY_CORE(store.catalog.get_by_id(id));
  // An unknown id is a normal answer and gives None. A lookup that failed has already returned its
  // error through the macro above.
  if (!row) return py_none();
  return metadata_to_py_dict(*row);
}

constexpr Signature kAssociationExists{"Store", "association_exists($self, id)"};

PyResult<Ref> association_exists(Self<StoreClass> self, const Args& args) {
  const std::int64_t id = KB_TRY(args.get<std::int64_t>(kAssociationExists["id"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  return to_py_bool(KB_TRY_CORE(store.catalog.association_exists(id)));
}

constexpr Signature kGetArrayByHash{"Store", "get_array_by_hash($self, data_hash)"};

// Works in two steps: the catalog tells the element type recorded for the hash, then the backend
// reads the array with the storage dtype of that type. The text is parsed before the store is
// opened, so a malformed hash is refused without touching it.
PyResult<Ref> get_array_by_hash(Self<StoreClass> self, const Args& args) {
  const std::string text = KB_TRY(args.get<std::string>(kGetArrayByHash["data_hash"]));
  const ContentHash hash = KB_TRY(parse_data_hash(text));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  // This must come before the backend read, which needs the dtype as an argument. If the catalog
  // lookup fails, the backend is not asked at all.
  const ElementType element_type = KB_TRY_CORE(store.catalog.element_type_of(hash));
  TypedArray array = KB_TRY_CORE(store.backend->get_array(hash, element_type.storage_dtype()));
  return typed_array_to_numpy(std::move(array));
}

}  // namespace

// Each member is registered with shared access, so the store is borrowed as shared for the length
// of a call. Signature and function are both template arguments; a method looks its parameters up
// in the same signature it is registered with.
void add_store_read_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Shared, kReadById, read_by_id>(
      "Read the series with association id `id`, whole or a window of it.\n"
      "\n"
      "`start_time` selects where the window begins (on the grid, a stored instant, or\n"
      "a forecast window start), `len` how many steps of a static series and `count`\n"
      "how many windows of a forecast. With `owner_id` and `owner_category` the row\n"
      "must belong to that owner (OwnerMismatchError otherwise)."));
  b.add(method<StoreClass, Access::Shared, kReadByIds, read_by_ids>(
      "Read whole series by id, one per given id in the given order."));
  b.add(method<StoreClass, Access::Shared, kReadByIdsRange, read_by_ids_range>(
      "Read series by id, each clipped to the half-open `time_range` (start, end)."));
  b.add(method<StoreClass, Access::Shared, kListMetadataByIds, list_metadata_by_ids>(
      "The catalog rows of the given ids as metadata dicts, in the given order."));
  b.add(method<StoreClass, Access::Shared, kGetMetadataById, get_metadata_by_id>(
      "The catalog row of `id` as a metadata dict, or None when there is none."));
  b.add(method<StoreClass, Access::Shared, kAssociationExists, association_exists>(
      "Whether a catalog row has the id `id`."));
  b.add(method<StoreClass, Access::Shared, kGetArrayByHash, get_array_by_hash>(
      "The stored array of content hash `data_hash` (64 hexadecimal digits) as a new\n"
      "numpy array in its stored dtype and shape."));
}

}  // namespace kestrelbay::py
