// The `list` report: the setups of the catalog with their wrapped
// descriptions, file counts and shortened definition digests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_system/catalog/setup_catalog.hpp"

namespace vss::maintenance {

// A digest cut to its first 19 bytes ("sha256:" and 12 hex digits) when it is
// longer and byte 19 starts a character; otherwise the text whole.
[[nodiscard]] std::string short_digest(std::string_view text);

// Splits text into words at runs of Unicode white space and fills lines of at
// most `width` characters (scalar values); a longer word stands alone.
// REQUIRES: text is valid UTF-8.
[[nodiscard]] std::vector<std::string> wrap_words(std::string_view text, std::size_t width = 72);

// The whole report as printed.
[[nodiscard]] std::string format_list_report(const ProviderDescriptor& descriptor,
                                             std::span<const catalog::CatalogSetup> setups);

}  // namespace vss::maintenance
