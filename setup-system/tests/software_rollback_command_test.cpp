// The maintenance commands `software` and `rollback` through the program:
// their report and success lines, their refusals on standard error with
// status 1, an interrupted rollback finished by the next one, and the
// program `launch` runs after a rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/kept_aside.hpp"
#include "setup_core/store/store_errors.hpp"
#include "software_prefix_fixture.hpp"
#include "support/crash_sample.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing_support::kOlderVersion;
using testing_support::run_program;
using testing_support::SoftwarePrefix;
using Layout = SoftwarePrefix::Layout;
using Args = std::vector<std::string>;

std::string error_line(const std::string& code, const std::string& message) {
  return "vexlor-setup-system: " + code + ": " + message + "\n";
}

std::string recorded_switch_line(const std::string& prefix, const std::string& version) {
  return error_line("recovery_required", std::string(store::kSoftwareStoreMessage) + "; " + prefix +
                                             " records an unfinished rollback of vexlor to " + version +
                                             ", which only rollback --to " + version + " finishes");
}

testing_support::ProgramRun rollback(const SoftwarePrefix& p, const std::string& to) {
  return run_program({"rollback", "--to", to, "--prefix", p.prefix()});
}

void expect_refused(const testing_support::ProgramRun& run, const std::string& err, const std::string& label) {
  EXPECT_EQ(run.status, 1) << label;
  EXPECT_EQ(run.out, "") << label;
  EXPECT_EQ(run.err, err) << label;
}

void expect_rolled_back(const testing_support::ProgramRun& run, const SoftwarePrefix& p, const std::string& to,
                        const std::string& before, const std::string& label) {
  std::string out = p.prefix() + "/bin/vexlor now runs " + to + ".\n";
  if (before != to) out += "  it ran " + before + " before this, and that tree is still here\n";
  EXPECT_EQ(run.status, 0) << label << ": " << run.err;
  EXPECT_EQ(run.out, out) << label;
  EXPECT_EQ(run.err, "") << label;
  EXPECT_EQ(p.exposed(), to) << label;
  EXPECT_FALSE(p.has_pending_work()) << label;
}

TEST(SoftwareReport, EachLayoutPrintsItsLinesAndExitsZero) {
  struct Case {
    std::string label;
    Layout layout;
    bool unexpose = false;
  };
  const std::vector<Case> cases = {
      {"missing prefix", Layout::missing},
      {"empty prefix", Layout::empty},
      {"one version", Layout::one},
      {"two versions, one exposed", Layout::two},
      {"two versions, nothing exposed", Layout::two, true},
  };
  for (const Case& c : cases) {
    SoftwarePrefix p(c.layout);
    const std::string& prefix = p.prefix();
    if (c.unexpose) std::filesystem::remove_all(p.path("bin"));
    std::string expected;
    if (c.layout == Layout::missing || c.layout == Layout::empty) {
      expected = "No version of vexlor is installed under " + prefix + ".\n";
    } else if (c.layout == Layout::one) {
      expected = "vexlor under " + prefix + ":\n\n  * 2.1.296\n\n  " + prefix + "/bin/vexlor runs 2.1.296\n";
    } else if (!c.unexpose) {
      expected = "vexlor under " + prefix + ":\n\n    2.1.288\n  * 2.1.296\n\n  " + prefix +
                 "/bin/vexlor runs 2.1.296\n\n  Change it with:  rollback --to <version> --prefix " + prefix + "\n";
    } else {
      expected = "vexlor under " + prefix + ":\n\n    2.1.288\n    2.1.296\n\n  Nothing is exposed: " + prefix +
                 "/bin/vexlor names no installed version.\n\n  Change it with:  rollback --to <version> --prefix " +
                 prefix + "\n";
    }
    auto run = run_program({"software", "--prefix", prefix});
    EXPECT_EQ(run.status, 0) << c.label;
    EXPECT_EQ(run.out, expected) << c.label;
    EXPECT_EQ(run.err, "") << c.label;
    EXPECT_EQ(std::filesystem::exists(p.path(".kelvo-software")), c.layout == Layout::one || c.layout == Layout::two)
        << c.label << ": software writes nothing";
  }
}

