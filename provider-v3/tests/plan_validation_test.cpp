/*
 * Tests validate_plan_request, which either returns the artifact built from a request or refuses
 * it with provider_unavailable and a message naming the first rule broken. Each case starts from
 * the minimal request fixture, an install plan, and applies one change; the helpers reshape it
 * into a restore or software plan. The rules are checked in a fixed order: effects first, end
 * states before instruction members, and instruction members before the software binding.
 */
#include "provider_v3/plan/plan_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/plan_fixtures.hpp"

namespace vss {
namespace {

using testing::minimal_plan_request;

// "sha256:" and 64 lowercase hex digits, the digest shape the rules accept; it serves as restore
// target, software digest and end state digest.
constexpr std::string_view kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Fills both members a restore needs; the slot reference is "slot-" and twelve digits, and a case
// with eleven digits is refused.
void make_restore(PlanRequest& request) {
  request.operation = OperationKind::restore;
  request.restore_target_digest = std::string(kDigest);
  request.backup_ref = "slot-000000000003";
}

// Sets prefix, version and digest together, so each refusal case below clears or spoils exactly
// one of them.
void make_software(PlanRequest& request, OperationKind kind) {
  request.operation = kind;
  request.software_prefix = "/opt/vexlor";
  request.software_version = "2.1.296";
  request.expected_software_digest = kDigest;
}

// The four members a patch or detach plan needs; the observed presence is optional, so false still
// counts as carried.
void add_instruction_members(PlanRequest& request) {
  request.instruction_path = "VEXLOR.md";
  request.instruction_text = "text";
  request.instruction_observed_digest = std::string(kDigest);
  request.instruction_observed_present = true;
}

// A change applied to the minimal request and the exact message it must be refused with.
struct RefusalCase {
  std::string name;
  std::function<void(PlanRequest&)> change;
  std::string message;
};

TEST(PlanValidation, RefusesRequestsThatDoNotFitTheirOperation) {
  const std::vector<RefusalCase> cases = {
      {"no effects", [](PlanRequest& r) { r.effects.clear(); }, "a plan must enumerate at least one non-empty effect"},
      {"one empty effect among others", [](PlanRequest& r) { r.effects = {"write", ""}; },
       "a plan must enumerate at least one non-empty effect"},
      {"install names a restored digest", [](PlanRequest& r) { r.restore_target_digest = std::string(kDigest); },
       "a install plan must not name a restored target digest"},
      {"restore without a restored digest",
       [](PlanRequest& r) {
         make_restore(r);
         // Only the target digest is dropped, so the backup reference is still valid and the
         // digest rule alone answers.
         r.restore_target_digest.reset();
       },
       "a restore plan must name the exact target it will produce"},
      {"restore without a backup reference",
       [](PlanRequest& r) {
         make_restore(r);
         r.backup_ref.reset();
       },
       "a restore plan must name the backup slot it returns to"},
      {"restore with a malformed backup reference",
       [](PlanRequest& r) {
         make_restore(r);
         // Eleven digits after "slot-" instead of twelve.
         r.backup_ref = "slot-00000000003";
       },
       "a restore plan must name the backup slot it returns to"},
      {"install carries end states", [](PlanRequest& r) { r.end_state = {new_removed_end_state("skills")}; },
       "a install plan must not carry per-path end states; only remove does"},
      {"end state with an empty path",
       [](PlanRequest& r) {
         r.operation = OperationKind::remove;
         r.end_state = {new_removed_end_state("")};
       },
       "an end state names a path and is removed, or final_bytes with member, sha256 and byte_length"},
      {"removed end state carrying all three members",
       [](PlanRequest& r) {
         r.operation = OperationKind::remove;
         EndState state = new_final_bytes_end_state("settings.json", "files/settings.json", kDigest, 3);
         // A removed end state is refused once it carries member, sha256 and byte_length all
         // three; with one or two of them it is still accepted.
         state.end_state = EndStateKind::removed;
         r.end_state = {new_removed_end_state("skills"), state};
       },
       "an end state names a path and is removed, or final_bytes with member, sha256 and byte_length"},
      {"final_bytes end state without byte_length",
       [](PlanRequest& r) {
         r.operation = OperationKind::remove;
         EndState state = new_final_bytes_end_state("settings.json", "files/settings.json", kDigest, 3);
         // A final_bytes end state needs all three members; dropping byte_length alone is enough
         // to refuse it.
         state.byte_length.reset();
         r.end_state = {state};
       },
       "an end state names a path and is removed, or final_bytes with member, sha256 and byte_length"},
      {"end state word outside the two",
       [](PlanRequest& r) {
         r.operation = OperationKind::remove;
         EndState state = new_removed_end_state("skills");
         // A value outside the enum's named kinds draws the same end state message.
         state.end_state = static_cast<EndStateKind>(7);
         r.end_state = {state};
       },
       "an end state names a path and is removed, or final_bytes with member, sha256 and byte_length"},
      {"patch missing the observed presence",
       [](PlanRequest& r) {
         r.operation = OperationKind::patch_instruction_region;
         add_instruction_members(r);
         // A patch needs the observed presence to be set, whether true or false.
         r.instruction_observed_present.reset();
       },
       "a patch_instruction_region plan must carry the instruction path, text and both observed members"},
      {"detach with no instruction members", [](PlanRequest& r) { r.operation = OperationKind::detach_instruction_region; },
       "a detach_instruction_region plan must carry the instruction path, text and both observed members"},
      {"install with an instruction text only", [](PlanRequest& r) { r.instruction_text = "x"; },
       "a install plan must not carry the instruction path, text and both observed members"},
      {"software digest in upper case",
       [](PlanRequest& r) {
         make_software(r, OperationKind::software_install);
         // Upper-case hex digits are refused; only lowercase passes.
         r.expected_software_digest = "sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
       },
       "a software plan must bind --prefix, its content digest and the exact software version"},
      {"software digest one digit short",
       [](PlanRequest& r) {
         make_software(r, OperationKind::software_update);
         // 63 hex digits instead of 64.
         r.expected_software_digest = kDigest.substr(0, kDigest.size() - 1);
       },
       "a software plan must bind --prefix, its content digest and the exact software version"},
      {"software without a digest",
       [](PlanRequest& r) {
         make_software(r, OperationKind::software_remove);
         r.expected_software_digest.reset();
       },
       "a software plan must bind --prefix, its content digest and the exact software version"},
      {"software with an empty prefix",
       [](PlanRequest& r) {
         make_software(r, OperationKind::software_install);
         // For software operations an empty prefix counts as unbound, though a non-software plan
         // may carry an empty prefix and version.
         r.software_prefix = "";
       },
       "a software plan must bind --prefix, its content digest and the exact software version"},
      {"software without a version",
       [](PlanRequest& r) {
         make_software(r, OperationKind::software_install);
         r.software_version.reset();
       },
       "a software plan must bind --prefix, its content digest and the exact software version"},
      {"install binds a prefix", [](PlanRequest& r) { r.software_prefix = "/opt/vexlor"; },
       "a install plan must not bind a software prefix or version"},
      {"backup binds a version", [](PlanRequest& r) {
         r.operation = OperationKind::backup;
         r.software_version = "2.1.296";
       },
       "a backup plan must not bind a software prefix or version"},
      {"reset binds an empty digest", [](PlanRequest& r) {
         r.operation = OperationKind::reset;
         // An empty software digest still counts as bound, unlike an empty prefix or version, so a
         // reset plan carrying it is refused.
         r.expected_software_digest = "";
       },
       "a reset plan must not bind a software prefix or version"},
      // The checks run in their order: the first failing one answers.
      {"effects checked before everything else",
       [](PlanRequest& r) {
         // Restore and software members are spoiled too, yet only the effects message appears,
         // since effects are checked first.
         r.effects.clear();
         r.restore_target_digest = std::string(kDigest);
         r.software_prefix = "/opt";
       },
       "a plan must enumerate at least one non-empty effect"},
      {"end states checked before instruction members",
       [](PlanRequest& r) {
         r.end_state = {new_removed_end_state("skills")};
         r.instruction_text = "x";
       },
       "a install plan must not carry per-path end states; only remove does"},
      {"instruction members checked before the software binding",
       [](PlanRequest& r) {
         r.instruction_text = "x";
         r.software_version = "1";
       },
       "a install plan must not carry the instruction path, text and both observed members"},
  };
  // Each case starts from a fresh request; its error must carry the exact message and the
  // provider_unavailable code.
  for (const RefusalCase& c : cases) {
    PlanRequest request = minimal_plan_request();
    c.change(request);
    auto result = validate_plan_request(std::move(request));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().code, ProviderErrorCode::provider_unavailable) << c.name;
  }
}

// A change the validation must accept.
struct AcceptedCase {
  std::string name;
  std::function<void(PlanRequest&)> change;
};

TEST(PlanValidation, AcceptsRequestsThatFitTheirOperation) {
  const std::vector<AcceptedCase> cases = {
      {"plain install", [](PlanRequest&) {}},
      {"restore with its digest and slot", make_restore},
      {"remove without end states", [](PlanRequest& r) { r.operation = OperationKind::remove; }},
      {"remove with a final_bytes and a removed end state",
       [](PlanRequest& r) {
         r.operation = OperationKind::remove;
         r.end_state = {new_removed_end_state("skills"),
                        new_final_bytes_end_state("settings.json", "files/settings.json", kDigest, 3)};
       }},
      {"removed end state carrying one or two of the three members",
       [](PlanRequest& r) {
         r.operation = OperationKind::remove;
         // A removed end state carrying only a member, and one carrying sha256 and byte_length
         // without a member, are both accepted.
         EndState member_only = new_removed_end_state("a");
         member_only.member = "files/a";
         EndState two = new_removed_end_state("b");
         two.sha256 = std::string(kDigest);
         two.byte_length = 1;
         r.end_state = {member_only, two};
       }},
      {"patch with all four instruction members",
       [](PlanRequest& r) {
         r.operation = OperationKind::patch_instruction_region;
         add_instruction_members(r);
       }},
      {"detach with an absent file observed",
       [](PlanRequest& r) {
         r.operation = OperationKind::detach_instruction_region;
         add_instruction_members(r);
         // A detach plan may record that the instruction file was observed absent.
         r.instruction_observed_present = false;
       }},
      {"software install fully bound", [](PlanRequest& r) { make_software(r, OperationKind::software_install); }},
      {"install with an empty prefix and version", [](PlanRequest& r) {
         // Empty prefix and version on an install are treated as unbound and accepted.
         r.software_prefix = "";
         r.software_version = "";
       }},
      {"launch is not judged here", [](PlanRequest& r) { r.operation = OperationKind::launch; }},
  };
  for (const AcceptedCase& c : cases) {
    PlanRequest request = minimal_plan_request();
    c.change(request);
    // Saved before the move, because the request is handed to the validator by value.
    const OperationKind operation = request.operation;
    auto result = validate_plan_request(std::move(request));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    // The artifact's operation is the display word of the requested kind.
    EXPECT_EQ(result->operation, display_operation_kind(operation)) << c.name;
  }
}

TEST(PlanValidation, AcceptedRequestBecomesItsArtifactUnchanged) {
  PlanRequest request = minimal_plan_request();
  make_restore(request);
  // Built from a copy before the move; equal written JSON shows that validation passes the request
  // through to its artifact unchanged.
  const PlanArtifact expected = build_plan_artifact(request);
  auto artifact = validate_plan_request(std::move(request));
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(write_plan_artifact(*artifact), write_plan_artifact(expected));
}

TEST(PlanValidation, MissingRestoreEffect) {
  // A fixed message and code for planning a restore without a restore effect.
  const ProviderError error = missing_restore_effect_error();
  EXPECT_EQ(error.message, "a restore effect is required to plan a restore");
  EXPECT_EQ(error.code, ProviderErrorCode::provider_unavailable);
}

}  // namespace
}  // namespace vss
