// Whatever stands at bin/vexlor, met by every software command that may
// change it: 2.1.296 installed, then updated to 2.1.288, then one thing put
// at bin/vexlor by hand. A link that leads beneath the prefix to the very
// executable the switch names is the switch's own, however it is spelled;
// anything else is someone's: the command keeps it aside and finishes, or
// refuses before any change naming bin/vexlor, and finishes once the thing
// is moved out as the refusal says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "software_fixture.hpp"
#include "run_program.hpp"
#include "support/crash_sample.hpp"
#include "support/launch_report.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using testing::read_file;

constexpr char kForeignScript[] = "#!/bin/sh\necho MINE\n";

const std::string kForeignExposed = kPrevious;
const std::string kForeignOther = kCurrent;

std::string executable_of(const SoftwareScratch& s, const std::string& version) {
  return s.at(version + "/package/vexlor");
}

// Whose the thing at bin/vexlor is.
enum class Owner {
  switch_own,  // every command treats it as what the switch wrote
  user,        // someone's bytes, which must stay in the prefix
  none,        // the program's own files with one part of the set gone
};

struct ForeignStanding {
  std::string name;
  Owner owner;
  std::function<void(const SoftwareScratch&)> put;
  // What is found of it afterwards, wherever it went: "" for a link's
  // target text, a file's bytes, "folder:" + a file's bytes inside, "fifo".
  std::function<std::string(const SoftwareScratch&)> identity;
  // The name in bin a refusal must name.
  std::string named = "vexlor";
  // Taken with every command in the suite's sample, not with one in turn.
  bool every_command = false;
};

std::string found_at(const std::string& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "link:" + fs::read_symlink(path).string();
  if (fs::is_directory(status)) return "folder:" + read_file(path + "/notes.txt");
  if (fs::is_fifo(status)) return "fifo";
  if (fs::is_regular_file(status)) return "file:" + read_file(path);
  return "absent";
}

void replace_bin_command(const SoftwareScratch& s, const std::function<void(const std::string&)>& make) {
  fs::remove(s.at("bin/vexlor"));
  make(s.at("bin/vexlor"));
}

std::vector<ForeignStanding> foreign_standings() {
  const auto link_to = [](std::function<std::string(const SoftwareScratch&)> target) {
    return [target](const SoftwareScratch& s) {
      replace_bin_command(s, [&](const std::string& at) { testing::make_link(target(s), at); });
    };
  };
  const auto as_found = [](const SoftwareScratch& s) { return found_at(s.at("bin/vexlor")); };
  const auto no_identity = [](const SoftwareScratch&) { return std::string(); };
  const Owner own = Owner::switch_own;
  const Owner user = Owner::user;
  return {
      {"the switch's link", own, [](const SoftwareScratch&) {}, as_found},
      {"a relative link to the exposed executable", own,
       link_to([](const SoftwareScratch&) { return "../" + kForeignExposed + "/package/vexlor"; }), as_found,
       "vexlor", true},
      {"an absolute link to the exposed executable spelled with //", own,
       link_to([](const SoftwareScratch& s) { return s.prefix() + "//" + kForeignExposed + "/package/vexlor"; }), as_found},
      {"an absolute link to the exposed executable spelled with /./", own,
       link_to([](const SoftwareScratch& s) { return s.prefix() + "/./" + kForeignExposed + "/package/vexlor"; }), as_found},
      {"a relative link to the other version's executable", user,
       link_to([](const SoftwareScratch&) { return "../" + kForeignOther + "/package/vexlor"; }), as_found},
      {"an absolute link to the other version's executable", user,
       link_to([](const SoftwareScratch& s) { return executable_of(s, kForeignOther); }), as_found},
      {"a link outside the prefix", user,
       [](const SoftwareScratch& s) {
         testing::write_file(s.scratch("outside"), kForeignScript, 0755);
         replace_bin_command(s, [&](const std::string& at) { testing::make_link(s.scratch("outside"), at); });
       },
       as_found},
      {"a dangling link", user, link_to([](const SoftwareScratch& s) { return s.at("nothing-here"); }), as_found},
      {"a file of one's own", user,
       [](const SoftwareScratch& s) {
         replace_bin_command(s, [](const std::string& at) { testing::write_file(at, kForeignScript, 0755); });
       },
       as_found},
      {"a hard link to the other version's executable", user,
       [](const SoftwareScratch& s) {
         replace_bin_command(s, [&](const std::string& at) { fs::create_hard_link(executable_of(s, kForeignOther), at); });
       },
       as_found},
      {"a folder of one's own", user,
       [](const SoftwareScratch& s) {
         replace_bin_command(s, [](const std::string& at) {
           testing::make_dir(at);
           testing::write_file(at + "/notes.txt", "mine\n", 0644);
         });
       },
       as_found},
      {"a FIFO", user,
       [](const SoftwareScratch& s) { replace_bin_command(s, [](const std::string& at) { testing::make_fifo(at); }); },
       as_found},
      // What a person leaves who moves only the command out (as a refusal
      // over a FIFO at planning asks), and the reverse.
      {"the two files that name a version, without the command", Owner::none,
       [](const SoftwareScratch& s) { fs::remove(s.at("bin/vexlor")); }, no_identity, ".vexlor.version", true},
      {"the switch's link, without the two files that name a version", Owner::none,
       [](const SoftwareScratch& s) {
         fs::remove(s.at("bin/.vexlor.version"));
         fs::remove(s.at("bin/.vexlor.manifest.json"));
       },
       no_identity},
  };
}

