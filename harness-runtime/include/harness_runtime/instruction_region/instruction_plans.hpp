// The planners of patch_instruction_region and detach_instruction_region.
// They only read: each computes the complete new text of VEXLOR.md and what
// the file looked like at planning, for the apply to check again under the
// target's lock before it writes.
#pragma once

#include <string>
#include <vector>

#include "provider_v3/argv/protocol_request.hpp"
#include "setup_core/error.hpp"

namespace vss {

// Goes into the plan artifact as "effects", "instruction_path",
// "instruction_text", "instruction_observed_present" and
// "instruction_observed_digest".
struct InstructionPlanPiece {
  std::vector<std::string> effects;  // exactly one text
  std::string instruction_path;      // always "VEXLOR.md"
  std::string instruction_text;      // the complete text the file is to hold
  bool observed_present = false;     // the file existed at planning
  std::string observed_digest;       // content digest of its text (of no bytes when absent)

  friend bool operator==(const InstructionPlanPiece&, const InstructionPlanPiece&) = default;
};

// REQUIRES: target is the validated target path. Refuses a request without
// an instruction section, a section without exactly one ordered marker pair,
// and an instruction file that read_instruction_surface refuses.
[[nodiscard]] ProviderResult<InstructionPlanPiece> plan_patch_instruction_region(const std::string& target,
                                                                                const PlanOperationRequest& request);

// REQUIRES: target is the validated target path.
[[nodiscard]] ProviderResult<InstructionPlanPiece> plan_detach_instruction_region(const std::string& target);

}  // namespace vss
