// A person changes bin/vexlor while a rollback or a removal is under way
// (after its first change, before its end): the next run still finishes it,
// or refuses naming what stands there and a command that moves it out, after
// which the same run finishes. No record is left that refuses every run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "run_program.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/rollback.hpp"
#include "setup_core/software/store/switch_record.hpp"
#include "software_crash_support.hpp"
#include "software_prefix_fixture.hpp"
#include "support/launch_report.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing_support::kOlderVersion;
using testing_support::run_program;
using testing_support::SoftwarePrefix;
using software_testing::only_name_starting;
using software_testing::printed_way_out;
using software_testing::SoftwareScratch;
using Layout = SoftwarePrefix::Layout;

constexpr char kMyScript[] = "#!/bin/sh\necho MINE\n";

void put_my_file_at_command(const std::string& prefix) {
  fs::remove(prefix + "/bin/vexlor");
  testing::write_file(prefix + "/bin/vexlor", kMyScript, 0755);
}

// Where the user's file is found in a kept-aside folder of the prefix.
bool kept_mine(const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(prefix)) {
    const std::string kept = entry.path().string() + "/bin/vexlor";
    if (entry.path().filename().string().starts_with(".kept-vexlor-") && fs::is_regular_file(kept) &&
        testing::read_file(kept) == kMyScript) {
      return true;
    }
  }
  return false;
}

// The rollback to `version` in a child that runs `hook` at the first call
// of `call`: the child's exit status (0 finished, 1 refused).
int rollback_with_hook(const std::string& prefix, const std::string& version, os::Call call,
                       std::function<void()> hook) {
  return software_crash_testing::rollback_in_child(
      prefix, version, os::FaultPlan{.call = call, .nth = 1, .action = os::FaultAction::run_hook, .hook = std::move(hook)},
      true);
}

// Refused naming bin/vexlor with nothing pending or pending only what the
// printed command lets the next rollback finish; that command works through
// /bin/sh, and the next rollback then finishes with the user's file kept.
void expect_named_then_finished(const SoftwarePrefix& p, const std::string& label) {
  const auto refused = run_program({"rollback", "--to", kOlderVersion, "--prefix", p.prefix()});
  EXPECT_EQ(refused.status, 1) << label << ": " << refused.out;
  EXPECT_NE(refused.err.find(p.prefix() + "/bin/vexlor "), std::string::npos) << label << ": " << refused.err;
  const std::string way_out = printed_way_out(refused.err);
  ASSERT_NE(way_out, "") << label << ": " << refused.err;
  const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
  ASSERT_EQ(moved.status, 0) << label << ": " << way_out << ": " << moved.err;
  const auto finished = run_program({"rollback", "--to", kOlderVersion, "--prefix", p.prefix()});
  EXPECT_EQ(finished.status, 0) << label << ": " << finished.err;
  EXPECT_EQ(p.exposed(), kOlderVersion) << label;
  EXPECT_FALSE(p.has_pending_work()) << label;
  EXPECT_TRUE(kept_mine(p.prefix())) << label << ": the user's file is not kept in the prefix";
}

// The rollback's switch recorded, then the process gone before the switch
// began; the person puts a file of their own at bin/vexlor. The next
// rollback meets it as a new one would: refused before any change, naming
// it, with nothing left pending.
TEST(ChangedWhileUnderWay, ARollbackRecordedBeforeItsSwitchBeganMeetsBinAsANewOne) {
  SoftwarePrefix p(Layout::two);
  {
    auto root = software::open_directory_path(p.prefix());
    ASSERT_TRUE(root);
    auto receipt = software::load_receipt(root->get(), "vexlor", kOlderVersion);
    ASSERT_TRUE(receipt && *receipt);
    auto predecessor = software::snapshot_exposure(p.prefix(), "vexlor", (*receipt)->member);
    ASSERT_TRUE(predecessor) << predecessor.error().message;
    auto digest = software::digest_receipt(**receipt);
    ASSERT_TRUE(digest);
    auto held = software::open_directory_path(p.prefix());
    ASSERT_TRUE(held);
    software::RollbackTarget target{p.prefix(), "vexlor", kOlderVersion, (*receipt)->member, *digest,
                                    std::move(*predecessor), std::move(*held)};
    ASSERT_TRUE(software::put_switch_record(root->get(), software::switch_record_key("vexlor"),
                                            software::switch_record_of(target)));
  }
  put_my_file_at_command(p.prefix());
  const auto refused = run_program({"rollback", "--to", kOlderVersion, "--prefix", p.prefix()});
  EXPECT_NE(refused.err.find("no effect was made"), std::string::npos) << refused.err;
  EXPECT_FALSE(p.has_pending_work()) << "the record that would refuse every run is still there";
  EXPECT_EQ(testing::read_file(p.path("bin/vexlor")), kMyScript);
  expect_named_then_finished(p, "recorded, not begun");
}

