// The association members of Store: supplemental attributes attached to
// components and parent/child edges between components. Every method is one
// engine call on one association table; the filter keywords of both tables
// have one shape (a first id, a second id and two type lists), converted here
// in signature order before the open check.
#include <vector>

#include "parent_child_association_class.hpp"
#include "store_class.hpp"
#include "supplemental_attribute_association_class.hpp"

namespace kestrelbay::py {

namespace {

// The names of the four keyword-only filter parameters of one kind of
// association.
struct FilterParams {
  // Views of string literals, so nothing is owned. Each name has to occur in every signature the
  // struct is paired with, because it is used to look the parameter up there.
  std::string_view first_id, first_types, second_id, second_types;
};

// Maps the keywords of either table onto one neutral filter. With the parent/child names,
// parent_id=7 sets first_id to 7 and leaves the other three fields empty; with the attachment
// names, first stands for the component and second for the attribute.
template <const Signature& Sig, const FilterParams& F>
PyResult<AssociationFilter> association_filter_from_args(const Args& args) {
  AssociationFilter filter;
  filter.first_id = KB_TRY(args.get<std::optional<std::int64_t>>(Sig[F.first_id]));
  filter.first_types = KB_TRY(args.get<std::optional<std::vector<std::string>>>(Sig[F.first_types]));
  filter.second_id = KB_TRY(args.get<std::optional<std::int64_t>>(Sig[F.second_id]));
  filter.second_types = KB_TRY(args.get<std::optional<std::vector<std::string>>>(Sig[F.second_types]));
  return filter;
}

// A copy of the record held by an instance of C.
template <class C>
PyResult<typename C::Value> association_record(PyObject* object) {
  // The shared borrow lasts only until the copy is made, so the Python object is no longer
  // borrowed when the engine runs.
  Borrowed<C> held = KB_TRY(extract_instance<C>(object, Access::Shared));
  return held.value();
}

// A parameter as a sequence of instances of C, every item copied in order.
template <class C>
PyResult<std::vector<typename C::Value>> association_records(const Args& args, Param p) {
  // The whole sequence is converted as a single parameter: the first item that is not an instance
  // of C ends it, and no shorter list is passed on.
  return args.convert(p, [](PyObject* object) -> PyResult<std::vector<typename C::Value>> {
    // Holds a reference to every item, which keeps them alive while the records are copied one
    // after another.
    const std::vector<Ref> items = KB_TRY(sequence_items(object));
    std::vector<typename C::Value> records;
    records.reserve(items.size());
    for (const Ref& item : items) records.push_back(KB_TRY(association_record<C>(item.get())));
    return records;
  });
}

// This and ids_result give the conversions a plain function with one fixed parameter type, so that
// they can be passed as the Convert argument of filter_call.
PyResult<Ref> bool_result(bool value) { return to_py_bool(value); }
PyResult<Ref> ids_result(const std::vector<std::int64_t>& ids) { return list_of(ids, to_py_int); }

template <class C>
PyResult<Ref> records_result(std::vector<typename C::Value> records) {
  // Takes each record by mutable reference and moves it into its new Python object; the vector was
  // passed by value and is not used again.
  return list_of(records, [](typename C::Value& record) { return new_instance<C>(std::move(record)); });
}

// A filter method: the filter, the open check, the engine call, the result.
template <const Signature& Sig, const FilterParams& F, auto Engine, auto Convert>
PyResult<Ref> filter_call(Self<StoreClass> self, const Args& args) {
  // The inner parentheses are needed because the comma between the template arguments would
  // otherwise split the macro argument in two.
  const AssociationFilter filter = KB_TRY((association_filter_from_args<Sig, F>(args)));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  // Engine is a pointer to a member function of the store, and Convert has to accept what that
  // function returns: a bool, ids, records or a count. Being template arguments, both are fixed
  // for each registered method at compile time.
  return Convert(KB_TRY_CORE((store.*Engine)(filter)));
}

template <const Signature& Sig, class C, auto Engine>
PyResult<Ref> add_one(Self<StoreClass> self, const Args& args) {
  // The engine works on this copy, so an id it assigns never shows up in the object the caller
  // passed; the id is returned instead.
  const typename C::Value record = KB_TRY(args.convert(Sig["association"], association_record<C>));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_int(KB_TRY_CORE((store.*Engine)(record)));
}

template <const Signature& Sig, class C, auto Engine>
PyResult<Ref> add_many(Self<StoreClass> self, const Args& args) {
  // Every record is copied before the store is opened, so one bad item stops the call while the
  // table is still untouched.
  std::vector<typename C::Value> records = KB_TRY(association_records<C>(args, Sig["associations"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return ids_result(KB_TRY_CORE((store.*Engine)(std::move(records))));
}

// Serves both tables, since they differ only in the engine function; the two ids are read in
// signature order and the number of changed rows comes back.
template <const Signature& Sig, auto Engine>
PyResult<Ref> replace_component_id(Self<StoreClass> self, const Args& args) {
  const std::int64_t old_id = KB_TRY(args.get<std::int64_t>(Sig["old_id"]));
  const std::int64_t new_id = KB_TRY(args.get<std::int64_t>(Sig["new_id"]));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  return to_py_uint(KB_TRY_CORE((store.*Engine)(old_id, new_id)));
}

using S = kestrelbay::Store;
using Sa = SupplementalAttributeAssociationClass;
using Pc = ParentChildAssociationClass;

// ---------------------------------------------------------------------------
// Supplemental-attribute attachments.

#define KB_SA_FILTER "*, component_id=None, component_types=None, attribute_id=None, attribute_types=None)"
// Has to match the keywords of the macro above name for name, in the order component first,
// attribute second. The constants live at namespace scope because they are passed as reference
// template arguments.
constexpr FilterParams kSaFilter{"component_id", "component_types", "attribute_id", "attribute_types"};

constexpr Signature kAddSa{"Store", "add_supplemental_attribute_association($self, association)"};
constexpr Signature kAddSas{"Store", "add_supplemental_attribute_associations($self, associations)"};
// Adjacent literals are joined, so the macro supplies the keyword-only marker, the four filter
// keywords and the closing parenthesis. Every filter method of this table thereby accepts the same
// keywords.
constexpr Signature kHasSa{"Store", "has_supplemental_attribute_association($self, " KB_SA_FILTER};
constexpr Signature kListSa{"Store", "list_supplemental_attribute_associations($self, " KB_SA_FILTER};
constexpr Signature kListSaIds{"Store", "list_supplemental_attribute_ids($self, " KB_SA_FILTER};
constexpr Signature kListSaComponents{"Store", "list_components_with_attributes($self, " KB_SA_FILTER};
constexpr Signature kRemoveSa{"Store", "remove_supplemental_attribute_associations($self, " KB_SA_FILTER};
constexpr Signature kReplaceSa{"Store", "replace_supplemental_attribute_component_id($self, old_id, new_id)"};
constexpr Signature kCountSa{"Store", "count_supplemental_attribute_associations($self, " KB_SA_FILTER};
constexpr Signature kCountSaAttributes{"Store", "count_supplemental_attributes($self, " KB_SA_FILTER};
constexpr Signature kCountSaComponents{"Store", "count_components_with_attributes($self, " KB_SA_FILTER};
// This one and the summary take no filter and are registered as methods without arguments.
constexpr Signature kSaCountsByType{"Store", "supplemental_attribute_counts_by_type($self)"};
constexpr Signature kSaSummary{"Store", "supplemental_attribute_summary($self)"};

#undef KB_SA_FILTER

// Receives the store itself and not the Python object, so opening it is left to the wrapper that
// registers the method.
PyResult<Ref> supplemental_attribute_counts_by_type(kestrelbay::Store& store) {
  const auto groups = KB_TRY_CORE(store.supplemental_attribute_counts_by_type());
  return list_of(groups, [](const std::pair<std::string, std::int64_t>& group) -> PyResult<Ref> {
    Ref type = KB_TRY(to_py_str(group.first));
    Ref count = KB_TRY(to_py_int(group.second));
    // PyTuple_Pack takes references of its own, so the two local Refs can release theirs when the
    // lambda returns.
    return checked(PyTuple_Pack(2, type.get(), count.get()));
  });
}

PyResult<Ref> supplemental_attribute_summary(kestrelbay::Store& store) {
  const auto groups = KB_TRY_CORE(store.supplemental_attribute_summary());
  // Builds one dict per row; a failure at any step drops the partly filled dict and ends the whole
  // call.
  return list_of(groups, [](const SupplementalAttributeSummaryRow& group) -> PyResult<Ref> {
    Ref dict = KB_TRY(checked(PyDict_New()));
    Ref component_type = KB_TRY(to_py_str(group.component_type));
    Ref attribute_type = KB_TRY(to_py_str(group.attribute_type));
    Ref count = KB_TRY(to_py_int(group.count));
    // PyDict_SetItemString does not take over the reference to the value, so each Ref stays the
    // owner of its own and releases it at the end.
    KB_TRY_VOID(checked_status(PyDict_SetItemString(dict.get(), "component_type", component_type.get())));
    KB_TRY_VOID(checked_status(PyDict_SetItemString(dict.get(), "attribute_type", attribute_type.get())));
    KB_TRY_VOID(checked_status(PyDict_SetItemString(dict.get(), "count", count.get())));
    return dict;
  });
}

// ---------------------------------------------------------------------------
// Parent/child edges.

#define KB_PC_FILTER "*, parent_id=None, parent_types=None, child_id=None, child_types=None)"
// Parent is first and child is second. Swapping the pairs would still compile and would make every
// filter select by the wrong end of the edge.
constexpr FilterParams kPcFilter{"parent_id", "parent_types", "child_id", "child_types"};

constexpr Signature kAddPc{"Store", "add_parent_child_association($self, association)"};
constexpr Signature kAddPcs{"Store", "add_parent_child_associations($self, associations)"};
constexpr Signature kHasPc{"Store", "has_parent_child_association($self, " KB_PC_FILTER};
constexpr Signature kListPc{"Store", "list_parent_child_associations($self, " KB_PC_FILTER};
constexpr Signature kListChildren{"Store", "list_children($self, " KB_PC_FILTER};
constexpr Signature kListParents{"Store", "list_parents($self, " KB_PC_FILTER};
constexpr Signature kRemovePc{"Store", "remove_parent_child_associations($self, " KB_PC_FILTER};
constexpr Signature kReplacePc{"Store", "replace_parent_child_component_id($self, old_id, new_id)"};
constexpr Signature kCountPc{"Store", "count_parent_child_associations($self, " KB_PC_FILTER};

#undef KB_PC_FILTER

// The members that add, remove or replace use exclusive access, while those that test, list or
// count use shared access. A new member has to be sorted by the same rule.
constexpr auto kShared = Access::Shared;
constexpr auto kExclusive = Access::Exclusive;

}  // namespace

// Each registration names its signature twice, once for the method and once for the call template.
// The two have to be the same constant, since the template looks its parameters up in the second.
void add_store_association_members(ClassBuilder& b) {
  b.add(method<StoreClass, kExclusive, kAddSa,
               add_one<kAddSa, Sa, &S::add_supplemental_attribute_association>>(
      "Attach a supplemental attribute to a component; returns the new catalog id. The\n"
      "value given keeps its id of None."));
  b.add(method<StoreClass, kExclusive, kAddSas,
               add_many<kAddSas, Sa, &S::add_supplemental_attribute_associations>>(
      "Attach every value of the sequence, all or nothing; returns their new catalog ids\n"
      "in input order."));
  // From here on the filter methods differ only in signature, engine function and result
  // conversion; the path through filter_call is the same.
  b.add(method<StoreClass, kShared, kHasSa,
               filter_call<kHasSa, kSaFilter, &S::has_supplemental_attribute_association, bool_result>>(
      "Whether at least one attachment matches the filter keywords."));
  b.add(method<StoreClass, kShared, kListSa,
               filter_call<kListSa, kSaFilter, &S::list_supplemental_attribute_associations, records_result<Sa>>>(
      "The matching attachments in the order they were added, each carrying its catalog id."));
  b.add(method<StoreClass, kShared, kListSaIds,
               filter_call<kListSaIds, kSaFilter, &S::list_supplemental_attribute_ids, ids_result>>(
      "The distinct attribute ids of the matching attachments, ascending."));
  b.add(method<StoreClass, kShared, kListSaComponents,
               filter_call<kListSaComponents, kSaFilter, &S::list_components_with_attributes, ids_result>>(
      "The distinct component ids of the matching attachments, ascending."));
  // Without keywords all four filter fields stay empty, which selects the whole table. It shares
  // filter_call with the listing methods but needs exclusive access.
  b.add(method<StoreClass, kExclusive, kRemoveSa,
               filter_call<kRemoveSa, kSaFilter, &S::remove_supplemental_attribute_associations, to_py_uint>>(
      "Remove every matching attachment (all of them without keywords); returns how many\n"
      "went."));
  b.add(method<StoreClass, kExclusive, kReplaceSa,
               replace_component_id<kReplaceSa, &S::replace_supplemental_attribute_component_id>>(
      "Move every attachment of component `old_id` to `new_id`, all or nothing; returns\n"
      "how many rows moved."));
  b.add(method<StoreClass, kShared, kCountSa,
               filter_call<kCountSa, kSaFilter, &S::count_supplemental_attribute_associations, to_py_int>>(
      "The number of matching attachments."));
  b.add(method<StoreClass, kShared, kCountSaAttributes,
               filter_call<kCountSaAttributes, kSaFilter, &S::count_supplemental_attributes, to_py_int>>(
      "The number of distinct attribute ids among the matching attachments."));
  b.add(method<StoreClass, kShared, kCountSaComponents,
               filter_call<kCountSaComponents, kSaFilter, &S::count_components_with_attributes, to_py_int>>(
      "The number of distinct component ids among the matching attachments."));
  // Gives tuples where the summary below gives dicts.
  b.add(method_noargs<StoreClass, kShared, kSaCountsByType, supplemental_attribute_counts_by_type>(
      "(attribute type, count) tuples, one per attribute type, ordered by the type."));
  b.add(method_noargs<StoreClass, kShared, kSaSummary, supplemental_attribute_summary>(
      "One dict per (attribute type, component type) with its count, ordered by attribute\n"
      "type and then component type."));

  // The edges go through the same templates as the attachments, with their own signatures, filter
  // names and engine functions. A change to add_one, add_many, filter_call or replace_component_id
  // therefore affects both tables.
  b.add(method<StoreClass, kExclusive, kAddPc, add_one<kAddPc, Pc, &S::add_parent_child_association>>(
      "File the edge from parent to child; returns the new catalog id. The value given\n"
      "keeps its id of None."));
  b.add(method<StoreClass, kExclusive, kAddPcs, add_many<kAddPcs, Pc, &S::add_parent_child_associations>>(
      "File every edge of the sequence, all or nothing; returns their new catalog ids in\n"
      "input order."));
  b.add(method<StoreClass, kShared, kHasPc,
               filter_call<kHasPc, kPcFilter, &S::has_parent_child_association, bool_result>>(
      "Whether at least one edge matches the filter keywords."));
  b.add(method<StoreClass, kShared, kListPc,
               filter_call<kListPc, kPcFilter, &S::list_parent_child_associations, records_result<Pc>>>(
      "The matching edges in the order they were added, each carrying its catalog id."));
  // Takes the same filter as list_parents and differs in the end of the edge it returns: for edges
  // 1 to 5 and 1 to 6, parent_id=1 gives [5, 6] here and [1] there.
  b.add(method<StoreClass, kShared, kListChildren,
               filter_call<kListChildren, kPcFilter, &S::list_children, ids_result>>(
      "The distinct child ids of the matching edges, ascending."));
  b.add(method<StoreClass, kShared, kListParents,
               filter_call<kListParents, kPcFilter, &S::list_parents, ids_result>>(
      "The distinct parent ids of the matching edges, ascending."));
  b.add(method<StoreClass, kExclusive, kRemovePc,
               filter_call<kRemovePc, kPcFilter, &S::remove_parent_child_associations, to_py_uint>>(
      "Remove every matching edge (all of them without keywords); returns how many went."));
  // Either end of an edge can hold the old id, whereas the attachment counterpart has only the
  // component side to rewrite.
  b.add(method<StoreClass, kExclusive, kReplacePc,
               replace_component_id<kReplacePc, &S::replace_parent_child_component_id>>(
      "Rewrite component `old_id` to `new_id` on both ends of every edge, all or nothing;\n"
      "returns how many edges changed."));
  b.add(method<StoreClass, kShared, kCountPc,
               filter_call<kCountPc, kPcFilter, &S::count_parent_child_associations, to_py_int>>(
      "The number of matching edges."));
}

}  // namespace kestrelbay::py
