/*
 * Runs a store through a seeded series of recorded steps, then judges what a directory holds when
 * the record is cut at some event. Writer makes its recorded calls through run_step, which notes
 * the rows the files should hold afterwards. expectation_at turns a cut into the contents that may
 * be found, and check_state opens the stores and reports departures as Faults. Row states are
 * shared maps that are replaced, not edited, so steps can point at old ones. The checks open
 * read-write and may create stores, so they change the directory they are given.
 */
#include "powercut_workload.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <set>

#include "next_calls.hpp"
#include "storage/common/file_ops.hpp"
#include "store/hydrate.hpp"
#include "store/store.hpp"
#include "store/catalog_claims.hpp"
#include "store/store_file_names.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::powercut {

namespace fs = std::filesystem;
using namespace kestrelbay::series_testing;

namespace {

// Kinds are 0, 1 and 2, matching the draws of rng_() % 3, so the default case stands for 2.
const char* kind_label(int kind) {
  switch (kind) {
    case 0: return "single";
    case 1: return "irregular";
    default: return "forecast";
  }
}

// Some rows carry a feature, so that metadata is checked beyond the series.
FeatureMap features_for(std::int64_t param) {
  // For example, 9 is divisible by 3 and 9 % 5 is 4, so it gets scenario "s4"; 10 leaves a
  // remainder of 1 and gets no feature.
  if (param % 3 != 0) return {};
  return {{"scenario", FeatureValue(fmt::format("s{}", param % 5))}};
}

// The writer: one store, the rows it holds and those its files hold, and the
// record of its steps.
class Writer {
 public:
  Writer(const fs::path& root, unsigned seed) : root_(root), recorder_(root), rng_(seed) {}

  // The fixed calls between the two random stretches make each kind of write to the side files
  // happen whatever the seed draws. A failure puts an entry in workload_.problems; from then on
  // run_step refuses every call and the loops stop. With steps = 40, 20 random steps come first,
  // memory_catalog_phase gets max(4, 10) = 10, and the last 20 follow.
  Workload run(int steps) {
    recorder_.start();
    // Both states start as one empty map, because commit_rows copies *current_ and would otherwise
    // dereference null on the first add.
    current_ = std::make_shared<Rows>();
    committed_ = current_;
    run_step("create", [&]() -> Result<void> {
      Result<Store> created = Store::create(root_ / kStoreName, false,
                                            CompressionPolicy::default_policy(),
                                            CatalogMode::Attached);
      if (!created) return fail(std::move(created).error());
      store_.emplace(std::move(*created));
      return {};
    }, Lands::StoreCommit);
    add(0, next_param());
    const int first = steps / 2;
    for (int k = 0; k < first && workload_.problems.empty(); ++k) random_step();
    // Persisting over a store already there, twice, and a copy of it.
    persist_to_second_path();
    add(static_cast<int>(rng_() % 3), next_param());
    persist_to_second_path();
    copy_persisted();
    // A create that replaces the copy, and a copy made again in its place.
    overwrite_copy();
    copy_persisted();
    // The arrays alone, twice over a file without a catalog, then given one.
    for (int round = 0; round < 2; ++round) {
      // Round 0 writes the file, writes over it, opens it and deletes the catalog that the open
      // made. Round 1 begins over that bare file and ends by replacing it with an empty store.
      persist_arrays();
      add(static_cast<int>(rng_() % 3), next_param());
      persist_arrays();
      open_arrays_without_catalog(round == 1);
    }
    memory_catalog_phase(std::max(4, steps / 4));
    for (int k = first; k < steps && workload_.problems.empty(); ++k) random_step();
    compact();
    if (store_) {
      run_step("close", [&] {
        store_.reset();
        return Result<void>();
      });
    }
    recorder_.stop();
    workload_.record = recorder_.take();
    // Turns the Begin and End events into positions in the record. expectation_at compares a cut
    // with these positions, so they have to be set before the workload is handed out.
    for (std::size_t at = 0; at < workload_.record.events.size(); ++at) {
      const Event& e = workload_.record.events[at];
      if (e.kind == EventKind::Begin) workload_.steps[static_cast<std::size_t>(e.step)].begin = at;
      if (e.kind == EventKind::End) workload_.steps[static_cast<std::size_t>(e.step)].end = at;
    }
    for (const std::string& p : workload_.record.problems) workload_.problems.push_back("recorder: " + p);
    // The workload is moved out of the member, so a Writer serves for one run.
    return std::move(workload_);
  }

 private:
  // A row the store has accepted inside a call, with what is needed to enter it in current_ once
  // its commit returns.
  struct Pending {
    std::int64_t id;
    int kind;
    std::int64_t param;
  };

  // What a step's return makes durable in the store's files: nothing, the
  // store's commit (with an attached catalog), or the store's rows (a
  // persist of the catalog held in memory).
  enum class Lands { Nothing, StoreCommit, Pairing };

  // From 0 to 999999. Together with the kind, the parameter rebuilds a row's values in check_rows,
  // so a Row keeps these two numbers instead of the series.
  std::int64_t next_param() { return static_cast<std::int64_t>(rng_() % 1000000); }

  // One store call as one step.
  bool run_step(std::string label, const std::function<Result<void>()>& call,
                Lands lands = Lands::Nothing, Step::Writes writes = Step::Writes::None) {
    // Once a problem is noted, no later step runs, so a run ends at its first failure. A return of
    // false means failed or skipped; true means that the call succeeded, not that the comparison
    // with the disk below found nothing.
    if (!workload_.problems.empty()) return false;
    const int index = recorder_.begin_step(label);
    Result<void> outcome = call();
    // The step is ended, and its Step pushed, on failure too. That keeps entry `index` of
    // workload_.steps in line with the recorder's step `index`, which run() relies on when it
    // fills in begin and end.
    recorder_.end_step(index);
    Step step;
    step.label = std::move(label);
    if (!outcome) {
      workload_.problems.push_back(fmt::format("step {} ({}) failed: {}", index, step.label,
                                               outcome.error().message()));
    }
    // This has to come before committed_ is taken. The call has put new rows into current_ without
    // metadata, and the snapshot swaps in a map that has it. The other way round, step.after would
    // point at rows without metadata, and check_rows would report each of them as different.
    if (store_) snapshot_new_rows();
    // With the catalog in memory, a commit changes only what the open store holds, so current_
    // moves on while committed_ and step.after stay. For example, after a persist of rows {1, 2},
    // adding 3 gives current_ {1, 2, 3} but leaves `after` at {1, 2} until a Pairing step catches
    // up.
    step.changes = lands == Lands::Pairing || (lands == Lands::StoreCommit && !memory_catalog_);
    if (step.changes) committed_ = current_;
    step.after = committed_;
    step.writes = writes;
    workload_.steps.push_back(std::move(step));
    for (const std::string& d : recorder_.compare_with_disk()) {
      workload_.problems.push_back(fmt::format("after step {}: {}", index, d));
    }
    return outcome.has_value();
  }

