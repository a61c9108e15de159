// A person between the runs, on every configuration road. Each road (a
// maintenance install, select, reinstall, remove and restore of the newest
// slot; a protocol install applied in backup and in forward mode) is killed
// at a point, then the person does one thing to the file the change owns or
// covers: appends a line, puts a folder holding a file in its place, puts a
// link in its place, deletes it, adds a file beside it, changes its mode, or
// puts a FIFO in its place; or to a folder the change owns: puts a file or a
// FIFO in its place.
// Then the way on as a person takes it: the lines the program prints (in
// `status`, or in the refusal of the command just run), each through /bin/sh
// with the program's name put first where the line starts with a subcommand,
// at most four of them. It ends with no journal and nothing pending, every
// byte the person typed in the target or in a slot, and the next change
// finishes.
//
// CI takes a few kill points of each road (the last that leaves its journal
// committed, one halfway with the journal prepared, for the forward road a
// first write of its journal database, and the run left whole) and gives
// each action of the table one of them, on every other road in turn; with
// VSS_CRASH_STRIDE or VSS_CRASH_CHANGES set (see testing::kill_points) every
// point of each road meets every action.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "forward_fixture.hpp"
#include "maintenance_fixture.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/child_exit.hpp"
#include "support/maintenance_child.hpp"
#include "support/crash_sample.hpp"
#include "support/shell.hpp"

// A namespace of its own: the unity build puts this file beside others.
namespace vss::configuration_person_between_runs {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::read_text;
using namespace maintenance_testing;
using forward_testing::ForwardPlan;
using testing_support::kCompleted;
using testing_support::kFaultExit;
using testing_support::run_maintenance_in_child;
using testing_support::ProgramRun;
using testing_support::shell;

const std::string kProgramName = "vexlor-setup-system ";

std::string q(const std::string& path) { return text::shell_word(path); }

// ---- the roads ------------------------------------------------------------

enum class Mode { maintenance, backup, forward };

struct Road {
  std::string name;
  Mode mode = Mode::maintenance;
  std::vector<std::vector<std::string>> first;  // maintenance runs that make the tree before
  std::optional<maintenance::MaintenanceCommand> command;
  std::string file;    // the file the change owns or covers, relative to the target
  std::string folder;  // a folder the change owns or writes into, relative to the target
};

// A kill point: the nth OS call of a group (any call: os::Call::any), or
// none, where the run finishes.
struct Kill {
  os::Call call = os::Call::any;
  std::uint64_t nth = 0;
  std::string label;
  bool past_the_run = false;  // the first call past a clean run's last: the run finishes first
};

std::string journal_phase(const std::string& target) {
  const std::string path = target + "/" + kStateDir + "/journal.json";
  const std::string journal = read_text(path);
  if (journal.find(R"("phase":"committed")") != std::string::npos) return "committed";
  if (journal.find(R"("phase":"prepared")") != std::string::npos) return "prepared";
  return fs::exists(path) ? "unreadable" : "";
}

// ---- the person's actions ---------------------------------------------------

struct Typed {
  std::string marker;   // a line the person typed, "" when they typed none
  std::string outside;  // a file outside the target a link points at, which must stay as it is
  std::string deleted;  // what a deleted file held, which must not come back
  bool fifo = false;    // a FIFO the person made, which must stay in the target under some name
};

// Where the person acts: the file and the folder of the road, absolute.
struct Place {
  std::string file;
  std::string folder;
};

struct Action {
  std::string name;
  std::function<Typed(const Place& place, const std::string& marker, const std::string& outside)> act;
};

void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing::write_file(path, text);
}

// Puts a FIFO where path was, whatever stood there.
Typed fifo_in_place_of(const std::string& path) {
  fs::remove_all(path);
  fs::create_directories(fs::path(path).parent_path());
  EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  return Typed{.fifo = true};
}

const std::vector<Action>& actions() {
  static const std::vector<Action> table = {
      {"append",
       [](const Place& place, const std::string& marker, const std::string&) {
         const std::string& file = place.file;
         write_text(file, (fs::exists(file) ? read_text(file) : "") + marker);
         return Typed{.marker = marker};
       }},
      {"a folder holding a file in its place",
       [](const Place& place, const std::string& marker, const std::string&) {
         const std::string& file = place.file;
         fs::remove_all(file);
         write_text(file + "/inside.md", marker);
         return Typed{.marker = marker};
       }},
      {"a link in its place",
       [](const Place& place, const std::string& marker, const std::string& outside) {
         const std::string& file = place.file;
         write_text(outside, marker);
         fs::remove_all(file);
         fs::create_directories(fs::path(file).parent_path());
         fs::create_symlink(outside, file);
         return Typed{.outside = outside};
       }},
      {"delete it",
       [](const Place& place, const std::string&, const std::string&) {
         const std::string& file = place.file;
         Typed typed;
         typed.deleted = fs::is_regular_file(fs::symlink_status(file)) ? read_text(file) : "";
         fs::remove_all(file);
         return typed;
       }},
      {"a file beside it",
       [](const Place& place, const std::string& marker, const std::string&) {
         const std::string& file = place.file;
         write_text((fs::path(file).parent_path() / "beside.md").string(), marker);
         return Typed{.marker = marker};
       }},
      {"its mode changed",
       [](const Place& place, const std::string&, const std::string&) {
         const std::string& file = place.file;
         if (fs::is_regular_file(fs::symlink_status(file))) ::chmod(file.c_str(), 0600);
         return Typed{};
       }},
      {"a FIFO in its place",
       [](const Place& place, const std::string&, const std::string&) { return fifo_in_place_of(place.file); }},
      {"a file in place of its folder",
       [](const Place& place, const std::string& marker, const std::string&) {
         fs::remove_all(place.folder);
         write_text(place.folder, marker);
         return Typed{.marker = marker};
       }},
      {"a FIFO in place of its folder",
       [](const Place& place, const std::string&, const std::string&) { return fifo_in_place_of(place.folder); }},
  };
  return table;
}

