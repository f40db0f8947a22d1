// OpenAPI exchange throughput: export and import of 100,000 time-series
// rows, each beside the catalog's own work on the same rows in the same run
// (the listing the export reads, and the row inserts the import makes), so
// the ratio shows what the JSON work adds. One in-memory store holds the
// arrays; between runs its catalog rows (and the id counter) are wiped
// directly, so every import sees the arrays and a fresh catalog.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "openapi/exchange.hpp"
#include "store/validate.hpp"
#include "types/time_series.hpp"

using namespace kestrelbay;

namespace {

// Compares the JSON exchange with the catalog work beneath it, on one store that main fills once.
// The order of the four measurements matters: the listing and the export only read, so they run
// first, and the exported text and the listed records are kept as input for the import and insert
// runs. Those two wipe the catalog before every repeat and fill it again. Each measured lambda
// reads the clock itself and returns its seconds to best_of.
constexpr int kRows = 100'000;
constexpr int kRepeats = 3;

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

// Keeps the shortest of the repeats, which is the one least disturbed by other work. Since run
// returns its own time, it can do untimed preparation such as wipe_rows first.
template <class F>
double best_of(F&& run) {
  double best = 1e300;
  for (int i = 0; i < kRepeats; ++i) best = std::min(best, run());
  return best;
}

// Clearing sqlite_sequence, where SQLite keeps its AUTOINCREMENT counters, makes the ids start
// over, so every repeat inserts into the same state.
void wipe_rows(Store& store) {
  must(store.catalog.connection().execute_batch(
           "DELETE FROM time_series_associations; DELETE FROM feature_sets; DELETE FROM sqlite_sequence;"),
       "wipe");
}

}  // namespace

int main() {
  std::printf("cores: %u (other work on the machine may share them)\n", std::thread::hardware_concurrency());
  Store store = must(Store::create(std::nullopt, true, CompressionPolicy{}, CatalogMode::Memory), "create");
  {
    std::vector<AddItem> items;
    items.reserve(kRows);
    const Timestamp start = *Timestamp::from_civil(2024, 1, 1);
    const FeatureMap shared = {{"scenario", std::string("high")}, {"year", std::int64_t{2030}}};
    for (int i = 0; i < kRows; ++i) {
      std::vector<double> values(24);
      // Gives each row its own 24 values, so no two arrays are equal: row 2 holds 48 to 71.
      for (int k = 0; k < 24; ++k) values[k] = i * 24.0 + k;
      SingleTimeSeries s;
      s.name = "series_" + std::to_string(i % 4);
      s.initial_timestamp = start;
      s.resolution = Period::fixed_millis(3'600'000);
      s.length = 24;
      s.data = *TypedArray::from_slice(std::span<const double>(values), {24});
      s.units = "MW";
      // Owner i / 4 with name i % 4 is unique per row. Row 7 becomes owner 1, "Type7", "series_3",
      // and carries the shared features, as every fourth row does.
      items.push_back(AddItem{i / 4, "Type" + std::to_string(i % 100), OwnerCategory::Component, std::move(s),
                              i % 4 == 3 ? shared : FeatureMap{}});
    }
    must(store.add_time_series_bulk(std::move(items)), "add");
  }
  std::printf("rows: %d SingleTimeSeries with units and features, in-memory store\n", kRows);

  const ListFilter all = ListFilter{}.for_catalog();
  const double list = best_of([&] {
    const auto t = std::chrono::steady_clock::now();
    must(store.catalog.query_rows(all), "list");
    return seconds_since(t);
  });
  std::string text;
  const double exp = best_of([&] {
    const auto t = std::chrono::steady_clock::now();
    // Each repeat overwrites the text; the last one is what the import runs read.
    text = must(openapi::export_time_series_associations_openapi(store, ListFilter{}), "export");
    return seconds_since(t);
  });
  std::printf("catalog listing:          %7.3f s  %9.0f rows/s\n", list, kRows / list);
  std::printf("export (%5.1f MB of JSON): %7.3f s  %9.0f rows/s  (%.2fx the listing)\n", text.size() / 1e6, exp,
              kRows / exp, exp / list);

  // Has to be read before the first wipe_rows, which empties the tables it comes from.
  const std::vector<TimeSeriesMetadata> records = must(store.catalog.list_entries(all), "records");
  const double insert = best_of([&] {
    wipe_rows(store);
    const auto t = std::chrono::steady_clock::now();
    // Groups the inserts into one unit of work, whose commit is part of the measured time.
    WriteSavepoint savepoint = must(begin_write_savepoint(store.catalog), "savepoint");
    // New for each repeat, because the wipe has just deleted the feature sets that an earlier memo
    // was used with.
    FeatureSetMemo memo;
    for (const TimeSeriesMetadata& r : records) must(store.catalog.insert_association(r, memo), "insert");
    must(savepoint.commit(), "commit");
    return seconds_since(t);
  });
  const double imp = best_of([&] {
    wipe_rows(store);
    const auto t = std::chrono::steady_clock::now();
    const std::uint64_t n = must(openapi::import_time_series_associations_openapi(store, text), "import");
    const double s = seconds_since(t);
    // An import that reports another number of rows would make the rate meaningless, so the run
    // stops here.
    if (n != kRows) std::exit(1);
    return s;
  });
  std::printf("catalog row inserts:      %7.3f s  %9.0f rows/s\n", insert, kRows / insert);
  // Both times cover the same rows, so 1.50x means that parsing and checking the JSON adds half
  // the insert time on top.
  std::printf("import:                   %7.3f s  %9.0f rows/s  (%.2fx the inserts)\n", imp, kRows / imp,
              imp / insert);
  return 0;
}
