#pragma once
// The members shared by the two association value classes. Both hold one
// engine association record: a first endpoint (id, type name), a second
// endpoint and the catalog id, absent until the record came out of a catalog.
// Values are immutable; equality and hash look at the four endpoint fields
// only, so a value compares equal to the row it wrote, whatever its id.
//
// A class's traits add, besides the usual three (the field names are also the
// constructor's parameter names):
//   static constexpr std::array<std::string_view, 4> field_names = {...};
//   static constexpr auto first_id = &Value::parent_id;   // and first_type,
//                                                          // second_id, second_type
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binding.hpp"
#include "series_common.hpp"

namespace kestrelbay::py {

// SipHash-1-3 with an all-zero 128-bit key: the same in every process.
std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> message);

// The hash message of four endpoint fields: each id as 8 little-endian bytes,
// each type name's UTF-8 bytes followed by 0xFF.
std::uint64_t association_hash(std::int64_t first_id, std::string_view first_type, std::int64_t second_id,
                               std::string_view second_type);

namespace association_detail {

// The constructor's parameters are the four fields, by their names.
template <class C, const Signature& New>
PyResult<Ref> construct(PyTypeObject* cls, const Args& args) {
  typename C::Value value;
  value.*C::first_id = KB_TRY(args.get<std::int64_t>(New[C::field_names[0]]));
  value.*C::first_type = KB_TRY(args.get<std::string>(New[C::field_names[1]]));
  value.*C::second_id = KB_TRY(args.get<std::int64_t>(New[C::field_names[2]]));
  value.*C::second_type = KB_TRY(args.get<std::string>(New[C::field_names[3]]));
  return new_instance_of<C>(cls, std::move(value));
}

template <class C, auto Field>
PyResult<Ref> get_id_field(Self<C> self) {
  return to_py_int(self.value().*Field);
}

template <class C, auto Field>
PyResult<Ref> get_type_field(Self<C> self) {
  return to_py_str(self.value().*Field);
}

template <class C>
PyResult<Ref> get_catalog_id(Self<C> self) {
  if (!self->id) return py_none();
  return to_py_int(*self->id);
}

template <class C>
PyResult<Ref> repr(Self<C> self) {
  const auto& v = self.value();
  return to_py_str(fmt::format("{}({}={}, {}={}, {}={}, {}={})", class_name_of<C>,
                               C::field_names[0], v.*C::first_id,
                               C::field_names[1], KB_TRY(series::quoted_name(v.*C::first_type)),
                               C::field_names[2], v.*C::second_id,
                               C::field_names[3], KB_TRY(series::quoted_name(v.*C::second_type))));
}

template <class C>
bool equal(const typename C::Value& a, const typename C::Value& b) {
  return a.*C::first_id == b.*C::first_id && a.*C::first_type == b.*C::first_type &&
         a.*C::second_id == b.*C::second_id && a.*C::second_type == b.*C::second_type;
}

template <class C>
PyResult<std::uint64_t> hash(Self<C> self) {
  const auto& v = self.value();
  return association_hash(v.*C::first_id, v.*C::first_type, v.*C::second_id, v.*C::second_type);
}

}  // namespace association_detail

// Constructor, the five read-only attributes, repr, == and hash. `New` is the
// constructor's signature.
template <class C, const Signature& New>
void add_association_value_members(ClassBuilder& b, std::string_view doc) {
  namespace d = association_detail;
  b.set_layout<C>();
  b.set_doc(New, doc);
  b.add(new_slot<New, d::construct<C, New>>());
  b.add(attribute<C, Access::Shared, d::get_id_field<C, C::first_id>>(C::field_names[0]));
  b.add(attribute<C, Access::Shared, d::get_type_field<C, C::first_type>>(C::field_names[1]));
  b.add(attribute<C, Access::Shared, d::get_id_field<C, C::second_id>>(C::field_names[2]));
  b.add(attribute<C, Access::Shared, d::get_type_field<C, C::second_type>>(C::field_names[3]));
  b.add(attribute<C, Access::Shared, d::get_catalog_id<C>>(
      "id", "The catalog id of a value listed from a store; None for a value made here."));
  b.add(repr_slot<C, d::repr<C>>());
  b.add(value_richcompare_slot<C, d::equal<C>>());
  b.add(hash_slot<C, d::hash<C>>());
}

}  // namespace kestrelbay::py
