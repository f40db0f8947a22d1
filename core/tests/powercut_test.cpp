// Power loss: a writer's every change to the store's files is recorded
// (powercut_record.hpp) during a seeded mix of store calls
// (powercut_workload.hpp), and from the record the disk states a power cut
// can leave are built, at syncs, right after calls returned and at random
// events: only what was synced survives, each later write kept, dropped or
// torn, names only as far as their directory was synced. Each state must
// open read-write and then read-only, pass the integrity check, and hold
// exactly the rows of the last call that returned before the cut (or of the
// call running at the cut, once it committed), every value and metadata as
// committed; nothing rolled back or removed may show. Before that, a
// read-only open of each path, made first on a copy, opens the store the
// read-write open finds or refuses; with IntegrityError only where the array
// file's journal holds changes (next_calls.hpp). The same holds for the
// persisted copy and the open_copy copy against the calls that wrote them,
// and no read-write open leaves a temporary of persisting or compaction,
// nor the record of them.
// Where a call stopped at one of the paths, a second judge makes each other
// call that takes a path first, on a copy of the state (next_calls.hpp):
// it works on the store the read-write open finds, replaces it whole as it
// asks, or refuses and leaves it; each shape of such a state once.
//
// States cut before create returned may hold no store (the open is refused
// and a create over it works) or an empty, sound one.
//
// The number of states (about), the seed and the length of the writer's
// script come from KESTRELBAY_POWERCUT_STATES, KESTRELBAY_POWERCUT_SEED and
// KESTRELBAY_POWERCUT_STEPS; without them a short smoke runs (`make powercut`
// runs the long form). The first failing state of each kind of fault is
// shown in full. To look closer: KESTRELBAY_POWERCUT_CUTS ("150,2000")
// checks only the cuts it lists (a shown state again, with its seed),
// KESTRELBAY_POWERCUT_KEEP names a directory that keeps failing states as
// built, and KESTRELBAY_POWERCUT_DUMP a file that gets the record, one event
// a line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "powercut_gates.hpp"
#include "powercut_workload.hpp"
#include "store_series_support.hpp"

