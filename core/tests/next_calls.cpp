/*
 * Plays a table of store calls against copies of a state directory and returns one line for each
 * outcome that breaks a rule. judge learns from stands_with what a read-write open finds, runs
 * make_call on a fresh copy, and hands the outcome and the states before and after to broken_rule.
 * On request it repeats the replacing calls in child processes, stopped by a file_io observer at
 * moments found in a dry run. judge_read_only_open compares a first read-only open with a
 * read-write one. Looking at a state may change it, so the order of copy, call and look matters.
 */
#include "next_calls.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <signal.h>
#include <unistd.h>
#include <optional>
#include <regex>
#include <system_error>

#include "child_process.hpp"
#include "hash/content_hash.hpp"
#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "storage/common/file_ops.hpp"
#include "storage/factory.hpp"
#include "store/hydrate.hpp"
#include "store/store.hpp"
#include "store/catalog_claims.hpp"
#include "store/store_file_identity.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::next_calls {

namespace fs = std::filesystem;
using series_testing::ramp;
using series_testing::single;
using K = Stands::Kind;

namespace {

// The one row of the store the judge persists and copies from, and its array.
TimeSeriesValue probe_series() { return single("next-call-probe", ramp(7, 4242.0)); }

// Turns the rows into one text that can be compared with ==: id, name and the first 8 hex digits
// of the array hash, with -1 for a row without an id.
std::string rows_of(Store& store) {
  Result<std::vector<TimeSeriesMetadata>> listed =
      list_with_timestamps(store.catalog, nullptr, ListFilter{});
  // The failure travels as the rows text itself, so it differs from any bracketed list, "[]"
  // included, and shows up in the fault line.
  if (!listed) return "rows do not list: " + listed.error().message();
  std::vector<std::string> shown;
  for (const TimeSeriesMetadata& row : *listed) {
    shown.push_back(fmt::format("{}:{}:{}", row.id.value_or(-1), row.name,
                                hash_hex(row.data_hash).substr(0, 8)));
  }
  // Sorted as text, so id 10 comes before id 2; that is enough, since the order only has to be the
  // same for equal sets of rows.
  std::sort(shown.begin(), shown.end());
  return fmt::format("[{}]", fmt::join(shown, ","));
}

// Three kinds of answer: the stamp, "none" for a file that opens but carries none, and
// "unreadable" for one that does not open. Callers compare with these words, so they must stay as
// they are.
std::string stamp_of(const fs::path& at) {
  Result<std::unique_ptr<StorageBackend>> opened = open_array_file(at, true);
  if (!opened) return "unreadable";
  return (*opened)->read_catalog_generation().value_or("none");
}

// The error text is left out: stands_with may fill it on the way to Absent or Arrays, and it must
// not make two equal states differ.
bool same(const Stands& a, const Stands& b) {
  return a.kind == b.kind && a.stamp == b.stamp && a.rows == b.rows && a.holds_probe == b.holds_probe;
}

// A copy of the state, hard links and all made anew, symbolic links kept.
bool copy_state(const fs::path& from, const fs::path& to, std::string& why) {
  std::error_code ec;
  // An earlier copy at `to` is cleared first, since fs::copy without an overwrite option fails on
  // a file that exists already.
  fs::remove_all(to, ec);
  fs::create_directories(to, ec);
  if (!ec) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) why = fmt::format("cannot copy the state: {}", ec.message());
  return !ec;
}

enum class Call : std::uint8_t {
  OpenReadWrite, OpenReadOnly, OpenWithoutCatalog, PersistArraysTo, PersistTo, CopyOnto, CopyFrom,
  Create, CreateOverwrite
};

struct Entry {
  Call call;
  const char* name;
};

// The position counts: judge runs entry k on copies[k + 1]. judge_stopped_replacing keeps pointers
// to entries, which stay valid because the table has static storage.
constexpr Entry kTable[] = {
    {Call::OpenReadWrite, "open read-write"},
    {Call::OpenReadOnly, "open read-only"},
    {Call::OpenWithoutCatalog, "open_without_catalog"},
    {Call::PersistArraysTo, "persist_arrays_to onto it"},
    {Call::PersistTo, "persist_to onto it"},
    {Call::CopyOnto, "open_copy onto it"},
    {Call::CopyFrom, "open_copy from it"},
    {Call::Create, "create"},
    {Call::CreateOverwrite, "create(overwrite)"},
};

// Whether the call takes the path (store_switch.hpp), and so sweeps what
// stopped calls left there: all but the readers.
bool takes_the_path(Call call) {
  return call != Call::OpenReadOnly && call != Call::CopyFrom;
}

