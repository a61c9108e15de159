// Unicode default full lower-casing with the final-sigma rule, from a table
// generated once (gen_unicode_case.py) at a pinned Unicode version.
#pragma once

#include <string>
#include <string_view>

namespace vss::bundle {

// Lower-cases text as a whole (final sigma depends on the neighbours).
// Bytes that are not well-formed UTF-8 are copied unchanged.
[[nodiscard]] std::string lowercase_full(std::string_view text);

[[nodiscard]] std::string_view unicode_case_version();

}  // namespace vss::bundle
