#pragma once
// Runs a piece of a test in a child process: a crash at exit, a hang, or
// what a killed process leaves on disk, is then seen by the parent. The
// child writes its findings to a pipe; the parent reads them and how it
// ended.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace kestrelbay::testing_child {

// How the child ends once `body` returned: std::exit (the libraries'
// exit-time cleanup runs and must find nothing left to close), or killed
// by SIGKILL with everything still open (what the body's locals held is
// closed by then: a store meant to be open at the kill must outlive them).
enum class End : std::uint8_t { Exit, Kill };

struct ChildRun {
  std::string output;      // what the body returned
  int status = 0;          // as waitpid gives it
  bool timed_out = false;  // killed by the parent when its time ran out
};

// A child started by start_child, not yet collected.
struct Child {
  pid_t pid = -1;
  int output = -1;  // the read end of its pipe
  std::string failure;  // why there is no child
};

inline Child start_child(const std::function<std::string()>& body, End end) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1, "cannot make a pipe\n"};
  std::fflush(nullptr);  // or the child's exit writes the parent's buffered output again
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {-1, -1, "cannot fork\n"};
  }
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report += std::string("the child threw: ") + e.what() + "\n";
    }
    if (::write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(3);
    ::close(fds[1]);
    if (end == End::Kill) ::kill(::getpid(), SIGKILL);
    std::exit(0);
  }
  ::close(fds[1]);
  return {child, fds[0], {}};
}

// Reads what the child reports and waits for its end. With a time limit
// (zero: none), a child still running when it is out is killed and the run
// marked timed out: a hang fails the test instead of stalling it.
inline ChildRun finish_child(Child& child, std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
  if (child.pid < 0) return {child.failure, 0, false};
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const bool limited = limit.count() > 0;
  auto left_ms = [&] {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  ChildRun run;
  char buffer[4096];
  for (;;) {
    pollfd waiting{child.output, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      run.timed_out = true;
      break;
    }
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.output);
  child.output = -1;
  while (!run.timed_out) {
    const pid_t done = ::waitpid(child.pid, &run.status, limited ? WNOHANG : 0);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (limited && left_ms() == 0) run.timed_out = true;
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (run.timed_out) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &run.status, 0);
  }
  child.pid = -1;
  return run;
}

inline ChildRun run_in_child(const std::function<std::string()>& body, End end,
                             std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
  Child child = start_child(body, end);
  return finish_child(child, limit);
}

// What is wrong with how the child ended, as a line; empty when it ended
// as asked.
inline std::string ending_fault(int status, End end) {
  if (end == End::Kill) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {};
    if (WIFSIGNALED(status)) {
      return fmt::format("the process died with signal {} ({}) before its kill\n", WTERMSIG(status),
                         strsignal(WTERMSIG(status)));
    }
    return fmt::format("the process exited with status {} before its kill\n", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return fmt::format("the process died at exit with signal {} ({})\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fmt::format("the process exited with status {}\n", WEXITSTATUS(status));
  }
  return {};
}

// As above, for a run under a time limit.
inline std::string ending_fault(const ChildRun& run, End end) {
  if (run.timed_out) return "the process had not ended when its time ran out, and was killed\n";
  return ending_fault(run.status, end);
}

}  // namespace kestrelbay::testing_child
