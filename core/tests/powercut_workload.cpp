#include "powercut_workload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>
#include <set>

#include "store/hydrate.hpp"
#include "store/store.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::powercut {

namespace fs = std::filesystem;
using namespace kestrelbay::series_testing;

namespace {

const char* kind_label(int kind) {
  switch (kind) {
    case 0: return "single";
    case 1: return "irregular";
    default: return "forecast";
  }
}

// Some rows carry a feature, so that metadata is checked beyond the series.
FeatureMap features_for(std::int64_t param) {
  if (param % 3 != 0) return {};
  return {{"scenario", FeatureValue(fmt::format("s{}", param % 5))}};
}

// The writer: one store, the committed rows, and the record of its steps.
class Writer {
 public:
  Writer(const fs::path& root, unsigned seed) : root_(root), recorder_(root), rng_(seed) {}

  Workload run(int steps) {
    recorder_.start();
    committed_ = std::make_shared<Rows>();
    run_step("create", [&]() -> Result<void> {
      Result<Store> created = Store::create(root_ / kStoreName, false,
                                            CompressionPolicy::default_policy(),
                                            CatalogMode::Attached);
      if (!created) return fail(std::move(created).error());
      store_.emplace(std::move(*created));
      return {};
    }, true);
    add(0, next_param());
    for (int k = 0; k < steps && workload_.problems.empty(); ++k) random_step();
    if (store_) {
      run_step("close", [&] {
        store_.reset();
        return Result<void>();
      });
    }
    recorder_.stop();
    workload_.record = recorder_.take();
    for (std::size_t at = 0; at < workload_.record.events.size(); ++at) {
      const Event& e = workload_.record.events[at];
      if (e.kind == EventKind::Begin) workload_.steps[static_cast<std::size_t>(e.step)].begin = at;
      if (e.kind == EventKind::End) workload_.steps[static_cast<std::size_t>(e.step)].end = at;
    }
    for (const std::string& p : workload_.record.problems) workload_.problems.push_back("recorder: " + p);
    return std::move(workload_);
  }

 private:
  struct Pending {
    std::int64_t id;
    int kind;
    std::int64_t param;
  };

  std::int64_t next_param() { return static_cast<std::int64_t>(rng_() % 1000000); }

  // One store call as one step. `commits` says that its return commits the
  // rows in `committed_` as they stand after `call`.
  bool run_step(std::string label, const std::function<Result<void>()>& call,
                bool commits = false) {
    if (!workload_.problems.empty()) return false;
    const int index = recorder_.begin_step(label);
    Result<void> outcome = call();
    recorder_.end_step(index);
    Step step;
    step.label = std::move(label);
    if (!outcome) {
      workload_.problems.push_back(fmt::format("step {} ({}) failed: {}", index, step.label,
                                               outcome.error().message()));
    }
    step.changes = commits;
    if (commits) snapshot_new_rows();
    step.after = committed_;
    workload_.steps.push_back(std::move(step));
    for (const std::string& d : recorder_.compare_with_disk()) {
      workload_.problems.push_back(fmt::format("after step {}: {}", index, d));
    }
    return outcome.has_value();
  }

  // The metadata of rows committed since the last snapshot, as listed now.
  void snapshot_new_rows() {
    auto rows = std::make_shared<Rows>(*committed_);
    for (auto& [id, row] : *rows) {
      if (row.metadata.id) continue;
      auto listed = get_with_timestamps(store_->catalog, store_->backend.get(), id);
      if (!listed || !*listed) {
        workload_.problems.push_back(fmt::format("row {} does not list after its commit", id));
        continue;
      }
      row.metadata = **listed;
    }
    committed_ = rows;
  }

  void commit_rows(const std::vector<Pending>& added, const std::vector<std::int64_t>& removed) {
    auto rows = std::make_shared<Rows>(*committed_);
    for (const Pending& p : added) (*rows)[p.id] = Row{p.kind, p.param, {}};
    for (std::int64_t id : removed) rows->erase(id);
    committed_ = rows;
  }

