#pragma once
// Shared fixtures of the store tests: temporary directories, a store of each
// kind, and writing and removing series directly through the backend and the
// catalog (the way the store's own add and removal paths do).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hash/content_hash.hpp"
#include "log/log.hpp"
#include "metadata/catalog.hpp"
#include "store/store.hpp"
#include "store/store_file_names.hpp"
#include "store/write_unit.hpp"
#include "types/metadata.hpp"

namespace kestrelbay::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kb_store_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Names of the directory's entries that contain `part`.
  std::vector<std::string> entries_containing(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(part) != std::string::npos) out.push_back(name);
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().message());
  return std::move(*r);
}

inline void must(Result<void> r) {
  if (!r) throw std::runtime_error("unexpected failure: " + r.error().message());
}

// The error of a result that must have failed.
template <class T>
CoreError error_of(const Result<T>& r) {
  if (r) throw std::runtime_error("expected a failure, got success");
  return r.error();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The record of temporaries (temporaries_record_path) that a stopped
// create, persist, copy or compaction always leaves beside the array file
// at `array`: a hand-made state of what such a call left holds it too.
inline void leave_temporaries_record(const std::filesystem::path& array) {
  std::ofstream(temporaries_record_path(array)).flush();
}

inline Timestamp t0() { return *Timestamp::from_civil(2024, 1, 1, 0); }
inline Period hourly() { return Period::fixed_millis(3'600'000); }

inline TypedArray f64_array(const std::vector<double>& values) {
  return TypedArray::from_slice<double>(values, {values.size()}).value();
}

inline std::vector<std::int64_t> millis_of(const std::vector<Timestamp>& timestamps) {
  std::vector<std::int64_t> out;
  for (const Timestamp& t : timestamps) out.push_back(t.to_millis());
  return out;
}

// Hourly timestamps from t0 shifted by `offset_hours`.
inline std::vector<Timestamp> hours_from(std::int64_t offset_hours, std::size_t n) {
  std::vector<Timestamp> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(*t0().plus_millis((offset_hours + static_cast<std::int64_t>(i)) * 3'600'000));
  }
  return out;
}

struct SeriesSpec {
  std::string name;
  std::vector<double> values;
  std::int64_t owner_id = 1;
  std::optional<std::vector<Timestamp>> timestamps;  // a NonSequentialTimeSeries when set
  FeatureMap features;
};

struct AddedSeries {
  std::int64_t id = 0;
  ContentHash data_hash;
  std::optional<ContentHash> timestamps_hash;
};

// Files one series the way an add does: in one write unit, the arrays
// (deferred inside a transaction), then the row.
inline Result<AddedSeries> add_series(Store& store, const SeriesSpec& spec) {
  const TypedArray array = f64_array(spec.values);
  AddedSeries added;
  added.data_hash = hash_typed_array(array);
  Spacing spacing = Spacing::regular(hourly());
  WriteUnit unit = KB_TRY(WriteUnit::begin(store));
  if (spec.timestamps) {
    const ContentHash th = hash_timestamps(millis_of(*spec.timestamps));
    added.timestamps_hash = th;
    spacing = Spacing::irregular(th);
    if (KB_TRY(store.backend->put_timestamps(th, *spec.timestamps))) unit.wrote_axis(th);
  }
  const WriteMode mode = store.in_transaction() ? WriteMode::Deferred : WriteMode::Immediate;
  if (KB_TRY(store.backend->put_array(added.data_hash, array, spacing, ArrayLayout::packed(),
                                      mode))) {
    unit.wrote_array(added.data_hash);
  }
  TimeSeriesMetadata row;
  row.owner_id = spec.owner_id;
  row.owner_type = "Generator";
  row.owner_category = OwnerCategory::Component;
  row.name = spec.name;
  row.data_hash = added.data_hash;
  row.length = spec.values.size();
  row.features = spec.features;
  if (spec.timestamps) {
    row.time_series_type = TimeSeriesType::NonSequentialTimeSeries;
    row.timestamps = spec.timestamps;
  } else {
    row.time_series_type = TimeSeriesType::SingleTimeSeries;
    row.initial_timestamp = t0();
    row.resolution = hourly();
  }
  added.id = KB_TRY(store.catalog.insert_copied_association(row));
  KB_TRY_VOID(unit.commit());
  return added;
}

