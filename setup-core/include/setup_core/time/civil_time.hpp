// Expiry stamps "YYYY-MM-DDTHH:MM:SS.mmmZ" of UTC, read to whole seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vss {

// REQUIRES: 0 <= seconds.
[[nodiscard]] std::string format_expiry_stamp(std::int64_t seconds);
[[nodiscard]] std::optional<std::int64_t> parse_expiry(std::string_view text);
// The decimal value of exactly count (2 or 3) ASCII digits at text[pos].
[[nodiscard]] std::optional<std::uint32_t> parse_time_field(std::string_view text, std::size_t pos, std::size_t count);
[[nodiscard]] std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

}  // namespace vss
