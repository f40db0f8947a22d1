#pragma once
// The module's classes: one list gives each class its id, its Python name,
// its description and its place in the module's registration order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "binding.hpp"

namespace kestrelbay::py {

// X(Name, describe): `Name` is the id and the Python name; `describe` fills
// in the class's type object when the class is first needed.
#define KB_PY_CLASSES(X)                                                          \
  X(Store, describe_store_class)                                                  \
  X(Transaction, describe_transaction_class)                                      \
  X(SingleTimeSeries, describe_single_time_series_class)                          \
  X(NonSequentialTimeSeries, describe_non_sequential_time_series_class)           \
  X(PersistentTimeSeries, describe_persistent_time_series_class)                  \
  X(Deterministic, describe_deterministic_class)                                  \
  X(Probabilistic, describe_probabilistic_class)                                  \
  X(Scenarios, describe_scenarios_class)                                          \
  X(TimeSeriesType, describe_time_series_type_class)                              \
  X(OwnerCategory, describe_owner_category_class)                                 \
  X(SupplementalAttributeAssociation, describe_supplemental_attribute_association_class) \
  X(ParentChildAssociation, describe_parent_child_association_class)              \
  X(StaticReader, describe_static_reader_class)                                   \
  X(ForecastReader, describe_forecast_reader_class)

enum class ClassId : std::uint8_t {
#define KB_PY_CLASS_ENUMERATOR(name, describe) name,
  KB_PY_CLASSES(KB_PY_CLASS_ENUMERATOR)
#undef KB_PY_CLASS_ENUMERATOR
};

inline constexpr std::array kClassNames = {
#define KB_PY_CLASS_NAME(name, describe) std::string_view(#name),
    KB_PY_CLASSES(KB_PY_CLASS_NAME)
#undef KB_PY_CLASS_NAME
};
inline constexpr std::size_t kClassCount = kClassNames.size();

// The Python name of a class at compile time, for the signatures of its
// members: class_name_of<C>.
template <class C>
inline constexpr std::string_view class_name_of = kClassNames[static_cast<std::size_t>(C::id)];

#define KB_PY_CLASS_DESCRIBE(name, describe) void describe(ClassBuilder& builder);
KB_PY_CLASSES(KB_PY_CLASS_DESCRIBE)
#undef KB_PY_CLASS_DESCRIBE

}  // namespace kestrelbay::py
