// The rollback journal at the level of bytes: whatever mix of writes and
// truncations a writer made since its last commit, a crash (the file object
// dropped without its close) followed by a writable settle restores exactly
// the committed bytes; journals that do not verify are refused, not applied.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <functional>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "file_io_faults.hpp"
#include "hdf5_test_support.hpp"
#include "log/log.hpp"
#include "storage/hdf5/journal/journal_driver.hpp"
#include "storage/hdf5/journal/rollback_journal.hpp"

namespace kestrelbay {
namespace {

using namespace hdf5;
using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string message_of(const Result<void>& r) { return r ? "" : r.error().message(); }

// What a writable settle leaves of a file whose writer stopped: its last
// commit, and past its committed length at most the writer's growth, which
// a journal that guarded nothing (its header not yet written) does not cut:
// the library reads nothing past the end of allocation that the committed
// file records, and cuts it at its next flush.
bool holds_last_commit(const Bytes& file, const Bytes& committed) {
  return file.size() >= committed.size() && std::equal(committed.begin(), committed.end(), file.begin());
}

// Applies random writes and truncations to the file and to a model of it;
// reads through the file must always agree with the model.
void scramble(JournaledFile& file, Bytes& model, std::mt19937& rng, int operations) {
  for (int i = 0; i < operations; ++i) {
    const std::uint64_t size = model.size();
    if (rng() % 8 == 0) {
      const std::uint64_t length = rng() % (size + 5000);
      ASSERT_TRUE(file.truncate(length).has_value());
      model.resize(length, 0);
    } else {
      const std::uint64_t at = rng() % (size + 3000);
      const Bytes data = random_bytes(rng, 1 + rng() % 9000);
      ASSERT_TRUE(file.write(at, data).has_value());
      if (model.size() < at + data.size()) model.resize(at + data.size(), 0);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(file.size(), model.size());
    const std::uint64_t at = rng() % (model.size() + 1);
    Bytes seen(std::min<std::uint64_t>(model.size() - at, 7000));
    ASSERT_TRUE(file.read(at, seen).has_value());
    ASSERT_TRUE(std::equal(seen.begin(), seen.end(), model.begin() + static_cast<std::ptrdiff_t>(at)));
  }
}

class Journal : public ::testing::Test {
 public:
  std::string file(const std::string& name) { return dir_.file(name); }

 protected:
  hdf5_test::TempDir dir_;
};

// Crash points: after some commits, writes (and truncations, growth past
// the end, shrinking below the committed end) are lost on rollback; the
// committed bytes come back exactly.
TEST_F(Journal, RollbackRestoresTheLastCommitWhateverWasWrittenSince) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    const std::string path = file(fmt::format("f{}.bin", seed));
    Bytes model = random_bytes(rng, 20000 + rng() % 40000);
    write_all(path, model);
    Bytes committed = model;
    {
      auto opened = JournaledFile::open(path, O_RDWR);
      ASSERT_TRUE(opened.has_value());
      JournaledFile& f = **opened;
      for (unsigned commits = seed % 3; commits > 0; --commits) {
        scramble(f, model, rng, 30);
        ASSERT_TRUE(f.commit().has_value());
        committed = model;
      }
      scramble(f, model, rng, 40);
      // Dropped without close: the process died here.
    }
    ASSERT_TRUE(settle_rollback_journal(path, false).has_value());
    ASSERT_TRUE(holds_last_commit(read_all(path), committed));
  }
}

// Overwrites of more committed bytes than the journal keeps for its batched
// checksums, then a spill (the truncation) and a crash: every record of the
// journal verifies, so rollback restores every byte.
TEST_F(Journal, RecordsSummedInBatchesAllVerifyAtRollback) {
  std::mt19937 rng(7);
  const std::string path = file("big.bin");
  const Bytes committed = random_bytes(rng, 40u << 20);
  write_all(path, committed);
  {
    auto opened = JournaledFile::open(path, O_RDWR);
    ASSERT_TRUE(opened.has_value());
    JournaledFile& f = **opened;
    const Bytes piece = random_bytes(rng, 40000);
    for (std::uint64_t at = 1000; at + piece.size() < (28u << 20); at += piece.size() + 7) {
      ASSERT_TRUE(f.write(at, piece).has_value());
    }
    ASSERT_TRUE(f.truncate(committed.size() - 5).has_value());
    // Dropped without close: the process died here.
  }
  ASSERT_TRUE(settle_rollback_journal(path, false).has_value());
  ASSERT_TRUE(read_all(path) == committed);
}

TEST_F(Journal, EveryCommitPointInvalidatesTheJournalAndCloseRemovesIt) {
  std::mt19937 rng(7);
  const std::string path = file("f.bin");
  Bytes model = random_bytes(rng, 30000);
  write_all(path, model);
  auto f = std::move(JournaledFile::open(path, O_RDWR).value());
  scramble(*f, model, rng, 20);
  ASSERT_TRUE(f->commit().has_value());
  EXPECT_EQ(read_all(path), model);
  EXPECT_EQ(read_all(journal_path_for(path)).size(), 0u) << "an empty journal is not hot";
  EXPECT_TRUE(settle_rollback_journal(path, true).has_value());
  scramble(*f, model, rng, 20);
  ASSERT_TRUE(f->close().has_value());
  EXPECT_EQ(read_all(path), model);
  EXPECT_FALSE(std::filesystem::exists(journal_path_for(path)));
}

// A hot journal left by a crash, with the file as the crash left it.
struct CrashedFile {
  std::string path;
  Bytes committed;
};

CrashedFile crash_after_writes(const std::string& path, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes model = random_bytes(rng, 50000);
  write_all(path, model);
  CrashedFile out{path, model};
  auto f = std::move(JournaledFile::open(path, O_RDWR).value());
  scramble(*f, model, rng, 25);
  EXPECT_TRUE(f->commit().has_value());  // a journal that has to be applied
  out.committed = model;
  EXPECT_GT(model.size(), 2u);
  const Bytes data = random_bytes(rng, 10000);
  EXPECT_TRUE(f->write(1, data).has_value());
  // A cut below the committed length forces the journal's sync, then the
  // file's change.
  EXPECT_TRUE(f->truncate(model.size() / 2).has_value());
  return out;
}

// A crash before the journal's first sync: a write below the committed
// length waits in memory, growth went straight to the file. The file still
// holds its last commit below the committed length.
CrashedFile crash_before_the_journal_sync(const std::string& path, unsigned seed) {
  std::mt19937 rng(seed);
  const Bytes committed = random_bytes(rng, 50000);
  write_all(path, committed);
  auto f = std::move(JournaledFile::open(path, O_RDWR).value());
  EXPECT_TRUE(f->write(100, random_bytes(rng, 10000)).has_value());
  EXPECT_TRUE(f->write(committed.size() - 10, random_bytes(rng, 30000)).has_value());
  const Bytes journal = read_all(journal_path_for(path));
  EXPECT_GT(journal.size(), kJournalHeaderBytes) << "a record, unsynced";
  EXPECT_TRUE(std::all_of(journal.begin(), journal.begin() + kJournalHeaderBytes, [](std::uint8_t b) { return b == 0; }))
      << "the header waits for the sync";
  return CrashedFile{path, committed};
}

// A crash after the journal's sync, before the file's first change below
// its committed length (the spill's write of the file failed, and the
// writer died): the journal verifies, and every range it saved still holds
// its original bytes.
CrashedFile crash_between_the_journal_sync_and_the_file_write(const std::string& path, unsigned seed) {
  using testing_faults::FailOne;
  std::mt19937 rng(seed);
  const Bytes committed = random_bytes(rng, 50000);
  write_all(path, committed);
  FailOne observer(path, {file_io::Op::Write, testing_faults::Target::ArrayFile, 0, EIO, true});
  testing_faults::ObserverScope scope(&observer);
  auto f = std::move(JournaledFile::open(path, O_RDWR).value());
  observer.arm();
  EXPECT_TRUE(f->write(100, random_bytes(rng, 10000)).has_value());
  EXPECT_FALSE(f->truncate(committed.size() - 5).has_value()) << "the spill's write failed";
  EXPECT_TRUE(observer.fired());
  EXPECT_EQ(read_all(path), committed);
  return CrashedFile{path, committed};
}

// Records the events of the array storage's target on this thread.
class StorageEvents final : public log::Subscriber {
 public:
  std::vector<std::pair<log::Level, std::string>> events;
  log::LevelFilter max_level_hint() const override { return log::LevelFilter::Trace; }
  bool span_enabled(const log::Metadata&, log::SpanContext) const override { return false; }
  bool event_enabled(const log::Metadata& meta, log::SpanContext) const override {
    return meta.target == "kestrelbay_core::storage::hdf5";
  }
  void on_event(const log::Event& event, log::SpanContext) override {
    events.emplace_back(event.level, std::string(event.message));
  }
};

// What a journal guarded decides what an open does with it: a header that
// never verified on disk (not yet written before the journal's sync, or
// torn) guarded nothing (the file changes below its committed length only
// after a sync that covered the header), so the journal is removed, or
// left by a read-only open; a valid journal of another file is refused;
// on a read-only open a valid one is refused only when the file lost
// bytes that it saved, and is read past when the file still holds them.
TEST_F(Journal, AnUnverifiedJournalIsRemovedAndAForeignOneRefused) {
  enum class Outcome { Removed, Kept, RolledBack, Refused };
  struct Case {
    const char* label;
    CrashedFile (*crash)(const std::string& path, unsigned seed);
    std::function<void(const std::string& path)> damage;
    bool read_only;
    Outcome outcome;
    std::string refusal;  // the start of the error, after "integrity check failed: "
  };
  const auto flip_header_byte = [](const std::string& path) {
    Bytes journal = read_all(journal_path_for(path));
    journal[20] ^= 0x40;
    write_all(journal_path_for(path), journal);
  };
  const auto zero_header = [](const std::string& path) {
    Bytes journal = read_all(journal_path_for(path));
    std::fill(journal.begin(), journal.begin() + 64, 0);
    write_all(journal_path_for(path), journal);
  };
  const auto cut_to_30_bytes = [](const std::string& path) {
    Bytes journal = read_all(journal_path_for(path));
    journal.resize(30);
    write_all(journal_path_for(path), journal);
  };
  const auto foreign = [](const std::string& path) {
    const CrashedFile other = crash_after_writes(path + ".other", 99);
    std::filesystem::copy_file(journal_path_for(other.path), journal_path_for(path),
                               std::filesystem::copy_options::overwrite_existing);
  };
  const auto as_left = [](const std::string&) {};
  const auto unsynced = crash_before_the_journal_sync;
  const auto synced = crash_after_writes;
  const auto synced_only = crash_between_the_journal_sync_and_the_file_write;
  const Case cases[] = {
      {"header not yet written", unsynced, as_left, false, Outcome::Removed, ""},
      {"header not yet written, read-only", unsynced, as_left, true, Outcome::Kept, ""},
      {"torn header", unsynced, flip_header_byte, false, Outcome::Removed, ""},
      {"zeroed header", unsynced, zero_header, false, Outcome::Removed, ""},
      {"shorter than a header", unsynced, cut_to_30_bytes, false, Outcome::Removed, ""},
      {"torn header, read-only", unsynced, flip_header_byte, true, Outcome::Kept, ""},
      {"synced, the file not yet changed", synced_only, as_left, false, Outcome::RolledBack, ""},
      {"synced, the file not yet changed, read-only", synced_only, as_left, true, Outcome::Kept, ""},
      {"another file's journal", synced, foreign, false, Outcome::Refused,
       "the rollback journal {j} does not belong to {f}"},
      {"another file's journal, read-only", synced, foreign, true, Outcome::Refused,
       "the rollback journal {j} does not belong to {f}"},
      {"hot, read-only", synced, as_left, true, Outcome::Refused,
       "{f} has a hot rollback journal {j}: a writer stopped between two commit points after it had "
       "changed the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = file(fmt::format("{}.bin", c.label));
    const CrashedFile crashed = c.crash(path, 5);
    c.damage(path);
    const Bytes before = read_all(path);
    const Bytes journal_before = read_all(journal_path_for(path));
    auto events = std::make_shared<StorageEvents>();
    Result<void> settled;
    {
      log::ScopedSubscriber scope(events);
      settled = settle_rollback_journal(path, c.read_only);
    }
    EXPECT_EQ(read_all(path), before) << "nothing is applied";
    if (c.outcome == Outcome::Refused) {
      ASSERT_FALSE(settled.has_value());
      EXPECT_EQ(settled.error().kind(), CoreError::Kind::IntegrityError);
      std::string expected = c.refusal;
      expected.replace(expected.find("{j}"), 3, journal_path_for(path));
      expected.replace(expected.find("{f}"), 3, path);
      EXPECT_EQ(message_of(settled).rfind("integrity check failed: " + expected, 0), 0u) << message_of(settled);
      EXPECT_EQ(read_all(journal_path_for(path)), journal_before);
      continue;
    }
    ASSERT_TRUE(settled.has_value()) << message_of(settled);
    // Below the committed length the file is its last commit; past it lies
    // the growth the crash left.
    ASSERT_GE(before.size(), crashed.committed.size());
    EXPECT_TRUE(std::equal(crashed.committed.begin(), crashed.committed.end(), before.begin()));
    ASSERT_EQ(events->events.size(), 1u);
    EXPECT_EQ(events->events[0].first, log::Level::Warn);
    if (c.outcome == Outcome::Kept) {
      EXPECT_EQ(read_all(journal_path_for(path)), journal_before) << "a read-only open removes nothing";
      EXPECT_NE(events->events[0].second.find("the file is read"), std::string::npos) << events->events[0].second;
    } else if (c.outcome == Outcome::RolledBack) {
      EXPECT_EQ(read_all(path), crashed.committed);
      EXPECT_EQ(read_all(journal_path_for(path)).size(), 0u);
      EXPECT_NE(events->events[0].second.find("rolled back a hot journal"), std::string::npos);
    } else {
      EXPECT_FALSE(std::filesystem::exists(journal_path_for(path)));
      EXPECT_NE(events->events[0].second.find("removed a rollback journal whose header was never made whole on disk"),
                std::string::npos);
      // The file opens and commits as any other.
      auto reopened = JournaledFile::open(path, O_RDWR);
      ASSERT_TRUE(reopened.has_value());
      ASSERT_TRUE((*reopened)->write(0, Bytes(10, 7)).has_value());
      ASSERT_TRUE((*reopened)->close().has_value());
    }
  }
}

TEST_F(Journal, ReadOnlySettleRefusesAHotJournalAndAWritableOneRollsBackOnce) {
  const CrashedFile crashed = crash_after_writes(file("f.bin"), 3);
  const Bytes before = read_all(crashed.path);
  const Result<void> refused = settle_rollback_journal(crashed.path, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(message_of(refused).find(fmt::format("{} has a hot rollback journal {}", crashed.path,
                                                 journal_path_for(crashed.path))),
            std::string::npos)
      << message_of(refused);
  EXPECT_EQ(read_all(crashed.path), before);

  // Records appended after the last journal sync may be torn; rollback stops
  // at the first one that does not verify.
  {
    std::ofstream journal(journal_path_for(crashed.path), std::ios::binary | std::ios::app);
    journal << "a torn record that never reached the disk whole";
  }
  ASSERT_TRUE(settle_rollback_journal(crashed.path, false).has_value());
  EXPECT_EQ(read_all(crashed.path), crashed.committed);
  EXPECT_TRUE(settle_rollback_journal(crashed.path, true).has_value()) << "no longer hot";
}

// After a failed write, truncation or sync of the file or its journal,
// nothing more reaches either, whatever is asked: every commit fails with
// that failure; the current state reads as the writer made it (its later
// changes held in memory); read_committed reads the last commit exactly as
// rollback restores it; and the close leaves the journal for the next open.
TEST_F(Journal, AFailureBreaksTheFileForGood) {
  using testing_faults::FailOne;
  using testing_faults::Target;
  using file_io::Op;
  struct Case {
    const char* label;
    FailOne::Rule rule;
  };
  const Case cases[] = {
      {"failed sync of the journal", {Op::DataSync, Target::Journal}},
      {"failed sync of the file", {Op::DataSync, Target::ArrayFile}},
      {"full disk at growth of the file", {Op::Write, Target::ArrayFile, 0, ENOSPC}},
      {"full disk at a spill", {Op::Write, Target::ArrayFile, 0, ENOSPC, true}},
      {"full disk at a write of the journal", {Op::Write, Target::Journal, 2, ENOSPC}},
      {"failed truncation of the file", {Op::Truncate, Target::ArrayFile, 0, EIO}},
  };
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", c.label, seed));
      std::mt19937 rng(seed);
      const std::string path = file(fmt::format("{} {}.bin", c.label, seed));
      Bytes model = random_bytes(rng, 40000);
      write_all(path, model);
      FailOne observer(path, c.rule);
      testing_faults::ObserverScope scope(&observer);
      auto f = std::move(JournaledFile::open(path, O_RDWR).value());
      scramble(*f, model, rng, 20);
      ASSERT_TRUE(f->commit().has_value());
      const Bytes committed = model;

      // Writes, truncations and commits, every one of them on the model too:
      // a broken file keeps them in its current state.
      observer.arm();
      bool failed = false;
      for (int op = 0; op < 400 && !(failed && op > 300); ++op) {
        Result<void> outcome;
        if (op % 40 == 39) {
          outcome = f->commit();
        } else if (rng() % 8 == 0) {
          const std::uint64_t length = rng() % (model.size() + 5000);
          outcome = f->truncate(length);
          model.resize(length, 0);
        } else {
          const std::uint64_t at = rng() % (model.size() + 3000);
          const Bytes data = random_bytes(rng, 1 + rng() % 9000);
          outcome = f->write(at, data);
          if (model.size() < at + data.size()) model.resize(at + data.size(), 0);
          std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        failed = failed || !outcome.has_value();
        if (failed) {
          ASSERT_FALSE(outcome.has_value()) << "a broken file takes no change";
          EXPECT_EQ(outcome.error().kind(), CoreError::Kind::Io);
          EXPECT_NE(outcome.error().message().find(std::strerror(c.rule.error)), std::string::npos)
              << outcome.error().message();
        }
      }
      ASSERT_TRUE(observer.fired());
      ASSERT_TRUE(failed);
      EXPECT_EQ(f->size(), model.size());
      Bytes current(model.size());
      ASSERT_TRUE(f->read(0, current).has_value());
      EXPECT_TRUE(current == model) << "the current state";
      Bytes last(committed.size() + 100, 0xee);
      ASSERT_TRUE(f->read_committed(0, last).has_value());
      EXPECT_TRUE(std::equal(committed.begin(), committed.end(), last.begin())) << "the last commit";
      EXPECT_TRUE(std::all_of(last.begin() + static_cast<std::ptrdiff_t>(committed.size()), last.end(),
                              [](std::uint8_t b) { return b == 0; }));
      ASSERT_TRUE(f->close().has_value());
      EXPECT_EQ(observer.changes_after(), std::vector<std::string>());
      file_io::set_observer(nullptr);
      ASSERT_TRUE(settle_rollback_journal(path, false).has_value());
      EXPECT_TRUE(holds_last_commit(read_all(path), committed)) << "rolled back to the last commit";
    }
  }
}

// Reads that bypass the journal (file_holds, then read_in_file) see what
// reads through it see, whenever the file says it holds the bytes; bytes
// held back in memory, or past the end, are never claimed.
TEST_F(Journal, BytesTheFileHoldsReadTheSameWithoutTheJournal) {
  std::mt19937 rng(11);
  const std::string path = file("f.bin");
  Bytes model = random_bytes(rng, 40000);
  write_all(path, model);
  auto f = std::move(JournaledFile::open(path, O_RDWR).value());
  ASSERT_TRUE(f->file_holds(0, model.size()));
  EXPECT_FALSE(f->file_holds(0, model.size() + 1)) << "past the end";
  EXPECT_FALSE(f->file_holds(model.size() + 1, 0));
  // A first write below the committed length is held until the journal's sync.
  const Bytes fresh = random_bytes(rng, 500);
  ASSERT_TRUE(f->write(1000, fresh).has_value());
  std::copy(fresh.begin(), fresh.end(), model.begin() + 1000);
  struct Range {
    std::uint64_t at, size;
    bool holds;
  };
  for (const Range& r : {Range{0, 1000, true}, Range{1500, 100, true}, Range{999, 2, false}, Range{1499, 1, false},
                         Range{0, 40000, false}, Range{1200, 0, true}}) {
    EXPECT_EQ(f->file_holds(r.at, r.size), r.holds) << r.at << "+" << r.size;
  }
  std::size_t held = 0, claimed = 0;
  for (int round = 0; round < 40; ++round) {
    scramble(*f, model, rng, 3);
    if (round % 10 == 9) {
      ASSERT_TRUE(f->commit().has_value());
    }
    for (int k = 0; k < 20; ++k) {
      const std::uint64_t at = rng() % (model.size() + 10);
      const std::uint64_t size = rng() % 6000;
      if (!f->file_holds(at, size)) {
        ++held;
        continue;
      }
      ++claimed;
      ASSERT_LE(at + size, model.size());
      // In up to three segments, one request.
      Bytes seen(size, 0xee);
      const std::size_t cut1 = size == 0 ? 0 : rng() % size;
      const std::size_t cut2 = cut1 + (size - cut1) / 2;
      const std::span<std::uint8_t> segments[] = {std::span(seen).subspan(0, cut1),
                                                std::span(seen).subspan(cut1, cut2 - cut1),
                                                std::span(seen).subspan(cut2)};
      ASSERT_TRUE(f->read_in_file(at, segments).has_value());
      ASSERT_TRUE(std::equal(seen.begin(), seen.end(), model.begin() + static_cast<std::ptrdiff_t>(at)))
          << "round " << round << ", bytes " << at << "+" << size;
    }
  }
  EXPECT_GT(held, 0u);
  EXPECT_GT(claimed, 0u);
  // Past the end of the file, segments read as zeros.
  ASSERT_TRUE(f->commit().has_value());
  const std::uint64_t at = f->size() - std::min<std::uint64_t>(f->size(), 40);
  Bytes tail(100, 0xee);
  const std::span<std::uint8_t> segment[] = {tail};
  ASSERT_TRUE(f->read_in_file(at, segment).has_value());
  EXPECT_TRUE(std::all_of(tail.begin() + static_cast<std::ptrdiff_t>(f->size() - at), tail.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

// Deferred reads come back into their own buffers whatever their order,
// joined into requests or not, across files.
TEST_F(Journal, DeferredReadsFillTheirBuffers) {
  std::mt19937 rng(5);
  const Bytes a_bytes = random_bytes(rng, 300000), b_bytes = random_bytes(rng, 5000);
  write_all(file("a.bin"), a_bytes);
  write_all(file("b.bin"), b_bytes);
  auto a = std::move(JournaledFile::open(file("a.bin"), O_RDONLY).value());
  auto b = std::move(JournaledFile::open(file("b.bin"), O_RDONLY).value());
  struct Segment {
    const JournaledFile* file;
    std::uint64_t offset, size;
  };
  // Adjacent, overlapping, a small gap, a gap too large to read through, an
  // empty read, another file, out of order.
  const std::vector<Segment> segments{{a.get(), 5000, 700},  {a.get(), 0, 4000},    {b.get(), 100, 50},
                                  {a.get(), 4000, 1000}, {a.get(), 200000, 10}, {a.get(), 5200, 300},
                                  {a.get(), 6000, 0},    {b.get(), 0, 100},     {a.get(), 290000, 10000}};
  std::vector<DeferredRead> reads;
  std::vector<Bytes> buffers;
  for (const Segment& p : segments) {
    reads.push_back({p.file, p.offset, p.size});
    buffers.emplace_back(p.size, 0xee);
  }
  std::vector<std::span<std::uint8_t>> outs(buffers.begin(), buffers.end());
  advise_deferred(reads);
  ASSERT_TRUE(read_deferred(reads, outs).has_value());
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const Bytes& whole = segments[k].file == a.get() ? a_bytes : b_bytes;
    EXPECT_TRUE(std::equal(buffers[k].begin(), buffers[k].end(),
                           whole.begin() + static_cast<std::ptrdiff_t>(segments[k].offset)))
        << "segment " << k;
  }
  // A buffer of another size than its read is refused.
  outs[2] = std::span(buffers[2]).first(10);
  auto refused = read_deferred(reads, outs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::IntegrityError);
}

TEST(JournalSavedRanges, MergesAndReportsGaps) {
  SavedRanges saved;
  saved.add({10, 20});
  saved.add({30, 40});
  saved.add({20, 25});  // touches the first: merged
  EXPECT_TRUE(saved.covers({12, 25}));
  EXPECT_FALSE(saved.covers({12, 26}));
  const auto gaps = saved.gaps({0, 50});
  ASSERT_EQ(gaps.size(), 3u);
  EXPECT_EQ(gaps[0].begin, 0u);
  EXPECT_EQ(gaps[0].end, 10u);
  EXPECT_EQ(gaps[1].begin, 25u);
  EXPECT_EQ(gaps[1].end, 30u);
  EXPECT_EQ(gaps[2].begin, 40u);
  EXPECT_EQ(gaps[2].end, 50u);
  saved.add({0, 100});
  EXPECT_TRUE(saved.gaps({0, 100}).empty());
}

// The bytes held in memory, against a model that knows which byte is held
// and its value: reads lay exactly the held bytes over what the caller's
// buffer had, a drain hands over exactly the held bytes in ascending
// disjoint extents, and no write merges what it touches.
class HeldModel {
 public:
  void put(std::uint64_t offset, const Bytes& data) {
    held_.put(offset, data);
    if (model_.size() < offset + data.size()) model_.resize(offset + data.size(), -1);
    for (std::size_t k = 0; k < data.size(); ++k) model_[offset + k] = data[k];
  }
  void drop_from(std::uint64_t length) {
    held_.drop_from(length);
    if (model_.size() > length) model_.resize(length);
  }
  // Compares everything the structure answers with the model.
  void check(std::mt19937& rng) const {
    const std::uint64_t count = static_cast<std::uint64_t>(std::count_if(model_.begin(), model_.end(),
                                                                         [](int b) { return b >= 0; }));
    ASSERT_EQ(held_.bytes(), count);
    ASSERT_EQ(held_.empty(), count == 0);
    for (int k = 0; k < 30; ++k) {
      const std::uint64_t at = rng() % (model_.size() + 20);
      const std::uint64_t size = rng() % 4 == 0 ? 0 : rng() % (model_.size() + 20 - at + 1);
      Bytes seen(size, 0xee);
      held_.read_into(at, seen);
      bool touched = false;
      for (std::uint64_t i = 0; i < size; ++i) {
        const int want = at + i < model_.size() ? model_[at + i] : -1;
        touched = touched || want >= 0;
        ASSERT_EQ(seen[i], want >= 0 ? want : 0xee) << "byte " << at + i;
      }
      ASSERT_EQ(held_.touches(at, size), touched) << at << "+" << size;
    }
  }
  // Drains a copy, failing its `fail_at`-th extent: the extents handed over
  // before it are disjoint, ascending and exactly the model's held bytes,
  // and what stays is the rest.
  void check_drain(std::size_t fail_at) const {
    HeldBytes copy = held_;
    std::vector<int> seen(model_.size(), -1);
    std::uint64_t last_end = 0;
    std::size_t handed = 0;
    auto drained = copy.drain([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) -> Result<void> {
      if (handed++ == fail_at) return fail(CoreError::io_errno(EIO, "the write of the test"));
      EXPECT_GE(offset, last_end) << "ascending and disjoint";
      EXPECT_FALSE(bytes.empty());
      last_end = offset + bytes.size();
      for (std::size_t k = 0; k < bytes.size(); ++k) seen[offset + k] = bytes[k];
      return {};
    });
    if (fail_at >= held_.extent_count()) {
      ASSERT_TRUE(drained.has_value());
      EXPECT_TRUE(copy.empty());
      EXPECT_EQ(seen, model_);
      return;
    }
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(copy.extent_count(), held_.extent_count() - fail_at) << "the failed extent and those after it stay";
    // What stays and what was handed over make up the whole.
    for (std::size_t i = 0; i < model_.size(); ++i) {
      std::uint8_t byte = 0xee;
      copy.read_into(i, std::span(&byte, 1));
      if (copy.touches(i, 1)) seen[i] = byte;
    }
    EXPECT_EQ(seen, model_);
  }
  const HeldBytes& held() const { return held_; }

 private:
  HeldBytes held_;
  std::vector<int> model_;  // per byte: its held value, or -1
};

TEST(JournalHeldBytes, WritesLandInPlaceOrBesideAndReadsStayExact) {
  // A write of `size` bytes at `at`, or (size 0) a cut at `at`.
  struct Step {
    std::uint64_t at, size;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::size_t extents;  // held afterwards
  };
  const Case cases[] = {
      {"one write", {{100, 50}}, 1},
      {"a write inside an extent", {{0, 100}, {40, 20}}, 1},
      {"a write over an extent's end extends it", {{10, 20}, {20, 20}}, 1},
      {"writes following an extent extend it", {{10, 20}, {30, 5}, {35, 100}}, 1},
      {"growing writes from one offset", {{0, 100}, {0, 200}, {0, 300}}, 1},
      {"a write over an extent's start starts its own", {{10, 20}, {0, 15}}, 2},
      {"a write just before an extent touches it, unmerged", {{100, 100}, {50, 50}}, 2},
      {"apart", {{0, 10}, {20, 10}}, 2},
      {"across extents and the gaps between", {{0, 10}, {20, 10}, {40, 10}, {5, 40}}, 3},
      {"over everything held", {{10, 10}, {30, 10}, {0, 60}}, 3},
      {"cut inside an extent", {{0, 10}, {20, 30}, {35, 0}}, 2},
      {"cut at an extent's start", {{0, 10}, {20, 30}, {20, 0}}, 1},
      {"cut at an extent's end", {{0, 10}, {20, 30}, {10, 0}}, 1},
      {"cut before everything", {{10, 10}, {30, 10}, {5, 0}}, 0},
      {"cut past everything", {{10, 10}, {30, 10}, {100, 0}}, 2},
      {"a cut extent grows again", {{0, 100}, {150, 10}, {50, 0}, {40, 200}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937 rng(3);
    HeldModel model;
    for (const Step& step : c.steps) {
      if (step.size == 0) {
        model.drop_from(step.at);
      } else {
        model.put(step.at, random_bytes(rng, step.size));
      }
      model.check(rng);
    }
    EXPECT_EQ(model.held().extent_count(), c.extents);
    for (std::size_t fail_at = 0; fail_at <= c.extents; ++fail_at) model.check_drain(fail_at);
  }
  // Any mix, mostly near what is held, with cuts.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    HeldModel model;
    for (int op = 0; op < 300; ++op) {
      if (rng() % 10 == 0) {
        model.drop_from(rng() % 8000);
      } else {
        model.put(rng() % 8000, random_bytes(rng, 1 + rng() % 700));
      }
      model.check(rng);
    }
    model.check_drain(SIZE_MAX);
    model.check_drain(model.held().extent_count() / 2);
  }
}

// A large write handed over in small pieces, in either order, costs what it
// holds: a piece never copies the extent beside it (which, for 16 MiB in
// 1 KiB pieces, would copy about 128 GiB, far past the test's timeout).
TEST(JournalHeldBytes, ALargeWriteInPiecesCostsWhatItHolds) {
  constexpr std::uint64_t kPiece = 1024;
  constexpr std::uint64_t kPieces = 16 * 1024;
  std::mt19937 rng(9);
  const Bytes whole = random_bytes(rng, kPiece * kPieces);
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "descending");
    HeldBytes held;
    for (std::uint64_t k = 0; k < kPieces; ++k) {
      const std::uint64_t piece = ascending ? k : kPieces - 1 - k;
      held.put(4096 + piece * kPiece, std::span(whole).subspan(piece * kPiece, kPiece));
    }
    EXPECT_EQ(held.bytes(), whole.size());
    EXPECT_EQ(held.extent_count(), ascending ? 1u : kPieces);
    Bytes seen(whole.size() + 8192, 0xee);
    held.read_into(0, seen);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), seen.begin() + 4096));
    EXPECT_TRUE(std::all_of(seen.begin(), seen.begin() + 4096, [](std::uint8_t b) { return b == 0xee; }));
    EXPECT_TRUE(std::all_of(seen.end() - 4096, seen.end(), [](std::uint8_t b) { return b == 0xee; }));
  }
}

}  // namespace
}  // namespace kestrelbay
