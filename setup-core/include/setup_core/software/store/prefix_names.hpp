// The name checks every software record and prefix path goes through before
// it is used as a path component beneath a prefix.
#pragma once

#include <string_view>

namespace vss::software {

// Exactly one normal path component: not empty, not "." or "..", no '/',
// ':' or '\', and not ending in '.' or ' '. A leading dot is allowed.
[[nodiscard]] bool is_single_component_name(std::string_view text);

// A relative path of normal components: not empty, no ':' or '\', no leading
// '/', no ".." anywhere and no leading "."; doubled and trailing slashes and
// inner "." components are ignored.
[[nodiscard]] bool is_plain_relative_path(std::string_view text);

}  // namespace vss::software
