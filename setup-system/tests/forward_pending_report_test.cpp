// A forward operation the forward journal holds open while no journal.json
// says so (only prepared, or an apply killed between admitting its row and
// publishing journal.json): the reports say it is open and name the command
// that ends it, `remove` and planning on both roads refuse rather than go on
// beside it, and that command, run through /bin/sh exactly as printed, ends
// the operation from its journal alone: the prepared one withdrawn with the
// user's files as they were, the begun one finished to the very bytes the
// uninterrupted apply leaves. A forward journal that cannot be read is named
// as such, never taken for nothing pending.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "support/known_report.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace apply_testing;
using namespace forward_testing;

constexpr std::string_view kUnreadable = "the forward journal at ";

class ForwardPendingReport : public ::testing::Test {
 public:
  testing_support::ProgramRun program(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--target", target});
    return testing_support::run_program(arguments);
  }
  std::string state_path(const std::string& name) const { return target + "/" + kStateDir + "/" + name; }
  // Runs the apply (or prepare) of plan in a child ended at each directory
  // creation in turn until one leaves the row recorded and nothing beside
  // it: no journal.json, no transaction directory, no write half done.
  bool kill_before_journal(bool prepare) {
    const std::string saved = scratch / "saved";
    fs::remove_all(saved);
    fs::copy(target, saved, fs::copy_options::recursive);
    for (std::uint64_t nth = 1; nth <= 16; ++nth) {
      fs::remove_all(target);
      fs::copy(saved, target, fs::copy_options::recursive);
      if (apply_in_child(target, plan, claim, nth, os::Call::mkdir, prepare) != kFaultExit) return false;
      if (fs::exists(state_path("forward/records.sqlite3")) &&
          !fs::exists(state_path("forward/records.sqlite3-journal")) && !fs::exists(state_path("journal.json")) &&
          !fs::exists(state_path("transaction"))) {
        return true;
      }
    }
    return false;
  }

  testing::MemoryTempDir memory;
  testing::TempDir scratch;
  // Split and unquoted by a shell unless the printed command quotes it.
  std::string target = scratch / "user's target";
  Claim claim = make_forward_bundle(scratch.path());
  ForwardPlan plan;
};

struct OpenOperationCase {
  std::string name;
  bool prepare;          // the killed run was a prepare
  std::string waiting;   // how the pending text goes on after the operation id
  std::string phase;     // the phase recovery found it in
  std::string detail;    // what recovery says it did, after the operation's name
};

