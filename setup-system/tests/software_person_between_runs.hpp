// The loop of a software operation killed part way, a person changing the
// prefix before the next run, and the run taken up again as that person
// would: each printed line through /bin/sh (and a reinstall a reply names
// planned and applied), at most four steps, then what must hold at the end.
// The tables of changes are the tests'.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "software_crash_support.hpp"
#include "software_prefix_fixture.hpp"
#include "support/crash_sample.hpp"
#include "support/launch_report.hpp"

namespace vss::person_between_runs {

namespace fs = std::filesystem;
using namespace software_crash_testing;

inline constexpr char kMine[] = "#!/bin/sh\necho MINE\n";
inline constexpr char kNote[] = "a note of mine\n";

// One operation of the loop: how its prefix is set up, how it is run (ended
// at call `nth` when one is given), and which version bin/vexlor runs once it
// finished, or once it was withdrawn ("" for none).
struct Operation {
  std::string name;
  std::string own_version;  // the version tree the operation works on
  std::string other_version;
  std::string finished_runs;
  std::string withdrawn_runs;
  std::function<void(SoftwareScratch&)> set_up;
  std::function<Request(SoftwareScratch&)> request;  // none for the rollback
};

inline void install(SoftwareScratch& s, const std::string& id, const std::string& version,
             const std::string& operation = "software_install") {
  s.apply(s.plan(operation, id, version), {"--software-artifact", artifact_of(version)});
}

inline constexpr char kAbsentPrefixInstall[] = "install into an absent prefix";

inline std::vector<Operation> operations() {
  const auto both = [](SoftwareScratch& s) {
    install(s, "set_up_1", kCurrent);
    install(s, "set_up_2", kPrevious, "software_update");
  };
  return {
      {"install", kCurrent, kPrevious, kCurrent, "", [](SoftwareScratch& s) { testing::make_dir(s.prefix()); },
       [](SoftwareScratch& s) {
         return Request{s.plan("software_install", "op", kCurrent), {artifact_of(kCurrent)}};
       }},
      {"update", kPrevious, kCurrent, kPrevious, kCurrent, [](SoftwareScratch& s) { install(s, "set_up_1", kCurrent); },
       [](SoftwareScratch& s) {
         return Request{s.plan("software_update", "op", kPrevious), {artifact_of(kPrevious)}};
       }},
      {"removal", kCurrent, kPrevious, kPrevious, kPrevious, both,
       [](SoftwareScratch& s) { return Request{s.plan("software_remove", "op", kCurrent), {}}; }},
      {"reinstall", kCurrent, kPrevious, kCurrent, kCurrent, [](SoftwareScratch& s) { install(s, "set_up_1", kCurrent); },
       [](SoftwareScratch& s) {
         return Request{s.plan("software_install", "op", kCurrent), {artifact_of(kCurrent)}};
       }},
      {"rollback", kCurrent, kPrevious, kCurrent, kPrevious, both, nullptr},
  };
}

// The operations above and an install into a prefix that is not there yet.
inline std::vector<Operation> operations_with_absent_prefix() {
  std::vector<Operation> ops = operations();
  ops.push_back({kAbsentPrefixInstall, kCurrent, kPrevious, kCurrent, "", [](SoftwareScratch&) {},
                 [](SoftwareScratch& s) {
                   return Request{s.plan("software_install", "op", kCurrent), {artifact_of(kCurrent)}};
                 }});
  return ops;
}

// Runs the operation once: in a child ended at call `nth`, or to its end.
// Answers the child's exit status; `calls` the calls of a run to its end.
inline int run_once(const TestPinsDescriptor& descriptor, SoftwareScratch& s, const Operation& op,
             const std::optional<Request>& request, std::optional<std::uint64_t> nth, std::uint64_t* calls = nullptr) {
  if (!request) {
    const int status = testing_support::rollback_in_child(s.prefix(), op.own_version, nth, calls);
    return status == 86 ? kFaultExit : status == 0 ? kCompleted : status;
  }
  return apply_software_in_child(descriptor.get(), s, *request,
                                 nth ? std::optional(exit_at(os::Call::any, *nth)) : std::nullopt, calls);
}

inline testing_support::ProgramRun run_again(SoftwareScratch& s, const Operation& op,
                                            const std::optional<Request>& request) {
  if (!request) return run_test_pins({"rollback", "--to", op.own_version, "--prefix", s.prefix()});
  Args artifacts;
  for (const std::string& artifact : request->artifacts) artifacts.insert(artifacts.end(), {"--software-artifact", artifact});
  return run_test_pins(s.apply_arguments(request->plan, artifacts));
}

// A person's change, and the bytes of theirs it leaves (none: it adds none).
struct Change {
  std::string name;
  std::function<std::optional<std::string>(const SoftwareScratch&, const Operation&)> make;
};

// A regular file holding `bytes` somewhere beneath `directory`.
inline bool holds_bytes(const std::string& directory, const std::string& bytes) {
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file() && !entry.is_symlink() && testing::read_file(entry.path().string()) == bytes) {
      return true;
    }
  }
  return false;
}

