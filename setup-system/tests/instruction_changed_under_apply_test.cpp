// The instruction file changed by a person while an instruction-region
// patch runs, after the apply checked it and before its effect checks it
// again: once the journal is out, the refusal keeps its own text whole and
// names after it the recovery, which resolves the journal.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "in_process_apply.hpp"
#include "setup_core/os/fault.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;

constexpr char kSection[] = ":::begin-zotrel\nBe brief.\n:::end-zotrel\n";
constexpr char kChanged[] = "the instruction surface changed after the plan; no effect was made";

TEST(InstructionChangedUnderApply, TheRefusalAfterTheJournalKeepsItsTextAndNamesTheRecovery) {
  testing::TempDir dir;
  const std::string target = fs::canonical(dir.path()).string() + "/target";
  const std::string saved = fs::canonical(dir.path()).string() + "/saved";
  testing::make_dir(target);
  testing::write_file(target + "/VEXLOR.md", "# Mine\n");
  const Plan plan = plan_operation(
      plan_arguments(target, "patch_instruction_region", {"--instruction-section", kSection}), dir / "plan.json");
  ASSERT_FALSE(plan.digest.empty());
  ASSERT_EQ(testing_support::shell("cp -a '" + target + "' '" + saved + "'"), 0);

  // The person's edit lands just before each rename in turn, until one
  // falls between the apply's first look and its effect's.
  std::optional<std::string> refused;
  for (std::uint64_t nth = 1; nth <= 16 && !refused; ++nth) {
    ASSERT_EQ(testing_support::shell("rm -rf '" + target + "' && cp -a '" + saved + "' '" + target + "'"), 0);
    ProviderResult<json::Value> reply;
    {
      os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename,
                                          .nth = nth,
                                          .action = os::FaultAction::run_hook,
                                          .hook = [&] { testing::write_file(target + "/VEXLOR.md", "# Theirs\n"); }});
      reply = apply_in_process(target, InProcessPlan{plan.file, plan.digest}, std::nullopt);
    }
    if (!reply && reply.error().message.find("stopped after its journal was published") != std::string::npos) {
      refused = reply.error().message;
    }
  }
  ASSERT_TRUE(refused) << "no rename fell between the two looks at the instruction file";
  const std::string lead = std::string(kChanged) + "; operation " + kOperationId +
                           " stopped after its journal was published: run recover-operation";
  EXPECT_EQ(refused->rfind(lead, 0), 0U) << *refused;

  // The recovery it names resolves the journal.
  const auto recovered = testing_support::run_program(recover_arguments(target));
  EXPECT_EQ(text_member(reply_of(recovered), "state"), "verified") << recovered.out << recovered.err;
  EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/journal.json"));
}

}  // namespace
}  // namespace vss
