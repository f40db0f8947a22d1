#pragma once
// The small valid store the file targets mutate, and the walk that opens a
// store through the core and reads and lists everything in it. Shared by the
// two file targets and the seed generator.
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/association_tables.hpp"
#include "metadata/catalog.hpp"
#include "metadata/filter_sql.hpp"
#include "store/add.hpp"
#include "store/read.hpp"
#include "store/store.hpp"
#include "types/time_series.hpp"
#include "store/hydrate.hpp"

namespace kestrelbay::fuzzing {

// Both halves carry this stamp, so a seed written by one process pairs with
// the other half written by another.
inline constexpr std::string_view kSeedGeneration = "fuzz-seed-generation";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
  std::abort();
}

inline std::string reason(const CoreError& e) { return e.message(); }
inline std::string reason(const std::string& e) { return e; }

template <class T, class E>
T need(std::expected<T, E> r, const char* what) {
  if (!r) die(std::string(what) + ": " + reason(r.error()));
  return std::move(*r);
}
inline void need(Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + p.string());
}

inline TypedArray f64s(std::vector<double> v, std::vector<std::uint64_t> shape) {
  return need(TypedArray::from_slice<double>(v, std::move(shape)), "array");
}

// Writes "<arrays>" and "<arrays>.sqlite": one series of every stored kind
// (uncompressed, so mutations reach the values), a store attribute and one
// association of each table.
inline void write_seed_store(const std::filesystem::path& arrays) {
  const Timestamp t0 = *Timestamp::from_civil(2024, 1, 1);
  const Period hour = Period::fixed_millis(3'600'000);
  const Period day = Period::fixed_millis(24 * 3'600'000);
  Store s = need(Store::create(arrays, false, CompressionPolicy::none(), CatalogMode::Attached), "create");
  auto add = [&](TimeSeriesValue v, std::int64_t owner) {
    need(s.add_time_series(owner, "Generator", OwnerCategory::Component, std::move(v),
                           FeatureMap{{"year", std::int64_t{2030}}}),
         "add");
  };
  SingleTimeSeries single;
  single.name = "load";
  single.initial_timestamp = t0;
  single.resolution = hour;
  single.length = 4;
  single.data = f64s({1, 2, 3, 4}, {4});
  add(single, 1);
  add(need(NonSequentialTimeSeries::create({t0, *t0.plus_millis(60'000), *t0.plus_millis(7'200'000)},
                                           f64s({5, 6, 7}, {3}), "events"),
           "nonseq"),
      2);
  add(need(PersistentTimeSeries::create({t0, *t0.plus_millis(3'600'000)}, f64s({8, 9}, {2}), "steps"),
           "persistent"),
      3);
  add(need(Deterministic::create(t0, hour, Period::fixed_millis(2 * 3'600'000), day, 2,
                                 f64s({1, 2, 3, 4}, {2, 2}), "forecast"),
           "deterministic"),
      4);
  add(need(Probabilistic::create(t0, hour, Period::fixed_millis(2 * 3'600'000), day, 1, {0.1, 0.9},
                                 f64s({1, 2, 3, 4}, {2, 2, 1}), "bands"),
           "probabilistic"),
      5);
  add(need(Scenarios::create(t0, hour, Period::fixed_millis(2 * 3'600'000), day, 1, 2,
                             f64s({1, 2, 3, 4}, {2, 2, 1}), "scenarios"),
           "scenarios"),
      6);
  need(s.set_store_attribute("project", "fuzz"), "attribute");
  need(s.add_supplemental_attribute_association({1, "Generator", 10, "Outage", std::nullopt}), "sa");
  need(s.add_parent_child_association({1, "Bus", 2, "Generator", std::nullopt}), "pc");
  need(s.backend->write_catalog_generation(kSeedGeneration), "array stamp");
  need(s.catalog.stamp_identity(kSeedGeneration), "catalog stamp");
  need(s.flush(), "flush");
}

// Every outcome must be a value or an error; the messages are built so that
// their formatting runs too.
template <class T>
void consume(const Result<T>& r) {
  if (!r) (void)r.error().message();
}

inline void read_everything(Store& s) {
  consume(s.is_empty());
  consume(s.list_store_attributes());
  consume(s.get_store_attribute("project"));
  auto rows = list_with_timestamps(s.catalog, s.backend.get(), ListFilter{});
  consume(rows);
  std::vector<std::int64_t> ids;
  if (rows) {
    for (const TimeSeriesMetadata& row : *rows) {
      if (row.id) ids.push_back(*row.id);
    }
  }
  for (std::int64_t id : ids) {
    consume(s.read_by_id(id, ReadWindow{}));
    consume(s.read_by_id(id, ReadWindow{std::nullopt, false, 1, 1}));
  }
  consume(s.read_by_ids(ids, ReadWindow{}));
  consume(s.list_metadata_by_ids(ids));
  consume(list_names(s.catalog, s.backend.get(), ListFilter{}));
  consume(list_owner_types(s.catalog, s.backend.get(), ListFilter{}));
  consume(s.catalog.get_time_series_counts());
  consume(s.catalog.time_series_counts_detailed());
  consume(s.catalog.static_summary());
  consume(s.catalog.forecast_summary());
  consume(s.catalog.get_resolutions(std::nullopt));
  consume(s.catalog.get_intervals(std::nullopt));
  consume(s.get_forecast_parameters(std::nullopt, std::nullopt));
  consume(s.list_supplemental_attribute_associations(AssociationFilter{}));
  consume(s.supplemental_attribute_summary());
  consume(s.list_parent_child_associations(AssociationFilter{}));
  if (auto axes = s.backend->list_timestamps()) {
    for (const ContentHash& h : *axes) consume(s.backend->get_timestamps(h));
  }
  consume(s.verify_integrity());
}

// Opens the store read-only, then writable, and walks it each time.
inline void exercise_store(const std::filesystem::path& arrays) {
  for (bool read_only : {true, false}) {
    auto s = Store::open(arrays, read_only, CatalogMode::Attached);
    if (!s) {
      (void)s.error().message();
      continue;
    }
    read_everything(*s);
  }
}

// Writes both halves of the store for one input. A writable open of the
// previous input may have left a journal or WAL beside the catalog; it would
// be replayed into this one.
inline void write_store_files(const std::filesystem::path& arrays, std::string_view array_bytes,
                              std::string_view catalog_bytes) {
  for (const char* suffix : {".sqlite-wal", ".sqlite-shm", ".sqlite-journal"}) {
    std::filesystem::remove(arrays.string() + suffix);
  }
  write_bytes(arrays, array_bytes);
  write_bytes(arrays.string() + ".sqlite", catalog_bytes);
}

// HDF5 keeps the blocks it frees on free lists of its own and hands them out
// again, so ASan sees neither the free nor a block's real allocation: a leak
// or a use after free would show the stack where the block was first
// allocated (by the seed store, say). The file targets turn the lists off
// before anything else.
inline void free_library_blocks_at_once() { H5set_free_list_limits(0, 0, 0, 0, 0, 0); }

// A private directory for one fuzzing process.
inline std::filesystem::path process_directory() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kb_fuzz_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  return tmpl;
}

}  // namespace kestrelbay::fuzzing