// A default Outcome reads as a call that returned and listed nothing; judge_stopped_replacing
// relies on that.
struct Outcome {
  std::optional<CoreError> error;  // none: the call returned
  std::string listed;              // the rows the opened store or the copy lists
};

const CompressionPolicy kPolicy = CompressionPolicy::default_policy();

// Makes one call on the path `at`. `probe` is the source for the persists and for the copy onto
// the path; `copy` is used by CopyFrom alone, so the other calls may be given an empty path. Each
// store opened here is gone when the function returns, so the caller looks at files that no handle
// of this call still holds.
Outcome make_call(Call call, const fs::path& at, const fs::path& probe, const fs::path& copy) {
  Outcome out;
  // A lambda, so that a failing KB_TRY leaves only this step and its error can be stored in `out`
  // below.
  auto run = [&]() -> Result<void> {
    switch (call) {
      case Call::OpenReadWrite:
      case Call::OpenReadOnly: {
        Store store = KB_TRY(Store::open(at, call == Call::OpenReadOnly, CatalogMode::Attached));
        out.listed = rows_of(store);
        return {};
      }
      case Call::OpenWithoutCatalog:
        KB_TRY(Store::open_without_catalog(at, CatalogMode::Attached));
        return {};
      case Call::PersistArraysTo:
      case Call::PersistTo: {
        // The source is opened read-only: the same probe store serves call after call and must
        // keep its one row.
        Store source = KB_TRY(Store::open(probe, true, CatalogMode::Attached));
        return call == Call::PersistTo ? source.persist_to(at) : source.persist_arrays_to(at);
      }
      case Call::CopyOnto:
        KB_TRY(Store::open_copy(probe, at, CatalogMode::Attached));
        return {};
      case Call::CopyFrom: {
        { KB_TRY(Store::open_copy(at, copy, CatalogMode::Attached)); }
        // The store that open_copy returned ended with the block above, so the rows come from a
        // new open of the files and not from the handle that wrote them.
        Store copied = KB_TRY(Store::open(copy, true, CatalogMode::Attached));
        out.listed = rows_of(copied);
        return {};
      }
      case Call::Create:
      case Call::CreateOverwrite:
        if (call == Call::Create) {
          KB_TRY(Store::create(at, false, kPolicy, CatalogMode::Attached));
        } else {
          KB_TRY(Store::create_overwrite(at, kPolicy, CatalogMode::Attached));
        }
        return {};
    }
    // Reached only by a value outside the enum, since each case above returns.
    return {};
  };
  if (Result<void> done = run(); !done) out.error = std::move(done).error();
  return out;
}

