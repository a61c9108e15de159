// A forward operation the forward journal holds open while no journal.json
// says so (only prepared, or an apply killed between admitting its row and
// publishing journal.json): the reports say it is open and name the apply
// that ends it, `remove` refuses rather than answering "nothing to remove",
// and the named command, with its placeholders filled in by what the caller
// holds, run through /bin/sh, ends the operation. A forward journal that
// cannot be read is named as such, never taken for nothing pending.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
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
  // The placeholders of a printed apply line replaced by what this caller
  // holds; the rest stays as printed.
  std::string filled(std::string line) const {
    for (const auto& [word, value] : {std::pair<std::string, std::string>{"<its-plan-file>", plan.file},
                                      {"<its-release-digest>", kRelease},
                                      {"<its-bundle-file>", claim.path},
                                      {"<its-bundle-size>", claim.size}}) {
      if (const std::size_t at = line.find(word); at != std::string::npos) line.replace(at, word.size(), value);
    }
    return line;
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
  bool prepare;  // the killed run was a prepare
  std::string waiting;    // how the pending text goes on after the operation id
  std::string way_out;    // the marker after which the command that ends it is printed
  std::string end_state;  // the "state" of that command's reply
};

TEST_F(ForwardPendingReport, AnOpenOperationIsReportedAndEndedByTheNamedApply) {
  const std::vector<OpenOperationCase> cases = {
      {"a prepare killed after recording its row", true, " that was prepared and not applied",
       std::string(kWithdrawnBy), "cancelled"},
      {"an apply killed after admitting its row", false, " that has not finished", std::string(kFinishedBy),
       "verified"},
  };
  const std::string quoted_target = "'" + scratch / "user'\\''s target" + "'";
  for (const OpenOperationCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    write_host_files(target);
    const auto host_files = tree_of(target);
    plan = plan_here(target, OperationKind::install, claim, "operation_open_0000000000000001", scratch / "plan.json");
    ASSERT_TRUE(kill_before_journal(c.prepare)) << "no stop point left the operation open without journal.json";
    const std::string opened = "operation operation_open_0000000000000001 is a forward install" + c.waiting +
                               "; it is finished by: apply-operation --target " + quoted_target +
                               " --json --plan <its-plan-file> --plan-digest " + plan.digest +
                               " --provider-release-digest <its-release-digest> --bundle <its-bundle-file>"
                               " --bundle-format " + claim.format + " --bundle-digest " + claim.bundle_digest +
                               " --artifact-digest " + claim.artifact_digest + " --bundle-size <its-bundle-size>";

    const auto status = program({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\nPending  " + opened), std::string::npos) << status.out;
    for (const char* report : {"diff", "backups"}) {
      const auto run = program({report});
      EXPECT_EQ(run.status, 0) << report << run.err;
      EXPECT_NE(run.out.find("An unfinished operation holds this target: " + opened), std::string::npos)
          << report << "\n" << run.out;
      EXPECT_EQ(run.out.find("No backups."), std::string::npos) << report;
      EXPECT_EQ(run.out.find("Nothing to compare"), std::string::npos) << report;
    }
    const auto removed = program({"remove"});
    EXPECT_NE(removed.status, 0) << removed.out;
    EXPECT_NE(removed.err.find(opened), std::string::npos) << removed.err;
    // The protocol report keeps its members: the open operation is its
    // journal, as journal.json would have recorded it.
    const auto reply = reply_of(program({"status", "--json"}));
    const json::Value* journal = reply.is_object() ? reply.get("journal") : nullptr;
    ASSERT_NE(journal, nullptr) << json::to_compact_json(reply);
    EXPECT_EQ(json::to_compact_json(*journal),
              R"({"phase":"prepared","operation":"install","operation_id":"operation_open_0000000000000001"})");
    EXPECT_EQ(text_member(reply, "cleanup_state"), "required");

    const std::string command = filled(named_command(status.out, c.way_out));
    ASSERT_FALSE(command.empty()) << status.out;
    const auto ended = run_printed(command);
    ASSERT_EQ(ended.status, 0) << command << "\n" << ended.err;
    EXPECT_EQ(text_member(reply_of(ended), "state"), c.end_state) << ended.out;
    EXPECT_EQ(program({"status"}).out.find("Pending"), std::string::npos);
    EXPECT_EQ(text_member(reply_of(program({"status", "--json"})), "cleanup_state"), "none");
    if (c.end_state == "cancelled") {
      EXPECT_EQ(tree_of(target), host_files) << "nothing was applied";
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
}

}  // namespace
}  // namespace vss
