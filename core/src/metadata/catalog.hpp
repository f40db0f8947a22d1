#pragma once
// Catalog: the handle of a store's catalog half. One SQLite connection with
// its statement cache, the cache of recent timestamp vectors (filled by the
// store, which loads them from the array half), the read-only
// flag, and which of the later tables existed when the handle was built (a
// read-only open never runs the schema, so an old catalog may lack them).
//
// Every read and write of catalog rows is an operation of this handle. None
// opens a savepoint of its own: writers run inside the caller's write
// savepoint, readers see the connection's current state.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash/content_hash.hpp"
#include "metadata/association_tables.hpp"
#include "metadata/counts.hpp"
#include "metadata/filter_sql.hpp"
#include "metadata/refcounts.hpp"
#include "metadata/row_reader.hpp"
#include "metadata/row_writer.hpp"
#include "metadata/sqlite.hpp"
#include "metadata/summaries.hpp"
#include "metadata/timestamp_cache.hpp"
#include "timestamps/timestamp.hpp"
#include "types/element_type.hpp"
#include "types/error.hpp"
#include "types/list_filter.hpp"
#include "types/metadata.hpp"
#include "types/period.hpp"

namespace kestrelbay {

// A series of the moving owner whose family the target owner already holds
// in the other, mutually exclusive kind (kinds as stored codes).
struct FamilyClash {
  std::string name;
  std::int64_t moving_kind = 0;
  std::int64_t existing_kind = 0;
};

// The part of a series row that its removal needs.
struct RemovalRow {
  TimeSeriesType kind = TimeSeriesType::SingleTimeSeries;
  SeriesKey key;
};

// The data hashes of the rows a clearing removes: `rows` counts every row
// read, `hashes` holds the well-formed hashes (32-byte blobs) in row order.
struct RowDataHashes {
  std::uint64_t rows = 0;
  std::vector<ContentHash> hashes;
};

class Catalog {
 public:
  // ---- Opening (connection and handle) ----

  // A catalog file, read-write (created empty when missing, then the schema
  // is applied) or read-only (schema checked, nothing executed).
  static Result<Catalog> open(const std::filesystem::path& path, bool read_only);
  // The same read-only catalog on a connection that open_read_only_connection
  // made, which may already have been read.
  static Result<Catalog> open_read_only(sqlite::Connection connection);
  // A writable catalog on a private in-memory database.
  static Result<Catalog> open_in_memory();
  // The handle on an already configured connection; probes the later tables.
  static Result<Catalog> from_connection(sqlite::Connection connection, bool read_only);

  Catalog(Catalog&&) noexcept = default;
  Catalog& operator=(Catalog&&) noexcept = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  sqlite::Connection& connection() { return connection_; }
  const sqlite::Connection& connection() const { return connection_; }
  TimestampCache& timestamp_cache() { return timestamp_cache_; }
  bool read_only() const { return read_only_; }
  bool has_supplemental_attribute_associations() const { return has_supplemental_attribute_associations_; }
  bool has_parent_child_associations() const { return has_parent_child_associations_; }
  bool has_store_attributes() const { return has_store_attributes_; }

  // Replaces the generation stamp (two autocommit statements, outside any
  // savepoint). ReadOnlyStore on a read-only catalog.
  Result<void> stamp_identity(std::string_view generation);
  // "PRAGMA wal_checkpoint(TRUNCATE)"; does nothing on a read-only catalog or
  // while a transaction or savepoint is open.
  Result<void> checkpoint();
  // What SQLite's automatic checkpoint does after a commit, which the
  // catalog's connections leave to their owner (configure_connection): once
  // the log has reached CATALOG_AUTO_CHECKPOINT_FRAMES frames, "PRAGMA
  // wal_checkpoint(PASSIVE)"; its failure is returned (and an I/O failure
  // stays on the connection, as any statement's). Nothing when no commit
  // since the last call left the log that long, on a read-only catalog or
  // while a transaction or savepoint is open.
  Result<void> checkpoint_after_commit();
  // A compacted copy of the whole database into `target`, which must not
  // exist or must be empty. Works on read-only connections too.
  static Result<void> vacuum_into(sqlite::Connection& connection, const std::filesystem::path& target);

  // ---- Filter probe ----

  // Whether at least one row matches; `features` is matched per feature.
  // Decodes no row.
  Result<bool> has_any(const ListFilter& filter);

  // ---- Row writer (inside the caller's write savepoint) ----

  // Files one row and, when new to the memo and non-empty, its feature set.
  // DuplicateTimeSeries on the identity indexes; DuplicateAssociationId for an
  // explicit id already in use.
  Result<std::int64_t> insert_association(const TimeSeriesMetadata& row, FeatureSetMemo& memo);
  // insert_association with a fresh memo, for callers filing one row.
  Result<std::int64_t> insert_copied_association(const TimeSeriesMetadata& row);

  // ---- Row reader ----