// Rows that still fail only because a fix for them is not in this tree yet.
// They are left out of the loop, not skipped: each names the road, the
// action, and what the run meets.
struct HeldBack {
  std::string road, action, why;
};
// None today.
const std::vector<HeldBack> kHeldBack = {};


// Rows whose next change is refused outside the recovery this loop is
// about: the way on and the typed bytes are checked, the next change is
// left out, named for what the program lacks. None today.
const std::vector<HeldBack> kNextChangeHeldBack = {};

bool listed(const std::vector<HeldBack>& rows, const Road& road, const Action& action) {
  return std::ranges::any_of(rows, [&](const HeldBack& row) { return row.road == road.name && row.action == action.name; });
}


// ---- reading what the program printed ---------------------------------------

// Every string a JSON reply holds, or the text itself when it is not one.
void strings_of(const json::Value& value, std::string& out) {
  if (value.is_string()) {
    out += value.as_string() + "\n";
  } else if (value.is_array()) {
    for (const json::Value& item : value.as_array()) strings_of(item, out);
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object()) strings_of(member.value, out);
  }
}

std::string readable(const ProgramRun& run) {
  std::string text;
  for (const std::string* part : {&run.out, &run.err}) {
    auto parsed = json::parse_json(*part);
    if (parsed && (parsed->is_object() || parsed->is_array())) {
      strings_of(*parsed, text);
    } else {
      text += *part + "\n";
    }
  }
  return text;
}

// The command lines a text prints, in their order: a line of the program
// (its name first, or a subcommand with its target) or an `mv` that sets a
// path aside (after the `mkdir -p` that makes where it goes, if any), each
// up to the end of its line or the next "; ".
std::vector<std::string> printed_lines(const std::string& text) {
  static const std::regex line(
      R"((?:(?:^|\n|: |`)[ \t]*((?:vexlor-setup-system |(?:recover-operation|apply-operation|plan-operation|install|select|reinstall|remove|restore) --target )[^\n`]*?)|(?:^|\s)((?:mkdir -p [^\n`]*? && )?mv -- [^\n`]*?))(?=; |`|\n|$))");
  std::vector<std::string> lines;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    std::string found = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    while (!found.empty() && (found.back() == '.' || found.back() == ' ')) found.pop_back();
    lines.push_back(found);
  }
  return lines;
}

// Runs a printed line through /bin/sh as printed, the built program for its
// name where it names or starts with one of its subcommands.
ProgramRun run_line(const std::string& line) {
  if (line.starts_with(kProgramName)) return testing_support::run_printed(line.substr(kProgramName.size()));
  if (line.starts_with("mv ") || line.starts_with("mkdir -p ")) {
    return testing_support::run_program_at("/bin/sh", {"-c", line});
  }
  return testing_support::run_printed(line);
}

// The command a Pending line of status names: from its last program line.
std::string pending_line(const std::string& status) {
  const std::size_t at = status.find("Pending  ");
  if (at == std::string::npos) return "";
  const std::size_t end = status.find('\n', at);
  const auto lines = printed_lines(status.substr(at, end == std::string::npos ? std::string::npos : end - at));
  return lines.empty() ? "" : lines.back();
}