// The rule of the table for one call: empty when the outcome keeps it.
// `journal`: what the array file's journal held before the call.
std::string broken_rule(Call call, const Stands& before, const Outcome& outcome, const Stands& after,
                        const Stands& probe_store, JournalHolds journal) {
  const bool returned = !outcome.error.has_value();
  // What a create should leave. It borrows the stamp found afterwards, because the stamp of a new
  // store is not known beforehand; same() then tests the kind, the rows and the probe flag.
  const Stands empty_store{K::Store, after.stamp, "[]", {}, false};
  // An array file from before stamps, without its catalog: a read-write
  // open makes its empty catalog, and so does the open of a copy of it.
  const bool from_before_stamps = before.kind == K::Arrays && before.stamp == "none";
  // A failed call is held to two rules in turn: it had to be allowed to fail, and then it must
  // have left the state as it was. The first broken rule is the one reported.
  if (!returned) {
    bool must_return = false;
    switch (call) {
      case Call::OpenReadWrite: must_return = before.kind == K::Store || from_before_stamps; break;
      // Example: for a store, an IntegrityError is a fault if the journal holds Nothing, and is
      // accepted if it holds Changes or is Refused; a MismatchedArtifact is accepted whatever the
      // journal holds.
      case Call::OpenReadOnly:
      case Call::CopyFrom:
        // A reader may refuse a store only for what a read-write open
        // settles: a switch that waits for it, a journal that holds changes.
        must_return = before.kind == K::Store &&
                      outcome.error->kind() != CoreError::Kind::MismatchedArtifact &&
                      (outcome.error->kind() != CoreError::Kind::IntegrityError ||
                       journal == JournalHolds::Nothing);
        break;
      case Call::OpenWithoutCatalog: must_return = before.kind == K::Arrays; break;
      // Nothing and an array file alone are what is left here, because judge makes no call on a
      // Broken state.
      case Call::PersistArraysTo: must_return = before.kind != K::Store; break;
      case Call::PersistTo:
      case Call::CreateOverwrite: must_return = true; break;
      case Call::CopyOnto:
      case Call::Create: must_return = before.kind == K::Absent; break;
    }
    if (must_return) return "it failed, where it should work";
    if (!same(after, before)) return "it failed, and changed what stands there";
    return {};
  }
  switch (call) {
    case Call::OpenReadWrite:
    case Call::OpenReadOnly:
    case Call::CopyFrom:
      // The read-only open is kept out of this branch: it makes no catalog, so for such a file it
      // falls through to the store test below, where returning at all is a fault.
      if (from_before_stamps && call != Call::OpenReadOnly) {
        if (outcome.listed != "[]") return "it returned rows of a file without a catalog";
        // The stamp must still be "none": the open adds a catalog and does not stamp the file.
        if (call == Call::OpenReadWrite && !same(after, Stands{K::Store, "none", "[]", {}, false})) {
          return "it returned, but what stands is not the file with an empty catalog";
        }
        // Copying from the file must leave the source without a catalog, although the copy got
        // one.
        if (call == Call::CopyFrom && !same(after, before)) {
          return "it returned, and changed what stands there";
        }
        return {};
      }
      if (before.kind != K::Store) return "it returned, where no store stands";
      if (outcome.listed != before.rows) {
        return fmt::format("it returned a store of the rows {}, where the store holds {}",
                           outcome.listed, before.rows);
      }
      if (!same(after, before)) return "it returned, and changed what stands there";
      return {};
    case Call::OpenWithoutCatalog:
      if (before.kind != K::Arrays) return "it returned, where a store with its catalog stands";
      // The stamp must be the one from before, which shows that the catalog was put beside the
      // same array file and not beside a new one.
      if (!same(after, Stands{K::Store, before.stamp, "[]", {}, false})) {
        return "it returned, but what stands is not the array file with an empty catalog";
      }
      return {};
    case Call::PersistArraysTo:
      if (before.kind == K::Store) return "it returned, and replaced the array file of a store";
      // Judged by the source's array being in the file; the stamp is not compared.
      if (after.kind != K::Arrays || !after.holds_probe) {
        return "it returned, but what stands is not the source's array file";
      }
      return {};
    case Call::PersistTo:
      // probe_store carries an empty stamp, so same() would fail for a good result; the kind and
      // the rows are compared instead.
      if (after.kind != K::Store || after.rows != probe_store.rows) {
        return "it returned, but what stands is not the source's store";
      }
      return {};
    case Call::CopyOnto:
      if (before.kind != K::Absent) return "it returned over what stood there";
      if (after.kind != K::Store || after.rows != probe_store.rows) {
        return "it returned, but what stands is not the source's store";
      }
      return {};
    case Call::Create:
      if (before.kind != K::Absent) return "it returned over what stood there";
      // With nothing there before, a plain create must end exactly as an overwriting one does.
      [[fallthrough]];
    case Call::CreateOverwrite:
      if (!same(after, empty_store)) return "it returned, but what stands is not an empty store";
      return {};
  }
  return {};
}

}  // namespace

namespace {

// Finds out what stands by opening it, read-write unless the file is from before stamps, and so
// may complete, sweep or settle things at `at`. Give it a copy, and take any look at leftovers
// before it. The kind starts as Broken, so each early return that sets no kind reports a state
// that does not open.
Stands stands_with(const fs::path& at, const std::optional<ContentHash>& probe) {
  Stands out;
  // A file from before stamps with no catalog beside it is an array file
  // alone, which a read-write open would give a catalog: not opened so. (Its
  // stamp cannot be read while a hot journal waits: open_without_catalog,
  // which rolls it back, tells.)
  const AtCatalogName at_catalog = at_catalog_name(catalog_path_for(at));
  // A lone claim counts as no catalog, since it holds no rows and only marks a call that stopped.
  const bool alone = at_catalog == AtCatalogName::Nothing || at_catalog == AtCatalogName::LoneClaim;
  bool before_stamps = false;
  if (alone && has_array_file_signature(at) && stamp_of(at) != "unreadable") {
    before_stamps = stamp_of(at) == "none";
  } else if (alone && has_array_file_signature(at)) {
    // This store is closed at the end of the branch, before the path is opened again below.
    Result<Store> arrays = Store::open_without_catalog(at, CatalogMode::Memory);
    before_stamps = arrays && !arrays->backend->read_catalog_generation();
  }
  // A file from before stamps skips the read-write open, which would turn it into a store, and
  // goes straight to open_without_catalog.
  if (!before_stamps) {
    Result<Store> opened = Store::open(at, false, CatalogMode::Attached);
    if (opened) {
      out.kind = K::Store;
      out.stamp = stamp_of(at);
      out.rows = rows_of(*opened);
      return out;
    }
    const CoreError& e = opened.error();
    // Kept even if the state turns out to be Absent or Arrays; show() prints it for Broken alone.
    out.error = fmt::format("{}: {}", kind_name(e.kind()), e.message());
    std::error_code ec;
    const AtCatalogName catalog = at_catalog_name(catalog_path_for(at));
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // something standing there.
    if (!fs::exists(fs::symlink_status(at, ec)) &&
        (catalog == AtCatalogName::Nothing || catalog == AtCatalogName::LoneClaim)) {
      // Absence needs both signs: no name in the directory and an open that failed with ENOENT.
      // With another error, such as EACCES, the state goes on to the test below and stays Broken.
      if (const auto* io = e.get_if<error::Io>(); io && io->failure.code == ENOENT) {
        out.kind = K::Absent;
        return out;
      }
    }
    // Only a mismatch without a catalog may mean an array file alone. A catalog whose array file
    // is missing stops here as Broken.
    if (e.kind() != CoreError::Kind::MismatchedArtifact || catalog == AtCatalogName::Catalog) {
      return out;
    }
  }
  Result<Store> arrays = Store::open_without_catalog(at, CatalogMode::Memory);
  if (!arrays) {
    out.error += fmt::format("; open_without_catalog: {}", arrays.error().message());
    return out;
  }
  out.kind = K::Arrays;
  out.stamp = arrays->backend->read_catalog_generation().value_or("none");
  if (probe) {
    // A lookup that fails counts as the array not being held, so persist_arrays_to is then
    // reported and not passed over.
    Result<bool> held = arrays->backend->contains_array(*probe);
    out.holds_probe = held && *held;
  }
  return out;
}

}  // namespace

