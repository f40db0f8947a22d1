/*
 * Lets store tests be written as plain calls: must unwraps a Result or throws, error_of does the
 * opposite, and the builders derive series from their arguments, so a test can rebuild an expected
 * value or hash later. SeriesStoreTest keeps the store in a temporary directory that outlives it.
 * The probes ask the catalog and the backend directly, past the store's own read path. spy_on puts
 * a SpyBackend in front of the store's backend, and has to be called again after a reopen because
 * the spy goes with the old store. RecordedEvents collects store events from its construction to
 * its destruction.
 */
#pragma once
// Shared fixtures of the series tests of the store: temporary directories,
// builders of series values, a backend wrapper that counts calls and can be
// told to fail, an event recorder and a fixture that runs each case against
// a file store and an in-memory store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "storage/common/backend.hpp"
#include "store/add.hpp"
#include "store/read.hpp"
#include "store/store.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::series_testing {

// Owns a fresh directory and deletes it with its contents. Declare it before stores that use it:
// locals and members are destroyed in reverse order, so the files are closed before they are
// removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in the buffer it is given, so the template has to be a
    // modifiable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kb_series_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form keeps the destructor from throwing on a failed deletion. Such a failure
    // is ignored and the directory stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Throws instead of using an ASSERT macro, which needs a function returning void. The result is
// taken by value and moved out, so it also works for types that cannot be copied.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().message());
  return std::move(*r);
}

// Overload for operations that yield no value, so callers write must for both kinds.
inline void must(Result<void> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().message());
}

// Returns a copy of the error, so it can be used after the temporary Result it came from is gone.
// An unexpected success throws.
template <class T>
CoreError error_of(const Result<T>& r) {
  if (r) throw std::runtime_error("expected a failure, got success");
  return r.error();
}

// ---- Time ----

