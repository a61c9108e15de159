// Admission of an approved plan: the members it reads, the binding of the
// plan to this apply, and the remove plan's end states against the bundle
// named at apply.
#include "harness_runtime/config/plan_admission.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness_runtime/config/plan_executor.hpp"
#include "provider_v3/info/provider_identity.hpp"
#include "setup_core/json/reader.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

// A parse failure is reported against the text, but an empty Value is still returned so the case
// goes on to report its own mismatch.
json::Value parse(const std::string& text) {
  auto value = json::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Renders a refusal as "code: message", the form the expected strings use. It dereferences
// error.code, so every refusal compared must carry a code.
std::string refusal_text(const ProviderError& error) {
  return std::string(display_error_code(*error.code)) + ": " + error.message;
}

// Operation names match exactly, so "Install" is an unsupported operation. A non-string operation
// or a non-object plan has no operation at all. An unknown, wrongly cased, null or unreadable
// target_scope reads as none instead of refusing.
TEST(PlanAdmission, ReadsTheOperationAndTheScopeOfAPlan) {
  struct Case {
    std::string plan;
    std::string expected;  // the operation's name, or the refusal
  };
  const std::vector<Case> cases = {
      {R"({"operation":"restore"})", "restore"},
      {R"({"operation":"launch"})", "launch"},
      {R"({"operation":"Install"})", "unsupported_operation: \"Install\" is not an operation this protocol defines"},
      {R"({"operation":7})", "provider_unavailable: the plan artifact has no operation"},
      {R"([1])", "provider_unavailable: the plan artifact has no operation"},
  };
  for (const Case& c : cases) {
    auto kind = read_operation_kind(parse(c.plan));
    EXPECT_EQ(kind ? std::string(display_operation_kind(*kind)) : refusal_text(kind.error()), c.expected) << c.plan;
  }
  EXPECT_EQ(read_plan_target_scope(parse(R"({"target_scope":"project"})")), TargetScope::project);
  EXPECT_EQ(read_plan_target_scope(parse(R"({"target_scope":"user_root"})")), TargetScope::user_root);
  EXPECT_EQ(read_plan_target_scope(parse(R"({"target_scope":"Project"})")), TargetScope::none);
  EXPECT_EQ(read_plan_target_scope(parse(R"({"target_scope":null})")), TargetScope::none);
  EXPECT_EQ(read_plan_target_scope(parse("[]")), TargetScope::none);
}

TEST(PlanAdmission, ReadsTheInstructionPathAndTheNativeCaptureStrictly) {
  // The instruction path must equal the declared VEXLOR.md exactly; a different case is refused
  // with both names quoted.
  EXPECT_TRUE(read_plan_instruction_path(parse(R"({"instruction_path":"VEXLOR.md"})")).has_value());
  auto other = read_plan_instruction_path(parse(R"({"instruction_path":"vexlor.md"})"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message,
            "the plan artifact names instruction path \"vexlor.md\", not the \"VEXLOR.md\" this provider declares");

  // The members every valid capture needs: roots and excluded as lists of strings, plus a
  // current_digest.
  const std::string roots = R"("roots":["skills"],"excluded":["projects"],"current_digest":"sha256:1")";
  struct Case {
    std::string capture;
    bool valid;
  };
  // An optional base_root must be a known value and restore_digest must be a string, while unknown
  // members such as other are ignored. Every invalid capture gets the same stale refusal, which
  // names no member.
  const std::vector<Case> cases = {
      {"{" + roots + "}", true},
      {"{" + roots + R"(,"base_root":"parent","restore_digest":"sha256:2","other":1})", true},
      {"{" + roots + R"(,"base_root":"sideways"})", false},
      {R"({"roots":["skills"],"excluded":["projects"]})", false},
      {R"({"roots":"skills","excluded":[],"current_digest":"sha256:1"})", false},
      {R"({"roots":[1],"excluded":[],"current_digest":"sha256:1"})", false},
      {"{" + roots + R"(,"restore_digest":3})", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    auto capture = read_native_capture(parse(c.capture));
    EXPECT_EQ(capture.has_value(), c.valid) << c.capture;
    if (!capture) {
      EXPECT_EQ(refusal_text(capture.error()), "stale: invalid native capture binding");
    }
  }
  // second starts without base_root, so it differs from parent. It matches once base_root is set,
  // then differs again when only second gets a restore digest.
  auto first = read_native_capture(parse("{" + roots + R"(,"base_root":"parent"})"));
  auto second = read_native_capture(parse("{" + roots + "}"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->base_root, BaseRoot::parent);
  EXPECT_FALSE(same_native_capture(*first, *second));
  second->base_root = BaseRoot::parent;
  EXPECT_TRUE(same_native_capture(*first, *second));
  second->restore_digest = "sha256:2";
  EXPECT_FALSE(same_native_capture(*first, *second));
}

// The plan must be the one approved for this target, build, release and
// bundle; the bundle's path is no part of that.
TEST(PlanAdmission, BindsThePlanToThisApply) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  auto build = compute_provider_build_digest(descriptor);
  ASSERT_TRUE(build.has_value());
  const std::string release = "sha256:" + std::string(64, 'a');
  // Builds a plan carrying this provider's identity and build, the fixed release and target /t.
  // The bundle member is spliced in as raw JSON text, so "null" means no bundle.
  const auto plan_with = [&](const std::string& bundle) {
    return parse(R"({"provider_id":")" + std::string(descriptor.provider_id) + R"(","provider_version":")" +
                 std::string(descriptor.provider_version) + R"(","provider_build_digest":")" + *build +
                 R"(","provider_release_digest":")" + release + R"(","canonical_target":"/t","bundle":)" + bundle +
                 "}");
  };
  const std::string approved =
      R"({"bundle_format":"zotrel-bundle/2","bundle_digest":"sha256:b","artifact_digest":"sha256:c","bundle_size":9})";
  // The claim repeats the approved format, digests and size at a different path. The first case
  // admits it, so the path is not bound.
  BundleReference claim{"/anywhere/a.zip", "zotrel-bundle/2", "sha256:b", "sha256:c", 9};
  // Differs only in size, 10 against 9, so size alone must cause a refusal.
  BundleReference bigger = claim;
  bigger.bundle_size = 10;
  struct Case {
    std::string name;
    json::Value plan;
    std::string target;
    std::string release;
    std::optional<BundleReference> claim;
    std::string expected;  // empty: admitted
  };
  // The same plan with only the build digest swapped in place.
  json::Value other_build = plan_with("null");
  *other_build.as_object().find("provider_build_digest") = json::Value("sha256:0");
  // Each mismatch gets its own message ending in "no effect was made": a bundle on one side only,
  // a different size, target, build or release. Every refusal carries the stale code.
  const std::vector<Case> cases = {
      {"same bundle at another path", plan_with(approved), "/t", release, claim, ""},
      {"no bundle either side", plan_with("null"), "/t", release, std::nullopt, ""},
      {"another size", plan_with(approved), "/t", release, bigger,
       "the bundle named at apply is not the bundle the plan was approved for; no effect was made"},
      {"a claim without a planned bundle", plan_with("null"), "/t", release, claim,
       "a bundle was named at apply, and the plan was approved without one; no effect was made"},
      {"a planned bundle without a claim", plan_with(approved), "/t", release, std::nullopt,
       "the plan was approved for a bundle, and none was named at apply; no effect was made"},
      {"another target", plan_with("null"), "/u", release, std::nullopt,
       "the plan was approved for another target than \"/u\"; no effect was made"},
      {"another build", other_build, "/t", release, std::nullopt,
       "the plan was approved by another provider build; no effect was made"},
      {"another release", plan_with("null"), "/t", "sha256:x", std::nullopt,
       "the plan was approved for another provider release than \"sha256:x\"; no effect was made"},
  };
  for (const Case& c : cases) {
    auto bound = check_plan_binding(c.plan, c.target, c.release, c.claim);
    // An empty string on success lets one comparison cover both admitted and refused cases.
    EXPECT_EQ(bound ? std::string() : bound.error().message, c.expected) << c.name;
    if (!bound) {
      EXPECT_EQ(*bound.error().code, ProviderErrorCode::stale) << c.name;
    }
  }
}

// A global bundle of two payload files made by the tests' Python maker.
BundleReference make_two_file_bundle(const std::string& dir) {
  const std::string spec = dir + "/spec.json";
  std::ofstream(spec) << "{}";
  BundleReference reference;
  reference.bundle = dir + "/b.zip";
  reference.bundle_format = "zotrel-bundle/2";
  // VSS_SOURCE_DIR joins by literal concatenation, and each path is wrapped in single quotes for
  // the shell.
  const std::string command = std::string("python3 '" VSS_SOURCE_DIR "/provider-v3/tests/bundle/make_bundle.py' '") +
                              spec + "' '" + reference.bundle + "'";
  FILE* pipe = popen(command.c_str(), "r");
  char line[512] = {};
  const bool got = pipe && std::fgets(line, sizeof line, pipe);
  // Requires the pipe to open, a line to be read and the maker to exit with status 0.
  EXPECT_TRUE(pipe && pclose(pipe) == 0 && got);
  std::istringstream(line) >> reference.bundle_size >> reference.artifact_digest >> reference.bundle_digest;
  return reference;
}

TEST(PlanAdmission, ARemovesEndStatesMustBeExactlyWhatTheBundleCarries) {
  TempDir dir;
  const BundleReference claim = make_two_file_bundle(dir.path());
  // The maker's default files, with the digests it gives them.
  const auto end_state = [](const std::string& path, const std::string& member, const std::string& data,
                            bool length = true) {
    // printf '%s' adds no newline of its own, so the digest covers exactly these bytes, the same
    // count byte_length takes from data.size().
    const std::string command = "printf '%s' '" + data + "' | sha256sum";
    FILE* pipe = popen(command.c_str(), "r");
    char line[128] = {};
    EXPECT_TRUE(pipe && std::fgets(line, sizeof line, pipe));
    pclose(pipe);
    // sha256sum prints the hex digest first, so its first 64 characters are the digest.
    const std::string digest = "sha256:" + std::string(line, 64);
    std::string text = R"({"path":")" + path + R"(","end_state":"final_bytes","member":")" + member +
                       R"(","sha256":")" + digest + "\"";
    // length false drops byte_length, for the case showing that a final_bytes entry without it is
    // not matched.
    if (length) text += R"(,"byte_length":)" + std::to_string(data.size());
    return text + "}";
  };
  const std::string run = end_state("commands/run.sh", "files/commands/run.sh", "#!/bin/sh\necho run\n");
  const std::string skill = end_state("skills/alpha/SKILL.md", "files/skills/alpha/SKILL.md", "# Alpha\nA skill.\n");
  // A removal names no bytes, so on its own it needs no bundle.
  const std::string removed = R"({"path":"agents/a.md","end_state":"removed"})";
  struct Case {
    std::string name;
    std::string end_states;  // the "end_state" member, or empty for none
    bool with_claim;
    std::string expected;  // the effect's tag name, or the refusal
  };
  // A plain remove needs no bundle, even when removals remain. Surviving bytes need a bundle whose
  // files they match one for one. A bundle with nothing to carry is refused, and so is a count
  // mismatch (1 against the maker's 2). A member without the files/ prefix, or an entry without
  // byte_length, leaves that path unmatched. An end_state that is not a list, or holds an entry
  // without path, is unreadable.
  const std::vector<Case> cases = {
      {"no end states", "", false, "remove"},
      {"only removals", "[" + removed + "]", false, "remove"},
      {"both files", "[" + run + "," + skill + "," + removed + "]", true, "remove_with_end_state"},
      {"no bytes but a bundle", "[" + removed + "]", true,
       "unsupported_operation: this remove plan leaves no bytes behind, so a bundle named at apply was never "
       "authorized; plan the removal with the bundle"},
      {"bytes but no bundle", "[" + run + "]", false,
       "unsupported_bundle_format: this remove was planned with surviving bytes, and no bundle was named to carry "
       "them"},
      {"one of two files", "[" + run + "]", true,
       "digest_mismatch: the plan leaves 1 files behind and the bundle carries 2; no effect was made"},
      {"a member without files/", "[" + end_state("commands/run.sh", "commands/run.sh", "#!/bin/sh\necho run\n") +
                                      "," + skill + "]",
       true, "digest_mismatch: the plan leaves \"commands/run.sh\" at bytes the bundle named for apply does not carry; "
             "no effect was made"},
      {"no byte_length", "[" + end_state("commands/run.sh", "files/commands/run.sh", "#!/bin/sh\necho run\n", false) +
                             "," + skill + "]",
       true, "digest_mismatch: the plan leaves \"commands/run.sh\" at bytes the bundle named for apply does not carry; "
             "no effect was made"},
      {"not a list", R"({"path":"x"})", false,
       "provider_unavailable: the approved plan's end_state member cannot be read: "},
      {"an entry without path", R"([{"end_state":"removed"}])", false,
       "provider_unavailable: the approved plan's end_state member cannot be read: "},
  };
  for (const Case& c : cases) {
    // An empty end_states string gives a plan with no end_state member at all.
    const json::Value plan = parse(c.end_states.empty() ? "{}" : R"({"end_state":)" + c.end_states + "}");
    Applied applied;
    auto effect = admit_remove_plan(plan, c.with_claim ? std::optional(claim) : std::nullopt, TargetScope::none,
                                    applied);
    const std::string got =
        effect ? std::string(display_apply_effect_kind(apply_effect_kind(*effect))) : refusal_text(effect.error());
    // rfind at position 0 is a prefix test, so the unreadable cases leave the reader's detail
    // after the colon unchecked.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
    if (effect && c.with_claim) {
      // Admitting with a bundle records the claimed bundle digest in applied.
      EXPECT_EQ(applied.bundle_digest, claim.bundle_digest) << c.name;
    }
  }
}

}  // namespace
}  // namespace vss