// Without a probe hash holds_probe stays false, so this result should not be compared through
// same() with one that looked for the probe.
Stands stands_at(const fs::path& at) { return stands_with(at, std::nullopt); }

// Stamps are cut to 8 characters for reading; "none" is shorter and stays whole.
std::string show(const Stands& s) {
  switch (s.kind) {
    case K::Absent: return "nothing";
    case K::Arrays:
      return fmt::format("an array file alone (stamp {}{})", s.stamp.substr(0, 8),
                         s.holds_probe ? ", the source's arrays" : "");
    case K::Store: return fmt::format("a store (stamp {}) of rows {}", s.stamp.substr(0, 8), s.rows);
    case K::Broken: return "what does not open: " + s.error;
  }
  return "?";
}

namespace {

// The names the files of the path begin with: the array file's, the
// catalog's, and those of their temporaries; and the name of the record of
// temporaries (none for a name that has none).
struct Names {
  std::string array;
  std::string catalog;
  std::vector<std::string> temporaries;
  std::string record;
  // A prefix test: for an array file "a.h5" it also takes "a.h5-x" and any other name that goes on
  // from there.
  bool of_path(const std::string& file) const {
    return file.starts_with(array) || file.starts_with(catalog) ||
           std::any_of(temporaries.begin(), temporaries.end(),
                       [&](const std::string& p) { return file.starts_with(p); });
  }
  // What only a call that stopped (or kept a temporary) leaves: a temporary
  // or the record of them.
  bool leftover(const std::string& file) const {
    // The record is matched whole and the temporaries by prefix, since their names end in a token
    // that differs from call to call.
    return (!record.empty() && file == record) ||
           std::any_of(temporaries.begin(), temporaries.end(),
                       [&](const std::string& p) { return file.starts_with(p); });
  }
};

// An empty token leaves just the fixed beginning of each temporary's name, which is what the
// prefix tests above need.
Names names_of(const fs::path& at) {
  const fs::path catalog = catalog_path_for(at);
  return Names{at.filename().string(),
               catalog.filename().string(),
               {persist_temp_path(at, "").filename().string(),
                repack_temp_path(at, "").filename().string(),
                persist_temp_path(catalog, "").filename().string()},
               temporaries_record_path(at).filename().string()};
}

// The leftovers (Names::leftover) of the path `directory / name`, sorted.
std::vector<std::string> leftovers_of(const fs::path& directory, const std::string& name) {
  const Names names = names_of(directory / name);
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty loop, and so an empty
  // list.
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, ec)) {
    if (std::string file = entry.path().filename().string(); names.leftover(file)) {
      out.push_back(std::move(file));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool left_by_a_stopped_call(const fs::path& directory, const std::string& name) {
  const fs::path at = directory / name;
  // The directory listing is tried first; the claim and the bare array file below are signs that
  // carry no temporary's name.
  if (!leftovers_of(directory, name).empty()) return true;
  std::error_code ec;
  const AtCatalogName catalog = at_catalog_name(catalog_path_for(at));
  // An array file with nothing at its catalog's name counts too, as a switch may have stopped
  // between the two. A file with its catalog and no leftovers gives false.
  return catalog == AtCatalogName::LoneClaim || catalog == AtCatalogName::LiveClaim ||
         (catalog == AtCatalogName::Nothing && fs::exists(fs::symlink_status(at, ec)));
}

std::string shape_of(const fs::path& directory, const std::string& name) {
  const Names names = names_of(directory / name);
  const std::string stamp = stamp_of(directory / name);
  // Only a real stamp has a token of its own. "none" has 4 characters and "unreadable" 10, so both
  // leave `own` empty and each token in the names then counts as another's.
  const std::string own = stamp.size() == 32 ? temp_token_of(stamp) : std::string();
  static const std::regex token("(persist|repack)-[0-9a-f]{16}");
  std::vector<std::string> entries;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, ec)) {
    std::string file = entry.path().filename().string();
    if (!names.of_path(file)) continue;
    if (!own.empty()) {
      for (std::size_t k = file.find(own); k != std::string::npos; k = file.find(own, k)) {
        file.replace(k, own.size(), "<own>");
      }
    }
    // Runs after the own token was replaced, so what still matches belongs to another stamp.
    // Example: persist-0123456789abcdef and persist-fedcba9876543210 end up with the same text,
    // and two states that differ only there share a shape.
    file = std::regex_replace(file, token, "$1-<other>");
    std::error_code size_ec;
    // The link itself is looked at, so a symbolic link is "other" even if it points to a regular
    // file. Sizes are reduced to empty or not: files of 1 byte and of 1 MB are both "data".
    const fs::file_status status = entry.symlink_status(size_ec);
    const char* what = !fs::is_regular_file(status)     ? "other"
                       : entry.file_size(size_ec) == 0 ? "empty"
                                                       : "data";
    entries.push_back(file + "=" + what);
  }
  // Directory order is unspecified; without the sort one state could give two shapes and be judged
  // twice.
  std::sort(entries.begin(), entries.end());
  return fmt::format("{}", fmt::join(entries, " "));
}