// Whether a regular file in the target (its state directory and backup
// slots with it, links not followed) holds text. The forward journal's
// database is no slot: bytes there are not the person's to get back.
bool kept_in(const std::string& target, const std::string& text) {
  if (!fs::is_directory(target)) return false;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    if (it->path().filename().string().starts_with("records.sqlite3")) continue;
    if (read_text(it->path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether a FIFO stands somewhere in the target, under any name.
bool holds_fifo(const std::string& target) {
  if (!fs::is_directory(target)) return false;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_fifo()) return true;
  }
  return false;
}

// ---- the loop ---------------------------------------------------------------

class ConfigurationPersonBetweenRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    root = canonical_path(scratch.path());
    target = root + "/t it's $x";
    saved = root + "/saved";
    catalog = root + "/catalog";
    make_small_catalog(catalog);
    ::setenv(kCatalogVariable, catalog.c_str(), 1);
    forward_claim = forward_testing::make_forward_bundle(root);
    // Backup mode applies whole files only.
    backup_claim = apply_testing::make_bundle(
        root, "backup.zip",
        R"({"files":[{"path":"skills/alpha/SKILL.md","data":"# Alpha\n","owner":"skill.alpha"},)"
        R"({"path":"agents/helper.md","data":"# Helper\n","owner":"skill.alpha"}]})");
  }
  void TearDown() override { ::unsetenv(kCatalogVariable); }

  ProgramRun program(const std::vector<std::string>& arguments) {
    const ProgramRun run = testing_support::run_program(arguments);
    transcript += "$ " + (arguments.empty() ? std::string() : arguments[0]) + " ...: " +
                  std::to_string(run.status) + "\n" + run.out + run.err;
    return run;
  }

  std::vector<std::string> mode_options(Mode mode) {
    return mode == Mode::forward ? std::vector<std::string>{"--recovery-mode", "forward"}
                                 : std::vector<std::string>{};
  }

  // Makes the tree a road starts from, and its plan for a protocol road.
  void make_tree(const Road& road) {
    ASSERT_EQ(shell("rm -rf " + q(target) + " " + q(saved)), 0);
    if (road.mode == Mode::maintenance) {
      testing::make_dir(target);
      add_user_files(target);
      testing::write_file(target + "/VEXLOR.md", "# mine\n");
      for (const auto& arguments : road.first) ASSERT_EQ(program(arguments).status, 0) << transcript;
      if (road.name == "reinstall") testing::write_file(target + "/skills/a/SKILL.md", "changed before\n");
    } else {
      claim = road.mode == Mode::forward ? forward_claim : backup_claim;
      forward_testing::write_host_files(target);
      const auto made = apply_testing::plan_operation(
          apply_testing::plan_arguments(target, "install",
                                        apply_testing::with(apply_testing::bundle_options(claim), mode_options(road.mode))),
          root + "/plan.json");
      plan = ForwardPlan{.file = made.file, .digest = made.digest};
    }
    ASSERT_EQ(shell("cp -a " + q(target) + " " + q(saved)), 0);
  }

  // Puts the saved tree back in the target's own directory: a plan is bound
  // to the target as it stands.
  void restore_tree() {
    ASSERT_EQ(shell("chmod -R u+rwX " + q(target) + " 2>/dev/null; find " + q(target) +
                    " -mindepth 1 -delete && cp -a " + q(saved) + "/. " + q(target)),
              0);
  }

  int run_killed(const Road& road, const Kill& kill) {
    if (road.mode == Mode::maintenance) return run_maintenance_in_child(*road.command, kill.nth > 0 ? std::optional<std::uint64_t>(kill.nth) : std::nullopt, kill.call);
    return forward_testing::apply_in_child(target, plan, claim,
                                           kill.nth > 0 ? std::optional<std::uint64_t>(kill.nth) : std::nullopt,
                                           kill.call);
  }

  std::vector<std::string> apply_again() const {
    return apply_testing::with({"apply-operation", "--target", target, "--json", "--plan", plan.file, "--plan-digest",
                                plan.digest, "--provider-release-digest", apply_testing::kRelease},
                               apply_testing::bundle_options(claim));
  }

  // The points a road is killed at. The full loop: every point of a clean
  // run. CI: the last that leaves the journal committed, one halfway with
  // it prepared, for the forward road a write of its journal database's
  // first transactions, and the run left whole.
  std::vector<Kill> kills_of(const Road& road) {
    restore_tree();
    std::vector<os::TracedCall> calls;
    {
      testing::CallTrace trace;
      EXPECT_EQ(run_killed(road, Kill{}), kCompleted);
      calls = trace.stop();
    }
    restore_tree();
    std::vector<Kill> kills;
    if (testing::full_loop()) {
      for (std::uint64_t n : testing::kill_points(calls, 1)) {
        kills.push_back(Kill{.call = os::Call::any,
                             .nth = n,
                             .label = "OS call " + std::to_string(n),
                             .past_the_run = n > calls.size()});
      }
      if (road.mode == Mode::forward) {
        for (std::uint64_t n = 1; n <= 24; ++n) {
          kills.push_back(Kill{.call = os::Call::write, .nth = n, .label = "write " + std::to_string(n)});
        }
      }
      return kills;
    }
    if (road.mode == Mode::forward) kills.push_back(Kill{.call = os::Call::write, .nth = 4, .label = "write 4"});
    // From the end back: the last state that leaves the journal committed
    // (the forward road keeps no such journal).
    int looked = 0;
    for (std::uint64_t nth = calls.size(); road.mode != Mode::forward && nth > 1 && looked < 40; --nth) {
      if (!testing::changes_disk(calls[nth - 2])) continue;
      ++looked;
      restore_tree();
      EXPECT_EQ(run_killed(road, Kill{.nth = nth}), kFaultExit);
      const std::string phase = journal_phase(target);
      if (phase == "committed") {
        kills.push_back(Kill{.nth = nth, .label = "OS call " + std::to_string(nth) + " (journal committed)"});
        break;
      }
      if (phase == "prepared") break;
    }
    // Halfway through the renames.
    const auto renames = testing::calls_of(calls, os::Call::rename).size();
    std::uint64_t seen = 0;
    for (std::uint64_t n = 1; n <= calls.size(); ++n) {
      if (calls[n - 1].call == os::Call::rename && ++seen == renames / 2 + 1) {
        kills.push_back(Kill{.nth = n, .label = "OS call " + std::to_string(n) + " (halfway)"});
        break;
      }
    }
    kills.push_back(Kill{.label = "none (the run finished)"});
    restore_tree();
    return kills;
  }

  // The way on after the person: the same apply again on a protocol road,
  // then status and the lines the program prints, at most four.
  void way_on(const Road& road) {
    std::optional<ProgramRun> last;
    std::string last_line;
    std::set<std::string> ran;
    int steps = 0;
    if (road.mode != Mode::maintenance) {
      last = program(apply_again());
      last_line = "apply-operation (the same apply)";
      ++steps;
    }
    for (; steps <= 4; ++steps) {
      const ProgramRun status = program({"status", "--target", target});
      ASSERT_EQ(status.status, 0) << transcript;
      // Done once nothing is left: a run of a change that had finished may
      // still be refused over what the person did since, which is theirs.
      if (status.out.find("Pending") == std::string::npos && !fs::exists(target + "/" + kStateDir + "/journal.json")) {
        return;
      }
      const bool refused = last && (last->status != 0 || last->out.find(R"("state":"refused")") != std::string::npos);
      ASSERT_LT(steps, 4) << "four printed lines did not end what was left\n" << transcript;
      std::string next;
      if (refused) {
        for (const std::string& line : printed_lines(readable(*last))) {
          if ((line.starts_with("mv ") || line.starts_with("mkdir -p ")) && !ran.contains(line)) {
            next = line;
            break;
          }
        }
        if (next.empty()) {
          for (const std::string& line : printed_lines(readable(*last))) {
            if (line != last_line && !ran.contains(line)) {
              next = line;
              break;
            }
          }
        }
      }
      if (next.empty()) next = pending_line(status.out);
      ASSERT_FALSE(next.empty()) << "nothing printed to run\n" << transcript;
      ran.insert(next);
      transcript += "$ " + next + "\n";
      last = run_line(next);
      last_line = next;
      transcript += std::to_string(last->status) + "\n" + last->out + last->err;
    }
  }

  // The next change: another setup selected (or one installed where none
  // is); on a protocol road the removal of what it installed, or a setup
  // installed where it installed nothing. A refusal's printed `mv` is taken
  // as a person takes it.
  void next_change(const Road& road) {
    std::vector<std::string> arguments;
    const std::string report = program({"status", "--target", target}).out;
    const std::string setup = report.find("\nSetup    alpha\n") != std::string::npos  ? "alpha"
                              : report.find("\nSetup    beta\n") != std::string::npos ? "beta"
                                                                                     : "";
    if (road.mode != Mode::maintenance && fs::exists(target + "/" + kStateFile)) {
      const std::vector<std::string> planning = apply_testing::plan_arguments(
          target, "remove", mode_options(road.mode), "2099-01-01T00:00:00.000Z",
          "operation_next_" + std::to_string(++changes));
      const ProgramRun planned = run_taking_a_printed_aside(planning);
      const json::Value reply = apply_testing::reply_of(planned);
      ASSERT_TRUE(reply.is_object() && reply.get("plan") != nullptr) << "no plan for the next change\n" << transcript;
      const apply_testing::Plan made{.plan = *reply.get("plan"),
                                     .digest = apply_testing::text_member(reply, "plan_digest"),
                                     .file = root + "/next.json"};
      testing::write_file(made.file, json::to_compact_json(made.plan));
      arguments = apply_testing::apply_arguments(target, made);
    } else if (setup == "alpha" || setup == "beta") {
      arguments = {"select", setup == "alpha" ? "beta" : "alpha", "--target", target};
    } else {
      arguments = {"install", "alpha", "--target", target};
    }
    const ProgramRun done = run_taking_a_printed_aside(arguments);
    EXPECT_TRUE(done.status == 0 && done.out.find(R"("state":"refused")") == std::string::npos)
        << "the next change did not finish\n" << transcript;
  }

  // Runs the program; where it refuses with a printed `mv`, runs that and
  // the same command again, at most twice. Answers the last run.
  ProgramRun run_taking_a_printed_aside(const std::vector<std::string>& arguments) {
    ProgramRun done;
    for (int run = 0; run < 3; ++run) {
      done = program(arguments);
      if (done.status == 0 && done.out.find(R"("state":"refused")") == std::string::npos) return done;
      std::string aside;
      for (const std::string& line : printed_lines(readable(done))) {
        if (line.starts_with("mv ") || line.starts_with("mkdir -p ")) aside = line;
      }
      if (aside.empty()) return done;
      transcript += "$ " + aside + "\n";
      const ProgramRun moved = run_line(aside);
      transcript += std::to_string(moved.status) + "\n" + moved.err;
    }
    return done;
  }

  void check_typed(const Typed& typed, const std::string& when) {
    if (!typed.marker.empty()) {
      EXPECT_TRUE(kept_in(target, typed.marker))
          << "the typed line is in neither the target nor a slot " << when << "\n" << transcript;
    }
    if (!typed.outside.empty()) {
      EXPECT_EQ(fs::is_regular_file(fs::symlink_status(typed.outside)) ? read_text(typed.outside) : "(gone)",
                outside_bytes)
          << "the file a link pointed at was changed " << when << "\n" << transcript;
    }
    if (typed.fifo) {
      EXPECT_TRUE(holds_fifo(target)) << "the person's FIFO is gone " << when << "\n" << transcript;
    }
  }

  void run_road(const Road& road, std::size_t road_index) {
    make_tree(road);
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<Kill> kills = kills_of(road);
    ASSERT_FALSE(kills.empty());
    const auto& table = actions();
    for (std::size_t k = 0; k < kills.size(); ++k) {
      for (std::size_t a = 0; a < table.size(); ++a) {
        // CI gives each action one of the road's points, in turn, on every
        // other road: each road meets half the actions, each action half the
        // roads, and the next road the other half.
        if (!testing::full_loop() && (a % kills.size() != k || (a + road_index) % 2 != 0)) continue;
        const Action& action = table[a];
        if (listed(kHeldBack, road, action)) continue;
        const Kill& kill = kills[k];
        transcript.clear();
        failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        SCOPED_TRACE(road.name + ", killed at " + kill.label + ", then " + action.name);
        restore_tree();
        const int killed = run_killed(road, kill);
        ASSERT_EQ(killed, kill.nth > 0 && !kill.past_the_run ? kFaultExit : kCompleted);
        const std::string file = target + "/" + road.file;
        const std::string marker = "typed by the person: " + road.name + " " + kill.label + " " + action.name + "\n";
        const std::string outside = root + "/outside.md";
        fs::remove(outside);
        outside_bytes = marker;
        const Typed typed = action.act(Place{.file = file, .folder = target + "/" + road.folder}, marker, outside);

        way_on(road);
        check_typed(typed, "after the way on");
        if (road.mode == Mode::forward && !typed.deleted.empty()) {
          // A covered file the person deleted is not brought back.
          EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)) && read_text(file) == typed.deleted)
              << "the deleted file came back\n" << transcript;
        }
        if (!::testing::Test::HasFatalFailure() && !listed(kNextChangeHeldBack, road, action)) next_change(road);
        check_typed(typed, "after the next change");
        const ProgramRun status = program({"status", "--target", target});
        EXPECT_EQ(status.out.find("Pending"), std::string::npos) << transcript;
        EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json")) << transcript;
        const int failures = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        if (failures > failures_before) failed_rows.push_back(road.name + " / " + kill.label + " / " + action.name);
        failures_before = failures;
      }
    }
  }

  testing::TempDir scratch;
  std::string root, target, saved, catalog;
  apply_testing::Claim forward_claim, backup_claim;
  apply_testing::Claim claim;  // the bundle of the road at hand
  ForwardPlan plan;
  std::string transcript;  // every run of a row, for its failure message
  std::string outside_bytes;
  int changes = 0;
  int failures_before = 0;
  std::vector<std::string> failed_rows;  // road / kill point / action of each row that failed
};

