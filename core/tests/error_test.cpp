/*
 * Compares the message and debug texts of CoreError with literals and checks that KB_TRY passes a
 * failure up to the caller. Short messages are compared whole, long ones by their start, end or a
 * telling phrase.
 */
#include <gtest/gtest.h>

#include "types/error.hpp"

namespace kestrelbay {
namespace {

TEST(CoreError, MessagesFillFieldsInOrder) {
  struct Case {
    CoreError error;
    std::string message;
  };
  // OwnerMismatch takes the expected owner before the actual one, but its message names the actual
  // owner first: {7, 1, ..., 2, ...} prints owner 2, then owner 1. A Serde position is added only
  // in the row that has one, and the Sqlite codes 19 and 2067 stay out of the text.
  const Case cases[] = {
      {error::OwnerMismatch{7, 1, "Component", 2, "SupplementalAttribute"},
       "association 7 belongs to owner 2 (SupplementalAttribute), not to the expected owner 1 "
       "(Component)"},
      {CoreError::invalid(""), "invalid parameter: "},
      {CoreError::not_found(), "time series not found"},
      {CoreError::read_only(), "store is read-only"},
      {error::IntegrityError{"hdf5: boom"}, "integrity check failed: hdf5: boom"},
      {error::Serde{SerdeFailure{"EOF while parsing", std::nullopt, std::nullopt}},
       "serialization error: EOF while parsing"},
      {error::Serde{SerdeFailure{"expected value", 3, 14}},
       "serialization error: expected value at line 3 column 14"},
      {error::Sqlite{SqliteFailure{19, 2067, "UNIQUE constraint failed"}},
       "sqlite error: UNIQUE constraint failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CoreError, LongTemplates) {
  const CoreError too_new = error::CatalogTooNew{3, 2};
  EXPECT_TRUE(too_new.message().starts_with("the store's catalog is at revision 3, which is newer "
                                            "than the revision 2 this build"));
  EXPECT_TRUE(too_new.message().ends_with("must not be opened by this one"));
  const CoreError dup = error::DuplicateAssociationId{-5};
  EXPECT_TRUE(dup.message().starts_with("association id -5 is already in use;"));
  const CoreError mig = error::CatalogMigrationRequired{1, 2};
  EXPECT_NE(mig.message().find("(for example with `kestrelbay.Store.open(path)`)"),
            std::string::npos);
  EXPECT_EQ(mig.message().find("CLI"), std::string::npos);
}

TEST(CoreError, DebugForm) {
  EXPECT_EQ(CoreError::not_found().debug(), "NotFound");
  EXPECT_EQ(CoreError::invalid("a \"b\"\n").debug(), "InvalidParameter(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(CoreError(error::CatalogTooNew{3, 2}).debug(),
            "CatalogTooNew { found: 3, expected: 2 }");
  EXPECT_EQ(CoreError(error::StoreInUse{"/x"}).kind(), CoreError::Kind::StoreInUse);
}

Result<int> half(int x) {
  // Negative odd numbers fail too, since -3 % 2 is -1, which is nonzero.
  if (x % 2) return fail(CoreError::invalid("odd"));
  return x / 2;
}

Result<int> quarter(int x) {
  // KB_TRY yields the value on success; on failure it returns the error from quarter at once.
  const int h = KB_TRY(half(x));
  return KB_TRY(half(h));
}

TEST(CoreError, TryPropagates) {
  // 8 halves to 4 and then 2. 6 halves to 3, which the second call refuses, so its error arrives
  // unchanged.
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "invalid parameter: odd");
}

}  // namespace
}  // namespace kestrelbay
