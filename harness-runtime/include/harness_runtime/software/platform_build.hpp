// Which published build of a pin serves a platform. Pure: reads only the
// constant pin tables and never touches a file.
#pragma once

#include <string_view>

#include "provider_v3/info/software_pin.hpp"
#include "setup_core/error.hpp"

namespace vss::software {

// The pin's build for "{os}/{arch}", borrowed from the pin's table (never
// null on success). A delivered pin is refused (unsupported_operation)
// before any row is looked at; a published operating system without this
// architecture is unsupported_architecture; anything else, including a pin
// with no rows, unsupported_platform. No cause is attached.
[[nodiscard]] Result<const PinnedArtifact*> select_platform_build(const SoftwarePin& pin, std::string_view os,
                                                                  std::string_view arch);

// The member of the selected build; when the selection fails, the member of
// the first published row, or the pin's program when there is none (or the
// pin is delivered). Never fails.
[[nodiscard]] std::string_view platform_build_member(const SoftwarePin& pin, std::string_view os,
                                                     std::string_view arch);

}  // namespace vss::software