TEST_F(ForwardPendingReport, AnOpenOperationIsReportedAndEndedByTheNamedCommand) {
  const std::vector<OpenOperationCase> cases = {
      {"a prepare killed after recording its row", true, " that was prepared and not applied", "prepared",
       " that was only prepared, was withdrawn; no file was changed"},
      {"an apply killed after admitting its row", false, " that has not finished", "applying",
       ", was finished from what its journal recorded"},
  };
  const std::string quoted_target = "'" + scratch / "user'\\''s target" + "'";
  const std::string named = "operation operation_open_0000000000000001";
  for (const OpenOperationCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    write_host_files(target);
    const auto host_files = tree_of(target);
    plan = plan_here(target, OperationKind::install, claim, "operation_open_0000000000000001", scratch / "plan.json");
    // What the same apply leaves when nothing stops it.
    ASSERT_TRUE(apply_here(target, plan, claim).has_value());
    const auto applied = tree_of(target);
    fs::remove_all(target);
    write_host_files(target);
    ASSERT_TRUE(kill_before_journal(c.prepare)) << "no stop point left the operation open without journal.json";
    const std::string opened = named + " is a forward install" + c.waiting + std::string(kEndedBy) +
                               "recover-operation --target " + quoted_target + " --json";

    const auto status = program({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    // Each report comes whole, as it reads with nothing pending; the line
    // naming the operation follows it.
    const std::size_t status_end = testing_support::known_report_end("status", status.out);
    ASSERT_NE(status_end, testing_support::kNoKnownReport) << status.out;
    EXPECT_EQ(status.out.substr(status_end), "Pending  " + opened + "\n");
    for (const char* report : {"diff", "backups"}) {
      const auto run = program({report});
      EXPECT_EQ(run.status, 0) << report << run.err;
      const std::size_t end = testing_support::known_report_end(report, run.out);
      ASSERT_NE(end, testing_support::kNoKnownReport) << report << "\n" << run.out;
      EXPECT_EQ(run.out.substr(end), "\nAn unfinished operation holds this target: " + opened + "\n")
          << report << "\n" << run.out;
    }
    // Nothing goes on beside it: remove, a change on the maintenance
    // surface, and planning on either road.
    for (const std::vector<std::string>& change : {std::vector<std::string>{"remove"},
                                                   std::vector<std::string>{"install", "minimal"}}) {
      const auto refused = program(change);
      EXPECT_NE(refused.status, 0) << change[0] << refused.out;
      EXPECT_NE(refused.err.find(opened), std::string::npos) << change[0] << "\n" << refused.err;
    }
    for (const std::vector<std::string>& mode : {std::vector<std::string>{},
                                                 std::vector<std::string>{"--recovery-mode", "forward"}}) {
      std::vector<std::string> arguments = {"plan-operation", "--json", "--operation", "install",
                                            "--provider-release-digest", std::string(kRelease), "--operation-id",
                                            "operation_next_00000000000000001", "--expires-at",
                                            "2099-01-01T00:00:00.000Z", "--bundle", claim.path, "--bundle-format",
                                            claim.format, "--bundle-digest", claim.bundle_digest,
                                            "--artifact-digest", claim.artifact_digest, "--bundle-size", claim.size};
      arguments.insert(arguments.end(), mode.begin(), mode.end());
      const auto planned = reply_of(program(arguments));
      EXPECT_EQ(text_member(planned, "reason"), "recovery_required") << json::to_compact_json(planned);
      EXPECT_EQ(text_member(planned, "detail"), opened);
    }
    EXPECT_EQ(tree_of(target), host_files) << "the refusals changed nothing";
    // The protocol report keeps its members: the open operation is its
    // journal, as journal.json would have recorded it.
    const auto reply = reply_of(program({"status", "--json"}));
    const json::Value* journal = reply.is_object() ? reply.get("journal") : nullptr;
    ASSERT_NE(journal, nullptr) << json::to_compact_json(reply);
    EXPECT_EQ(json::to_compact_json(*journal),
              R"({"phase":"prepared","operation":"install","operation_id":"operation_open_0000000000000001"})");
    EXPECT_EQ(text_member(reply, "cleanup_state"), "required");

    const std::string command = named_command(status.out, std::string(kEndedBy));
    ASSERT_EQ(command, "recover-operation --target " + quoted_target + " --json");
    const auto ended = run_printed(command);
    ASSERT_EQ(ended.status, 0) << command << "\n" << ended.err;
    const auto recovered = reply_of(ended);
    EXPECT_EQ(text_member(recovered, "state"), "verified") << ended.out;
    EXPECT_EQ(text_member(recovered, "phase"), c.phase);
    EXPECT_EQ(text_member(recovered, "detail"), named + ", a forward install" + c.detail);
    EXPECT_EQ(tree_of(target), c.prepare ? host_files : applied);
    EXPECT_EQ(program({"status"}).out.find("Pending"), std::string::npos);
    EXPECT_EQ(text_member(reply_of(program({"status", "--json"})), "cleanup_state"), "none");
    // Run again, it finds nothing left to do.
    const auto again = run_printed(command);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(text_member(reply_of(again), "detail"), "no journal is published; there is nothing to resolve");
    // The plan itself now answers as the journal left the operation.
    const auto replayed = apply_here(target, plan, claim);
    if (c.prepare) {
      EXPECT_EQ(shown(replayed), "the exact forward configuration operation was cancelled");
    } else {
      EXPECT_EQ(text_member(*replayed, "state"), "verified") << shown(replayed);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(ForwardPendingReport, AJournalThatCannotBeReadIsNamedNeverNothingPending) {
  write_host_files(target);
  plan = plan_here(target, OperationKind::install, claim, "operation_open_0000000000000002", scratch / "plan.json");
  ASSERT_TRUE(kill_before_journal(false));
  testing::write_file(state_path("forward/records.sqlite3"), "not a database of this program's\n");
  const std::string named = std::string(kUnreadable) + target + "/" + kStateDir + "/forward cannot be read: ";

  const auto status = program({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\nPending  " + named), std::string::npos) << status.out;
  for (const char* report : {"diff", "backups"}) {
    const auto run = program({report});
    EXPECT_NE(run.out.find("An unfinished operation holds this target: " + named), std::string::npos)
        << report << "\n" << run.out;
  }
  const auto removed = program({"remove"});
  EXPECT_NE(removed.status, 0) << removed.out;
  EXPECT_NE(removed.err.find(named), std::string::npos) << removed.err;
  const auto reply = reply_of(program({"status", "--json"}));
  EXPECT_EQ(text_member(reply, "state"), "refused") << json::to_compact_json(reply);
  EXPECT_EQ(text_member(reply, "reason"), "recovery_required");
  EXPECT_EQ(text_member(reply, "detail").find(named), 0u) << text_member(reply, "detail");
  EXPECT_NE(text_member(reply, "detail").find("it is ended by: recover-operation --target "), std::string::npos);

  // recover-operation cannot read it either, changes nothing, and says what
  // lets the user on; with the journal set aside it resolves the rest.
  const auto tree = tree_of(target);
  const auto refused = reply_of(program({"recover-operation", "--json"}));
  EXPECT_EQ(text_member(refused, "reason"), "recovery_required") << json::to_compact_json(refused);
  EXPECT_TRUE(text_member(refused, "detail").ends_with("If vexlor-setup-system did not write the forward journal at " +
                                                       target + "/" + kStateDir +
                                                       "/forward, set that directory aside first"))
      << text_member(refused, "detail");
  EXPECT_EQ(tree_of(target), tree);
  fs::rename(state_path("forward"), scratch / "forward.aside");
  const auto recovered = reply_of(program({"recover-operation", "--json"}));
  EXPECT_EQ(text_member(recovered, "state"), "verified") << json::to_compact_json(recovered);
  EXPECT_EQ(program({"status"}).out.find("Pending"), std::string::npos);
}

}  // namespace
}  // namespace vss
