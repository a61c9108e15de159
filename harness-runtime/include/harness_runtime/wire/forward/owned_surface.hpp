// The paths a forward operation may touch, and the contents it gives the
// paths it writes whole: the instruction file keeps the user's marked region
// (and front matter), any other file takes the new bytes, but neither takes
// over a file of the user's that the provider never recorded unless the
// user's text already agrees with it. Pure computations; the caller holds
// the target's lock.
#pragma once

#include <optional>
#include <string_view>

#include "provider_v3/argv/vocabulary.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/error.hpp"
#include "setup_core/forward/change_records.hpp"

namespace vss {

// Whether the target-relative path lies in (or is) an owned namespace of
// the scope's profile (the global profile when no scoped profile has the
// scope), and is neither a never-touched name, the provider state file nor
// the state directory, nor lies under one of them.
[[nodiscard]] bool is_under_any_root(const ProviderDescriptor& descriptor, std::string_view path, TargetScope scope);

// The new content of a path written whole, or none when it is to be removed.
// For the instruction file: the current marked region is carried into the
// new text; without new content the file is cut back to its front matter and
// region (removed when it has no region). Markers must be unambiguous in
// both texts, and an unrecorded file with text of its own outside the region
// is taken over only when that text equals the new text's, both stripped of
// front matter and region and trimmed of white space. Its mode never gains a
// bit the current file lacks. For any other path: the new content as it is;
// an unrecorded file with other bytes is refused ("{} already contains
// unrecorded bytes; explicit adoption is required", stale). Refusals are the
// forward refusal; an oversized result or a mode outside 0o400..0o777 is the
// forward journal error as a ProviderError.
[[nodiscard]] ProviderResult<std::optional<forward::FileContent>> apply_instruction_region(
    std::string_view instruction_name, std::string_view path, const std::optional<forward::FileContent>& current,
    const std::optional<forward::FileContent>& next, bool recorded);

}  // namespace vss