  std::optional<std::int64_t> add_call(int kind, std::int64_t param, std::string label,
                                       bool commits) {
    std::optional<std::int64_t> id;
    run_step(std::move(label), [&]() -> Result<void> {
      Result<std::int64_t> added = store_->add_time_series(owner_++, "Generator",
                                                           OwnerCategory::Component,
                                                           mixed_series(kind, param),
                                                           features_for(param));
      if (!added) return fail(std::move(added).error());
      id = *added;
      if (commits) commit_rows({{*id, kind, param}}, {});
      return {};
    }, commits);
    return id;
  }

  void add(int kind, std::int64_t param) {
    if (auto id = add_call(kind, param, fmt::format("add {}", kind_label(kind)), true)) {
      live_.push_back(*id);
    }
  }

  void random_step() {
    const unsigned step = rng_() % 20;
    if (step < 5) {
      add(static_cast<int>(rng_() % 3), next_param());
    } else if (step < 8) {
      std::vector<std::int64_t> params;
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
      }, true);
    } else if (step < 12) {
      transaction();
    } else if (step < 17) {
      if (live_.empty()) return;
      const std::size_t at = rng_() % live_.size();
      const std::int64_t id = live_[at];
      run_step(fmt::format("remove row {}", id), [&]() -> Result<void> {
        KB_TRY(store_->remove_by_ids(std::vector<std::int64_t>{id}));
        commit_rows({}, {id});
        return {};
      }, true);
      live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (step < 18) {
      run_step("compact", [&]() -> Result<void> {
        KB_TRY(store_->compact());
        return {};
      });
    } else if (step < 19) {
      const bool ok = run_step(fmt::format("persist_to {}", kPersistedName),
                               [&] { return store_->persist_to(root_ / kPersistedName); });
      if (ok) workload_.steps.back().persisted = committed_;
    } else {
      run_step("flush", [&] { return store_->flush(); });
    }
  }

  // An outer level with an inner one; either may roll back.
  void transaction() {
    std::vector<Pending> outer;
    std::vector<std::int64_t> removing;
    if (!run_step("begin transaction", [&] { return store_->begin_transaction(); })) return;
    for (int k = 0; k < 2; ++k) {
      const std::int64_t param = next_param();
      if (auto id = add_call(0, param, "add single in transaction", false)) {
        outer.push_back({*id, 0, param});
      }
    }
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
    if (rng_() % 3 == 0) {
      run_step("roll back nested transaction", [&] { return store_->rollback_transaction(); });
    } else {
      run_step("commit nested transaction", [&] { return store_->commit_transaction(); });
      outer.insert(outer.end(), inner.begin(), inner.end());
    }
    if (rng_() % 4 == 0) {
      run_step("roll back transaction", [&] { return store_->rollback_transaction(); });
      return;
    }
    run_step("commit transaction", [&]() -> Result<void> {
      KB_TRY_VOID(store_->commit_transaction());
      commit_rows(outer, removing);
      return {};
    }, true);
    for (const Pending& p : outer) live_.push_back(p.id);
    for (std::int64_t id : removing) std::erase(live_, id);
  }

  fs::path root_;
  Recorder recorder_;
  std::mt19937 rng_;
  std::optional<Store> store_;
  std::int64_t owner_ = 1;
  std::vector<std::int64_t> live_;
  std::shared_ptr<const Rows> committed_;
  Workload workload_;
};

// Message text with what varies from state to state (the directory, hashes,
// stamps, numbers) taken out, so that alike faults group together.
std::string normalized(std::string text, const fs::path& directory) {
  for (std::size_t at; (at = text.find(directory.native())) != std::string::npos;) {
    text.replace(at, directory.native().size(), "<dir>");
  }
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (word(text[i]) && (i == 0 || !word(text[i - 1]))) {
      std::size_t j = i;
      while (j < text.size() && word(text[j])) ++j;
      const std::string_view token(text.data() + i, j - i);
      const bool number = std::all_of(token.begin(), token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      const bool hex = token.size() >= 8 && std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      out += number ? std::string("N") : hex ? std::string("#") : std::string(token);
      i = j;
      continue;
    }
    out += text[i++];
  }
  if (out.size() > 120) out = out.substr(0, 120) + "...";
  return out;
}

// A fault told by a message: grouped by the message without what varies.
Fault message_fault(const std::string& prefix, const std::string& text, const fs::path& directory,
                    const std::string& extra = {}) {
  return Fault{prefix + normalized(text, directory), prefix + text + extra};
}

