// A software request refused once it was admitted, through the program: one
// refused before its first effect (or whose started installation could be
// put back, with the `bin` it made) leaves nothing active, answers the same refusal when applied
// again, and lets a plan of another kind through; an operation that is
// pending is named by the refusal of any other plan, with what ends it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "software_fixture.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;

bool reply_verified(const std::string& reply) { return reply.starts_with(R"({"state":"verified")"); }

std::string pending_rows(const SoftwareScratch& scratch) {
  return scratch.sql("SELECT count(*) FROM operations WHERE active=1; SELECT count(*) FROM records WHERE kind != "
                     "'receipt';");
}

std::vector<std::string> temporary_names(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".incoming-") || name.starts_with(".replaced-") || name.starts_with(".removing-")) {
      found.push_back(name);
    }
  }
  return found;
}

TEST(SoftwareRefusedRequest, RefusedAfterAdmissionLeavesNothingActiveAndAnotherPlanIsAdmitted) {
  struct Case {
    std::string name;
    // Installs and changes the prefix; answers the refused request's plan
    // and arguments.
    std::function<SoftwarePlan(SoftwareScratch&, Args&)> arrange;
    std::string next_operation;  // the plan of another kind applied afterwards
    std::string next_version;
  };
  const std::vector<Case> cases = {
      {"removal of a version whose tree was changed: refused before its first effect",
       [](SoftwareScratch& s, Args& extra) {
         s.apply(s.plan("software_install", "install_1"), {"--software-artifact", artifact_of(kCurrent)});
         s.apply(s.plan("software_update", "update_1", kPrevious), {"--software-artifact", artifact_of(kPrevious)});
         testing::write_file(s.at(kCurrent + "/package/added"), "by hand\n");
         extra = {};
         return s.plan("software_remove", "remove_1", kCurrent);
       },
       "software_install", kPrevious},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareScratch scratch;
    Args extra;
    const SoftwarePlan refused = c.arrange(scratch, extra);
    const auto before = prefix_tree(scratch.prefix(), false);
    const auto first = run_test_pins(scratch.apply_arguments(refused, extra));
    ASSERT_TRUE(first.out.starts_with(R"({"state":"refused","rejected":true,"reason":"recovery_required")"))
        << first.out << first.err;
    EXPECT_EQ(first.out.find("stays pending"), std::string::npos) << first.out;
    EXPECT_EQ(pending_rows(scratch), "0\n0\n");
    EXPECT_EQ(scratch.sql("SELECT count(*) FROM operations WHERE id='" + refused.plan.get("operation_id")->as_string() +
                          "';"),
              "0\n");
    EXPECT_TRUE(temporary_names(scratch.prefix()).empty());
    EXPECT_EQ(prefix_tree(scratch.prefix(), false), before);

    // The same apply meets the same refusal, and still leaves nothing.
    EXPECT_EQ(run_test_pins(scratch.apply_arguments(refused, extra)).out, first.out);
    EXPECT_EQ(pending_rows(scratch), "0\n0\n");

    Args next_extra;
    if (c.next_operation != "software_remove") next_extra = {"--software-artifact", artifact_of(c.next_version)};
    const std::string next = scratch.apply(scratch.plan(c.next_operation, "next_1", c.next_version), next_extra);
    EXPECT_TRUE(reply_verified(next)) << next;
    EXPECT_EQ(pending_rows(scratch), "0\n0\n");
  }
}

