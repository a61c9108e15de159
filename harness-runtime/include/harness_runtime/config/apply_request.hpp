// One approved configuration apply as the plan executor receives it, and the
// facts it records about what the target then holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/plan/apply_effect.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

// The setup and bundle facts the caller knows and the paths the effect
// wrote. The executor works on a copy that the effect completes.
struct Applied {
  std::optional<std::string> setup_id;
  std::optional<std::string> setup_definition_digest;
  std::optional<std::string> setup_version;
  std::optional<std::string> setup_version_passport_digest;
  std::vector<std::string> written_paths;  // target-relative
  std::optional<std::string> bundle_format;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> artifact_digest;
  std::vector<std::string> component_refs;

  friend bool operator==(const Applied&, const Applied&) = default;
};

// Built by admission (or the maintenance road), owned by the caller, read
// by the executor.
struct ApplyRequest {
  std::string operation_id;
  std::string plan_digest;
  std::string expected_target_digest;
  Applied applied;
  json::Value plan;  // the approved plan object; null when there is none
  ApplyEffect effect;
  TargetScope target_scope = TargetScope::none;
  OperationKind operation = OperationKind::install;
  // What a refusal after the journal is published tells the reader to run.
  // The protocol's consumer knows the command's options; a person at the
  // maintenance surface is given them in full.
  std::string recovery_command = "recover-operation";
};

}  // namespace vss