  // The metadata of rows committed since the last snapshot, as listed now.
  void snapshot_new_rows() {
    // An unset metadata id marks a row that commit_rows entered and that has not been listed yet.
    // When there is none, the shared map stays as it is and no copy is made.
    if (std::all_of(current_->begin(), current_->end(),
                    [](const auto& entry) { return entry.second.metadata.id.has_value(); })) {
      return;
    }
    // The metadata goes into a copy, since the map current_ points to may already be shared with
    // committed_ or an earlier step.
    auto rows = std::make_shared<Rows>(*current_);
    for (auto& [id, row] : *rows) {
      if (row.metadata.id) continue;
      auto listed = get_with_timestamps(store_->catalog, store_->backend.get(), id);
      if (!listed || !*listed) {
        workload_.problems.push_back(fmt::format("row {} does not list after its commit", id));
        continue;
      }
      row.metadata = **listed;
    }
    current_ = rows;
  }

  void commit_rows(const std::vector<Pending>& added, const std::vector<std::int64_t>& removed) {
    // Called from inside a step's call after the store has accepted the change, so that run_step
    // finds the new state when the call returns. Additions go in before removals, so an id in both
    // lists ends up absent. Copying the map leaves earlier states whole for the steps that point
    // to them.
    auto rows = std::make_shared<Rows>(*current_);
    for (const Pending& p : added) (*rows)[p.id] = Row{p.kind, p.param, {}};
    for (std::int64_t id : removed) rows->erase(id);
    current_ = rows;
  }

  std::optional<std::int64_t> add_call(int kind, std::int64_t param, std::string label,
                                       bool commits) {
    // Filled only when the store accepts the row; a failed or skipped step leaves it empty, and
    // the callers then record nothing. With `commits` false the row lies in an open transaction,
    // so current_ is left alone and transaction() gathers the row for its outer commit.
    std::optional<std::int64_t> id;
    run_step(std::move(label), [&]() -> Result<void> {
      // Each row gets an owner of its own. clear_one_owner depends on this, because it takes a
      // single row out of current_ when it clears a whole owner.
      Result<std::int64_t> added = store_->add_time_series(owner_++, "Generator",
                                                           OwnerCategory::Component,
                                                           mixed_series(kind, param),
                                                           features_for(param));
      if (!added) return fail(std::move(added).error());
      id = *added;
      if (commits) commit_rows({{*id, kind, param}}, {});
      return {};
    }, commits ? Lands::StoreCommit : Lands::Nothing);
    return id;
  }

  void add(int kind, std::int64_t param) {
    if (auto id = add_call(kind, param, fmt::format("add {}", kind_label(kind)), true)) {
      live_.push_back(*id);
    }
  }

  void bulk_add() {
    std::vector<std::int64_t> params;
    // The order matters: the returned ids are matched to the parameters by position, so the row
    // with id (*added)[k] is later checked against the values made from params[k].
    for (int k = 0; k < 8; ++k) params.push_back(next_param());
    run_step("bulk add of 8", [&]() -> Result<void> {
      std::vector<AddItem> items;
      for (std::int64_t p : params) {
        items.push_back(AddItem{owner_++, "Generator", OwnerCategory::Component,
                                mixed_series(0, p), features_for(p)});
      }
      Result<std::vector<std::int64_t>> added = store_->add_time_series_bulk(std::move(items));
      if (!added) return fail(std::move(added).error());
      std::vector<Pending> rows;
      for (std::size_t k = 0; k < added->size(); ++k) {
        rows.push_back({(*added)[k], 0, params[k]});
        live_.push_back((*added)[k]);
      }
      commit_rows(rows, {});
      return {};
    }, Lands::StoreCommit);
  }

  void compact() {
    // Compaction must leave the rows as they are, so the step lands nothing and a cut inside it
    // accepts just the one state from before it.
    run_step("compact", [&]() -> Result<void> {
      KB_TRY(store_->compact());
      return {};
    });
  }

  // Onto the second path: a new store there the first time, over the one
  // there afterwards.
  void persist_to_second_path() {
    const bool ok = run_step(fmt::format("persist_to {}", kPersistedName),
                             [&] { return store_->persist_to(root_ / kPersistedName); },
                             Lands::Nothing, Step::Writes::Persisted);
    if (ok) {
      // run_step has just pushed this step, so back() is its entry. That holds only when the call
      // ran: a skipped step pushes nothing, and back() would then be an older one.
      workload_.steps.back().written = current_;
      persisted_ = current_;
    }
  }

  // open_copy of the persisted copy (which no store has open), onto a path
  // cleared first.
  void copy_persisted() {
    if (!persisted_) return;
    // The first copy finds the path free. Later ones delete what stands there in a step of its
    // own, so a cut can also fall inside the deletion. From the start of that deletion until the
    // next copy begins, copy_expectation asks nothing of the path.
    if (copied_) {
      run_step(fmt::format("delete {}", kCopiedName), [&]() -> Result<void> {
        const fs::path copy = root_ / kCopiedName;
        const fs::path catalog = catalog_path_for(copy);
        // The side files go along with the catalog. SQLite finds a -wal file by the name of its
        // database, so one left behind could be taken for that of the next catalog made here.
        return remove_files_durably({path_with_suffix(catalog, "-wal"),
                                     path_with_suffix(catalog, "-shm"), catalog, copy,
                                     array_journal_path(copy)});
      }, Lands::Nothing, Step::Writes::RemovesCopy);
    }
    const bool ok = run_step(fmt::format("open_copy {} to {}", kPersistedName, kCopiedName),
                             [&]() -> Result<void> {
      // The opened store is not kept, so it closes before the step ends and whatever closing
      // writes belongs to this step.
      KB_TRY(Store::open_copy(root_ / kPersistedName, root_ / kCopiedName, CatalogMode::Attached));
      return {};
    }, Lands::Nothing, Step::Writes::Copied);
    if (ok) {
      // The copy is made from the persisted file, which can be behind the store. If {1, 2} was
      // persisted and 3 was added afterwards, the copy is expected to hold {1, 2}.
      workload_.steps.back().written = persisted_;
      copied_ = true;
    }
  }