// The switch has written its incoming entries when the person puts a file
// of their own at bin/vexlor: nothing of theirs is written over; the
// refusal names it, and once it is moved out the same rollback finishes.
TEST(ChangedWhileUnderWay, ARollbackWhoseSwitchBeganWritesNothingOverAndFinishesOnceItIsMovedOut) {
  SoftwarePrefix p(Layout::two);
  // The switch makes its incoming link after its preparation is recorded.
  ASSERT_EQ(rollback_with_hook(p.prefix(), kOlderVersion, os::Call::symlink,
                               [prefix = p.prefix()] { put_my_file_at_command(prefix); }),
            1);
  EXPECT_EQ(testing::read_file(p.path("bin/vexlor")), kMyScript);
  EXPECT_TRUE(p.has_pending_work());
  expect_named_then_finished(p, "switch begun");
}

// The switch has renamed its link over bin/vexlor and the process is gone
// before the other two renames; the person then puts a file of their own at
// bin/vexlor. The next rollback names it and writes nothing over it; once
// it is moved out, the link is made again and the rollback finishes.
TEST(ChangedWhileUnderWay, ARollbackWhoseLinkWasInPlaceMeetsAFileInItsPlace) {
  SoftwarePrefix p(Layout::two);
  ASSERT_EQ(rollback_with_hook(p.prefix(), kOlderVersion, os::Call::rename,
                               [prefix = p.prefix()] {
                                 // The first rename of the switch, the
                                 // link's, is about to run: let it, then end.
                                 os::arm_fault(os::FaultPlan{.call = os::Call::rename,
                                                             .nth = 1,
                                                             .action = os::FaultAction::run_hook,
                                                             .hook = [prefix] {
                                                               put_my_file_at_command(prefix);
                                                               _exit(testing_support::kFaultExit);
                                                             }});
                               }),
            testing_support::kFaultExit);
  EXPECT_EQ(testing::read_file(p.path("bin/vexlor")), kMyScript);
  EXPECT_TRUE(p.has_pending_work());
  expect_named_then_finished(p, "link renamed, then replaced");
}

// 2.1.296 installed, then updated to 2.1.288, which bin/vexlor runs.
void install_then_update(software_testing::SoftwareScratch& s) {
  using namespace software_crash_testing;
  s.apply(s.plan("software_install", "install", kCurrent), {"--software-artifact", artifact_of(kCurrent)});
  s.apply(s.plan("software_update", "update", kPrevious), {"--software-artifact", artifact_of(kPrevious)});
}

std::string& watched_prefix() {
  static std::string prefix;
  return prefix;
}

// Runs at each removal of a name until the removal's tree is found under
// its quarantine name, then puts the user's file at bin/vexlor.
os::FaultPlan watch_for_quarantine() {
  return os::FaultPlan{.call = os::Call::unlink, .nth = 1, .action = os::FaultAction::run_hook, .hook = [] {
                         for (const auto& entry : fs::directory_iterator(watched_prefix())) {
                           if (entry.path().filename().string().starts_with(".removing-vexlor-")) {
                             put_my_file_at_command(watched_prefix());
                             return;
                           }
                         }
                         os::arm_fault(watch_for_quarantine());
                       }};
}