inline Timestamp t0() { return *Timestamp::from_civil(2024, 1, 1, 0); }
// Counts from t0, so at_minutes(180) lies 10,800,000 milliseconds after it, the same instant as
// at_hour(3). Negative arguments lie before t0.
inline Timestamp at_minutes(std::int64_t minutes) { return *t0().plus_millis(minutes * 60'000); }
inline Timestamp at_hour(std::int64_t hours) { return at_minutes(hours * 60); }
inline Period hours(std::int64_t n) { return Period::fixed_millis(n * 3'600'000); }
inline Period hourly() { return hours(1); }

// ---- Series values ----

inline TypedArray f64_array(const std::vector<double>& values, std::vector<std::uint64_t> shape) {
  // The product of the shape has to equal the number of values: 48 values fit {48} or {12, 4}.
  return TypedArray::from_slice<double>(values, std::move(shape)).value();
}
inline TypedArray f64_array(const std::vector<double>& values) {
  return f64_array(values, {values.size()});
}

// first, first + 1, ... (n values)
inline std::vector<double> ramp(std::size_t n, double first = 0) {
  // Equal arguments give equal values and so one content hash. Ramps of the same length with
  // different starts differ in each value, which is how tests get separate arrays.
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

inline SingleTimeSeries single(std::string name, std::vector<double> values,
                               Timestamp start = t0(), Period resolution = hourly()) {
  SingleTimeSeries s;
  s.name = std::move(name);
  s.initial_timestamp = start;
  s.resolution = resolution;
  // Filled in field by field without a create function, so length has to be kept equal to the
  // number of values here.
  s.length = values.size();
  s.data = f64_array(values);
  return s;
}

inline NonSequentialTimeSeries nonseq(std::string name, std::vector<Timestamp> timestamps,
                                      std::vector<double> values) {
  // Each timestamp belongs to the value at the same position, so both lists need the same length.
  return NonSequentialTimeSeries::create(std::move(timestamps), f64_array(values), std::move(name))
      .value();
}

inline PersistentTimeSeries persistent(std::string name, std::vector<Timestamp> breakpoints,
                                       std::vector<double> values) {
  return PersistentTimeSeries::create(std::move(breakpoints), f64_array(values), std::move(name))
      .value();
}

// Hourly windows of h steps, `count` windows `interval_hours` apart.
inline Deterministic deterministic(std::string name, std::uint64_t h, std::uint64_t count,
                                   std::int64_t interval_hours = 24, double first = 0) {
  // The data has one row per step and one column per window. For h = 12 and count = 4 that is 48
  // values in shape {12, 4}.
  return Deterministic::create(t0(), hourly(), hours(static_cast<std::int64_t>(h)),
                               hours(interval_hours), count,
                               f64_array(ramp(h * count, first), {h, count}), std::move(name))
      .value();
}

inline Probabilistic probabilistic(std::string name, std::vector<double> percentiles,
                                   std::uint64_t h, std::uint64_t count) {
  // Taken before percentiles is moved into create below, because arguments are evaluated in no
  // fixed order and the size could otherwise be read from an emptied vector.
  const std::uint64_t p = percentiles.size();
  return Probabilistic::create(t0(), hourly(), hours(static_cast<std::int64_t>(h)), hours(24),
                               count, std::move(percentiles),
                               f64_array(ramp(p * h * count), {p, h, count}), std::move(name))
      .value();
}

inline Scenarios scenarios(std::string name, std::uint64_t s, std::uint64_t h,
                           std::uint64_t count) {
  // The scenario is the first axis, then step, then window: 2 scenarios of 3 steps in 4 windows
  // take 24 values in shape {2, 3, 4}.
  return Scenarios::create(t0(), hourly(), hours(static_cast<std::int64_t>(h)), hours(24), count,
                           s, f64_array(ramp(s * h * count), {s, h, count}), std::move(name))
      .value();
}

// The series the crash and power-loss writers add, rebuilt from its kind (0
// a regular series, 1 an irregular one, 2 a forecast) and a parameter when
// the harness checks what reads back.
inline TimeSeriesValue mixed_series(int kind, std::int64_t param) {
  // The parameter is the first value of the series, so within one kind different parameters give
  // different contents.
  const double base = static_cast<double>(param);
  switch (kind) {
    case 0: return single("single", ramp(240, base));
    case 1: {
      std::vector<Timestamp> ts;
      // The remainder bounds the starting hour while the values keep the full parameter. Parameter
      // 100003 starts at hour 3 and ends at hour 101, with the timestamps of parameter 3 but
      // values from 100003 on.
      for (int k = 0; k < 50; ++k) ts.push_back(at_hour(param % 100000 + k * 2));
      return nonseq("irregular", ts, ramp(50, base));
    }
    // Any kind other than 0 and 1 ends here. The four windows last 12 hours and start 6 hours
    // apart, so neighbours overlap by half.
    default: return deterministic("forecast", 12, 4, 6, base);
  }
}

// Uses the same owner type and category as add_one, so both ways of adding differ only in owner,
// series and features.
inline AddItem item(std::int64_t owner, TimeSeriesValue series, FeatureMap features = {}) {
  return AddItem{owner, "Generator", OwnerCategory::Component, std::move(series),
                 std::move(features)};
}

// Returns the id of the new row, which the tests pass to reads and removals. A refused add throws.
inline std::int64_t add_one(Store& store, std::int64_t owner, TimeSeriesValue series,
                            FeatureMap features = {}) {
  return must(store.add_time_series(owner, "Generator", OwnerCategory::Component,
                                    std::move(series), std::move(features)));
}

// ---- Catalog probes ----

inline std::int64_t scalar(Store& store, const std::string& sql) {
  sqlite::Statement s = must(store.catalog.connection().prepare(sql));
  // The statement has to be stepped onto its first row before a column can be read. The query must
  // therefore yield a row with an integer in its first column, as COUNT(*) does.
  must(s.step_row());
  return s.column_int64(0);
}
inline std::int64_t row_count(Store& store) {
  return scalar(store, "SELECT COUNT(*) FROM time_series_associations");
}
// Asks the backend and not the catalog, so it is true for a stored array that no row names. With a
// spy in place it also raises contains_array_calls.
inline bool holds_array(Store& store, const ContentHash& hash) {
  return must(store.backend->contains_array(hash));
}
// Any failure counts as not held, including one injected through fail_get_timestamps.
inline bool holds_timestamps(Store& store, const ContentHash& hash) {
  return store.backend->get_timestamps(hash).has_value();
}

// ---- A backend wrapper that counts and fails on demand ----

class SpyBackend final : public StorageBackend {
 public:
  // Takes over the wrapped backend. Calls without a counter or flag are passed on unchanged.
  explicit SpyBackend(std::unique_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}

  // Counters.
  int put_array_calls = 0;
  int put_packed_block_calls = 0;
  int put_timestamps_calls = 0;
  int read_arrays_calls = 0;
  int read_index_into_calls = 0;
  int read_indices_into_calls = 0;
  int read_window_block_into_calls = 0;
  int read_window_into_calls = 0;
  int contains_array_calls = 0;
  int flush_calls = 0;
  // Counts arrays, not calls: remove_arrays adds the number of hashes it is given, so a batch of
  // three adds 3 and an empty one adds 0.
  int remove_array_calls = 0;
  // One entry per put_array call in call order, including calls that are then made to fail.
  std::vector<ArrayLayout> put_array_layouts;
  // The number of hashes in each read_arrays call, which shows whether reads were batched: one
  // entry of 5 and five entries of 1 ask for as many arrays.
  std::vector<std::size_t> read_arrays_sizes;

  // Failure injection: the next call of that operation fails with Io.
  bool fail_flush = false;
  // No operation resets a flag, so its calls keep failing until the test sets it back to false.
  bool fail_put_packed_block = false;
  bool fail_put_array = false;
  // Covers both remove_array and remove_arrays, but not remove_timestamps.
  bool fail_remove_array = false;
  bool fail_get_timestamps = false;

  // Reaches the wrapped backend directly, past the counters and the injected failures.
  StorageBackend& inner() { return *inner_; }

  // Tests match the text this error gives, "io error: injected failure", so a change here has to
  // be made there too.
  static CoreError injected() { return CoreError::io(IoFailure{5, "injected failure"}); }

  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const Spacing& spacing,
                         const ArrayLayout& layout, WriteMode mode) override {
    // Counted before the failure check, as in the other counted operations that can fail, so the
    // counter shows attempts and not successes.
    ++put_array_calls;
    put_array_layouts.push_back(layout);
    if (fail_put_array) return fail(injected());
    return inner_->put_array(hash, array, spacing, layout, mode);
  }
  bool has_pending_group(Dtype dtype, std::span<const std::uint64_t> element_shape,
                         std::uint64_t length, const Spacing& spacing) override {
    return inner_->has_pending_group(dtype, element_shape, length, spacing);
  }
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             std::span<const TypedArray> arrays,
                                             const Spacing& spacing, WriteMode mode) override {
    ++put_packed_block_calls;
    if (fail_put_packed_block) return fail(injected());
    return inner_->put_packed_block(hashes, arrays, spacing, mode);
  }
  Result<void> flush_pending_blocks() override { return inner_->flush_pending_blocks(); }
  Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) override {
    return inner_->get_array(hash, expected);
  }
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> dtypes) override {
    ++read_arrays_calls;
    read_arrays_sizes.push_back(hashes.size());
    return inner_->read_arrays(hashes, dtypes);
  }
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected, std::uint64_t start,
                               std::uint64_t end) override {
    return inner_->get_slice(hash, expected, start, end);
  }
  Result<void> read_index_into(std::span<const ContentHash> hashes, Dtype expected,
                               std::uint64_t index, ByteBuffer& out) override {
    ++read_index_into_calls;
    return inner_->read_index_into(hashes, expected, index, out);
  }
  Result<void> read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                 std::span<const std::uint64_t> indices,
                                 ByteBuffer& out) override {
    ++read_indices_into_calls;
    return inner_->read_indices_into(hashes, expected, indices, out);
  }
  Result<std::vector<std::uint64_t>> array_shape(const ContentHash& hash) override {
    return inner_->array_shape(hash);
  }
  Result<void> read_window_block_into(const ContentHash& hash, Dtype expected,
                                      std::uint64_t count_axis, std::uint64_t window_start,
                                      std::uint64_t window_count, ByteBuffer& out) override {
    ++read_window_block_into_calls;
    return inner_->read_window_block_into(hash, expected, count_axis, window_start, window_count,
                                          out);
  }
  Result<void> read_window_into(const ContentHash& hash, Dtype expected, std::uint64_t start,
                                std::uint64_t len, ByteBuffer& out) override {
    ++read_window_into_calls;
    return inner_->read_window_into(hash, expected, start, len, out);
  }
  Result<void> remove_array(const ContentHash& hash) override {
    ++remove_array_calls;
    if (fail_remove_array) return fail(injected());
    return inner_->remove_array(hash);
  }
  Result<void> remove_arrays(std::span<const ContentHash> hashes) override {
    remove_array_calls += static_cast<int>(hashes.size());
    // Fails before the wrapped backend sees the batch, so none of its arrays is deleted.
    if (fail_remove_array) return fail(injected());
    return inner_->remove_arrays(hashes);
  }
  Result<bool> contains_array(const ContentHash& hash) override {
    ++contains_array_calls;
    return inner_->contains_array(hash);
  }
  Result<bool> put_timestamps(const ContentHash& hash,
                              std::span<const Timestamp> timestamps) override {
    ++put_timestamps_calls;
    return inner_->put_timestamps(hash, timestamps);
  }
  Result<std::vector<Timestamp>> get_timestamps(const ContentHash& hash) override {
    if (fail_get_timestamps) return fail(injected());
    return inner_->get_timestamps(hash);
  }
  Result<void> remove_timestamps(const ContentHash& hash) override {
    return inner_->remove_timestamps(hash);
  }
  Result<std::vector<ContentHash>> list_timestamps() override { return inner_->list_timestamps(); }
  Result<ArrayPlacement> flush_array(const ContentHash& hash) override {
    return inner_->flush_array(hash);
  }
  Result<CompactionReport> compact() override { return inner_->compact(); }
  FreeSlotCount free_slot_count() override { return inner_->free_slot_count(); }
  Result<std::vector<std::string>> verify_integrity(
      std::span<const IntegrityCheck> checks) override {
    return inner_->verify_integrity(checks);
  }
  Result<void> flush() override {
    ++flush_calls;
    if (fail_flush) return fail(injected());
    return inner_->flush();
  }
  std::optional<std::string> read_catalog_generation() override {
    return inner_->read_catalog_generation();
  }
  Result<void> write_catalog_generation(std::string_view generation) override {
    return inner_->write_catalog_generation(generation);
  }
  std::optional<std::string> stored_format_version() override {
    return inner_->stored_format_version();
  }
  bool needs_version_stamp() override { return inner_->needs_version_stamp(); }
  Result<void> stamp_data_format_version() override { return inner_->stamp_data_format_version(); }
  CompressionPolicy compression() override { return inner_->compression(); }
  std::uint64_t write_buffer_bytes() override { return inner_->write_buffer_bytes(); }
  Result<void> set_write_buffer_bytes(std::uint64_t bytes) override {
    return inner_->set_write_buffer_bytes(bytes);
  }

 private:
  std::unique_ptr<StorageBackend> inner_;
};

