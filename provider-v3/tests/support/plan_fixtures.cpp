/*
 * Builds two PlanRequest fixtures and a helper that lists an object's keys. complete_plan_request
 * starts from minimal_plan_request, switches the operation to software_update and fills the
 * optional members set below, so the two share all values the complete one does not override. Each
 * digest is one hex digit repeated, so a value misplaced in output shows which field it came from.
 */
#include "support/plan_fixtures.hpp"

namespace vss::testing {

PlanRequest minimal_plan_request() {
  PlanRequest request;
  request.provider_id = "vexlor-setup-system";
  request.provider_version = "0.0.94";
  request.provider_build_digest = "sha256:1111111111111111111111111111111111111111111111111111111111111111";
  request.provider_release_digest = "sha256:2222222222222222222222222222222222222222222222222222222222222222";
  request.operation_id = "op-0001";
  request.operation = OperationKind::install;
  request.canonical_target = "/home/someone/.vexlor";
  request.expected_target_digest = "sha256:3333333333333333333333333333333333333333333333333333333333333333";
  request.projection_profile_digest = "sha256:4444444444444444444444444444444444444444444444444444444444444444";
  request.expires_at = "2026-12-31T23:59:59.000Z";
  // A single effect here; the complete request replaces it with two, so list handling is tested
  // with both one and several elements.
  request.effects = {"write VEXLOR.md"};
  return request;
}

PlanRequest complete_plan_request() {
  PlanRequest request = minimal_plan_request();
  request.operation = OperationKind::software_update;
  // The last value is the largest 64-bit unsigned number, so any narrowing or signed handling of
  // the bundle size shows up in the output.
  request.bundle = PlanBundle{"zotrel-bundle/2",
                              "sha256:5555555555555555555555555555555555555555555555555555555555555555",
                              "sha256:6666666666666666666666666666666666666666666666666666666666666666",
                              18446744073709551615u};
  request.backup_ref = "slot-000000000042";
  request.restore_target_digest = "sha256:7777777777777777777777777777777777777777777777777777777777777777";
  request.native_capture = NativeCapture{BaseRoot::parent,
                                         {"VEXLOR.md", ".vexlor"},
                                         {".vexlor/projects"},
                                         "sha256:8888888888888888888888888888888888888888888888888888888888888888",
                                         "sha256:9999999999999999999999999999999999999999999999999999999999999999"};
  request.permission_profile = "default";
  request.target_scope = TargetScope::project;
  request.software_prefix = "/opt/vexlor";
  request.expected_software_digest = "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  request.software_version = "2.1.296";
  request.software_artifacts = {SoftwareArtifact{
      "linux/x86_64", "https://downloads.example/vexlor.tar.gz",
      "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 121154161,
      "package/vexlor"}};
  // One end state of each kind: final bytes with a path, source, digest and size, and a removal
  // with only a path.
  request.end_state = {new_final_bytes_end_state("settings.json", "files/settings.json",
                                                 "sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", 17),
                       new_removed_end_state("skills/old")};
  // Texts that exercise escaping: quote, backslash, control characters,
  // non-ASCII and a character outside the basic plane.
  request.instruction_path = "/home/someone/proj/VEXLOR.md";
  // After the quote, backslash, newline, tab and 0x01 control byte come two-, four- and three-byte
  // UTF-8 sequences.
  request.instruction_text = "line \"one\"\\\n\ttab \x01 caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbd\x9e";
  request.instruction_observed_digest = "sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";
  request.instruction_observed_present = false;
  // Overrides the minimal request's single effect with two entries.
  request.effects = {"patch instruction region at /home/someone/proj/VEXLOR.md", "second effect"};
  return request;
}

std::vector<std::string> keys_of(const json::Value& value) {
  std::vector<std::string> keys;
  // as_object is called unchecked, so a non-object value breaks the stated precondition.
  for (const json::Member& member : value.as_object()) keys.push_back(member.key);
  return keys;
}

}  // namespace vss::testing
