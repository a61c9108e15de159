// The record of a catalog setup's setup.json, and its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup_core/json/reader.hpp"

namespace vss::catalog {

struct CatalogComponentRef {
  std::string stable_id;
  std::string version;
  std::string passport_digest;
  std::string adaptation_id;
};

struct SetupManifest {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string description;
  std::vector<std::string> sources;
  std::optional<std::string> setup_stable_id;
  std::optional<std::string> setup_version;
  std::optional<std::string> setup_passport_digest;
  std::vector<CatalogComponentRef> component_refs;
};

// Reads setup.json bytes as a SetupManifest: an object (members in any order,
// unknown members passed over, none twice) or the positional array of three to
// eight values; only white space may follow. The value checks of the catalog
// (schema 1, id equal to the directory's name) are the caller's.
[[nodiscard]] std::expected<SetupManifest, json::ParseError> parse_setup_manifest(std::string_view bytes);

}  // namespace vss::catalog