  // persist_arrays_to onto the file without a catalog: a free name the
  // first time, over that file afterwards.
  void persist_arrays() {
    const bool ok = run_step(fmt::format("persist_arrays_to {}", kArraysName),
                             [&] { return store_->persist_arrays_to(root_ / kArraysName); },
                             Lands::Nothing, Step::Writes::Arrays);
    if (ok) {
      workload_.steps.back().written = current_;
      arrays_ = current_;
    }
  }

  // open_without_catalog of that file, closed at once; then its catalog is
  // deleted, as after an export, so that the next persist finds it without;
  // or (`replace`) the file and its catalog are replaced by a create whose
  // catalog lives in memory, which leaves an empty array file alone.
  void open_arrays_without_catalog(bool replace) {
    // arrays_ is null until a persist_arrays has succeeded; before that there is no file to open.
    if (!arrays_) return;
    const bool ok = run_step(fmt::format("open_without_catalog {}", kArraysName), [&]() -> Result<void> {
      KB_TRY(Store::open_without_catalog(root_ / kArraysName, CatalogMode::Attached));
      return {};
    }, Lands::Nothing, Step::Writes::ArraysCatalog);
    if (ok) workload_.steps.back().written = arrays_;
    if (replace) {
      const bool replaced = run_step(
          fmt::format("create_overwrite {} with its catalog in memory", kArraysName),
          [&]() -> Result<void> {
            KB_TRY(Store::create_overwrite(root_ / kArraysName, CompressionPolicy::default_policy(),
                                           CatalogMode::Memory));
            return {};
          },
          Lands::Nothing, Step::Writes::ArraysWithoutCatalog);
      workload_.steps.back().written = empty_;
      if (replaced) arrays_ = empty_;
      return;
    }
    run_step(fmt::format("delete {}", kArraysName), [&]() -> Result<void> {
      const fs::path catalog = catalog_path_for(root_ / kArraysName);
      return remove_files_durably({path_with_suffix(catalog, "-wal"),
                                   path_with_suffix(catalog, "-shm"), catalog});
    }, Lands::Nothing, Step::Writes::RemovesArraysCatalog);
    if (ok) workload_.steps.back().written = arrays_;
  }

  // create_overwrite over the open_copy copy: an empty store in its place.
  void overwrite_copy() {
    // copied_ stays true after this, because an empty store still stands at the path and the next
    // copy_persisted has to delete it first.
    if (!copied_) return;
    const bool ok = run_step(fmt::format("create_overwrite {}", kCopiedName), [&]() -> Result<void> {
      KB_TRY(Store::create_overwrite(root_ / kCopiedName, CompressionPolicy::default_policy(),
                                     CatalogMode::Attached));
      return {};
    }, Lands::Nothing, Step::Writes::Copied);
    if (ok) workload_.steps.back().written = empty_;
  }

  // The store reopened with its catalog in memory: adds, removals and
  // compactions reach its files only with persist_catalog or persist_to onto
  // its own file; until then the files stay the last persisted state. The
  // phase ends with a stretch of them closed without persisting.
  void memory_catalog_phase(int steps) {
    // The close has to come first. In the next step Store::open runs before emplace destroys the
    // old value, so without it two stores would be open on the same file at once.
    run_step("close", [&] {
      store_.reset();
      return Result<void>();
    });
    run_step("open with the catalog in memory", [&]() -> Result<void> {
      store_.emplace(KB_TRY(Store::open(root_ / kStoreName, false, CatalogMode::Memory)));
      return {};
    });
    // From here until the flag is cleared, adds and removals no longer move committed_; only the
    // two persisting calls below do.
    memory_catalog_ = true;
    auto persist_catalog = [&] {
      run_step("persist_catalog", [&] { return store_->persist_catalog(); }, Lands::Pairing);
    };
    auto persist_onto_itself = [&] {
      run_step(fmt::format("persist_to {} (its own file)", kStoreName),
               [&] { return store_->persist_to(root_ / kStoreName); }, Lands::Pairing);
    };
    // Each way of writing back is used once after a fresh row, so both occur whatever the random
    // stretch draws.
    add(0, next_param());
    persist_catalog();
    add(1, next_param());
    persist_onto_itself();
    for (int k = 0; k < steps && workload_.problems.empty(); ++k) {
      // Out of 14 draws, 4 add, 1 adds in bulk, 2 persist the catalog, 2 persist onto the own
      // file, 2 remove, 1 clears an owner, 1 compacts and 1 flushes. The ranges are tested in
      // rising order, so each bound is the sum of the weights up to it.
      const unsigned step = rng_() % 14;
      if (step < 4) {
        add(static_cast<int>(rng_() % 3), next_param());
      } else if (step < 5) {
        bulk_add();
      } else if (step < 7) {
        persist_catalog();
      } else if (step < 9) {
        persist_onto_itself();
      } else if (step < 11) {
        remove_one();
      } else if (step < 12) {
        clear_one_owner();
      } else if (step < 13) {
        compact();
      } else {
        run_step("flush", [&] { return store_->flush(); });
      }
    }
    // Brings committed_ level with current_. The changes that follow move current_ alone, so this
    // is the state expected after the close.
    persist_catalog();
    // Not kept: the close drops all of it, and the files stay as persisted.
    for (int k = 0; k < 3 && workload_.problems.empty(); ++k) remove_one();
    clear_one_owner();
    add(static_cast<int>(rng_() % 3), next_param());
    compact();
    remove_one();
    run_step("close without persisting", [&] {
      store_.reset();
      return Result<void>();
    });
    // The close has dropped the changes that were not persisted, so the model goes back with it.
    // live_ has to be rebuilt, because it lost ids whose removal was dropped and gained the id of
    // an add that was dropped. With {1, 2, 3} persisted, removing 2 and adding 4 leaves {1, 3, 4}
    // in live_; this makes it {1, 2, 3} again.
    current_ = committed_;
    live_.clear();
    for (const auto& [id, row] : *committed_) live_.push_back(id);
    memory_catalog_ = false;
    run_step("open with the catalog attached", [&]() -> Result<void> {
      store_.emplace(KB_TRY(Store::open(root_ / kStoreName, false, CatalogMode::Attached)));
      return {};
    });
  }

