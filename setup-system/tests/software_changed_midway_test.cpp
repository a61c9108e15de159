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
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing_support::kOlderVersion;
using testing_support::run_program;
using testing_support::SoftwarePrefix;
using software_testing::printed_way_out;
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
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    os::arm_fault(os::FaultPlan{.call = call, .nth = 1, .action = os::FaultAction::run_hook, .hook = std::move(hook)});
    const bool done =
        maintenance::execute_maintenance_command(maintenance::RollbackCommand{prefix, version}).has_value();
    _exit(done ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  s.apply(s.plan("software_install", "install", kCurrent), {"--software-artifact", artifact_of(kCurrent)});
  s.apply(s.plan("software_update", "update", kPrevious), {"--software-artifact", artifact_of(kPrevious)});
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

}  // namespace
}  // namespace vss
