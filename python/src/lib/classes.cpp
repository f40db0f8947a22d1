/*
 * Builds each listed class's Python type on demand, through tables that KB_PY_CLASSES keeps in the
 * order of ClassId.
 */
#include "classes.hpp"

namespace kestrelbay::py {

namespace {
constexpr std::array<DescribeFn, kClassCount> kDescribe = {
#define KB_PY_CLASS_DESCRIBE_FN(name, describe) &describe,
    KB_PY_CLASSES(KB_PY_CLASS_DESCRIBE_FN)
#undef KB_PY_CLASS_DESCRIBE_FN
};
}  // namespace

std::string_view class_name(ClassId id) { return kClassNames[static_cast<std::size_t>(id)]; }

PyResult<PyTypeObject*> class_type(ClassId id) {
  // The cells are never deleted, so no type reference is dropped during process exit.
  static auto* cells = new OnceCell<Ref>[kClassCount];
  const auto index = static_cast<std::size_t>(id);
  return build_class_type(cells[index], kClassNames[index], kDescribe[index]);
}

}  // namespace kestrelbay::py