  // `filter` already resolved (ListFilter::for_catalog). Records carry no
  // timestamp vector: each entry names the hash of its vector, and the store
  // resolves them (store/hydrate.hpp).
  Result<QueryResult> query_rows(const ListFilter& filter);
  // The matching rows in compact form, decoded and checked as query_rows
  // decodes them; query_rows expands them into records. A row that cannot be
  // decoded fails the call with an error naming it, unless the filter's
  // features match would have dropped it.
  Result<ListedRows> list_rows(const ListFilter& filter);
  // One finding per row a listing cannot decode, and per feature row of such
  // a set, each naming it; malformed data hashes, timestamp hashes and
  // element types are left to the scans that report them.
  Result<std::vector<std::string>> unreadable_rows();
  Result<std::vector<TimeSeriesMetadata>> list_entries(const ListFilter& filter);
  Result<ReaderRows> list_for_reader(const ListFilter& filter);
  // None when no row has the id.
  Result<std::optional<TimeSeriesMetadata>> get_by_id(std::int64_t id);

  // ---- Association tables ----

  // Ascending id. Empty when the table is absent.
  Result<std::vector<AssociationRow>> list_association_rows(const AssociationTable& table,
                                                            const AssociationFilter& filter);
  // `count_expression` is one of the fixed texts COUNT_ROWS,
  // COUNT_DISTINCT_ATTRIBUTES, COUNT_DISTINCT_COMPONENTS
  // (association_tables.hpp); it is written into the statement. 0 when the
  // table is absent.
  Result<std::int64_t> count_association_rows(const AssociationTable& table,
                                              const AssociationFilter& filter,
                                              std::string_view count_expression);
  Result<bool> association_row_exists(const AssociationTable& table, const AssociationFilter& filter);
  // Ascending distinct ids of one id column.
  Result<std::vector<std::int64_t>> distinct_association_ids(const AssociationTable& table,
                                                             const AssociationFilter& filter,
                                                             AssociationColumn column);
  // Inside the caller's write savepoint; returns the number of rows deleted.
  Result<std::int64_t> delete_association_rows(const AssociationTable& table,
                                               const AssociationFilter& filter);
  // Inside the caller's write savepoint; a constraint violation becomes
  // DuplicateAssociation carrying `duplicate_message`.
  Result<std::int64_t> insert_association_row(const AssociationTable& table, std::int64_t first_id,
                                              std::string_view first_type, std::int64_t second_id,
                                              std::string_view second_type,
                                              std::string duplicate_message);
  Result<std::int64_t> insert_supplemental_attribute_association(
      const SupplementalAttributeAssociation& association);
  Result<std::int64_t> insert_parent_child_association(const ParentChildAssociation& association);
  // (attribute type, rows) per attribute type, ascending by type. Empty
  // when the table is absent.
  Result<std::vector<std::pair<std::string, std::int64_t>>>
  supplemental_attribute_counts_by_type();
  // Rows per (attribute type, component type), ascending by both. Empty
  // when the table is absent.
  Result<std::vector<SupplementalAttributeSummaryRow>> supplemental_attribute_summary();
  // Inside the caller's write savepoint: every component id `old_id` becomes
  // `new_id`, and a rewritten row takes the type name `new_id` already
  // carries in the table, else keeps its own (equal ids look up no type).
  // The number of rows changed; DuplicateAssociation when the rewrite would
  // repeat an id pair the table holds.
  Result<std::int64_t> replace_supplemental_attribute_component_id(std::int64_t old_id,
                                                                   std::int64_t new_id);
  // The same for both ends of the parent/child edges.
  Result<std::int64_t> replace_parent_child_component_id(std::int64_t old_id, std::int64_t new_id);

  // ---- Owner moves (inside the caller's write savepoint) ----

  // The first series of `old_owner` that would share a family with a
  // Deterministic / DeterministicSingleTimeSeries of the other kind held by
  // `new_owner`; none when the move is clean.
  Result<std::optional<FamilyClash>> owner_move_family_clash(std::int64_t old_owner, std::int64_t new_owner,
                                                             OwnerCategory owner_category);
  // Gives every row of the old owner the new owner id; the number of rows
  // moved. SQLite's constraint error when an identity index refuses it.
  Result<std::int64_t> move_owner(std::int64_t old_owner, std::int64_t new_owner, OwnerCategory owner_category);

  // ---- Removing series rows (inside the caller's write savepoint) ----

  // The row with the id, decoded; none when no row has it. IntegrityError
  // naming a malformed value.
  Result<std::optional<RemovalRow>> removal_row(std::int64_t id);
  Result<void> delete_association(std::int64_t id);
  // The data hashes of every row, or of the owner's rows.
  Result<RowDataHashes> data_hashes_of_rows(
      const std::optional<std::pair<std::int64_t, OwnerCategory>>& owner);
  // Deletes the owner's rows, leaving their feature sets for compaction;
  // without an owner, every row and every feature set.
  Result<void> delete_rows_of(
      const std::optional<std::pair<std::int64_t, OwnerCategory>>& owner);

