// A bulk add onto an array file whose first write fails (a full disk, seen
// through file_io's observer) beside the same add succeeding, for adds of 8
// and 64 MiB of values: how long the failing add takes to raise, and how
// much the process grows meanwhile. The failure ends the add: nothing after
// it is encoded or handed to the library, so the failing add costs no more
// than the part before the failure. (When every later write was held in
// memory, each copying the extent beside it, the 8 MiB add took 24 s to
// raise and the 64 MiB one did not raise within the deadline.)
//
// Each case runs in a child process of its own, so that its peak memory is
// its own, and under a deadline: a case that has not raised by then is
// killed and reported as such.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "storage/common/file_io.hpp"
#include "store/add.hpp"
#include "store/store.hpp"

namespace kb = kestrelbay;
namespace fs = std::filesystem;
using kb::bench::must;
using kb::bench::seconds_since;
using kb::bench::TempDir;

namespace {

constexpr std::size_t kSteps = 8'760;  // a year of hourly f64: 70,080 bytes a series
constexpr int kDeadlineSeconds = 120;

std::vector<kb::AddItem> items(std::size_t n) {
  std::vector<kb::AddItem> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kb::AddItem{static_cast<std::int64_t>(i), "Load", kb::OwnerCategory::Component,
                              kb::bench::hourly_series(i, kSteps), {}});
  }
  return out;
}

// Fails the first write of the array file once armed, with `error`.
class FailFirstWrite final : public kb::file_io::Observer {
 public:
  FailFirstWrite(std::string path, int error) : path_(std::move(path)), error_(error) {}
  void arm() {
    std::lock_guard guard(mutex_);
    armed_ = true;
  }
  std::optional<std::chrono::steady_clock::time_point> fired_at() {
    std::lock_guard guard(mutex_);
    if (!fired_) return std::nullopt;
    return fired_at_;
  }
  int before(const kb::file_io::Call& call) override {
    std::lock_guard guard(mutex_);
    if (!armed_ || fired_ || call.op != kb::file_io::Op::Write) return 0;
    if (std::find(fds_.begin(), fds_.end(), call.fd) == fds_.end()) return 0;
    fired_ = true;
    fired_at_ = std::chrono::steady_clock::now();
    return error_;
  }
  void after(const kb::file_io::Call& call, long result, int) override {
    std::lock_guard guard(mutex_);
    if (call.op == kb::file_io::Op::Open && result >= 0 && call.path != nullptr && path_ == call.path) {
      fds_.push_back(static_cast<int>(result));
    }
    if (call.op == kb::file_io::Op::Close) std::erase(fds_, call.fd);
  }

 private:
  const std::string path_;
  const int error_;
  std::mutex mutex_;
  std::vector<int> fds_;
  bool armed_ = false;
  bool fired_ = false;
  std::chrono::steady_clock::time_point fired_at_;
};

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Outcome {
  double seconds = 0;
  double after_failure = -1;  // from the failed write to the add's return; -1: none failed
  long grown_kib = 0;  // peak resident size during the add, over the size before it
  int failed = 0;      // 1: the add raised
};

// The child's work: a fresh store, one bulk add of `series` series, the
// first write of the array file failing when `error` is set.
Outcome run_case(const fs::path& dir, std::size_t series, int error) {
  const fs::path path = dir / "store.h5";
  FailFirstWrite observer(path.string(), error);
  kb::file_io::set_observer(&observer);
  kb::Store store = must(kb::Store::create(path, false, kb::CompressionPolicy::default_policy(),
                                           kb::CatalogMode::Attached));
  std::vector<kb::AddItem> batch = items(series);
  if (error != 0) observer.arm();
  const long before = resident_kib();
  const auto start = std::chrono::steady_clock::now();
  const auto added = store.add_time_series_bulk(std::move(batch));
  Outcome outcome;
  outcome.seconds = seconds_since(start);
  if (const auto fired = observer.fired_at()) outcome.after_failure = seconds_since(*fired);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  outcome.grown_kib = std::max(0L, usage.ru_maxrss - before);
  outcome.failed = added ? 0 : 1;
  return outcome;
}

// Runs a case in a child under the deadline; none when it did not finish.
std::optional<Outcome> in_child(std::size_t series, int error) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    Outcome outcome;
    try {
      TempDir dir("kb_broken_bulk_bench");
      outcome = run_case(dir.path(), series, error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "store_broken_bulk_bench: %s\n", e.what());
      ::_exit(1);
    }
    (void)!::write(fds[1], &outcome, sizeof outcome);
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (seconds_since(start) > kDeadlineSeconds) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Outcome outcome;
  const bool read = ::read(fds[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
  ::close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read) throw std::runtime_error("a case failed");
  return outcome;
}

std::string describe(const std::optional<Outcome>& outcome) {
  if (!outcome) return fmt::format("not raised within {} s (killed)", kDeadlineSeconds);
  std::string text = fmt::format("{:.3f} s, peak memory +{:.1f} MiB, {}", outcome->seconds,
                                 outcome->grown_kib / 1024.0, outcome->failed ? "raised" : "succeeded");
  if (outcome->after_failure >= 0) text += fmt::format(" {:.3f} s after the failed write", outcome->after_failure);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (argc == 3) {
      // One case in this process, for a profiler: MiB, then 0 or an errno.
      const std::size_t series = (std::stoul(argv[1]) << 20) / (kSteps * sizeof(double)) + 1;
      TempDir dir("kb_broken_bulk_bench");
      std::printf("%s\n", describe(run_case(dir.path(), series, std::stoi(argv[2]))).c_str());
      return 0;
    }
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    for (const std::size_t mib : {8u, 64u}) {
      const std::size_t series = (mib << 20) / (kSteps * sizeof(double)) + 1;
      std::printf("  add_time_series_bulk of %zu x %zu f64 (%zu MiB):\n", series, kSteps, mib);
      std::printf("    succeeding:                         %s\n", describe(in_child(series, 0)).c_str());
      std::printf("    first write of the array file ENOSPC: %s\n",
                  describe(in_child(series, ENOSPC)).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_broken_bulk_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