TEST(RollbackCommand, PointsTheCommandBackAndForthAndAtTheExposedVersionPrintsOneLine) {
  SoftwarePrefix p(Layout::two);
  expect_rolled_back(rollback(p, kOlderVersion), p, kOlderVersion, "2.1.296", "back to the older version");
  auto report = run_program({"software", "--prefix", p.prefix()});
  EXPECT_EQ(report.out, "vexlor under " + p.prefix() + ":\n\n  * 2.1.288\n    2.1.296\n\n  " + p.prefix() +
                            "/bin/vexlor runs 2.1.288\n\n  Change it with:  rollback --to <version> --prefix " +
                            p.prefix() + "\n");
  expect_rolled_back(rollback(p, kOlderVersion), p, kOlderVersion, kOlderVersion, "to the exposed version");
  expect_rolled_back(rollback(p, "2.1.296"), p, "2.1.296", kOlderVersion, "forward again");
  EXPECT_TRUE(std::filesystem::exists(p.path("2.1.288/package/vexlor"))) << "no tree is removed";
}

TEST(RollbackCommand, RefusalsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::string label;
    Layout layout;
    Args extra;  // after --prefix <prefix>
    std::string err;  // with {P} for the prefix
  };
  const std::vector<Case> cases = {
      {"no --to, two versions", Layout::two, {},
       error_line("provider_unavailable", "rollback requires --to <version>; {P} holds 2.1.288, 2.1.296")},
      {"no --to, no version", Layout::empty, {},
       error_line("provider_unavailable", "rollback requires --to <version>, and {P} holds none")},
      {"no --to, missing prefix", Layout::missing, {},
       error_line("provider_unavailable", "rollback requires --to <version>, and {P} holds none")},
      {"a version that is not there", Layout::two, {"--to", "2.1.200"},
       error_line("provider_unavailable", "2.1.200 is not installed under {P}; it holds 2.1.288, 2.1.296")},
      {"a prefix with no version", Layout::empty, {"--to", "2.1.288"},
       error_line("provider_unavailable", "{P} holds no installed version of vexlor")},
  };
  for (const Case& c : cases) {
    SoftwarePrefix p(c.layout);
    const bool existed = std::filesystem::exists(p.prefix());
    const std::vector<std::string> before = existed ? p.listing() : std::vector<std::string>{};
    Args args{"rollback", "--prefix", p.prefix()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string err = c.err;
    err.replace(err.find("{P}"), 3, p.prefix());
    expect_refused(run_program(args), err, c.label);
    if (c.extra.empty()) {
      EXPECT_EQ(std::filesystem::exists(p.prefix()), existed) << c.label;
      if (existed) {
        EXPECT_EQ(p.listing(), before) << c.label << ": nothing is created";
      }
    }
    if (c.layout == Layout::two) {
      EXPECT_EQ(p.exposed(), "2.1.296") << c.label;
    }
  }
}

TEST(RollbackCommand, AVersionTreeWithoutAReceiptIsNamedAndAChangedOneNamesTheReinstall) {
  {
    SoftwarePrefix p(Layout::one);
    testing::make_dir(p.path("2.1.200/package"));
    testing::write_file(p.path("2.1.200/package/vexlor"), testing::kOtherProgramBytes, 0755);
    expect_refused(rollback(p, "2.1.200"),
                   error_line("recovery_required",
                              std::string(store::kSoftwareStoreMessage) + "; 2.1.200 under " + p.prefix() +
                                  " was not placed by software_install (it has no receipt), and this build installs "
                                  "only 2.1.296 and 2.1.288; no effect was made. Roll back to a version "
                                  "software_install placed, or install one of those with software_install"),
                   "no receipt");
    EXPECT_FALSE(p.has_pending_work()) << "refused before the switch was recorded";
  }
  {
    SoftwarePrefix p(Layout::two);
    testing::write_file(p.path("2.1.288/package/vexlor"), "#!/bin/sh\necho changed\n", 0755);
    expect_refused(rollback(p, kOlderVersion),
                   error_line("recovery_required",
                              software::changed_version_error(p.prefix(), kOlderVersion, software::kThenRollback)
                                  .message),
                   "tree changed");
    EXPECT_EQ(p.exposed(), "2.1.296");
    EXPECT_FALSE(p.has_pending_work()) << "verified before the switch was recorded";
  }
}

TEST(RollbackCommand, OtherPendingWorkIsRefusedBeforeTheLock) {
  SoftwarePrefix p(Layout::two);
  {
    auto root = software::open_directory_path(p.prefix());
    ASSERT_TRUE(root);
    ASSERT_TRUE(software::put_record_payload(root->get(), {"installation", "vexlor", ""}, "{}"));
  }
  expect_refused(rollback(p, kOlderVersion),
                 error_line("recovery_required", std::string(software::kPendingOperationMessage) +
                                                     "; an unfinished installation of vexlor is recorded: the command "
                                                     "that began it finishes it when run again"),
                 "pending install");
  EXPECT_EQ(p.exposed(), "2.1.296");
}

