// Persisting, compacting and checking a store, its two array-half settings
// (compression and the write budget) and the printed summary. Every member is
// one engine operation or a short fixed sequence of catalog aggregates.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exceptions.hpp"
#include "filter_convert.hpp"
#include "pycall.hpp"
#include "store_class.hpp"

namespace kestrelbay::py {

namespace {

// ---------------------------------------------------------------------------
// Persisting and compaction.

constexpr Signature kPersistTo{"Store", "persist_to($self, path)"};

// The path is converted before the engine is opened, so an unusable argument fails before any file
// is touched. The engine writes the copy, and None is returned on success.
PyResult<Ref> persist_to(Self<StoreClass> self, const Args& args) {
  const PathArgument path = KB_TRY(args.convert(kPersistTo["path"], extract_path));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.persist_to(path.path));
  return py_none();
}

constexpr Signature kPersistCatalog{"Store", "persist_catalog($self)"};

// Takes no path, as the destination follows from the store's own array file.
PyResult<Ref> persist_catalog(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.persist_catalog());
  return py_none();
}

constexpr Signature kPersistArraysTo{"Store", "persist_arrays_to($self, path)"};

// Mirrors persist_to with its own signature for the lookup, but leaves the catalog half out, so
// the result alone is not a complete store.
PyResult<Ref> persist_arrays_to(Self<StoreClass> self, const Args& args) {
  const PathArgument path = KB_TRY(args.convert(kPersistArraysTo["path"], extract_path));
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.persist_arrays_to(path.path));
  return py_none();
}

constexpr Signature kCompact{"Store", "compact($self)"};

PyResult<Ref> compact(kestrelbay::Store& store) {
  // The compaction is finished once this line succeeds. An error after it concerns only the
  // building of the report and does not undo the rewritten file.
  const CompactionReport report = KB_TRY_CORE(store.compact());
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set_optional_u64(dict.get(), "slots_reclaimed", report.slots_reclaimed));
  KB_TRY_VOID(dict_set_optional_u64(dict.get(), "datasets_dropped", report.datasets_dropped));
  KB_TRY_VOID(dict_set_optional_u64(dict.get(), "feature_sets_reclaimed", report.feature_sets_reclaimed));
  KB_TRY_VOID(dict_set_optional_u64(dict.get(), "timestamp_sets_reclaimed", report.timestamp_sets_reclaimed));
  KB_TRY_VOID(dict_set_optional_u64(dict.get(), "bytes_reclaimed", report.bytes_reclaimed));
  return dict;
}

// ---------------------------------------------------------------------------
// Settings of the array half.

constexpr Signature kCompression{"Store", "get_compression($self)"};

PyResult<Ref> get_compression(kestrelbay::Store& store) {
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_CORE_VOID(store.check_usable());
  // The policy is read once and all three keys derive from that copy, so they describe one and the
  // same setting.
  const CompressionPolicy policy = store.backend->compression();
  const bool none = policy.kind == CompressionPolicy::kNone;
  // Any kind other than kNone is reported as "deflate", and the shuffle flag tells the variants
  // apart. A kDeflateShuffle policy of level 4 gives "deflate", 4 and True; kNone gives "none", 0
  // and False whatever level it holds. A further kind would need its own case here.
  KB_TRY_VOID(dict_set_text(dict.get(), "compression", none ? "none" : "deflate"));
  KB_TRY_VOID(dict_set_optional_u64(dict.get(), "level", none ? 0 : policy.level));
  KB_TRY_VOID(dict_set(dict.get(), "shuffle", to_py_bool(policy.kind == CompressionPolicy::kDeflateShuffle).get()));
  return dict;
}

// The budget belongs to the backend, so the usability check comes before the backend is reached.
PyResult<Ref> get_write_buffer_bytes(kestrelbay::Store& store) {
  KB_TRY_CORE_VOID(store.check_usable());
  return to_py_uint(store.backend->write_buffer_bytes());
}

