// Moving every series of one owner to another owner id.
#include "metadata/catalog.hpp"

namespace kestrelbay {

namespace {

// The lines of the family check, joined by a line break and indentation.
constexpr std::string_view kFamilyCheck =
    "SELECT moving.name, moving.time_series_type, existing.time_series_type\n"
    "             FROM time_series_associations AS moving\n"
    "             JOIN time_series_associations AS existing\n"
    "             ON existing.owner_id = ?2\n"
    "             AND existing.owner_category = moving.owner_category\n"
    "             AND existing.name = moving.name\n"
    "             AND ((moving.resolution IS NULL AND existing.resolution IS NULL)\n"
    "             OR existing.resolution = moving.resolution)\n"
    "             AND existing.features_hash = moving.features_hash\n"
    "             AND existing.time_series_type = CASE moving.time_series_type\n"
    "             WHEN ?4 THEN ?5\n"
    "             WHEN ?5 THEN ?4\n"
    "             END\n"
    "             WHERE moving.owner_id = ?1 AND moving.owner_category = ?3\n"
    "             LIMIT 1";

// Here ?1 is the new owner and ?2 the old one, the reverse of the family check above, so the two
// parameter lists cannot be swapped.
constexpr std::string_view kMoveOwner =
    "UPDATE time_series_associations SET owner_id = ?1\n"
    "             WHERE owner_id = ?2 AND owner_category = ?3";

}  // namespace

// Looks for a series of the old owner that would end up beside its counterpart of the other
// deterministic type, with the same name, resolution and features hash, under the new owner. For a
// type that is neither ?4 nor ?5 the CASE gives NULL, which equals nothing, so such a series
// cannot clash.
Result<std::optional<FamilyClash>> Catalog::owner_move_family_clash(std::int64_t old_owner,
                                                                    std::int64_t new_owner,
                                                                    OwnerCategory owner_category) {
  sqlite::Statement check = KB_TRY(connection_.prepare_cached(kFamilyCheck));
  // In placeholder order, ?1 to ?5; the CASE maps each of the last two codes to the other.
  const sqlite::Value params[] = {old_owner, new_owner, owner_category.code(),
                                  TimeSeriesType(TimeSeriesType::Deterministic).code(),
                                  TimeSeriesType(TimeSeriesType::DeterministicSingleTimeSeries).code()};
  KB_TRY_VOID(check.bind_all(params));
  // One clash is enough to refuse on, so the rest are not looked for.
  if (!KB_TRY(check.step())) return std::optional<FamilyClash>();
  FamilyClash clash;
  clash.name = KB_TRY(check.get_text(0));
  clash.moving_kind = KB_TRY(check.get_int(1));
  clash.existing_kind = KB_TRY(check.get_int(2));
  return std::optional<FamilyClash>(std::move(clash));
}

// Does not consult the family check, which has to run first: after the update the old owner has no
// rows left in this category to join.
Result<std::int64_t> Catalog::move_owner(std::int64_t old_owner, std::int64_t new_owner,
                                         OwnerCategory owner_category) {
  const sqlite::Value params[] = {new_owner, old_owner, owner_category.code()};
  return connection_.execute(kMoveOwner, params);
}

}  // namespace kestrelbay
