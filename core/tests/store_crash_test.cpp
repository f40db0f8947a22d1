// Crash consistency: a child process runs a random mix of adds, bulk adds,
// nested transactions with rollbacks, removals, compaction and persisting on
// one store (also to a file without a catalog beside it, which
// open_without_catalog opens in turn, and which a create whose catalog lives
// in memory replaces), records each commit only after it returned (to a side file it
// syncs), and is killed with SIGKILL at a random moment. After each kill the
// store opens, its integrity check finds nothing, every recorded commit reads
// back with exactly its values, no row names a missing array, and the
// read-write opens of the store and of the file without a catalog leave no
// temporary of a stopped call beside them, nor the record of them. Before
// anything settles the state, a read-only open of each path opens the store
// the read-write open finds, or refuses; with IntegrityError only where the
// array file's journal holds changes (next_calls.hpp). Where the
// kill stopped a call at a path, each other call made first (on a copy)
// works on the store a read-write open finds, replaces it whole, or refuses
// and leaves it (next_calls.hpp).
//
// The trial count and the seed come from KESTRELBAY_CRASH_TRIALS and
// KESTRELBAY_CRASH_SEED; without them a short smoke runs (`make crash` runs
// the long form).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "next_calls.hpp"
#include "store/hydrate.hpp"
#include "store/catalog_claims.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay {
namespace {

using namespace kestrelbay::series_testing;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// The side file of commits: one line per fact, synced before the next step.
class CommitLog {
 public:
  explicit CommitLog(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) _exit(4);
  }
  void line(const std::string& text) {
    const std::string whole = text + "\n";
    if (::write(fd_, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) _exit(5);
    if (::fdatasync(fd_) != 0) _exit(6);
  }
  void added(std::int64_t id, int kind, std::int64_t param) {
    line(fmt::format("A {} {} {}", id, kind, param));
  }
  // Before a removal may commit, and after it did.
  void removing(std::int64_t id) { line(fmt::format("I {}", id)); }
  void removed(std::int64_t id) { line(fmt::format("R {}", id)); }
  // A step that failed: the harness reports it as a fault.
  void failed(std::string_view step, const CoreError& e) {
    line(fmt::format("E {}: {}", step, e.message()));
  }

 private:
  int fd_;
};

struct Live {
  std::int64_t id;
  int kind;
  std::int64_t param;
};

// The child's endless workload; never returns.
[[noreturn]] void run_writer(const std::filesystem::path& path, unsigned seed, int ready_fd) {
  CommitLog log(path.parent_path() / "commits.log");
  auto opened = Store::open(path, false, CatalogMode::Attached);
  if (!opened) {
    log.failed("open", opened.error());
    _exit(2);
  }
  Store store = std::move(*opened);
  const char ready = 'r';
  if (::write(ready_fd, &ready, 1) != 1) _exit(3);
  std::mt19937 rng(seed);
  std::vector<Live> live;
  std::int64_t owner = 1;
  auto next_param = [&] { return static_cast<std::int64_t>(rng() % 1000000); };
  auto add = [&](int kind, std::int64_t param) -> std::optional<std::int64_t> {
    auto id = store.add_time_series(owner++, "G", OwnerCategory::Component,
                                    mixed_series(kind, param), {});
    if (!id) {
      log.failed("add", id.error());
      return std::nullopt;
    }
    return *id;
  };
  for (;;) {
    const unsigned step = rng() % 20;
    if (step < 5) {
      const int kind = static_cast<int>(rng() % 3);
      const std::int64_t param = next_param();
      if (auto id = add(kind, param)) {
        log.added(*id, kind, param);
        live.push_back({*id, kind, param});
      }
    } else if (step < 8) {
      std::vector<AddItem> items;
      std::vector<std::int64_t> params;
      for (int k = 0; k < 8; ++k) {
        params.push_back(next_param());
        items.push_back(item(owner++, mixed_series(0, params.back())));
      }
      auto added = store.add_time_series_bulk(std::move(items));
      if (!added) {
        log.failed("bulk add", added.error());
        continue;
      }
      for (std::size_t k = 0; k < added->size(); ++k) {
        log.added((*added)[k], 0, params[k]);
        live.push_back({(*added)[k], 0, params[k]});
      }
    } else if (step < 12) {
      // Outer level with an inner one; either may roll back. Half of them
      // under a write budget of two single series, whose blocks spill into
      // datasets of their own before the commit or the rollback.
      std::vector<Live> outer;
      std::vector<std::int64_t> removing;
      (void)store.backend->set_write_buffer_bytes(rng() % 2 == 0 ? 2 * 240 * sizeof(double)
                                                                 : kDefaultWriteBufferBytes);
      if (!store.begin_transaction()) _exit(7);
      for (int k = 0; k < 2; ++k) {
        const std::int64_t param = next_param();
        if (auto id = add(0, param)) outer.push_back({*id, 0, param});
      }
      if (!live.empty() && rng() % 2 == 0) {
        const std::size_t at = rng() % live.size();
        log.removing(live[at].id);
        if (auto r = store.remove_by_ids(std::vector<std::int64_t>{live[at].id}); r) {
          removing.push_back(live[at].id);
        } else {
          log.failed("remove in transaction", r.error());
        }
      }
      if (!store.begin_transaction()) _exit(8);
      std::vector<Live> inner;
      for (int k = 0; k < 2; ++k) {
        const int kind = static_cast<int>(rng() % 3);
        const std::int64_t param = next_param();
        if (auto id = add(kind, param)) inner.push_back({*id, kind, param});
      }
      if (rng() % 3 == 0) {
        if (auto r = store.rollback_transaction(); !r) log.failed("inner rollback", r.error());
      } else {
        if (auto r = store.commit_transaction(); !r) log.failed("inner commit", r.error());
        outer.insert(outer.end(), inner.begin(), inner.end());
      }
      if (rng() % 4 == 0) {
        if (auto r = store.rollback_transaction(); !r) log.failed("rollback", r.error());
        continue;
      }
      if (auto r = store.commit_transaction(); !r) {
        log.failed("commit", r.error());
        continue;
      }
      for (const Live& l : outer) {
        log.added(l.id, l.kind, l.param);
        live.push_back(l);
      }
      for (std::int64_t id : removing) {
        log.removed(id);
        std::erase_if(live, [&](const Live& l) { return l.id == id; });
      }
    } else if (step < 17) {
      if (live.empty()) continue;
      const std::size_t at = rng() % live.size();
      const std::int64_t id = live[at].id;
      log.removing(id);
      if (auto r = store.remove_by_ids(std::vector<std::int64_t>{id}); !r) {
        log.failed("remove", r.error());
        continue;
      }
      log.removed(id);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (step < 18) {
      if (auto r = store.compact(); !r) log.failed("compact", r.error());
    } else if (step < 19) {
      if (auto r = store.persist_to(path.parent_path() / "persisted.h5"); !r) {
        log.failed("persist_to", r.error());
      }
    } else if (step < 20 && rng() % 2 == 0) {
      // A file without a catalog beside the store: its arrays persisted
      // over it, or a catalog made for it (then dropped again by hand, as
      // after an export, so that the next persist finds it without one).
      const std::filesystem::path arrays = path.parent_path() / "arrays.h5";
      if (rng() % 2 == 0 || !std::filesystem::exists(arrays)) {
        if (auto r = store.persist_arrays_to(arrays); !r) log.failed("persist_arrays_to", r.error());
      } else {
        auto opened = Store::open_without_catalog(arrays, CatalogMode::Attached);
        if (!opened) {
          log.failed("open_without_catalog", opened.error());
          continue;
        }
        opened = Result<Store>(std::unexpected(CoreError::invalid("closed")));
        if (rng() % 2 == 0) {
          // Or the file and that catalog replaced by an empty array file
          // alone, whose catalog lives in memory: the old catalog goes
          // after the commit point.
          if (auto r = Store::create_overwrite(arrays, CompressionPolicy::default_policy(),
                                               CatalogMode::Memory);
              !r) {
            log.failed("create_overwrite with the catalog in memory", r.error());
          }
          continue;
        }
        const std::filesystem::path catalog = catalog_path_for(arrays);
        for (const char* side : {"-wal", "-shm", ""}) {
          std::filesystem::remove(path_with_suffix(catalog, side));
        }
      }
    } else {
      if (auto r = store.flush(); !r) log.failed("flush", r.error());
    }
  }
}

// What the commit log says the store must hold.
struct Expected {
  std::map<std::int64_t, Live> live;
  std::set<std::int64_t> maybe_removed;  // removal began; its commit may have happened
  std::vector<std::string> child_failures;
};

Expected read_commit_log(const std::filesystem::path& path) {
  Expected out;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A line the kill cut short never finished: ignore it.
  if (const auto end = text.rfind('\n'); end != std::string::npos) text.resize(end + 1);
  else text.clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    char tag = 0;
    fields >> tag;
    std::int64_t id = 0;
    if (tag == 'A') {
      Live l{};
      fields >> l.id >> l.kind >> l.param;
      out.live[l.id] = l;
    } else if (tag == 'I') {
      fields >> id;
      out.maybe_removed.insert(id);
    } else if (tag == 'R') {
      fields >> id;
      out.live.erase(id);
      out.maybe_removed.erase(id);
    } else if (tag == 'E') {
      out.child_failures.push_back(line.substr(2));
    }
  }
  return out;
}

// After a read-write open of `at` (`what`): no temporary of a create,
// persist or compaction there is left, nor the record of them.
void check_no_leftovers(const std::filesystem::path& at, const std::string& what,
                        std::vector<std::string>& faults) {
  const std::string name = at.filename().string();
  const std::string record = temporaries_record_path(at).filename().string();
  for (const auto& entry : std::filesystem::directory_iterator(at.parent_path())) {
    const std::string file = entry.path().filename().string();
    if (file == record) {
      faults.push_back(fmt::format("the record of temporaries beside {} stayed", what));
    } else if (file.starts_with(name + ".persist-") || file.starts_with(name + ".repack-") ||
               file.starts_with(name + ".sqlite.persist-")) {
      faults.push_back(fmt::format("a temporary beside {} stayed: {}", what, file));
    }
  }
}

// The file without a catalog that the writer kept beside the store: it
// opens as one (or, when the kill came after its catalog took the name, as
// a store), and the call that took it left no temporary.
void inspect_arrays_only(const std::filesystem::path& dir, std::vector<std::string>& faults) {
  const std::filesystem::path arrays = dir / "arrays.h5";
  if (!std::filesystem::exists(arrays)) return;
  Result<Store> opened = Store::open(arrays, false, CatalogMode::Attached);
  if (!opened && opened.error().kind() == CoreError::Kind::MismatchedArtifact &&
      at_catalog_name(catalog_path_for(arrays)) != AtCatalogName::Catalog) {
    opened = Store::open_without_catalog(arrays, CatalogMode::Memory);
  }
  if (!opened) {
    faults.push_back("the file without a catalog does not open: " + opened.error().message());
    return;
  }
  check_no_leftovers(arrays, "the file without a catalog", faults);
}

// Every fault one reopened store showed.
std::vector<std::string> inspect(const std::filesystem::path& path, std::int64_t& rows) {
  std::vector<std::string> faults;
  inspect_arrays_only(path.parent_path(), faults);
  const Expected expected = read_commit_log(path.parent_path() / "commits.log");
  for (const std::string& f : expected.child_failures) faults.push_back("writer step failed: " + f);
  auto opened = Store::open(path, false, CatalogMode::Attached);
  if (!opened) {
    faults.push_back("the store does not open: " + opened.error().message());
    return faults;
  }
  Store store = std::move(*opened);
  check_no_leftovers(path, "the store", faults);
  if (auto findings = store.verify_integrity(); !findings) {
    faults.push_back("integrity check failed to run: " + findings.error().message());
  } else {
    for (const std::string& f : *findings) faults.push_back("integrity: " + f);
  }
  // Loading the timestamp vectors fails on a row whose vector is missing.
  auto listed = list_with_timestamps(store.catalog, store.backend.get(), {});
  if (!listed) {
    faults.push_back("listing: " + listed.error().message());
    return faults;
  }
  rows += static_cast<std::int64_t>(listed->size());
  for (const TimeSeriesMetadata& row : *listed) {
    auto held = store.backend->contains_array(row.data_hash);
    if (!held || !*held) {
      faults.push_back(fmt::format("row {} names the missing array {}", *row.id,
                                   hash_hex(row.data_hash)));
    }
  }
  for (const auto& [id, l] : expected.live) {
    auto value = store.read_by_id(id, {});
    if (!value) {
      const bool may_be_gone = expected.maybe_removed.contains(id) &&
                               value.error().kind() == CoreError::Kind::NotFound;
      if (!may_be_gone) {
        faults.push_back(fmt::format("committed row {} does not read: {}", id,
                                     value.error().message()));
      }
    } else if (!(*value == mixed_series(l.kind, l.param))) {
      faults.push_back(fmt::format("committed row {} reads other values", id));
    }
  }
  return faults;
}

// Where the kill stopped a call at the store or a file beside it: every
// call that takes a path made first, each on a copy of what the kill left
// (next_calls.hpp), before the inspection opens anything. `judged`: the
// shapes of state judged so far, by name.
std::vector<std::string> judge_next_calls(const std::filesystem::path& dir,
                                          std::map<std::string, std::set<std::string>>& judged) {
  std::vector<std::string> faults;
  TempDir scratch;
  for (const char* name : {"store.h5", "persisted.h5", "arrays.h5"}) {
    for (const std::string& f : next_calls::judge(dir, name, scratch / "next", &judged[name])) {
      faults.push_back(fmt::format("{}: {}", name, f));
    }
  }
  return faults;
}

// A read-only open of each path made before anything settles what the kill
// left (next_calls.hpp): a reader elsewhere may well come first.
std::vector<std::string> judge_read_only_first(const std::filesystem::path& dir,
                                               next_calls::ReadOnlyTally& tally) {
  std::vector<std::string> faults;
  TempDir scratch;
  for (const char* name : {"store.h5", "persisted.h5", "arrays.h5"}) {
    for (const std::string& f : next_calls::judge_read_only_open(dir, name, scratch / "first", &tally)) {
      faults.push_back(fmt::format("{}: {}", name, f));
    }
  }
  return faults;
}

// Creates a store, lets a child process write to it, kills the child at a
// random moment and inspects what is left.
std::vector<std::string> run_trial(std::mt19937& rng, std::int64_t& rows,
                                   std::map<std::string, std::set<std::string>>& judged,
                                   next_calls::ReadOnlyTally& read_only) {
  TempDir dir;
  const auto path = dir / "store.h5";
  {
    Store created = must(Store::create(path, false, CompressionPolicy::default_policy(),
                                       CatalogMode::Attached));
    add_one(created, 0, single("seed", ramp(240)));
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const unsigned seed = static_cast<unsigned>(rng());
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_writer(path, seed, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char ready = 0;
  const bool started = ::read(pipe_fds[0], &ready, 1) == 1;
  ::close(pipe_fds[0]);
  if (started) std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 400));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!started || !WIFSIGNALED(status)) {
    return {"the writer did not run (exit status " + std::to_string(status) + ")"};
  }
  std::vector<std::string> faults = judge_read_only_first(dir.path(), read_only);
  for (std::string& f : judge_next_calls(dir.path(), judged)) faults.push_back(std::move(f));
  for (std::string& f : inspect(path, rows)) faults.push_back(std::move(f));
  return faults;
}

