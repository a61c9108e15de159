// A settings file or instruction file that remove or restore cannot read
// stops it, on the maintenance surface and the protocol's, before anything
// is captured: the refusal says what the entry is, that nothing was changed,
// and how to go on; the target and the backup pool stay as they were, and
// the command printed works as printed once the entry is put right.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "maintenance_fixture.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/text/shell_word.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::list_names;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;

// The unprivileged user a case runs as when the test runs as root, whom no
// mode binds.
constexpr uid_t kUnprivilegedUser = 65534;

// How a command ended: empty message when it went ahead.
struct CommandEnd {
  std::string message;
  ProviderErrorCode code = ProviderErrorCode::provider_unavailable;
  bool refused_by_planning = false;
};

template <typename Result>
CommandEnd end_of(const Result& result, bool planning) {
  if (result) return {};
  return {result.error().message, *result.error().code, planning};
}

// One way the file can be what no command may read: what the refusal says
// the entry is and what to do about it; a link is refused as a link.
struct UnreadableEntry {
  std::string name;
  std::function<void(const std::string& file)> make;
  std::function<void(const std::string& file)> mend;
  std::string what;  // follows the file's canonical path
  std::string way;
  ProviderErrorCode code;
  bool binds_permissions;
  // Whether planning a remove refuses it already: planning reads every file
  // remove withdraws, and refuses links there; a directory it measures as
  // one, and the apply refuses it when it comes to read it.
  bool refused_when_remove_is_planned;
};

std::vector<UnreadableEntry> unreadable_entries() {
  const auto set_aside = [](const std::string& file) { fs::remove_all(file); };
  const auto replace_by = [](std::function<void(const std::string&)> make) {
    return [make](const std::string& file) {
      fs::remove_all(file);
      make(file);
    };
  };
  constexpr auto kLink = ProviderErrorCode::unsupported_native_surface;
  constexpr auto kUnreadable = ProviderErrorCode::provider_unavailable;
  return {
      {"a directory", replace_by([](const std::string& file) { testing::write_file(file + "/inside", "mine\n"); }),
       set_aside, " is a directory", "move it aside", kUnreadable, false, false},
      {"a FIFO", replace_by([](const std::string& file) { testing::make_fifo(file); }), set_aside, " is a FIFO",
       "move it aside", kUnreadable, false, true},
      {"a file without read permission",
       [](const std::string& file) {
         if (!fs::exists(fs::symlink_status(file))) testing::write_file(file, "{}");
         ::chmod(file.c_str(), 0200);
       },
       [](const std::string& file) { ::chmod(file.c_str(), 0644); }, " cannot be read: permission denied",
       "make it readable or move it aside", kUnreadable, true, true},
      {"a dangling link",
       replace_by([](const std::string& file) { testing::make_link("/nonexistent/settings", file); }), set_aside, "",
       "", kLink, false, true},
      {"a link to a file",
       replace_by([](const std::string& file) {
         testing::write_file(file + ".real", "{}");
         testing::make_link(file + ".real", file);
       }),
       set_aside, "", "", kLink, false, true},
  };
}

// The start of the refusal of entry at file (shown canonical).
std::string refusal_start(const UnreadableEntry& entry, const std::string& file, const std::string& relative) {
  if (entry.code == ProviderErrorCode::unsupported_native_surface) {
    return "a backup captures content, and these owned paths are links rather than content: " + relative +
           ". Nothing has been changed. Replace them with what they point at, or move them out of the namespaces "
           "this provider owns. This line moves them out:\n  mv -- " +
           text::shell_word(file) + " " + text::shell_word(file + ".kept") + "\n";
  }
  return file + entry.what + "; no effect was made: " + entry.way + ":\n  mv -- " + text::shell_word(file) + " " +
         text::shell_word(file + ".kept") + "\n";
}

// Runs a maintenance command in this process.
CommandEnd run_maintenance_here(maintenance::MaintenanceCommand command) {
  return end_of(run_quietly_in_process(std::move(command)), false);
}

