/*
 * Reads rows of time_series_associations and their feature sets into a compact table. list_rows
 * runs a filter as SQL, decodes each row while the statement stands on it, and pools repeated
 * texts and values so that rows hold small indexes; a second statement then fills the feature sets
 * those indexes point at. ListedRows::record turns a row into a full record, which query_rows and
 * the listings built on it hand out. An unreadable row fails a listing unless the features match
 * would drop it, while unreadable_rows notes it and goes on.
 */
#include "metadata/row_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "metadata/catalog.hpp"
#include "metadata/catalog_instants.hpp"

namespace kestrelbay {

namespace {

using sqlite::StorageClass;

// Columns are read by position, so this list and Col must change together. The blank at the end
// lets a WHERE clause follow directly.
constexpr std::string_view kRowSelect =
    "SELECT features_hash, owner_id, owner_type, owner_category, time_series_type, name,\n"
    "       data_hash, initial_timestamp, resolution, length, horizon, interval, count,\n"
    "       timestamps_hash, units, quantity_kind, unit_system, time_reference,\n"
    "       component_field, percentiles_json, element_type, element_shape,\n"
    "       application_data, id\n"
    "FROM time_series_associations ";

// value_kind tells which of the four value columns counts. The positions 0 to 6 are written as
// plain numbers in read_feature_row and feature_set_identity, so a change of order has to reach
// both.
constexpr std::string_view kFeatureSelect =
    "SELECT fs.features_hash, fs.key, fs.value_kind, fs.value_int, fs.value_float,\n"
    "       fs.value_bool, fs.value_str\n"
    "FROM feature_sets fs\n";
// The sets of the rows a clause matches; when it matches every row, the sets
// are read whole instead, and the reader skips any set no row names: a
// subquery over every row would build a temporary index of all their hashes.
constexpr std::string_view kFeatureSetsOfRows =
    "WHERE fs.features_hash IN\n"
    "      (SELECT features_hash FROM time_series_associations ";

// Positions of the row statement.
enum Col : int {
  // Only the first position is given and the rest count up from it, so a column inserted in the
  // middle of kRowSelect needs its name at the same place here.
  kFeaturesHash = 0,
  kOwnerId,
  kOwnerType,
  kOwnerCategory,
  kTimeSeriesType,
  kName,
  kDataHash,
  kInitialTimestamp,
  kResolution,
  kLength,
  kHorizon,
  kInterval,
  kCount,
  kTimestampsHash,
  kUnits,
  kQuantityKind,
  kUnitSystem,
  kTimeReference,
  kComponentField,
  kPercentilesJson,
  kElementType,
  kElementShape,
  kApplicationData,
  kId,
};

// The columns of one row as read, before decoding: views into the
// statement's current row.
struct RawRow {
  // The views die when the statement steps on, so whatever outlives the row has to be copied or
  // interned before that.
  std::span<const std::uint8_t> features_hash;
  std::int64_t owner_id = 0;
  std::string_view owner_type;
  std::int64_t owner_category = 0;
  std::int64_t time_series_type = 0;
  std::string_view name;
  std::span<const std::uint8_t> data_hash;
  // From here an empty optional stands for a NULL column, which is different from an empty text.
  std::optional<std::string_view> initial_timestamp;
  std::optional<std::string_view> resolution;
  std::optional<std::int64_t> length;
  std::optional<std::string_view> horizon;
  std::optional<std::string_view> interval;
  std::optional<std::int64_t> count;
  std::optional<std::span<const std::uint8_t>> timestamps_hash;
  std::optional<std::string_view> units;
  std::optional<std::string_view> quantity_kind;
  std::optional<std::string_view> unit_system;
  std::optional<std::string_view> time_reference;
  std::optional<std::string_view> component_field;
  std::optional<std::string_view> percentiles_json;
  std::string_view element_type;
  std::optional<std::string_view> element_shape;
  std::optional<std::string_view> application_data;
  std::int64_t id = 0;
};

// `at` is left at the position of the column being read, for the failure.
Result<void> read_raw(const sqlite::Statement& s, RawRow& r, int& at) {
  // Set ahead of each read, because KB_TRY leaves the function at once on a failure and the caller
  // can then still tell which column it was.
  at = kFeaturesHash;
  r.features_hash = KB_TRY(s.get_blob_view(kFeaturesHash));
  at = kOwnerId;
  r.owner_id = KB_TRY(s.get_int(kOwnerId));
  at = kOwnerType;
  r.owner_type = KB_TRY(s.get_text_view(kOwnerType));
  at = kOwnerCategory;
  r.owner_category = KB_TRY(s.get_int(kOwnerCategory));
  at = kTimeSeriesType;
  r.time_series_type = KB_TRY(s.get_int(kTimeSeriesType));
  at = kName;
  r.name = KB_TRY(s.get_text_view(kName));
  at = kDataHash;
  r.data_hash = KB_TRY(s.get_blob_view(kDataHash));
  at = kInitialTimestamp;
  r.initial_timestamp = KB_TRY(s.get_opt_text_view(kInitialTimestamp));
  at = kResolution;
  r.resolution = KB_TRY(s.get_opt_text_view(kResolution));
  at = kLength;
  r.length = KB_TRY(s.get_opt_int(kLength));
  at = kHorizon;
  r.horizon = KB_TRY(s.get_opt_text_view(kHorizon));
  at = kInterval;
  r.interval = KB_TRY(s.get_opt_text_view(kInterval));
  at = kCount;
  r.count = KB_TRY(s.get_opt_int(kCount));
  at = kTimestampsHash;
  r.timestamps_hash = KB_TRY(s.get_opt_blob_view(kTimestampsHash));
  at = kUnits;
  r.units = KB_TRY(s.get_opt_text_view(kUnits));
  at = kQuantityKind;
  r.quantity_kind = KB_TRY(s.get_opt_text_view(kQuantityKind));
  at = kUnitSystem;
  r.unit_system = KB_TRY(s.get_opt_text_view(kUnitSystem));
  at = kTimeReference;
  r.time_reference = KB_TRY(s.get_opt_text_view(kTimeReference));
  at = kComponentField;
  r.component_field = KB_TRY(s.get_opt_text_view(kComponentField));
  at = kPercentilesJson;
  r.percentiles_json = KB_TRY(s.get_opt_text_view(kPercentilesJson));
  at = kElementType;
  r.element_type = KB_TRY(s.get_text_view(kElementType));
  at = kElementShape;
  r.element_shape = KB_TRY(s.get_opt_text_view(kElementShape));
  at = kApplicationData;
  r.application_data = KB_TRY(s.get_opt_text_view(kApplicationData));
  at = kId;
  r.id = KB_TRY(s.get_int(kId));
  return {};
}

// Checks the size before the memcpy, which would read past the end of a shorter blob. `index` and
// `reason` only serve the failure.
Result<ContentHash> hash_of(std::span<const std::uint8_t> blob, int index, std::string_view reason) {
  if (blob.size() != 32) return fail(sqlite::conversion_error(StorageClass::Blob, index, reason));
  ContentHash h;
  std::memcpy(h.bytes.data(), blob.data(), 32);
  return h;
}

// Counts the record holds unsigned; a negative stored count cannot be one.
Result<void> decode_count(std::optional<std::int64_t> v, int index, std::uint64_t& out, bool& present) {
  // NULL leaves `out` and `present` as they were, so the caller must pass a `present` that is
  // still false. A stored 0 sets it, which keeps "zero" apart from "not stored".
  if (!v) return {};
  if (*v < 0) {
    return fail(sqlite::conversion_error(StorageClass::Integer, index,
                                         fmt::format("negative count: {}", *v)));
  }
  out = static_cast<std::uint64_t>(*v);
  present = true;
  return {};
}

// Lets a hash go into a TextPool. The view carries its length, so zero bytes inside the hash do
// not cut it short.
std::string_view bytes_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The decoded values of one listing, each decoded once per distinct stored
// text: `keys` holds the texts, the table's pool the values in the same
// order.
struct DecodeMemo {
  // Entry i of a pool belongs to entry i of the table's vector of the same values, so neither may
  // grow without the other.
  TextPool instants;
  // Shared by resolution, horizon and interval, so a text such as "PT1H" is decoded once even when
  // it stands in several of these columns.
  TextPool periods;
  TextPool time_references;
  TextPool element_types;
  TextPool shapes;
  TextPool percentile_lists;
  // Has no decoded values beside it: its indexes become the slots of the feature sets, which are
  // sized from it once the rows are read.
  TextPool features_hashes;
};

// The index of the value of `text` in `values`, decoding it with `decode`
// (a Result<T>) when the text is new. A text that fails to decode is not
// interned, so the pools stay in step when a listing goes on past a row it
// cannot read.
template <class T, class Decode>
Result<std::uint32_t> pooled(TextPool& keys, std::vector<T>& values, std::string_view text, std::uint32_t hint,
                             Decode&& decode) {
  // Neighbouring rows often repeat a text, and one comparison with the previous row's entry then
  // saves the hash lookup. The bound check lets a hint that names no entry fall through to the
  // lookup.
  if (hint < keys.size() && keys.at(hint) == text) return hint;
  if (const std::optional<std::uint32_t> known = keys.find(text)) return *known;
  // The value goes in first and the text after it, and both land on the same index: with three of
  // each stored, the value becomes values[3] and intern returns 3.
  values.push_back(KB_TRY(decode(text)));
  return keys.intern(text);
}

// `index` only labels a failure with the column at hand; a period already decoded for another
// column is reused as it is.
Result<std::uint32_t> pooled_period(DecodeMemo& memo, ListedRows& table, std::string_view text, std::uint32_t hint,
                                    int index) {
  return pooled(memo.periods, table.periods, text, hint, [index](std::string_view t) -> Result<Period> {
    auto p = Period::parse_iso8601(t);
    if (!p) return fail(sqlite::conversion_error(StorageClass::Text, index, p.error().message()));
    return *p;
  });
}

// Decodes `r` into `row`, in the order of the checks of one row; the features
// hash names the row's slot of the feature sets until they are read. `prev`,
// the row before (or one with no entries), gives each pool lookup its hint.
Result<void> decode(const RawRow& r, const ListedRow& prev, ListedRow& row, ListedRows& table, DecodeMemo& memo,
                    int& at) {
  // Checks stop at the first failure, so the order of these blocks decides which fault of a row
  // with several is reported. A NULL column leaves the field of `row` at its default.
  at = kUnitSystem;
  if (r.unit_system) {
    auto u = unit_system_from_text(*r.unit_system);
    if (!u) {
      return fail(sqlite::conversion_error(StorageClass::Text, kUnitSystem,
                                           fmt::format("invalid unit_system: {}", *r.unit_system)));
    }
    row.unit_system = *u;
  }
  at = kTimeReference;
  if (r.time_reference) {
    // The parser's own reason is added to the stored text, since the text alone may not show what
    // is wrong with it.
    row.time_reference = KB_TRY(pooled(
        memo.time_references, table.time_references, *r.time_reference, prev.time_reference,
        [](std::string_view text) -> Result<TimeReference> {
          auto t = TimeReference::parse(text);
          if (!t) {
            return fail(sqlite::conversion_error(
                StorageClass::Text, kTimeReference,
                fmt::format("invalid time_reference: {} ({})", text, t.error().message())));
          }
          return std::move(*t);
        }));
  }
  at = kOwnerCategory;
  // The category and the kind are small codes, decoded for each row and kept in it directly rather
  // than pooled.
  auto category = OwnerCategory::from_code(r.owner_category);
  if (!category) {
    return fail(sqlite::conversion_error(
        StorageClass::Integer, kOwnerCategory,
        fmt::format("invalid owner_category code: {}", r.owner_category)));
  }
  row.owner_category = *category;
  at = kTimeSeriesType;
  auto kind = TimeSeriesType::from_code(r.time_series_type);
  if (!kind) {
    return fail(sqlite::conversion_error(
        StorageClass::Integer, kTimeSeriesType,
        fmt::format("invalid time_series_type code: {}", r.time_series_type)));
  }
  row.time_series_type = *kind;
  at = kDataHash;
  row.data_hash = KB_TRY(hash_of(r.data_hash, kDataHash, "data_hash must be 32 bytes"));
  at = kInitialTimestamp;
  if (r.initial_timestamp) {
    row.initial_timestamp = KB_TRY(pooled(memo.instants, table.instants, *r.initial_timestamp, prev.initial_timestamp,
                                          [](std::string_view text) -> Result<Timestamp> {
                                            auto t = parse_catalog_instant(text);
                                            if (!t) {
                                              return fail(sqlite::conversion_error(
                                                  StorageClass::Text, kInitialTimestamp, t.error()));
                                            }
                                            return *t;
                                          }));
  }
  at = kTimestampsHash;
  if (r.timestamps_hash) {
    row.timestamps_hash =
        KB_TRY(hash_of(*r.timestamps_hash, kTimestampsHash, "timestamps_hash must be 32 bytes"));
    // The hash has no value that means "none", so this flag is what tells a row with a timestamps
    // vector from one without.
    row.has_timestamps_hash = true;
  }
  at = kPercentilesJson;
  if (r.percentiles_json) {
    row.percentiles = KB_TRY(pooled(memo.percentile_lists, table.percentile_lists, *r.percentiles_json, prev.percentiles,
                                    [](std::string_view text) -> Result<std::vector<double>> {
                                      auto p = parse_percentiles_json(text);
                                      if (!p) {
                                        return fail(sqlite::conversion_error(StorageClass::Text,
                                                                             kPercentilesJson, p.error()));
                                      }
                                      return std::move(*p);
                                    }));
  }
  at = kElementType;
  row.element_type = KB_TRY(pooled(memo.element_types, table.element_types, r.element_type, prev.element_type,
                                    [](std::string_view text) -> Result<ElementType> {
                                      auto e = ElementType::try_parse(text);
                                      if (!e) {
                                        return fail(sqlite::conversion_error(
                                            StorageClass::Text, kElementType,
                                            fmt::format("invalid element_type: {}", text)));
                                      }
                                      return *e;
                                    }));
  at = kElementShape;
  if (r.element_shape) {
    row.element_shape = KB_TRY(pooled(memo.shapes, table.shapes, *r.element_shape, prev.element_shape,
                                      [](std::string_view text) -> Result<std::vector<std::uint64_t>> {
                                        auto shape = parse_element_shape_json(text);
                                        if (!shape) {
                                          return fail(sqlite::conversion_error(StorageClass::Text,
                                                                               kElementShape, shape.error()));
                                        }
                                        return std::move(*shape);
                                      }));
  }
  at = kResolution;
  if (r.resolution) row.resolution = KB_TRY(pooled_period(memo, table, *r.resolution, prev.resolution, kResolution));
  at = kHorizon;
  if (r.horizon) row.horizon = KB_TRY(pooled_period(memo, table, *r.horizon, prev.horizon, kHorizon));
  at = kInterval;
  if (r.interval) row.interval = KB_TRY(pooled_period(memo, table, *r.interval, prev.interval, kInterval));
  at = kFeaturesHash;
  // Checked before interning, so the pool holds only 32-byte hashes, on which read_feature_row
  // relies when it skips other rows.
  if (r.features_hash.size() != 32) {
    return fail(sqlite::conversion_error(StorageClass::Blob, kFeaturesHash, "features_hash must be 32 bytes"));
  }
  // Rows with equal hashes get the same slot and so share one feature set. This comes before the
  // two counts, so a row that fails on either still leaves its hash in the pool, which costs only
  // an unused slot.
  row.features = memo.features_hashes.intern(bytes_text(r.features_hash), prev.features);
  at = kLength;
  KB_TRY_VOID(decode_count(r.length, kLength, row.length, row.has_length));
  at = kCount;
  KB_TRY_VOID(decode_count(r.count, kCount, row.count, row.has_count));

  // Nothing below returns a failure, so the texts of a row that cannot be read do not get into
  // table.texts.
  row.id = r.id;
  row.owner_id = r.owner_id;
  row.owner_type = table.texts.intern(r.owner_type, prev.owner_type);
  row.name = table.texts.intern(r.name, prev.name);
  // NULL becomes kNoEntry while an empty text gets an entry of its own, so record can tell the two
  // apart.
  auto text = [&](const std::optional<std::string_view>& v, std::uint32_t hint) {
    return v ? table.texts.intern(*v, hint) : kNoEntry;
  };
  row.units = text(r.units, prev.units);
  row.quantity_kind = text(r.quantity_kind, prev.quantity_kind);
  row.component_field = text(r.component_field, prev.component_field);
  row.application_data = text(r.application_data, prev.application_data);
  return {};
}

// Files one feature row into the set of its hash; a row whose hash no listed
// row names is skipped unread (every listed hash is a 32-byte blob).
Result<void> read_feature_row(const sqlite::Statement& s, const TextPool& hashes,
                              std::vector<FeatureMap>& sets) {
  // A key that is not a blob cannot equal a listed hash, so such a row is passed over rather than
  // reported.
  if (s.column_class(0) != StorageClass::Blob) return {};
  // `find` rather than `intern`: a new hash here would get an index beyond the end of `sets`.
  const std::optional<std::uint32_t> slot = hashes.find(bytes_text(s.column_blob(0)));
  if (!slot) return {};
  std::string key = KB_TRY(s.get_text(1));
  const std::string_view kind = KB_TRY(s.get_text_view(2));
  FeatureValue value;
  if (kind == "int") {
    value = KB_TRY(s.get_int(3));
  } else if (kind == "float") {
    value = KB_TRY(s.get_real(4));
  } else if (kind == "bool") {
    // Any integer other than 0 counts as true.
    value = KB_TRY(s.get_int(5)) != 0;
  } else if (kind == "str") {
    value = KB_TRY(s.get_text(6));
  } else {
    return fail(sqlite::conversion_error(StorageClass::Text, 2,
                                         fmt::format("unknown feature kind: {}", kind)));
  }
  // `sets` must already have a slot for each pooled hash. If a key comes twice for one hash, the
  // value read last stays.
  sets[*slot].insert_or_assign(std::move(key), std::move(value));
  return {};
}

// Reads and decodes the statement's current row into `row`; `at` is left at
// the position of the column that failed.
Result<void> read_row(const sqlite::Statement& s, RawRow& raw, const ListedRow& prev, ListedRow& row,
                      ListedRows& table, DecodeMemo& memo, int& at) {
  // read_raw assigns each field anew, so one RawRow can serve a whole listing. Decoding starts
  // only when all the columns were read.
  KB_TRY_VOID(read_raw(s, raw, at));
  return decode(raw, prev, row, table, memo, at);
}

// "catalog row 7 ('load', owner 3)", with as much of the row's identity as
// can itself be read.
std::string row_identity(const sqlite::Statement& s) {
  std::string who = "catalog row";
  // Each column is tried by itself, and one that fails only shortens the text: with an unreadable
  // name, row 7 is just "catalog row 7". This reads the statement's current row, so it has to be
  // called before the next step.
  if (const Result<std::int64_t> id = s.get_int(kId)) who += fmt::format(" {}", *id);
  const Result<std::string_view> name = s.get_text_view(kName);
  const Result<std::int64_t> owner = s.get_int(kOwnerId);
  if (name && owner) who += fmt::format(" ('{}', owner {})", *name, *owner);
  return who;
}

// "catalog feature set {hash} (key '{key}')" of a feature statement's row.
std::string feature_set_identity(const sqlite::Statement& s) {
  std::string who = "catalog feature set";
  // The blob may have any length here, as it is only printed, two hex digits for each byte.
  if (s.column_class(0) == StorageClass::Blob) who += fmt::format(" {:02x}", fmt::join(s.column_blob(0), ""));
  if (const Result<std::string_view> key = s.get_text_view(1)) who += fmt::format(" (key '{}')", *key);
  return who;
}

// The failure's own text, without the "sqlite error: " of its display.
std::string failure_text(const CoreError& e) {
  if (const auto* sqlite = e.get_if<error::Sqlite>()) return sqlite->failure.description;
  return e.message();
}

// The failure of a listing that reaches an unreadable row: the row named,
// the reason, and the way on. It keeps its kind.
CoreError unreadable_error(const CoreError& why, const std::string& who, std::string_view advice) {
  // The text is built before the failure is copied, and only the description is replaced, so the
  // other details of the SQLite failure reach the caller. An error that is not a SQLite one comes
  // out as an integrity error.
  std::string text = fmt::format("{} cannot be read: {}{}", who, failure_text(why), advice);
  if (const auto* sqlite = why.get_if<error::Sqlite>()) {
    SqliteFailure failure = sqlite->failure;
    failure.description = std::move(text);
    return CoreError::sqlite(std::move(failure));
  }
  return CoreError::integrity(std::move(text));
}

// Starts with a semicolon because it is set directly after the reason, with nothing between. A
// failing feature set gets no advice, as this speaks of rows.
constexpr std::string_view kUnreadableRowAdvice =
    "; a listing that does not reach it still works, remove_by_ids removes it, and verify_integrity lists every "
    "row a listing cannot read";

// Gives each NaN the same bits, so that a NaN in a filter finds a stored NaN, which == would not.
// The price of comparing bits is that 0.0 and -0.0 differ.
std::uint64_t canonical_bits(double d) {
  return std::isnan(d) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(d);
}

// Kinds are compared first, so the integer 1 does not match the float 1.0. Floats then go by
// canonical bits and the other kinds by ==.
bool same_feature(const FeatureValue& a, const FeatureValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == FeatureValue::Kind::Float) {
    return canonical_bits(*a.get_if<double>()) == canonical_bits(*b.get_if<double>());
  }
  return a == b;
}

// One JSON value with blanks around its tokens; anything after it is refused.
nlohmann::json parse_json(std::string_view text) { return nlohmann::json::parse(text); }

}  // namespace

