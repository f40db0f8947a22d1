#pragma once
// CoreError: the one error value of everything below the Python layer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kestrelbay {

// An operating-system I/O failure, kept whole so its description stays.
struct IoFailure {
  int code = 0;             // errno value, 0 when not from errno
  std::string description;  // the operating system's text
};

// A failure of the SQLite layer.
struct SqliteFailure {
  int code = 0;           // primary result code
  int extended_code = 0;  // extended result code
  std::string description;
};

// A failure of the JSON reader or writer.
struct SerdeFailure {
  std::string description;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
};

namespace error {
struct NotFound {};
struct OwnerMismatch {
  std::int64_t id;
  std::int64_t expected_id;
  std::string_view expected_category;
  std::int64_t actual_id;
  std::string_view actual_category;
};
struct DuplicateTimeSeries {};
struct DuplicateAssociation { std::string text; };
struct DuplicateAssociationId { std::int64_t id; };
struct InvalidParameter { std::string text; };
struct IntegrityError { std::string text; };
struct IncompatibleFormat {
  std::string found;
  std::string_view expected;
};
struct CatalogMigrationRequired { std::int64_t found; std::int64_t expected; };
struct CatalogTooNew { std::int64_t found; std::int64_t expected; };
struct MismatchedArtifact {
  std::string h5;
  std::string sqlite;
  std::string remedy = {};  // a sentence saying how to settle it, when known
};
struct StoreExists {
  std::string path;
  // An array file found with no catalog beside it (a store whose catalog
  // lives in memory): the message then speaks of its arrays alone.
  bool without_catalog = false;
  // Said after the message when set: why the name is taken (another
  // process making a store there).
  std::string more = {};
  // Said after the whole message when set: which file is which.
  std::string after = {};
};
struct StoreInUse { std::string path; };
struct ReadOnlyStore {};
struct ConnectionError { std::string text; };
struct IncompatibleForecast {};
struct Io {
  IoFailure failure;
  // Set on the refusal of a placing call that finds a name it took (free, or
  // another file's) taken by another file since: callers tell that refusal
  // from other I/O failures by this, never by its errno or words.
  bool name_taken = false;
};
struct Sqlite { SqliteFailure failure; };
struct Serde { SerdeFailure failure; };
}  // namespace error

// Every kind of CoreError in declaration order, each the name of its variant
// struct above. The Kind enumeration, the variant and kind_name() are all made
// from this one list, so they cannot fall out of step.
#define KB_CORE_ERROR_KINDS(X) \
  X(NotFound)                  \
  X(OwnerMismatch)             \
  X(DuplicateTimeSeries)       \
  X(DuplicateAssociation)      \
  X(DuplicateAssociationId)    \
  X(InvalidParameter)          \
  X(IntegrityError)            \
  X(IncompatibleFormat)        \
  X(CatalogMigrationRequired)  \
  X(CatalogTooNew)             \
  X(MismatchedArtifact)        \
  X(StoreExists)               \
  X(StoreInUse)                \
  X(ReadOnlyStore)             \
  X(ConnectionError)           \
  X(IncompatibleForecast)      \
  X(Io)                        \
  X(Sqlite)                    \
  X(Serde)

namespace error::detail {
// std::variant of the types after the first, so that a list expanded with a
// leading comma per entry needs no special last entry.
template <class Drop, class... Ts>
struct VariantOfRest {
  using type = std::variant<Ts...>;
};
}  // namespace error::detail

class CoreError {
 public:
  // Declaration order of the variants; never stored or exchanged as a number.
  enum class Kind {
#define KB_CORE_ERROR_KIND_ENUMERATOR(name) name,
    KB_CORE_ERROR_KINDS(KB_CORE_ERROR_KIND_ENUMERATOR)
#undef KB_CORE_ERROR_KIND_ENUMERATOR
  };

#define KB_CORE_ERROR_KIND_TYPE(name) , error::name
  using Variant = error::detail::VariantOfRest<void KB_CORE_ERROR_KINDS(KB_CORE_ERROR_KIND_TYPE)>::type;
#undef KB_CORE_ERROR_KIND_TYPE

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  CoreError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  // Shorthand constructors for the common variants.
  static CoreError not_found() { return error::NotFound{}; }
  static CoreError invalid(std::string text) { return error::InvalidParameter{std::move(text)}; }
  static CoreError integrity(std::string text) { return error::IntegrityError{std::move(text)}; }
  static CoreError read_only() { return error::ReadOnlyStore{}; }
  static CoreError io(IoFailure f) { return error::Io{std::move(f)}; }
  // An I/O failure from an errno value, described by the operating system.
  static CoreError io_errno(int code);
  static CoreError io_errno(int code, std::string_view context);
  static CoreError sqlite(SqliteFailure f) { return error::Sqlite{std::move(f)}; }
  static CoreError serde(SerdeFailure f) { return error::Serde{std::move(f)}; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class V> const V* get_if() const { return std::get_if<V>(&value_); }

  // The display text (the message).
  std::string message() const;
  // Variant name and fields, for panic texts and debug log fields.
  std::string debug() const;

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.message() == b.message() && a.kind() == b.kind();
  }

 private:
  Variant value_;
};

// Name of a kind as declared ("NotFound", "Sqlite", ...).
std::string_view kind_name(CoreError::Kind kind);

inline constexpr std::size_t kCoreErrorKindCount = std::variant_size_v<CoreError::Variant>;

template <class T>
using Result = std::expected<T, CoreError>;

// `return fail(CoreError::invalid("..."));`
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace kestrelbay

// Propagate an error from an expression returning Result<T>; yields the value.
#define KB_TRY(expr)                                                        \
  ({                                                                        \
    auto&& kb_try_result_ = (expr);                                         \
    if (!kb_try_result_) return std::unexpected(std::move(kb_try_result_).error()); \
    std::move(kb_try_result_).value();                                      \
  })

// For Result<void> expressions.
#define KB_TRY_VOID(expr)                                                   \
  do {                                                                      \
    auto&& kb_try_result_ = (expr);                                         \
    if (!kb_try_result_) return std::unexpected(std::move(kb_try_result_).error()); \
  } while (0)
