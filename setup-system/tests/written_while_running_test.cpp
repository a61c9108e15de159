// Lines a person appends to an owned file while a configuration change runs
// are never lost: each ends in the target, or in a slot the change's reply
// or the recovery its refusal prints names. First with the change paused at
// each rename or exchange it makes (the fault seam runs the append there,
// the moment before the call), then with a writer appending every 2 ms
// beside the real program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "in_process_apply.hpp"
#include "maintenance_fixture.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/crash_sample.hpp"
#include "support/shell.hpp"

namespace vss {
namespace {

using apply_testing::kStateDir;
using apply_testing::list_names;
using apply_testing::read_text;
using apply_testing::text_member;
using namespace maintenance_testing;
using testing_support::shell;

// Appends one line to path as an editor's save or a tool beside the
// program does: open, write, close.
void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string backups_of(const std::string& target) { return target + "/" + kStateDir + "/backups"; }

// The files a refusal says it kept someone's bytes at ("... kept at PATH").
std::vector<std::string> kept_at(const std::string& refusal) {
  std::vector<std::string> paths;
  const std::string marker = "kept at ";
  for (std::size_t at = refusal.find(marker); at != std::string::npos; at = refusal.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    paths.push_back(refusal.substr(begin, refusal.find_first_of(";\n", begin) - begin));
  }
  return paths;
}

// Whether line is in the target's VEXLOR.md, in a file a refusal named, or
// in the VEXLOR.md of one of slots.
bool kept(const std::string& target, const std::vector<std::string>& slots, const std::string& line,
          const std::vector<std::string>& named_files = {}) {
  if (read_text(target + "/VEXLOR.md").find(line) != std::string::npos) return true;
  if (std::ranges::any_of(named_files,
                          [&](const std::string& path) { return read_text(path).find(line) != std::string::npos; })) {
    return true;
  }
  return std::ranges::any_of(slots, [&](const std::string& slot) {
    return read_text(backups_of(target) + "/" + slot + "/payload/VEXLOR.md").find(line) != std::string::npos;
  });
}

// The slots a recovery reply names: its capture and the later ones.
std::vector<std::string> named_by_recovery(const json::Value& reply) {
  std::vector<std::string> named{text_member(reply, "backup_ref")};
  if (const json::Value* later = reply.get("later_backup_refs"); later != nullptr && later->is_array()) {
    for (const json::Value& name : later->as_array()) named.push_back(name.is_string() ? name.as_string() : "");
  }
  return named;
}

// The slot a change that went through captured: the newest one.
std::vector<std::string> newest_slot(const std::string& target) {
  std::vector<std::string> slots = list_names(backups_of(target));
  if (slots.empty()) return {};
  return {*std::ranges::max_element(slots)};
}

// The way on a refusal over a changed file prints, run through /bin/sh as
// printed: the slots its reply names, or nothing when it printed none or
// the line failed.
std::optional<std::vector<std::string>> follow_way_on(const std::string& refusal) {
  const std::string marker = "stopped after its journal was published: run ";
  const std::size_t at = refusal.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + marker.size();
  const std::size_t end = refusal.find(" to resolve it", begin);
  if (end == std::string::npos) return std::nullopt;
  const testing_support::ProgramRun run = testing_support::run_printed(refusal.substr(begin, end - begin));
  const json::Value reply = parse_or_null(run.out);
  if (run.status != 0 || !reply.is_object() || text_member(reply, "state") != "verified") {
    ADD_FAILURE() << "the printed way on did not resolve it: " << run.out << run.err;
    return std::nullopt;
  }
  return named_by_recovery(reply);
}

struct RunningCase {
  std::string name;
  std::vector<maintenance::MaintenanceCommand> setup;  // run before, to completion
  std::function<ProviderResult<void>()> change;
};

TEST(WrittenWhileAChangeRuns, ALineAppendedAtEachRenameOfTheChangeIsKept) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = canonical_path(scratch.path()) + "/target";
  const std::string saved = scratch / "saved";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  const std::vector<RunningCase> cases = {
      {"select",
       {maintenance::InstallCommand{target, "alpha"}},
       [&] { return run_quietly_in_process(maintenance::SelectCommand{target, "beta"}); }},
      {"restore of the newest slot",
       {maintenance::InstallCommand{target, "alpha"}, maintenance::SelectCommand{target, "beta"}},
       [&] { return run_quietly_in_process(maintenance::RestoreCommand{target, std::nullopt}); }},
      {"remove",
       {maintenance::InstallCommand{target, "alpha"}},
       [&] { return run_quietly_in_process(maintenance::RemoveCommand{target}); }},
      {"install over the person's file",
       {},
       [&] { return run_quietly_in_process(maintenance::InstallCommand{target, "alpha"}); }},
  };
  for (const RunningCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    add_user_files(target);
    testing::write_file(target + "/VEXLOR.md", "# mine\n");
    for (const auto& step : c.setup) ASSERT_TRUE(run_quietly_in_process(step));
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);

