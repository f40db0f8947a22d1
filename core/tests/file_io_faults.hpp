#pragma once
// Failing one chosen call on an array file or its journal, through
// file_io's observer: the fault-injection tests of the array file's
// failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/array_file_journal.hpp"
#include "storage/common/file_io.hpp"
#include "storage/hdf5/journal/rollback_journal.hpp"
#include "store/store_file_names.hpp"

namespace kestrelbay::testing_faults {

using file_io::Op;

// Which of the two files a failure hits.
enum class Target { ArrayFile, Journal };

// What both observers below share: they fire once, after arm(), and know
// the path of each open descriptor (file_io passes a descriptor, not a path,
// to calls on an open file).
class ArmedObserver : public file_io::Observer {
 public:
  void arm() {
    std::lock_guard guard(mutex_);
    armed_ = true;
  }
  bool fired() {
    std::lock_guard guard(mutex_);
    return fired_;
  }

  void after(const file_io::Call& call, long result, int) override {
    std::lock_guard guard(mutex_);
    if (call.op == Op::Open && result >= 0 && call.path != nullptr) paths_[static_cast<int>(result)] = call.path;
    if (call.op == Op::Close) paths_.erase(call.fd);
  }

 protected:
  // The path the call names or its descriptor was opened with; "" when
  // neither is known. Under mutex_.
  std::string path_of(const file_io::Call& call) const {
    if (call.op == Op::Open || call.op == Op::Unlink || call.op == Op::Rename) {
      return call.path == nullptr ? "" : call.path;
    }
    if (auto it = paths_.find(call.fd); it != paths_.end()) return it->second;
    return "";
  }

  std::mutex mutex_;
  std::map<int, std::string> paths_;
  bool armed_ = false;
  bool fired_ = false;
};

// Fails one chosen call on an array file or its journal with a chosen
// errno, once armed; records every change of either file after that.
class FailOne final : public ArmedObserver {
 public:
  struct Rule {
    Op op;
    Target target;
    int skip = 0;                   // matching calls let through first
    int error = EIO;
    bool after_journal_sync = false;  // only calls after a sync of the journal: a spill
  };

  FailOne(const std::filesystem::path& array, Rule rule)
      : array_(array.string()), journal_(hdf5::journal_path_for(array.string())), rule_(rule) {}

  std::vector<std::string> changes_after() {
    std::lock_guard guard(mutex_);
    return changes_;
  }

  int before(const file_io::Call& call) override {
    std::lock_guard guard(mutex_);
    const std::optional<Target> target = target_of(call);
    if (!target) return 0;
    if (fired_) {
      if (call.op != Op::Open && call.op != Op::Close) {
        static constexpr const char* kNames[] = {"open", "write", "truncate", "datasync", "sync", "unlink", "rename", "close"};
        changes_.push_back(fmt::format("{} of {}", kNames[static_cast<int>(call.op)],
                                       *target == Target::Journal ? "the journal" : "the array file"));
      }
      return 0;
    }
    if (!armed_) return 0;
    if (call.op == Op::DataSync && *target == Target::Journal) journal_synced_ = true;
    if (call.op != rule_.op || *target != rule_.target) return 0;
    if (rule_.after_journal_sync && !journal_synced_) return 0;
    if (rule_.skip-- > 0) return 0;
    fired_ = true;
    return rule_.error;
  }

 private:
  std::optional<Target> target_of(const file_io::Call& call) const {
    const std::string path = path_of(call);
    if (path == array_) return Target::ArrayFile;
    if (path == journal_) return Target::Journal;
    return std::nullopt;
  }

  const std::string array_;
  const std::string journal_;
  Rule rule_;
  bool journal_synced_ = false;
  std::vector<std::string> changes_;
};

// Fails one chosen call on the new array file (or its journal) that a
// persist or compaction writes under a temporary name
// ("<name>.persist-<token>", "<name>.repack-<token>"), once armed; not on
// the record of temporaries beside them.
class FailOneOnNewArrayFile final : public ArmedObserver {
 public:
  struct Rule {
    Op op;
    Target target;
    int skip = 0;  // matching calls let through first
    int error = EIO;
  };

  explicit FailOneOnNewArrayFile(Rule rule) : rule_(rule) {}

  int before(const file_io::Call& call) override {
    std::lock_guard guard(mutex_);
    if (!armed_ || fired_ || call.op != rule_.op) return 0;
    if (target_of(path_of(call)) != rule_.target || rule_.skip-- > 0) return 0;
    fired_ = true;
    return rule_.error;
  }

 private:
  static std::optional<Target> target_of(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.find(".sqlite.") != std::string::npos) return std::nullopt;
    const bool journal = name.ends_with(kArrayFileJournalSuffix);
    const std::string_view file = std::string_view(name).substr(
        0, name.size() - (journal ? kArrayFileJournalSuffix.size() : 0));
    // A temporary's name ends in its token: the record of temporaries
    // ("<name>.persist-pending") is none.
    const ReservedForm* form = reserved_form_of(file);
    if (form == nullptr || !form->token) return std::nullopt;
    return journal ? Target::Journal : Target::ArrayFile;
  }

  Rule rule_;
};

// Runs `pause` once, just before the first call that `at` picks: what
// another process does at that moment. With `without_renameat2`, the file
// system has neither renameat2's flags nor hard links.
class PauseAt final : public file_io::Observer {
 public:
  PauseAt(std::function<bool(const file_io::Call&)> at, std::function<void()> pause)
      : at_(std::move(at)), pause_(std::move(pause)) {}
  int before(const file_io::Call& call) override {
    if (!paused_ && at_(call)) {
      paused_ = true;
      pause_();
    }
    return 0;
  }
  int lacks(file_io::Method method) override {
    if (!without_renameat2) return 0;
    return method == file_io::Method::HardLink ? EPERM : EINVAL;
  }
  bool paused() const { return paused_; }
  bool without_renameat2 = false;

 private:
  std::function<bool(const file_io::Call&)> at_;
  std::function<void()> pause_;
  bool paused_ = false;
};

// Installs an observer for its lifetime.
struct ObserverScope {
  explicit ObserverScope(file_io::Observer* observer) { file_io::set_observer(observer); }
  ~ObserverScope() { file_io::set_observer(nullptr); }
};

}  // namespace kestrelbay::testing_faults
