// A target file that a setup or a bundle write would refuse is refused
// before the backup capture, on the maintenance surface and the protocol's
// alike: no slot, no journal, the target as it was, and the next command
// goes ahead once the file is mended. A refusal that can only come after
// the journal names the recovery command in full, and that command works.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"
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

// A bundle writing what the catalog's alpha writes: settings and the
// instruction file.
const std::string kBundle =
    R"({"files":[{"path":"VEXLOR.md","data":"# A\n","owner":"skill.a"},)"
    R"({"path":"settings.json","data":"{\"model\":\"m\"}","owner":"skill.a"}]})";

std::string canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string text = resolved != nullptr ? resolved : path;
  std::free(resolved);
  return text;
}

// One broken form of a file the write reaches. refusal gives the start of
// the text for the file, and whether the program recorded writing it.
struct Form {
  std::string name;
  std::string path;
  std::function<void(const std::string& file)> make;
  std::function<std::string(const std::string& file, bool recorded)> refusal;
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
       [](const std::string& file, bool) { return "cannot read instruction surface " + file + ": "; }},
  };
}

// A command through the program: what it does to a target holding the
// person's files before it runs, and how it is run again.
struct Command {
  std::string name;
  bool after_install;  // runs over alpha installed by `install`
  // Runs the command; gives the refusal text, empty when it succeeded.
  std::function<std::string(const std::string& target, const std::string& work, bool expect_success)> run;
};

std::string maintenance_refusal(const testing_support::ProgramRun& run) {
  const std::string prefix = kProviderId + ": provider_unavailable: ";
  if (run.status == 0) return "";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.err.starts_with(prefix) && run.err.ends_with("\n")) << run.err;
  return run.err.starts_with(prefix) ? run.err.substr(prefix.size(), run.err.size() - prefix.size() - 1) : run.err;
}

std::vector<Command> commands(const std::string& catalog) {
  const auto maintenance = [catalog](std::vector<std::string> words) {
    return [catalog, words](const std::string& target, const std::string&, bool expect_success) {
      std::vector<std::string> args = words;
      args.insert(args.end(), {"--target", target});
      const auto run = run_with_catalog(args, catalog);
      if (expect_success) EXPECT_EQ(run.status, 0) << run.err;
      return maintenance_refusal(run);
    };
  };
  const auto protocol_install = [](const std::string& target, const std::string& work, bool expect_success) {
    const auto bundle = apply_testing::make_bundle(work, "bundle", kBundle);
    const auto plan = apply_testing::plan_operation(
        apply_testing::plan_arguments(target, "install", apply_testing::bundle_options(bundle)), work + "/plan.json");
    const auto run =
        testing_support::run_program(apply_testing::apply_arguments(target, plan, apply_testing::bundle_options(bundle)));
    const json::Value reply = reply_of(run);
    if (expect_success) EXPECT_EQ(text_member(reply, "state"), "verified") << run.out << run.err;
    if (text_member(reply, "state") == "verified") return std::string();
    EXPECT_EQ(text_member(reply, "reason"), "provider_unavailable") << run.out;
    return text_member(reply, "detail");
  };
  return {
      {"install", false, maintenance({"install", "alpha"})},
      {"select", true, maintenance({"select", "beta"})},
      {"reinstall", true, maintenance({"reinstall"})},
      {"protocol install of a bundle", false, protocol_install},
  };
}

TEST(RefusalBeforeCapture, ABrokenFileIsRefusedBeforeTheCaptureAndTheMendedTargetTakesTheCommand) {
  testing::TempDir scratch;
  const std::string catalog = scratch / "catalog";
  make_small_catalog(catalog);
  const std::string work = scratch / "work";
  testing::make_dir(work);
  for (const Command& command : commands(catalog)) {
    for (const Form& form : broken_forms()) {
      SCOPED_TRACE(command.name + ", " + form.name);
      const std::string target = scratch / "target";
      fs::remove_all(target);
      testing::make_dir(target);
      add_user_files(target);
      const std::string canonical_target = canonical(target);
      bool recorded = false;
      if (command.after_install) {
        ASSERT_EQ(run_with_catalog({"install", "alpha", "--target", target}, catalog).status, 0);
        recorded = true;  // alpha writes both files
      }
      form.make(target + "/" + form.path);
      const auto before = tree_of(target);
      const auto slots = list_names(target + "/" + kStateDir + "/backups");

      const std::string refused = command.run(target, work, false);
      const std::string said = form.refusal(canonical_target + "/" + form.path, recorded);
      EXPECT_TRUE(refused.starts_with(said)) << refused << "\nwanted the start\n" << said;
      EXPECT_TRUE(refused.ends_with(kNoEffect)) << refused;
      EXPECT_EQ(tree_of(target), before);
      EXPECT_EQ(list_names(target + "/" + kStateDir + "/backups"), slots);
      EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));

      // Mended, the same command goes ahead and captures one slot more.
      if (form.path == "VEXLOR.md") {
        write_bytes(target + "/VEXLOR.md", "# mine\n");
      } else {
        write_bytes(target + "/settings.json", R"({"user":1})");
      }
      EXPECT_EQ(command.run(target, work, true), "");
      EXPECT_EQ(list_names(target + "/" + kStateDir + "/backups").size(), slots.size() + 1);
    }
  }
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

  const auto run = testing_support::run_program_at("/bin/sh", {"-c", std::string("'" VSS_PROGRAM "' ") + command});
  ASSERT_EQ(run.status, 0) << command << "\n" << run.out << run.err;
  const json::Value reply = reply_of(run);
  EXPECT_EQ(text_member(reply, "state"), "verified") << run.out;
  EXPECT_EQ(tree_of(target), before);
  EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
  EXPECT_EQ(run_with_catalog({"install", "alpha", "--target", target}, catalog).status, 0);
}

}  // namespace
}  // namespace vss