TEST(StoreCrash, KilledWriterLeavesAStoreWhoseCommitsAllReadBack) {
  const int trials = env_int("KESTRELBAY_CRASH_TRIALS", 12);
  const unsigned seed = static_cast<unsigned>(env_int("KESTRELBAY_CRASH_SEED", 20240611));
  std::mt19937 rng(seed);
  int failed_trials = 0;
  std::int64_t rows = 0;
  std::map<std::string, std::set<std::string>> judged;
  next_calls::ReadOnlyTally read_only;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(fmt::format("trial {} of seed {}", trial, seed));
    const std::vector<std::string> faults = run_trial(rng, rows, judged, read_only);
    if (!faults.empty()) ++failed_trials;
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
  }
  std::size_t shapes = 0;
  for (const auto& [name, seen] : judged) shapes += seen.size();
  std::printf("crash trials: %d killed writers (seed %u), %d with faults, %lld rows inspected; "
              "the calls made first judged at %zu shapes of state where a call stopped; "
              "read-only opens made first: %zu opened, %zu refused for a journal that holds "
              "changes, %zu refused otherwise\n",
              trials, seed, failed_trials, static_cast<long long>(rows), shapes, read_only.opened,
              read_only.refused_for_changes, read_only.refused_otherwise);
}

}  // namespace
}  // namespace kestrelbay