// After each crash the rollback to another version goes first: it is
// refused naming 2.1.288 while the switch row exists (a store write cut
// short is played back under the lock before the row is looked for), and
// runs as asked when the crash came before the row. Then the rollback to
// 2.1.288 finishes, every other one given without --to, and a later change
// is accepted. `change` is made by hand to each prefix before its rollback;
// with `one_sampled_point` the suite's sample takes one point.
void end_rollback_at_every_point(const std::function<void(const SoftwarePrefix&)>& change, bool one_sampled_point) {
  std::uint64_t calls = 0;
  std::vector<os::TracedCall> clean_calls;
  {
    SoftwarePrefix clean(Layout::two);
    change(clean);
    testing::CallTrace trace;
    ASSERT_EQ(testing_support::rollback_in_child(clean.prefix(), kOlderVersion, std::nullopt, &calls), 0);
    clean_calls = trace.stop();
    ASSERT_GT(calls, 0u);
  }
  // A dozen points spread over the whole rollback (each costs four runs of
  // the program) besides the changes of names near its ends; the crash loop
  // takes every call that changes the disk (testing::kill_points).
  auto points = testing::kill_points(clean_calls, std::max<std::uint64_t>(1, calls / 12));
  if (one_sampled_point && !testing::full_loop()) points = {points[points.size() * 2 / 3]};
  int recorded = 0;
  for (const std::uint64_t nth : points) {
    const std::string label = "crash at call " + std::to_string(nth) + " of " + std::to_string(calls);
    SoftwarePrefix p(Layout::two);
    change(p);
    const int ended = testing_support::rollback_in_child(p.prefix(), kOlderVersion, nth);
    if (ended == 0) {
      // The count varies from run to run (temporary names, and some dozens
      // of calls more or fewer on a loaded machine): near the end the
      // rollback may finish first.
      EXPECT_GT(nth + 64 + calls / 50, calls) << label << ": finished long before the fault";
      EXPECT_EQ(p.exposed(), kOlderVersion) << label;
      EXPECT_FALSE(p.has_pending_work()) << label;
      continue;
    }
    ASSERT_EQ(ended, 86) << label << ": the rollback failed without the crash";
    const std::string seen = p.exposed();
    auto other = rollback(p, "2.1.296");
    if (other.status == 1) {
      ++recorded;
      expect_refused(other, recorded_switch_line(p.prefix(), kOlderVersion), label + ", another version");
      const bool without_to = recorded % 2 == 0;
      auto finished = without_to ? run_program({"rollback", "--prefix", p.prefix()}) : rollback(p, kOlderVersion);
      expect_rolled_back(finished, p, kOlderVersion, seen, label + (without_to ? ", finished without --to" : ", finished"));
    } else {
      expect_rolled_back(other, p, "2.1.296", seen, label + ", nothing recorded");
      expect_rolled_back(rollback(p, kOlderVersion), p, kOlderVersion, "2.1.296", label + ", once more");
    }
    expect_rolled_back(rollback(p, "2.1.296"), p, "2.1.296", kOlderVersion, label + ", a later change");
    if (::testing::Test::HasFailure()) return;
  }
  if (!one_sampled_point || testing::full_loop()) {
    EXPECT_GT(recorded, 1);
  }
}

TEST(RollbackCrash, EndedAtAnyCallTheNextRollbackFinishesItAndThePrefixTakesChangesAgain) {
  end_rollback_at_every_point([](const SoftwarePrefix&) {}, false);
}

// A relative link at bin/vexlor to the exposed executable is the switch's
// own: the rollback over it, ended anywhere, is finished the same way.
TEST(RollbackCrash, OverARelativeLinkToTheExposedExecutableEndedAtAnyCallTheNextRollbackFinishesIt) {
  end_rollback_at_every_point(
      [](const SoftwarePrefix& p) {
        std::filesystem::remove(p.path("bin/vexlor"));
        testing::make_link("../2.1.296/package/vexlor", p.path("bin/vexlor"));
      },
      true);
}