// Puts a spy between the store and its backend; the store owns it.
inline SpyBackend& spy_on(Store& store) {
  // The old backend moves into the spy, which leaves the store without one until the assignment
  // below. No store call may come in between.
  auto spy = std::make_unique<SpyBackend>(std::move(store.backend));
  // Taken before the move, which empties the local pointer. The reference holds as long as the
  // store keeps this spy, or a later spy that wraps it.
  SpyBackend& ref = *spy;
  store.backend = std::move(spy);
  return ref;
}

// ---- Events ----

class EventLog final : public log::Subscriber {
 public:
  // Holds its own strings, so an entry can be read after the event it was made from has ended.
  struct Entry {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(const std::string& name) const {
      for (const auto& [n, v] : fields) {
        if (n == name) return v;
      }
      // A missing field yields this marker instead of an error, so a comparison fails and prints
      // it. If a name occurs twice, the first value is returned.
      return "<absent>";
    }
  };
  std::vector<Entry> entries;
  std::vector<std::string> spans;

  // Trace lets all levels through, so events and spans are chosen by target alone.
  log::LevelFilter max_level_hint() const override { return log::LevelFilter::Trace; }
  bool span_enabled(const log::Metadata& meta, log::SpanContext) const override {
    return meta.target == kStoreLogTarget;
  }
  bool event_enabled(const log::Metadata& meta, log::SpanContext) const override {
    return meta.target == kStoreLogTarget;
  }
  void on_event(const log::Event& event, log::SpanContext) override {
    Entry entry{event.level, std::string(event.message), {}};
    for (const log::Field& f : event.fields) {
      // Values are kept as display text, so tests compare strings even for fields logged as
      // numbers.
      entry.fields.emplace_back(std::string(f.name), log::display_value(f.value));
    }
    entries.push_back(std::move(entry));
  }
  void on_span_enter(const log::SpanRecord& span) override { spans.push_back(span.name); }

