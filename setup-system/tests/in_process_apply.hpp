// A configuration plan made and applied in this process, through the
// protocol executor, for tests that fork the apply and end it at an OS call.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "apply_fixture.hpp"
#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "setup_core/json/writer.hpp"

namespace vss::apply_testing {

// The claim's five fields are copied into a request's bundle reference. The size is held as text
// in the claim and is parsed here with std::stoull, which throws on text that is not a number or
// is out of range.
inline BundleReference bundle_reference_of(const Claim& claim) {
  BundleReference reference;
  reference.bundle = claim.path;
  reference.bundle_format = claim.format;
  reference.bundle_digest = claim.bundle_digest;
  reference.artifact_digest = claim.artifact_digest;
  reference.bundle_size = std::stoull(claim.size);
  return reference;
}

// The digest stays empty when planning failed or gave no plan, so a caller can tell that case from
// a written plan.
struct InProcessPlan {
  std::string file;
  std::string digest;
};

// Plans in this process and writes the plan where apply reads it.
inline InProcessPlan plan_in_process(const std::string& target, OperationKind operation, const std::optional<Claim>& claim,
                              std::optional<std::string> backup_ref, const std::string& file, int n,
                              std::optional<std::string> capture_mode = std::nullopt,
                              TargetScope scope = TargetScope::none) {
  PlanOperationRequest request;
  request.target = target;
  request.operation = operation;
  request.provider_release_digest = kRelease;
  char id[64];
  // Zero-padded to 24 digits, so n = 3 gives operation_000000000000000000000003. That is 34
  // characters plus the terminator, well inside the 64-byte buffer.
  std::snprintf(id, sizeof id, "operation_%024d", n);
  request.operation_id = id;
  // The expiry is far ahead, so a plan never expires while a test runs.
  request.expires_at = "2099-01-01T00:00:00.000Z";
  request.backup_ref = std::move(backup_ref);
  request.capture_mode = std::move(capture_mode);
  request.target_scope = scope;
  if (claim) request.bundle = bundle_reference_of(*claim);
  // This goes through the same executor the wire uses, so no program is spawned and a process-wide
  // fault plan reaches the calls it makes.
  auto reply = wire::execute_protocol_command(ProtocolRequest{std::move(request)});
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
  InProcessPlan plan;
  plan.file = file;
  // On failure the plan returns with an empty digest; the EXPECT above has already recorded why.
  if (!reply || reply->get("plan") == nullptr) return plan;
  plan.digest = text_member(*reply, "plan_digest");
  // Only the plan member is written, as compact JSON, not the reply around it, because apply
  // expects the plan object itself. The temporary stream is flushed and closed at the end of the
  // statement, before apply can read the file.
  std::ofstream(file, std::ios::binary) << json::to_compact_json(*reply->get("plan"));
  return plan;
}

inline ProviderResult<json::Value> apply_in_process(const std::string& target, const InProcessPlan& plan,
                                             const std::optional<Claim>& claim) {
  ApplyOperationRequest request;
  request.target = target;
  request.plan_path = plan.file;
  request.plan_digest = plan.digest;
  request.provider_release_digest = kRelease;
  if (claim) request.bundle = bundle_reference_of(*claim);
  // The executor's result is returned unchanged, so a caller can read the refusal's message text.
  return wire::execute_protocol_command(ProtocolRequest{std::move(request)});
}

// This is true only for a successful reply whose state member is verified; an error or any other
// state gives false.
inline bool apply_verified(const ProviderResult<json::Value>& reply) {
  return reply.has_value() && text_member(*reply, "state") == "verified";
}

}  // namespace vss::apply_testing
