#include "static_reader_class.hpp"

namespace kestrelbay::py {

void describe_static_reader_class(ClassBuilder& builder) {
  builder.set_layout<StaticReaderClass>();
  builder.set_doc("A prepared columnar reader over the static series sharing one timeline.");
}

}  // namespace kestrelbay::py