// The version whose software_install a reply names as the way on ("Run
// software_install of V again", "Running software_install of V again keeps
// the changed bytes aside"), or "".
inline std::string reinstall_named(const std::string& said) {
  constexpr std::string_view kNamed = "software_install of ";
  const std::size_t at = said.find(kNamed);
  if (at == std::string::npos) return "";
  const std::size_t from = at + kNamed.size();
  const std::string version = said.substr(from, said.find(' ', from) - from);
  const std::string rest = said.substr(from + version.size());
  return rest.starts_with(" again") || rest.starts_with(" runs again") ? version : "";
}

// The run taken up again after the change: the same command, and after a
// refusal that prints a line, that line through /bin/sh and the same command
// again, at most four runs. Answers "finished" or "withdrawn", or what the
// last step said.
inline std::string take_up(SoftwareScratch& s, const Operation& op, const std::optional<Request>& request) {
  std::string said;
  for (int runs = 0; runs < 4; ++runs) {
    const auto run = run_again(s, op, request);
    said = run.out + run.err;
    const bool refused = run.status != 0 || said.find("\"state\":\"refused\"") != std::string::npos;
    // The reinstall a reply names keeps the changed bytes aside and exposes
    // the version, finishing what the operation was for; a removal's reply
    // names the removal after it, which a new plan makes.
    if (const std::string version = reinstall_named(said); !version.empty()) {
      install(s, "reinstall_" + std::to_string(runs), version);
      if (said.find("then software_remove") == std::string::npos) return "finished";
      s.apply(s.plan("software_remove", "remove_" + std::to_string(runs), version), {});
      return "reinstalled and removed";
    }
    if (!refused) return "finished";
    // Killed before its admission, the plan no longer fits the prefix the
    // person changed: nothing of it was recorded, as after a withdrawal.
    if (said.find("was withdrawn and changed nothing") != std::string::npos ||
        said.find("the software prefix changed before operation admission; no software effect was made") !=
            std::string::npos) {
      return "withdrawn";
    }
    const std::string way_out = printed_way_out(said);
    if (way_out.empty()) return said;
    const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
    if (moved.status != 0) return way_out + ": " + moved.err;
  }
  return said;
}

// The calls that change the disk among `calls`, as call numbers from 1.
inline std::vector<std::uint64_t> changing_calls(const std::vector<os::TracedCall>& calls) {
  std::vector<std::uint64_t> changing;
  for (std::uint64_t n = 1; n <= calls.size(); ++n) {
    if (testing::changes_disk(calls[n - 1])) changing.push_back(n);
  }
  return changing;
}

// The calls of a run of the operation to its end, from a clean set-up;
// traced once per operation for the whole suite, as every run of it makes
// the same calls.
inline std::vector<os::TracedCall> trace_clean_run(const TestPinsDescriptor& descriptor, const Operation& op) {
  static std::map<std::string, std::vector<os::TracedCall>> traced;
  if (const auto found = traced.find(op.name); found != traced.end()) return found->second;
  SoftwareScratch clean;
  op.set_up(clean);
  const std::optional<Request> request = op.request ? std::optional(op.request(clean)) : std::nullopt;
  testing::CallTrace trace;
  const int status = run_once(descriptor, clean, op, request, std::nullopt);
  EXPECT_EQ(status, kCompleted) << op.name;
  std::vector<os::TracedCall> calls = trace.stop();
  if (status == kCompleted) traced[op.name] = calls;
  return calls;
}

// The kill points a pair of operation and change takes: the full loop every
// point that changes the disk; CI every third pair, at one point each,
// spread over the run by the pair's index.
inline std::vector<std::uint64_t> points_for(const std::vector<os::TracedCall>& calls, std::size_t pair,
                                             std::size_t pairs, std::size_t change_count) {
  if (testing::full_loop()) return testing::kill_points(calls, 1);
  if (pair % 3 != (pair / change_count) % 3) return {};
  const std::vector<std::uint64_t> changing = changing_calls(calls);
  if (changing.empty()) return {};
  return {changing[(2 * pair + 1) * changing.size() / (2 * pairs)]};
}

