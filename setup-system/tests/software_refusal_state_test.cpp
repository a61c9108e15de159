// Refusals of the software commands say what the prefix is (absent, not a
// folder), what state they left and, where a system call failed, the
// system's own cause; the way out each prints, run through /bin/sh exactly
// as printed, gets the user on.
//
// The first table runs the program; the second runs the applies and the
// rollback in this process with the fault seam failing the nth call of a
// kind, as a full disk or a failing disk would.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/store/store_errors.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "software_crash_support.hpp"
#include "support/crash_sample.hpp"
#include "support/launch_report.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;
using namespace software_crash_testing;

// The program run through /bin/sh with `command` after its own path.
testing_support::ProgramRun run_printed(const std::string& program, const std::string& command) {
  return testing_support::run_program_at("/bin/sh", {"-c", "'" + program + "' " + command});
}

// What follows `marker` in `text` to its end: the printed command.
std::string printed_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

std::string prefix_error_text(const std::string& prefix, const std::string& said, bool set_aside) {
  std::string text = std::string(software::kPrefixObservationMessage) + "; " + prefix + " " + said +
                     "; nothing was changed: give --prefix a folder, or a path where nothing stands yet";
  if (set_aside) text += ", or set what stands there aside and run the command again: mv -- " + prefix + " " + prefix + ".aside";
  return text;
}

// A prefix path with no folder at it, met by rollback and by planning: the
// refusal names the path and what stands there, nothing is created beside
// it, and where it prints a command, that command lets the same plan through.
TEST(SoftwareRefusalState, APrefixThatIsNoFolderIsNamedWithWhatStandsThere) {
  struct Case {
    std::string name;
    std::function<void(const SoftwareScratch&)> layout;
    std::function<std::string(const SoftwareScratch&)> prefix;  // the path given as --prefix
    std::string said;                                           // what stands there, of the path
    bool set_aside;                                             // the plan refusal prints an mv
  };
  const Case cases[] = {
      {"nothing at the path", [](const SoftwareScratch&) {}, [](const SoftwareScratch& s) { return s.prefix(); },
       "does not exist", false},
      {"a regular file at the path",
       [](const SoftwareScratch& s) { testing::write_file(s.prefix(), "mine\n", 0644); },
       [](const SoftwareScratch& s) { return s.prefix(); }, "is a regular file, not a folder", true},
      {"a file where a folder above the path should be",
       [](const SoftwareScratch& s) { testing::write_file(s.prefix(), "mine\n", 0644); },
       [](const SoftwareScratch& s) { return s.prefix() + "/tools"; },
       "does not exist: a part of that path is a file, not a folder (Not a directory (os error 20))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareScratch scratch;
    c.layout(scratch);
    const std::string prefix = c.prefix(scratch);
    const auto before = apply_testing::tree_of(scratch.scratch(""));

    const auto rolled = testing_support::run_program({"rollback", "--to", kPrevious, "--prefix", prefix});
    EXPECT_EQ(rolled.status, 1);
    EXPECT_EQ(rolled.out, "");
    EXPECT_EQ(rolled.err, "vexlor-setup-system: provider_unavailable: " + prefix +
                              " holds no installed version of vexlor: it " + c.said +
                              "; nothing was changed. Give --prefix the folder vexlor was installed into\n");
    EXPECT_EQ(apply_testing::tree_of(scratch.scratch("")), before) << "the rollback changed something";

    if (c.name == "nothing at the path") continue;  // planning an install there is the ordinary case
    scratch.name_prefix_as(prefix);
    const auto planned = scratch.try_plan("software_install", "into_file");
    ASSERT_TRUE(std::holds_alternative<std::string>(planned)) << "planned over " << c.name;
    const std::string detail = prefix_error_text(prefix, c.said, c.set_aside);
    EXPECT_EQ(std::get<std::string>(planned),
              R"({"state":"refused","rejected":true,"reason":"provider_unavailable","detail":")" + detail + "\"}\n");
    EXPECT_EQ(apply_testing::tree_of(scratch.scratch("")), before) << "planning changed something";
    if (!c.set_aside) continue;
    const std::string way_out = printed_after(detail, "run the command again: ");
    const auto moved = testing_support::run_program_at("/bin/sh", {"-c", way_out});
    EXPECT_EQ(moved.status, 0) << way_out << ": " << moved.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix))) << way_out;
    const auto again = scratch.try_plan("software_install", "into_file");
    EXPECT_TRUE(std::holds_alternative<SoftwarePlan>(again)) << std::get<std::string>(again);
  }
}