// The value is converted before the thread check and the borrow, so a value
// that is no unsigned 64-bit integer never reaches the store.
PyResult<void> set_write_buffer_bytes(PyObject* object, PyObject* value) {
  PyResult<std::uint64_t> converted = Extract<std::uint64_t>::from(value);
  // Handled by hand instead of through KB_TRY because the error first gets a note naming the value
  // "bytes", which a plain attribute assignment would not otherwise mention.
  if (!converted) return std::unexpected(std::move(converted).error().with_parameter_note("bytes"));
  check_thread<StoreClass>(object);
  // The setter takes its own exclusive borrow, as it changes the backend. `held` has to stay alive
  // to the end of the function, because the engine reference below is reached through it.
  Borrowed<StoreClass> held = KB_TRY(borrow<StoreClass>(object, Access::Exclusive));
  kestrelbay::Store& store = *KB_TRY(open_engine(held.value()));
  KB_TRY_CORE_VOID(store.check_usable());
  // Zero converts well as an unsigned integer, so it needs its own refusal. Standing after the
  // usability check, it is reported only for a store that can be used; 1 is the smallest value
  // passed on.
  if (*converted == 0) return fail_py(invalid_parameter_error("write_buffer_bytes must be greater than zero"));
  KB_TRY_CORE_VOID(store.backend->set_write_buffer_bytes(*converted));
  return {};
}

// ---------------------------------------------------------------------------
// Checks.

constexpr Signature kStaticConsistency{"Store", "check_static_consistency($self, resolution=None)"};

// No grids are compared here. The query returns the distinct grids, and the IntegrityError for a
// resolution with two of them reaches Python through KB_TRY_CORE on its result. Without a
// resolution argument, all resolutions are covered.
PyResult<Ref> check_static_consistency(Self<StoreClass> self, const Args& args) {
  std::optional<Period> resolution;
  if (args.present(kStaticConsistency["resolution"])) {
    resolution = KB_TRY(extract_period(args[kStaticConsistency["resolution"]]));
  }
  kestrelbay::Store& store = *KB_TRY(open_engine(self));
  KB_TRY_CORE_VOID(store.check_usable());
  const std::vector<StaticGrid> grids = KB_TRY_CORE(store.catalog.distinct_static_grids(resolution, std::nullopt));
  return list_of(grids, [](const StaticGrid& grid) -> PyResult<Ref> {
    Ref dict = KB_TRY(checked(PyDict_New()));
    // Each grid has a resolution, so it is written as ISO 8601 text directly, without the helper
    // for optional periods used elsewhere.
    KB_TRY_VOID(dict_set_text(dict.get(), "resolution", grid.resolution.to_iso8601()));
    KB_TRY_VOID(dict_set_optional_instant(dict.get(), "initial_timestamp", grid.initial_timestamp));
    KB_TRY_VOID(dict_set_optional_i64(dict.get(), "length", grid.length));
    return dict;
  });
}

constexpr Signature kVerify{"Store", "verify_integrity($self)"};

// Mismatches are returned as data, while a failure to run the check is raised. A caller must
// therefore read "ok" and not take a normal return as success: with two findings, ok is False and
// errors holds two strings.
PyResult<Ref> verify_integrity(kestrelbay::Store& store) {
  const std::vector<std::string> findings = KB_TRY_CORE(store.verify_integrity());
  Ref dict = KB_TRY(checked(PyDict_New()));
  KB_TRY_VOID(dict_set(dict.get(), "ok", to_py_bool(findings.empty()).get()));
  Ref errors = KB_TRY(list_of(findings, to_py_str));
  KB_TRY_VOID(dict_set(dict.get(), "errors", errors.get()));
  return dict;
}

// ---------------------------------------------------------------------------
// The printed summary.

std::string plural(std::int64_t count) { return count == 1 ? "" : "s"; }

