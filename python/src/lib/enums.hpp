#pragma once
// The enum classes TimeSeriesType and OwnerCategory: singleton members with
// their own integer values, matched to the core values by member.
#include <cstdint>

#include "classes.hpp"
#include "types/element_type.hpp"

namespace kestrelbay::py {

// An enum instance: the member's position in declaration order, which is
// also its int() value.
struct EnumMember {
  std::uint8_t index = 0;
};

struct TimeSeriesTypeClass {
  using Value = EnumMember;
  static constexpr ClassId id = ClassId::TimeSeriesType;
  static constexpr const char* binding_name = nullptr;
};

struct OwnerCategoryClass {
  using Value = EnumMember;
  static constexpr ClassId id = ClassId::OwnerCategory;
  static constexpr const char* binding_name = nullptr;
};

// An OwnerCategory member (only); anything else is the wrong-class TypeError.
PyResult<OwnerCategory> extract_owner_category(PyObject* object);
// A TimeSeriesType member (only); anything else is the wrong-class TypeError.
PyResult<TimeSeriesType> extract_time_series_type_member(PyObject* object);

// The member standing for a core value (a new reference to the singleton).
PyResult<Ref> owner_category_member(OwnerCategory category);
PyResult<Ref> time_series_type_member(TimeSeriesType kind);

}  // namespace kestrelbay::py