    testing::CallTrace trace;
    ASSERT_TRUE(c.change());
    const std::vector<os::TracedCall> calls = trace.stop();
    const auto renames = static_cast<std::uint64_t>(
        std::ranges::count_if(calls, [](const os::TracedCall& call) { return call.call == os::Call::rename; }));
    ASSERT_GT(renames, 0U);

    std::uint64_t refused = 0;
    for (std::uint64_t nth = 1; nth <= renames; ++nth) {
      SCOPED_TRACE("appended before rename " + std::to_string(nth));
      ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
      const std::string line = "typed before rename " + std::to_string(nth) + "\n";
      ProviderResult<void> done;
      {
        os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename,
                                            .nth = nth,
                                            .action = os::FaultAction::run_hook,
                                            .hook = [&] { append_line(target + "/VEXLOR.md", line); }});
        done = c.change();
        ASSERT_FALSE(os::fault_pending());
      }
      std::vector<std::string> slots;
      if (done) {
        slots = newest_slot(target);
      } else if (journal_prepared(target)) {
        ++refused;
        // Refused over the file the line went into, which it names, and
        // kept as it stood; the printed recovery captures it.
        EXPECT_NE(done.error().message.find(target + "/VEXLOR.md was written to while this change ran"),
                  std::string::npos)
            << done.error().message;
        const auto named = follow_way_on(done.error().message);
        ASSERT_TRUE(named) << done.error().message;
        slots = *named;
        EXPECT_FALSE(journal_prepared(target));
      }
      EXPECT_TRUE(kept(target, slots, line, done ? std::vector<std::string>{} : kept_at(done.error().message)))
          << "lost: " << line << "target holds: " << read_text(target + "/VEXLOR.md");
    }
    // The file is written over at some rename of every case, and an append
    // just before it is met there.
    EXPECT_GT(refused, 0U);
  }
  ::unsetenv(kCatalogVariable);
}

// The line status prints for the pending change: from "recover-operation"
// to the end of its line, or empty.
std::string pending_way_on(const std::string& status) {
  const std::size_t at = status.find("recover-operation --target ");
  if (at == std::string::npos) return "";
  return status.substr(at, status.find('\n', at) - at);
}

// Where a run is killed around the nth rename (or exchange) it makes: at the
// call itself, or at the call right after it; with a line appended to
// VEXLOR.md just before that rename, or nothing typed.
struct Kill {
  std::uint64_t nth = 0;
  bool after = false;
  std::optional<std::string> line;
};