struct CommandRun {
  int status = 0;
  std::string text;  // the reply or refusal
};

struct ForeignCommand {
  std::string name;
  std::function<CommandRun(SoftwareScratch&, const std::string&)> run;  // second: an id suffix
  // What launch then gives, from whether the thing was the switch's own and
  // what launch gave before; "{" + a part of the refusal it gives.
  std::function<std::string(bool, const std::string&)> launch;
};

CommandRun apply_new_plan(SoftwareScratch& s, const std::string& operation, const std::string& id,
                   const std::string& version, bool with_artifact) {
  auto planned = s.try_plan(operation, id, version);
  if (auto* refused = std::get_if<std::string>(&planned)) return {1, "planning: " + *refused};
  const SoftwarePlan& plan = std::get<SoftwarePlan>(planned);
  Args extra;
  if (with_artifact) extra = {"--software-artifact", artifact_of(version)};
  const auto run = run_test_pins(s.apply_arguments(plan, extra));
  return {run.status, run.out + run.err};
}

std::vector<ForeignCommand> foreign_commands() {
  return {
      {"remove of the exposed version",
       [](SoftwareScratch& s, const std::string& id) {
         return apply_new_plan(s, "software_remove", "remove_exposed" + id, kForeignExposed, false);
       },
       [](bool, const std::string&) { return std::string("{vexlor is not installed under"); }},
      {"remove of the other version",
       [](SoftwareScratch& s, const std::string& id) {
         return apply_new_plan(s, "software_remove", "remove_other" + id, kForeignOther, false);
       },
       // bin is not the removal's to change: the switch's own still runs the
       // exposed version; anything else stays as it was (checked above).
       [](bool own, const std::string&) { return own ? "vexlor " + kForeignExposed + "\n" : std::string(); }},
      {"rollback",
       [](SoftwareScratch& s, const std::string&) {
         const auto run = run_test_pins({"rollback", "--to", kForeignOther, "--prefix", s.prefix()});
         return CommandRun{run.status, run.out + run.err};
       },
       [](bool, const std::string&) { return "vexlor " + kForeignOther + "\n"; }},
      {"update",
       [](SoftwareScratch& s, const std::string& id) {
         return apply_new_plan(s, "software_update", "update" + id, kForeignOther, true);
       },
       [](bool, const std::string&) { return "vexlor " + kForeignOther + "\n"; }},
      {"install",
       [](SoftwareScratch& s, const std::string& id) {
         return apply_new_plan(s, "software_install", "install" + id, kForeignExposed, true);
       },
       [](bool, const std::string&) { return "vexlor " + kForeignExposed + "\n"; }},
  };
}

bool finished(const CommandRun& run) {
  return run.status == 0 && run.text.find("\"state\":\"refused\"") == std::string::npos &&
         run.text.find("planning:") == std::string::npos;
}

// Where the thing put at bin/vexlor is found in the prefix: bin/vexlor or a
// kept-aside folder's bin/vexlor (a link the switch writes again may
// be found in both).
std::vector<std::string> places_holding(const SoftwareScratch& s, const std::string& mine) {
  std::vector<std::string> places;
  if (found_at(s.at("bin/vexlor")) == mine) places.push_back("bin/vexlor");
  for (const auto& entry : fs::directory_iterator(s.prefix())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kept-vexlor-") && found_at(entry.path().string() + "/bin/vexlor") == mine) {
      places.push_back(name + "/bin/vexlor");
    }
  }
  return places;
}

