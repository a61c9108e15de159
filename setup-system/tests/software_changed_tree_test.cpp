// A prefix changed by hand, through the program: 2.1.296 installed, then
// updated to 2.1.288, then one hand change. Launch's advice is followed:
// removing the changed version is refused before anything is written and
// names the way; installing (or updating to) that version again keeps the
// changed bytes aside where the reply says, byte for byte, and launch runs
// the pinned bytes; then the removal goes through. No operation stays
// active at any point.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "setup_core/store/store_errors.hpp"
#include "software_fixture.hpp"
#include "support/launch_report.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using testing::mode_of;
using testing::read_file;

constexpr char kOwnScript[] = "#!/bin/sh\necho MINE\n";
constexpr char kEdit[] = "echo EDITED\n";

std::string active_operations(const SoftwareScratch& scratch) {
  return scratch.sql("SELECT count(*) FROM operations WHERE active=1;");
}

// What a changed object must be found as beneath the kept-aside directory.
struct KeptObject {
  std::string path;                   // relative to the kept-aside directory
  std::optional<std::string> bytes;   // a file's bytes; none: must not exist
  std::optional<std::string> link;    // a link's target
  int mode = -1;                      // when not -1
};

struct HandChange {
  std::string name;
  std::string version;    // the changed version, installed again
  std::string operation;  // what is applied to install it again
  std::function<void(const SoftwareScratch&)> change;
  std::function<std::vector<KeptObject>(const SoftwareScratch&)> kept;
  bool tree_kept;  // the version tree is kept aside (else only bin entries)
  bool bin_kept;   // the bin entries are kept aside
};

std::vector<HandChange> hand_changes() {
  const std::string exposed = kPrevious;
  const std::string other = kCurrent;
  const auto executable = [](const SoftwareScratch& s, const std::string& version) {
    return s.at(version + "/package/vexlor");
  };
  return {
      {"an edit in the exposed executable", exposed, "software_update",
       [=](const SoftwareScratch& s) { std::ofstream(executable(s, exposed), std::ios::app) << kEdit; },
       [=](const SoftwareScratch& s) {
         return std::vector<KeptObject>{
             {exposed + "/package/vexlor", read_file(executable(s, exposed)), std::nullopt, 0755},
             {"bin/vexlor", std::nullopt, executable(s, exposed)}};
       },
       true, true},
      {"the exposed executable deleted", exposed, "software_update",
       [=](const SoftwareScratch& s) { fs::remove(executable(s, exposed)); },
       [=](const SoftwareScratch&) {
         return std::vector<KeptObject>{{exposed + "/package/vexlor", std::nullopt},
                                        {exposed + "/package", std::nullopt, std::nullopt, 0755}};
       },
       true, true},
      {"a file added to the exposed tree", exposed, "software_install",
       [=](const SoftwareScratch& s) { testing::write_file(s.at(exposed + "/package/notes.txt"), "mine\n"); },
       [=](const SoftwareScratch&) {
         return std::vector<KeptObject>{{exposed + "/package/notes.txt", "mine\n", std::nullopt, 0644}};
       },
       true, false},
      {"chmod 644 on the exposed executable", exposed, "software_update",
       [=](const SoftwareScratch& s) { ::chmod(executable(s, exposed).c_str(), 0644); },
       [=](const SoftwareScratch& s) {
         return std::vector<KeptObject>{
             {exposed + "/package/vexlor", read_file(executable(s, exposed)), std::nullopt, 0644}};
       },
       true, false},
      {"bin/vexlor replaced by a script of one's own", exposed, "software_update",
       [](const SoftwareScratch& s) {
         fs::remove(s.at("bin/vexlor"));
         testing::write_file(s.at("bin/vexlor"), kOwnScript, 0755);
       },
       [](const SoftwareScratch& s) {
         return std::vector<KeptObject>{{"bin/vexlor", kOwnScript, std::nullopt, 0755},
                                        {"bin/.vexlor.version", read_file(s.at("bin/.vexlor.version"))}};
       },
       false, true},
      {"bin/vexlor replaced by a folder of one's own", exposed, "software_update",
       [](const SoftwareScratch& s) {
         fs::remove(s.at("bin/vexlor"));
         testing::make_dir(s.at("bin/vexlor"));
         testing::write_file(s.at("bin/vexlor/notes.txt"), "mine\n", 0644);
       },
       [](const SoftwareScratch&) {
         return std::vector<KeptObject>{{"bin/vexlor/notes.txt", "mine\n", std::nullopt, 0644}};
       },
       false, true},
      {"bin/vexlor pointed at the other version's tree", exposed, "software_install",
       [=](const SoftwareScratch& s) {
         fs::remove(s.at("bin/vexlor"));
         testing::make_link(executable(s, other), s.at("bin/vexlor"));
       },
       [=](const SoftwareScratch& s) {
         return std::vector<KeptObject>{{"bin/vexlor", std::nullopt, executable(s, other)}};
       },
       false, true},
      {"an edit in the tree that is not exposed", other, "software_install",
       [=](const SoftwareScratch& s) { std::ofstream(executable(s, other), std::ios::app) << kEdit; },
       [=](const SoftwareScratch& s) {
         return std::vector<KeptObject>{
             {other + "/package/vexlor", read_file(executable(s, other)), std::nullopt, 0755}};
       },
       true, false},
  };
}

