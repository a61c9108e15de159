// Software planning binds the prefix as measured: each expected digest here
// is computed again by an independent script from the walk's rules. The
// plans of fresh prefixes and the refusals are shown through the program.
#include "harness_runtime/software/software_planning.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/os/clock.hpp"
#include "setup_core/os/fault.hpp"
#include "support/python_script.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::make_dir;
using testing::TempDir;
using testing::write_file;

// Runs the shared prefix_digest.py script in identity mode on the prefix, with the state directory
// name as its second argument. It then strips the trailing newlines so the result compares equal
// to the planner's digest string. A nonzero exit is reported, but the output is still returned, so
// the caller's comparison fails too.
std::string reference_digest(const std::string& prefix) {
  const auto answer = testing::run_python_script("setup-core/tests/prefix_digest.py",
                                                 "identity '" + prefix + "' .vexlor-setup-system", "");
  EXPECT_EQ(answer.exit_status, 0) << prefix;
  std::string digest = answer.output;
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return digest;
}

// Sets only the target, operation, prefix and software version of a request; every other field
// keeps its default, and the version is absent unless given.
PlanOperationRequest software_request(OperationKind operation, std::optional<std::string> prefix,
                                      std::optional<std::string> version = std::nullopt) {
  PlanOperationRequest request;
  request.target = "/t";
  request.operation = operation;
  request.prefix = std::move(prefix);
  request.software_version = std::move(version);
  return request;
}

// Picks the linux/x86_64 artifact row. When there is none, it records a test failure and returns
// the first row so the caller can carry on to its other checks.
const PinnedArtifact& linux_row(std::span<const PinnedArtifact> rows) {
  for (const PinnedArtifact& row : rows)
    if (row.platform == "linux/x86_64") return row;
  ADD_FAILURE() << "no linux/x86_64 row";
  return rows.front();
}

// Builds the four effect lines expected for installing version into prefix from row, in order:
// download with the byte count, checksum, extraction into prefix/version naming the row's member,
// and pointing prefix/bin/vexlor at it. They must match the planner's text byte for byte.
std::vector<std::string> install_steps(const std::string& prefix, const PinnedArtifact& row,
                                       const std::string& version) {
  return {"download " + std::string(row.url) + " (" + std::to_string(row.byte_length) +
              " bytes) in the operation's own download phase",
          "check those bytes against " + std::string(row.sha256),
          "extract them into " + prefix + "/" + version + ", whose " + std::string(row.member) + " is the program",
          "point " + prefix + "/bin/vexlor at it"};
}