namespace {

// The judge's source store, made once in `scratch`: its rows and its array.
struct Probe {
  fs::path path;
  std::string rows;
  ContentHash hash;
};

// Makes the source store if its file is missing, then opens it read-only in either case, so that
// rows and hash come from what is on disk. The writing store is closed at the end of its block,
// before that open.
Result<Probe> probe_in(const fs::path& scratch) {
  Probe probe{scratch / "next-call-probe.h5", {}, {}};
  if (!fs::exists(probe.path)) {
    Store made = KB_TRY(Store::create(probe.path, false, kPolicy, CatalogMode::Attached));
    KB_TRY(made.add_time_series(1, "Generator", OwnerCategory::Component, probe_series(), {}));
  }
  Store store = KB_TRY(Store::open(probe.path, true, CatalogMode::Attached));
  const std::vector<TimeSeriesMetadata> listed =
      KB_TRY(list_with_timestamps(store.catalog, nullptr, ListFilter{}));
  // Also catches a source file left half made by an earlier run, which exists but has no row. It
  // guards front() below, which needs a row.
  if (listed.size() != 1) return fail(CoreError::invalid("the judge's source store lost its row"));
  probe.rows = rows_of(store);
  probe.hash = listed.front().data_hash;
  return probe;
}

// The claim at the catalog's name of each copy made last is aged past the
// moment in which a claimer takes its flock (is_lone_claim waits it out),
// once for all of them: the copies' claims are lone, as the state's are.
void age_claims(const fs::path& copy, const std::string& name) {
  (void)is_lone_claim(catalog_path_for(copy / name));
}

// Counts the file calls of a call, or stops the one numbered `at`: fails
// it with EIO, or kills the process before it runs.
class StopAt final : public file_io::Observer {
 public:
  enum class How : std::uint8_t { Count, Fail, Kill };
  StopAt(How how, long at) : how_(how), at_(at) {}
  // Called ahead of each file call: 0 lets it run, an errno value makes it fail with that error.
  int before(const file_io::Call& call) override {
    // Counted from 0, as calls_ is, so a position found in a counting run can be passed as `at` to
    // a stopping run on an equal copy.
    const long index = seen_++;
    if (how_ == How::Count) {
      // Only file names are kept, since each copy lives in another directory; a null path becomes
      // an empty name.
      calls_.push_back({call.op, call.path ? fs::path(call.path).filename().string() : "",
                        call.to ? fs::path(call.to).filename().string() : ""});
      return 0;
    }
    // Just the one call is hit. After an EIO the later calls go through, so the store's own
    // handling of the failure runs on real files.
    if (index != at_) return 0;
    // SIGKILL cannot be caught and runs no destructors, so the files stay as the calls so far left
    // them.
    if (how_ == How::Kill) ::kill(::getpid(), SIGKILL);
    return EIO;
  }
  struct Seen {
    file_io::Op op;
    std::string name;  // of the path
    std::string to;    // of a rename's target
  };
  const std::vector<Seen>& calls() const { return calls_; }