  void remove_one() {
    if (live_.empty()) return;
    const std::size_t at = rng_() % live_.size();
    const std::int64_t id = live_[at];
    run_step(fmt::format("remove row {}", id), [&]() -> Result<void> {
      KB_TRY(store_->remove_by_ids(std::vector<std::int64_t>{id}));
      commit_rows({}, {id});
      return {};
    }, Lands::StoreCommit);
    // The position is still right, because the step's call changes current_ but not live_.
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Every row of one owner (each add files under an owner of its own).
  void clear_one_owner() {
    if (live_.empty()) return;
    const std::size_t at = rng_() % live_.size();
    const std::int64_t id = live_[at];
    // at() throws for an id that current_ lacks, so live_ and current_ must be kept to the same
    // ids. The owner is read from the metadata that run_step listed after the add.
    const std::int64_t owner = current_->at(id).metadata.owner_id;
    run_step(fmt::format("clear owner {} (row {})", owner, id), [&]() -> Result<void> {
      KB_TRY(store_->clear_time_series(std::make_pair(owner, OwnerCategory::Component)));
      commit_rows({}, {id});
      return {};
    }, Lands::StoreCommit);
    live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  void random_step() {
    // Out of 20 draws, 5 add, 3 add in bulk, 4 run a transaction, 5 remove, and compaction,
    // persisting and flushing get 1 each.
    const unsigned step = rng_() % 20;
    if (step < 5) {
      add(static_cast<int>(rng_() % 3), next_param());
    } else if (step < 8) {
      bulk_add();
    } else if (step < 12) {
      transaction();
    } else if (step < 17) {
      remove_one();
    } else if (step < 18) {
      compact();
    } else if (step < 19) {
      persist_to_second_path();
    } else {
      run_step("flush", [&] { return store_->flush(); });
    }
  }

  // An outer level with an inner one; either may roll back. Half of them
  // run under a write budget of two single series, so that their blocks
  // spill into datasets of their own before the commit or the rollback.
  void transaction() {
    // Puts the old write budget back on each way out of the function, the early returns included.
    // backend stays null unless the budget was really lowered, and the destructor then does
    // nothing.
    struct Budget {
      StorageBackend* backend;
      std::uint64_t bytes;
      ~Budget() {
        if (backend != nullptr) (void)backend->set_write_buffer_bytes(bytes);
      }
    } budget{nullptr, store_->backend->write_buffer_bytes()};
    // With 8-byte doubles the budget is 2 * 240 * 8 = 3840 bytes. The draw stands first in the
    // condition, so one number is used up whether or not the budget can be set.
    if (rng_() % 2 == 0 && store_->backend->set_write_buffer_bytes(2 * 240 * sizeof(double))) {
      budget.backend = store_->backend.get();
    }
    // What the transaction does is gathered here and enters current_ in one go inside the outer
    // commit step. A cut in any step before that has to find the state from before the
    // transaction, and a cut inside the commit may find all of it or none.
    std::vector<Pending> outer;
    std::vector<std::int64_t> removing;
    if (!run_step("begin transaction", [&] { return store_->begin_transaction(); })) return;
    for (int k = 0; k < 2; ++k) {
      const std::int64_t param = next_param();
      if (auto id = add_call(0, param, "add single in transaction", false)) {
        outer.push_back({*id, 0, param});
      }
    }
    // The removal happens before the inner level begins, so rolling back that level does not undo
    // it; only the outer rollback does. The id stays in live_ until the outer commit.
    if (!live_.empty() && rng_() % 2 == 0) {
      const std::int64_t id = live_[rng_() % live_.size()];
      run_step(fmt::format("remove row {} in transaction", id), [&]() -> Result<void> {
        KB_TRY(store_->remove_by_ids(std::vector<std::int64_t>{id}));
        removing.push_back(id);
        return {};
      });
    }
    if (!run_step("begin nested transaction", [&] { return store_->begin_transaction(); })) return;
    std::vector<Pending> inner;
    for (int k = 0; k < 2; ++k) {
      const int kind = static_cast<int>(rng_() % 3);
      const std::int64_t param = next_param();
      if (auto id = add_call(kind, param, fmt::format("add {} in nested transaction", kind_label(kind)),
                             false)) {
        inner.push_back({*id, kind, param});
      }
    }
    // One draw in three rolls the inner level back, and its rows are then left out of `outer`.
    // Otherwise they join the outer ones, but they still depend on the outer commit.
    if (rng_() % 3 == 0) {
      run_step("roll back nested transaction", [&] { return store_->rollback_transaction(); });
    } else {
      run_step("commit nested transaction", [&] { return store_->commit_transaction(); });
      outer.insert(outer.end(), inner.begin(), inner.end());
    }
    // Nothing has been entered in current_ or live_ by now, so after a rollback the model is
    // already right and returning is enough.
    if (rng_() % 4 == 0) {
      run_step("roll back transaction", [&] { return store_->rollback_transaction(); });
      return;
    }
    run_step("commit transaction", [&]() -> Result<void> {
      KB_TRY_VOID(store_->commit_transaction());
      commit_rows(outer, removing);
      return {};
    }, Lands::StoreCommit);
    // live_ is changed only after the outer level has ended in a commit, so a later removal cannot
    // pick a row that a rollback took away.
    for (const Pending& p : outer) live_.push_back(p.id);
    for (std::int64_t id : removing) std::erase(live_, id);
  }

  fs::path root_;
  Recorder recorder_;
  std::mt19937 rng_;
  std::optional<Store> store_;
  bool memory_catalog_ = false;
  // The owner for the next row. It goes up with each row offered to the store, even if the store
  // then refuses it.
  std::int64_t owner_ = 1;
  // The ids from which removals pick. Between operations they are the ids of current_, in no
  // promised order.
  std::vector<std::int64_t> live_;
  std::shared_ptr<const Rows> current_;    // what the store holds
  std::shared_ptr<const Rows> committed_;  // what its files hold
  std::shared_ptr<const Rows> persisted_;  // what the persisted copy holds
  bool copied_ = false;                    // whether the open_copy copy exists
  std::shared_ptr<const Rows> arrays_;     // whose arrays the file without a catalog holds
  // The contents expected after a create_overwrite, shared by the steps that make one.
  const std::shared_ptr<const Rows> empty_ = std::make_shared<Rows>();
  Workload workload_;
};

// Message text with what varies from state to state (the directory, hashes,
// stamps, numbers) taken out, so that alike faults group together.
std::string normalized(std::string text, const fs::path& directory) {
  // `directory` must not be empty: the search starts again from the front after each replacement,
  // and an empty path would match every time. This comes before the words are replaced, because
  // digits inside the path would turn into N and the path would no longer be found.
  for (std::size_t at; (at = text.find(directory.native())) != std::string::npos;) {
    text.replace(at, directory.native().size(), "<dir>");
  }
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // A word is a run of letters, digits and underscores and is judged as a whole. "row 17 of
    // 3fa9c0d2" becomes "row N of #", while "step_12" stays, being neither all digits nor all hex.
    if (word(text[i]) && (i == 0 || !word(text[i - 1]))) {
      std::size_t j = i;
      while (j < text.size() && word(text[j])) ++j;
      const std::string_view token(text.data() + i, j - i);
      const bool number = std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      const bool hex = token.size() >= 8 && std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      // Digits are tested first, so 12345678 becomes N although it would also pass as hex. The
      // minimum of eight characters keeps short words such as "add", which is made of hex letters,
      // from being replaced.
      out += number ? std::string("N") : hex ? std::string("#") : std::string(token);
      i = j;
      continue;
    }
    out += text[i++];
  }
  // The cut comes after the replacements. Before them, the length of the path or of a number would
  // decide where the text ends, and alike faults would fall into different groups.
  if (out.size() > 120) out = out.substr(0, 120) + "...";
  return out;
}

// A fault told by a message: grouped by the message without what varies.
Fault message_fault(const std::string& prefix, const std::string& text, const fs::path& directory,
                    const std::string& extra = {}) {
  // The first text is the one to group by, the second the one to show. `extra`, such as a row id,
  // goes only into the second so that it does not split a group.
  return Fault{prefix + normalized(text, directory), prefix + text + extra};
}

Fault plain_fault(std::string kind, const std::string& detail) {
  // Built before `kind` is moved from. The detail appears only in the shown text, so faults of one
  // kind group together whatever rows they name.
  std::string shown = kind + ": " + detail;
  return Fault{std::move(kind), std::move(shown)};
}

std::string error_text(const CoreError& e) {
  return fmt::format("{}: {}", kind_name(e.kind()), e.message());
}

std::string id_list(const std::set<std::int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ", ")); }