// Removal of the exposed version: once its tree has moved to its quarantine
// name the person puts a file of their own at bin/vexlor. The removal
// finishes; the file stays where it was put and the two files that named
// the version go.
TEST(ChangedWhileUnderWay, ARemovalWhoseTreeMovedLeavesWhatWasPutInBinAndFinishes) {
  using namespace software_crash_testing;
  const TestPinsDescriptor descriptor;
  SoftwareScratch s;
  install_then_update(s);
  const Request remove{s.plan("software_remove", "remove", kPrevious), {}};
  watched_prefix() = s.prefix();
  const int ended = apply_software_in_child(descriptor.get(), s, remove, watch_for_quarantine());
  // Ended here or not, the same apply then finishes it.
  if (ended != testing_support::kCompleted) {
    EXPECT_EQ(ended, 1);
    const auto again = run_test_pins(s.apply_arguments(remove.plan, {}));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
  }
  EXPECT_EQ(testing::read_file(s.at("bin/vexlor")), kMyScript);
  EXPECT_FALSE(fs::exists(s.at("bin/.vexlor.version")));
  EXPECT_FALSE(fs::exists(s.at("bin/.vexlor.manifest.json")));
  EXPECT_FALSE(fs::exists(s.at(kPrevious)));
  EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n");
  EXPECT_EQ(s.sql("SELECT kind, version FROM records ORDER BY version;"), "receipt|2.1.296\n");
}


// Ends the process at the first reading of a link once the request is
// admitted: the removal reads bin/vexlor again before its first record.
os::FaultPlan exit_once_admitted(const SoftwareScratch& s) {
  return os::FaultPlan{.call = os::Call::readlink, .nth = 1, .action = os::FaultAction::run_hook, .hook = [&s] {
                         if (s.sql("SELECT count(*) FROM operations WHERE active=1;") == "1\n") {
                           _exit(testing_support::kFaultExit);
                         }
                         os::arm_fault(exit_once_admitted(s));
                       }};
}

// A removal admitted, then the process gone before its first change; the
// person then puts a file of their own at bin/vexlor by hand. The same plan
// applied again names bin/vexlor and what to do, and withdraws the removal,
// which changed nothing; or the same plan with --cancel withdraws it. Either
// way nothing is left pending, and once the file is moved out a new plan
// removes the version with the file kept in the prefix.
TEST(ChangedWhileUnderWay, ARemovalAdmittedThenStoppedMeetsWhatWasPutInBinAndIsWithdrawn) {
  using namespace software_crash_testing;
  const TestPinsDescriptor descriptor;
  for (const bool cancel : {false, true}) {
    const std::string label = cancel ? "--cancel" : "applied again";
    SoftwareScratch s;
    install_then_update(s);
    const Request remove{s.plan("software_remove", "remove", kPrevious), {}};
    ASSERT_EQ(apply_software_in_child(descriptor.get(), s, remove, exit_once_admitted(s)),
              testing_support::kFaultExit);
    ASSERT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "1\n");
    ASSERT_EQ(s.sql("SELECT count(*) FROM records WHERE kind='removal';"), "0\n");
    put_my_file_at_command(s.prefix());

    const auto run = run_test_pins(s.apply_arguments(remove.plan, cancel ? Args{"--cancel"} : Args{}));
    const std::string text = run.out + run.err;
    EXPECT_EQ(run.status, 0) << text;
    if (cancel) {
      EXPECT_NE(text.find("\"state\":\"cancelled\""), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\"state\":\"refused\""), std::string::npos) << text;
      EXPECT_NE(text.find(s.prefix() + "/bin/vexlor is a file"), std::string::npos) << text;
      EXPECT_NE(text.find("was withdrawn and changed nothing"), std::string::npos) << text;
    }
    EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n") << label << ": " << text;
    EXPECT_EQ(testing::read_file(s.at("bin/vexlor")), kMyScript) << label;
    EXPECT_TRUE(fs::exists(s.at(kPrevious))) << label;

    // A new plan's admission names the file and the command that moves it.
    const auto planned = s.try_plan("software_remove", "remove_again", kPrevious);
    ASSERT_TRUE(std::holds_alternative<SoftwarePlan>(planned)) << label;
    const SoftwarePlan& again = std::get<SoftwarePlan>(planned);
    const auto refused = run_test_pins(s.apply_arguments(again, {}));
    const std::string refusal = refused.out + refused.err;
    const std::string way_out = printed_way_out(cancel ? refusal : text);
    ASSERT_NE(way_out, "") << label << ": " << refusal;
    const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
    ASSERT_EQ(moved.status, 0) << label << ": " << way_out << ": " << moved.err;
    s.apply(s.plan("software_remove", "remove_moved", kPrevious), {});
    EXPECT_FALSE(fs::exists(s.at(kPrevious))) << label;
    EXPECT_FALSE(fs::exists(s.at("bin/vexlor"))) << label;
    EXPECT_TRUE(kept_mine(s.prefix())) << label << ": the user's file is not kept in the prefix";
  }
}