// Each case plans once, applies one change and plans again. The second digest must equal the
// independent script's digest of the changed prefix, and it must differ from the first exactly
// when changes_digest is set.
TEST(SoftwarePlanning, DigestFollowsContentAndModeButNotModificationTime) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    bool changes_digest;
  };
  // A lock file inside .kelvo-software leaves the digest unchanged, so that store directory is not
  // measured. A .vexlor-setup-system directory one level below the prefix is measured like any
  // other content.
  const Case cases[] = {
      {"modification time only",
       [](const std::string& p) {
         // Sets both the access and modification times to one fixed past second; the content and
         // mode stay as written.
         const timeval old_times[2] = {{1000000, 0}, {1000000, 0}};
         // ASSERT inside the lambda only returns from the lambda; the failure still marks the
         // test.
         ASSERT_EQ(::utimes((p + "/2.1.100/package/vexlor").c_str(), old_times), 0);
       },
       false},
      {"permission bits", [](const std::string& p) { ASSERT_EQ(::chmod((p + "/2.1.100/package/vexlor").c_str(), 0700), 0); },
       true},
      {"content", [](const std::string& p) { write_file(p + "/2.1.100/package/vexlor", "#!/bin/sh\n:\n", 0755); },
       true},
      {"inside the store's directory",
       [](const std::string& p) { write_file(p + "/.kelvo-software/records.lock", "", 0600); }, false},
      {"a state directory one level down",
       [](const std::string& p) { make_dir(p + "/2.1.100/.vexlor-setup-system"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string prefix = tmp / "prefix";
    write_file(prefix + "/2.1.100/package/vexlor", "#!/bin/sh\n", 0755);
    // The store directory exists before the first plan, so its case only adds a file inside it
    // rather than creating the directory.
    make_dir(prefix + "/.kelvo-software", 0700);
    auto before = plan_software_operation(software_request(OperationKind::software_install, prefix));
    ASSERT_TRUE(before);
    c.change(prefix);
    auto after = plan_software_operation(software_request(OperationKind::software_install, prefix));
    ASSERT_TRUE(after);
    // Checked against the script on every case, so the planner's digest is verified itself and not
    // only whether it moved.
    EXPECT_EQ(after->expected_software_digest, reference_digest(prefix));
    EXPECT_EQ(after->expected_software_digest != before->expected_software_digest, c.changes_digest);
  }
}

TEST(SoftwarePlanning, UpdateAndRemovalBindTheirOwnSteps) {
  // The build's descriptor must carry a previous pin. An update to 2.1.288 is expected to use that
  // pin's linux/x86_64 artifact.
  const SoftwarePin& pin = provider_descriptor().software_pins;
  ASSERT_TRUE(pin.previous);
  const PinnedArtifact& previous = linux_row(pin.previous->artifacts);
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  // Only 2.1.100 is on disk and there is no bin link, which is why the update reports that no
  // entry point names 2.1.100.
  write_file(prefix + "/2.1.100/vexlor", "x", 0755);

  auto update = plan_software_operation(software_request(OperationKind::software_update, prefix, "2.1.288"));
  ASSERT_TRUE(update) << display_provider_error(update.error());
  EXPECT_EQ(update->software_version, "2.1.288");
  ASSERT_EQ(update->software_artifacts.size(), 1U);
  EXPECT_EQ(update->software_artifacts.front().sha256, previous.sha256);
  // The expected effects are one line about installing beside the existing version, followed by
  // the ordinary install steps for the previous row at 2.1.288.
  std::vector<std::string> effects{"install 2.1.288 beside 2.1.100, which no entry point names"};
  for (std::string& step : install_steps(prefix, previous, "2.1.288")) effects.push_back(std::move(step));
  EXPECT_EQ(update->effects, effects);

  // Removal downloads nothing but still binds the digest of the prefix as measured.
  auto removal = plan_software_operation(software_request(OperationKind::software_remove, prefix));
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->software_artifacts.empty());
  EXPECT_EQ(removal->expected_software_digest, reference_digest(prefix));
  // Removal names 2.1.296, the version this build pins, even though no such directory was written
  // here, and it leaves the unpinned 2.1.100 in place.
  EXPECT_EQ(removal->effects,
            (std::vector<std::string>{
                "remove " + prefix + "/2.1.296, the 2.1.296 tree this provider installed",
                "remove " + prefix + "/bin/vexlor",
                "leave 2.1.100 in place: this build pins 2.1.296 and does not decide about versions it does not pin"}));
}


// The second measurement trusts the stamps of files that settled before
// planning began; the clock is set a minute ahead so that the files written
// here count as settled. A write between the two measurements that keeps the
// size and sets the modification time back still shows, by its change time.
TEST(SoftwarePlanning, AChangeBetweenTheTwoMeasurementsIsRefusedAsStale) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  // Only the no-change case may plan. The two changes happen between the two measurements and must
  // be refused as stale.
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"bytes rewritten, size and modification time kept",
       [](const std::string& p) {
         // The original is "#!/bin/true\n" and the rewrite is "#!/bin/false"; both are 12 bytes,
         // so the size cannot reveal the change.
         const std::string file = p + "/2.1.100/package/vexlor";
         struct stat before{};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         write_file(file, "#!/bin/false", 0755);
         // Restores the access and modification times from before the write; the change time
         // cannot be set this way, so it still moves.
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"a file added", [](const std::string& p) { write_file(p + "/2.1.100/package/README", "", 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string prefix = tmp / "prefix";
    write_file(prefix + "/2.1.100/package/vexlor", "#!/bin/true\n", 0755);
    ASSERT_EQ(::mkdir((prefix + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../2.1.100/package/vexlor", (prefix + "/bin/vexlor").c_str()), 0);
    // The reference is taken before the clock shift and before any change, from the prefix exactly
    // as written.
    const std::string reference = reference_digest(prefix);
    // The clock moves 60000 ms ahead, so every file written above is older than the planner's
    // start time and counts as settled.
    os::override_realtime_clock(os::realtime_milliseconds() + 60'000);
    // The prefix is resolved first (one lookup); the next lookup is the
    // description's, which follows the command link (no version file stands
    // beside it), between the two measurements.
    os::FaultPlan plan;
    plan.call = os::Call::canonicalize;
    plan.nth = 2;
    plan.action = os::FaultAction::run_hook;
    plan.hook = [&] { c.change(prefix); };
    os::arm_fault(plan);
    auto planned = plan_software_operation(software_request(OperationKind::software_install, prefix));
    // The hook has fired once the fault is no longer pending. The clock and fault are restored
    // before the assertion, so a failure cannot leak them into later cases.
    const bool change_ran = !os::fault_pending();
    os::disarm_fault();
    os::override_realtime_clock(std::nullopt);
    ASSERT_TRUE(change_ran);
    // With a no-op hook, planning must succeed with the reference digest, which shows that the
    // fault hook alone does not disturb the plan.
    if (std::string_view(c.name) == "nothing") {
      ASSERT_TRUE(planned) << display_provider_error(planned.error());
      EXPECT_EQ(planned->expected_software_digest, reference);
      continue;
    }
    // Both kinds of change must give the stale code with this exact message.
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, ProviderErrorCode::stale);
    EXPECT_EQ(planned.error().message, "software prefix changed during planning");
  }
}

}  // namespace
}  // namespace vss::software