std::vector<Road> roads(const std::string& target) {
  const std::vector<std::string> install = {"install", "alpha", "--target", target};
  return {
      {"install", Mode::maintenance, {}, maintenance::InstallCommand{target, "alpha"}, "VEXLOR.md", "skills/a"},
      {"select", Mode::maintenance, {install}, maintenance::SelectCommand{target, "beta"}, "VEXLOR.md", "skills/a"},
      {"reinstall", Mode::maintenance, {install}, maintenance::ReinstallCommand{target}, "VEXLOR.md", "skills/a"},
      {"remove", Mode::maintenance, {install}, maintenance::RemoveCommand{target}, "VEXLOR.md", "skills/a"},
      {"restore of the newest slot",
       Mode::maintenance,
       {install, {"select", "beta", "--target", target}},
       maintenance::RestoreCommand{target, std::nullopt},
       "VEXLOR.md",
       "skills/a"},
      // In this order CI gives the forward road a folder at the covered file
      // halfway through and its deletion at the journal's first write.
      {"protocol install, forward mode", Mode::forward, {}, std::nullopt, "agents/team.jsonc", "agents"},
      {"protocol install, backup mode", Mode::backup, {}, std::nullopt, "skills/alpha/SKILL.md", "skills/alpha"},
  };
}

