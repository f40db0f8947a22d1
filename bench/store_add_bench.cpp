// Adding series in bulk: 10,000 distinct hourly f64 series of one year
// (8,760 values each) into a new file store, by one bulk call, by one bulk
// call inside a transaction and by one call per series; beside the floor of
// the same work done plainly (SHA-256 of every array, one HDF5 write of the
// same bytes, one prepared SQLite INSERT per row in one transaction). Then
// reads by id. Prints seconds, MB/s of payload and time per series.
// Then what undoing costs beside what writing cost: the rollback of a
// transaction whose blocks spilled into the array file (past a 4 MiB write
// budget, and past the default one), and the commit of a transaction that
// removes every committed series, whose frees rewrite their datasets.
#include <hdf5.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hash/content_hash.hpp"
#include "store/add.hpp"
#include "store/read.hpp"
#include "bench_support.hpp"
#include "store/store.hpp"

namespace kb = kestrelbay;
namespace fs = std::filesystem;
using kb::bench::must;
using kb::bench::seconds_since;
using kb::bench::TempDir;

namespace {

constexpr std::size_t kSeries = 10'000;
constexpr std::size_t kSteps = 8'760;
// Size of the raw values in decimal megabytes: 10,000 x 8,760 x 8 bytes / 1e6 = 700.8. The MB/s
// figures divide this constant, so they describe uncompressed payload and hold only for runs that
// cover all kSeries series.
constexpr double kPayloadMb = double(kSeries) * kSteps * sizeof(double) / 1e6;

// Distinct, smooth-ish values: a daily and a yearly cycle, shifted per series.
std::vector<kb::TypedArray> make_arrays() {
  std::vector<kb::TypedArray> out;
  out.reserve(kSeries);
  std::vector<double> v(kSteps);
  for (std::size_t i = 0; i < kSeries; ++i) {
    for (std::size_t t = 0; t < kSteps; ++t) {
      v[t] = 100.0 + 40.0 * std::sin(double(t) * 2 * M_PI / 24 + double(i)) +
             20.0 * std::sin(double(t) * 2 * M_PI / kSteps) + double(i) * 1e-3;
    }
    out.push_back(kb::TypedArray::from_slice<double>(v, {kSteps}).value());
  }
  return out;
}

// Name, start and resolution are the same for all series, so the owner id set in make_items is
// what tells the rows apart.
kb::SingleTimeSeries series_of(const kb::TypedArray& data) {
  kb::SingleTimeSeries s;
  s.name = "load";
  s.initial_timestamp = *kb::Timestamp::from_civil(2030, 1, 1);
  s.resolution = kb::Period::fixed_millis(3'600'000);
  s.length = kSteps;
  s.data = data;
  s.units = "MW";
  return s;
}

// Reads arrays[0] to arrays[kSeries - 1], so `arrays` must hold at least kSeries entries. Callers
// that want fewer series cut the returned list down. The adds consume the items, so each measured
// store gets a fresh list.
std::vector<kb::AddItem> make_items(const std::vector<kb::TypedArray>& arrays) {
  std::vector<kb::AddItem> items;
  items.reserve(kSeries);
  for (std::size_t i = 0; i < kSeries; ++i) {
    items.push_back(kb::AddItem{static_cast<std::int64_t>(i), "Load", kb::OwnerCategory::Component,
                                series_of(arrays[i]), {}});
  }
  return items;
}

kb::Store new_store(const fs::path& path, kb::CompressionPolicy compression) {
  return must(kb::Store::create(path, false, compression, kb::CatalogMode::Attached));
}

// ---- The floor ----

void check_h5(herr_t status, const char* what) {
  // HDF5 reports failure as a negative value, for status codes and for identifiers alike, which is
  // why this check is also used on the results of create calls.
  if (status < 0) throw std::runtime_error(std::string("hdf5: ") + what);
}

// Writes the arrays as one kSeries x kSteps dataset and returns the seconds from creating the file
// to closing it. H5F_ACC_EXCL makes the create fail if the path exists, so each call needs a path
// of its own.
double plain_hdf5_write(const fs::path& path, const std::vector<kb::TypedArray>& arrays,
                        kb::CompressionPolicy compression) {
  const auto start = std::chrono::steady_clock::now();
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  check_h5(file, "create");
  const hsize_t dims[2] = {kSeries, kSteps};
  hid_t space = H5Screate_simple(2, dims, nullptr);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  // HDF5 filters need a chunked layout, so the chunk shape is set before them. Without compression
  // the dataset keeps the default contiguous layout.
  if (compression.kind != kb::CompressionPolicy::kNone) {
    // One chunk holds 100 whole series, 100 x 8,760 x 8 bytes or about 7 MB. A block of 1,000
    // series covers exactly ten chunks, so no chunk is compressed, then read back and compressed
    // again for a later block.
    const hsize_t chunk[2] = {100, kSteps};
    check_h5(H5Pset_chunk(dcpl, 2, chunk), "chunk");
    // Filters run in the order they are added. Shuffle has to come before deflate, so that deflate
    // sees the regrouped bytes of the doubles.
    if (compression.kind == kb::CompressionPolicy::kDeflateShuffle) check_h5(H5Pset_shuffle(dcpl), "shuffle");
    check_h5(H5Pset_deflate(dcpl, compression.level), "deflate");
  }
  hid_t dset = H5Dcreate2(file, "values", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  check_h5(dset, "dataset");
  // In blocks of 1,000 series, as a writer with bounded memory would.
  std::vector<double> block(1000 * kSteps);
  // Both loops count in steps of 1,000, so kSeries has to be a multiple of 1,000. Otherwise the
  // last block would read past the end of `arrays`.
  for (std::size_t first = 0; first < kSeries; first += 1000) {
    for (std::size_t k = 0; k < 1000; ++k) {
      std::memcpy(block.data() + k * kSteps, arrays[first + k].bytes().data(), kSteps * 8);
    }
    // Selects rows first to first + 999 in the file. The memory space below has the same 1,000 x
    // kSteps shape, so the packed block maps onto the selection row by row.
    const hsize_t offset[2] = {first, 0};
    const hsize_t count[2] = {1000, kSteps};
    hid_t file_space = H5Dget_space(dset);
    check_h5(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, offset, nullptr, count, nullptr), "select");
    hid_t mem_space = H5Screate_simple(2, count, nullptr);
    check_h5(H5Dwrite(dset, H5T_NATIVE_DOUBLE, mem_space, file_space, H5P_DEFAULT, block.data()), "write");
    H5Sclose(mem_space);
    H5Sclose(file_space);
  }
  H5Dclose(dset);
  H5Pclose(dcpl);
  H5Sclose(space);
  // The flush happens while the file is still open and the clock is running, so data still held in
  // HDF5's buffers counts towards the time.
  check_h5(H5Fflush(file, H5F_SCOPE_GLOBAL), "flush");
  H5Fclose(file);
  return seconds_since(start);
}

double plain_hashing(const std::vector<kb::TypedArray>& arrays) {
  const auto start = std::chrono::steady_clock::now();
  // Folding one byte of each digest into `sink`, and testing it afterwards, gives the hashes a
  // visible use, so the loop cannot be dropped as dead work. The blank line printed for 0xff has
  // no other meaning.
  std::uint8_t sink = 0;
  for (const kb::TypedArray& a : arrays) sink ^= kb::hash_typed_array(a).bytes[0];
  if (sink == 0xff) std::puts("");
  return seconds_since(start);
}

void check_sqlite(int rc, sqlite3* db) {
  // Accepts the three success codes, because both sqlite3_exec and sqlite3_step results pass
  // through here: step answers DONE or ROW rather than OK. The message is read from the
  // connection, so the check must run before another call on `db` replaces it.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
}

// Times the whole life of a small database: open, schema, kSeries inserts in one transaction,
// commit and close. The table must be created before the INSERT is prepared, since preparing
// resolves the table and its columns.
double plain_sqlite_inserts(const fs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open(path.c_str(), &db), db);
  check_sqlite(sqlite3_exec(db,
                            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                            "CREATE TABLE rows (id INTEGER PRIMARY KEY AUTOINCREMENT, owner_id "
                            "INTEGER NOT NULL, owner_type TEXT NOT NULL, owner_category INTEGER "
                            "NOT NULL, time_series_type INTEGER NOT NULL, name TEXT NOT NULL, "
                            "data_hash BLOB NOT NULL, initial_timestamp TEXT, resolution TEXT, "
                            "length INTEGER, units TEXT, element_type TEXT NOT NULL, "
                            "element_shape TEXT NOT NULL, features_hash BLOB NOT NULL);"
                            "CREATE UNIQUE INDEX uq ON rows (owner_id, owner_category, "
                            "time_series_type, name, resolution, features_hash);",
                            nullptr, nullptr, nullptr),
               db);
  // With synchronous=FULL each commit syncs the log. Without this BEGIN each insert would commit
  // by itself, and the floor would measure 10,000 syncs instead of one.
  check_sqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* stmt = nullptr;
  check_sqlite(sqlite3_prepare_v2(db,
                                  "INSERT INTO rows (owner_id, owner_type, owner_category, "
                                  "time_series_type, name, data_hash, initial_timestamp, "
                                  "resolution, length, units, element_type, element_shape, "
                                  "features_hash) VALUES (?1, 'Load', 0, 0, 'load', ?2, "
                                  "'2030-01-01T00:00:00+00:00', 'PT1H', 8760, 'MW', 'f64', "
                                  "'[]', ?3)",
                                  -1, &stmt, nullptr),
               db);
  std::uint8_t hash[32] = {};
  for (std::size_t i = 0; i < kSeries; ++i) {
    // Writes the loop index over the first bytes of the buffer, which gives each row its own
    // data_hash without hashing anything; the digests are already timed by plain_hashing. The
    // unique index is satisfied by owner_id, which is also the index.
    std::memcpy(hash, &i, sizeof i);
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_TRANSIENT makes SQLite take its own copy, since `hash` is overwritten on the next
    // pass.
    sqlite3_bind_blob(stmt, 2, hash, 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 3, hash + 8, 24, SQLITE_TRANSIENT);
    check_sqlite(sqlite3_step(stmt), db);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(stmt);
  }
  // The statement is finalized before the close, because sqlite3_close refuses a connection that
  // still has prepared statements.
  sqlite3_finalize(stmt);
  check_sqlite(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return seconds_since(start);
}

// A `floor` of 0 means no comparison and leaves the ratio out. For example, 2.0 s against a floor
// of 1.6 s prints 350.4 MB/s and 1.25x floor.
void report(const std::string& label, double seconds, double floor = 0) {
  std::string ratio = floor > 0 ? fmt::format("  {:.2f}x floor", seconds / floor) : "";
  std::printf("  %-44s %8.2f s  %8.1f MB/s%s\n", label.c_str(), seconds, kPayloadMb / seconds,
              ratio.c_str());
}

// Measures the floor first, then three fresh stores fed with the same arrays. Each store lives in
// its own block, so it is destroyed before the next one is timed, and `dir` is declared ahead of
// them so that it outlives them all.
void run_adds(kb::CompressionPolicy compression, const char* name,
              const std::vector<kb::TypedArray>& arrays) {
  std::printf("compression %s, payload %.1f MB (%zu series x %zu f64 steps)\n", name, kPayloadMb,
              kSeries, kSteps);
  TempDir dir("kb_add_bench");
  const double hashing = plain_hashing(arrays);
  const double h5 = plain_hdf5_write(dir / "plain.h5", arrays, compression);
  const double sql = plain_sqlite_inserts(dir / "plain.sqlite");
  // The three parts run one after another and are summed, so a store that overlaps hashing,
  // compression and writing can come in below 1.00x.
  const double floor = hashing + h5 + sql;
  std::printf("  floor: sha-256 %.2f s + plain hdf5 write %.2f s + %zu prepared inserts %.2f s\n",
              hashing, h5, kSeries, sql);
  report("floor (sum)", floor);

  std::vector<std::int64_t> ids;
  {
    kb::Store store = new_store(dir / "bulk.h5", compression);
    // The items are built before the clock starts, so copying the input is not charged to the add.
    std::vector<kb::AddItem> items = make_items(arrays);
    const auto start = std::chrono::steady_clock::now();
    ids = must(store.add_time_series_bulk(std::move(items)));
    report("add_time_series_bulk", seconds_since(start), floor);

    // Reads by id from the bulk store, each phase bounded in time: when a
    // read is slow the batch is shortened and the size used is printed.
    std::mt19937 rng(7);
    int single_reads = 0;
    auto read_start = std::chrono::steady_clock::now();
    // Makes at least 3 reads and at most 200, and stops between those once 10 seconds have passed.
    while (single_reads < 200 && (single_reads < 3 || seconds_since(read_start) < 10)) {
      must(store.read_by_id(ids[rng() % ids.size()], {}));
      ++single_reads;
    }
    const double per_single = seconds_since(read_start) / single_reads;
    std::size_t batch = 1000;
    // Shortens the batch when 1,000 reads at the measured pace would take over 60 seconds. At 0.1
    // s per read the batch becomes 600; at 10 s it would be 6 and is raised to 10.
    if (per_single * 1000 > 60) batch = std::max<std::size_t>(10, std::size_t(60 / per_single));
    std::vector<std::int64_t> chosen;
    // Ids are drawn with replacement, so a batch can name the same series more than once.
    for (std::size_t k = 0; k < batch; ++k) chosen.push_back(ids[rng() % ids.size()]);
    read_start = std::chrono::steady_clock::now();
    const auto values = must(store.read_by_ids(chosen, {}));
    const double per_batch = seconds_since(read_start) / double(batch);
    // The backend's share of a single read.
    const auto row = *must(store.catalog.get_by_id(ids[rng() % ids.size()]));
    read_start = std::chrono::steady_clock::now();
    must(store.backend->get_array(row.data_hash, kb::Dtype::F64));
    const double backend_single = seconds_since(read_start);
    std::printf("  read_by_id of one packed series: %.1f us per series (%d random reads; the "
                "backend's get_array alone: %.1f us)\n",
                per_single * 1e6, single_reads, backend_single * 1e6);
    std::printf("  read_by_ids of %zu random ids%s: %.1f us per series\n", batch,
                batch < 1000 ? " (shortened from 1,000: reads are slow)" : "", per_batch * 1e6);
  }
  {
    kb::Store store = new_store(dir / "txn.h5", compression);
    std::vector<kb::AddItem> items = make_items(arrays);
    const auto start = std::chrono::steady_clock::now();
    // The clock covers begin and commit too, so work put off until the commit is still counted.
    must(store.begin_transaction());
    must(store.add_time_series_bulk(std::move(items)));
    must(store.commit_transaction());
    report("add_time_series_bulk inside one transaction", seconds_since(start), floor);
  }
  {
    kb::Store store = new_store(dir / "single.h5", compression);
    std::vector<kb::AddItem> items = make_items(arrays);
    // Stops after kPerCallBudget seconds and extrapolates from the calls
    // made, so a slow path still reports in bounded time.
    constexpr double kPerCallBudget = 30;
    const auto start = std::chrono::steady_clock::now();
    std::size_t done = 0;
    for (kb::AddItem& item : items) {
      must(store.add_time_series(item.owner_id, item.owner_type, item.owner_category,
                                 std::move(item.time_series), {}));
      ++done;
      // The budget is checked after a call returns, so at least one call is made and the divisions
      // by `done` below are defined. The last call may overrun the budget.
      if (seconds_since(start) > kPerCallBudget) break;
    }
    const double elapsed = seconds_since(start);
    if (done == kSeries) {
      report("add_time_series, one call per series", elapsed, floor);
    } else {
      // Scales the mean call time up to all series: 3,000 calls in 30 s are 10 ms each, so 10,000
      // would take about 100 s, or 7.01 MB/s.
      std::printf("  add_time_series, one call per series: %zu calls in %.1f s (%.1f ms per call); "
                  "10,000 calls would take about %.0f s (%.2f MB/s)\n",
                  done, elapsed, elapsed / double(done) * 1e3, elapsed / double(done) * kSeries,
                  kPayloadMb / (elapsed / double(done) * kSeries));
    }
  }
}

// Adds the first `n` series inside a transaction under a write budget, then
// rolls the transaction back; prints both times.
void rollback_after_spill(kb::CompressionPolicy compression, const std::vector<kb::TypedArray>& arrays,
                          std::size_t n, std::optional<std::uint64_t> budget) {
  TempDir dir("kb_rollback_bench");
  kb::Store store = new_store(dir / "rollback.h5", compression);
  if (budget) must(store.backend->set_write_buffer_bytes(*budget));
  std::vector<kb::AddItem> items = make_items(arrays);
  items.resize(n);
  // One committed series, so that the rollback has a store to leave as it was.
  must(store.add_time_series_bulk({items.back()}));
  items.pop_back();
  must(store.begin_transaction());
  auto start = std::chrono::steady_clock::now();
  must(store.add_time_series_bulk(std::move(items)));
  const double add = seconds_since(start);
  start = std::chrono::steady_clock::now();
  must(store.rollback_transaction());
  const double rollback = seconds_since(start);
  const std::string label =
      budget ? fmt::format("{} MiB budget", *budget >> 20) : std::string("default budget");
  std::printf("  %5zu series in a transaction (%s): add %.3f s, rollback %.3f s (%.2fx the add)\n",
              n - 1, label.c_str(), add, rollback, rollback / add);
}

// Commits a transaction that removes every one of the series added before.
void commit_of_removals(kb::CompressionPolicy compression, const std::vector<kb::TypedArray>& arrays) {
  TempDir dir("kb_rollback_bench");
  kb::Store store = new_store(dir / "frees.h5", compression);
  auto start = std::chrono::steady_clock::now();
  const std::vector<std::int64_t> ids = must(store.add_time_series_bulk(make_items(arrays)));
  const double add = seconds_since(start);
  start = std::chrono::steady_clock::now();
  must(store.begin_transaction());
  must(store.remove_by_ids(ids));
  must(store.commit_transaction());
  const double removal = seconds_since(start);
  std::printf("  %5zu series added in bulk %.3f s; a transaction removing them all commits in %.3f s "
              "(%.2fx the add)\n",
              ids.size(), add, removal, removal / add);
}

void run_undoing(kb::CompressionPolicy compression, const char* name,
                 const std::vector<kb::TypedArray>& arrays) {
  std::printf("undoing, compression %s\n", name);
  // Each count includes the one committed series, leaving 100, 200 and 300 in the transaction.
  // Even 100 series are about 7 MB of raw values, against a budget of 4 MiB (about 4.2 MB).
  for (std::size_t n : {101, 201, 301}) rollback_after_spill(compression, arrays, n, 4ull << 20);
  // The explicit std::size_t gives both list elements one type, which the braced list needs. The
  // raw values in these transactions come to about 140 MB and 701 MB.
  for (std::size_t n : {std::size_t{2001}, kSeries}) rollback_after_spill(compression, arrays, n, std::nullopt);
  commit_of_removals(compression, arrays);
}

}  // namespace

// "--undoing" runs only the figures of undoing.
int main(int argc, char** argv) {
  // Line buffering has to be set before anything is printed. It makes each figure appear as soon
  // as it is measured, even when the output goes to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool undoing_only = argc > 1 && std::string(argv[1]) == "--undoing";
  try {
    std::string load;
    // If the file cannot be read, `load` stays empty and the run goes on with a blank load
    // average.
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("cores: %u, load average at start: %s\n", std::thread::hardware_concurrency(),
                load.c_str());
    kb::bench::print_sha256_rates();
    // Built once and passed by const reference to all the runs, so each of them works on identical
    // values.
    const std::vector<kb::TypedArray> arrays = make_arrays();
    if (!undoing_only) {
      run_adds(kb::CompressionPolicy::default_policy(), "deflate 3 + shuffle (default)", arrays);
      run_adds(kb::CompressionPolicy::none(), "none", arrays);
    }
    run_undoing(kb::CompressionPolicy::default_policy(), "deflate 3 + shuffle (default)", arrays);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_add_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