// The run taken up after the person's change, then its end checked: finished
// or withdrawn with nothing pending, the person's bytes (`mine`) in the
// prefix, and launch running the version the operation named, or the one
// before when it was withdrawn.
inline void take_up_and_check_the_end(SoftwareScratch& s, const Operation& op, const std::optional<Request>& request,
                                      const std::optional<std::string>& mine) {
  const std::string end = take_up(s, op, request);
  if (end != "finished" && end != "withdrawn" && end != "reinstalled and removed") {
    ADD_FAILURE() << end;
    return;
  }
  // Killed before the store was made (or before its tables were),
  // there is none to hold anything.
  if (fs::exists(s.at(".kelvo-software/records.sqlite3")) &&
      s.sql("SELECT count(*) FROM sqlite_master WHERE name='operations';") == "1\n") {
    EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n");
    EXPECT_EQ(s.sql("SELECT count(*) FROM records WHERE kind != 'receipt';"), "0\n");
  }
  if (mine) {
    EXPECT_TRUE(holds_bytes(s.prefix(), *mine)) << "the person's bytes are gone";
  }
  const bool theirs_at_command = fs::is_regular_file(fs::symlink_status(s.at("bin/vexlor"))) &&
                                 testing::read_file(s.at("bin/vexlor")) == kMine;
  // The reinstall before the removal exposed the version it removed,
  // which leaves nothing exposed: bin runs nothing until a rollback.
  const std::string runs = end == "reinstalled and removed" ? ""
                           : end == "finished"              ? op.finished_runs
                                                            : op.withdrawn_runs;
  if (end == "reinstalled and removed") {
    EXPECT_FALSE(fs::exists(s.at(op.own_version)));
  }
  if (!theirs_at_command && !runs.empty()) {
    std::string ran = launched(s);
    // bin, its version file or manifest or the version folder made a
    // link once the operation had ended: launch names it with the
    // line that puts the folder back or moves the set out of bin.
    if (const std::string way_out = printed_way_out(ran); !way_out.empty()) {
      const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
      EXPECT_EQ(moved.status, 0) << way_out << ": " << moved.err;
      ran = launched(s);
    }
    // The operation finished before the person edited its tree (or
    // deleted its program): launch refuses it and names the reinstall.
    if (ran.find("Re-run software_install") != std::string::npos ||
        ran.find("run software_install first") != std::string::npos) {
      install(s, "reinstall_to_launch", runs);
      ran = launched(s);
    }
    EXPECT_EQ(ran, "vexlor " + runs + "\n");
  }
}

// The operation killed at call `point`, then `change`, then taken up as a
// person would, and what must hold at the end checked; false when the run
// did not end at the point.
inline bool kill_change_and_take_up_at(const TestPinsDescriptor& descriptor, const Operation& op,
                                       const Change& change, std::uint64_t point) {
  const std::string label = op.name + " killed at call " + std::to_string(point) + ", then " + change.name;
  SCOPED_TRACE(label);
  SoftwareScratch s;
  op.set_up(s);
  const std::optional<Request> request = op.request ? std::optional(op.request(s)) : std::nullopt;
  const int first = run_once(descriptor, s, op, request, point);
  if (first == kCompleted) return false;
  if (first != kFaultExit) {
    ADD_FAILURE() << "the first run ended with " << first;
    return false;
  }
  const std::optional<std::string> mine = change.make(s, op);
  take_up_and_check_the_end(s, op, request, mine);
  return true;
}

// The kill points of a pair of operation and change, given the calls of a
// clean run, the pair's index, the number of pairs and of changes.
using PointChoice = std::function<std::vector<std::uint64_t>(const std::vector<os::TracedCall>&, std::size_t,
                                                             std::size_t, std::size_t)>;

// Each operation killed at the points it takes, then each change of the
// table, then taken up as a person would; the runs that ended.
inline int kill_change_and_take_up(const std::vector<Operation>& ops, const std::vector<Change>& table,
                                   const PointChoice& choose = points_for) {
  const TestPinsDescriptor descriptor;
  int ended = 0;
  for (std::size_t o = 0; o < ops.size(); ++o) {
    const Operation& op = ops[o];
    const std::vector<os::TracedCall> calls = trace_clean_run(descriptor, op);
    for (std::size_t c = 0; c < table.size(); ++c) {
      for (const std::uint64_t point :
           choose(calls, o * table.size() + c, ops.size() * table.size(), table.size())) {
        if (kill_change_and_take_up_at(descriptor, op, table[c], point)) ++ended;
      }
    }
    if (testing::full_loop()) {
      std::printf("%s: %d runs ended so far\n", op.name.c_str(), ended);
      std::fflush(stdout);
    }
  }
  return ended;
}

}  // namespace vss::person_between_runs
