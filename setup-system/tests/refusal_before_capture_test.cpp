// A target file that a setup or a bundle write would refuse is refused
// before the backup capture, on the maintenance surface and the protocol's
// alike: no slot, no journal, the target as it was, and the next command
// goes ahead once the file is mended. A refusal that can only come after
// the journal names the recovery command in full, and that command works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "maintenance_fixture.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using apply_testing::kStateDir;
using apply_testing::list_names;
using apply_testing::reply_of;
using apply_testing::text_member;
using apply_testing::tree_of;
using namespace maintenance_testing;

const std::string kNoEffect = "; no effect was made";

// How a refusal of a file that cannot be read ends: with the maintenance
// command as typed (typed is what follows the program's name), or, on the
// protocol (typed empty), with a new plan.
std::string way_out(const std::string& typed, const std::string& target) {
  if (typed.empty()) return "then plan the operation again and apply the new plan";
  return "then run the same command again:\n  " + kProviderId + " " + typed + " --target " + target;
}

// A bundle writing what the catalog's alpha writes: settings and the
// instruction file.
const std::string kBundle =
    R"({"files":[{"path":"VEXLOR.md","data":"# A\n","owner":"skill.a"},)"
    R"({"path":"settings.json","data":"{\"model\":\"m\"}","owner":"skill.a"}]})";

// One broken form of a file the write reaches. refusal gives the start of
// the text for the file, and whether the program recorded writing it; the
// text ends with kNoEffect, or with the way out when the file cannot be read.
struct Form {
  std::string name;
  std::string path;
  std::function<void(const std::string& file)> make;
  std::function<std::string(const std::string& file, bool recorded)> refusal;
  bool unreadable = false;
};

void write_bytes(const std::string& file, const std::string& bytes) {
  fs::remove_all(file);
  testing::write_file(file, bytes);
}

std::vector<Form> broken_forms() {
  const auto settings = [](std::string name, std::string bytes) {
    return Form{"settings.json " + name, "settings.json",
                [bytes](const std::string& file) { write_bytes(file, bytes); },
                [](const std::string& file, bool recorded) {
                  return recorded ? file + " does not parse as a JSON object; refused rather than removing it whole"
                                  : file + " does not parse as JSON; refused rather than overwriting it whole";
                }};
  };
  return {
      settings("empty", ""),
      settings("with a byte order mark", "\xEF\xBB\xBF{\"model\":\"x\"}"),
      settings("with a comment", "{\"model\":\"x\"} // mine"),
      settings("with a trailing comma", "{\"model\":\"x\",}"),
      settings("with 1e400", "{\"model\":1e400}"),
      settings("with a lone surrogate", "{\"model\":\"\\ud800\"}"),
      {"VEXLOR.md not UTF-8", "VEXLOR.md", [](const std::string& file) { write_bytes(file, "# mine \xFF\n"); },
       [](const std::string& file, bool) {
         return "cannot read instruction surface " + file + ": invalid UTF-8 at byte 7";
       }},
      {"VEXLOR.md with ambiguous markers", "VEXLOR.md",
       [](const std::string& file) { write_bytes(file, "# mine\n:::begin-zotrel\n"); },
       [](const std::string& file, bool) { return "instruction surface " + file + " has ambiguous markers"; }},
      {"VEXLOR.md unreadable", "VEXLOR.md",
       [](const std::string& file) {
         fs::remove_all(file);
         testing::make_dir(file);
       },
       [](const std::string& file, bool) { return file + " is a directory; no effect was made: move it aside:\n  mv -- "; },
       true},
  };
}

// The refusal's text, empty when the command succeeded; every refusal here
// carries provider_unavailable.
template <typename Result>
std::string refusal_message(const Result& result) {
  if (result) return "";
  EXPECT_EQ(result.error().code, ProviderErrorCode::provider_unavailable) << result.error().message;
  return result.error().message;
}

// Runs a maintenance command in this process: its refusal, empty when it
// went ahead.
std::string run_maintenance(maintenance::MaintenanceCommand command) {
  return refusal_message(run_quietly_in_process(std::move(command)));
}