// Linear probing: gives the slot that holds `text`, or the empty slot where it would go. The mask
// works only for a power of two, and the probe ends only because some slot is empty; with no slots
// at all the subtraction would wrap, so callers rule that out first.
std::size_t TextPool::slot_of(std::string_view text) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(text) & mask;
  while (slots_[slot] != kEmpty && at(slots_[slot]) != text) slot = (slot + 1) & mask;
  return slot;
}

// Only the slots are filed again. The bytes and spans stay where they are, so indexes already
// handed out keep their meaning.
void TextPool::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  // Starting at 16 and doubling keeps the size a power of two, as slot_of needs. 16 slots take
  // eight texts, and the ninth makes it 32, because 2 * 9 is more than 16.
  slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
  for (const std::uint32_t index : old) {
    if (index != kEmpty) slots_[slot_of(at(index))] = index;
  }
}

// Returns the index of `text`, adding it if new. Indexes count up from 0 in the order texts first
// appear and do not change, which is what lets `pooled` keep a vector of values beside the pool.
std::uint32_t TextPool::intern(std::string_view text) {
  // At most half full, so that a probe ends soon.
  if (2 * (spans_.size() + 1) > slots_.size()) grow();
  // Looked up after any growth, because growing moves the entries to other slots.
  const std::size_t slot = slot_of(text);
  if (slots_[slot] != kEmpty) return slots_[slot];
  const auto index = static_cast<std::uint32_t>(spans_.size());
  // Offsets, not pointers, since bytes_ may move as it grows. After "load" and "wind" it holds
  // "loadwind", with the spans (0, 4) and (4, 4).
  spans_.emplace_back(bytes_.size(), text.size());
  bytes_.append(text);
  slots_[slot] = index;
  return index;
}