TEST_F(ConfigurationPersonBetweenRuns, MaintenanceRoadsKilledThenEachActionThenThePrintedWayOn) {
  const std::vector<Road> all = roads(target);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].mode == Mode::maintenance) run_road(all[i], i);
  }
  for (const std::string& row : failed_rows) ADD_FAILURE() << "failed: " << row;
}

TEST_F(ConfigurationPersonBetweenRuns, ProtocolRoadsKilledThenEachActionThenThePrintedWayOn) {
  const std::vector<Road> all = roads(target);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].mode != Mode::maintenance) run_road(all[i], i);
  }
  for (const std::string& row : failed_rows) ADD_FAILURE() << "failed: " << row;
}

// ---- a link where an owned folder was ---------------------------------------
//
// A person who keeps an owned folder elsewhere: moved beside the target (a
// dotfiles folder) or inside it (agents -> my-agents), a file of their own
// put in it, and a link left in its place; with nothing pending, or with a
// reinstall stopped while its journal says prepared or committed. Every
// configuration command then meets the link as the link itself: the lines
// it prints, run through /bin/sh as printed (at most four), move the link
// and nothing beneath it, and the same command finishes. Nothing beside the
// target changes, the person's folder holds what they put there, the link
// stands where they put it or in a named `.kept`, and the next change
// works. CI takes one row per command with nothing pending, the folder and
// the place in turn, and two past a stop; with VSS_CRASH_STRIDE or
// VSS_CRASH_CHANGES set every row runs.

