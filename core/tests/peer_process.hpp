#pragma once
// A test that needs a second process runs its own binary with one test
// selected, which does the other process's part and prints one line,
// "outcome: <what it was told>"; the caller reads that line back.
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

namespace kestrelbay::testing {

// `environment`: the variable assignments put before the command (quoted by
// the caller). "no outcome: " and all the child printed when it printed no
// outcome line (it crashed or its test failed).
inline std::string outcome_of_peer(const std::string& environment, const std::string& test) {
  const std::string command =
      fmt::format("{} /proc/{}/exe --gtest_filter={} 2>&1", environment, ::getpid(), test);
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  const std::size_t at = out.find("outcome: ");
  if (at == std::string::npos) return "no outcome: " + out;
  return out.substr(at + 9, out.find('\n', at) - at - 9);
}

}  // namespace kestrelbay::testing