  // Counts entries whose whole message is equal. Part of a message does not match.
  int count(const std::string& message) const {
    int n = 0;
    for (const Entry& e : entries) n += e.message == message ? 1 : 0;
    return n;
  }
  // Returns the first match, or null if there is none. The pointer may dangle once another event
  // is recorded, because entries can reallocate.
  const Entry* find(const std::string& message) const {
    for (const Entry& e : entries) {
      if (e.message == message) return &e;
    }
    return nullptr;
  }
};

// Records this thread's store events for its lifetime.
struct RecordedEvents {
  // Declared before scope because scope is built from it. On destruction the order reverses, so
  // the subscription ends before this reference to the log is dropped.
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  log::ScopedSubscriber scope{log};
  EventLog* operator->() { return log.get(); }
};

// ---- The fixture: every case on a file store and an in-memory store ----

enum class StoreKind { File, InMemory };

// Becomes the last part of the test name, as in Stores/StoreRemoveTest.ByIds/File. GoogleTest
// accepts only letters, digits and underscores here.
inline std::string kind_label(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::File ? "File" : "InMemory";
}

class SeriesStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // The file store uses a catalog attached to disk, and the other has no path and keeps its
    // catalog in memory. A failed creation throws and so fails the test.
    if (GetParam() == StoreKind::File) {
      store_.emplace(must(Store::create(path(), false, CompressionPolicy::default_policy(),
                                        CatalogMode::Attached)));
    } else {
      store_.emplace(must(Store::create(std::nullopt, true, CompressionPolicy::default_policy(),
                                        CatalogMode::Memory)));
    }
  }
  Store& store() { return *store_; }
  bool on_file() const { return GetParam() == StoreKind::File; }
  std::filesystem::path path() const { return dir_ / "store.h5"; }

  // File stores only: closes the store and opens it again.
  Store& reopen(bool read_only) {
    // The old store is destroyed first, so its files are closed before they are opened again. A
    // spy and references to it end here too.
    store_.reset();
    store_.emplace(must(Store::open(path(), read_only, CatalogMode::Attached)));
    return *store_;
  }

  // Declared before store_, so it is destroyed after it and the directory is not removed under an
  // open store.
  TempDir dir_;
  std::optional<Store> store_;
};

