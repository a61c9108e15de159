// Rollback on prefixes laid out by apply-operation of software plans (the
// program built with the test pins): `software` and `rollback` read what
// the installs recorded, launch runs the version rolled back to, and a
// rollback interrupted after recording its switch holds the prefix until
// the next rollback finishes it; then software plans apply again.
#include <gtest/gtest.h>

#include <string>

#include "software_fixture.hpp"
#include "software_prefix_fixture.hpp"
#include "support/launch_report.hpp"

namespace vss {
namespace {

using namespace software_testing;

// 2.1.296 installed, updated to 2.1.288 and back: both trees receipted,
// 2.1.296 exposed.
void install_both(SoftwareScratch& scratch) {
  scratch.apply(scratch.plan("software_install", "install_1"), {"--software-artifact", artifact_of(kCurrent)});
  scratch.apply(scratch.plan("software_update", "update_1", kPrevious), {"--software-artifact", artifact_of(kPrevious)});
  scratch.apply(scratch.plan("software_update", "update_2", kCurrent), {"--software-artifact", artifact_of(kCurrent)});
}

TEST(RollbackAfterSoftwareApply, SoftwareReportsTheAppliedTreesAndLaunchRunsTheVersionRolledBackTo) {
  SoftwareScratch scratch;
  install_both(scratch);
  const std::string prefix = scratch.prefix();
  EXPECT_EQ(run_test_pins({"software", "--prefix", prefix}).out,
            "vexlor under " + prefix + ":\n\n    2.1.288\n  * 2.1.296\n\n  " + prefix +
                "/bin/vexlor runs 2.1.296\n\n  Change it with:  rollback --to <version> --prefix " + prefix + "\n");
  EXPECT_EQ(launched(scratch), "vexlor 2.1.296\n");

  const auto run = run_test_pins({"rollback", "--to", kPrevious, "--prefix", prefix});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, prefix + "/bin/vexlor now runs 2.1.288.\n  it ran 2.1.296 before this, and that tree is still here\n");
  EXPECT_EQ(launched(scratch), "vexlor 2.1.288\n");
  EXPECT_EQ(scratch.sql("SELECT kind, version FROM records ORDER BY version;"), "receipt|2.1.288\nreceipt|2.1.296\n");
}

TEST(RollbackAfterSoftwareApply, AnInterruptedRollbackHoldsThePrefixUntilTheNextOneFinishesIt) {
  std::uint64_t calls = 0;
  {
    SoftwareScratch clean;
    install_both(clean);
    ASSERT_EQ(testing_support::rollback_in_child(clean.prefix(), kPrevious, std::nullopt, &calls), 0);
  }
  SoftwareScratch scratch;
  install_both(scratch);
  // Three quarters in, the switch of bin is under way.
  ASSERT_EQ(testing_support::rollback_in_child(scratch.prefix(), kPrevious, calls * 3 / 4), 86);

  const SoftwarePlan held = scratch.plan("software_remove", "remove_held", kCurrent);
  const auto refused = run_test_pins(scratch.apply_arguments(held, {}));
  EXPECT_NE(refused.out.find(R"("reason":"recovery_required")"), std::string::npos) << refused.out << refused.err;
  EXPECT_TRUE(std::filesystem::is_directory(scratch.at(kCurrent)));

  const auto finished = run_test_pins({"rollback", "--to", kPrevious, "--prefix", scratch.prefix()});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out.substr(0, finished.out.find('\n')), scratch.prefix() + "/bin/vexlor now runs 2.1.288.");
  EXPECT_EQ(launched(scratch), "vexlor 2.1.288\n");

  const SoftwarePlan remove = scratch.plan("software_remove", "remove_1", kCurrent);
  EXPECT_EQ(scratch.apply(remove), R"({"state":"verified","recovered":[],"operation":"software_remove",)"
                                   R"("command":"vexlor","version":"2.1.296","removed":true,"plan_digest":")" +
                                       remove.digest + "\"}\n");
  EXPECT_FALSE(std::filesystem::exists(scratch.at(kCurrent)));
  EXPECT_EQ(launched(scratch), "vexlor 2.1.288\n");
  EXPECT_EQ(scratch.sql("SELECT kind, version FROM records ORDER BY version;"), "receipt|2.1.288\n");
}

}  // namespace
}  // namespace vss