 private:
  How how_;
  long at_;
  long seen_ = 0;
  std::vector<Seen> calls_;
};

// Installs the observer for a scope. It resets to none and not to an earlier observer, so two must
// not be nested, and the observer must be declared before it to outlive it.
struct ObserverInstalled {
  explicit ObserverInstalled(file_io::Observer* o) { file_io::set_observer(o); }
  ~ObserverInstalled() { file_io::set_observer(nullptr); }
};

// The moments of a replacing call (made in a dry run on `state`) at which
// it is stopped before its commit point: each deletion and rename before it
// writes its own files (what it completes and sweeps when it takes the
// path), its first file, and the commit point itself (the rename onto the
// array file's name).
std::vector<long> moments_before_the_commit(Call call, const fs::path& at, const fs::path& probe) {
  // The dry run really replaces what stands at `at`, so each call needs a copy of its own for it.
  StopAt counter(StopAt::How::Count, -1);
  {
    ObserverInstalled installed(&counter);
    (void)make_call(call, at, probe, {});
  }
  const std::string own = persist_temp_path(at, "").filename().string();
  const std::string name = at.filename().string();
  std::vector<long> moments;
  bool writing = false;
  // Example: 0 unlink, 1 open of some other file, 2 open of an own temporary, 3 unlink, 4 rename
  // onto the array file's name. The moments are 0, 2 and 4; the unlink at 3 comes after writing
  // began and is passed over.
  for (long i = 0; i < static_cast<long>(counter.calls().size()); ++i) {
    const StopAt::Seen& seen = counter.calls()[i];
    // Tested first, so that the commit rename is not also counted by the general rename test
    // below; nothing after it is wanted.
    if (seen.op == file_io::Op::Rename && seen.to == name) {
      moments.push_back(i);
      break;
    }
    if (!writing && seen.op == file_io::Op::Open && seen.name.starts_with(own)) {
      writing = true;
      moments.push_back(i);
    }
    if (!writing && (seen.op == file_io::Op::Unlink || seen.op == file_io::Op::Rename)) {
      moments.push_back(i);
    }
  }
  return moments;
}

// A replacing call stopped before its commit point, failed there or its
// process killed: the path holds what stood (as a read-write open found
// it), completed if a stopped switch waited there, never less.
std::vector<std::string> judge_stopped_replacing(const fs::path& directory, const std::string& name,
                                                 const fs::path& scratch, const Stands& before,
                                                 const Probe& probe, const Stands& probe_store,
                                                 JournalHolds journal) {
  struct Stop {
    const Entry* entry;
    long at;
    StopAt::How how;
    fs::path state;
  };
  std::vector<const Entry*> calls;
  for (const Entry& entry : kTable) {
    if (entry.call == Call::CreateOverwrite || entry.call == Call::PersistTo) calls.push_back(&entry);
  }
  // Every copy made before any is used, so that the claims of all are aged
  // at once (age_claims).
  std::string why;
  std::vector<fs::path> dry;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    dry.push_back(scratch / fmt::format("dry-{}", k));
    if (!copy_state(directory, dry.back(), why)) return {why};
  }
  // The last copy is the youngest, so once its claim has aged the earlier ones have too. This must
  // come before the dry runs, which would otherwise meet claims that still look fresh.
  age_claims(dry.back(), name);
  std::vector<Stop> stops;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    // Each moment gives two stops, one failing and one killed, each with its own copy: 3 moments
    // in each of the two calls make 12 copies.
    for (const long at : moments_before_the_commit(calls[k]->call, dry[k] / name, probe.path)) {
      for (const StopAt::How how : {StopAt::How::Fail, StopAt::How::Kill}) {
        stops.push_back({calls[k], at, how, scratch / fmt::format("stop-{}", stops.size())});
        if (!copy_state(directory, stops.back().state, why)) return {why};
      }
    }
  }
  // With no stops there is no last element, and back() would be undefined.
  if (!stops.empty()) age_claims(stops.back().state, name);
  std::vector<std::string> faults;
  for (const Stop& stop : stops) {
    const fs::path at = stop.state / name;
    // A child process, because the Kill variant ends the process it runs in. The time limit turns
    // a hang into a fault.
    const testing_child::ChildRun child = testing_child::run_in_child(
        [&]() -> std::string {
          StopAt stopper(stop.how, stop.at);
          // Declared after `stopper`, so it is removed before the observer it points to is
          // destroyed.
          ObserverInstalled installed(&stopper);
          const Outcome outcome = make_call(stop.entry->call, at, probe.path, {});
          return outcome.error ? outcome.error->message() : std::string("returned");
        },
        testing_child::End::Exit, std::chrono::seconds(60));
    // Looked at from the parent, where no observer is installed, so this open runs unhindered.
    const Stands after = stands_with(at, probe.hash);
    // A failed step that the call goes past (a sweep's deletion): it
    // returned, and replaced what stood as it asks.
    if (child.output == "returned" &&
        broken_rule(stop.entry->call, before, Outcome{}, after, probe_store, journal).empty()) {
      continue;
    }
    // A call that failed or was killed passes only if it ended in time and left exactly the state
    // from before.
    if (!child.timed_out && same(after, before)) continue;
    faults.push_back(fmt::format(
        "{} stopped at its call {} ({}) first: {} (before it: {}; after it: {})", stop.entry->name,
        stop.at, stop.how == StopAt::How::Kill ? "killed" : "EIO",
        child.timed_out ? std::string("it hung")
                        : "it left other than what stood (it said " +
                              (child.output.empty() ? std::string("nothing") : child.output) + ")",
        show(before), show(after)));
  }
  std::error_code ec;
  for (const fs::path& copy : dry) fs::remove_all(copy, ec);
  for (const Stop& stop : stops) fs::remove_all(stop.state, ec);
  return faults;
}

}  // namespace