std::optional<std::uint32_t> TextPool::find(std::string_view text) const {
  // Needed before slot_of, whose mask makes no sense for a pool that has no slots yet.
  if (slots_.empty()) return std::nullopt;
  const std::size_t slot = slot_of(text);
  if (slots_[slot] == kEmpty) return std::nullopt;
  return slots_[slot];
}

// A subset test: the row may have further features, so a wanted region "north" matches a set of
// region "north" and year 2030. An empty `wanted` matches any row.
bool features_match(const FeatureMap& wanted, const FeatureMap& row) {
  for (const auto& [key, value] : wanted) {
    auto it = row.find(key);
    if (it == row.end() || !same_feature(value, it->second)) return false;
  }
  return true;
}

// Reads a JSON array of numbers, and hands back the parser's exceptions as texts so that callers
// see a single way of failing. "[10, null, 90.5]" gives 10.0, NaN and 90.5.
std::expected<std::vector<double>, std::string> parse_percentiles_json(std::string_view text) {
  try {
    const nlohmann::json j = parse_json(text);
    if (!j.is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence", j.type_name()));
    }
    std::vector<double> out;
    out.reserve(j.size());
    for (const auto& v : j) {
      if (v.is_null()) {
        // JSON has no spelling for NaN, so null stands for it.
        out.push_back(std::numeric_limits<double>::quiet_NaN());
      } else if (v.is_number()) {
        out.push_back(v.get<double>());
      } else {
        return std::unexpected(fmt::format("invalid type: {}, expected f64", v.type_name()));
      }
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Accepts only an array of non-negative integers: "[2, 3]" gives 2 and 3, while "[-1]" and "[2.0]"
// are refused with a reason.
std::expected<std::vector<std::uint64_t>, std::string> parse_element_shape_json(std::string_view text) {
  // The shape of every scalar series, spelled as the writer spells it.
  if (text == "[]") return std::vector<std::uint64_t>();
  try {
    const nlohmann::json j = parse_json(text);
    if (!j.is_array()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a sequence", j.type_name()));
    }
    std::vector<std::uint64_t> out;
    out.reserve(j.size());
    for (const auto& v : j) {
      // Must be tested before is_number_integer, which is true for unsigned numbers too. The JSON
      // library keeps a number without a minus sign as unsigned, so the next branch is left with
      // those that have one.
      if (v.is_number_unsigned()) {
        out.push_back(v.get<std::uint64_t>());
      } else if (v.is_number_integer()) {
        return std::unexpected(
            fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
      } else if (v.is_number_float()) {
        // An integer too large for 64 bits also arrives here, because the library falls back to a
        // double for it.
        return std::unexpected(fmt::format("invalid type: floating point `{}`, expected u64",
                                           v.get<double>()));
      } else {
        return std::unexpected(fmt::format("invalid type: {}, expected u64", v.type_name()));
      }
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Works in a fixed order: rows, then their timestamps hashes, then the feature sets, then the
// features match. The sets can be read only after the rows, whose hashes decide the slots, and the
// match only after the sets.
Result<ListedRows> Catalog::list_rows(const ListFilter& filter) {
  const WhereClause where = filter.to_where_clause();

  // Rows are decoded straight into the table; those the features match
  // drops are closed up afterwards.
  ListedRows table;
  DecodeMemo memo;
  // A row that cannot be read fails the listing, unless the features match
  // would have dropped it anyway: it stands where the filter's other
  // criteria put it, and those are matched in the statement.
  const bool by_features = filter.features && !filter.features->empty();
  // A failure put off until the feature sets are known. An empty `features` means that the row's
  // hash could not be read either, so no match can excuse it.
  struct UnreadableRow {
    CoreError failure;
    std::optional<std::uint32_t> features;
  };
  std::vector<UnreadableRow> unreadable;
  // Taken before the first statement and kept to the end, because the rows and the feature sets
  // come from separate statements that must describe the same state.
  const sqlite::HeldMutex held(connection_.raw());
  // A listing of every row knows its size from one cheap count, and the
  // table is then made once rather than grown and copied.
  if (where.matches_every_row()) {
    sqlite::Statement count = KB_TRY(connection_.prepare_cached("SELECT COUNT(*) FROM time_series_associations"));
    KB_TRY_VOID(count.step_row());
    const std::int64_t rows = KB_TRY(count.get_int(0));
    // This only sets the capacity, so the listing does not depend on the count being exact.
    if (rows > 0) table.rows.reserve(static_cast<std::size_t>(rows));
  }
  {
    sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(std::string(kRowSelect) + where.text));
    KB_TRY_VOID(stmt.bind_all(where.params));
    RawRow raw;
    ListedRow prev;
    // These fields hold an entry in each decoded row; they are set to kNoEntry here so that the
    // first row does not get entry 0 as a false hint.
    prev.owner_type = prev.name = prev.element_type = prev.features = kNoEntry;
    int at = 0;
    while (KB_TRY(stmt.step())) {
      // Built in place and popped again on failure, so no half-decoded row stays in the table.
      // Values it had pooled by then remain, without a row that uses them.
      ListedRow& row = table.rows.emplace_back();
      if (auto ok = read_row(stmt, raw, prev, row, table, memo, at); !ok) {
        table.rows.pop_back();
        CoreError failure = unreadable_error(ok.error(), row_identity(stmt), kUnreadableRowAdvice);
        // Without a features match nothing can drop the row later, so the listing fails here.
        if (!by_features) return fail(std::move(failure));
        // Whether the features match would drop it is known once the sets
        // are read; a row whose features hash cannot be read fails anyway.
        std::optional<std::uint32_t> features;
        if (stmt.column_class(kFeaturesHash) == StorageClass::Blob && stmt.column_blob(kFeaturesHash).size() == 32) {
          // `intern` and not `find`, since the row may have failed before decode came to its
          // features hash, and the set is read only if the hash has a slot.
          features = memo.features_hashes.intern(bytes_text(stmt.column_blob(kFeaturesHash)));
        }
        unreadable.push_back(UnreadableRow{std::move(failure), features});
        continue;
      }
      // A copy, because a reference into table.rows would dangle once the vector grows. A row that
      // failed does not become `prev`, as its indexes may be incomplete.
      prev = row;
    }
  }

  // The store loads the vectors of every matched row, also those the
  // features match drops below; a vector it lacks is only an error for a row
  // that survives.
  for (const ListedRow& row : table.rows) {
    if (row.has_timestamps_hash) table.row_timestamps.push_back(row.timestamps_hash);
  }

  // One slot for each pooled hash, so this has to follow the last intern. A hash for which no
  // feature rows are found keeps an empty map, which is how a series without features looks.
  table.feature_sets.resize(memo.features_hashes.size());
  {
    const bool every_row = where.matches_every_row();
    std::string sql(kFeatureSelect);
    // The bracket closes the IN subquery that kFeatureSetsOfRows opens. The clause is the one the
    // rows were chosen with, so the same parameters are bound again.
    if (!every_row) sql.append(kFeatureSetsOfRows).append(where.text).append(")");
    sqlite::Statement stmt = KB_TRY(connection_.prepare_cached(sql));
    KB_TRY_VOID(stmt.bind_all(where.params));
    while (KB_TRY(stmt.step())) {
      // Not put off as a row's failure is: a set that cannot be read cannot be matched either.
      if (auto ok = read_feature_row(stmt, memo.features_hashes, table.feature_sets); !ok) {
        return fail(unreadable_error(ok.error(), feature_set_identity(stmt), ""));
      }
    }
  }

  if (by_features) {
    // Matched once for each set, not for each row: a thousand rows over three sets need three
    // matches.
    std::vector<bool> matches(table.feature_sets.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
      matches[i] = features_match(*filter.features, table.feature_sets[i]);
    }
    // Goes in the order the rows were read, so the first unreadable row that the match would keep
    // is the one reported; the others are forgiven.
    for (UnreadableRow& row : unreadable) {
      if (!row.features || matches[*row.features]) return fail(std::move(row.failure));
    }
    // Keeps the order of the remaining rows. The pools are not trimmed, so they may hold entries
    // that no row uses any more.
    std::erase_if(table.rows, [&](const ListedRow& row) { return !matches[row.features]; });
  }
  return table;
}

// Copies everything out of the table, so the record can outlive it. `index` is a position in
// `rows`, not a catalog id, and it is not checked.
TimeSeriesMetadata ListedRows::record(std::size_t index) const {
  const ListedRow& r = rows[index];
  TimeSeriesMetadata m;
  m.id = r.id;
  m.owner_id = r.owner_id;
  // Needs no test for kNoEntry, because decode interns an owner type and a name for each row it
  // accepts.
  m.owner_type = std::string(texts.at(r.owner_type));
  m.owner_category = r.owner_category;
  m.time_series_type = r.time_series_type;
  m.name = std::string(texts.at(r.name));
  m.data_hash = r.data_hash;
  // kNoEntry is no valid index into a pool, so each optional column is tested before it is looked
  // up.
  if (r.initial_timestamp != kNoEntry) m.initial_timestamp = instants[r.initial_timestamp];
  if (r.resolution != kNoEntry) m.resolution = periods[r.resolution];
  if (r.has_length) m.length = r.length;
  if (r.horizon != kNoEntry) m.horizon = periods[r.horizon];
  if (r.interval != kNoEntry) m.interval = periods[r.interval];
  if (r.has_count) m.count = r.count;
  auto text = [&](std::uint32_t i) {
    return i == kNoEntry ? std::optional<std::string>() : std::optional<std::string>(texts.at(i));
  };
  m.units = text(r.units);
  m.quantity_kind = text(r.quantity_kind);
  m.unit_system = r.unit_system;
  if (r.time_reference != kNoEntry) m.time_reference = time_references[r.time_reference];
  m.component_field = text(r.component_field);
  if (r.percentiles != kNoEntry) m.percentiles = percentile_lists[r.percentiles];
  m.element_type = element_types[r.element_type];
  if (r.element_shape != kNoEntry) m.element_shape = shapes[r.element_shape];
  m.application_data = text(r.application_data);
  // Copied rather than moved, since other rows may share the set.
  m.features = feature_sets[r.features];
  return m;
}

// Describes each row or feature set that a listing could not read, and fails only when SQLite
// itself does. It uses the same read_row and read_feature_row as list_rows, so both agree on what
// is readable.
Result<std::vector<std::string>> Catalog::unreadable_rows() {
  std::vector<std::string> findings;
  // Here only for the pools that decode writes to; its `rows` stay empty.
  ListedRows table;
  DecodeMemo memo;
  const sqlite::HeldMutex held(connection_.raw());
  {
    sqlite::Statement stmt = KB_TRY(connection_.prepare(kRowSelect));
    RawRow raw;
    ListedRow prev;
    prev.owner_type = prev.name = prev.element_type = prev.features = kNoEntry;
    ListedRow row;
    int at = 0;
    while (KB_TRY(stmt.step())) {
      // decode leaves the fields of NULL columns alone, so without this reset values of an earlier
      // row would show through.
      row = ListedRow();
      if (auto ok = read_row(stmt, raw, prev, row, table, memo, at); !ok) {
        // The scans of the arrays and of the timestamp vectors report these.
        if (at == kDataHash || at == kTimestampsHash || at == kElementType) continue;
        findings.push_back(fmt::format("{} cannot be read: {}", row_identity(stmt), failure_text(ok.error())));
        continue;
      }
      prev = row;
    }
  }
  // The sets are filled only because read_feature_row decodes into them; what counts is whether it
  // fails, and the maps are then dropped.
  std::vector<FeatureMap> sets(memo.features_hashes.size());
  sqlite::Statement stmt = KB_TRY(connection_.prepare(kFeatureSelect));
  while (KB_TRY(stmt.step())) {
    // One finding for each bad feature row, as the scan goes on where list_rows would stop.
    if (auto ok = read_feature_row(stmt, memo.features_hashes, sets); !ok) {
      findings.push_back(
          fmt::format("{} cannot be read: {}", feature_set_identity(stmt), failure_text(ok.error())));
    }
  }
  return findings;
}

// Expands the table into full records and gathers each timestamps hash once, in order of first
// appearance: rows with the hashes A, B, A give A, B.
Result<QueryResult> Catalog::query_rows(const ListFilter& filter) {
  ListedRows table = KB_TRY(list_rows(filter));
  QueryResult result;
  result.entries.reserve(table.rows.size());
  std::unordered_set<ContentHash> seen;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const ListedRow& row = table.rows[i];
    RowEntry& entry = result.entries.emplace_back();
    entry.metadata = table.record(i);
    entry.id = row.id;
    if (row.has_timestamps_hash) {
      entry.timestamps_hash = row.timestamps_hash;
      // `second` is true only when the hash was not yet in the set, so a repeated one is not added
      // again.
      if (seen.insert(row.timestamps_hash).second) result.distinct_timestamps.push_back(row.timestamps_hash);
    }
  }
  // Still has repeats, and also the hashes of rows the features match dropped, so it does not line
  // up with `entries` by index.
  result.row_timestamps = std::move(table.row_timestamps);
  return result;
}

Result<std::vector<TimeSeriesMetadata>> Catalog::list_entries(const ListFilter& filter) {
  QueryResult result = KB_TRY(query_rows(filter));
  std::vector<TimeSeriesMetadata> out;
  out.reserve(result.entries.size());
  for (RowEntry& e : result.entries) out.push_back(std::move(e.metadata));
  return out;
}

// The hashes come only from rows that are in `records`, each one once, so a vector shared by
// several series need be loaded only once.
Result<ReaderRows> Catalog::list_for_reader(const ListFilter& filter) {
  QueryResult result = KB_TRY(query_rows(filter));
  ReaderRows out;
  out.records.reserve(result.entries.size());
  for (RowEntry& e : result.entries) out.records.push_back(std::move(e.metadata));
  out.timestamps_hashes = std::move(result.distinct_timestamps);
  return out;
}

// An id that no row has gives an empty optional, while a row that exists but cannot be read is an
// error.
Result<std::optional<TimeSeriesMetadata>> Catalog::get_by_id(std::int64_t id) {
  std::vector<TimeSeriesMetadata> rows = KB_TRY(list_entries(id_filter(id)));
  if (rows.empty()) return std::optional<TimeSeriesMetadata>();
  return std::optional<TimeSeriesMetadata>(std::move(rows.back()));
}

// The other criteria keep their defaults. With no features set, list_rows reports an unreadable
// row at once instead of putting the failure off.
ListFilter id_filter(std::int64_t id) {
  ListFilter filter;
  filter.ids = std::vector<std::int64_t>{id};
  return filter;
}

}  // namespace kestrelbay
