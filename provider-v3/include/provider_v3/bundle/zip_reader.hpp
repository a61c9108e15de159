// The strict bundle ZIP reader. A bundle has exactly one acceptable physical
// form (single disk, no archive comment, stored members from a Unix creator,
// no flags, no extra or comment fields, time pinned to 1980-01-01 00:00:00,
// equal names in both headers, correct CRC-32); every departure is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"

namespace vss::bundle {

// One archive member. The data is a view into the artifact that
// read_zip_directory walked: the artifact must outlive the member list.
// Nothing is copied per entry, so overlapping entries cost no memory.
struct BundleMember {
  std::string name;                  // exactly the central directory bytes, valid UTF-8
  std::string_view data;             // the member's stored bytes inside the artifact
  std::optional<std::uint32_t> mode;  // low 12 bits of the Unix mode; absent when zero
};

inline constexpr std::array<std::string_view, 4> leading_member_names = {
    "bundle.json", "setup-passport.json", "composition-report.json", "conversion-report.json"};

// Walks the end record, every central entry and every local header of the
// artifact, in central-directory order. Only reads the artifact. Entries
// whose data together exceed the artifact's length are refused as malformed,
// which bounds the CRC work by the artifact's size.
[[nodiscard]] ProviderResult<std::vector<BundleMember>> read_zip_directory(std::string_view artifact);

// Checks the four leading members and that no name occurs twice; returns the
// data of bundle.json (a view, like every member's data).
[[nodiscard]] ProviderResult<std::string_view> check_required_members(const std::vector<BundleMember>& members);

// Little-endian reads bounded by the whole artifact.
[[nodiscard]] ProviderResult<std::uint16_t> read_zip_u16(std::string_view artifact, std::uint64_t offset);
[[nodiscard]] ProviderResult<std::uint32_t> read_zip_u32(std::string_view artifact, std::uint64_t offset);
[[nodiscard]] ProviderResult<void> check_pinned_timestamp(std::uint16_t time, std::uint16_t date);

}  // namespace vss::bundle
