// The files of a target as the maintenance scenarios compare them.
#pragma once

#include <map>
#include <string>

#include "apply_fixture.hpp"
#include "maintenance_fixture.hpp"

namespace vss::maintenance_testing {

// The person's and the setups' files and links, each with its mode and
// bytes: the provider state file (which names each apply) and directories
// left out. Empty directories an install made stay after a remove, restore
// or replace, and no scenario decides about them.
inline std::map<std::string, std::string> files_of(const std::string& target) {
  std::map<std::string, std::string> tree = apply_testing::tree_of(target);
  std::erase_if(tree, [](const auto& entry) { return entry.first == kStateFile || entry.second.ends_with(" dir"); });
  return tree;
}

}  // namespace vss::maintenance_testing