// The command run in a child killed as kill says; true when the kill ended
// it (the command may finish before its nth rename).
bool killed_around_rename(const maintenance::MaintenanceCommand& command, const std::string& target,
                          const Kill& kill) {
  constexpr int kKilled = 87;
  const os::FaultPlan exit_now{.call = os::Call::any, .nth = 1, .action = os::FaultAction::exit_process,
                               .exit_status = kKilled};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    os::arm_fault(os::FaultPlan{.call = os::Call::rename,
                                .nth = kill.nth,
                                .action = os::FaultAction::run_hook,
                                .hook = [&] {
                                  if (kill.line) append_line(target + "/VEXLOR.md", *kill.line);
                                  if (kill.after) {
                                    os::arm_fault(exit_now);
                                  } else {
                                    _exit(kKilled);
                                  }
                                }});
    const auto done = maintenance::execute_maintenance_command(command);
    _exit(done ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == kKilled;
}

// The way on status prints, run as printed: its reply, or null when no
// change is pending.
json::Value recover_as_printed(const std::string& target) {
  if (!journal_prepared(target)) return json::Value();
  const testing_support::ProgramRun status = testing_support::run_program({"status", "--target", target});
  const std::string command = pending_way_on(status.out);
  EXPECT_FALSE(command.empty()) << status.out << status.err;
  if (command.empty()) return json::Value();
  const testing_support::ProgramRun recovered = testing_support::run_printed(command);
  EXPECT_EQ(recovered.status, 0) << command << "\n" << recovered.out << recovered.err;
  EXPECT_FALSE(journal_prepared(target)) << recovered.out << recovered.err;
  return parse_or_null(recovered.out);
}

// The files beneath target (its state directory aside) that a write or a
// recovery set aside: kept copies and staging leftovers.
std::vector<std::string> set_aside_files(const std::string& target) {
  std::vector<std::string> found;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name == kStateDir) {
      it.disable_recursion_pending();
      continue;
    }
    if (name.find(".kept") != std::string::npos || (name.starts_with('.') && name.ends_with(".staging"))) {
      found.push_back(it->path().string());
    }
  }
  return found;
}
// A change killed with its capture taken and a person's line written into
// VEXLOR.md after it: wherever the kill falls (between the exchange and the
// compare, what came out of the file stands only under a staging name), the
// line ends in the target, in a slot or in a file the recovery names. Killed
// with nothing typed, recovery keeps nothing beside the files and puts the
// file back as it was.
TEST(WrittenWhileAChangeRuns, AChangeKilledAroundEachRenameLosesNoLineAndKeepsNothingOfItsOwn) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = canonical_path(scratch.path()) + "/target";
  const std::string saved = scratch / "saved";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  struct KilledCase {
    std::string name;
    maintenance::MaintenanceCommand change;
  };
  const std::vector<KilledCase> cases = {
      {"select", maintenance::SelectCommand{target, "beta"}},
      {"remove", maintenance::RemoveCommand{target}},
  };
  for (const KilledCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(shell("rm -rf '" + target + "' '" + saved + "'"), 0);
    add_user_files(target);
    testing::write_file(target + "/VEXLOR.md", "# mine\n");
    ASSERT_TRUE(run_quietly_in_process(maintenance::InstallCommand{target, "alpha"}));
    ASSERT_EQ(shell("cp -a '" + target + "' '" + saved + "'"), 0);
    const std::string before = read_text(target + "/VEXLOR.md");

    testing::CallTrace trace;
    ASSERT_TRUE(run_quietly_in_process(c.change));
    const std::vector<os::TracedCall> calls = trace.stop();
    const auto renames = static_cast<std::uint64_t>(
        std::ranges::count_if(calls, [](const os::TracedCall& call) { return call.call == os::Call::rename; }));
    ASSERT_GT(renames, 0U);

    std::uint64_t kept_beside = 0;
    for (std::uint64_t nth = 1; nth <= renames; ++nth) {
      for (const Kill& kill : {Kill{nth, true, "typed before rename " + std::to_string(nth) + "\n"},
                               Kill{nth, false, std::nullopt}, Kill{nth, true, std::nullopt}}) {
        // CI types a line before every rename; the kills with nothing typed
        // it takes at every third. The full loop takes every kill.
        if (!kill.line && !testing::full_loop() && nth % 3 != 1) continue;
        SCOPED_TRACE("killed " + std::string(kill.after ? "after" : "at") + " rename " + std::to_string(nth) +
                     (kill.line ? ", a line typed before it" : ", nothing typed"));
        ASSERT_EQ(shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
        if (!killed_around_rename(c.change, target, kill)) continue;
        std::vector<std::string> slots = list_names(backups_of(target));
        const json::Value reply = recover_as_printed(target);
        std::vector<std::string> named;
        if (reply.is_object()) {
          const std::vector<std::string> captures = named_by_recovery(reply);
          slots.insert(slots.end(), captures.begin(), captures.end());
          named = kept_at(text_member(reply, "detail"));
        }
        if (kill.line) {
          kept_beside += named.size();
          EXPECT_TRUE(kept(target, slots, *kill.line, named))
              << "lost: " << *kill.line << "target holds: " << read_text(target + "/VEXLOR.md");
          continue;
        }
        EXPECT_TRUE(named.empty()) << text_member(reply, "detail");
        EXPECT_EQ(set_aside_files(target), std::vector<std::string>{});
        if (reply.is_object()) {
          EXPECT_EQ(read_text(target + "/VEXLOR.md"), before);
        }
      }
    }
    // Some kill falls between the exchange (or the move aside) and the
    // compare of VEXLOR.md: what came out is kept beside it, named.
    EXPECT_GT(kept_beside, 0U);
  }
  ::unsetenv(kCatalogVariable);
}