std::set<std::int64_t> ids_of(const Rows& rows) {
  std::set<std::int64_t> out;
  for (const auto& [id, row] : rows) out.insert(id);
  return out;
}

// The rows of a store, by id; a fault when they cannot be listed.
std::optional<std::map<std::int64_t, TimeSeriesMetadata>> listed_rows(
    Store& store, std::string_view context, const fs::path& directory, std::vector<Fault>& faults) {
  auto listed = list_with_timestamps(store.catalog, store.backend.get(), {});
  if (!listed) {
    faults.push_back(message_fault(fmt::format("{}: listing fails: ", context), error_text(listed.error()), directory));
    return std::nullopt;
  }
  std::map<std::int64_t, TimeSeriesMetadata> out;
  // A row without an id goes under -1. emplace keeps the first entry for a key, so several such
  // rows, or a repeated id, end up as one. std::move is only a cast here, and the id is read
  // before emplace builds the entry.
  for (TimeSeriesMetadata& m : *listed) out.emplace(m.id.value_or(-1), std::move(m));
  return out;
}

// Every row of `expected` present in `found` reads back as committed.
void check_rows(Store& store, const Rows& expected,
                const std::map<std::int64_t, TimeSeriesMetadata>& found, std::string_view context,
                const fs::path& directory, std::vector<Fault>& faults) {
  for (const auto& [id, row] : expected) {
    auto it = found.find(id);
    // Absent rows are passed over because the callers compare the sets of ids themselves and
    // report a difference there.
    if (it == found.end()) continue;
    if (!(it->second == row.metadata)) {
      faults.push_back(plain_fault(fmt::format("{}: metadata differs", context),
                                   fmt::format("row {} lists other metadata than when it was committed", id)));
    }
    // The expected values are made anew from kind and param, so mixed_series has to give the same
    // series for the same arguments when writing and when checking. The read is tried even if the
    // metadata differs, so one row can yield two faults.
    Result<TimeSeriesValue> value = store.read_by_id(id, {});
    if (!value) {
      faults.push_back(message_fault(fmt::format("{}: read fails: ", context), error_text(value.error()),
                                     directory, fmt::format(" (row {})", id)));
    } else if (!(*value == mixed_series(row.kind, row.param))) {
      faults.push_back(plain_fault(fmt::format("{}: values differ", context),
                                   fmt::format("row {} reads other values than were committed", id)));
    }
  }
}

void check_integrity(Store& store, std::string_view context, const fs::path& directory,
                     std::vector<Fault>& faults) {
  auto findings = store.verify_integrity();
  // A check that cannot run gives one fault; one that runs gives a fault for each finding.
  if (!findings) {
    faults.push_back(message_fault(fmt::format("{}: integrity check fails: ", context),
                                   error_text(findings.error()), directory));
    return;
  }
  for (const std::string& f : *findings) {
    faults.push_back(message_fault(fmt::format("{}: integrity: ", context), f, directory));
  }
}

// The temporaries of persisting and compaction beside the store `name`, and
// the record of them (the next call that takes the path lists the folder
// while it stands).
std::vector<std::string> temporaries_of(const fs::path& directory, const std::string& name) {
  const std::string record = temporaries_record_path(directory / name).filename().string();
  std::vector<std::string> out;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    const std::string file = entry.path().filename().string();
    if (file == record) {
      out.push_back(file);
      continue;
    }
    // The full store name is part of each prefix, so temporaries of the other stores in the folder
    // are not counted. For a store "a", "a.persist-1" is listed and "a" itself is not.
    for (const std::string& prefix : {name + ".persist-", name + ".repack-", name + ".sqlite.persist-"}) {
      if (file.starts_with(prefix)) {
        out.push_back(file);
        break;
      }
    }
  }
  // The order of a directory listing is unspecified; sorting makes the same leftovers give the
  // same message.
  std::sort(out.begin(), out.end());
  return out;
}

