/*
 * Plans a software operation by measuring the canonical prefix, describing the operation from the
 * provider's pins, then measuring again. If the two digests differ, planning is refused as stale.
 * The first digest becomes expected_software_digest, which the apply later admits against.
 */
#include "harness_runtime/software/software_planning.hpp"

#include <utility>

#include "harness_runtime/config/configuration_planning.hpp"
#include "harness_runtime/software/plan_description.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"

namespace vss::software {
namespace {

ProviderResult<std::string> measure_prefix(const std::string& prefix, FileStampMemo& files) {
  auto digest = software_prefix_identity(prefix, provider_descriptor().state_dir_name, files);
  if (!digest) return std::unexpected(to_provider_error(std::move(digest.error())));
  return std::move(*digest);
}

// The view borrows the optional's string and stays valid only while that optional does.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

ProviderResult<SoftwarePlanMembers> plan_software_operation(const PlanOperationRequest& request) {
  // A missing prefix is refused before any file is read.
  if (!request.prefix) return std::unexpected(software_prefix_required_error());
  const std::string prefix = canonical_prefix_path(*request.prefix);
  // The second measurement reads again only the files whose stamps moved:
  // it proves the prefix unchanged at the cost of a metadata read per file.
  FileStampMemo files;
  auto before = measure_prefix(prefix, files);
  if (!before) return std::unexpected(std::move(before.error()));
  auto description = describe_software_plan(provider_descriptor().software_pins, prefix, request.operation,
                                            optional_view(request.software_version));
  if (!description) return std::unexpected(std::move(description.error()));
  auto after = measure_prefix(prefix, files);
  if (!after) return std::unexpected(std::move(after.error()));
  // For example, a file written into the prefix between the two measurements changes the digest,
  // and the plan is refused instead of recording a state that no longer holds.
  if (*after != *before) return refusal(ProviderErrorCode::stale, "software prefix changed during planning");
  // The earlier digest is kept; after equals it here anyway.
  return SoftwarePlanMembers{.software_prefix = lossy_utf8(prefix),
                             .expected_software_digest = std::move(*before),
                             .software_version = std::move(description->version),
                             .software_artifacts = std::move(description->artifacts),
                             .effects = std::move(description->effects)};
}

}  // namespace vss::software