const std::vector<std::string> kLinkedFolders = {"agents", "commands", "skills", "skills/kelvo-builder"};

// A catalog whose builder setup writes into every owned folder the rows
// link; minimal writes only the top-level files.
void make_builder_catalog(const std::string& catalog) {
  testing::write_file(catalog + "/builder/setup.json", R"({"schema_version":1,"id":"builder","description":"all"})");
  testing::write_file(catalog + "/builder/home/VEXLOR.md", "# builder\n");
  testing::write_file(catalog + "/builder/home/settings.json", R"({"model":"b"})");
  testing::write_file(catalog + "/builder/home/agents/kelvo-builder.md", "agent\n");
  testing::write_file(catalog + "/builder/home/commands/kelvo-setup.md", "command\n");
  testing::write_file(catalog + "/builder/home/skills/kelvo-builder/SKILL.md", "skill\n");
  testing::write_file(catalog + "/builder/home/skills/kelvo-builder/references/lifecycle.md", "reference\n");
  testing::write_file(catalog + "/minimal/setup.json", R"({"schema_version":1,"id":"minimal","description":"few"})");
  testing::write_file(catalog + "/minimal/home/VEXLOR.md", "# minimal\n");
  testing::write_file(catalog + "/minimal/home/settings.json", R"({"model":"m"})");
}

// A command of the rows, as typed after the program's name (the target
// follows), or the protocol's plan and apply of a remove in backup mode.
struct LinkCommand {
  std::string name;
  std::vector<std::string> arguments;
  bool report = false;    // status and diff: done when they name nothing in the way
  bool protocol = false;  // plan-operation, then apply-operation with its plan
  bool pending_only = false;
};

std::vector<LinkCommand> link_commands(const std::string& oldest_slot) {
  return {
      {"install", {"install", "minimal"}},
      {"select", {"select", "minimal"}},
      {"reinstall", {"reinstall"}},
      {"remove", {"remove"}},
      {"restore", {"restore"}},
      {"restore --backup", {"restore", "--backup", oldest_slot}},
      {"status", {"status"}, true},
      {"diff", {"diff"}, true},
      {"plan-operation and apply-operation", {}, false, true},
      {"recover-operation", {"recover-operation", "--json"}, false, false, true},
  };
}

// Whether a printed line moves an entry (rather than runs the program).
bool is_move(const std::string& line) { return line.starts_with("mv ") || line.starts_with("mkdir -p "); }

// Whether a run ended the command: a report with nothing left to move, a
// change or a recovery that was not refused.
bool ended(const LinkCommand& command, const ProgramRun& run) {
  if (run.status != 0 || run.out.find(R"("state":"refused")") != std::string::npos) return false;
  return !command.report || std::ranges::none_of(printed_lines(run.out), is_move);
}

// Every symbolic link below root whose text is link_text, by relative path;
// no link is followed.
std::vector<std::string> links_to(const std::string& root, const std::string& link_text) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() && fs::read_symlink(it->path()).string() == link_text) {
      found.push_back(it->path().lexically_relative(root).string());
    }
  }
  return found;
}