void check_no_temporaries(const fs::path& directory, const std::string& name,
                          std::vector<Fault>& faults) {
  // Call this only after a read-write open of `name` has succeeded. That open is what clears
  // leftovers, so before it they may rightly stand there.
  const std::vector<std::string> left = temporaries_of(directory, name);
  if (!left.empty()) {
    faults.push_back(plain_fault(fmt::format("{}: temporaries left after a read-write open", name),
                                 fmt::format("{}", fmt::join(left, ", "))));
  }
}

// The persisted copy or the open_copy copy: one of the accepted contents,
// opening read-write (which completes or clears what an interrupted write
// left) and then read-only; or, where none was promised yet, nothing that
// stops a new store there.
void check_copy(const fs::path& directory, const std::string& name, const CopyExpectation& expected,
                std::vector<Fault>& faults) {
  // Unset while nothing is promised about the path, for example while the copy is being deleted.
  if (!expected.check) return;
  const fs::path path = directory / name;
  std::set<std::int64_t> present;
  {
    Result<Store> opened = Store::open(path, false, CatalogMode::Attached);
    // Where no write has returned yet, a failed open is accepted as long as create_overwrite then
    // works. An open that succeeds gets no such allowance: it goes on to the checks below and must
    // show accepted contents.
    if (!opened && expected.may_be_absent) {
      Result<Store> again = Store::create_overwrite(path, CompressionPolicy::default_policy(),
                                                    CatalogMode::Attached);
      if (!again) {
        faults.push_back(message_fault(fmt::format("{} unfinished: cannot create over it: ", name),
                                       error_text(again.error()), directory,
                                       fmt::format(" (the open said {})", error_text(opened.error()))));
      }
      return;
    }
    if (!opened) {
      faults.push_back(message_fault(fmt::format("{} does not open: ", name), error_text(opened.error()), directory));
      return;
    }
    check_no_temporaries(directory, name, faults);
    check_integrity(*opened, name, directory, faults);
    auto found = listed_rows(*opened, name, directory, faults);
    if (!found) return;
    for (const auto& [id, m] : *found) present.insert(id);
    // The ids have to equal one accepted state as a whole. With {1, 2} and {1, 2, 3} accepted,
    // finding {1, 3} matches neither. If both states have the same ids, the later in the list is
    // used to check the rows.
    const Rows* match = nullptr;
    std::vector<std::string> accepted;
    for (const Rows* rows : expected.accepted) {
      if (ids_of(*rows) == present) match = rows;
      accepted.push_back(id_list(ids_of(*rows)));
    }
    if (match == nullptr) {
      faults.push_back(plain_fault(fmt::format("{} holds other rows than a persist that returned or ran", name),
                                   fmt::format("rows {}; accepted [{}]", id_list(present), fmt::join(accepted, "] or ["))));
      return;
    }
    check_rows(*opened, *match, *found, name, directory, faults);
  }
  // The block above has closed the read-write store by now, and this open has to list the same ids
  // as that one did.
  Result<Store> opened = Store::open(path, true, CatalogMode::Attached);
  if (!opened) {
    faults.push_back(message_fault(fmt::format("{}: read-only open after the read-write one fails: ", name),
                                   error_text(opened.error()), directory));
  } else if (auto found = listed_rows(*opened, name + " read-only", directory, faults)) {
    std::set<std::int64_t> again;
    for (const auto& [id, m] : *found) again.insert(id);
    if (again != present) {
      faults.push_back(plain_fault(fmt::format("{}: read-only open lists other rows than the read-write open", name),
                                   fmt::format("rows {} then {}", id_list(present), id_list(again))));
    }
  }
}

// The file without a catalog: it opens (read-write, as a store when a
// catalog stands beside it, else through open_without_catalog), holds the
// arrays of one of the accepted states, and what took it left no
// temporary; or, where none was promised yet, nothing that stops a new
// store there.
void check_arrays(const fs::path& directory, const ArraysExpectation& expected,
                  std::vector<Fault>& faults) {
  if (!expected.arrays.check) return;
  const std::string name = kArraysName;
  const fs::path path = directory / name;
  Result<Store> opened = Store::open(path, false, CatalogMode::Attached);
  // Remembers whether the file opened as a store with its catalog, before `opened` may be replaced
  // by the second attempt.
  const bool catalog = opened.has_value();
  // Only this error, together with no catalog found at the catalog's name, leads to the second way
  // in. Any other failure stays in `opened`, so a catalog that stands but does not open is not
  // passed over.
  if (!opened && opened.error().kind() == CoreError::Kind::MismatchedArtifact &&
      at_catalog_name(catalog_path_for(path)) != AtCatalogName::Catalog) {
    opened = Store::open_without_catalog(path, CatalogMode::Memory);
  }
  if (!opened && expected.arrays.may_be_absent) {
    Result<Store> again = Store::create_overwrite(path, CompressionPolicy::default_policy(),
                                                  CatalogMode::Attached);
    if (!again) {
      faults.push_back(message_fault(fmt::format("{} unfinished: cannot create over it: ", name),
                                     error_text(again.error()), directory,
                                     fmt::format(" (the open said {})", error_text(opened.error()))));
    }
    return;
  }
  if (!opened) {
    faults.push_back(message_fault(fmt::format("{} does not open: ", name), error_text(opened.error()), directory));
    return;
  }
  check_no_temporaries(directory, name, faults);
  // A catalog that stands is a fault unless one may be there, and a missing one is a fault if one
  // must be. While an open_without_catalog runs, catalog_may_be is set and catalog_must_be is not,
  // so both outcomes pass.
  if (catalog ? !expected.catalog_may_be : expected.catalog_must_be) {
    faults.push_back(plain_fault(fmt::format("{}: a catalog {}", name, catalog ? "stands" : "is missing"),
                                 catalog ? "no open_without_catalog ran or returned without its deletion"
                                         : "an open_without_catalog returned"));
  }
  if (auto found = listed_rows(*opened, name, directory, faults); found && !found->empty()) {
    faults.push_back(plain_fault(fmt::format("{}: rows listed", name),
                                 fmt::format("{} rows in a catalog made empty", found->size())));
  }
  // One accepted state has to have all its arrays in the file; further arrays are no fault. all_of
  // is true over no rows, so the empty state left by create_overwrite is met at once. A lookup
  // that fails counts as an array not held.
  bool holds_one = false;
  for (const Rows* rows : expected.arrays.accepted) {
    holds_one = holds_one || std::all_of(rows->begin(), rows->end(), [&](const auto& entry) {
      Result<bool> held = opened->backend->contains_array(entry.second.metadata.data_hash);
      return held && *held;
    });
  }
  if (!holds_one) {
    faults.push_back(plain_fault(fmt::format("{} lacks arrays", name),
                                 "it holds the arrays of no persist_arrays_to that returned or ran"));
  }
}

}  // namespace