// A removal stopped once its record is written, before its tree moves;
// the person then changes a file in that tree. The same plan applied again
// moves nothing, names the reinstall that keeps the changed bytes aside, and
// withdraws the removal; done as printed, the reinstall and a new removal
// finish, with the changed bytes kept in the prefix.
TEST(ChangedWhileUnderWay, ARemovalStoppedBeforeItsTreeMovedMeetsAnEditOfThatTreeAndIsWithdrawn) {
  using namespace software_crash_testing;
  const TestPinsDescriptor descriptor;
  SoftwareScratch s;
  install_then_update(s);
  const Request remove{s.plan("software_remove", "remove", kPrevious), {}};
  // The tree's move to its quarantine name is the removal's first rename.
  ASSERT_EQ(apply_software_in_child(descriptor.get(), s, remove, exit_at(os::Call::rename, 1)),
            testing_support::kFaultExit);
  ASSERT_EQ(s.sql("SELECT count(*) FROM records WHERE kind='removal';"), "1\n");
  const std::string edited = s.at(kPrevious + "/package/vexlor");
  ASSERT_TRUE(fs::exists(edited));
  const std::string mine = testing::read_file(edited) + "\necho my patch\n";
  testing::write_file(edited, mine, 0755);

  const auto refused = run_test_pins(s.apply_arguments(remove.plan, {}));
  const std::string text = refused.out + refused.err;
  EXPECT_NE(text.find("\"state\":\"refused\""), std::string::npos) << text;
  EXPECT_NE(text.find(kPrevious + " under " + s.prefix() + " is not what software_install recorded"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Run software_install of " + kPrevious + " again, which keeps the changed bytes aside and "
                      "puts the pinned bytes back, then software_remove; the software operation remove was "
                      "withdrawn and changed nothing"),
            std::string::npos)
      << text;
  EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n") << text;
  EXPECT_EQ(s.sql("SELECT count(*) FROM records WHERE kind='removal';"), "0\n") << text;
  EXPECT_EQ(testing::read_file(edited), mine);

  s.apply(s.plan("software_install", "reinstall", kPrevious), {"--software-artifact", artifact_of(kPrevious)});
  const std::string kept = only_name_starting(s.prefix(), ".kept-vexlor-");
  ASSERT_FALSE(kept.empty());
  const std::string removed = s.apply(s.plan("software_remove", "remove_again", kPrevious), {});
  EXPECT_NE(removed.find(R"("removed":true)"), std::string::npos) << removed;
  EXPECT_FALSE(fs::exists(s.at(kPrevious)));
  EXPECT_EQ(testing::read_file(s.at(kept + "/" + kPrevious + "/package/vexlor")), mine);
  EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n");
}


