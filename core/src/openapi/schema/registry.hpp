#pragma once
// The embedded JSON Schema documents of the exchange and the validators
// compiled from them. Documents are parsed, and validators compiled, once per
// process on first use, under one-time initialisation; afterwards they are
// immutable and shared by every store. Exports never touch them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "openapi/json_text.hpp"
#include "openapi/schema/validator.hpp"
#include "types/error.hpp"

namespace kestrelbay::openapi::schema {

// The ten document paths in the order of the document table.
std::span<const std::string_view> schema_document_paths();

// The base URI a document is compiled under: "vendored:///{path}".
std::string vendored_uri(std::string_view path);

// The retriever handed to every compilation: serves only "vendored:" URIs,
// from the embedded documents.
std::expected<Json, std::string> retrieve_vendored(std::string_view uri);

// The validator of the document at `path`. A failure here is a defect of the
// module's own documents ("vendored schema {} ..."), reported as
// IntegrityError.
Result<Validator> compile_schema(std::string_view path);

// The validator of one wire kind name ("SingleTimeSeries", ... six names);
// null for any other text. The six are compiled together on first use.
Result<const Validator*> time_series_validator(std::string_view kind_name);

// The validator of supplemental-attribute rows, compiled on first use.
Result<const Validator*> supplemental_attribute_validator();

// InvalidParameter "{table} row {index} does not match the TovrinSchemas wire
// contract: {errors}" listing every violation as "{pointer}: {message}",
// joined by "; ".
Result<void> validate_wire_row(const Validator& validator, const Json& row, std::size_t index,
                               std::string_view table);

}  // namespace kestrelbay::openapi::schema