// Plans and applies an operation (with a bundle, for an install) in this
// process, as the protocol's two commands do.
std::string plan_and_apply_in_process(const std::string& target, OperationKind operation,
                                      const std::optional<BundleReference>& bundle, const std::string& plan_file) {
  PlanOperationRequest plan{.target = target,
                            .operation = operation,
                            .provider_release_digest = apply_testing::kRelease,
                            .operation_id = apply_testing::kOperationId,
                            .expires_at = "2099-01-01T00:00:00.000Z",
                            .bundle = bundle};
  auto planned = wire::execute_protocol_command(ProtocolRequest{std::move(plan)});
  if (!planned) return refusal_message(planned);
  std::ofstream(plan_file, std::ios::binary) << json::to_compact_json(*planned->get("plan"));
  ApplyOperationRequest apply{.target = target,
                              .plan_path = plan_file,
                              .plan_digest = text_member(*planned, "plan_digest"),
                              .provider_release_digest = apply_testing::kRelease,
                              .bundle = bundle};
  return refusal_message(wire::execute_protocol_command(ProtocolRequest{std::move(apply)}));
}

std::string install_bundle(const std::string& target, const BundleReference& bundle, const std::string& plan_file) {
  return plan_and_apply_in_process(target, OperationKind::install, bundle, plan_file);
}

// A command over a target holding the person's files, and whether it runs
// over alpha installed by `install`.
struct CaptureCommand {
  std::string name;
  std::string typed;
  bool after_install;
  std::function<std::string(const std::string& target)> run;
};

std::vector<CaptureCommand> capture_commands(const BundleReference& bundle, const std::string& plan_file) {
  return {
      {"install", "install alpha", false,
       [](const std::string& target) { return run_maintenance(maintenance::InstallCommand{target, "alpha"}); }},
      {"select", "select beta", true,
       [](const std::string& target) { return run_maintenance(maintenance::SelectCommand{target, "beta"}); }},
      {"reinstall", "reinstall", true,
       [](const std::string& target) { return run_maintenance(maintenance::ReinstallCommand{target}); }},
      {"protocol install of a bundle", "", false,
       [bundle, plan_file](const std::string& target) { return install_bundle(target, bundle, plan_file); }},
  };
}

TEST(RefusalBeforeCapture, ABrokenFileIsRefusedBeforeTheCaptureAndTheMendedTargetTakesTheCommand) {
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  make_small_catalog(catalog);
  const auto claim = apply_testing::make_bundle(scratch.path(), "bundle", kBundle);
  const BundleReference bundle{claim.path, claim.format, claim.bundle_digest, claim.artifact_digest,
                               std::stoull(claim.size)};
  ::setenv(kCatalogVariable, catalog.c_str(), 1);

  const std::string target = scratch / "target";
  for (const CaptureCommand& command : capture_commands(bundle, scratch / "plan.json")) {
    for (const Form& form : broken_forms()) {
      SCOPED_TRACE(command.name + ", " + form.name);
      fs::remove_all(target);
      testing::make_dir(target);
      add_user_files(target);
      if (command.after_install) {
        ASSERT_EQ(run_maintenance(maintenance::InstallCommand{target, "alpha"}), "");
      }
      form.make(target + "/" + form.path);
      const auto before = tree_of(target);
      const auto slots = list_names(target + "/" + kStateDir + "/backups");

      const std::string refused = command.run(target);
      // alpha recorded writing both files, and a ledger entry for settings.
      const std::string said = form.refusal(canonical_path(target) + "/" + form.path, command.after_install);
      EXPECT_TRUE(refused.starts_with(said)) << refused << "\nwanted the start\n" << said;
      const std::string ending = form.unreadable ? way_out(command.typed, target) : kNoEffect;
      EXPECT_TRUE(refused.ends_with(ending)) << refused << "\nwanted the end\n" << ending;
      EXPECT_EQ(tree_of(target), before);
      EXPECT_EQ(list_names(target + "/" + kStateDir + "/backups"), slots);
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));

      // Mended, the same command goes ahead and captures one slot more.
      write_bytes(target + "/" + form.path, form.path == "VEXLOR.md" ? "# mine\n" : R"({"user":1})");
      EXPECT_EQ(command.run(target), "");
      EXPECT_EQ(list_names(target + "/" + kStateDir + "/backups").size(), slots.size() + 1);
    }
  }
  ::unsetenv(kCatalogVariable);
}

