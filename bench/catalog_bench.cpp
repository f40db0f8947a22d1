// Catalog throughput: filing 100,000 association rows in one savepoint
// through the row writer, beside a plain prepared INSERT of the same rows into
// the same schema, and a filtered listing of 1,000 rows out of 100,000.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "metadata/catalog.hpp"

using namespace kestrelbay;

namespace {

// Times two ways of filing the same rows, then two listings of what the first one filed. main
// builds the rows once and hands the same vector to writer_run and plain_run, each with its own
// catalog file in one temporary directory, so neither run meets the other's rows. Both runs time
// themselves from savepoint to release. The listings read the catalog that writer_run filled, so
// they have to come after it. A failed step ends the process through must.
constexpr int kRows = 100'000;
constexpr int kOwnerTypes = 100;  // so one owner type selects 1,000 rows
constexpr int kListingRepeats = 20;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void must(Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds rows that differ in owner, name and hash without hashing any data. Owner i / 4 and name i
// % 4 together are unique: row 4007 is owner 1001, "series_3", "Type7".
std::vector<TimeSeriesMetadata> make_rows() {
  std::vector<TimeSeriesMetadata> rows;
  rows.reserve(kRows);
  const Timestamp start = *Timestamp::from_civil(2024, 1, 1);
  const FeatureMap shared = {{"scenario", std::string("high")}, {"year", std::int64_t{2030}}};
  for (int i = 0; i < kRows; ++i) {
    TimeSeriesMetadata m;
    m.owner_id = i / 4;
    m.owner_type = "Type" + std::to_string(i % kOwnerTypes);
    m.time_series_type = TimeSeriesType::SingleTimeSeries;
    m.name = "series_" + std::to_string(i % 4);
    m.data_hash.bytes.fill(0);
    // Spreads the row number over the first four bytes, lowest first, so each row has its own
    // hash: row 258 gives 2, 1, 0, 0 and then zeros.
    for (int b = 0; b < 4; ++b) m.data_hash.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    m.initial_timestamp = start;
    m.resolution = Period::fixed_millis(3'600'000);
    m.length = 8760;
    m.units = "MW";
    // A quarter carry one shared feature set, the rest the empty one.
    if (i % 4 == 3) m.features = shared;
    rows.push_back(std::move(m));
  }
  return rows;
}

std::filesystem::path temp_dir() {
  // mkdtemp fills in the six X characters within this buffer, so the template has to be a writable
  // string and not a literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kb_catalog_bench_XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

double writer_run(Catalog& catalog, const std::vector<TimeSeriesMetadata>& rows) {
  const auto start = std::chrono::steady_clock::now();
  // An outermost savepoint opens a transaction in SQLite, so all the inserts share one commit;
  // without it each statement would commit on its own and the commits would dominate the time.
  must(catalog.connection().execute_batch("SAVEPOINT bench;"), "savepoint");
  // One memo is passed to all inserts of the run, and its construction lies inside the timed span.
  FeatureSetMemo memo;
  for (const auto& row : rows) must(catalog.insert_association(row, memo), "insert_association");
  // The release commits the transaction, so it has to happen before the clock is read.
  must(catalog.connection().execute_batch("RELEASE bench;"), "release");
  return seconds_since(start);
}

// The same rows with one statement prepared once and every value bound
// directly; the texts and hashes are computed beforehand, so this is the cost
// of SQLite itself.
double plain_run(Catalog& catalog, const std::vector<TimeSeriesMetadata>& rows) {
  // Owns the texts and the hash that the bindings below point at. The vector is filled completely
  // before the first bind and not touched afterwards, so those pointers stay valid.
  struct Bound {
    std::string initial, resolution, element_type, shape;
    ContentHash features_hash;
  };
  std::vector<Bound> bound;
  bound.reserve(rows.size());
  for (const auto& r : rows) {
    // The values follow the member order of Bound. The optional fields are dereferenced unchecked
    // here and in the loop, which relies on make_rows setting start, resolution, length and units
    // on every row.
    bound.push_back({catalog_timestamp_text(*r.initial_timestamp), r.resolution->to_iso8601(),
                     r.element_type.to_string(), element_shape_json(r.element_shape),
                     hash_features(r.features)});
  }
  sqlite::Connection& c = catalog.connection();
  // Starts after the texts and hashes are ready, but before the savepoint and the prepare, which
  // therefore count.
  const auto start = std::chrono::steady_clock::now();
  must(c.execute_batch("SAVEPOINT bench;"), "savepoint");
  // Writes the association table alone: a row's features appear only as their hash, and the
  // feature map itself is not stored by this run.
  sqlite::Statement stmt = must(
      c.prepare("INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
                "time_series_type, name, data_hash, initial_timestamp, resolution, length, units, "
                "element_type, element_shape, features_hash) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"),
      "prepare");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto& b = bound[i];
    sqlite3_stmt* s = stmt.raw();
    sqlite3_bind_int64(s, 1, r.owner_id);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, which holds because rows and
    // bound both outlive the loop.
    sqlite3_bind_text(s, 2, r.owner_type.data(), static_cast<int>(r.owner_type.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 3, r.owner_category.code());
    sqlite3_bind_int64(s, 4, r.time_series_type.code());
    sqlite3_bind_text(s, 5, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 6, r.data_hash.bytes.data(), 32, SQLITE_STATIC);
    sqlite3_bind_text(s, 7, b.initial.data(), static_cast<int>(b.initial.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 8, b.resolution.data(), static_cast<int>(b.resolution.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 9, static_cast<std::int64_t>(*r.length));
    sqlite3_bind_text(s, 10, r.units->data(), static_cast<int>(r.units->size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 11, b.element_type.data(), static_cast<int>(b.element_type.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 12, b.shape.data(), static_cast<int>(b.shape.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 13, b.features_hash.bytes.data(), 32, SQLITE_STATIC);
    // An INSERT without a RETURNING clause yields no rows, so SQLITE_DONE is the one result that
    // means success.
    if (sqlite3_step(s) != SQLITE_DONE) {
      std::fprintf(stderr, "plain insert failed: %s\n", sqlite3_errmsg(c.raw()));
      std::exit(1);
    }
    // A stepped statement must be reset before new values can be bound. The reset keeps the old
    // bindings, but the next turn replaces all thirteen.
    sqlite3_reset(s);
  }
  // Gives up the prepared statement before the release, still within the timed span.
  stmt = sqlite::Statement();
  must(c.execute_batch("RELEASE bench;"), "release");
  return seconds_since(start);
}

}  // namespace

int main() {
  const std::filesystem::path dir = temp_dir();
  const std::vector<TimeSeriesMetadata> rows = make_rows();
  std::printf("cores: %u (other work on the machine may share them)\n",
              std::thread::hardware_concurrency());
  std::printf("rows: %d, file catalogs in WAL mode, synchronous FULL\n", kRows);

  Catalog writer = must(Catalog::open(dir / "writer.sqlite", false), "open");
  const double w = writer_run(writer, rows);
  std::printf("insert_association, one savepoint:  %8.3f s  %10.0f rows/s\n", w, kRows / w);

  Catalog plain = must(Catalog::open(dir / "plain.sqlite", false), "open");
  const double p = plain_run(plain, rows);
  // The share is the writer's rate over the plain rate, which reduces to p / w: 0.5 s plain
  // against 1.0 s through the writer prints 50%.
  std::printf("plain prepared INSERT, one savepoint: %6.3f s  %10.0f rows/s  (writer reaches %.0f%%)\n", p,
              kRows / p, 100.0 * p / w);

  ListFilter filter;
  filter.owner_type = "Type7";
  std::size_t listed = 0;
  const auto start = std::chrono::steady_clock::now();
  // Each turn builds the complete result and keeps only its size, so the time covers reading the
  // rows into memory and freeing them again.
  for (int i = 0; i < kListingRepeats; ++i) listed = must(writer.list_entries(filter), "list").size();
  const double l = seconds_since(start) / kListingRepeats;
  std::printf("list_entries of %zu rows out of %d (owner_type):  %7.2f ms  %10.0f rows/s\n", listed,
              kRows, l * 1e3, listed / l);

  // Rows of "Type7" are 7, 107, 207 and so on, which all leave remainder 3 when divided by 4, so
  // each of them carries the shared feature set that holds this scenario.
  ListFilter by_features;
  by_features.owner_type = "Type7";
  by_features.features = FeatureMap{{"scenario", std::string("high")}};
  const auto start2 = std::chrono::steady_clock::now();
  for (int i = 0; i < kListingRepeats; ++i) {
    listed = must(writer.list_entries(by_features), "list").size();
  }
  const double lf = seconds_since(start2) / kListingRepeats;
  std::printf("list_entries with a features map, %zu rows kept:  %7.2f ms\n", listed, lf * 1e3);

  // The overload with an error code does not throw, so a failed removal leaves the exit status at
  // 0.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
