/*
 * Plans changes to the marked instruction region in a target's instruction file. Each planner
 * first observes the file: whether it is present (without following a link), its text, and a
 * digest of that text. It then computes the new text with the instruction_region functions. The
 * result is a single plan piece that holds one effect line, the new text, and the observed
 * presence and digest. When nothing would change, the piece still carries the unchanged text and
 * says so in its effect.
 */
#include "harness_runtime/instruction_region/instruction_plans.hpp"

#include "harness_runtime/instruction_region/instruction_region.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/files.hpp"

namespace vss {
namespace {

// The text stays empty when the file is absent, and the digest is then that of an empty text.
struct Observation {
  std::string text;
  bool present = false;
  std::string digest;
};

// The instruction file as planning sees it. Presence is taken without
// following a link: a link there is present, and the read then refuses it
// rather than planning over whatever it points at.
ProviderResult<Observation> observe_instruction_file(const std::string& target) {
  const std::string path = join_path(target, kInstructionPath);
  Observation observed;
  // Any failure of the no-follow stat counts as absent, including errors other than a missing
  // entry.
  observed.present = os::stat_at(os::kWorkingDirectory, path, os::Follow::no).has_value();
  auto text = read_instruction_surface(path);
  if (!text) return std::unexpected(std::move(text.error()));
  observed.text = std::move(*text);
  observed.digest = digest_bytes(observed.text);
  return observed;
}

InstructionPlanPiece make_piece(std::string effect, std::string new_text, Observation observed) {
  return InstructionPlanPiece{
      .effects = {std::move(effect)},
      .instruction_path = std::string(kInstructionPath),
      .instruction_text = std::move(new_text),
      .observed_present = observed.present,
      .observed_digest = std::move(observed.digest),
  };
}

}  // namespace

// Refuses before reading anything if the section is missing, if its markers are ambiguous, or if
// it has no marked span. The effect line tells a real patch apart from "already matches".
ProviderResult<InstructionPlanPiece> plan_patch_instruction_region(const std::string& target,
                                                                  const PlanOperationRequest& request) {
  if (!request.instruction_section) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   "patch_instruction_region needs --instruction-section with marked bytes");
  }
  const std::string& section = *request.instruction_section;
  // region_markers_unambiguous also accepts a text with no markers at all, so
  // instruction_region_span is what rejects a section that holds no region.
  if (!region_markers_unambiguous(section) || !instruction_region_span(section)) {
    return refusal(ProviderErrorCode::unsupported_operation,
                   "instruction_section needs exactly one ordered :::begin-zotrel and :::end-zotrel pair");
  }
  auto observed = observe_instruction_file(target);
  if (!observed) return std::unexpected(std::move(observed.error()));
  // patch_region compares only the marked span, so a section that carries extra text around its
  // markers still counts as matching when the spans are equal.
  PatchedText patched = patch_region(observed->text, section);
  std::string effect = patched.changed ? "patch instruction region at " + std::string(kInstructionPath)
                                       : "instruction region at " + std::string(kInstructionPath) + " already matches";
  return make_piece(std::move(effect), std::move(patched.text), std::move(*observed));
}

// Needs no request data. A file with no region, or an absent file (read as empty text), gives a
// piece whose new text equals the observed text.
ProviderResult<InstructionPlanPiece> plan_detach_instruction_region(const std::string& target) {
  auto observed = observe_instruction_file(target);
  if (!observed) return std::unexpected(std::move(observed.error()));
  if (!instruction_region_span(observed->text)) {
    std::string unchanged = observed->text;
    return make_piece("instruction region at " + std::string(kInstructionPath) + " is already detached",
                      std::move(unchanged), std::move(*observed));
  }
  // detach_section may also drop front matter that stands right before the region with only white
  // space between them.
  std::string detached = detach_section(observed->text);
  return make_piece("detach instruction region at " + std::string(kInstructionPath), std::move(detached),
                    std::move(*observed));
}

}  // namespace vss
