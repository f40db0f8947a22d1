// Injected failures of the store's file calls: a failed sync of each file
// (array file, journal, catalog, its WAL, the directory), a full disk
// (ENOSPC) and a file-size limit (EFBIG) at several moments of a write. For
// each: the call fails with the expected kind of error, naming the file and
// the system's error; after a failure of the array file or its journal the
// store refuses every later write (it must be closed and reopened) while
// committed data still reads; the process exits cleanly; and after a reopen
// the integrity check finds nothing, every earlier commit reads back exactly
// and the failed call left nothing (or, where its commit may have reached
// the disk before the failure, all of it).
//
// Each case runs in a child process, so that a crash at exit (a file the
// library still holds when it cleans up) is seen. Its moment is found by a
// dry run of the same calls on a twin store: the calls are traced, and the
// chosen one of the real run is failed before it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "powercut_gates.hpp"
#include "powercut_vfs.hpp"
#include "storage/common/file_io.hpp"
#include "store/hydrate.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::powercut {
namespace {

namespace fs = std::filesystem;
using namespace kestrelbay::series_testing;

// Which file a call is on, and what it does.
enum class Target : std::uint8_t { ArrayFile, Journal, Catalog, Wal, Directory, Other };
enum class Call : std::uint8_t { Write, Truncate, Sync };

std::string_view target_name(Target t) {
  switch (t) {
    case Target::ArrayFile: return "array file";
    case Target::Journal: return "journal";
    case Target::Catalog: return "catalog";
    case Target::Wal: return "WAL";
    case Target::Directory: return "directory";
    case Target::Other: return "other file";
  }
  return "?";
}
std::string_view call_name(Call c) {
  switch (c) {
    case Call::Write: return "write";
    case Call::Truncate: return "truncation";
    case Call::Sync: return "sync";
  }
  return "?";
}

struct Traced {
  Target target;
  Call call;
};

// Sees every write, truncation and sync of the store's files through both
// doors, numbers them from arming, and fails the one numbered `fail_at`.
class Injector final : public file_io::Observer, public SqliteSink {
 public:
  explicit Injector(fs::path array_path) : array_path_(std::move(array_path)) {
    install_vfs();
    file_io::set_observer(this);
    set_sqlite_sink(this);
  }
  ~Injector() override {
    file_io::set_observer(nullptr);
    set_sqlite_sink(nullptr);
  }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  void arm(std::optional<std::size_t> fail_at, int error) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    fail_at_ = fail_at;
    error_ = error;
    trace_.clear();
    hit_.reset();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  std::vector<Traced> trace() {
    std::lock_guard lock(mutex_);
    return trace_;
  }
  std::optional<Traced> hit() {
    std::lock_guard lock(mutex_);
    return hit_;
  }

  int before(const file_io::Call& call) override {
    std::lock_guard lock(mutex_);
    switch (call.op) {
      case file_io::Op::Write: return see(fd_target(call.fd), Call::Write);
      case file_io::Op::Truncate: return see(fd_target(call.fd), Call::Truncate);
      case file_io::Op::DataSync:
      case file_io::Op::Sync: return see(fd_target(call.fd), Call::Sync);
      default: return 0;
    }
  }
  void after(const file_io::Call& call, long result, int /*error*/) override {
    std::lock_guard lock(mutex_);
    if (call.op == file_io::Op::Open && result >= 0) {
      const std::string path = call.path;
      Target t = Target::Other;
      if (call.flags & O_DIRECTORY) t = Target::Directory;
      else if (path == array_path_.native()) t = Target::ArrayFile;
      else if (path == array_path_.native() + "-journal") t = Target::Journal;
      fds_[static_cast<int>(result)] = t;
    } else if (call.op == file_io::Op::Close) {
      fds_.erase(call.fd);
    }
  }

  int before_write(const SqliteFile& file, std::int64_t, int) override {
    std::lock_guard lock(mutex_);
    const int e = see(sqlite_target(file), Call::Write);
    if (e == 0) return SQLITE_OK;
    errno = e;  // what the unix VFS would leave for sqlite3_system_errno
    return e == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  }
  int before_truncate(const SqliteFile& file, std::int64_t) override {
    std::lock_guard lock(mutex_);
    const int e = see(sqlite_target(file), Call::Truncate);
    if (e == 0) return SQLITE_OK;
    errno = e;
    return SQLITE_IOERR_TRUNCATE;
  }
  int before_sync(const SqliteFile& file) override {
    std::lock_guard lock(mutex_);
    const int e = see(sqlite_target(file), Call::Sync);
    if (e == 0) return SQLITE_OK;
    errno = e;
    return SQLITE_IOERR_FSYNC;
  }