std::vector<std::string> judge(const fs::path& directory, const std::string& name,
                               const fs::path& scratch, std::set<std::string>* judged,
                               bool stop_replacing_calls) {
  // The order matters: a state with no sign of a stopped call is turned away before its shape is
  // inserted. insert() reports false for a shape already in the set. With no set given, each state
  // is judged.
  if (judged != nullptr && (!left_by_a_stopped_call(directory, name) ||
                            !judged->insert(shape_of(directory, name)).second)) {
    return {};
  }
  std::error_code ec;
  fs::create_directories(scratch, ec);
  const Result<Probe> probe = probe_in(scratch);
  if (!probe) return {"the judge cannot make its source store: " + probe.error().message()};
  // Just the kind and the rows are meant for comparison; the stamp is left empty on purpose.
  const Stands probe_store{K::Store, {}, probe->rows, {}, false};
  // A copy of the state for what stands before, and one for each call.
  std::vector<fs::path> copies;
  std::string why;
  // One copy more than the table has entries: with nine calls, state-0 shows what stands before
  // and state-1 to state-9 each take one call.
  for (std::size_t k = 0; k <= std::size(kTable); ++k) {
    copies.push_back(scratch / fmt::format("state-{}", k));
    if (!copy_state(directory, copies.back(), why)) return {why};
  }
  age_claims(copies.back(), name);
  std::vector<std::string> faults;
  // Taken from the state itself, before an open on some copy could roll the journal back.
  const JournalHolds journal = journal_holds(directory / name, scratch / "journal-check");
  const Stands before = stands_with(copies[0] / name, probe->hash);
  // A Broken state skips the whole loop, so it adds no faults here.
  for (std::size_t k = 0; before.kind != K::Broken && k < std::size(kTable); ++k) {
    const Entry& entry = kTable[k];
    const fs::path& state = copies[k + 1];
    // The target of the copy from the path lies inside this call's own directory and is removed
    // with it.
    const Outcome outcome =
        make_call(entry.call, state / name, probe->path, state / "next-call-copy.h5");
    // Looked at before stands_with, whose read-write open sweeps too.
    if (!outcome.error && takes_the_path(entry.call)) {
      if (const std::vector<std::string> left = leftovers_of(state, name); !left.empty()) {
        faults.push_back(fmt::format("{} first: it returned, and left {} beside the store",
                                     entry.name, fmt::join(left, ", ")));
      }
    }
    // Comes after the search for leftovers and after the call's own stores are closed; it may
    // alter this copy, which nothing else uses.
    const Stands after = stands_with(state / name, probe->hash);
    const std::string rule = broken_rule(entry.call, before, outcome, after, probe_store, journal);
    if (rule.empty()) continue;
    faults.push_back(fmt::format(
        "{} first: {} (before it: {}; it {}; after it: {})", entry.name, rule, show(before),
        outcome.error ? fmt::format("said {}: {}", kind_name(outcome.error->kind()),
                                    outcome.error->message())
                      : std::string("returned"),
        show(after)));
  }
  for (const fs::path& copy : copies) fs::remove_all(copy, ec);
  // The stopping runs make new copies from `directory`, as the ones above have been changed by
  // their calls.
  if (stop_replacing_calls && before.kind != K::Broken) {
    for (std::string& f : judge_stopped_replacing(directory, name, scratch, before, *probe, probe_store,
                                                 journal)) {
      faults.push_back(std::move(f));
    }
  }
  return faults;
}