// Plans and applies an operation in this process, as the protocol's two
// withdrawing_commands do; the plan goes to plan_file.
CommandEnd plan_and_apply_here(const std::string& target, OperationKind operation, const std::string& plan_file) {
  PlanOperationRequest plan{.target = target,
                            .operation = operation,
                            .provider_release_digest = apply_testing::kRelease,
                            .operation_id = apply_testing::kOperationId,
                            .expires_at = "2099-01-01T00:00:00.000Z"};
  auto planned = wire::execute_protocol_command(ProtocolRequest{std::move(plan)});
  if (!planned) return end_of(planned, true);
  std::ofstream(plan_file, std::ios::binary) << json::to_compact_json(*planned->get("plan"));
  ApplyOperationRequest apply{.target = target,
                              .plan_path = plan_file,
                              .plan_digest = text_member(*planned, "plan_digest"),
                              .provider_release_digest = apply_testing::kRelease};
  return end_of(wire::execute_protocol_command(ProtocolRequest{std::move(apply)}), false);
}

// Runs command as the user who owns the target: in a child that gives up
// root first when root runs the test, so that file modes bind.
CommandEnd run_as_owner(bool drop_root, const std::function<CommandEnd()>& command) {
  if (!drop_root || ::geteuid() != 0) return command();
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return {"pipe failed", ProviderErrorCode::provider_unavailable, false};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedUser) != 0 || ::setuid(kUnprivilegedUser) != 0) ::_exit(2);
    const CommandEnd done = command();
    const std::string record = std::to_string(static_cast<int>(done.code)) + (done.refused_by_planning ? "p" : "a") +
                               done.message;
    const bool sent = ::write(channel[1], record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(channel[1]);
  std::string record;
  char buffer[4096];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    record.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {"the child ended with status " + std::to_string(status), ProviderErrorCode::provider_unavailable, false};
  }
  if (record.empty()) return {};
  const std::size_t stage = record.find_first_of("pa");
  return {record.substr(stage + 1), static_cast<ProviderErrorCode>(std::stoi(record.substr(0, stage))),
          record[stage] == 'p'};
}

// A withdrawing command and the state it runs over: remove over the
// installed setup, restore after the setup was removed (so the newest slot
// puts both files back where nothing is recorded).
struct WithdrawingCommand {
  std::string name;
  OperationKind operation;
  bool protocol;
  std::string typed;  // what follows the program on the printed line
};

std::vector<WithdrawingCommand> withdrawing_commands() {
  return {
      {"remove", OperationKind::remove, false, "remove"},
      {"restore", OperationKind::restore, false, "restore --backup slot-000000000002"},
      {"protocol remove", OperationKind::remove, true, ""},
      {"protocol restore", OperationKind::restore, true, ""},
  };
}

CommandEnd run_withdrawing(const WithdrawingCommand& command, const std::string& target, const std::string& plan_file) {
  if (command.protocol) return plan_and_apply_here(target, command.operation, plan_file);
  if (command.operation == OperationKind::remove) return run_maintenance_here(maintenance::RemoveCommand{target});
  // The slot the remove took: the setup as installed.
  return run_maintenance_here(maintenance::RestoreCommand{target, "slot-000000000002"});
}

// Runs the printed command through /bin/sh with the path of the program
// (a copy the command's user can reach) in place of its name; what it wrote
// when it failed.
CommandEnd run_printed_line(const std::string& program, const std::string& line) {
  const std::string name = kProviderId + " ";
  if (!line.starts_with(name)) return {"no command printed: " + line};
  const auto run = testing_support::run_printed_at(program, line.substr(name.size()));
  if (run.status == 0) return {};
  return {line + "\n" + run.out + run.err};
}