std::vector<Fault> check_next_calls(const fs::path& directory, const fs::path& scratch,
                                    std::map<std::string, std::set<std::string>>& judged) {
  std::vector<Fault> faults;
  for (const char* name : {kStoreName, kPersistedName, kCopiedName, kArraysName}) {
    // judged[name] makes an empty set for a name not seen before, so the pointer passed on is
    // valid from the first call.
    for (const std::string& f : next_calls::judge(directory, name, scratch, &judged[name])) {
      // Alike for alike faults: the call and its rule, not what stood.
      const std::size_t rule_ends = std::min(f.find(" (before it"), f.size());
      // "rule X (before it: Y)" gives a kind ending in "rule X" and the detail "(before it: Y)".
      // Without the marker, find returns npos, which min turns into the length, so the whole text
      // is the kind. The second min keeps the start within the text, as substr throws beyond its
      // end and gives an empty string at it.
      faults.push_back(plain_fault(fmt::format("{}: {}", name, f.substr(0, rule_ends)),
                                   f.substr(std::min(rule_ends + 1, f.size()))));
    }
  }
  return faults;
}

std::vector<Fault> check_read_only_first(const fs::path& directory, const fs::path& scratch,
                                         next_calls::ReadOnlyTally& tally) {
  std::vector<Fault> faults;
  for (const char* name : {kStoreName, kPersistedName, kCopiedName, kArraysName}) {
    for (const std::string& f : next_calls::judge_read_only_open(directory, name, scratch, &tally)) {
      // Alike for alike faults: the rule, not what was seen.
      const std::size_t rule_ends = std::min(f.find(": "), f.size());
      // Skips two characters, the colon and the space, so "rule X: seen Y" splits into "rule X"
      // and "seen Y". The first ": " decides, so a rule's own text must not contain one.
      faults.push_back(plain_fault(fmt::format("{}: {}", name, f.substr(0, rule_ends)),
                                   f.substr(std::min(rule_ends + 2, f.size()))));
    }
  }
  return faults;
}

Workload run_workload(const fs::path& root, unsigned seed, int steps) {
  return Writer(root, seed).run(steps);
}

namespace {

// What a cut leaves of the copy that the steps writing `writes` make.
CopyExpectation copy_expectation(const Workload& workload, std::size_t cut, Step::Writes writes) {
  CopyExpectation out;
  // `last` is what the latest returned write left, `running` what the write under way would leave.
  // Steps follow one another, so at most one is under way at a cut.
  const Rows* last = nullptr;
  const Rows* running = nullptr;
  bool removing = false;
  // Say the copy is overwritten in events 110 to 200, deleted in 210 to 220 and made again in 230
  // to 300. A cut at 150 accepts the old rows or the empty store. At 215 or 225 nothing is
  // checked. At 250 the new rows are accepted, or no store at all. From 301 on the new rows are
  // required.
  for (const Step& step : workload.steps) {
    const bool returned = step.end < cut;
    const bool runs = !returned && step.begin < cut;
    if (step.writes == Step::Writes::RemovesCopy && writes == Step::Writes::Copied) {
      if (returned) last = nullptr;
      if (runs) removing = true;
      continue;
    }
    // The create_overwrite of the array file has a write kind of its own, but it replaces what
    // persist_arrays_to left, so it counts as a write when the arrays are asked about.
    const bool arrays_alone = step.writes == Step::Writes::ArraysWithoutCatalog && writes == Step::Writes::Arrays;
    if (step.writes != writes && !arrays_alone) continue;
    if (returned) last = step.written.get();
    if (runs) running = step.written.get();
  }
  if (removing || (last == nullptr && running == nullptr)) return out;
  out.check = true;
  // Without a returned write the path may hold nothing usable, since the first one was still
  // running at the cut.
  out.may_be_absent = last == nullptr;
  if (last != nullptr) out.accepted.push_back(last);
  if (running != nullptr) out.accepted.push_back(running);
  return out;
}

}  // namespace

Expectation expectation_at(const Workload& workload, std::size_t cut) {
  Expectation out;
  std::optional<std::size_t> returned;
  std::optional<std::size_t> running;
  for (std::size_t s = 0; s < workload.steps.size(); ++s) {
    const Step& step = workload.steps[s];
    // The event at position i has happened when i < cut. A step with begin 10 and end 14 has not
    // begun at cut 10, is running at cuts 11 to 14, and has returned from 15 on.
    if (step.end < cut) {
      returned = s;
    } else if (step.begin < cut) {
      running = s;
    }
  }
  // The create is the first step, so while no step has returned no store is promised. `accepted`
  // then stays empty, and check_state has a branch of its own for that case.
  out.before_create = !returned.has_value();
  if (returned) out.accepted.emplace_back(*returned, workload.steps[*returned].after.get());
  // The order matters: check_state takes front() as the state before the running step and back()
  // as the one after it. A step that leaves the files' rows alone, such as a flush or an add
  // inside a transaction, brings no second state.
  if (running && workload.steps[*running].changes && !out.before_create) {
    out.accepted.emplace_back(*running, workload.steps[*running].after.get());
  }
  out.persisted = copy_expectation(workload, cut, Step::Writes::Persisted);
  out.copied = copy_expectation(workload, cut, Step::Writes::Copied);
  out.arrays.arrays = copy_expectation(workload, cut, Step::Writes::Arrays);
  // The catalog beside it: made by each open_without_catalog, deleted after.
  for (const Step& step : workload.steps) {
    // The steps are taken in order, so the last one that touched the catalog decides.
    const bool returned = step.end < cut;
    const bool runs = !returned && step.begin < cut;
    if (step.writes == Step::Writes::ArraysCatalog) {
      if (returned) out.arrays.catalog_may_be = out.arrays.catalog_must_be = true;
      if (runs) out.arrays.catalog_may_be = true;
    } else if ((step.writes == Step::Writes::RemovesArraysCatalog ||
                step.writes == Step::Writes::ArraysWithoutCatalog) &&
               (returned || runs)) {
      out.arrays.catalog_must_be = false;
      // While the deletion or replacement runs, the catalog may still stand or be gone; once it
      // has returned, it may not stand. A later open_without_catalog allows it again.
      out.arrays.catalog_may_be = runs;
    }
  }
  out.where = returned ? fmt::format("after step {} returned ({})", *returned,
                                     workload.steps[*returned].label)
                       : std::string("before create returned");
  if (running) {
    out.where += fmt::format(", inside step {} ({})", *running, workload.steps[*running].label);
  }
  return out;
}