// One case from the setup to its end; what went wrong, or "".
std::string run_case(const ForeignStanding& standing, const ForeignCommand& command, std::size_t index) {
  std::string problems;
  const auto fail = [&](const std::string& what) { problems += "\n  " + what; };
  SoftwareScratch s;
  const std::string installed = s.apply(s.plan("software_install", "setup_install", kCurrent),
                                        {"--software-artifact", artifact_of(kCurrent)});
  const std::string updated = s.apply(s.plan("software_update", "setup_update", kPrevious),
                                      {"--software-artifact", artifact_of(kPrevious)});
  if (launched(s) != "vexlor " + kPrevious + "\n") return "\n  setup failed: " + installed + updated;
  standing.put(s);
  const std::string mine = standing.identity(s);
  const std::string launch_before = launched(s);
  const auto before = prefix_tree(s.prefix(), true);
  CommandRun run = command.run(s, "_" + std::to_string(index));
  if (!finished(run)) {
    if (run.text.find(s.prefix() + "/bin/" + standing.named) == std::string::npos &&
        run.text.find("at bin/" + standing.named) == std::string::npos) {
      fail("the refusal does not name bin/" + standing.named + ": " + run.text);
    }
    if (prefix_tree(s.prefix(), true) != before) fail("the refusal changed the prefix");
    if (s.sql("SELECT count(*) FROM operations WHERE active=1;") != "0\n") fail("the refusal left an operation");
    const std::string way_out = printed_way_out(run.text);
    if (!way_out.empty()) {
      const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
      if (moved.status != 0) fail("the printed way out failed: " + way_out + ": " + moved.err);
    } else {
      // A refusal at planning says to move it out of the prefix; it goes
      // with its two sidecars, as the other refusals print.
      testing::make_dir(s.scratch("moved-out"));
      for (const std::string name : {"vexlor", ".vexlor.version", ".vexlor.manifest.json"}) {
        if (fs::exists(fs::symlink_status(s.at("bin/" + name)))) {
          fs::rename(s.at("bin/" + name), s.scratch("moved-out/" + name));
        }
      }
    }
    run = command.run(s, "_again" + std::to_string(index));
    if (!finished(run)) fail("still refused once moved out: " + run.text);
    if (standing.owner == Owner::user) {
      if (way_out.empty() && found_at(s.scratch("moved-out/vexlor")) != mine) fail("what was moved out changed");
      if (!way_out.empty() && places_holding(s, mine).empty()) fail("what was moved out is not in the prefix");
    }
  } else if (standing.owner == Owner::user && places_holding(s, mine).empty()) {
    fail("finished, but what stood at bin/vexlor is not in the prefix once: " + run.text);
  }
  const std::string expected = command.launch(standing.owner == Owner::switch_own, launch_before);
  const std::string now = launched(s);
  if (!expected.empty() &&
      (expected.starts_with("{") ? now.find(expected.substr(1)) == std::string::npos : now != expected)) {
    fail("launch gives " + now + " where " + expected + " was expected");
  }
  if (s.sql("SELECT count(*) FROM operations WHERE active=1;") != "0\n") fail("an operation stays active");
  return problems;
}

// Every thing with every command when VSS_CRASH_STRIDE or VSS_CRASH_CHANGES
// asks for full loops (some minutes under the sanitizers); otherwise each
// thing with one command in turn, and the things marked every_command with
// all of them: every row and every command at least once.
std::vector<std::pair<const ForeignStanding*, const ForeignCommand*>> foreign_cases(
    const std::vector<ForeignStanding>& standings, const std::vector<ForeignCommand>& commands) {
  std::vector<std::pair<const ForeignStanding*, const ForeignCommand*>> cases;
  for (std::size_t row = 0; row < standings.size(); ++row) {
    for (std::size_t column = 0; column < commands.size(); ++column) {
      if (testing::full_loop() || standings[row].every_command || row % commands.size() == column) {
        cases.emplace_back(&standings[row], &commands[column]);
      }
    }
  }
  return cases;
}

TEST(ForeignCommandInBin, EveryCommandKeepsItAsideOrRefusesFirstAndFinishesOnceItIsMovedOut) {
  std::vector<std::pair<std::string, std::string>> results;
  std::mutex guard;
  const std::vector<ForeignStanding> standings = foreign_standings();
  const std::vector<ForeignCommand> commands = foreign_commands();
  const auto cases = foreign_cases(standings, commands);
  // Each case is its own scratch prefix and runs the program: four at once.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < cases.size(); i = next++) {
        const auto& [standing, command] = cases[i];
        std::string problems = run_case(*standing, *command, i);
        const std::lock_guard lock(guard);
        results.emplace_back(command->name + " over " + standing->name, std::move(problems));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  ASSERT_EQ(results.size(), cases.size());
  for (const auto& [label, problems] : results) EXPECT_EQ(problems, "") << label;
}

}  // namespace
}  // namespace vss
