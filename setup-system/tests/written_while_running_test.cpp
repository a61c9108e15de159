// Lines a person appends to an owned file while a configuration change runs
// are never lost: each ends in the target, or in a slot the change's reply
// or the recovery its refusal prints names. First with the change paused at
// each rename or exchange it makes (the fault seam runs the append there,
// the moment before the call), then with a writer appending every 2 ms
// beside the real program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