void expect_kept(const std::string& kept, const KeptObject& object, const std::string& label) {
  const std::string path = kept + "/" + object.path;
  if (object.link) {
    ASSERT_TRUE(fs::is_symlink(path)) << label << ": " << path;
    EXPECT_EQ(fs::read_symlink(path).string(), *object.link) << label;
  } else if (object.bytes) {
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << label << ": " << path;
    EXPECT_EQ(read_file(path), *object.bytes) << label << ": " << path;
  } else if (object.mode == -1) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << label << ": " << path;
  }
  if (object.mode != -1) {
    EXPECT_EQ(mode_of(path), object.mode) << label << ": " << path;
  }
}

TEST(ChangedSoftwareTree, ReinstallingKeepsTheChangedBytesAsideAndPutsThePinnedBytesBack) {
  for (const HandChange& c : hand_changes()) {
    SCOPED_TRACE(c.name);
    SoftwareScratch scratch;
    scratch.apply(scratch.plan("software_install", "install_1", kCurrent),
                  {"--software-artifact", artifact_of(kCurrent)});
    scratch.apply(scratch.plan("software_update", "update_1", kPrevious),
                  {"--software-artifact", artifact_of(kPrevious)});
    ASSERT_EQ(launched(scratch), "vexlor " + kPrevious + "\n");
    c.change(scratch);
    // Taken before the installation moves anything.
    const std::vector<KeptObject> expected = c.kept(scratch);

    // The removal is refused before anything is written, naming the way.
    const SoftwarePlan refused_removal = scratch.plan("software_remove", "remove_early", c.version);
    const auto before_refusal = prefix_tree(scratch.prefix(), false);
    const std::string refusal = scratch.apply(refused_removal);
    EXPECT_NE(refusal.find(R"("reason":"recovery_required")"), std::string::npos) << refusal;
    // Only bin/vexlor changed: the refusal names it and the command that
    // moves it out; the reinstall below is the other way, and works too.
    const std::string way = c.tree_kept ? "Run software_install of " + c.version +
                                              " again, which keeps the changed bytes aside and puts the pinned "
                                              "bytes back, then software_remove."
                                        : scratch.prefix() + "/bin/vexlor is ";
    EXPECT_NE(refusal.find(way), std::string::npos) << refusal;
    EXPECT_EQ(prefix_tree(scratch.prefix(), false), before_refusal);
    EXPECT_EQ(scratch.sql("SELECT count(*) FROM operations WHERE id='remove_early';"), "0\n");
    EXPECT_EQ(active_operations(scratch), "0\n");

    const SoftwarePlan reinstall = scratch.plan(c.operation, "again_1", c.version);
    const std::string reply = scratch.apply(reinstall, {"--software-artifact", artifact_of(c.version)});
    EXPECT_NE(reply.find(R"("state":"verified")"), std::string::npos) << reply;
    const std::string kept_name = only_name_starting(scratch.prefix(), ".kept-vexlor-");
    ASSERT_FALSE(kept_name.empty());
    const std::string kept = scratch.at(kept_name);
    EXPECT_NE(reply.find(R"("files":2,"kept_aside":")" + kept + R"(","plan_digest")"), std::string::npos) << reply;
    for (const KeptObject& object : expected) expect_kept(kept, object, c.name);
    EXPECT_EQ(fs::exists(kept + "/" + c.version), c.tree_kept);
    EXPECT_EQ(fs::exists(kept + "/bin"), c.bin_kept);
    EXPECT_EQ(launched(scratch), "vexlor " + c.version + "\n");
    EXPECT_EQ(mode_of(scratch.at(c.version + "/package/vexlor")), 0755);
    EXPECT_EQ(active_operations(scratch), "0\n");
    EXPECT_EQ(only_name_starting(scratch.prefix(), ".incoming-"), "");
    EXPECT_EQ(only_name_starting(scratch.prefix(), ".replaced-"), "");
    // The finished request answers the same from its records.
    EXPECT_EQ(scratch.apply(reinstall, {"--software-artifact", artifact_of(c.version)}), reply);

    // Planning passes the kept directory by; the removal now goes through
    // and leaves the kept bytes where they are.
    const SoftwarePlan removal = scratch.plan("software_remove", "remove_1", c.version);
    const std::string removed = scratch.apply(removal);
    EXPECT_NE(removed.find(R"("removed":true)"), std::string::npos) << removed;
    EXPECT_FALSE(fs::exists(scratch.at(c.version)));
    for (const KeptObject& object : expected) expect_kept(kept, object, c.name + ", after the removal");
    EXPECT_EQ(active_operations(scratch), "0\n");
    EXPECT_EQ(scratch.sql("PRAGMA integrity_check;"), "ok\n");
  }
}