Fault plain_fault(std::string kind, const std::string& detail) {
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
  for (TimeSeriesMetadata& m : *listed) out.emplace(m.id.value_or(-1), std::move(m));
  return out;
}

// Every row of `expected` present in `found` reads back as committed.
void check_rows(Store& store, const Rows& expected,
                const std::map<std::int64_t, TimeSeriesMetadata>& found, std::string_view context,
                const fs::path& directory, std::vector<Fault>& faults) {
  for (const auto& [id, row] : expected) {
    auto it = found.find(id);
    if (it == found.end()) continue;
    if (!(it->second == row.metadata)) {
      faults.push_back(plain_fault(fmt::format("{}: metadata differs", context),
                                   fmt::format("row {} lists other metadata than when it was committed", id)));
    }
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
  if (!findings) {
    faults.push_back(message_fault(fmt::format("{}: integrity check fails: ", context),
                                   error_text(findings.error()), directory));
    return;
  }
  for (const std::string& f : *findings) {
    faults.push_back(message_fault(fmt::format("{}: integrity: ", context), f, directory));
  }
}

void check_persisted(const fs::path& directory, const Rows& expected, std::vector<Fault>& faults) {
  auto opened = Store::open(directory / kPersistedName, true, CatalogMode::Attached);
  if (!opened) {
    faults.push_back(message_fault("persisted copy does not open: ", error_text(opened.error()), directory));
    return;
  }
  auto found = listed_rows(*opened, "persisted copy", directory, faults);
  if (!found) return;
  std::set<std::int64_t> present;
  for (const auto& [id, m] : *found) present.insert(id);
  if (present != ids_of(expected)) {
    faults.push_back(plain_fault("persisted copy holds other rows",
                                 fmt::format("rows {}; persisted were {}", id_list(present), id_list(ids_of(expected)))));
  }
  check_rows(*opened, expected, *found, "persisted copy", directory, faults);
}

}  // namespace

Workload run_workload(const fs::path& root, unsigned seed, int steps) {
  return Writer(root, seed).run(steps);
}

Expectation expectation_at(const Workload& workload, std::size_t cut) {
  Expectation out;
  std::optional<std::size_t> returned;
  std::optional<std::size_t> running;
  std::optional<std::size_t> last_persist;
  bool persist_running = false;
  for (std::size_t s = 0; s < workload.steps.size(); ++s) {
    const Step& step = workload.steps[s];
    if (step.end < cut) {
      returned = s;
      if (step.persisted) last_persist = s;
    } else if (step.begin < cut) {
      running = s;
      if (step.label.starts_with("persist_to")) persist_running = true;
    }
  }
  out.before_create = !returned.has_value();
  if (returned) out.accepted.emplace_back(*returned, workload.steps[*returned].after.get());
  if (running && workload.steps[*running].changes && !out.before_create) {
    out.accepted.emplace_back(*running, workload.steps[*running].after.get());
  }
  if (last_persist && !persist_running) out.persisted = workload.steps[*last_persist].persisted.get();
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
    check_integrity(store, "read-write", directory, faults);
    auto found = listed_rows(store, "read-write", directory, faults);
    if (!found) return faults;
    for (const auto& [id, m] : *found) present.insert(id);

    if (expected.before_create) {
      if (!present.empty()) {
        faults.push_back(plain_fault("before create: rows visible", fmt::format("rows {}", id_list(present))));
      }
    } else {
      const Rows* match = nullptr;
      for (const auto& [step, rows] : expected.accepted) {
        if (ids_of(*rows) == present) match = rows;
      }
      if (match == nullptr) {
        const Rows& last = *expected.accepted.front().second;
        const Rows* next = expected.accepted.size() > 1 ? expected.accepted.back().second : nullptr;
        std::set<std::int64_t> missing;
        std::set<std::int64_t> extra;
        for (const auto& [id, row] : last) {
          if (!present.contains(id) && (next == nullptr || next->contains(id))) missing.insert(id);
        }
        for (std::int64_t id : present) {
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
  if (expected.persisted != nullptr) check_persisted(directory, *expected.persisted, faults);
  return faults;
}

}  // namespace kestrelbay::powercut