// What a withdrawing command does with a broken file: remove reads every
// file whose recorded keys it takes out, and the instruction file it cuts
// back; restore puts the JSON files back whole but carries the instruction
// file's region; reset removes both whole and reads neither.
enum class Reads { json_and_instruction, instruction, nothing };

struct Withdrawal {
  std::string name;
  std::string typed;
  Reads reads;
  std::function<std::string(const std::string& target)> run;
};

std::vector<Withdrawal> withdrawals(const std::string& plan_file) {
  const auto protocol = [plan_file](OperationKind operation) {
    return [plan_file, operation](const std::string& target) {
      return plan_and_apply_in_process(target, operation, std::nullopt, plan_file);
    };
  };
  return {
      {"remove", "remove", Reads::json_and_instruction,
       [](const std::string& target) { return run_maintenance(maintenance::RemoveCommand{target}); }},
      {"protocol remove", "", Reads::json_and_instruction, protocol(OperationKind::remove)},
      {"restore", "restore", Reads::instruction,
       [](const std::string& target) { return run_maintenance(maintenance::RestoreCommand{target, std::nullopt}); }},
      {"protocol restore", "", Reads::instruction, protocol(OperationKind::restore)},
      {"protocol reset", "", Reads::nothing, protocol(OperationKind::reset)},
  };
}

TEST(RefusalBeforeCapture, AWithdrawalRefusesABrokenFileItReadsBeforeTheCaptureAndReplacesOneItDoesNot) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  make_small_catalog(catalog);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);

  const std::string target = scratch / "target";
  const std::string backups = target + "/" + kStateDir + "/backups";
  for (const Withdrawal& command : withdrawals(scratch / "plan.json")) {
    for (const Form& form : broken_forms()) {
      SCOPED_TRACE(command.name + ", " + form.name);
      fs::remove_all(target);
      testing::make_dir(target);
      add_user_files(target);
      ASSERT_EQ(run_maintenance(maintenance::InstallCommand{target, "alpha"}), "");
      form.make(target + "/" + form.path);
      const auto before = tree_of(target);
      const auto slots = list_names(backups);

      const bool read = command.reads == Reads::json_and_instruction ||
                        (command.reads == Reads::instruction && form.path == "VEXLOR.md");
      const std::string refused = command.run(target);
      if (!read) {
        // Replaced whole: the command goes on, one slot the richer.
        EXPECT_EQ(refused, "");
        EXPECT_EQ(list_names(backups).size(), slots.size() + 1);
        EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
        continue;
      }
      const std::string said = form.refusal(canonical_path(target) + "/" + form.path, true);
      EXPECT_TRUE(refused.starts_with(said)) << refused << "\nwanted the start\n" << said;
      const std::string ending = form.unreadable ? way_out(command.typed, target) : kNoEffect;
      EXPECT_TRUE(refused.ends_with(ending)) << refused << "\nwanted the end\n" << ending;
      EXPECT_EQ(tree_of(target), before);
      EXPECT_EQ(list_names(backups), slots);
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));

      write_bytes(target + "/" + form.path, form.path == "VEXLOR.md" ? "# mine\n" : R"({"user":1,"model":"m"})");
      EXPECT_EQ(command.run(target), "");
      EXPECT_EQ(list_names(backups).size(), slots.size() + 1);
    }
  }
  ::unsetenv(kCatalogVariable);
}

// The first refusal of `install alpha` that comes once the journal is
// published: a rename fails at the OS seam, the earliest one after the
// publication that the count reaches.
std::string refusal_after_journal(const std::string& target, const std::string& saved) {
  for (std::uint64_t nth = 1; nth <= 64; ++nth) {
    fs::remove_all(target);
    fs::copy(saved, target, fs::copy_options::recursive);
    std::string message;
    {
      os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .nth = nth});
      auto done = maintenance::execute_maintenance_command(maintenance::InstallCommand{target, "alpha"});
      if (done) return "";
      message = done.error().message;
    }
    if (message.find("stopped after its journal was published") != std::string::npos) return message;
  }
  return "";
}

