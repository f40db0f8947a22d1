#pragma once
// A JSON Schema (draft 2020-12) validator for exactly the keywords the
// exchange's documents use. A document is compiled once into a graph of
// nodes: every keyword is checked for its form when compiled, a keyword this
// validator does not implement is refused (never silently ignored), and every
// `$ref` is resolved then, fetching other documents through the retriever, so
// validating never fetches anything.
//
// Implemented: boolean schemas, `type`, `enum`, `const`, `required`,
// `properties`, `additionalProperties`, `propertyNames`, `items` (the schema
// form), `minItems`, `minimum`, `anyOf`, `oneOf`, `not`, `$ref`, `$defs`;
// annotations `$schema`, `title`, `description`, `default`, `readOnly`,
// `format` (not asserted) and the OpenAPI `discriminator`. No `$id`: a
// document's identity is the URI it is compiled or fetched under.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/json_text.hpp"
#include "types/error.hpp"

namespace kestrelbay::openapi::schema {

// Returns the parsed document at an absolute URI (without its fragment), or
// an error text.
using Retriever = std::function<std::expected<Json, std::string>(std::string_view uri)>;

struct ValidationError {
  std::string instance_path;  // JSON Pointer; empty for the instance itself
  std::string message;
};

// RFC 3986 reference resolution of `reference` against the absolute `base`.
std::string resolve_uri(std::string_view base, std::string_view reference);

class Validator {
 public:
  // The validator of `document`, whose own URI is `base_uri`; an error text
  // when the document or one it references is not a schema this validator
  // can compile.
  static std::expected<Validator, std::string> compile(const Json& document, std::string base_uri,
                                                       const Retriever& retriever);

  // Every violation, in keyword order; empty when the instance conforms.
  std::vector<ValidationError> validate(const Json& instance) const;
  bool is_valid(const Json& instance) const;

  struct Node;

 private:
  explicit Validator(std::shared_ptr<const std::vector<Node>> nodes) : nodes_(std::move(nodes)) {}
  // Shared and immutable once compiled; (*nodes_)[0] is the document's root.
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace kestrelbay::openapi::schema
