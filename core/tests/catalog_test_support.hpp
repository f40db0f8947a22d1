/*
 * Lets a catalog test build its input in one line, hand it to the code under test, and then look
 * at the database through a second SQLite connection. The must overloads turn a failed Result into
 * an exception, which GoogleTest reports as a failure, so the SQL helpers can return plain values.
 * Those helpers work on a connection the caller keeps open, usually on a path inside a TempDir
 * that has to outlive it. The row builders derive the data hash from a small number: equal numbers
 * mean the same array, and the defaults 1, 2 and 3 keep the three kinds of row apart.
 */
#pragma once
// Shared fixtures of the catalog tests: temporary directories, a row builder,
// raw SQL helpers and a backend that only serves timestamp vectors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "metadata/catalog.hpp"
#include "metadata/sqlite.hpp"
#include "storage/common/backend.hpp"
#include "types/metadata.hpp"

namespace kestrelbay::testing {

class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable, terminated buffer that
  // is local to this call. The finished name is copied into path_ before tmpl goes.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kb_catalog_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload reports a failed removal in ec instead of throwing, because an
  // exception leaving a destructor would end the whole test process. Declare a TempDir before the
  // connections to its files, so that they are closed first.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // With two objects on one path, the first to go would delete the directory under the other.
  // Declaring these also keeps the compiler from generating a move.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The value is moved out of the result, so a type that cannot be copied passes through as well.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().message());
  return std::move(*r);
}

// A void result has nothing to move out, so the template above would not compile for it; overload
// resolution picks this one.
inline void must(Result<void> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().message());
}

