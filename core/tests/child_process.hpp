#pragma once
// Runs a piece of a test in a child process: a crash at exit, or what a
// killed process leaves on disk, is then seen by the parent. The child
// writes its findings to a pipe; the parent reads them and how it ended.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace kestrelbay::testing_child {

// How the child ends once `body` returned: std::exit (the libraries'
// exit-time cleanup runs and must find nothing left to close), or killed
// by SIGKILL with everything still open (what the body's locals held is
// closed by then: a store meant to be open at the kill must outlive them).
enum class End : std::uint8_t { Exit, Kill };

struct ChildRun {
  std::string output;  // what the body returned
  int status = 0;      // as waitpid gives it
};

inline ChildRun run_in_child(const std::function<std::string()>& body, End end) {
  int fds[2];
  if (::pipe(fds) != 0) return {"cannot make a pipe\n", 0};
  std::fflush(nullptr);  // or the child's exit writes the parent's buffered output again
  const pid_t child = ::fork();
  if (child < 0) return {"cannot fork\n", 0};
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
  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, &run.status, 0);
  return run;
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

}  // namespace kestrelbay::testing_child