// The calls of a run that rename, remove, make a directory or make a link,
// as call numbers from 1: a kill at any other call leaves the names as a
// kill at the next of these does.
std::vector<std::uint64_t> name_changes(const std::vector<os::TracedCall>& calls) {
  std::vector<std::uint64_t> points;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const os::Call call = calls[i].call;
    if (call == os::Call::rename || call == os::Call::unlink || call == os::Call::mkdir ||
        call == os::Call::symlink) {
      points.push_back(i + 1);
    }
  }
  return points;
}

// A rollback ended once and then ended again while the same rollback
// resumes it: the next one still finishes it, and the prefix takes changes
// again. The first end is at calls that change a name (CI: two of them,
// past the middle of the rollback; VSS_CRASH_STRIDE=n with
// VSS_CRASH_FIRST=k: every n-th from the k-th); the second at every call
// that changes a name in the resume, and at the call after its last.
TEST(RollbackCrash, AResumeEndedAgainIsFinishedByTheNextRollback) {
  std::vector<std::uint64_t> firsts;
  {
    SoftwarePrefix clean(Layout::two);
    testing::CallTrace trace;
    ASSERT_EQ(testing_support::rollback_in_child(clean.prefix(), kOlderVersion, std::nullopt), 0);
    firsts = name_changes(trace.stop());
  }
  ASSERT_GT(firsts.size(), 2u);
  std::vector<std::uint64_t> taken;
  if (testing::full_loop()) {
    for (std::size_t i = testing::crash_first() - 1; i < firsts.size(); i += testing::crash_stride(1)) {
      taken.push_back(firsts[i]);
    }
  } else {
    taken = {firsts[firsts.size() / 2], firsts[firsts.size() - 2]};
  }
  int resumes_ended = 0;
  for (const std::uint64_t first : taken) {
    const std::string first_label = "first end at call " + std::to_string(first);
    std::vector<std::uint64_t> seconds;
    {
      SoftwarePrefix p(Layout::two);
      // The count varies by a few calls from run to run (temporary names):
      // a point near the end may come after the rollback finished.
      const int ended = testing_support::rollback_in_child(p.prefix(), kOlderVersion, first);
      if (ended == 0) continue;
      ASSERT_EQ(ended, 86) << first_label << ": the rollback failed without the crash";
      testing::CallTrace trace;
      ASSERT_EQ(testing_support::rollback_in_child(p.prefix(), kOlderVersion, std::nullopt), 0) << first_label;
      const auto resume = trace.stop();
      seconds = name_changes(resume);
      seconds.push_back(resume.size() + 1);
    }
    if (testing::full_loop()) {
      // The full loop runs for a long while; say how far it got.
      std::printf("%s of %zu: %zu second points\n", first_label.c_str(), firsts.size(), seconds.size());
      std::fflush(stdout);
    }
    for (const std::uint64_t second : seconds) {
      const std::string label = first_label + ", second at call " + std::to_string(second) + " of the resume";
      SoftwarePrefix p(Layout::two);
      const int ended = testing_support::rollback_in_child(p.prefix(), kOlderVersion, first);
      if (ended == 0) continue;
      ASSERT_EQ(ended, 86) << label << ": the rollback failed without the crash";
      const int resumed = testing_support::rollback_in_child(p.prefix(), kOlderVersion, second);
      if (resumed == 0) {
        EXPECT_EQ(p.exposed(), kOlderVersion) << label;
        EXPECT_FALSE(p.has_pending_work()) << label;
        continue;
      }
      ASSERT_EQ(resumed, 86) << label << ": the resume failed without the crash";
      ++resumes_ended;
      const std::string seen = p.exposed();
      expect_rolled_back(rollback(p, kOlderVersion), p, kOlderVersion, seen, label + ", finished");
      expect_rolled_back(rollback(p, "2.1.296"), p, "2.1.296", kOlderVersion, label + ", a later change");
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(resumes_ended, 0);
}

TEST(RollbackCommand, LaunchRunsTheVersionRolledBackTo) {
  SoftwarePrefix p(Layout::two);
  testing::TempDir config;
  auto before = run_program({"launch", "--target", config.path(), "--json", "--prefix", p.prefix(), "--", "hello"});
  EXPECT_EQ(before.out, p.path("bin/vexlor") + "\nhello\n");
  expect_rolled_back(rollback(p, kOlderVersion), p, kOlderVersion, "2.1.296", "rollback");
  auto after = run_program({"launch", "--target", config.path(), "--json", "--prefix", p.prefix(), "--", "hello"});
  EXPECT_EQ(after.status, 0) << after.err << after.out;
  EXPECT_EQ(after.out, "other hello\n");
}

}  // namespace
}  // namespace vss