// An install whose pinned artifact every installation refuses by its bytes
// (an entry climbing out of the destination; no package/vexlor), into an
// absent prefix, an empty one and one with `bin`: the refusal can never go
// away, so the request is withdrawn with everything it made but the
// allocated prefix's empty store (the stage, the `bin` it created); nothing
// stays pending, nothing escapes, and a plan of another kind then installs
// and launches the pinned bytes.
TEST(SoftwareRefusedRequest, AnArtifactRefusedByItsBytesIsWithdrawnWithWhatItMade) {
  struct Case {
    std::string name;
    std::string version;
    std::string detail;  // how the refusal's detail begins
  };
  const std::vector<Case> artifacts = {
      {"an entry climbing out", kCurrent, "archive entry package/../../../escaped climbs out of the destination"},
      {"no package/vexlor", kPrevious,
       "the archive does not contain package/vexlor, which the plan named as the executable"},
  };
  const std::vector<std::string> prefixes = {"absent", "empty", "with bin"};
  for (const Case& c : artifacts) {
    for (const std::string& layout : prefixes) {
      SCOPED_TRACE(c.name + ", prefix " + layout);
      SoftwareScratch scratch;
      if (layout != "absent") testing::make_dir(scratch.prefix());
      if (layout == "with bin") testing::make_dir(scratch.at("bin"));
      scratch.use_program(VSS_REFUSED_PINS_PROGRAM);
      const SoftwarePlan bad = scratch.plan("software_install", "bad_1", c.version);
      const Args extra = {"--software-artifact", refused_artifact_of(c.version)};
      const std::string first = scratch.apply(bad, extra);
      ASSERT_TRUE(first.starts_with(R"({"state":"refused")")) << first;
      EXPECT_NE(first.find(R"("detail":")" + c.detail), std::string::npos) << first;
      EXPECT_EQ(first.find("pending"), std::string::npos) << first;
      EXPECT_EQ(pending_rows(scratch), "0\n0\n");
      EXPECT_TRUE(temporary_names(scratch.prefix()).empty());
      EXPECT_EQ(fs::exists(scratch.at("bin")), layout == "with bin");
      EXPECT_FALSE(fs::exists(scratch.scratch("escaped")));
      for (const auto& entry : fs::directory_iterator(scratch.scratch(""))) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".kelvo-prefix-")) << entry.path();
      }
      // An absent prefix stays allocated, holding only its empty store, so
      // the plan made while it was absent is stale now; elsewhere the same
      // apply meets the same refusal.
      const std::string again = scratch.apply(bad, extra);
      if (layout == "absent") {
        EXPECT_TRUE(again.starts_with(R"({"state":"refused","rejected":true,"reason":"stale")")) << again;
      } else {
        EXPECT_EQ(again, first);
      }
      EXPECT_EQ(pending_rows(scratch), "0\n0\n");

      scratch.use_program(VSS_TEST_PINS_PROGRAM);
      const std::string next = scratch.apply(scratch.plan("software_install", "next_1", kPrevious),
                                             {"--software-artifact", artifact_of(kPrevious)});
      EXPECT_TRUE(reply_verified(next)) << next;
      EXPECT_EQ(testing_support::run_program_at(scratch.at("bin/vexlor"), {}).out, "vexlor " + kPrevious + "\n");
      EXPECT_EQ(pending_rows(scratch), "0\n0\n");
    }
  }
}

// An update admitted and then cut short before any effect (made here by
// cancelling its plan and marking the cancelled row active again, which is
// exactly the row admission writes): every other plan is refused naming it,
// and the way the refusal names ends it.
TEST(SoftwareRefusedRequest, ThePendingRefusalNamesThePendingOperationAndTheWayOut) {
  SoftwareScratch scratch;
  scratch.apply(scratch.plan("software_install", "install_1"), {"--software-artifact", artifact_of(kCurrent)});
  const SoftwarePlan update = scratch.plan("software_update", "update_1", kPrevious);
  ASSERT_NE(scratch.apply(update, {"--cancel"}).find(R"("state":"cancelled")"), std::string::npos);
  const std::string reopen = "sqlite3 '" + scratch.at(".kelvo-software/records.sqlite3") +
                             "' \"UPDATE operations SET active=1, outcome=NULL WHERE id='update_1'\"";
  ASSERT_EQ(std::system(reopen.c_str()), 0);

  const SoftwarePlan remove = scratch.plan("software_remove", "remove_1", kCurrent);
  EXPECT_EQ(scratch.apply(remove),
            R"({"state":"refused","rejected":true,"reason":"recovery_required","detail":"a software operation is )"
            R"(pending; a new plan cannot recover or replace its recorded operation; the pending operation is )"
            R"(software_update of vexlor 2.1.288 (operation_id update_1): applying its plan again finishes it, or, )"
            R"(while none of its effects has begun, applying its plan with --cancel withdraws it"})"
            "\n");
  EXPECT_EQ(scratch.sql("SELECT count(*) FROM operations WHERE id='remove_1';"), "0\n");

  EXPECT_NE(scratch.apply(update, {"--cancel"}).find(R"("state":"cancelled")"), std::string::npos);
  EXPECT_EQ(pending_rows(scratch), "0\n0\n");
  EXPECT_TRUE(reply_verified(scratch.apply(remove)));
}

}  // namespace
}  // namespace vss