// A filter on one series kind at one resolution, as the reader tests build them.
inline ListFilter kind_filter(std::optional<TimeSeriesType> kind,
                              std::optional<Period> resolution = hourly()) {
  // The default resolution is the one the builders use. Pass nullopt to leave the filter's
  // resolution unset.
  ListFilter f;
  f.time_series_type = kind;
  f.resolution = resolution;
  return f;
}

// The f64 values held in a byte buffer.
inline std::vector<double> doubles(const ByteBuffer& bytes) {
  // Whole values only: 20 bytes give two doubles and the last 4 bytes are dropped.
  std::vector<double> out(bytes.size() / sizeof(double));
  // Copying bytes avoids reading doubles through a pointer that may not be aligned for them. An
  // empty buffer is skipped because its data pointer may be null.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

// Use it once per suite at namespace scope, or GoogleTest reports the suite's TEST_P cases as
// never instantiated. The names are fully qualified so that it works from other namespaces.
#define KB_SERIES_STORE_KINDS(Suite)                                                     \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite,                                                \
                           ::testing::Values(::kestrelbay::series_testing::StoreKind::File, \
                                             ::kestrelbay::series_testing::StoreKind::InMemory), \
                           ::kestrelbay::series_testing::kind_label)

}  // namespace kestrelbay::series_testing
