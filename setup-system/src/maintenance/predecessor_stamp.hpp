// The legacy stamp (the description's legacy_stamp_name) an older tool left at a target's
// root, as adopt reads it and measures the files it claims.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/error.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::maintenance {

// A stamp is a few hundred claimed paths at most; a larger file is not one.
inline constexpr std::size_t kPredecessorStampMaxBytes = std::size_t{32} << 20;

struct Predecessor {
  std::uint32_t schema_version = 0;
  std::string product_name;
  std::string build_version;
  std::string setup_id;
  std::string canonical_target;
  std::map<std::string, std::string> managed_files;  // path -> lowercase hex SHA-256
};

// One JSON value: an object with the six members (each once, others passed
// over) or an array of exactly six; only white space may follow. The error
// is the reader's.
[[nodiscard]] std::expected<Predecessor, json::ParseError> parse_predecessor(std::string_view bytes);

// The claimed paths adopt refuses, in map order: those the recorded-path
// checker does not place in the global target's owned surface (equal to one
// of its names or beneath one, no empty, "." or ".." component).
[[nodiscard]] std::vector<std::string> unowned_claims(const Predecessor& stamp);

enum class ClaimState : std::uint8_t { intact, changed, missing };
[[nodiscard]] std::string_view display_claim_state(ClaimState state);

// Measures one claimed path beneath the target's handle: no link followed at
// any component (a link counts as missing), never blocking, only a regular
// file read, and at most max_bytes of it (more fails as the file unreadable).
// shown is the path messages name.
[[nodiscard]] Result<ClaimState> classify_claim(int target_dir, const std::string& path, const std::string& shown,
                                                std::string_view sha256_hex, std::uint64_t max_bytes);

}  // namespace vss::maintenance
