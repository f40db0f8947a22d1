/*
 * Gives Python one shared object per series kind and owner category, and converts those objects to
 * core values and back. A member stores its position in declaration order, and that position
 * indexes the parallel tables of core values, names and cached objects. The describe functions
 * attach the members while a type is being built; later conversions from core values go through
 * the same cache, so Python gets the identical object by either path.
 */
#include "enums.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace kestrelbay::py {

namespace {

// Python declaration order; the core kind of each member is matched by name.
constexpr std::array<TimeSeriesType::Value, 7> kKinds = {
    TimeSeriesType::SingleTimeSeries,   TimeSeriesType::NonSequentialTimeSeries,
    TimeSeriesType::PersistentTimeSeries, TimeSeriesType::Deterministic,
    TimeSeriesType::DeterministicSingleTimeSeries, TimeSeriesType::Probabilistic,
    TimeSeriesType::Scenarios,
};
// Entry i names kKinds[i], so index 3 is Deterministic in both tables. The position is also the
// int() value, so reordering changes what Python sees, and both tables have to move together.
constexpr std::array<std::string_view, 7> kKindNames = {
    "SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries",   "Deterministic",
    "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios",
};
constexpr std::array<OwnerCategory::Value, 2> kCategories = {OwnerCategory::Component,
                                                             OwnerCategory::SupplementalAttribute};
constexpr std::array<std::string_view, 2> kCategoryNames = {"Component", "SupplementalAttribute"};

template <class C>
struct EnumInfo;
template <>
struct EnumInfo<TimeSeriesTypeClass> {
  static constexpr std::string_view name = "TimeSeriesType";
  static constexpr std::size_t count = kKindNames.size();
  static std::string_view member_name(std::size_t i) { return kKindNames[i]; }
};
template <>
struct EnumInfo<OwnerCategoryClass> {
  static constexpr std::string_view name = "OwnerCategory";
  static constexpr std::size_t count = kCategoryNames.size();
  static std::string_view member_name(std::size_t i) { return kCategoryNames[i]; }
};

// Each class C has its own array, because the static belongs to the instantiation. It is not
// freed, so no static destructor drops Python references after the interpreter has shut down. The
// index is unchecked and must be below EnumInfo<C>::count.
template <class C>
OnceCell<Ref>& member_cell(std::size_t index) {
  static auto* cells = new OnceCell<Ref>[EnumInfo<C>::count];
  return cells[index];
}

template <class C>
PyResult<Ref> member_of(PyTypeObject* type, std::size_t index) {
  Ref* member = KB_TRY(member_cell<C>(index).get_or_init([&]() -> PyResult<Ref> {
    return new_instance_of<C>(type, EnumMember{static_cast<std::uint8_t>(index)});
  }));
  return member->clone();
}

// Class attribute maker for member I, run while the type object is built.
template <class C, std::size_t I>
PyResult<Ref> make_member(PyTypeObject* type) {
  // The type comes from the builder here, while member() below asks class_type for the finished
  // one; both end in the same cell.
  return member_of<C>(type, I);
}

template <class C>
PyResult<Ref> member(std::size_t index) {
  PyTypeObject* type = KB_TRY(class_type(C::id));
  return member_of<C>(type, index);
}

template <class C>
PyResult<Ref> enum_repr(Self<C> self) {
  return to_py_str(fmt::format("{}.{}", EnumInfo<C>::name, EnumInfo<C>::member_name(self->index)));
}

template <class C>
PyResult<Ref> enum_int(Self<C> self) {
  return to_py_int(self->index);
}

// Equality also accepts integers: TimeSeriesType.Deterministic == 3 is true. Ordering operators,
// and operands without an integer value such as 3.0 or a str, give NotImplemented, which leaves
// the answer to Python's own fallback.
template <class C>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  return guard_object([&]() -> PyResult<Ref> {
    if (op != Py_EQ && op != Py_NE) return not_implemented();
    Borrowed<C> mine = KB_TRY(borrow<C>(self, Access::Shared));
    std::int64_t other_index = 0;
    if (KB_TRY(is_instance<C>(other))) {
      other_index = value_of<C>(other).index;
    } else {
      Ref index = Ref::steal(PyNumber_Index(other));
      // PyLong_AsLongLong returns -1 both for the number -1 and for a failure, so the pending
      // error decides. An int beyond 64 bits thus clears its OverflowError and compares as
      // NotImplemented.
      const long long v = index ? PyLong_AsLongLong(index.get()) : -1;
      if (!index || (v == -1 && PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        return not_implemented();
      }
      other_index = v;
    }
    const bool equal = mine->index == other_index;
    return to_py_bool(op == Py_EQ ? equal : !equal);
  });
}

template <class C, std::size_t... I>
void describe_enum(ClassBuilder& builder, std::index_sequence<I...>) {
  builder.set_layout<C>();
  builder.add(repr_slot<C, enum_repr<C>>());
  // str() shares the repr function, so both give text such as "OwnerCategory.Component".
  builder.add(SlotRecord{Py_tp_str, reinterpret_cast<void*>(&unary_entry<C, Access::Shared, enum_repr<C>>)});
  builder.add(int_slot<C, enum_int<C>>());
  builder.add(SlotRecord{Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare<C>)});
  (builder.add_class_attribute(std::string(EnumInfo<C>::member_name(I)), &make_member<C, I>), ...);
}

template <class C>
PyResult<std::uint8_t> extract_member(PyObject* object) {
  // Stricter than the comparison above: the plain integer 3 equals a member but is refused here.
  if (!KB_TRY(is_instance<C>(object))) {
    return fail_py(wrong_class_error(object, EnumInfo<C>::name));
  }
  return value_of<C>(object).index;
}

}  // namespace

void describe_time_series_type_class(ClassBuilder& builder) {
  describe_enum<TimeSeriesTypeClass>(builder, std::make_index_sequence<kKinds.size()>{});
}

void describe_owner_category_class(ClassBuilder& builder) {
  describe_enum<OwnerCategoryClass>(builder, std::make_index_sequence<kCategories.size()>{});
}

PyResult<OwnerCategory> extract_owner_category(PyObject* object) {
  const std::uint8_t index = KB_TRY(extract_member<OwnerCategoryClass>(object));
  return OwnerCategory(kCategories[index]);
}

PyResult<TimeSeriesType> extract_time_series_type_member(PyObject* object) {
  const std::uint8_t index = KB_TRY(extract_member<TimeSeriesTypeClass>(object));
  return TimeSeriesType(kKinds[index]);
}

// Searches by core value, since the position in the table need not be the core's own number. A
// value without a row is a fault, not a Python error result.
PyResult<Ref> owner_category_member(OwnerCategory category) {
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    if (kCategories[i] == category) return member<OwnerCategoryClass>(i);
  }
  raise_fault("owner category without a member");
}

PyResult<Ref> time_series_type_member(TimeSeriesType kind) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) return member<TimeSeriesTypeClass>(i);
  }
  raise_fault("series kind without a member");
}

}  // namespace kestrelbay::py