// The kinds in the order the summary lists them.
constexpr std::array<TimeSeriesType::Value, 7> kShowOrder = {
    TimeSeriesType::SingleTimeSeries, TimeSeriesType::NonSequentialTimeSeries,
    TimeSeriesType::PersistentTimeSeries, TimeSeriesType::Deterministic,
    TimeSeriesType::DeterministicSingleTimeSeries, TimeSeriesType::Probabilistic,
    TimeSeriesType::Scenarios};

// Requires an opened store, because state.store is dereferenced without a test; show calls
// open_engine first for this reason. All counts are fetched before any text is built, so a failing
// query yields an error and no partial summary.
PyResult<std::string> summary_text(StoreState& state) {
  kestrelbay::Store& store = *state.store;
  KB_TRY_CORE_VOID(store.check_usable());
  const auto per_kind = KB_TRY_CORE(store.catalog.counts_by_type());
  const DetailedTimeSeriesCounts owners = KB_TRY_CORE(store.catalog.time_series_counts_detailed());
  const std::int64_t arrays = KB_TRY_CORE(store.catalog.num_distinct_arrays());
  const std::int64_t attachments = KB_TRY_CORE(store.count_supplemental_attribute_associations({}));
  const std::int64_t edges = KB_TRY_CORE(store.count_parent_child_associations({}));

  std::string text = fmt::format("Store: {} ({})\n", state.display, state.read_only ? "read-only" : "read-write");
  // A first pass adds up the total and finds the widest name and the widest count, so that the
  // lines below align. Names of 16 and 13 characters with counts 1200 and 7 give widths 16 and 4
  // and a total of 1207.
  std::int64_t total = 0;
  std::size_t name_width = 0;
  std::size_t count_width = 0;
  for (const auto& [kind, count] : per_kind) {
    total += count;
    name_width = std::max(name_width, kind.name().size());
    count_width = std::max(count_width, fmt::formatted_size("{}", count));
  }
  // Covers both an empty result and one with only zero counts; the table is left out in either
  // case.
  if (total == 0) {
    text += "Time series: none\n";
  } else {
    text += fmt::format("Time series: {} association{} over {} distinct array{}\n", total, plural(total), arrays,
                        plural(arrays));
    // The outer loop imposes the fixed order, whatever order the catalog returned. A kind missing
    // from the result prints no line, but a kind missing from kShowOrder would be in the total
    // without a line, so a new kind must be added to that array.
    for (TimeSeriesType::Value wanted : kShowOrder) {
      for (const auto& [kind, count] : per_kind) {
        if (kind != wanted) continue;
        // Each nested pair of braces takes its width from the argument after the value: names are
        // padded on the right, counts on the left. With a count width of 4, the count 7 is printed
        // after three spaces.
        text += fmt::format("  {:<{}}  {:>{}}\n", kind.name(), name_width, count, count_width);
      }
    }
  }
  // plural adds an "s" for every number but 1, so zero reads "0 components".
  text += fmt::format("Owners with time series: {} component{}, {} supplemental attribute{}\n",
                      owners.components_with_time_series, plural(owners.components_with_time_series),
                      owners.supplemental_attributes_with_time_series,
                      plural(owners.supplemental_attributes_with_time_series));
  text += fmt::format("Supplemental attribute attachments: {}\n", attachments);
  // The last line carries no newline because Python's print adds one itself.
  text += fmt::format("Parent/child edges: {}", edges);
  return text;
}

constexpr Signature kShow{"Store", "show($self, *, file=None)"};

