// The --target directory after validation, and its private state directory.
#pragma once

#include <string>
#include <string_view>

#include "setup_core/error.hpp"

namespace vss {

struct ValidatedTarget {
  std::string path;            // canonical absolute path of the target directory
  std::string state_dir_name;  // every caller passes ".vexlor-setup-system"

  friend bool operator==(const ValidatedTarget&, const ValidatedTarget&) = default;
};

// Checks the command line's target path: absolute, an existing directory and
// not itself a symbolic link; resolves it to its canonical path. Failures are
// invalid_target.
[[nodiscard]] Result<ValidatedTarget> validate_target(std::string_view path, std::string_view state_dir_name);

// Makes sure the directory exists as a directory of this process's effective
// user with mode 0700 and returns its path. A missing one is created (with
// its ancestors); a link or anything else there, or a directory of another
// user, is invalid_target. The check and the restriction go through one
// handle that cannot follow a link.
[[nodiscard]] Result<std::string> ensure_private_dir(const std::string& directory);
// The same for the target's state directory.
[[nodiscard]] Result<std::string> ensure_private_dir(const ValidatedTarget& target);

}  // namespace vss