// rollback to a changed tree is refused before the switch is recorded, with
// the same way named; after the reinstall the rollback back works.
TEST(ChangedSoftwareTree, RollbackToAChangedTreeNamesTheReinstall) {
  SoftwareScratch scratch;
  scratch.apply(scratch.plan("software_install", "install_1", kCurrent), {"--software-artifact", artifact_of(kCurrent)});
  scratch.apply(scratch.plan("software_update", "update_1", kPrevious),
                {"--software-artifact", artifact_of(kPrevious)});
  std::ofstream(scratch.at(kCurrent + "/package/vexlor"), std::ios::app) << kEdit;
  const auto before = prefix_tree(scratch.prefix(), true);
  const auto run = run_test_pins({"rollback", "--to", kCurrent, "--prefix", scratch.prefix()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vexlor-setup-system: recovery_required: " + kCurrent + " under " + scratch.prefix() +
                         " is not what software_install recorded (its tree or the command in bin was changed); no "
                         "effect was made. Run software_install of " +
                         kCurrent +
                         " again, which keeps the changed bytes aside and puts the pinned bytes back; that also "
                         "exposes it, as the rollback would.\n");
  EXPECT_EQ(prefix_tree(scratch.prefix(), true), before);
  EXPECT_EQ(launched(scratch), "vexlor " + kPrevious + "\n");

  scratch.apply(scratch.plan("software_install", "again_1", kCurrent), {"--software-artifact", artifact_of(kCurrent)});
  EXPECT_EQ(launched(scratch), "vexlor " + kCurrent + "\n");
  const auto back = run_test_pins({"rollback", "--to", kPrevious, "--prefix", scratch.prefix()});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(launched(scratch), "vexlor " + kPrevious + "\n");
  EXPECT_EQ(active_operations(scratch), "0\n");
}

// A version folder placed by hand, without a receipt, with or without
// `bin`: rollback to it names the install; the install keeps it aside whole
// where the reply says and puts the pinned bytes under its name; launch runs
// them and `software` lists what was kept.
TEST(ChangedSoftwareTree, AVersionFolderPlacedByHandIsKeptAsideByTheInstall) {
  constexpr char kMine[] = "#!/bin/sh\necho mine\n";
  for (const bool with_bin : {false, true}) {
    SCOPED_TRACE(with_bin ? "with bin" : "without bin");
    SoftwareScratch scratch;
    testing::make_dir(scratch.at(kCurrent + "/package"));
    testing::write_file(scratch.at(kCurrent + "/package/vexlor"), kMine, 0755);
    if (with_bin) testing::make_dir(scratch.at("bin"));
    // rollback names the install that puts it right.
    const auto rollback = run_test_pins({"rollback", "--to", kCurrent, "--prefix", scratch.prefix()});
    EXPECT_EQ(rollback.status, 1);
    EXPECT_EQ(rollback.err, "vexlor-setup-system: recovery_required: " + std::string(store::kSoftwareStoreMessage) +
                                "; " + kCurrent + " under " + scratch.prefix() +
                                " was not placed by software_install (it has no receipt); no effect was made. Run "
                                "software_install with --software-version " +
                                kCurrent +
                                ", which keeps that folder aside and puts the pinned bytes in its place; that also "
                                "exposes it, as the rollback would.\n");
    const std::string reply = scratch.apply(scratch.plan("software_install", "install_1", kCurrent),
                                            {"--software-artifact", artifact_of(kCurrent)});
    EXPECT_NE(reply.find(R"("state":"verified")"), std::string::npos) << reply;
    const std::string kept_name = only_name_starting(scratch.prefix(), ".kept-vexlor-");
    ASSERT_FALSE(kept_name.empty());
    const std::string kept = scratch.at(kept_name);
    EXPECT_NE(reply.find(R"("kept_aside":")" + kept + R"(")"), std::string::npos) << reply;
    EXPECT_EQ(read_file(kept + "/" + kCurrent + "/package/vexlor"), kMine);
    EXPECT_EQ(launched(scratch), "vexlor " + kCurrent + "\n");
    EXPECT_EQ(active_operations(scratch), "0\n");
    const std::string report = run_test_pins({"software", "--prefix", scratch.prefix()}).out;
    EXPECT_NE(report.find("\n    " + kept + "\n"), std::string::npos) << report;
  }
}

// `bin` a regular file: launch names it and the line that moves it aside;
// the install is refused naming it with that line, after which a new plan
// goes through, launch runs the pinned bytes and the file is kept.
TEST(ChangedSoftwareTree, ABinThatIsAFileIsNamedAndTheAdviceWorks) {
  SoftwareScratch scratch;
  testing::make_dir(scratch.prefix());
  testing::write_file(scratch.at("bin"), "mine\n", 0644);
  EXPECT_NE(launched(scratch).find("run software_install first, after moving " + scratch.at("bin") +
                                   ", which is a file and not a folder, aside (it stays in the prefix): mkdir -p "),
            std::string::npos)
      << launched(scratch);
  const SoftwarePlan plan = scratch.plan("software_install", "install_1", kCurrent);
  const std::string refused = scratch.apply(plan, {"--software-artifact", artifact_of(kCurrent)});
  EXPECT_NE(refused.find(scratch.at("bin") + " is a file where this prefix holds a folder of its own; nothing was "
                                             "written. Move it aside (it stays in the prefix), after which this "
                                             "operation, planned again, goes on: mkdir -p "),
            std::string::npos)
      << refused;
  EXPECT_EQ(active_operations(scratch), "0\n");
  const std::string line = printed_way_out(refused);
  ASSERT_EQ(testing_support::run_program_at("/bin/sh", {"-c", line}).status, 0) << line;
  const std::string reply = scratch.apply(scratch.plan("software_install", "install_2", kCurrent),
                                          {"--software-artifact", artifact_of(kCurrent)});
  EXPECT_NE(reply.find(R"("state":"verified")"), std::string::npos) << reply;
  EXPECT_EQ(launched(scratch), "vexlor " + kCurrent + "\n");
  const std::string kept = only_name_starting(scratch.prefix(), ".kept-vexlor-");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(read_file(scratch.at(kept + "/bin")), "mine\n");
}

// 2.1.288 and 2.1.296 installed, 2.1.296 exposed, bin/vexlor replaced by a
// wrapper of one's own: the version that is not exposed is removed whatever
// `bin` holds, and the wrapper stays as it was.
TEST(ChangedSoftwareTree, RemovingAVersionThatIsNotExposedDoesNotDependOnBin) {
  SoftwareScratch scratch;
  scratch.apply(scratch.plan("software_install", "install_1", kPrevious),
                {"--software-artifact", artifact_of(kPrevious)});
  scratch.apply(scratch.plan("software_install", "install_2", kCurrent), {"--software-artifact", artifact_of(kCurrent)});
  fs::remove(scratch.at("bin/vexlor"));
  testing::write_file(scratch.at("bin/vexlor"), kOwnScript, 0755);
  const std::string removed = scratch.apply(scratch.plan("software_remove", "remove_1", kPrevious));
  EXPECT_NE(removed.find(R"("removed":true)"), std::string::npos) << removed;
  EXPECT_FALSE(fs::exists(scratch.at(kPrevious)));
  EXPECT_EQ(read_file(scratch.at("bin/vexlor")), kOwnScript);
  EXPECT_EQ(testing_support::run_program_at(scratch.at(kCurrent + "/package/vexlor"), {}).out,
            "vexlor " + kCurrent + "\n");
  EXPECT_EQ(active_operations(scratch), "0\n");
}

}  // namespace
}  // namespace vss
