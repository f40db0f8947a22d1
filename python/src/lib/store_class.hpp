#pragma once
// The Python class Store: its instance contents, class traits and the steps
// its methods share.
//
// Every method follows one order: the entry guard binds the arguments and
// takes the thread check and the borrow (binding.hpp); the body converts its
// arguments in signature order, then asks for the engine store with
// open_engine(), which is where a closed store is refused, and calls it.
//
//   constexpr Signature kFoo{"Store", "foo($self, id)"};
//   PyResult<Ref> foo(Self<StoreClass> self, const Args& args) {
//     const std::int64_t id = KB_TRY(args.get<std::int64_t>(kFoo["id"]));
//     kestrelbay::Store& store = *KB_TRY(open_engine(self));
//     return to_py_int(KB_TRY_CORE(store.foo(id)));
//   }
//   builder.add(method<StoreClass, Access::Shared, kFoo, foo>("..."));
//
// A method without arguments, and a getter, converts nothing, so its body
// takes the open engine store itself (the entry refuses a closed one):
//   PyResult<Ref> bar(kestrelbay::Store& store) { ... }
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "classes.hpp"
#include "store/store.hpp"
#include "types/element_type.hpp"

namespace kestrelbay::py {

struct StoreState {
  // The text repr() shows: the path the store was opened on, or "in-memory".
  // Fixed when the handle is made, also across persisting and closing.
  std::string display;
  // The engine store while the handle is open; absent once it is closed.
  std::optional<kestrelbay::Store> store;
  // The read_only argument of open(); false for every other constructor.
  bool read_only = false;
};

// The open engine store, or TimeSeriesError "store is closed":
//   kestrelbay::Store& store = *KB_TRY(open_engine(self));
PyResult<kestrelbay::Store*> open_engine(StoreState& state);

struct StoreClass {
  using Value = StoreState;
  static constexpr ClassId id = ClassId::Store;
  static constexpr const char* binding_name = "kestrelbay_py::PyStore";
  // What a body without arguments takes instead of the receiver.
  using Target = kestrelbay::Store;
  static PyResult<Target*> open(Value& state) { return open_engine(state); }
};

inline PyResult<kestrelbay::Store*> open_engine(Self<StoreClass> self) { return open_engine(self.value()); }

// A path argument: a str or an os.PathLike, through the path protocol. The
// path keeps the file-system bytes; `display` is their text for repr().
struct PathArgument {
  std::filesystem::path path;
  std::string display;
};
PyResult<PathArgument> extract_path(PyObject* object);

// An owner given as owner_id with owner_category: both or neither.
// InvalidParameterError "{operation} requires both owner_id and
// owner_category, or neither" when only one is given.
PyResult<std::optional<std::pair<std::int64_t, OwnerCategory>>> owner_pair(
    std::optional<std::int64_t> owner_id, std::optional<OwnerCategory> owner_category,
    std::string_view operation);

// A content hash given as 64 hexadecimal digits of either case:
// InvalidParameterError "data_hash must be a 64-character hex string" for any
// other length or a non-ASCII text, "data_hash is not valid hex" for a pair
// that is not a hexadecimal byte.
PyResult<ContentHash> parse_data_hash(std::string_view text);

// An optional OwnerCategory argument (None or absent: none); a value that is
// no member is the wrong-class TypeError naming the argument.
PyResult<std::optional<OwnerCategory>> optional_owner_category_arg(const Args& args, Param p);

// An argument as T, `fallback` when it was not passed at all; an explicit
// None is converted like any other value (and so refused by non-optional
// types).
template <class T>
PyResult<T> arg_or(const Args& args, Param p, T fallback) {
  if (args[p] == nullptr) return fallback;
  return args.get<T>(p);
}

// An exception as "TypeError: 'str' object cannot be interpreted as an
// integer": its class's qualified name and its text. Never fails.
std::string exception_text(PyError& error);

// A Python list made from a vector by `convert(element) -> PyResult<Ref>`.
template <class Vec, class F>
PyResult<Ref> list_of(Vec&& items, F&& convert) {
  Ref list = KB_TRY(checked(PyList_New(0)));
  for (auto& item : items) {
    Ref value = KB_TRY(convert(item));
    KB_TRY_VOID(checked_status(PyList_Append(list.get(), value.get())));
  }
  return list;
}

// The member groups of the class, each in its own file, in the order the
// class adds them: X(group) declares add_store_<group>_members.
#define KB_STORE_MEMBER_GROUPS(X) \
  X(lifecycle)                    \
  X(transaction)                  \
  X(add)                          \
  X(read)                         \
  X(remove)                       \
  X(listing)                      \
  X(reader)                       \
  X(exchange)                     \
  X(maintenance)                  \
  X(attribute)                    \
  X(forecast)                     \
  X(count)                        \
  X(association)

#define KB_STORE_MEMBER_GROUP_DECLARATION(group) void add_store_##group##_members(ClassBuilder& builder);
KB_STORE_MEMBER_GROUPS(KB_STORE_MEMBER_GROUP_DECLARATION)
#undef KB_STORE_MEMBER_GROUP_DECLARATION

}  // namespace kestrelbay::py