TEST(RefusalBeforeCapture, ARefusalAfterTheJournalNamesTheRecoveryCommandThatRestoresTheTarget) {
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  make_small_catalog(catalog);
  // A name a shell would split and unquote, so the command is typed as it
  // stands only when the target is quoted in it.
  const std::string target = scratch / "user's target";
  const std::string saved = scratch / "saved";
  testing::make_dir(saved);
  add_user_files(saved);
  const auto before = tree_of(saved);
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  const std::string message = refusal_after_journal(target, saved);
  ::unsetenv(kCatalogVariable);
  ASSERT_FALSE(message.empty()) << "no rename after the journal failed the install";

  const std::string command = "recover-operation --target '" + scratch / "user'\\''s target" + "' --json";
  ASSERT_TRUE(message.ends_with("run " + command + " to resolve it")) << message << "\nwanted the command\n" << command;
  EXPECT_TRUE(fs::exists(target + "/" + kStateDir + "/journal.json"));

  // The person edits the files between the refusal and the recovery.
  const std::map<std::string, std::string> edits = {
      {"settings.json", R"({"user":1,"apiKeyHelper":"my-important-new-setting"})"},
      {"VEXLOR.md", "# my own words\n"},
  };
  for (const auto& [path, bytes] : edits) write_bytes(target + "/" + path, bytes);
  const std::string backups = target + "/" + kStateDir + "/backups";
  const auto slots = list_names(backups);

  // A full disk at any write before recovery changes anything refuses it
  // with its cause, the target and the journal as they were; the same
  // command then goes ahead.
  const std::string failed_at = scratch / "failed";
  fs::copy(target, failed_at, fs::copy_options::recursive);
  const auto edited = tree_of(target);
  int full = 0;
  for (std::uint64_t nth = 1; nth <= 400; ++nth) {
    fs::remove_all(target);
    fs::copy(failed_at, target, fs::copy_options::recursive);
    std::string refused;
    {
      os::ScopedFault fault(os::FaultPlan{.call = os::Call::write, .nth = nth, .error = ENOSPC});
      auto recovered = wire::execute_protocol_command(ProtocolRequest{RecoverOperationRequest{target}});
      if (recovered) break;
      refused = recovered.error().message;
    }
    if (!refused.ends_with("the journal was preserved: run the same recover-operation again once that is resolved")) {
      continue;
    }
    ++full;
    EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;
    EXPECT_EQ(tree_of(target), edited) << refused;
    EXPECT_TRUE(fs::exists(target + "/" + kStateDir + "/journal.json")) << refused;
  }
  EXPECT_GT(full, 0) << "no write failed before recovery changed the target";
  fs::remove_all(target);
  fs::copy(failed_at, target, fs::copy_options::recursive);

  const auto run = testing_support::run_program_at("/bin/sh", {"-c", std::string("'" VSS_PROGRAM "' ") + command});
  ASSERT_EQ(run.status, 0) << command << "\n" << run.out << run.err;
  const json::Value reply = reply_of(run);
  EXPECT_EQ(text_member(reply, "state"), "verified") << run.out;
  EXPECT_EQ(tree_of(target), before);
  EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
  // The edits are in the one new slot the reply names, byte for byte.
  const std::string captured = text_member(reply, "backup_ref");
  auto now = list_names(backups);
  ASSERT_EQ(now.size(), slots.size() + 1) << run.out;
  EXPECT_TRUE(std::ranges::find(slots, captured) == slots.end() && std::ranges::find(now, captured) != now.end())
      << run.out;
  for (const auto& [path, bytes] : edits) {
    EXPECT_EQ(apply_testing::read_text(backups + "/" + captured + "/payload/" + path), bytes) << path;
  }
  // Restoring that slot gives the edits back.
  EXPECT_EQ(run_maintenance(maintenance::RestoreCommand{target, captured}), "");
  for (const auto& [path, bytes] : edits) EXPECT_EQ(apply_testing::read_text(target + "/" + path), bytes) << path;
  ::setenv(kCatalogVariable, catalog.c_str(), 1);
  EXPECT_EQ(run_maintenance(maintenance::InstallCommand{target, "alpha"}), "");
  ::unsetenv(kCatalogVariable);
}

}  // namespace
}  // namespace vss
