// Taking series away from owners: removal by ids, by filter and by owner, and
// moving every series of one owner to another.
#include <vector>

#include "enums.hpp"
#include "filter_convert.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

constexpr Signature kRemoveByIds{"Store", "remove_by_ids($self, ids, *, owner_id=None, owner_category=None)"};

// Converts the ids and checks the owner pair before the store is opened, so bad arguments are
// reported first. read_by_id checks its pair after opening.
PyResult<Ref> remove_by_ids(Self<StoreClass> self, const Args& args) {
  const std::vector<std::int64_t> ids = KB_TRY(args.get<std::vector<std::int64_t>>(kRemoveByIds["ids"]));
  const std::optional<std::int64_t> owner_id =
      KB_TRY(args.get<std::optional<std::int64_t>>(kRemoveByIds["owner_id"]));
  const std::optional<OwnerCategory> owner_category =
      KB_TRY(optional_owner_category_arg(args, kRemoveByIds["owner_category"]));
  const auto owner = KB_TRY(owner_pair(owner_id, owner_category, "remove_by_ids"));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  // With a pair, the engine receives the ids and the owner in one call, so it can check the rows
  // and remove them as one operation. Checking first in a call of its own would split that in two.
  const std::uint64_t removed = owner ? KB_TRY_CORE(store.remove_by_ids_for_owner(ids, owner->first, owner->second))
                                      : KB_TRY_CORE(store.remove_by_ids(ids));
  return to_py_uint(removed);
}

constexpr Signature kRemoveByFilter{
    "Store",
    "remove_by_filter($self, *, owner_id=None, owner_category=None, owner_type=None, time_series_type=None, "
    "name=None, name_glob=None, component_field=None, zoneless=None, resolution=None, interval=None, "
    "initial_timestamp=None, length=None, features=None)"};

// The whole argument set goes to the filter builder, which is finished before the store is opened.
// A keyword that cannot be converted therefore ends the call with nothing removed.
PyResult<Ref> remove_by_filter(Self<StoreClass> self, const Args& args) {
  const ListFilter filter = KB_TRY(list_filter_from_args(args));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_uint(KB_TRY_CORE(store.remove_by_filter(filter)));
}

constexpr Signature kClear{"Store", "clear_time_series($self, *, owner_id=None, owner_category=None)"};

PyResult<Ref> clear_time_series(Self<StoreClass> self, const Args& args) {
  const std::optional<std::int64_t> owner_id =
      KB_TRY(args.get<std::optional<std::int64_t>>(kClear["owner_id"]));
  const std::optional<OwnerCategory> owner_category =
      KB_TRY(optional_owner_category_arg(args, kClear["owner_category"]));
  // Unlike remove_by_ids, this hands the optional pair itself to a single engine method. Leaving
  // out both keywords gives an empty optional, and that means the whole store, so callers must not
  // lose the pair on the way.
  const auto owner = KB_TRY(owner_pair(owner_id, owner_category, "clear_time_series"));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_uint(KB_TRY_CORE(store.clear_time_series(owner)));
}

constexpr Signature kReplaceOwner{"Store", "replace_owner($self, old_owner, new_owner, owner_category)"};

PyResult<Ref> replace_owner(Self<StoreClass> self, const Args& args) {
  const std::int64_t old_owner = KB_TRY(args.get<std::int64_t>(kReplaceOwner["old_owner"]));
  const std::int64_t new_owner = KB_TRY(args.get<std::int64_t>(kReplaceOwner["new_owner"]));
  // The category is required here, so it goes through the plain conversion and not the optional
  // one used above. One category serves both owners: the move changes the owner id and cannot
  // cross categories.
  const OwnerCategory category =
      KB_TRY(args.convert(kReplaceOwner["owner_category"], extract_owner_category));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_uint(KB_TRY_CORE(store.replace_owner(old_owner, new_owner, category)));
}

}  // namespace

// These members take exclusive access, where the reading members take shared access. A removal is
// therefore refused while another borrow of the same Store object is held, and nothing else can
// borrow it until the call ends.
void add_store_remove_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Exclusive, kRemoveByIds, remove_by_ids>(
      "Remove the series of the given ids, all or nothing, and return how many rows\n"
      "went. With `owner_id` and `owner_category` every row must belong to that owner."));
  b.add(method<StoreClass, Access::Exclusive, kRemoveByFilter, remove_by_filter>(
      "Remove every series the filter keywords match (all of them without keywords)\n"
      "and return how many rows went."));
  b.add(method<StoreClass, Access::Exclusive, kClear, clear_time_series>(
      "Remove every series of one owner, or of the whole store, and return how many\n"
      "rows went."));
  b.add(method<StoreClass, Access::Exclusive, kReplaceOwner, replace_owner>(
      "Move every series of (`old_owner`, `owner_category`) to `new_owner`, all or\n"
      "nothing, and return how many rows moved; their ids stay the same."));
}

}  // namespace kestrelbay::py