// An installation stopped once the switch of bin to its new tree has
// recorded its preparation (at the switch's first link); the person then
// edits that tree, or takes it away. bin may already lead there, so there is
// no going back: the same apply names the tree and the line that moves it
// aside, and once it is aside (or gone) puts the version in place anew from
// the artifact and finishes the switch, the person's bytes kept.
TEST(ChangedWhileUnderWay, AnInstallWhoseSwitchBeganPutsItsTakenTreeInPlaceAnew) {
  using namespace software_crash_testing;
  const TestPinsDescriptor descriptor;
  for (const bool edit : {true, false}) {
    const std::string label = edit ? "tree edited" : "tree taken away";
    SoftwareScratch s;
    testing::make_dir(s.prefix());
    const Request install{s.plan("software_install", "install", kCurrent), {artifact_of(kCurrent)}};
    ASSERT_EQ(apply_software_in_child(descriptor.get(), s, install, exit_at(os::Call::symlink, 1)),
              testing_support::kFaultExit)
        << label;
    ASSERT_EQ(s.sql("SELECT count(*) FROM records WHERE kind='preparation';"), "1\n") << label;
    const std::string executable = s.at(kCurrent + "/package/vexlor");
    const std::string mine = testing::read_file(executable) + "echo MY PATCH\n";
    Args artifacts{"--software-artifact", artifact_of(kCurrent)};
    if (edit) {
      testing::write_file(executable, mine, 0755);
      const auto refused = run_test_pins(s.apply_arguments(install.plan, artifacts));
      const std::string text = refused.out + refused.err;
      EXPECT_NE(text.find(s.at(kCurrent) + " was changed after this installation put it in place once the switch "
                                           "of bin to it had begun"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("puts " + kCurrent + " in place anew and finishes the switch"), std::string::npos) << text;
      const std::string way_out = printed_way_out(text);
      ASSERT_NE(way_out, "") << text;
      const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
      ASSERT_EQ(moved.status, 0) << way_out << ": " << moved.err;
    } else {
      fs::remove_all(s.at(kCurrent));
    }
    const auto finished = run_test_pins(s.apply_arguments(install.plan, artifacts));
    EXPECT_EQ(finished.status, 0) << label << ": " << finished.err;
    EXPECT_EQ(finished.out.find("\"state\":\"refused\""), std::string::npos) << label << ": " << finished.out;
    EXPECT_EQ(launched(s), "vexlor " + kCurrent + "\n") << label;
    EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n") << label;
    EXPECT_EQ(s.sql("SELECT kind FROM records;"), "receipt\n") << label;
    if (edit) {
      const std::string kept = only_name_starting(s.prefix(), ".kept-vexlor-");
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(testing::read_file(s.at(kept + "/" + kCurrent + "/package/vexlor")), mine);
    }
  }
}

// Runs at each sync until the installation's tree has taken the version's
// name (the sync of the prefix right after that rename), then puts the
// user's file at bin/vexlor: before the switch of bin records its
// preparation.
os::FaultPlan watch_for_promotion(const std::string& tree) {
  return os::FaultPlan{.call = os::Call::fsync, .nth = 1, .action = os::FaultAction::run_hook, .hook = [tree] {
                         if (fs::exists(tree)) {
                           put_my_file_at_command(fs::path(tree).parent_path().string());
                           return;
                         }
                         os::arm_fault(watch_for_promotion(tree));
                       }};
}

// The person puts a file of their own at bin/vexlor once an installation's
// tree is in place and before its switch of bin begins. Nothing of theirs
// is written over: the run names it with the line that moves it out of bin,
// after which the same apply finishes.
TEST(ChangedWhileUnderWay, AnInstallBeforeItsSwitchMeetsAFilePutAtTheCommand) {
  using namespace software_crash_testing;
  const TestPinsDescriptor descriptor;
  SoftwareScratch s;
  testing::make_dir(s.prefix());
  const Request install{s.plan("software_install", "install", kCurrent), {artifact_of(kCurrent)}};
  EXPECT_EQ(apply_software_in_child(descriptor.get(), s, install, watch_for_promotion(s.at(kCurrent))), 1);
  EXPECT_EQ(testing::read_file(s.at("bin/vexlor")), kMyScript);
  const Args artifacts{"--software-artifact", artifact_of(kCurrent)};
  const auto refused = run_test_pins(s.apply_arguments(install.plan, artifacts));
  const std::string text = refused.out + refused.err;
  EXPECT_NE(text.find(s.prefix() + "/bin/vexlor was changed while the switch of bin was under way, and was not "
                                   "written over"),
            std::string::npos)
      << text;
  EXPECT_EQ(testing::read_file(s.at("bin/vexlor")), kMyScript);
  const std::string way_out = printed_way_out(text);
  ASSERT_NE(way_out, "") << text;
  const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
  ASSERT_EQ(moved.status, 0) << way_out << ": " << moved.err;
  const auto finished = run_test_pins(s.apply_arguments(install.plan, artifacts));
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(launched(s), "vexlor " + kCurrent + "\n");
  EXPECT_TRUE(kept_mine(s.prefix())) << "the user's file is not kept in the prefix";
}

// A rollback stopped once its switch has recorded its preparation; the
// person then edits the tree it switches to, or deletes its program (which
// no one can put back by hand). What the switch writes was sealed when it
// prepared, so the next rollback finishes it, and names the change with the
// reinstall that puts the pinned bytes back.
TEST(ChangedWhileUnderWay, ARollbackWhoseSwitchBeganFinishesOverAChangedTreeAndNamesIt) {
  struct Case {
    std::string name;
    bool deleted;
    std::string said;  // after the program's path
  };
  const Case cases[] = {
      {"edited", false, " holds other bytes than recorded since it was installed"},
      {"its program deleted", true, " was removed (a file the record holds) since it was installed"},
  };
  for (const Case& c : cases) {
    SoftwarePrefix p(Layout::two);
    const std::string executable = p.path(std::string(kOlderVersion) + "/package/vexlor");
    const std::string mine = testing::read_file(executable) + "echo MY PATCH\n";
    ASSERT_EQ(rollback_with_hook(p.prefix(), kOlderVersion, os::Call::symlink,
                                 [&] {
                                   if (c.deleted) {
                                     fs::remove(executable);
                                   } else {
                                     testing::write_file(executable, mine, 0755);
                                   }
                                   _exit(testing_support::kFaultExit);
                                 }),
              testing_support::kFaultExit)
        << c.name;
    EXPECT_TRUE(p.has_pending_work()) << c.name;
    const auto finished = run_program({"rollback", "--to", kOlderVersion, "--prefix", p.prefix()});
    EXPECT_EQ(finished.status, 0) << c.name << ": " << finished.err;
    EXPECT_NE(finished.out.find(executable + c.said), std::string::npos) << c.name << ": " << finished.out << finished.err;
    EXPECT_NE(finished.out.find("Running software_install of " + std::string(kOlderVersion) + " again"),
              std::string::npos)
        << c.name << ": " << finished.out;
    EXPECT_EQ(p.exposed(), kOlderVersion) << c.name;
    EXPECT_FALSE(p.has_pending_work()) << c.name;
    if (c.deleted) {
      EXPECT_FALSE(fs::exists(executable)) << c.name;
    } else {
      EXPECT_EQ(testing::read_file(executable), mine) << c.name;
    }
  }
}

// An update stopped before its switch prepared, or once it had; the person
// then renames bin, and makes a folder of their own there or not. The same
// apply names bin and where the folder that stood there went, writes
// nothing, and once the printed line has put that folder back (what stood
// at bin kept aside) finishes.
TEST(ChangedWhileUnderWay, AnUpdateMeetsBinRenamedAndGoesOnOnceItIsBack) {
  using namespace software_crash_testing;
  const TestPinsDescriptor descriptor;
  struct Case {
    const char* label;
    os::Call call;
    int nth;
    bool new_bin;
  };
  for (const Case& c : {Case{"before the switch, bin renamed", os::Call::rename, 2, false},
                        Case{"switch prepared, another bin made", os::Call::symlink, 1, true}}) {
    SoftwareScratch s;
    install_then_update(s);
    const Request update{s.plan("software_update", "back", kCurrent), {artifact_of(kCurrent)}};
    ASSERT_EQ(apply_software_in_child(descriptor.get(), s, update, exit_at(c.call, c.nth)),
              testing_support::kFaultExit)
        << c.label;
    fs::rename(s.at("bin"), s.prefix() + "/bin.mine");
    if (c.new_bin) testing::write_file(s.at("bin/notes.txt"), "mine\n", 0644);
    const Args artifacts{"--software-artifact", artifact_of(kCurrent)};
    const auto refused = run_test_pins(s.apply_arguments(update.plan, artifacts));
    const std::string text = refused.out + refused.err;
    EXPECT_NE(text.find(s.prefix() + (c.new_bin ? "/bin is another folder than the one" : "/bin is gone since")),
              std::string::npos)
        << c.label << ": " << text;
    EXPECT_NE(text.find("that folder is now " + s.prefix() + "/bin.mine"), std::string::npos) << c.label << ": " << text;
    const std::string way_out = printed_way_out(text);
    ASSERT_NE(way_out, "") << c.label << ": " << text;
    const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
    ASSERT_EQ(moved.status, 0) << c.label << ": " << way_out << ": " << moved.err;
    const auto finished = run_test_pins(s.apply_arguments(update.plan, artifacts));
    EXPECT_EQ(finished.status, 0) << c.label << ": " << finished.err;
    EXPECT_EQ(finished.out.find("\"state\":\"refused\""), std::string::npos) << c.label << ": " << finished.out;
    EXPECT_EQ(launched(s), "vexlor " + kCurrent + "\n") << c.label;
    EXPECT_EQ(s.sql("SELECT count(*) FROM operations WHERE active=1;"), "0\n") << c.label;
    if (c.new_bin) {
      const std::string kept = only_name_starting(s.prefix(), ".kept-vexlor-");
      ASSERT_FALSE(kept.empty()) << c.label;
      EXPECT_EQ(testing::read_file(s.at(kept + "/bin/notes.txt")), "mine\n") << c.label;
    }
  }
}

}  // namespace
}  // namespace vss