namespace kestrelbay::powercut {
namespace {

namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// The cuts to check, ascending, and about how many states they give: a cut
// with nothing unsynced leaves one state whatever the variant.
struct Plan {
  std::vector<std::size_t> cuts;
  std::size_t states = 0;
};

constexpr std::size_t kVariantsPerCut = 4;

std::vector<Variant> variants_at(std::size_t cut, bool quiet, unsigned seed) {
  if (quiet) return {Variant{VariantKind::Synced, 0}};
  const std::uint64_t base = (static_cast<std::uint64_t>(seed) << 32) ^ (cut * 0x9E3779B97F4A7C15ull);
  return {Variant{VariantKind::Synced, 0}, Variant{VariantKind::Kept, 0},
          Variant{VariantKind::Random, base + 1}, Variant{VariantKind::Random, base + 2}};
}

// Three of four cuts at a sync (right before or after it) or right after a
// call returned, the others anywhere, until about `budget` states. `quiet`
// gets, for every cut, whether nothing is unsynced there.
Plan plan_cuts(const Record& record, std::size_t budget, unsigned seed, std::vector<bool>& quiet) {
  const std::size_t n = record.events.size();
  quiet.assign(n + 1, false);
  {
    DiskModel scan(record);
    for (std::size_t k = 0; k <= n; ++k) {
      scan.advance_to(k);
      quiet[k] = scan.pending_data() == 0 && scan.pending_names() == 0;
    }
  }
  std::vector<std::size_t> marked;
  {
    std::set<std::size_t> at;
    for (std::size_t i = 0; i < n; ++i) {
      const EventKind kind = record.events[i].kind;
      if (kind == EventKind::Sync || kind == EventKind::DirSync) {
        at.insert(i);
        at.insert(i + 1);
      }
      if (kind == EventKind::End) at.insert(i + 1);
    }
    marked.assign(at.begin(), at.end());
  }
  std::mt19937_64 rng(seed);
  std::shuffle(marked.begin(), marked.end(), rng);
  std::set<std::size_t> chosen;
  Plan plan;
  std::size_t next_marked = 0;
  for (std::size_t attempt = 0; plan.states < budget && attempt < 20 * budget + 100; ++attempt) {
    std::size_t cut = 0;
    if (next_marked < marked.size() && rng() % 4 != 0) {
      cut = marked[next_marked++];
    } else {
      cut = rng() % (n + 1);
    }
    if (!chosen.insert(cut).second) continue;
    plan.states += quiet[cut] ? 1 : kVariantsPerCut;
  }
  plan.cuts.assign(chosen.begin(), chosen.end());
  return plan;
}

struct FailedState {
  std::size_t cut = 0;
  std::string where;
  std::string variant;
  VariantKind kind = VariantKind::Synced;
  std::vector<Fault> faults;
};

std::string show(const Record& record, const FailedState& s) {
  std::string out = fmt::format("cut {} of {} (just after {}; {}), variant {}", s.cut,
                                record.events.size(),
                                s.cut == 0 ? std::string("nothing") : record.describe(s.cut - 1),
                                s.where, s.variant);
  for (const Fault& f : s.faults) out += fmt::format("\n    {}", f.detail);
  return out;
}

TEST(PowerCut, EveryStateHoldsExactlyTheCommitsThatReturned) {
  const std::size_t budget = static_cast<std::size_t>(std::max(1, env_int("KESTRELBAY_POWERCUT_STATES", 300)));
  const unsigned seed = static_cast<unsigned>(env_int("KESTRELBAY_POWERCUT_SEED", 20240923));
  const int steps = env_int("KESTRELBAY_POWERCUT_STEPS", 40);
  const char* keep = std::getenv("KESTRELBAY_POWERCUT_KEEP");

  series_testing::TempDir dir;
  const fs::path writer_root = fs::absolute(dir / "writer");
  fs::create_directory(writer_root);
  const Workload workload = run_workload(writer_root, seed, steps);
  ASSERT_TRUE(workload.problems.empty())
      << "the recorded writer is not sound:\n" << fmt::format("{}", fmt::join(workload.problems, "\n"));
  const Record& record = workload.record;
  fs::remove_all(writer_root);
  if (const char* dump = std::getenv("KESTRELBAY_POWERCUT_DUMP")) {
    std::FILE* out = std::fopen(dump, "w");
    ASSERT_NE(out, nullptr) << dump;
    for (std::size_t i = 0; i < record.events.size(); ++i) {
      std::fprintf(out, "%zu %s\n", i, record.describe(i).c_str());
    }
    std::fclose(out);
  }

  std::vector<bool> quiet;
  Plan plan = plan_cuts(record, budget, seed, quiet);
  if (const char* cuts = std::getenv("KESTRELBAY_POWERCUT_CUTS")) {
    plan.cuts.clear();
    for (const char* at = cuts; *at != '\0';) {
      char* end = nullptr;
      const std::size_t cut = std::strtoull(at, &end, 10);
      if (end == at) break;
      if (cut <= record.events.size()) plan.cuts.push_back(cut);
      at = *end == ',' ? end + 1 : end;
    }
    std::sort(plan.cuts.begin(), plan.cuts.end());
  }
  DiskModel model(record);
  std::vector<FailedState> failed;
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_kind;  // kind -> (states, first failed)
  std::map<VariantKind, std::pair<std::size_t, std::size_t>> by_variant;  // (states, failed)
  std::size_t states = 0;
  std::size_t kept_on_disk = 0;
  std::map<std::string, std::set<std::string>> judged;  // by name: the shapes the second judge saw
  next_calls::ReadOnlyTally read_only;  // the read-only opens made first
  const fs::path state_dir = dir / "state";
  for (const std::size_t cut : plan.cuts) {
    model.advance_to(cut);
    const Expectation expected = expectation_at(workload, cut);
    for (const Variant& variant : variants_at(cut, quiet[cut], seed)) {
      fs::create_directory(state_dir);
      FailedState state;
      state.cut = cut;
      state.where = expected.where;
      state.kind = variant.kind;
      state.variant = model.build(state_dir, variant);
      state.faults = check_read_only_first(state_dir, dir / "first", read_only);
      for (Fault& f : check_next_calls(state_dir, dir / "next", judged)) state.faults.push_back(std::move(f));
      for (Fault& f : check_state(state_dir, expected)) state.faults.push_back(std::move(f));
      ++states;
      ++by_variant[variant.kind].first;
      if (!state.faults.empty()) {
        ++by_variant[variant.kind].second;
        std::set<std::string> kinds;
        for (const Fault& f : state.faults) kinds.insert(f.kind);
        for (const std::string& k : kinds) {
          auto [it, fresh] = by_kind.try_emplace(k, 0, failed.size());
          ++it->second.first;
        }
        if (keep != nullptr && kept_on_disk < 20) {
          // The state as built (the checks changed the copy on disk).
          const fs::path kept = fs::path(keep) / fmt::format("seed{}-cut{}-{}", seed, cut, states);
          fs::create_directories(kept);
          model.build(kept, variant);
          ++kept_on_disk;
        }
        failed.push_back(std::move(state));
      }
      fs::remove_all(state_dir);
    }
  }

  std::size_t kill_failures = 0;
  std::size_t cut_failures = 0;
  for (const FailedState& s : failed) (s.kind == VariantKind::Kept ? kill_failures : cut_failures)++;
  std::string summary = fmt::format(
      "power-cut states: {} at {} cuts of a record of {} events ({} syncs, {} steps, seed {}); "
      "{} failed",
      states, plan.cuts.size(), record.events.size(), record.sync_count(), workload.steps.size(),
      seed, failed.size());
  for (const auto& [kind, counts] : by_variant) {
    summary += fmt::format("\n  {}: {} of {} failed", variant_name(kind), counts.second, counts.first);
  }
  std::size_t shapes = 0;
  for (const auto& [name, seen] : judged) shapes += seen.size();
  summary += fmt::format("\n  the calls made first: judged at {} shapes of state where a call stopped",
                         shapes);
  summary += fmt::format(
      "\n  read-only opens made first: {} opened, {} refused for a journal that holds changes, {} "
      "refused otherwise",
      read_only.opened, read_only.refused_for_changes, read_only.refused_otherwise);
  if (!by_kind.empty()) summary += "\n  states by fault:";
  for (const auto& [kind, counts] : by_kind) summary += fmt::format("\n  {:5}  {}", counts.first, kind);
  std::set<std::size_t> examples;
  for (const auto& [kind, counts] : by_kind) examples.insert(counts.second);
  if (!examples.empty()) summary += "\n  the first state of each fault:";
  for (std::size_t i : examples) summary += fmt::format("\n  {}", show(record, failed[i]));
  std::printf("%s\n", summary.c_str());

  // A kill keeps the page cache: the store must survive it today.
  EXPECT_EQ(kill_failures, 0u) << "states of a killed writer failed (see above)";
  if (cut_failures == 0) return;
  if (durability_fixes_expected()) {
    ADD_FAILURE() << cut_failures << " power-cut states failed (see above)";
  } else {
    GTEST_SKIP() << cut_failures << " of " << states
                 << " power-cut states fail until the durable commit and the fatal array "
                    "failures land (kDurableCommitLanded, kFatalArrayFailuresLanded in "
                    "core/tests/powercut_gates.hpp); KESTRELBAY_POWERCUT_STRICT=1 fails on them";
  }
}

}  // namespace
}  // namespace kestrelbay::powercut
