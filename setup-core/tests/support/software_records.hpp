// Records of a software store laid out by a test: the receipt of a version
// tree as it stands, and an operation row admitted as active.
#pragma once

#include <string>
#include <vector>

#include "setup_core/software/store/operation_records.hpp"

namespace vss::testing {

inline const std::string kTestDigest = "sha256:" + std::string(64, 'a');

// Writes the receipt of <prefix>/<version> (member package/vexlor) from the
// live tree; fails the test on error.
void write_version_receipt(const std::string& prefix, const std::string& version);

// Inserts the active operation `ref` for command vexlor and `version`, of
// kind "install", "update" or "remove".
void admit_test_operation(const std::string& prefix, const software::OperationRef& ref, const std::string& kind,
                          const std::string& version);

// Every row of `records` as "kind/command/version", sorted; and the outcome
// column of an operation ("NULL" while active, "" when there is no row).
[[nodiscard]] std::vector<std::string> record_keys(const std::string& prefix);
[[nodiscard]] std::string operation_outcome(const std::string& prefix, const std::string& id);

// Every entry beneath `root` as "path mode kind content" (a file's bytes, a
// link's target, `root` in it written "<root>"), sorted; the records
// database files are left out.
[[nodiscard]] std::vector<std::string> tree_listing(const std::string& root);

}  // namespace vss::testing