std::vector<Fault> check_state(const fs::path& directory, const Expectation& expected) {
  std::vector<Fault> faults;
  const fs::path path = directory / kStoreName;
  // Filled by the read-write open and compared with the read-only one. The block closes the first
  // store before the second open begins.
  std::set<std::int64_t> present;
  {
    Result<Store> opened = Store::open(path, false, CatalogMode::Attached);
    if (expected.before_create && !opened) {
      // No store was promised yet; what is there must not stop a new one.
      Result<Store> again = Store::create_overwrite(path, CompressionPolicy::default_policy(),
                                                    CatalogMode::Attached);
      if (!again) {
        faults.push_back(message_fault("before create: cannot create over it: ", error_text(again.error()),
                                       directory, fmt::format(" (the open said {})", error_text(opened.error()))));
      }
      return faults;
    }
    if (!opened) {
      faults.push_back(message_fault("does not open: ", error_text(opened.error()), directory));
      return faults;
    }
    Store& store = *opened;
    check_no_temporaries(directory, kStoreName, faults);
    check_integrity(store, "read-write", directory, faults);
    auto found = listed_rows(store, "read-write", directory, faults);
    // Without a listing the rows cannot be judged, and the function returns without looking at the
    // copies or the array file.
    if (!found) return faults;
    for (const auto& [id, m] : *found) present.insert(id);

    if (expected.before_create) {
      // The files may already open although create has not returned, but no add had begun, so any
      // row is a fault.
      if (!present.empty()) {
        faults.push_back(plain_fault("before create: rows visible", fmt::format("rows {}", id_list(present))));
      }
    } else {
      const Rows* match = nullptr;
      for (const auto& [step, rows] : expected.accepted) {
        if (ids_of(*rows) == present) match = rows;
      }
      if (match == nullptr) {
        // `accepted` holds at least one state here, since a step has returned. `next` is null when
        // the running step changes nothing or no step is running.
        const Rows& last = *expected.accepted.front().second;
        const Rows* next = expected.accepted.size() > 1 ? expected.accepted.back().second : nullptr;
        std::set<std::int64_t> missing;
        std::set<std::int64_t> extra;
        for (const auto& [id, row] : last) {
          // A row of the last state counts as lost only if the running step does not remove it.
          // With last {1, 2, 3}, next {1, 3} and present {1}, row 3 is missing, while 2 may be
          // gone.
          if (!present.contains(id) && (next == nullptr || next->contains(id))) missing.insert(id);
        }
        for (std::int64_t id : present) {
          // A row is foreign if neither state has it. With last {1, 2} and next {1, 2, 3}, finding
          // 3 is fine and finding 9 is not.
          if (!last.contains(id) && (next == nullptr || !next->contains(id))) extra.insert(id);
        }
        if (!missing.empty()) {
          faults.push_back(plain_fault("lost commits: rows whose commit returned are missing",
                                       fmt::format("rows {}", id_list(missing))));
        }
        if (!extra.empty()) {
          faults.push_back(plain_fault("rows never committed (rolled back or removed) are visible",
                                       fmt::format("rows {}", id_list(extra))));
        }
        // Reached when a step took effect in part. With last {1, 2}, next {1, 2, 3, 4} and present
        // {1, 2, 3}, no row is lost and none is foreign, yet the ids fit neither state.
        if (missing.empty() && extra.empty()) {
          faults.push_back(plain_fault(
              "neither the rows before the running step nor those after it",
              fmt::format("rows {}; before it {}, after it {}", id_list(present), id_list(ids_of(last)),
                          next != nullptr ? id_list(ids_of(*next)) : std::string("-"))));
        }
      }
      // The rows present read back as committed (a row in both accepted
      // states is the same row).
      Rows checked = match != nullptr ? *match : Rows();
      // With no matching state, the rows of both are checked, so that wrong values are still found
      // next to wrong ids. check_rows skips those that are not present.
      if (match == nullptr) {
        for (const auto& [step, rows] : expected.accepted) checked.insert(rows->begin(), rows->end());
      }
      check_rows(store, checked, *found, "read-write", directory, faults);
    }
  }
  {
    Result<Store> opened = Store::open(path, true, CatalogMode::Attached);
    if (!opened) {
      faults.push_back(message_fault("read-only open after the read-write one fails: ",
                                     error_text(opened.error()), directory));
    } else if (auto found = listed_rows(*opened, "read-only", directory, faults)) {
      std::set<std::int64_t> again;
      for (const auto& [id, m] : *found) again.insert(id);
      if (again != present) {
        faults.push_back(plain_fault("read-only open lists other rows than the read-write open",
                                     fmt::format("rows {} then {}", id_list(present), id_list(again))));
      }
    }
  }
  // These run even if the main store showed faults above, as long as it could be opened read-write
  // and listed.
  check_copy(directory, kPersistedName, expected.persisted, faults);
  check_copy(directory, kCopiedName, expected.copied, faults);
  check_arrays(directory, expected.arrays, faults);
  return faults;
}

}  // namespace kestrelbay::powercut
