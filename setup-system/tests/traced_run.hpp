// Runs the built program under strace and lists every file it opened, for
// the tests that must show a command never reached outside its target.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace vss::testing_support {

struct TracedRun {
  ProgramRun run;
  std::chrono::duration<double> took{};
  // Every path an open asked for (joined to the directory handle it was
  // asked beneath) and every path an open reached (as the kernel resolved
  // it, so an open that went out through a link shows where it went), made
  // absolute and normal.
  std::vector<std::string> opened;
};

namespace traced_detail {

// What follows `timeout`: its limit and the strace command line up to the
// options of one run, or empty where there is no strace (scripts/install-deps
// brings it). A seccomp filter, where strace has one, keeps tracing cheap.
inline const std::vector<std::string>& strace_words() {
  static const std::vector<std::string> words = []() -> std::vector<std::string> {
    std::string found;
    if (FILE* pipe = ::popen("command -v strace 2>/dev/null", "r")) {
      char line[512] = {};
      if (std::fgets(line, sizeof line, pipe) != nullptr) found = line;
      ::pclose(pipe);
    }
    while (!found.empty() && found.back() == '\n') found.pop_back();
    if (found.empty()) return {};
    std::vector<std::string> result = {"60", found};
    if (std::system((found + " --seccomp-bpf -f -qq -o /dev/null true >/dev/null 2>&1").c_str()) == 0) {
      result.emplace_back("--seccomp-bpf");
    }
    result.insert(result.end(), {"-f", "-qq", "-y", "-e", "trace=open,openat,openat2,creat"});
    return result;
  }();
  return words;
}

}  // namespace traced_detail

// Runs the program with `arguments` under strace (stopped after a minute,
// exit status 124), writing the trace to `log` and removing it afterwards.
// The leak checker stops the process with ptrace, which a traced process
// cannot do, so it is off in the traced program; the suite's other runs
// check leaks. Without strace the test fails: it could not see the opens.
inline TracedRun run_traced(const std::vector<std::string>& arguments, const std::string& log) {
  namespace fs = std::filesystem;
  TracedRun traced;
  std::vector<std::string> words = traced_detail::strace_words();
  if (words.empty()) {
    ADD_FAILURE() << "strace is needed to see every file the program opens";
    return traced;
  }
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  words.insert(words.end(), {"-E", std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0",
                             "-o", log, VSS_PROGRAM});
  words.insert(words.end(), arguments.begin(), arguments.end());
  const auto start = std::chrono::steady_clock::now();
  traced.run = run_program_at("/usr/bin/timeout", words);
  traced.took = std::chrono::steady_clock::now() - start;

  static const std::regex call(R"re((?:open|openat|openat2|creat)\((?:(?:AT_FDCWD|\d+)<([^>]*)>, )?"([^"]*)")re");
  static const std::regex result(R"re(= \d+<([^>]*)>)re");
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, call)) {
      const std::string asked = m[2].str();
      const std::string base = m[1].matched ? m[1].str() : std::string("/");
      traced.opened.push_back(
          (asked.starts_with("/") ? fs::path(asked) : fs::path(base) / asked).lexically_normal().string());
    }
    if (std::regex_search(line, m, result)) traced.opened.push_back(fs::path(m[1].str()).lexically_normal().string());
  }
  lines.close();
  fs::remove(log);
  return traced;
}

}  // namespace vss::testing_support
