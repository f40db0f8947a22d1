/*
 * Turns a CoreError into text in two forms: a sentence for users and a compact variant-and-fields
 * form for logs and panics. Both visit the same variant with one lambda per alternative and no
 * catch-all, so a kind added to the list in the header does not compile until each form handles
 * it. The errno constructors build their description up front, and the text functions later only
 * wrap it. Equality of errors compares the user sentence as well as the kind, so the wording here
 * also decides which errors count as equal.
 */
#include "types/error.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "types/text.hpp"

namespace kestrelbay {

namespace {

// Merges several lambdas into one callable for std::visit by inheriting from each and pulling in
// its call operator; overload resolution then picks the lambda for the alternative held.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Shared by message() and debug(), so a JSON failure reports its position the same way in both.
std::string serde_text(const SerdeFailure& f) {
  if (f.line && f.column) {
    return fmt::format("{} at line {} column {}", f.description, *f.line, *f.column);
  }
  return f.description;
}

}  // namespace

// The number is kept in the failure as well as in the text, so callers can test the code without
// parsing. On Linux, code 2 gives "No such file or directory (os error 2)", and message() later
// puts "io error: " in front.
CoreError CoreError::io_errno(int code) {
  return error::Io{IoFailure{code, fmt::format("{} (os error {})", std::strerror(code), code)}};
}

// As above with the context and a colon first, so context "open a.h5" and code 2 give "open a.h5:
// No such file or directory (os error 2)".
CoreError CoreError::io_errno(int code, std::string_view context) {
  return error::Io{IoFailure{
      code, fmt::format("{}: {} (os error {})", context, std::strerror(code), code)}};
}

// The names are string literals made from the kind list, so the returned view stays valid for the
// whole run.
std::string_view kind_name(CoreError::Kind kind) {
  static constexpr std::string_view names[] = {
#define KB_CORE_ERROR_KIND_NAME(name) #name,
      KB_CORE_ERROR_KINDS(KB_CORE_ERROR_KIND_NAME)
#undef KB_CORE_ERROR_KIND_NAME
  };
  static_assert(std::size(names) == kCoreErrorKindCount);
  // Indexing works because the enumerators count up from 0 in the same list order as the names.
  return names[static_cast<int>(kind)];
}

// Fields left out of these sentences do not take part in operator==: two Io errors that differ
// only in name_taken, or two Sqlite errors that differ only in their codes, compare equal. The
// lambdas returning a bare literal spell out std::string because std::visit needs one return type
// from all of them.
std::string CoreError::message() const {
  using namespace error;
  return std::visit(
      overloaded{
          [](const NotFound&) -> std::string { return "time series not found"; },
          [](const OwnerMismatch& e) {
            return fmt::format(
                "association {} belongs to owner {} ({}), not to the expected owner {} ({})",
                e.id, e.actual_id, e.actual_category, e.expected_id, e.expected_category);
          },
          [](const DuplicateTimeSeries&) -> std::string {
            return "a time series with the same key already exists";
          },
          [](const DuplicateAssociation& e) { return "duplicate association: " + e.text; },
          [](const DuplicateAssociationId& e) {
            return fmt::format(
                "association id {} is already in use; explicit ids can only be supplied above "
                "the catalog's high-water mark, so a document's own ids fit a fresh store but "
                "not one that has already assigned ids of its own",
                e.id);
          },
          [](const InvalidParameter& e) { return "invalid parameter: " + e.text; },
          [](const IntegrityError& e) { return "integrity check failed: " + e.text; },
          [](const IncompatibleFormat& e) {
            return fmt::format(
                "store was written in on-disk format {}, but this build reads {}; the formats "
                "are incompatible and no in-place upgrade is available",
                e.found, e.expected);
          },
          [](const CatalogMigrationRequired& e) {
            return fmt::format(
                "the store's catalog is at revision {}, but this build writes revision {}; open "
                "the store once for writing (for example with `kestrelbay.Store.open(path)`) to "
                "upgrade it in place, then retry this read-only open",
                e.found, e.expected);
          },
          [](const CatalogTooNew& e) {
            return fmt::format(
                "the store's catalog is at revision {}, which is newer than the revision {} this "
                "build understands; it was written by a newer kestrelbay and must not be opened "
                "by this one",
                e.found, e.expected);
          },
          [](const MismatchedArtifact& e) {
            // The sentence has no final period of its own; a remedy brings ". " before it, and an
            // empty one adds nothing.
            return fmt::format(
                "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: {}, "
                "catalog: {}); they are halves of two different saves, most likely because a "
                "save was interrupted between writing the two files or because one of them was "
                "copied, replaced, or created without the other{}",
                e.h5, e.sqlite, e.remedy.empty() ? std::string() : ". " + e.remedy);
          },
          [](const StoreExists& e) {
            // Taken for a reason of its own (a make under way elsewhere): no
            // advice to replace what is not made yet.
            if (!e.more.empty()) {
              // Tested first, so a set `more` wins over without_catalog. Both `more` and `after`
              // are joined on with no separator, so the caller must include any leading space or
              // punctuation.
              return fmt::format(
                  "a store already exists at {}{}; it can be opened, or replaced, once that "
                  "process has made it{}",
                  e.path, e.more, e.after);
            }
            if (e.without_catalog) {
              return fmt::format(
                  "a store already exists at {}; creating one there would discard its arrays. "
                  "Open it instead, or create it with the explicit replacing form if you meant "
                  "to discard it{}",
                  e.path, e.after);
            }
            // Reached when a catalog is there too, hence the added warning about the catalog that
            // would be left behind.
            return fmt::format(
                "a store already exists at {}; creating one there would discard its arrays "
                "while leaving its catalog in place, which reopens as a store whose every array "
                "is missing. Open it instead, or create it with the explicit replacing form if "
                "you meant to discard it{}",
                e.path, e.after);
          },
          [](const StoreInUse& e) {
            return fmt::format(
                "the store at {} is already open in this process; a second handle would read "
                "and write the wrong packed columns. Close the existing handle first",
                e.path);
          },
          [](const ReadOnlyStore&) -> std::string { return "store is read-only"; },
          [](const ConnectionError& e) { return "connection error: " + e.text; },
          [](const IncompatibleForecast&) -> std::string {
            return "forecast parameters are incompatible with existing forecasts";
          },
          [](const Io& e) { return "io error: " + e.failure.description; },
          [](const Sqlite& e) { return "sqlite error: " + e.failure.description; },
          [](const Serde& e) { return "serialization error: " + serde_text(e.failure); },
      },
      value_);
}

// Kinds without fields print the bare name, single-value kinds use Name(value), and the others use
// Name { field: value }.
std::string CoreError::debug() const {
  using namespace error;
  const std::string_view name = kind_name(kind());
  return std::visit(
      overloaded{
          [&](const NotFound&) { return std::string(name); },
          [&](const DuplicateTimeSeries&) { return std::string(name); },
          [&](const ReadOnlyStore&) { return std::string(name); },
          [&](const IncompatibleForecast&) { return std::string(name); },
          [&](const OwnerMismatch& e) {
            // Doubled braces are fmt's escape for a literal brace, so this prints "OwnerMismatch {
            // id: 7, expected_id: 1, ... }".
            return fmt::format(
                "{} {{ id: {}, expected_id: {}, expected_category: {}, actual_id: {}, "
                "actual_category: {} }}",
                name, e.id, e.expected_id, debug_quote(e.expected_category), e.actual_id,
                debug_quote(e.actual_category));
          },
          [&](const DuplicateAssociation& e) { return fmt::format("{}({})", name, debug_quote(e.text)); },
          [&](const DuplicateAssociationId& e) { return fmt::format("{}({})", name, e.id); },
          [&](const InvalidParameter& e) { return fmt::format("{}({})", name, debug_quote(e.text)); },
          [&](const IntegrityError& e) { return fmt::format("{}({})", name, debug_quote(e.text)); },
          [&](const IncompatibleFormat& e) {
            return fmt::format("{} {{ found: {}, expected: {} }}", name, debug_quote(e.found),
                               debug_quote(e.expected));
          },
          [&](const CatalogMigrationRequired& e) {
            return fmt::format("{} {{ found: {}, expected: {} }}", name, e.found, e.expected);
          },
          [&](const CatalogTooNew& e) {
            return fmt::format("{} {{ found: {}, expected: {} }}", name, e.found, e.expected);
          },
          [&](const MismatchedArtifact& e) {
            // The remedy is not printed, so it shows up only in message().
            return fmt::format("{} {{ h5: {}, sqlite: {} }}", name, debug_quote(e.h5),
                               debug_quote(e.sqlite));
          },
          [&](const StoreExists& e) {
            // Only the path appears; without_catalog, more and after change message() but leave
            // this form the same.
            return fmt::format("{} {{ path: {} }}", name, debug_quote(e.path));
          },
          [&](const StoreInUse& e) {
            return fmt::format("{} {{ path: {} }}", name, debug_quote(e.path));
          },
          [&](const ConnectionError& e) { return fmt::format("{}({})", name, debug_quote(e.text)); },
          [&](const Io& e) {
            // name_taken is not shown, so a log line in this form cannot tell that refusal from
            // another I/O failure with the same code and text.
            return fmt::format("{}(Os {{ code: {}, message: {} }})", name, e.failure.code,
                               debug_quote(e.failure.description));
          },
          [&](const Sqlite& e) {
            // Both result codes appear here, whereas message() gives only the description.
            return fmt::format("{}(SqliteFailure {{ code: {}, extended_code: {}, message: {} }})",
                               name, e.failure.code, e.failure.extended_code,
                               debug_quote(e.failure.description));
          },
          [&](const Serde& e) {
            // The position is joined to the description before quoting, so it ends up inside the
            // quoted text and not as separate fields.
            return fmt::format("{}(Error({}))", name, debug_quote(serde_text(e.failure)));
          },
      },
      value_);
}

}  // namespace kestrelbay
