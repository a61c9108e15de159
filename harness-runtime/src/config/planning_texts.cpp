// Texts, refusals and small copies that configuration planning shares.
#include <algorithm>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/config/owned_native_tree.hpp"

namespace vss {

// Joins the owned surface names for the scope with ", " into the first line; the second line warns
// that unrelated content inside those entries is removed with them and kept in the backup slot.
std::vector<std::string> reset_whole_entries_notice(TargetScope scope) {
  std::string names;
  for (const std::string_view name : owned_surface_names(provider_descriptor(), scope)) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return {"these entries go whole, not file by file: " + names,
          "whatever else is in them goes too -- your own keys in a file it names, your own files in a directory it "
          "names -- and the backup slot holds it"};
}

ProviderError software_prefix_required_error() {
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable,
                                "software operations require an absolute --prefix, separate from --target");
}

// The OS error is rendered into the message, so the refusal says why the metadata could not be
// found or read.
ProviderError absent_metadata_error(int os_error) {
  return ProviderError::refusal(ProviderErrorCode::recovery_required,
                                "cannot restore absent provider metadata: " + describe_os_error(os_error));
}

std::vector<std::string> copy_name_list(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

// Only an exact match counts, so a path that merely ends in the instruction file name, under a
// subfolder, does not.
bool names_include_instruction_file(const std::vector<std::string>& names) {
  return std::ranges::find(names, kInstructionFileName) != names.end();
}

// Copies the reference's format, bundle digest, artifact digest and size into the plan bundle in
// that order.
PlanBundle clone_bundle_reference(const BundleReference& reference) {
  return PlanBundle{reference.bundle_format, reference.bundle_digest, reference.artifact_digest,
                    reference.bundle_size};
}

}  // namespace vss