PyResult<Ref> show(Self<StoreClass> self, const Args& args) {
  // Kept as a borrowed pointer owned by the call's arguments; null stands for "not given" and
  // decides below whether keywords are built.
  PyObject* file = args.present(kShow["file"]) ? args[kShow["file"]] : nullptr;
  // Only the check matters, so the returned pointer is dropped; summary_text works on the state
  // and relies on the store being open.
  KB_TRY(open_engine(self));
  const std::string text = KB_TRY(summary_text(self.value()));
  // Looked up at every call, so a replaced builtins.print is the one used.
  Ref builtins = KB_TRY(checked(PyImport_ImportModule("builtins")));
  Ref print = KB_TRY(checked(PyObject_GetAttrString(builtins.get(), "print")));
  Ref line = KB_TRY(to_py_str(text));
  Ref positional = KB_TRY(checked(PyTuple_Pack(1, line.get())));
  // Stays empty when no file was given. PyObject_Call accepts a null keyword dict, so print then
  // falls back to its own default output.
  Ref keywords;
  if (file != nullptr) {
    keywords = KB_TRY(checked(PyDict_New()));
    KB_TRY_VOID(dict_set(keywords.get(), "file", file));
  }
  // The result of print is discarded, but checked still turns a null result into the pending
  // Python error, such as one raised by the file's write method. The text is complete by now, so
  // Python code run by that method cannot mix with the queries.
  KB_TRY(checked(PyObject_Call(print.get(), positional.get(), keywords.get())));
  return py_none();
}

}  // namespace

// Members that write files or rewrite the arrays borrow the store exclusively; those that only
// read or verify borrow it shared.
void add_store_maintenance_members(ClassBuilder& b) {
  b.add(method<StoreClass, Access::Exclusive, kPersistTo, persist_to>(
      "Write both halves of the store to `path` and `<path>.sqlite`, replacing what is\n"
      "there. The store stays on its own files; the new artifact is a copy."));
  b.add(method_noargs<StoreClass, Access::Exclusive, kPersistCatalog, persist_catalog>(
      "Write a catalog held in memory to `<path>.sqlite` beside the store's array file,\n"
      "paired with it, then delete from the array file what the session freed and that\n"
      "catalog no longer names; with an attached catalog the same as flush()."));
  b.add(method<StoreClass, Access::Exclusive, kPersistArraysTo, persist_arrays_to>(
      "Write only the array half to `path`, with a fresh generation stamp; refused when a\n"
      "catalog file lies beside the destination."));
  b.add(method_noargs<StoreClass, Access::Exclusive, kCompact, compact>(
      "Reclaim unreferenced feature sets, timestamp vectors and arrays, rewriting the\n"
      "array file, and report the counters. For a store on disk `slots_reclaimed` counts\n"
      "every free slot of the packed datasets before the rewrite, unused capacity\n"
      "included, so it need not be 0 when nothing was removed; for an in-memory store it\n"
      "counts the arrays removed since the last compaction. The new file replaces the\n"
      "real array file (symbolic links to it stay and name the new one); a store whose\n"
      "array file or catalog has a second hard link is refused with IoError."));
  b.add(method_noargs<StoreClass, Access::Shared, kCompression, get_compression>(
      "The compression of the array file: {\"compression\", \"level\", \"shuffle\"}."));
  // Shared is the access of the getter. The setter makes its own exclusive borrow, so changing the
  // access named here would not alter how the value is written.
  b.add(attribute_rw<StoreClass, Access::Shared, get_write_buffer_bytes, set_write_buffer_bytes>(
      "write_buffer_bytes",
      "The byte budget of pending packed blocks inside a transaction (128 MiB when the\n"
      "store is opened); not persisted."));
  b.add(method<StoreClass, Access::Shared, kStaticConsistency, check_static_consistency>(
      "The grid (resolution, initial timestamp, length) shared by the SingleTimeSeries of\n"
      "each resolution; IntegrityError when one resolution has two."));
  b.add(method_noargs<StoreClass, Access::Shared, kVerify, verify_integrity>(
      "Re-read every array and timestamp vector the catalog names and compare their\n"
      "content hashes: {\"ok\": bool, \"errors\": [finding, ...]}."));
  b.add(method<StoreClass, Access::Shared, kShow, show>(
      "Print a short summary of the store, to standard output or to `file`."));
}

}  // namespace kestrelbay::py