// Creates the database when the file is absent. SQLITE_OPEN_URI makes SQLite read a name starting
// with "file:" as a URI, parameters included.
inline sqlite::Connection raw_connection(const std::filesystem::path& path) {
  return must(sqlite::Connection::open_path(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
}

inline void exec(sqlite::Connection& c, const std::string& sql) { must(c.execute_batch(sql)); }

// Reads the first column of the first row and steps no further. The return type has no form for
// NULL; scalar_text has one.
inline std::int64_t scalar_int(sqlite::Connection& c, const std::string& sql) {
  sqlite::Statement s = must(c.prepare(sql));
  must(s.step_row());
  return s.column_int64(0);
}

inline std::optional<std::string> scalar_text(sqlite::Connection& c, const std::string& sql) {
  sqlite::Statement s = must(c.prepare(sql));
  must(s.step_row());
  // The storage class is asked for before the text, since SQLite leaves a column's type undefined
  // once its value has been converted.
  if (s.column_class(0) == sqlite::StorageClass::Null) return std::nullopt;
  // The text is copied because SQLite's own buffer ends with the statement, which is destroyed on
  // return.
  return std::string(s.column_text(0));
}

// Every row of a query, each column as its text (NULL as "NULL").
inline std::vector<std::vector<std::string>> rows_of(sqlite::Connection& c, const std::string& sql) {
  sqlite::Statement s = must(c.prepare(sql));
  std::vector<std::vector<std::string>> out;
  // A failing step throws here rather than ending the loop, so a broken query cannot pass for a
  // short result.
  while (must(s.step())) {
    std::vector<std::string> row;
    for (int i = 0; i < s.column_count(); ++i) {
      row.push_back(s.column_class(i) == sqlite::StorageClass::Null ? "NULL"
                                                                    : std::string(s.column_text(i)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Fills the whole hash with one byte value: different n give different hashes, none computed from
// real content.
inline ContentHash hash_n(std::uint8_t n) {
  ContentHash h;
  h.bytes.fill(n);
  return h;
}

// Precondition: the arguments form a real calendar date, as the conversion's result is used
// directly.
inline Timestamp ts(std::int64_t year, std::uint32_t month, std::uint32_t day,
                    std::uint32_t hour = 0) {
  return *Timestamp::from_civil(year, month, day, hour);
}

// A fixed span in milliseconds: hours(24) is 86,400,000.
inline Period hours(std::int64_t n) { return Period::fixed_millis(n * 3'600'000); }

// A SingleTimeSeries row of owner 1 with an hourly grid.
inline TimeSeriesMetadata sts_row(std::string name, std::uint8_t data = 1) {
  TimeSeriesMetadata m;
  m.owner_id = 1;
  m.owner_type = "Generator";
  m.owner_category = OwnerCategory::Component;
  m.time_series_type = TimeSeriesType::SingleTimeSeries;
  m.name = std::move(name);
  // Rows built with the same data number refer to the same array. The grid below starts at
  // midnight and has 24 steps, so its last point is 23:00.
  m.data_hash = hash_n(data);
  m.initial_timestamp = ts(2024, 1, 1);
  m.resolution = hours(1);
  m.length = 24;
  return m;
}

// A NonSequentialTimeSeries row carrying its timestamp vector.
inline TimeSeriesMetadata nsts_row(std::string name, std::vector<Timestamp> timestamps,
                                   std::uint8_t data = 2) {
  TimeSeriesMetadata m;
  m.owner_id = 1;
  m.owner_type = "Generator";
  m.time_series_type = TimeSeriesType::NonSequentialTimeSeries;
  m.name = std::move(name);
  m.data_hash = hash_n(data);
  // The length is taken before the vector is moved away; afterwards it could no longer be counted
  // on. Start and resolution stay at their defaults, as the timestamps carry the grid.
  m.length = timestamps.size();
  m.timestamps = std::move(timestamps);
  return m;
}

// A Deterministic row of owner 1.
inline TimeSeriesMetadata forecast_row(std::string name, Period interval, std::uint8_t data = 3) {
  TimeSeriesMetadata m;
  m.owner_id = 1;
  m.owner_type = "Generator";
  m.time_series_type = TimeSeriesType::Deterministic;
  m.name = std::move(name);
  m.data_hash = hash_n(data);
  m.initial_timestamp = ts(2024, 1, 1);
  m.resolution = hours(1);
  // A horizon of 24 hours at hourly resolution is 24 steps per window. With count 2 and an
  // interval of hours(24), the windows start on January 1 and January 2.
  m.horizon = hours(24);
  m.interval = interval;
  m.count = 2;
  return m;
}

// Serves timestamp vectors from a map and counts the requests; every other
// operation is refused.
class TimestampsBackend final : public StorageBackend {
 public:
  std::map<ContentHash, std::vector<Timestamp>> vectors;
  std::optional<CoreError> failure;  // returned by get_timestamps when set
  int requests = 0;

  Result<std::vector<Timestamp>> get_timestamps(const ContentHash& hash) override {
    // Counted before anything can fail, so refused and unknown lookups are included in the number.
    ++requests;
    // A set failure wins over a stored vector and stays in force until the test resets it.
    if (failure) return fail(*failure);
    auto it = vectors.find(hash);
    if (it == vectors.end()) return fail(CoreError::not_found());
    return it->second;
  }

  Result<bool> put_array(const ContentHash&, const TypedArray&, const Spacing&, const ArrayLayout&,
                         WriteMode) override { return refused(); }
  // The return type has no room for an error, so this gives a neutral answer: no group is pending.
  bool has_pending_group(Dtype, std::span<const std::uint64_t>, std::uint64_t,
                         const Spacing&) override { return false; }
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash>,
                                             std::span<const TypedArray>, const Spacing&,
                                             WriteMode) override { return refused(); }
  Result<void> flush_pending_blocks() override { return refused(); }
  Result<TypedArray> get_array(const ContentHash&, Dtype) override { return refused(); }
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash>,
                                              std::span<const Dtype>) override { return refused(); }
  Result<TypedArray> get_slice(const ContentHash&, Dtype, std::uint64_t,
                               std::uint64_t) override { return refused(); }
  Result<void> read_index_into(std::span<const ContentHash>, Dtype, std::uint64_t,
                               ByteBuffer&) override { return refused(); }
  Result<void> read_indices_into(std::span<const ContentHash>, Dtype,
                                 std::span<const std::uint64_t>, ByteBuffer&) override {
    return refused();
  }
  Result<std::vector<std::uint64_t>> array_shape(const ContentHash&) override { return refused(); }
  Result<void> read_window_block_into(const ContentHash&, Dtype, std::uint64_t, std::uint64_t,
                                      std::uint64_t, ByteBuffer&) override { return refused(); }
  Result<void> read_window_into(const ContentHash&, Dtype, std::uint64_t, std::uint64_t,
                                ByteBuffer&) override { return refused(); }
  Result<void> remove_array(const ContentHash&) override { return refused(); }
  Result<void> remove_arrays(std::span<const ContentHash>) override { return refused(); }
  Result<bool> contains_array(const ContentHash&) override { return refused(); }
  Result<bool> put_timestamps(const ContentHash&, std::span<const Timestamp>) override {
    return refused();
  }
  Result<void> remove_timestamps(const ContentHash&) override { return refused(); }
  Result<std::vector<ContentHash>> list_timestamps() override { return refused(); }
  Result<ArrayPlacement> flush_array(const ContentHash&) override { return refused(); }
  Result<CompactionReport> compact() override { return refused(); }
  FreeSlotCount free_slot_count() override { return {}; }
  Result<std::vector<std::string>> verify_integrity(std::span<const IntegrityCheck>) override {
    return refused();
  }
  Result<void> flush() override { return refused(); }
  // The queries from here on that do not return a Result answer as an empty store would: no
  // generation, no version, no compression, nothing buffered.
  std::optional<std::string> read_catalog_generation() override { return std::nullopt; }
  Result<void> write_catalog_generation(std::string_view) override { return refused(); }
  std::optional<std::string> stored_format_version() override { return std::nullopt; }
  bool needs_version_stamp() override { return false; }
  Result<void> stamp_data_format_version() override { return refused(); }
  CompressionPolicy compression() override { return CompressionPolicy::none(); }
  std::uint64_t write_buffer_bytes() override { return 0; }
  Result<void> set_write_buffer_bytes(std::uint64_t) override { return refused(); }

 private:
  // An unexpected value converts to a Result of any value type, so one helper serves all the
  // refusing overrides.
  static std::unexpected<CoreError> refused() {
    return fail(CoreError::invalid("not offered by the test backend"));
  }
};

}  // namespace kestrelbay::testing