// The maintenance rollback to `to` in this process; its refusal, or "".
std::string rollback_here(const std::string& prefix, const std::string& to) {
  const auto done = maintenance::execute_maintenance_command(maintenance::RollbackCommand{prefix, to});
  return done ? std::string() : display_provider_error(done.error());
}

// Every this-many fsyncs in a test run; scripts/crash-loop's
// VSS_CRASH_STRIDE=1 takes each.
constexpr std::uint64_t kFsyncStride = 37;

// A failing system call in the middle of a software change: install into an
// absent prefix, update, reinstall and rollback, each met with ENOSPC and
// EIO at calls of a kind in turn (every rename; a sample of the fsyncs in a
// test run) until the change gets past them all.
// Each refusal carries the system's words, says what became of the request
// (pending, and what finishes it, or withdrawn, and what runs it anew), and
// that way, taken as said, finishes the change.
TEST(SoftwareRefusalState, AFailingSystemCallIsNamedWithTheStateLeftAndTheWayOn) {
  const TestPinsDescriptor descriptor;
  enum class Change : std::uint8_t { install, update, reinstall, rollback };
  struct Case {
    std::string name;
    Change change;
    os::Call call;
    std::uint64_t stride;
  };
  const Case cases[] = {
      {"install into an absent prefix, at a rename", Change::install, os::Call::rename, 1},
      {"update, at an fsync", Change::update, os::Call::fsync, testing::crash_stride(kFsyncStride)},
      {"reinstall, at an fsync", Change::reinstall, os::Call::fsync, testing::crash_stride(kFsyncStride)},
      {"rollback, at an fsync", Change::rollback, os::Call::fsync, testing::crash_stride(kFsyncStride)},
  };
  for (const Case& c : cases) {
    for (const int error : {ENOSPC, EIO}) {
      const std::string cause = describe_os_error(error);
      SCOPED_TRACE(c.name + ", " + cause);
      int refusals = 0, withdrawn = 0;
      for (std::uint64_t k = c.stride == 1 ? 1 : testing::crash_first();; k += c.stride) {
        SCOPED_TRACE("failing call " + std::to_string(k));
        SoftwareScratch scratch;
        if (c.change != Change::install) {
          ASSERT_TRUE(apply_software_here(descriptor.get(), scratch,
                                          Request{scratch.plan("software_install", "setup"), {artifact_of(kCurrent)}}));
        }
        if (c.change == Change::rollback) {
          ASSERT_TRUE(apply_software_here(descriptor.get(), scratch,
                                          Request{scratch.plan("software_update", "older", kPrevious),
                                                  {artifact_of(kPrevious)}}));
        }
        const std::string version = c.change == Change::update ? kPrevious : kCurrent;
        const std::string operation = c.change == Change::update ? "software_update" : "software_install";
        const Request request{c.change == Change::rollback ? SoftwarePlan{} : scratch.plan(operation, "change", version),
                              {artifact_of(version)}};
        bool fired = false;
        std::string refusal;
        {
          os::ScopedFault fault({.call = c.call, .nth = k, .error = error});
          if (c.change == Change::rollback) {
            refusal = rollback_here(scratch.prefix(), kCurrent);
          } else {
            const auto reply = apply_software_here(descriptor.get(), scratch, request);
            if (!reply) refusal = reply.error().message;
          }
          fired = !os::fault_pending();
        }
        if (!fired) {
          EXPECT_EQ(refusal, "") << "refused with no fault";
          break;
        }
        if (refusal.empty()) continue;  // a failure the change rightly gets past (a sync retried)
        ++refusals;
        EXPECT_NE(refusal.find(cause), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find(std::string(store::kStoreIdentityMessage) + ";"), std::string::npos)
            << "the store text without its cause: " << refusal;
        if (c.change == Change::rollback) {
          // Either its record stands and the rollback it names finishes it,
          // or nothing is pending and the same rollback runs again; the
          // refusal says which, and the line it prints does it.
          const bool recorded = scratch.sql("SELECT count(*) FROM records WHERE kind='switch';") == "1\n";
          const std::string command = printed_after(
              refusal, recorded ? " to " + kCurrent + " is recorded and unfinished; once that failure is mended, this finishes it: "
                                : "; no rollback of vexlor is left pending; once that failure is mended, this runs it again: ");
          EXPECT_TRUE(command.starts_with("rollback --to " + kCurrent + " --prefix ")) << refusal;
          const auto again = run_printed(VSS_TEST_PINS_PROGRAM, command);
          EXPECT_EQ(again.status, 0) << refusal << "\n" << again.out << again.err;
          EXPECT_EQ(scratch.sql("SELECT count(*) FROM records WHERE kind='switch';"), "0\n") << refusal;
          EXPECT_EQ(launched(scratch), "vexlor " + kCurrent + "\n") << refusal;
        } else if (const std::string command = printed_after(refusal, "make a new plan and apply that: ");
                   !command.empty()) {
          ++withdrawn;
          EXPECT_NE(refusal.find("; the software operation change was withdrawn and changed nothing, but " +
                                 scratch.prefix() + " is no longer as this plan found it"),
                    std::string::npos)
              << refusal;
          const auto planned = run_printed(VSS_TEST_PINS_PROGRAM, command);
          auto reply = json::parse_json(planned.out);
          ASSERT_TRUE(reply && reply->get("plan") != nullptr) << command << "\n" << planned.out << planned.err;
          SoftwarePlan plan{scratch.scratch("plan-anew.json"), reply->get("plan_digest")->as_string(),
                            *reply->get("plan")};
          scratch.write_plan(plan);
          const auto applied = apply_software_here(descriptor.get(), scratch, Request{plan, {artifact_of(version)}});
          EXPECT_NE(reply_text(applied).find("\"state\":\"verified\""), std::string::npos) << reply_text(applied);
        } else {
          // Pending or withdrawn in place: the same plan, applied again,
          // finishes the change.
          const bool said = refusal.find("; the software operation change stays pending: applying this same plan "
                                         "again once that failure is mended finishes it") != std::string::npos ||
                            refusal.find("; the software operation change was withdrawn and changed nothing in " +
                                         scratch.prefix() + ": applying this same plan again once that failure is "
                                         "mended retries it") != std::string::npos ||
                            refusal.find("; this run changed no software in the prefix: applying this same plan "
                                         "again once that failure is mended takes the request up where it stands") !=
                                std::string::npos ||
                            refusal.find("; the software operation change holds nothing pending: applying this same "
                                         "plan again answers what it did") != std::string::npos;
          EXPECT_TRUE(said) << refusal;
          const auto again = apply_software_here(descriptor.get(), scratch, request);
          EXPECT_NE(reply_text(again).find("\"state\":\"verified\""), std::string::npos) << reply_text(again);
        }
        if (::testing::Test::HasFailure()) return;
      }
      EXPECT_GT(refusals, 0);
      if (c.change == Change::install) {
        EXPECT_GT(withdrawn, 0);
      }
    }
  }
}

}  // namespace
}  // namespace vss