 private:
  Target fd_target(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? Target::Other : it->second;
  }
  static Target sqlite_target(const SqliteFile& file) {
    switch (file.kind) {
      case SqliteFileKind::MainDb: return Target::Catalog;
      case SqliteFileKind::Wal: return Target::Wal;
      default: return Target::Other;
    }
  }
  // The errno to fail this call with, 0 to let it run.
  int see(Target target, Call call) {
    if (!armed_ || target == Target::Other) return 0;
    const std::size_t index = trace_.size();
    trace_.push_back({target, call});
    if (fail_at_ && index == *fail_at_) {
      hit_ = Traced{target, call};
      return error_;
    }
    return 0;
  }

  std::mutex mutex_;
  fs::path array_path_;
  std::unordered_map<int, Target> fds_;
  bool armed_ = false;
  std::optional<std::size_t> fail_at_;
  int error_ = 0;
  std::vector<Traced> trace_;
  std::optional<Traced> hit_;
};

// When in the traced calls of the operation the failure strikes.
enum class Moment : std::uint8_t {
  First,         // the first call on the target of that kind
  Middle,        // the middle one of them
  AfterJournal,  // the first after the journal's first sync: the commit point's spill
};

enum class Operation : std::uint8_t { Create, Add, BulkAdd, TransactionCommit, Flush, Close };

// Whether the open store must refuse every later write after the failure.
enum class Fatal : std::uint8_t { No, Yes, Either };

// Which fixes a case needs (powercut_gates.hpp).
enum class Needs : std::uint8_t { Nothing, FatalArrayFailures, DurableCommit };

struct Case {
  const char* name;
  Operation operation;
  Target target;
  Call call;
  int error;
  Moment moment;
  CoreError::Kind kind;  // of the error the call returns
  Fatal fatal;           // later writes refused until the store is reopened (not asked of create, close)
  bool may_commit;       // the call's commit may stand after a reopen
  Needs needs;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

using K = CoreError::Kind;
using T = Target;
using C = Call;
using M = Moment;
using O = Operation;
using F = Fatal;

const Case kCases[] = {
    // Create: the error names the file or directory; a create over what is
    // left works.
    {"ArrayFileSyncFailsAtCreate", O::Create, T::ArrayFile, C::Sync, EIO, M::First, K::Io, F::No, false, Needs::FatalArrayFailures},
    {"CatalogWalSyncFailsAtCreate", O::Create, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Either, false, Needs::DurableCommit},
    {"DirectorySyncFailsAtCreate", O::Create, T::Directory, C::Sync, EIO, M::First, K::Io, F::No, false, Needs::DurableCommit},
    // The array file and its journal: Io naming the file, fatal.
    {"ArrayFileFullAtFirstWriteOfAnAdd", O::Add, T::ArrayFile, C::Write, ENOSPC, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeAtFirstWriteOfAnAdd", O::Add, T::ArrayFile, C::Write, EFBIG, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileFullMidBulkAdd", O::BulkAdd, T::ArrayFile, C::Write, ENOSPC, M::Middle, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeMidBulkAdd", O::BulkAdd, T::ArrayFile, C::Write, EFBIG, M::Middle, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileFullAtTheCommitPoint", O::Add, T::ArrayFile, C::Write, ENOSPC, M::AfterJournal, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeAtTheCommitPoint", O::Add, T::ArrayFile, C::Write, EFBIG, M::AfterJournal, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileTooLargeAtATransactionsCommit", O::TransactionCommit, T::ArrayFile, C::Write, EFBIG, M::AfterJournal, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"ArrayFileSyncFails", O::Add, T::ArrayFile, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"JournalFullAtItsFirstWrite", O::Add, T::Journal, C::Write, ENOSPC, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"JournalSyncFails", O::Add, T::Journal, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"JournalSyncFailsInABulkAdd", O::BulkAdd, T::Journal, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    {"DirectorySyncFailsWhenTheJournalIsMade", O::Add, T::Directory, C::Sync, EIO, M::First, K::Io, F::Yes, false, Needs::FatalArrayFailures},
    // A close after commits: whatever fails in it, no crash at exit, and the
    // reopen finds every commit.
    {"JournalSyncFailsAtClose", O::Close, T::Journal, C::Sync, EIO, M::First, K::Io, F::No, false, Needs::FatalArrayFailures},
    {"ArrayFileFullAtClose", O::Close, T::ArrayFile, C::Write, ENOSPC, M::First, K::Io, F::No, false, Needs::FatalArrayFailures},
    // The catalog: Sqlite naming the catalog and the system's error; a full
    // disk or a size limit leaves the store usable, a failed sync may end it.
    {"CatalogWalFullAtAnAddsCommit", O::Add, T::Wal, C::Write, ENOSPC, M::First, K::Sqlite, F::No, false, Needs::DurableCommit},
    {"CatalogWalTooLargeAtAnAddsCommit", O::Add, T::Wal, C::Write, EFBIG, M::First, K::Sqlite, F::No, false, Needs::DurableCommit},
    {"CatalogWalFullMidBulkAdd", O::BulkAdd, T::Wal, C::Write, ENOSPC, M::Middle, K::Sqlite, F::No, false, Needs::DurableCommit},
    {"CatalogWalSyncFailsAtAnAddsCommit", O::Add, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Either, true, Needs::DurableCommit},
    {"CatalogWalSyncFailsAtATransactionsCommit", O::TransactionCommit, T::Wal, C::Sync, EIO, M::First, K::Sqlite, F::Either, true, Needs::DurableCommit},
    {"CatalogSyncFailsAtACheckpoint", O::Flush, T::Catalog, C::Sync, EIO, M::First, K::Sqlite, F::Either, true, Needs::DurableCommit},
};

// The owners of the rows a case's own call adds; earlier rows have others.
constexpr std::int64_t kFailedOwner = 900;

struct Earlier {
  std::int64_t id;
  TimeSeriesValue value;
};

// A store at `path` with three committed rows, closed and reopened, so that
// the case's call makes the journal anew.
Store prepared_store(const fs::path& path, std::vector<Earlier>& earlier) {
  {
    Store store = must(Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached));
    const std::vector<TimeSeriesValue> values = {
        single("a", ramp(240)), nonseq("b", {at_hour(1), at_hour(3), at_hour(4)}, ramp(3, 7)),
        deterministic("c", 12, 4, 6, 3)};
    std::int64_t owner = 1;
    for (const TimeSeriesValue& v : values) earlier.push_back({add_one(store, owner++, v), v});
  }
  return must(Store::open(path, false, CatalogMode::Attached));
}

std::vector<AddItem> bulk_items() {
  std::vector<AddItem> items;
  for (int k = 0; k < 16; ++k) {
    items.push_back(item(kFailedOwner + k, single(fmt::format("bulk{}", k), ramp(2000, 100.0 * k))));
  }
  return items;
}

// A create of the store, armed; the store is closed unarmed.
Result<void> create_store(const fs::path& path, Injector& injector, std::optional<std::size_t> fail_at,
                          int error) {
  injector.arm(fail_at, error);
  Result<Store> created = Store::create(path, false, CompressionPolicy::default_policy(), CatalogMode::Attached);
  injector.disarm();
  if (!created) return fail(std::move(created).error());
  return {};
}

// Whatever comes before arming (a transaction's adds, a row committed
// first, which joins `earlier`), then the call itself once armed. A close
// leaves `store` empty.
Result<void> run_operation(std::optional<Store>& store, Operation op, Injector& injector,
                           std::optional<std::size_t> fail_at, int error, std::vector<Earlier>& earlier) {
  auto add_before = [&](std::string name) -> Result<void> {
    const TimeSeriesValue value = single(std::move(name), ramp(24));
    const std::int64_t id = KB_TRY(store->add_time_series(50, "Generator", OwnerCategory::Component, value, {}));
    earlier.push_back({id, value});
    return {};
  };
  switch (op) {
    case O::Create: return fail(CoreError::invalid("a create has no store to run on"));
    case O::Add:
      injector.arm(fail_at, error);
      KB_TRY(store->add_time_series(kFailedOwner, "Generator", OwnerCategory::Component,
                                    single("failed", ramp(240, 5)), {}));
      return {};
    case O::BulkAdd:
      injector.arm(fail_at, error);
      KB_TRY(store->add_time_series_bulk(bulk_items()));
      return {};
    case O::TransactionCommit:
      KB_TRY_VOID(store->begin_transaction());
      for (int k = 0; k < 2; ++k) {
        KB_TRY(store->add_time_series(kFailedOwner + k, "Generator", OwnerCategory::Component,
                                      single(fmt::format("txn{}", k), ramp(240, 10.0 * k)), {}));
      }
      injector.arm(fail_at, error);
      return store->commit_transaction();
    case O::Flush:
      // The row's catalog pages wait in the WAL for the checkpoint.
      KB_TRY_VOID(add_before("before flush"));
      injector.arm(fail_at, error);
      return store->flush();
    case O::Close:
      // A close reports nothing; what it leaves is seen at the reopen.
      KB_TRY_VOID(add_before("before close"));
      injector.arm(fail_at, error);
      store.reset();
      return {};
  }
  return {};
}

// "journal write x12, journal sync, ..."
std::string trace_text(const std::vector<Traced>& trace) {
  std::string out;
  for (std::size_t i = 0; i < trace.size();) {
    std::size_t j = i;
    while (j < trace.size() && trace[j].target == trace[i].target && trace[j].call == trace[i].call) ++j;
    out += fmt::format("{}{} {}{}", out.empty() ? "" : ", ", target_name(trace[i].target),
                       call_name(trace[i].call), j - i > 1 ? fmt::format(" x{}", j - i) : "");
    i = j;
  }
  return out.empty() ? "nothing" : out;
}

// The index of the call to fail among the traced calls of the operation.
std::optional<std::size_t> choose(const std::vector<Traced>& trace, const Case& c) {
  std::vector<std::size_t> matching;
  bool journal_synced = false;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const Traced& t = trace[i];
    const bool match = t.target == c.target && t.call == c.call;
    if (match && (c.moment != M::AfterJournal || journal_synced)) matching.push_back(i);
    if (t.target == T::Journal && t.call == C::Sync) journal_synced = true;
  }
  if (matching.empty()) return std::nullopt;
  return c.moment == M::Middle ? matching[matching.size() / 2] : matching.front();
}

std::string file_named_for(const Case& c, const fs::path& path) {
  switch (c.target) {
    case T::ArrayFile: return path.filename().string();
    case T::Journal: return path.filename().string() + "-journal";
    case T::Catalog:
    case T::Wal: return path.filename().string() + ".sqlite";
    case T::Directory: return path.parent_path().filename().string();
    case T::Other: return "";
  }
  return "";
}

void check_struck(const Case& c, const std::optional<Traced>& hit, std::vector<std::string>& failures) {
  if (!hit || hit->target != c.target || hit->call != c.call) {
    failures.push_back("the injected failure did not strike the chosen call (the run differed from its dry run)");
  }
}

// The failed call: struck where chosen, and reported as the case expects.
void check_failure(const Case& c, const fs::path& path, const std::optional<Traced>& hit,
                   const Result<void>& outcome, std::vector<std::string>& failures) {
  check_struck(c, hit, failures);
  if (outcome) {
    failures.push_back("the call succeeded despite the failure");
    return;
  }
  const CoreError& e = outcome.error();
  const std::string message = e.message();
  if (e.kind() != c.kind) {
    failures.push_back(fmt::format("the error is {}, not {}: {}", kind_name(e.kind()), kind_name(c.kind), message));
  }
  // SQLite keeps the errno of a failed sync only as long as nothing after it
  // sets errno (it reads it when the statement fails): there the system's
  // text may be missing.
  const bool text_kept = !(c.kind == K::Sqlite && c.call == C::Sync);
  if (text_kept && message.find(std::strerror(c.error)) == std::string::npos) {
    failures.push_back(fmt::format("the error does not give the system's text \"{}\": {}", std::strerror(c.error), message));
  }
  if (message.find(file_named_for(c, path)) == std::string::npos) {
    failures.push_back(fmt::format("the error does not name {}: {}", file_named_for(c, path), message));
  }
}

// The open store after the failure: committed rows still read; a later
// write is refused (fatal) or works (which then joins `earlier`).
void check_after_failure(const Case& c, Store& store, std::vector<Earlier>& earlier,
                         std::vector<std::string>& failures) {
  // A read may fail where the failed write left the library's view of the
  // file behind, but then saying so: never other values, never a damage
  // that a reopen does not find.
  for (const Earlier& e : earlier) {
    Result<TimeSeriesValue> value = store.read_by_id(e.id, {});
    if (value && !(*value == e.value)) {
      failures.push_back(fmt::format("earlier row {} reads other values before the reopen", e.id));
    } else if (!value && value.error().message().find("reopen") == std::string::npos) {
      failures.push_back(fmt::format("earlier row {} does not read before the reopen, and the error does not "
                                     "say to close and reopen the store: {}",
                                     e.id, value.error().message()));
    }
  }
  if (store.in_transaction()) (void)store.rollback_transaction();
  const TimeSeriesValue value = single("later", ramp(24, 1));
  Result<std::int64_t> later = store.add_time_series(60, "Generator", OwnerCategory::Component, value, {});
  if (c.fatal == F::Yes && later) {
    failures.push_back("a later write succeeded: the failure was not fatal for the open store");
  } else if (c.fatal == F::No && !later) {
    failures.push_back("a later write failed: " + later.error().message());
  } else if (!later && later.error().message().find("reopen") == std::string::npos) {
    failures.push_back("a later write was refused without saying to close and reopen the store: " +
                       later.error().message());
  } else if (later) {
    earlier.push_back({*later, value});
  }
}

// The dry run on a twin store: the index of the call to fail, or none and
// why.
std::optional<std::size_t> find_moment(const Case& c, const fs::path& twin, std::string& why) {
  fs::create_directories(twin.parent_path());
  std::vector<Earlier> earlier;
  Injector injector(twin);  // before any open: it learns the descriptors
  std::optional<Store> store;
  if (c.operation != O::Create) store.emplace(prepared_store(twin, earlier));
  Result<void> done = c.operation == O::Create
                          ? create_store(twin, injector, std::nullopt, 0)
                          : run_operation(store, c.operation, injector, std::nullopt, 0, earlier);
  store.reset();
  if (!done) {
    why = "the dry run failed: " + done.error().message();
    return std::nullopt;
  }
  const std::vector<Traced> trace = injector.trace();
  const std::optional<std::size_t> at = choose(trace, c);
  if (!at) {
    why = fmt::format("the operation makes no {} of the {} at that moment; it made: {}", call_name(c.call),
                      target_name(c.target), trace_text(trace));
  }
  return at;
}

// A failed create: reported as expected, and a create over what it left
// gives a sound store.
std::vector<std::string> run_create_case(const Case& c, const fs::path& path, std::size_t fail_at) {
  std::vector<std::string> failures;
  {
    Injector injector(path);
    Result<void> outcome = create_store(path, injector, fail_at, c.error);
    check_failure(c, path, injector.hit(), outcome, failures);
  }
  Result<Store> again = Store::create_overwrite(path, CompressionPolicy::default_policy(), CatalogMode::Attached);
  if (!again) return {"a create over the failed one fails: " + again.error().message()};
  const std::int64_t id = add_one(*again, 1, single("after", ramp(24)));
  again = Result<Store>(fail(CoreError::not_found()));  // closes it
  Result<Store> reopened = Store::open(path, false, CatalogMode::Attached);
  if (!reopened) return {"the store created over the failed one does not reopen: " + reopened.error().message()};
  Result<TimeSeriesValue> value = reopened->read_by_id(id, {});
  if (!value || !(*value == TimeSeriesValue(single("after", ramp(24))))) {
    failures.push_back("the store created over the failed one does not read back its row");
  }
  return failures;
}

// Runs one case; every way it went wrong, one line each.
std::vector<std::string> run_case(const Case& c, const fs::path& dir) {
  std::string why;
  const std::optional<std::size_t> fail_at = find_moment(c, dir / "twin" / "store.h5", why);
  if (!fail_at) return {why};
  const fs::path path = dir / "store.h5";
  if (c.operation == O::Create) return run_create_case(c, path, *fail_at);

  std::vector<std::string> failures;
  std::vector<Earlier> earlier;
  {
    Injector injector(path);
    std::optional<Store> opened(prepared_store(path, earlier));
    Result<void> outcome = run_operation(opened, c.operation, injector, *fail_at, c.error, earlier);
    if (c.operation == O::Close) {
      check_struck(c, injector.hit(), failures);
    } else {
      check_failure(c, path, injector.hit(), outcome, failures);
      // From the failure on, traced again: a fatal one allows not one more
      // byte of the array file or its journal, up to and with the close.
      injector.arm(std::nullopt, 0);
      check_after_failure(c, *opened, earlier, failures);
      opened.reset();
      if (c.fatal == F::Yes) {
        std::size_t changes = 0;
        for (const Traced& t : injector.trace()) {
          if ((t.target == T::ArrayFile || t.target == T::Journal) && t.call != C::Sync) ++changes;
        }
        if (changes != 0) {
          failures.push_back(fmt::format("after the failure the array file and its journal were still written "
                                         "or truncated {} times (by the later write and the close): {}",
                                         changes, trace_text(injector.trace())));
        }
      }
    }
  }

  Result<Store> reopened = Store::open(path, false, CatalogMode::Attached);
  if (!reopened) {
    failures.push_back("the store does not reopen: " + reopened.error().message());
    return failures;
  }
  Store& store = *reopened;
  if (auto findings = store.verify_integrity(); !findings) {
    failures.push_back("the integrity check fails after the reopen: " + findings.error().message());
  } else {
    for (const std::string& f : *findings) failures.push_back("integrity after the reopen: " + f);
  }
  for (const Earlier& e : earlier) {
    Result<TimeSeriesValue> value = store.read_by_id(e.id, {});
    if (!value || !(*value == e.value)) {
      failures.push_back(fmt::format("row {}, committed before, does not read back after the reopen{}", e.id,
                                     value ? "" : ": " + value.error().message()));
    }
  }
  auto listed = list_with_timestamps(store.catalog, nullptr, ListFilter{});
  if (!listed) {
    failures.push_back("the rows do not list after the reopen: " + listed.error().message());
    return failures;
  }
  std::size_t own = 0;
  for (const TimeSeriesMetadata& row : *listed) {
    if (row.owner_id >= kFailedOwner) ++own;
  }
  const std::size_t all = c.operation == O::BulkAdd ? 16 : c.operation == O::TransactionCommit ? 2 : c.operation == O::Add ? 1 : 0;
  if (own != 0 && !(c.may_commit && own == all)) {
    failures.push_back(fmt::format("{} of the {} rows of the failed call are visible after the reopen", own, all));
  }
  return failures;
}

class FaultInjection : public testing::TestWithParam<Case> {};

TEST_P(FaultInjection, FailsClearlyAndKeepsEveryEarlierCommit) {
  const Case& c = GetParam();
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);  // or the child's exit writes the parent's buffered output again
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      for (const std::string& f : run_case(c, dir.path())) report += f + "\n";
    } catch (const std::exception& e) {
      report += std::string("the case threw: ") + e.what() + "\n";
    }
    if (::write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(3);
    ::close(fds[1]);
    // exit, not _exit: the libraries' exit-time cleanup must find nothing
    // left to close.
    std::exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    report += fmt::format("the process died at exit with signal {} ({})\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report += fmt::format("the process exited with status {}\n", WEXITSTATUS(status));
  }
  if (report.empty()) return;
  const bool landed = strict_from_env() ||
                      (c.needs == Needs::FatalArrayFailures && kFatalArrayFailuresLanded) ||
                      (c.needs == Needs::DurableCommit && kDurableCommitLanded) || c.needs == Needs::Nothing;
  if (landed) {
    ADD_FAILURE() << report;
  } else {
    GTEST_SKIP() << "fails until "
                 << (c.needs == Needs::FatalArrayFailures ? "kFatalArrayFailuresLanded" : "kDurableCommitLanded")
                 << " (core/tests/powercut_gates.hpp):\n"
                 << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjection, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// One line of result, as the power-cut state runs print theirs: quiet runs
// (--gtest_brief) show the table's outcome too.
class TableSummary : public testing::Environment {
 public:
  void TearDown() override {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::printf("fault-injection table: %d of %zu cases run (%s), %d failed, %d skipped\n",
                unit.test_to_run_count(), std::size(kCases), strict_from_env() ? "strict" : "gated",
                unit.failed_test_count(), unit.skipped_test_count());
  }
};
[[maybe_unused]] testing::Environment* const kTableSummary =
    testing::AddGlobalTestEnvironment(new TableSummary);

}  // namespace
}  // namespace kestrelbay::powercut
