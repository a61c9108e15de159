// What plan-operation says a software install, update or removal will do to
// a prefix: the pinned version in force, the artifact the consumer must
// download for this platform, and the steps in the order the operation takes
// them. Reads the prefix only through its inspection; writes nothing and
// opens no connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/info/software_pin.hpp"
#include "provider_v3/plan/plan_artifact.hpp"
#include "setup_core/error.hpp"
#include "setup_core/software/prefix/inspection.hpp"

namespace vss::software {

struct SoftwarePlanDescription {
  std::vector<SoftwareArtifact> artifacts;  // one for install and update, none for removal
  std::vector<std::string> effects;         // the step sentences, in order
  std::string version;                      // the version of the pin in force
};

// Inspects the prefix (given as written) for a command name. It never fails:
// whatever cannot be read is absent from the answer.
using PrefixInspector = std::function<PrefixInspection(const std::string& prefix, const std::string& command)>;

// REQUIRES: operation is software_install, software_update or
// software_remove (any other is refused as unsupported_operation). The pin
// is the provider description's; the requested version chooses the pin in
// force before the prefix is inspected. Refusals: a version the build does
// not pin (unsupported_operation), an update of a prefix holding no version
// (provider_unavailable), and no build for this platform (the selection's
// kind as its reason code).
[[nodiscard]] ProviderResult<SoftwarePlanDescription> describe_software_plan(
    const SoftwarePin& pin, std::string_view prefix, OperationKind operation,
    std::optional<std::string_view> software_version, const PrefixInspector& inspect);

// The same, reading the prefix with inspect_software_prefix.
[[nodiscard]] ProviderResult<SoftwarePlanDescription> describe_software_plan(
    const SoftwarePin& pin, std::string_view prefix, OperationKind operation,
    std::optional<std::string_view> software_version);

}  // namespace vss::software