namespace {

// A file that cannot be opened gives an empty string.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Works by experiment: copy the array file and its journal, settle the copy, and compare its bytes
// before and after. The originals are only read.
JournalHolds journal_holds(const fs::path& at, const fs::path& scratch) {
  const fs::path journal = array_file_journal_path(at);
  std::error_code ec;
  const bool has_file = fs::is_regular_file(at, ec);
  const std::uintmax_t journal_bytes = fs::file_size(journal, ec);
  // `ec` is that of file_size here, so a missing journal ends in Nothing just as an empty one
  // does.
  if (!has_file || ec || journal_bytes == 0) return JournalHolds::Nothing;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  const fs::path copy = scratch / "array.h5";
  if (!ec) fs::copy_file(at, copy, ec);
  // The journal gets the name that belongs to the copied array file, so that settling the copy
  // finds it.
  if (!ec) fs::copy_file(journal, array_file_journal_path(copy), ec);
  // Stays Refused unless the settling succeeds, and so also when the copying failed.
  JournalHolds holds = JournalHolds::Refused;
  if (!ec) {
    const std::string before = bytes_of(copy);
    if (settle_array_file_journal(copy, false)) {
      const std::string after = bytes_of(copy);
      // Example with "abcdef" before: "abc" after is a mere cut and means Nothing; "abX" gives
      // back a changed byte and "abcdefg" a lost end, and both mean Changes.
      const bool restores = after.size() > before.size() || before.compare(0, after.size(), after) != 0;
      holds = restores ? JournalHolds::Changes : JournalHolds::Nothing;
    }
  }
  fs::remove_all(scratch, ec);
  return holds;
}

// The reader and the writer each get a copy made from `directory`, so neither sees what the
// other's open did.
std::vector<std::string> judge_read_only_open(const fs::path& directory, const std::string& name,
                                              const fs::path& scratch, ReadOnlyTally* tally) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(directory / name, ec))) return {};
  ReadOnlyTally ignored;
  // Counting goes to a local tally when the caller gives none, which spares a null test at each
  // count.
  ReadOnlyTally& counts = tally != nullptr ? *tally : ignored;
  const JournalHolds journal = journal_holds(directory / name, scratch / "journal-check");
  const fs::path reader = scratch / "read-only-first";
  std::string why;
  if (!copy_state(directory, reader, why)) return {why};
  age_claims(reader, name);
  std::vector<std::string> faults;
  Result<Store> opened = Store::open(reader / name, true, CatalogMode::Attached);
  if (opened) {
    ++counts.opened;
    const std::string rows = rows_of(*opened);
    // Assigning an error drops the store and closes it; its rows were taken just before.
    opened = Result<Store>(std::unexpected(CoreError::invalid("closed")));
    if (journal == JournalHolds::Changes) {
      faults.push_back(fmt::format(
          "a read-only open made first read a file whose journal holds changes: rows {}", rows));
    }
    const fs::path writer = scratch / "read-write";
    // Copied from the original state and not from the reader's copy, which the first open may have
    // touched.
    if (!copy_state(directory, writer, why)) {
      faults.push_back(why);
    } else {
      age_claims(writer, name);
      const Stands found = stands_at(writer / name);
      // The rows carry the comparison; stamps are not looked at.
      if (found.kind != K::Store || found.rows != rows) {
        faults.push_back(fmt::format(
            "a read-only open made first returned another store than a read-write open finds: "
            "rows {}, where the read-write open finds {}",
            rows, show(found)));
      }
    }
    fs::remove_all(writer, ec);
  } else if (opened.error().kind() == CoreError::Kind::IntegrityError) {
    // An IntegrityError is justified by a journal that holds Changes and by one that is Refused;
    // both are counted as refused_for_changes.
    if (journal == JournalHolds::Nothing) {
      faults.push_back(fmt::format(
          "a read-only open made first refused a store whose journal holds no change: {}",
          opened.error().message()));
    } else {
      ++counts.refused_for_changes;
    }
  } else {
    // Counted but not a fault, so a caller can see from the tally how often the opens really got
    // through.
    ++counts.refused_otherwise;
  }
  fs::remove_all(reader, ec);
  return faults;
}

}  // namespace kestrelbay::next_calls
