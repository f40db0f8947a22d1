// Store attributes: free-form text pairs about the artifact as a whole. The
// engine owns the key rules (no empty key, the reserved prefix); reads apply
// none of them.
#include <map>
#include <string>

#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// Each function here passes its work straight to the engine and turns the reply into None, a str,
// a dict or a bool; nothing is cached on this side. Where there are arguments, they are converted
// before open_engine() is asked for the store, so a wrong argument type is reported ahead of a
// closed store. The listing takes no arguments and receives the open store directly.
constexpr Signature kSet{"Store", "set_store_attribute($self, key, value)"};

PyResult<Ref> set_store_attribute(Self<StoreClass> self, const Args& args) {
  const std::string key = KB_TRY(args.get<std::string>(kSet["key"]));
  const std::string value = KB_TRY(args.get<std::string>(kSet["value"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.set_store_attribute(key, value));
  return py_none();
}

constexpr Signature kGet{"Store", "get_store_attribute($self, key)"};

PyResult<Ref> get_store_attribute(Self<StoreClass> self, const Args& args) {
  const std::string key = KB_TRY(args.get<std::string>(kGet["key"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  const std::optional<std::string> value = KB_TRY_CORE(store.get_store_attribute(key));
  // The test is for presence: a value that is an empty string is returned as an empty str, not as
  // None.
  if (!value) return py_none();
  return to_py_str(*value);
}

constexpr Signature kList{"Store", "list_store_attributes($self)"};

PyResult<Ref> list_store_attributes(kestrelbay::Store& store) {
  const std::map<std::string, std::string> attributes = KB_TRY_CORE(store.list_store_attributes());
  Ref dict = KB_TRY(checked(PyDict_New()));
  // The map iterates in byte order of its keys and a dict keeps insertion order, so "B" comes out
  // before "a".
  for (const auto& [key, value] : attributes) {
    Ref k = KB_TRY(to_py_str(key));
    Ref v = KB_TRY(to_py_str(value));
    // PyDict_SetItem takes its own references, so k and v may drop theirs after each pass.
    KB_TRY_VOID(checked_status(PyDict_SetItem(dict.get(), k.get(), v.get())));
  }
  return dict;
}

constexpr Signature kRemove{"Store", "remove_store_attribute($self, key)"};

PyResult<Ref> remove_store_attribute(Self<StoreClass> self, const Args& args) {
  const std::string key = KB_TRY(args.get<std::string>(kRemove["key"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_bool(KB_TRY_CORE(store.remove_store_attribute(key)));
}

}  // namespace

void add_store_attribute_members(ClassBuilder& b) {
  // The methods that change attributes are registered Exclusive, the ones that read them Shared.
  b.add(method<StoreClass, Access::Exclusive, kSet, set_store_attribute>(
      "Set the store attribute `key` to `value`, replacing an earlier value. Keys\n"
      "beginning \"kestrelbay.\" are reserved."));
  b.add(method<StoreClass, Access::Shared, kGet, get_store_attribute>(
      "The value of the store attribute `key`, or None when it is not set."));
  b.add(method_noargs<StoreClass, Access::Shared, kList, list_store_attributes>(
      "Every store attribute as a dict, keys in ascending order."));
  b.add(method<StoreClass, Access::Exclusive, kRemove, remove_store_attribute>(
      "Remove the store attribute `key`; returns whether it was set."));
}

}  // namespace kestrelbay::py