TEST(UnreadableTargetFile, RemoveAndRestoreRefuseItBeforeTheCaptureAndGoAheadOnceItIsMended) {
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  make_small_catalog(catalog);
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  // The user a case runs as may not reach the build tree.
  const std::string program = testing_support::copy_program_into(scratch.path());
  ASSERT_NE(program, "");
  const std::string work = scratch / "work";
  testing::make_dir(work, 0777);
  ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
  // A name a shell would split and unquote: the printed command works only
  // when the target is quoted in it.
  const std::string target = work + "/user's target";
  const std::string backups = target + "/" + kStateDir + "/backups";
  const std::string plan_file = work + "/plan.json";
  ::setenv(kCatalogVariable, catalog.c_str(), 1);

  for (const WithdrawingCommand& command : withdrawing_commands()) {
    for (const UnreadableEntry& entry : unreadable_entries()) {
      for (const std::string relative : {"settings.json", "VEXLOR.md"}) {
        SCOPED_TRACE(command.name + ", " + relative + " " + entry.name);
        fs::remove_all(target);
        fs::remove(plan_file);
        testing::make_dir(target);
        ASSERT_EQ(run_maintenance_here(maintenance::InstallCommand{target, "alpha"}).message, "");
        if (command.operation == OperationKind::restore) {
          ASSERT_EQ(run_maintenance_here(maintenance::RemoveCommand{target}).message, "");
        }
        const std::string file = target + "/" + relative;
        entry.make(file);
        if (entry.binds_permissions && ::geteuid() == 0) {
          for (const auto& inside : fs::recursive_directory_iterator(target)) {
            ASSERT_EQ(::lchown(inside.path().c_str(), kUnprivilegedUser, kUnprivilegedUser), 0) << inside.path();
          }
          ASSERT_EQ(::lchown(target.c_str(), kUnprivilegedUser, kUnprivilegedUser), 0);
        }
        const auto before = tree_of(target);
        const auto pool_before = tree_of(backups);
        const auto slots = list_names(backups);

        const CommandEnd refused =
            run_as_owner(entry.binds_permissions, [&] { return run_withdrawing(command, target, plan_file); });

        // Restore after remove has nothing recorded for planning to read.
        const bool by_planning = command.protocol && command.operation == OperationKind::remove &&
                                 entry.refused_when_remove_is_planned;
        const std::string shown = canonical_path(target) + "/" + relative;
        std::string want = refusal_start(entry, shown, relative);
        {
          if (!command.protocol) {
            want += "then run the same command again:\n  " + kProviderId + " " + command.typed + " --target '" + work +
                    "/user'\\''s target'";
          } else if (by_planning) {
            want += "then run the same command again";
          } else {
            want += "then plan the operation again and apply the new plan";
          }
        }
        EXPECT_EQ(refused.message, want);
        EXPECT_EQ(refused.code, entry.code) << refused.message;
        EXPECT_EQ(refused.refused_by_planning, by_planning) << refused.message;
        EXPECT_EQ(tree_of(target), before);
        EXPECT_EQ(tree_of(backups), pool_before);
        EXPECT_EQ(list_names(backups), slots);
        EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));

        // Put right, the same command goes ahead and captures one slot more.
        entry.mend(file);
        if (command.protocol) {
          EXPECT_EQ(run_as_owner(entry.binds_permissions, [&] { return run_withdrawing(command, target, plan_file); })
                        .message,
                    "");
        } else if (entry.code == ProviderErrorCode::provider_unavailable) {
          // The command is the last line, after its indent.
          const std::string line = refused.message.substr(refused.message.rfind("\n  ") + 3);
          EXPECT_EQ(run_as_owner(entry.binds_permissions, [&] { return run_printed_line(program, line); }).message, "");
        } else {
          EXPECT_EQ(run_withdrawing(command, target, plan_file).message, "");
        }
        EXPECT_EQ(list_names(backups).size(), slots.size() + 1);
      }
    }
  }
  ::unsetenv(kCatalogVariable);
}

}  // namespace
}  // namespace vss
