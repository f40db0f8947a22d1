// Filing series: add_time_series, add_time_series_bulk and copy_time_series.
#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "enums.hpp"
#include "exceptions.hpp"
#include "filter_convert.hpp"
#include "series_args.hpp"
#include "store/validate.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// The `features` argument: None or a dict; the dict check names the
// argument, the values' own refusals do not.
PyResult<FeatureMap> features_arg(const Args& args, Param p) {
  // An omitted argument means no features, passed on as an empty map.
  if (!args.present(p)) return FeatureMap{};
  if (!PyDict_Check(args[p])) {
    return fail_py(wrong_class_error(args[p], "dict").with_parameter_note(args.name(p)));
  }
  return extract_features(args[p]);
}

constexpr Signature kAdd{"Store",
                         "add_time_series($self, owner_id, owner_type, owner_category, time_series, *, "
                         "features=None)"};

// Every argument is converted before the store is opened, so a bad argument is reported even if
// the store is already closed.
PyResult<Ref> add_time_series(Self<StoreClass> self, const Args& args) {
  const std::int64_t owner_id = KB_TRY(args.get<std::int64_t>(kAdd["owner_id"]));
  std::string owner_type = KB_TRY(args.get<std::string>(kAdd["owner_type"]));
  const OwnerCategory category = KB_TRY(args.convert(kAdd["owner_category"], extract_owner_category));
  FeatureMap features = KB_TRY(features_arg(args, kAdd["features"]));
  // Converted after the features although it precedes them in the signature; when both are bad,
  // the features are the ones reported.
  TimeSeriesValue series = KB_TRY(extract_time_series(args[kAdd["time_series"]]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  const std::int64_t id = KB_TRY_CORE(
      store.add_time_series(owner_id, std::move(owner_type), category, std::move(series), std::move(features)));
  return to_py_int(id);
}

// ---------------------------------------------------------------------------
// Bulk items.

constexpr std::array<std::string_view, 5> kItemKeys = {"owner_id", "owner_type", "owner_category",
                                                       "time_series", "features"};
// The keys of kItemKeys again, as text for the error message. Nothing ties the two together, so a
// new key has to be added to both.
constexpr std::string_view kItemKeyList = "owner_id, owner_type, owner_category, time_series, features";

// str() of a Python object.
PyResult<std::string> str_text(PyObject* object) {
  // Can run a Python `__str__` method and can therefore fail or change other objects; callers hold
  // a reference to the object meanwhile.
  Ref str = KB_TRY(checked(PyObject_Str(object)));
  return Extract<std::string>::from(str.get());
}

// The value of a required key, converted by `convert`; absence and a failed
// conversion have their own messages.
template <class F>
auto required_value(PyObject* item, std::string_view key, F&& convert)
    -> decltype(convert(std::declval<PyObject*>())) {
  // The key is copied into a std::string because a string_view need not end in a null character.
  // The pointer that comes back is borrowed from the dict.
  PyObject* value = PyDict_GetItemString(item, std::string(key).c_str());
  if (value == nullptr) {
    return fail_py(invalid_parameter_error(fmt::format("bulk add item is missing '{}'", key)));
  }
  // Held, since a conversion may run Python code that changes the dict.
  Ref held = Ref::borrow(value);
  auto converted = convert(held.get());
  // Replaces the exception of the converter by a parameter error that keeps its text, so a wrong
  // owner_id reads "bulk add item key 'owner_id' is invalid: " followed by the original message.
  if (!converted) {
    return fail_py(invalid_parameter_error(
        fmt::format("bulk add item key '{}' is invalid: {}", key, exception_text(converted.error()))));
  }
  return converted;
}

// Turns one dict into an AddItem: first a pass over the keys alone, then the values in a fixed
// order. `index` is the zero-based position in the batch and appears only in the messages about
// keys.
PyResult<AddItem> convert_item(PyObject* item, std::size_t index) {
  // Every key first, in the dict's own order, before any value is read.
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The dict must not change during this iteration. The one step that may run foreign Python code,
  // str() of a non-string key, lies on a path that returns without advancing again.
  while (PyDict_Next(item, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      Ref held = Ref::borrow(key);
      const std::string shown = KB_TRY(str_text(held.get()));
      return fail_py(
          invalid_parameter_error(fmt::format("bulk add item {} has a non-string key {}", index, shown)));
    }
    const std::string name = KB_TRY(Extract<std::string>::from(key));
    bool known = false;
    // Finds unknown keys only; a missing key shows up later, when its value is asked for.
    for (std::string_view k : kItemKeys) known = known || name == k;
    if (!known) {
      return fail_py(invalid_parameter_error(
          fmt::format("bulk add item {} has unknown key '{}'; expected one of {}", index, name, kItemKeyList)));
    }
  }

  AddItem out;
  out.owner_id = KB_TRY(required_value(item, "owner_id", Extract<std::int64_t>::from));
  out.owner_type = KB_TRY(required_value(item, "owner_type", Extract<std::string>::from));
  out.owner_category = KB_TRY(required_value(item, "owner_category", extract_owner_category));
  // Looked up by hand instead of through required_value: absence is reported now, but the
  // conversion waits until the features are done, and its error is passed on without the key
  // prefix.
  PyObject* series = PyDict_GetItemString(item, "time_series");
  if (series == nullptr) {
    return fail_py(invalid_parameter_error("bulk add item is missing 'time_series'"));
  }
  // Keeps the series alive while the features are converted, since that may run Python code that
  // removes it from the dict.
  Ref series_held = Ref::borrow(series);
  PyObject* features = PyDict_GetItemString(item, "features");
  // An explicit None counts the same as a missing key and leaves the default features in place.
  if (features != nullptr && features != Py_None) {
    if (!PyDict_Check(features)) return fail_py(invalid_parameter_error("'features' must be a dict"));
    Ref features_held = Ref::borrow(features);
    out.features = KB_TRY(extract_features(features_held.get()));
  }
  out.time_series = KB_TRY(extract_time_series(series_held.get()));
  return out;
}

// The elements of `items`: a sequence, not a str, of dicts (subclasses too).
PyResult<std::vector<Ref>> bulk_items_arg(const Args& args, Param p) {
  std::vector<Ref> items = KB_TRY(args.convert(p, sequence_items));
  // All items are checked to be dicts before the first one is converted, so a stray element at the
  // end is reported ahead of a bad key at the start.
  for (const Ref& item : items) {
    if (!PyDict_Check(item.get())) {
      return fail_py(wrong_class_error(item.get(), "dict").with_parameter_note(args.name(p)));
    }
  }
  return items;
}

constexpr Signature kAddBulk{"Store", "add_time_series_bulk($self, items)"};

PyResult<Ref> add_time_series_bulk(Self<StoreClass> self, const Args& args) {
  const std::vector<Ref> dicts = KB_TRY(bulk_items_arg(args, kAddBulk["items"]));
  std::vector<AddItem> items;
  items.reserve(dicts.size());
  // The whole batch is converted before the store is opened; if item 3 of 5 is bad, nothing has
  // reached the engine.
  for (std::size_t i = 0; i < dicts.size(); ++i) items.push_back(KB_TRY(convert_item(dicts[i].get(), i)));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  const std::vector<std::int64_t> ids = KB_TRY_CORE(store.add_time_series_bulk(std::move(items)));
  return list_of(ids, to_py_int);
}

// ---------------------------------------------------------------------------

constexpr Signature kCopy{"Store",
                          "copy_time_series($self, src, dst_owner_id, dst_owner_type, *, new_name=None)"};

// `src` is the id of a stored association, not a series object, so no series data passes through
// Python. Without `new_name` an empty optional goes to the engine.
PyResult<Ref> copy_time_series(Self<StoreClass> self, const Args& args) {
  const std::int64_t src = KB_TRY(args.get<std::int64_t>(kCopy["src"]));
  const std::int64_t owner_id = KB_TRY(args.get<std::int64_t>(kCopy["dst_owner_id"]));
  const std::string owner_type = KB_TRY(args.get<std::string>(kCopy["dst_owner_type"]));
  std::optional<std::string> new_name = KB_TRY(args.get<std::optional<std::string>>(kCopy["new_name"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  const std::int64_t id = KB_TRY_CORE(store.copy_time_series(src, owner_id, owner_type, std::move(new_name)));
  return to_py_int(id);
}

}  // namespace

// All three members change the store and therefore ask for exclusive access.
void add_store_add_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Exclusive, kAdd, add_time_series>(
      "File one series under its owner and return the new association id.\n"
      "\n"
      "`features` (str keys; int, float, bool or str values) tell series of one name\n"
      "apart. A second series with the same owner, category, kind, name, resolution,\n"
      "interval and features is refused with DuplicateTimeSeriesError."));
  b.add(method<StoreClass, Access::Exclusive, kAddBulk, add_time_series_bulk>(
      "File a batch of series, all or nothing, and return their ids in input order.\n"
      "\n"
      "Each item is a dict with the keys owner_id, owner_type, owner_category,\n"
      "time_series and, optionally, features."));
  b.add(method<StoreClass, Access::Exclusive, kCopy, copy_time_series>(
      "File the stored series `src` a second time under another owner (and, with\n"
      "`new_name`, another name), sharing its arrays; return the new id."));
}

}  // namespace kestrelbay::py
