#pragma once
// The second judge of what a stopped call leaves at a path: every call that
// takes a path, made first, each on its own copy of the state.
//
// The first judge of the harnesses opens the path read-write, which
// completes a switch that stopped after its commit point. A user may well
// reach for another call first: open_without_catalog after a read-only
// open said "catalog: none", a persist or copy onto the path, a create.
// Each of those must either work on the store that a read-write open would
// find (the completed one), replace it whole as it asks, or refuse and
// leave that store as it stands; no call may lose the rows of a store whose
// switch passed its commit point.
//
// What stands at a path is what a read-write open finds there (stands_at):
// nothing (but maybe a stopped call's claim), an array file without a
// catalog (which open_without_catalog opens), a store and its rows, or what
// does not open at all (a catalog without its array file among them). The
// judge learns it from one copy of the state, then, for each call of the
// table on a fresh copy, makes the call and looks again:
//
//   call                  may return when            and then stands          must return when
//   open read-write       a store                    the same store           a store
//   open read-only        a store (lists its rows)   the same store           a store, but for what a
//                                                                              read-write open settles (a
//                                                                              switch that waits, a
//                                                                              journal that holds changes)
//   open_without_catalog  an array file alone        the file, 0 rows         an array file alone
//   persist_arrays_to     nothing, an array file     the source's arrays      nothing, an array file
//   persist_to            anything                   the source's store       always
//   open_copy onto it     nothing                    the source's store       nothing
//   open_copy from it     a store (copies its rows)  the same store           (as the read-only open)
//   create                nothing                    an empty store           nothing
//   create(overwrite)     anything                   an empty store           always
//
// An array file from before stamps (it carries none) with no catalog beside
// it is an array file alone too: a read-write open of it, and the open of a
// copy of it, make its empty catalog.
//
// A call that takes the path (all but the two readers) and returns swept
// what stopped calls left there: no temporary of the path's names is left,
// nor the record of temporaries.
//
// A call that fails leaves what stood (a read-write open afterwards finds
// the same). So does a replacing call (create(overwrite), persist_to)
// stopped before its commit point, when the judge is asked to stop them
// (the stop table does; each stop is a child process): failed with EIO, or
// its process killed, at each deletion and rename it makes when it takes
// the path (what it completes and sweeps there), at its first new file,
// and at its commit point. States that do not open at all are the first judge's to report;
// they are not judged again here.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kestrelbay::next_calls {

struct Stands {
  enum class Kind : std::uint8_t { Absent, Arrays, Store, Broken };
  Kind kind = Kind::Broken;
  std::string stamp;  // the array file's stamp (an array file alone, a store)
  std::string rows;   // a store's rows: id, name and array hash of each
  std::string error;  // why it does not open (Broken)
  bool holds_probe = false;  // an array file alone that holds the judge's source's array
};

// What a read-write open finds at `at`; it completes what it completes, and
// an array file alone is opened by open_without_catalog (catalog in memory,
// which gives back a claim it took over).
Stands stands_at(const std::filesystem::path& at);
std::string show(const Stands& s);

// Whether something of a call that stopped is left at the path: a
// temporary of its names, the record of temporaries, the claim of its
// catalog's name, or an array file without a catalog.
bool left_by_a_stopped_call(const std::filesystem::path& directory, const std::string& name);

// The shape of a state: each of the path's files (array file, catalog,
// their side files and temporaries), empty or not, a temporary's token told
// apart only by whether it is that of the array file's stamp (a catalog
// that waits for it) or another (a stopped call's leftover). States of one
// shape are alike to every call made next.
std::string shape_of(const std::filesystem::path& directory, const std::string& name);

// The faults of the state in `directory` for the path `directory / name`:
// one line for each call of the table whose outcome breaks its rule.
// `scratch` is a directory the judge works in, where it keeps the store it
// persists and copies from (made at the first judgement).
// `judged`, when given, holds the shapes judged so far: a state of one of
// them is not judged again, and its shape is added otherwise; and a state
// that nothing stopped at (left_by_a_stopped_call) is not judged.
// `stop_replacing_calls`: the replacing calls are also stopped before their
// commit point, each in a child process at each of its moments.
std::vector<std::string> judge(const std::filesystem::path& directory, const std::string& name,
                               const std::filesystem::path& scratch,
                               std::set<std::string>* judged = nullptr,
                               bool stop_replacing_calls = false);

// What the journal beside the array file at `at` holds, told from outside
// the journal's own judgement: a copy of the two, in `scratch`, is rolled
// back as a read-write open first does. Changes: the rollback gives back
// bytes below the committed length that the file no longer holds (or a
// part that was cut off). Nothing: the file already holds every committed
// byte (a missing or empty journal, one that guarded nothing, one whose
// writer stopped before it changed the file; growth past the committed end
// may be cut). Refused: the rollback refuses the journal (another file's).
enum class JournalHolds : std::uint8_t { Nothing, Changes, Refused };
JournalHolds journal_holds(const std::filesystem::path& at, const std::filesystem::path& scratch);

// How the read-only opens that judge_read_only_open made came out.
struct ReadOnlyTally {
  std::size_t opened = 0;
  std::size_t refused_for_changes = 0;  // IntegrityError, the journal holding changes
  std::size_t refused_otherwise = 0;    // a switch that waits for a read-write open, ...
};

// The read-only open made first, on a copy of the state (in `scratch`)
// that nothing settled yet, as a reader elsewhere may make it while the
// writer is gone: where the journal holds no change it must not refuse
// with IntegrityError, and where it opens, the journal holds none and the
// store lists the rows a read-write open finds (on a copy of its own). Other
// refusals (a switch that only a read-write open completes) are the other
// judges'. One line for each fault ("<rule>: <what was seen>"); none for a
// path with no array file.
std::vector<std::string> judge_read_only_open(const std::filesystem::path& directory,
                                              const std::string& name,
                                              const std::filesystem::path& scratch,
                                              ReadOnlyTally* tally = nullptr);

}  // namespace kestrelbay::next_calls