inline AddedSeries add(Store& store, const SeriesSpec& spec) { return must(add_series(store, spec)); }

inline SeriesSpec series(std::string name, std::vector<double> values, std::int64_t owner_id = 1) {
  SeriesSpec spec;
  spec.name = std::move(name);
  spec.values = std::move(values);
  spec.owner_id = owner_id;
  return spec;
}

inline AddedSeries add(Store& store, std::string name, std::vector<double> values,
                       std::int64_t owner_id = 1) {
  return add(store, series(std::move(name), std::move(values), owner_id));
}

// Removes one row the way a removal does, in one write unit: an array no
// row names any more is recorded as released inside a transaction or
// deleted at once outside one, after the release.
inline void remove_row(Store& store, std::int64_t id) {
  WriteUnit unit = must(WriteUnit::begin(store));
  ContentHash hash;
  sqlite::Statement select = must(store.catalog.connection().prepare(
      "SELECT data_hash FROM time_series_associations WHERE id = ?1"));
  must(select.bind_int64(1, id));
  must(select.step_row());
  const sqlite::Blob blob = must(select.get_blob(0));
  std::copy(blob.begin(), blob.end(), hash.bytes.begin());
  select = sqlite::Statement();
  const sqlite::Value params[] = {id};
  must(store.catalog.connection().execute("DELETE FROM time_series_associations WHERE id = ?1",
                                          params));
  if (must(store.catalog.count_by_data_hash(hash)) == 0) unit.freed_array(hash);
  must(unit.commit());
}

inline std::int64_t row_count(Store& store) {
  sqlite::Statement s =
      must(store.catalog.connection().prepare("SELECT COUNT(*) FROM time_series_associations"));
  must(s.step_row());
  return s.column_int64(0);
}

inline bool holds_array(Store& store, const ContentHash& hash) {
  return must(store.backend->contains_array(hash));
}

inline bool holds_timestamps(Store& store, const ContentHash& hash) {
  auto r = store.backend->get_timestamps(hash);
  return r.has_value();
}

// The two kinds of store every shared case runs against.
enum class StoreKind { File, InMemory };

inline std::string kind_label(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::File ? "File" : "InMemory";
}

class StoreKindTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::File) {
      store_.emplace(must(Store::create(dir_ / "store.h5", false, CompressionPolicy::default_policy(),
                                        CatalogMode::Attached)));
    } else {
      store_.emplace(must(Store::create(std::nullopt, true, CompressionPolicy::default_policy(),
                                        CatalogMode::Memory)));
    }
  }
  Store& store() { return *store_; }

  TempDir dir_;
  std::optional<Store> store_;
};

// Keeps the message and fields of every event on this thread.
class EventLog final : public log::Subscriber {
 public:
  struct Entry {
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(const std::string& name) const {
      for (const auto& [n, v] : fields) {
        if (n == name) return v;
      }
      return "<absent>";
    }
  };
  std::vector<Entry> entries;

  log::LevelFilter max_level_hint() const override { return log::LevelFilter::Trace; }
  bool span_enabled(const log::Metadata&, log::SpanContext) const override { return false; }
  bool event_enabled(const log::Metadata& meta, log::SpanContext) const override {
    return meta.target == kStoreLogTarget;
  }
  void on_event(const log::Event& event, log::SpanContext) override {
    Entry entry{std::string(event.message), {}};
    for (const log::Field& f : event.fields) {
      entry.fields.emplace_back(std::string(f.name), log::display_value(f.value));
    }
    entries.push_back(std::move(entry));
  }

  const Entry* find(const std::string& message) const {
    for (const Entry& e : entries) {
      if (e.message == message) return &e;
    }
    return nullptr;
  }
};

}  // namespace kestrelbay::testing
