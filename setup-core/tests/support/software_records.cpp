/*
 * Lays out and inspects the records of a software store under a test prefix. It writes a version's
 * receipt from its live tree and inserts an active operation row directly into the store. It reads
 * rows back through SQLite's default file layer instead of the store's own connection.
 * tree_listing renders a whole prefix as sorted text lines, so two trees compare as plain lists.
 */
#include "support/software_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/finish_installation.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

void write_version_receipt(const std::string& prefix, const std::string& version) {
  auto root = software::open_directory_path(prefix);
  ASSERT_TRUE(root) << prefix;
  auto tree = software::open_child_directory(root->get(), version);
  // The open can succeed yet yield no handle, so both the result and the optional inside it are
  // checked.
  ASSERT_TRUE(tree && *tree) << version;
  auto identity = software::read_handle_identity((*tree)->get());
  ASSERT_TRUE(identity);
  // The receipt carries the digest observed from the tree as it stands now, so the tree's files
  // must already be in place.
  auto observed = software::observe_stage_digest((*tree)->get());
  ASSERT_TRUE(observed) << observed.error().message;
  auto written = software::write_installation_receipt(root->get(), "vexlor", version, "package/vexlor", kTestDigest,
                                                       observed->digest, *identity);
  ASSERT_TRUE(written) << written.error().message;
}

void admit_test_operation(const std::string& prefix, const software::OperationRef& ref, const std::string& kind,
                          const std::string& version) {
  // Literal JSON naming ref's id and digest, the version and the kind; root identity, control,
  // member and both digests are fixed test values.
  const std::string intent = "{\"schema_version\":1,\"intent\":{\"binding\":{\"id\":\"" + ref.id +
                             "\",\"digest\":\"" + ref.digest + "\"},\"command\":\"vexlor\",\"version\":\"" + version +
                             "\",\"kind\":\"" + kind +
                             "\"},\"root_identity\":{\"device\":1,\"inode\":2},\"control\":\".vexlor-control\","
                             "\"member\":\"package/vexlor\",\"bin_was_absent\":false,\"initial_digest\":\"" +
                             kTestDigest + "\",\"outside_digest\":\"" + kTestDigest + "\"}";
  auto root = software::open_directory_path(prefix);
  ASSERT_TRUE(root);
  auto opened = software::open_software_store(root->get(), software::StoreMode::write);
  ASSERT_TRUE(opened && *opened);
  const std::array params{software::SqlParam::text(ref.id), software::SqlParam::text(ref.digest),
                          software::SqlParam::blob(intent)};
  auto inserted = software::execute_with_params((*opened)->connection(),
                                                "INSERT INTO operations VALUES (?1,?2,1,?3,NULL)", params);
  ASSERT_TRUE(inserted && *inserted == 1);
}

std::vector<std::string> record_keys(const std::string& prefix) {
  auto rows = query_file(prefix + "/.kelvo-software/records.sqlite3", "SELECT kind,command,version FROM records");
  EXPECT_TRUE(rows);
  std::vector<std::string> keys;
  if (!rows) return keys;
  // Each key joins kind, command and version with slashes; sorting makes the result independent of
  // row order.
  for (const auto& row : *rows) keys.push_back(row[0] + "/" + row[1] + "/" + row[2]);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string operation_outcome(const std::string& prefix, const std::string& id) {
  auto rows = query_file(prefix + "/.kelvo-software/records.sqlite3",
                         "SELECT CAST(outcome AS TEXT) FROM operations WHERE id='" + id + "'");
  EXPECT_TRUE(rows);
  // An empty string covers both a failed query and a missing row; a null outcome comes back from
  // query as the text NULL.
  if (!rows || rows->empty()) return "";
  return (*rows)[0][0];
}

std::vector<std::string> tree_listing(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).string();
    // Every path starting with the records name is skipped, so the database and any file beside it
    // sharing that name stay out of the listing.
    if (relative.starts_with(".kelvo-software/records")) continue;
    const int mode = mode_of(it->path().string());
    std::string line = relative + " " + std::to_string(mode) + " ";
    if (it->is_symlink()) {
      std::string target = fs::read_symlink(it->path()).string();
      // Absolute targets inside root are rewritten to start with <root>, so listings of two
      // different scratch directories can compare equal.
      if (target.starts_with(root)) target = "<root>" + target.substr(root.size());
      line += "link " + target;
    } else if (it->is_directory()) {
      line += "dir";
    } else {
      line += "file " + read_file(it->path().string());
    }
    out.push_back(std::move(line));
  }
  // Iteration stops at the first error, and this check fails the test if one occurred.
  EXPECT_FALSE(ec) << root;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vss::testing