class LinkedOwnedFolder : public ConfigurationPersonBetweenRuns {
 protected:
  // The tree each state starts from: minimal installed over the person's
  // notes, then builder selected; and that tree with a reinstall stopped
  // while its journal says prepared, and committed.
  void make_states() {
    builder_catalog = root + "/builder-catalog";
    plans = root + "/plans";
    testing::make_dir(plans);
    make_builder_catalog(builder_catalog);
    ::setenv(kCatalogVariable, builder_catalog.c_str(), 1);
    ASSERT_EQ(shell("rm -rf " + q(target)), 0);
    testing::make_dir(target);
    testing::write_file(target + "/notes.txt", "the person's notes\n");
    ASSERT_EQ(program({"install", "minimal", "--target", target}).status, 0) << transcript;
    ASSERT_EQ(program({"select", "builder", "--target", target}).status, 0) << transcript;
    std::vector<std::string> slots = apply_testing::list_names(target + "/" + kStateDir + "/backups");
    std::erase_if(slots, [](const std::string& name) { return !name.starts_with("slot-"); });
    ASSERT_FALSE(slots.empty());
    oldest_slot = slots.front();
    states = {{"nothing pending", root + "/state-clean"}};
    ASSERT_EQ(shell("cp -a " + q(target) + " " + q(states[0].second)), 0);

    const maintenance::ReinstallCommand stopped{target};
    std::vector<os::TracedCall> calls;
    {
      testing::CallTrace trace;
      EXPECT_EQ(run_maintenance_in_child(stopped, std::nullopt), kCompleted);
      calls = trace.stop();
    }
    const auto stopped_in = [&](std::uint64_t nth) {
      put_back(states[0].second);
      EXPECT_EQ(run_maintenance_in_child(stopped, nth), kFaultExit);
      return journal_phase(target);
    };
    std::optional<std::uint64_t> committed;
    for (std::uint64_t nth = calls.size(); nth > 1 && !committed; --nth) {
      if (!testing::changes_disk(calls[nth - 2])) continue;
      const std::string phase = stopped_in(nth);
      if (phase == "committed") committed = nth;
      if (phase == "prepared") break;
    }
    // The first rename past half the run that leaves the journal prepared.
    std::optional<std::uint64_t> prepared;
    for (std::uint64_t nth = calls.size() / 2; nth <= calls.size() && !prepared; ++nth) {
      if (calls[nth - 1].call != os::Call::rename) continue;
      if (stopped_in(nth) == "prepared") prepared = nth;
    }
    ASSERT_TRUE(committed && prepared) << "no stop leaves the reinstall's journal prepared and committed";
    for (const auto& [phase, nth] : {std::pair{"prepared", *prepared}, std::pair{"committed", *committed}}) {
      ASSERT_EQ(stopped_in(nth), phase);
      const std::string copy = root + "/state-" + phase;
      ASSERT_EQ(shell("cp -a " + q(target) + " " + q(copy)), 0);
      states.emplace_back(std::string("a reinstall stopped with its journal ") + phase, copy);
    }
  }

  void put_back(const std::string& state) {
    ASSERT_EQ(shell("rm -rf " + q(target) + " " + q(root + "/dotfiles") + " && cp -a " + q(state) + " " + q(target)),
              0);
  }

  // The command once: a protocol remove is planned, then applied with its
  // plan; a refused plan is the run.
  ProgramRun run_command(const LinkCommand& command) {
    if (!command.protocol) {
      std::vector<std::string> arguments = command.arguments;
      arguments.insert(arguments.end(), {"--target", target});
      return program(arguments);
    }
    const ProgramRun planned = program(apply_testing::plan_arguments(target, "remove", {}, "2099-01-01T00:00:00.000Z",
                                                                     "operation_linked_" + std::to_string(++changes)));
    const json::Value reply = apply_testing::reply_of(planned);
    if (!reply.is_object() || reply.get("plan") == nullptr) return planned;
    const apply_testing::Plan made{.plan = *reply.get("plan"),
                                   .digest = apply_testing::text_member(reply, "plan_digest"),
                                   .file = plans + "/linked-plan.json"};
    testing::write_file(made.file, json::to_compact_json(made.plan));
    return program(apply_testing::apply_arguments(target, made));
  }

  // Whether a printed program line is the command itself, as its refusal
  // prints it last.
  static bool is_the_command(const LinkCommand& command, const std::string& line) {
    if (command.protocol || command.arguments.empty()) return false;
    const std::string words = line.starts_with(kProgramName) ? line.substr(kProgramName.size()) : line;
    return words.starts_with(command.arguments[0] + " ");
  }

  // The command, then the lines it prints through /bin/sh as a person runs
  // them (the `mv` lines first, then the command they name), and the
  // command again where nothing more is printed, until a run of the command
  // ends and status names nothing pending and nothing in the way. At most
  // four printed lines.
  void way_on(const LinkCommand& command) {
    ProgramRun last = run_command(command);
    bool last_is_command = true;
    std::string previous;
    std::set<std::string> moved;
    int printed = 0;
    for (int round = 0; round < 12; ++round) {
      std::string source;
      if (last_is_command && ended(command, last)) {
        const ProgramRun status = program({"status", "--target", target});
        if (status.out.find("Pending") == std::string::npos && status.out.find("In way") == std::string::npos &&
            !fs::exists(target + "/" + kStateDir + "/journal.json")) {
          return;
        }
        source = status.out;
      } else {
        source = readable(last);
      }
      std::string next;
      for (const std::string& line : printed_lines(source)) {
        if (is_move(line) && !moved.contains(line)) {
          next = line;
          break;
        }
      }
      if (next.empty()) {
        for (const std::string& line : printed_lines(source)) {
          if (!is_move(line) && line != previous) {
            next = line;
            break;
          }
        }
      }
      if (next.empty()) {
        // Nothing more printed to run: the same command again, as typed.
        transcript += "$ (the same command again)\n";
        last = run_command(command);
        last_is_command = true;
        previous.clear();
        continue;
      }
      if (printed == 4) {
        ADD_FAILURE() << "four printed lines did not end the command\n" << transcript;
        return;
      }
      ++printed;
      transcript += "$ " + next + "\n";
      const ProgramRun ran = run_line(next);
      transcript += std::to_string(ran.status) + "\n" + ran.out + ran.err;
      if (is_move(next)) {
        EXPECT_EQ(ran.status, 0) << "a printed line failed\n" << transcript;
        moved.insert(next);
        previous.clear();
        continue;
      }
      last = ran;
      last_is_command = is_the_command(command, next);
      previous = next;
    }
    ADD_FAILURE() << "the command did not end\n" << transcript;
  }

