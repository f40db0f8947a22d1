#pragma once
// The power-loss harness's writer and its judge.
//
// run_workload creates a store and runs a seeded mix of single, bulk and
// irregular adds, forecasts, removals, nested transactions with rollbacks,
// flushes, compactions and persisting onto a second path on it, in this
// process, under a Recorder; then persists onto that path again (over the
// store already there), copies it with open_copy, replaces the copy with
// create_overwrite and copies it again, persists its arrays over a file
// without a catalog, which open_without_catalog gives one (deleted again by
// hand before the next round; after the last, the file and that catalog are
// replaced by a create whose catalog lives in memory), reopens the store with
// its catalog in memory for adds, removals and compactions between
// persist_catalog and persist_to onto its own file, ending with a stretch
// of them that it closes without persisting, and goes back to an attached
// catalog for more of the mix. Every store call is one step of the record, marked where it began
// and where it returned; a step that makes rows durable says what the
// store's files hold once it returned (its rows, their values and their
// metadata as the store listed them then): with the catalog in memory that
// is only persist_catalog and persist_to onto its own file.
//
// expectation_at says what a power cut at an event may leave of the store,
// the persisted copy, the open_copy copy and the file without a catalog: the rows of the last step that
// returned before it, or, while a step that changes them was running, those
// of that step's return as well, and nothing in between; a copy that no
// step finished yet may also be missing. check_state opens a built state
// and reports every way it differs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "next_calls.hpp"
#include "powercut_record.hpp"
#include "types/metadata.hpp"
#include "types/time_series.hpp"

namespace kestrelbay::powercut {

// The store's file name inside a state's directory, its persisted copy's,
// and that of the copy open_copy makes of the persisted copy.
inline constexpr const char* kStoreName = "store.h5";
inline constexpr const char* kPersistedName = "persisted.h5";
inline constexpr const char* kCopiedName = "copied.h5";
// The file without a catalog that persist_arrays_to writes (over itself
// after the first time) and open_without_catalog gives a catalog.
inline constexpr const char* kArraysName = "arrays.h5";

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
  bool changes = false;              // its return makes a change of rows durable
  std::shared_ptr<const Rows> after;  // the rows of the store's files once it returned
  // What it writes besides the store: the persisted copy, the open_copy
  // copy, or the deletion of that copy; and what that holds once it
  // returned.
  // The file without a catalog: its arrays, a catalog made for it, that
  // catalog deleted again, or both replaced by an array file alone.
  enum class Writes : std::uint8_t {
    None, Persisted, Copied, RemovesCopy, Arrays, ArraysCatalog, RemovesArraysCatalog,
    ArraysWithoutCatalog
  };
  Writes writes = Writes::None;
  std::shared_ptr<const Rows> written;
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

// What a cut may leave of a copy (the persisted one, the open_copy one).
struct CopyExpectation {
  bool check = false;                 // false: anything may be there
  std::vector<const Rows*> accepted;  // the copy holds one of these
  // No write of it returned yet (or its deletion did): nothing may be
  // there, or what does not open and a create replaces.
  bool may_be_absent = false;
};

// What a cut before event `cut` may leave.
// What a cut may leave of the file without a catalog: the arrays of one of
// `accepted`, and a catalog of no rows beside it or none.
struct ArraysExpectation {
  CopyExpectation arrays;
  bool catalog_may_be = false;   // a catalog may stand beside it
  bool catalog_must_be = false;  // one must
};

struct Expectation {
  bool before_create = false;  // create had not returned: no store, or an empty one
  std::vector<std::pair<std::size_t, const Rows*>> accepted;  // (step, rows)
  CopyExpectation persisted;
  CopyExpectation copied;
  ArraysExpectation arrays;
  std::string where;  // "after step 12 returned (add single), in step 13 (...)"
};

Expectation expectation_at(const Workload& workload, std::size_t cut);

// One way a state is wrong.
struct Fault {
  std::string kind;    // the same for alike faults of different states
  std::string detail;  // in full, for a person
};

// Opens the store and each copy in `directory` read-write and then
// read-only and checks them against the expectation; a read-write open
// leaves no temporaries of the store it opened.
std::vector<Fault> check_state(const std::filesystem::path& directory, const Expectation& expected);

// The second judge (next_calls.hpp): at the store and each copy in
// `directory` where a call stopped, every call that takes a path made
// first, each on its own copy of the state (in `scratch`), works on the
// store a read-write open finds, replaces it whole, or refuses and leaves
// it. Run before check_state, which changes the state. `judged`: the shapes
// of state judged so far, by name (each judged once).
std::vector<Fault> check_next_calls(const std::filesystem::path& directory,
                                    const std::filesystem::path& scratch,
                                    std::map<std::string, std::set<std::string>>& judged);

// A read-only open of the store and each copy in `directory`, made first,
// each on its own copy of the state (next_calls::judge_read_only_open): it
// refuses with IntegrityError only where the array file's journal holds
// changes, and opens only the store a read-write open finds. Run before
// check_state. `tally` counts how the opens came out.
std::vector<Fault> check_read_only_first(const std::filesystem::path& directory,
                                         const std::filesystem::path& scratch,
                                         next_calls::ReadOnlyTally& tally);

}  // namespace kestrelbay::powercut