// A writer appending a line every 2 ms to VEXLOR.md while the program runs
// the command, from the moment its capture slot appears (before that, the
// change is refused as stale and writes nothing); answers the lines it
// wrote.
std::vector<std::string> write_beside(const std::string& target, const std::vector<std::string>& arguments,
                                      const std::string& catalog, testing_support::ProgramRun& run) {
  std::atomic<bool> stop{false};
  std::vector<std::string> lines;
  const std::size_t slots_before = list_names(backups_of(target)).size();
  std::thread writer([&] {
    while (!stop.load() && list_names(backups_of(target)).size() == slots_before) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int n = 0; !stop.load(); ++n) {
      lines.push_back("written beside the run " + std::to_string(n) + "\n");
      append_line(target + "/VEXLOR.md", lines.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  run = run_with_catalog(arguments, catalog);
  stop = true;
  writer.join();
  return lines;
}

TEST(WrittenWhileAChangeRuns, AWriterBesideARealSelectOrRestoreLosesNoLine) {
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  const std::string target = canonical_path(scratch.path()) + "/target";
  make_small_catalog(catalog);
  const std::vector<std::vector<std::string>> commands = {
      {"select", "beta", "--target", target},
      {"restore", "--target", target},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& command : commands) {
      SCOPED_TRACE(command.front() + ", round " + std::to_string(round));
      ASSERT_EQ(shell("rm -rf '" + target + "'"), 0);
      add_user_files(target);
      testing::write_file(target + "/VEXLOR.md", "# mine\n");
      ASSERT_EQ(run_with_catalog({"install", "alpha", "--target", target}, catalog).status, 0);
      if (command.front() == "restore") {
        ASSERT_EQ(run_with_catalog({"select", "beta", "--target", target}, catalog).status, 0);
      }
      testing_support::ProgramRun run;
      const std::vector<std::string> lines = write_beside(target, command, catalog, run);
      std::vector<std::string> slots = newest_slot(target);
      if (run.status != 0 && journal_prepared(target)) {
        const auto named = follow_way_on(run.out + run.err);
        ASSERT_TRUE(named) << run.out << run.err;
        slots.insert(slots.end(), named->begin(), named->end());
      }
      EXPECT_FALSE(journal_prepared(target)) << run.out << run.err;
      for (const std::string& line : lines) {
        EXPECT_TRUE(kept(target, slots, line, kept_at(run.err))) << "lost: " << line << run.err;
      }
    }
  }
}

}  // namespace
}  // namespace vss