  // ---- Store attributes ----

  // None when the key is unset or the table is absent.
  Result<std::optional<std::string>> store_attribute(std::string_view key);
  // Inside the caller's write savepoint: sets or replaces the value.
  Result<void> put_store_attribute(std::string_view key, std::string_view value);
  // Inside the caller's write savepoint; the number of rows deleted.
  Result<std::int64_t> delete_store_attribute(std::string_view key);
  // Ascending by key; empty when the table is absent.
  Result<std::map<std::string, std::string>> list_store_attributes();
  // False when the table is absent.
  Result<bool> has_store_attribute_rows();

  // ---- Counts and distinct value lists ----

  // (kind, count) in ascending code order; codes outside 0..6 are skipped.
  Result<std::vector<std::pair<TimeSeriesType, std::int64_t>>> counts_by_type();
  Result<std::int64_t> num_distinct_arrays();
  Result<ArrayReferenceCounts> count_array_references(const ContentHash& data_hash);
  Result<TimeSeriesCounts> get_time_series_counts();
  Result<DetailedTimeSeriesCounts> time_series_counts_detailed();
  Result<std::int64_t> count_by_type(std::int64_t kind_code);
  Result<std::int64_t> count_owners();
  Result<std::int64_t> count_owners_in_category(std::int64_t category_code);
  Result<std::int64_t> count_distinct_arrays_for_types(std::span<const std::int64_t> kind_codes);
  // In the byte order of the stored texts; a Deterministic kind includes the
  // DeterministicSingleTimeSeries rows.
  Result<std::vector<Period>> get_resolutions(std::optional<TimeSeriesType> kind);
  Result<std::vector<Period>> get_intervals(std::optional<TimeSeriesType> kind);
  // In the order SQLite yields them.
  Result<std::vector<std::int64_t>> list_owner_ids(OwnerCategory category,
                                                   std::optional<TimeSeriesType> kind,
                                                   std::optional<Period> resolution);

  // ---- Reference counts and key probes ----

  Result<std::int64_t> count_by_data_hash(const ContentHash& data_hash);
  Result<std::int64_t> count_by_timestamps_hash(const ContentHash& timestamps_hash);
  // Any interval matches; no resolution matches only rows without one.
  Result<bool> exists_by_key(std::int64_t owner_id, OwnerCategory owner_category,
                             std::string_view name, const std::optional<Period>& resolution,
                             const ContentHash& features_hash, TimeSeriesType kind);
  Result<bool> exists_by_key_and_data_hash(const SeriesKey& key, TimeSeriesType kind);
  Result<bool> association_exists(std::int64_t id);
  // NotFound when no row names the array.
  Result<ElementType> element_type_of(const ContentHash& data_hash);
  // Never fails on a malformed value; reports it as a problem text.
  Result<TimestampsHashScan> distinct_timestamps_hashes();
  // The same for the arrays and their element types.
  Result<ArrayScan> distinct_arrays();
  // Inside the caller's write savepoint: the feature sets no row names; the
  // number of rows deleted.
  Result<std::int64_t> delete_orphaned_feature_sets();

  // ---- Summaries, static grids and identities ----

  Result<std::vector<StaticSummaryRow>> static_summary();
  Result<std::vector<ForecastSummaryRow>> forecast_summary();
  // One grid per resolution, ascending by resolution text; IntegrityError
  // when the SingleTimeSeries of one resolution do not share one grid.
  Result<std::vector<StaticGrid>> distinct_static_grids(std::optional<Period> resolution,
                                                        std::optional<OwnerCategory> category);
  Result<std::vector<SeriesIdentity>> list_identities(std::int64_t kind_code);

 private:
  Catalog(sqlite::Connection connection, bool read_only, bool has_sa, bool has_pc, bool has_attrs)
      : connection_(std::move(connection)),
        read_only_(read_only),
        has_supplemental_attribute_associations_(has_sa),
        has_parent_child_associations_(has_pc),
        has_store_attributes_(has_attrs) {}

  bool has_table(const AssociationTable& table) const;
  Result<std::int64_t> rewrite_component_id(std::string_view type_lookup,
                                            std::string_view update, std::int64_t old_id,
                                            std::int64_t new_id, std::string duplicate_message);
  Result<std::vector<Period>> distinct_periods(std::string_view column,
                                               std::optional<TimeSeriesType> kind);
  Result<bool> probe_key(std::string_view sql, std::int64_t owner_id, OwnerCategory owner_category,
                         std::string_view name, const std::optional<Period>& resolution,
                         const ContentHash& features_hash, TimeSeriesType kind,
                         const ContentHash* data_hash);

  sqlite::Connection connection_;
  TimestampCache timestamp_cache_;
  bool read_only_ = false;
  bool has_supplemental_attribute_associations_ = false;
  bool has_parent_child_associations_ = false;
  bool has_store_attributes_ = false;
};

}  // namespace kestrelbay
