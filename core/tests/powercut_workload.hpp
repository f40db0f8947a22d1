#pragma once
// The power-loss harness's writer and its judge.
//
// run_workload creates a store and runs a seeded mix of single, bulk and
// irregular adds, forecasts, removals, nested transactions with rollbacks,
// flushes, compactions and persisting on it, in this process, under a
// Recorder. Every store call is one step of the record, marked where it
// began and where it returned; a step that commits says what the store
// holds once it returned (its rows, their values and their metadata as the
// store listed them then).
//
// expectation_at says what a power cut at an event may leave: the rows of
// the last step that returned before it, or, while a committing step was
// running, those of that step's return as well, and nothing in between.
// check_state opens a built state and reports every way it differs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "powercut_record.hpp"
#include "types/metadata.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::powercut {

// The store's file name inside a state's directory, and its persisted copy's.
inline constexpr const char* kStoreName = "store.h5";
inline constexpr const char* kPersistedName = "persisted.h5";

// One committed row: its series is mixed_series(kind, param)
// (store_series_support.hpp).
struct Row {
  int kind = 0;
  std::int64_t param = 0;
  TimeSeriesMetadata metadata;  // as the store listed it when its commit returned
};
using Rows = std::map<std::int64_t, Row>;

struct Step {
  std::string label;
  std::size_t begin = 0;  // the event index of its Begin and End markers
  std::size_t end = 0;
  bool changes = false;              // its return commits a change of rows
  std::shared_ptr<const Rows> after;  // the rows once it returned
  // A persist_to: what the persisted copy holds once it returned.
  std::shared_ptr<const Rows> persisted;
};

struct Workload {
  Record record;
  std::vector<Step> steps;
  // Failures of the writer's own calls and of the recorder's self-check:
  // states built from such a record prove nothing.
  std::vector<std::string> problems;
};

// Runs `steps` random steps after create and a first add, in `root` (an
// empty directory).
Workload run_workload(const std::filesystem::path& root, unsigned seed, int steps);

// What a cut before event `cut` may leave.
struct Expectation {
  bool before_create = false;  // create had not returned: no store, or an empty one
  std::vector<std::pair<std::size_t, const Rows*>> accepted;  // (step, rows)
  const Rows* persisted = nullptr;  // the persisted copy, when one returned and none runs
  std::string where;                // "after step 12 returned (add single), in step 13 (...)"
};

Expectation expectation_at(const Workload& workload, std::size_t cut);

// One way a state is wrong.
struct Fault {
  std::string kind;    // the same for alike faults of different states
  std::string detail;  // in full, for a person
};

// Opens the store in `directory` read-write and then read-only and checks it
// against the expectation.
std::vector<Fault> check_state(const std::filesystem::path& directory, const Expectation& expected);

}  // namespace kestrelbay::powercut
