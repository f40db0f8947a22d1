/*
 * Files stored series under another owner, either by inserting a second catalog row or by changing
 * the owner on existing rows. Both operations open a WriteUnit before their first catalog read, so
 * the conflict checks and the write belong to one unit, and they commit only after the write
 * succeeded. Clashes are looked for before the write, so the caller gets a specific error instead
 * of a bare constraint failure.
 */
#include "store/copy.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "log/log.hpp"
#include "store/add.hpp"
#include "store/hydrate.hpp"
#include "store/write_unit.hpp"
#include "types/text.hpp"

namespace kestrelbay {
namespace {

std::string_view kind_name_of_code(std::int64_t code) {
  const auto kind = TimeSeriesType::from_code(code);
  return kind ? kind->name() : std::string_view("unknown");
}

// SQLite keeps the primary result code in the low byte of an extended one, so the mask catches
// every constraint subtype. For example SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19,
// which is SQLITE_CONSTRAINT.
bool is_constraint_violation(const CoreError& e) {
  const auto* s = e.get_if<error::Sqlite>();
  return s != nullptr && (s->failure.code & 0xff) == SQLITE_CONSTRAINT;
}

}  // namespace

Result<std::int64_t> Store::copy_time_series(std::int64_t src, std::int64_t dst_owner_id,
                                             std::string_view dst_owner_type,
                                             std::optional<std::string> new_name) {
  KB_TRY_VOID(check_usable());
  KB_SPAN(span, log::Level::Info, kStoreLogTarget, "copy_time_series", {"src", src},
          {"dst_owner_id", dst_owner_id}, {"dst_owner_type", dst_owner_type},
          {"new_name", log::Debug{new_name ? fmt::format("Some({})", debug_quote(*new_name))
                                           : std::string("None")}},
          {"src_id", src});
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  std::optional<TimeSeriesMetadata> source = KB_TRY(get_with_timestamps(catalog, backend.get(), src));
  if (!source) return fail(CoreError::not_found());

  TimeSeriesMetadata copy = std::move(*source);
  // The copy still carries the source row's id here; it must go, because the insert yields a new
  // one.
  copy.id.reset();
  copy.owner_id = dst_owner_id;
  copy.owner_type = std::string(dst_owner_type);
  if (new_name) copy.name = std::move(*new_name);

  // The key the unique indexes enforce, probed before anything is opened.
  ListFilter probe;
  probe.owner_id = dst_owner_id;
  probe.owner_category = copy.owner_category;
  probe.time_series_type = copy.time_series_type;
  probe.type_exact = true;
  probe.name = copy.name;
  probe.resolution = copy.resolution;
  probe.interval = copy.interval;
  probe.features_hash = hash_features(copy.features);
  // The owner type is not part of the probe, so changing only that does not avoid a duplicate.
  // Copying a series onto its own owner without a new name matches the source row itself and ends
  // here.
  if (KB_TRY(catalog.has_any(probe))) return fail(error::DuplicateTimeSeries{});

  KB_TRY_VOID(check_deterministic_kind_conflict(catalog, copy, "copy"));
  const std::int64_t id = KB_TRY(catalog.insert_copied_association(copy));
  KB_TRY_VOID(unit.commit());
  return id;
}

Result<std::uint64_t> Store::replace_owner(std::int64_t old_owner, std::int64_t new_owner,
                                           OwnerCategory owner_category) {
  WriteUnit unit = KB_TRY(WriteUnit::begin(*this));
  if (const auto clash = KB_TRY(catalog.owner_move_family_clash(old_owner, new_owner, owner_category))) {
    return fail(CoreError::invalid(fmt::format(
        "cannot move owner {} to {}: '{}' would put a {} and a {} in the same series family; "
        "they are mutually exclusive",
        old_owner, new_owner, clash->name, kind_name_of_code(clash->moving_kind),
        kind_name_of_code(clash->existing_kind))));
  }
  // The family check above covers only mutually exclusive kinds. A plain key collision at the new
  // owner surfaces as a constraint violation from this call and is translated to
  // DuplicateTimeSeries; other errors pass through unchanged.
  auto moved = catalog.move_owner(old_owner, new_owner, owner_category);
  if (!moved) {
    if (is_constraint_violation(moved.error())) return fail(error::DuplicateTimeSeries{});
    return fail(std::move(moved).error());
  }
  KB_TRY_VOID(unit.commit());
  return static_cast<std::uint64_t>(*moved);
}

}  // namespace kestrelbay