  // One row: the state put back, the folder moved and linked, the command
  // and its way on, then what must hold.
  void run_row(const std::string& state, const std::string& folder, bool inside, const LinkCommand& command) {
    put_back(state);
    const std::string name = std::regex_replace(folder, std::regex("/"), "-");
    const std::string kept = inside ? target + "/my-" + name : root + "/dotfiles/" + name;
    const std::string place = target + "/" + folder;
    // Relative inside the target, as a person links a folder beside it.
    const std::string link_text =
        inside ? (folder.find('/') == std::string::npos ? "my-" + name : "../my-" + name) : kept;
    fs::create_directories(fs::path(kept).parent_path());
    if (fs::exists(fs::symlink_status(place))) {
      fs::rename(place, kept);
    } else {
      fs::create_directories(kept);
      fs::create_directories(fs::path(place).parent_path());
    }
    testing::write_file(kept + "/mine.md", "the person's own\n");
    fs::create_symlink(link_text, place);
    const auto kept_before = apply_testing::tree_of(kept);
    const auto beside_before = apply_testing::list_names(root);

    way_on(command);

    EXPECT_EQ(apply_testing::tree_of(kept), kept_before) << "the person's folder was changed\n" << transcript;
    EXPECT_EQ(apply_testing::list_names(root), beside_before) << "a name beside the target was changed\n" << transcript;
    const std::vector<std::string> links = links_to(target, link_text);
    EXPECT_TRUE(links.size() == 1 && (links[0] == folder || links[0].find(".kept") != std::string::npos))
        << "the link is neither where the person put it nor in a named .kept: " << links.size() << "\n"
        << transcript;
    EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json")) << transcript;
    // The next change: the other setup selected, or builder installed.
    const std::string report = program({"status", "--target", target}).out;
    std::vector<std::string> next = {"install", "builder", "--target", target};
    if (report.find("\nSetup    builder\n") != std::string::npos) next = {"select", "minimal", "--target", target};
    if (report.find("\nSetup    minimal\n") != std::string::npos) next = {"select", "builder", "--target", target};
    const ProgramRun done = program(next);
    EXPECT_EQ(done.status, 0) << "the next change did not finish\n" << transcript;
  }

  std::string builder_catalog, plans, oldest_slot;
  std::vector<std::pair<std::string, std::string>> states;  // what is pending, the saved tree
};

TEST_F(LinkedOwnedFolder, EveryCommandNamesTheLinkAndFinishesAfterThePrintedLine) {
  make_states();
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<LinkCommand> commands = link_commands(oldest_slot);
  std::size_t row = 0;
  for (std::size_t s = 0; s < states.size(); ++s) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      if (commands[c].pending_only && s == 0) continue;
      for (std::size_t f = 0; f < kLinkedFolders.size(); ++f) {
        for (const bool inside : {false, true}) {
          // CI: each command meets one folder and place in turn with nothing
          // pending; select meets it past a stop with the journal
          // prepared, and the recovery past one with it committed.
          const bool sampled = f == c % kLinkedFolders.size() && inside == ((c + c / 4) % 2 == 1) &&
                               (s == 0 || (s == 1 && commands[c].name == "select") ||
                                (s == 2 && commands[c].name == "recover-operation"));
          if (!testing::full_loop() && !sampled) continue;
          ++row;
          transcript.clear();
          SCOPED_TRACE(states[s].first + ", a link at " + kLinkedFolders[f] + " to a folder " +
                       (inside ? "inside the target" : "beside it") + ", " + commands[c].name);
          failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
          run_row(states[s].second, kLinkedFolders[f], inside, commands[c]);
          if (::testing::Test::HasFatalFailure()) return;
          if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > failures_before) {
            failed_rows.push_back(states[s].first + " / " + kLinkedFolders[f] + (inside ? " inside" : " beside") +
                                  " / " + commands[c].name);
          }
        }
      }
    }
  }
  EXPECT_GT(row, 0U);
  for (const std::string& failed : failed_rows) ADD_FAILURE() << "failed: " << failed;
}

}  // namespace
}  // namespace vss::configuration_person_between_runs
