/*
 * Builds a prefix with a second version tree beside the exposed one, and checks what a switch
 * leaves in bin. The constructor snapshots the prefix once that tree exists, and switch_to passes
 * the snapshot to expose_command as the predecessor. A test that changes the prefix afterwards can
 * refresh it with retake_predecessor. expect_exposed checks bin from several sides: the link, the
 * version file, the manifest and their modes, the full name list, the absence of a preparation
 * row, and what observe_installed_command reads back.
 */
#include "support/switch_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/exposure/switch.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "support/store_fixture.hpp"

namespace vss::testing {

std::string manifest_for(const std::string& version, const std::string& program) {
  // Pairs the version and its program path below the prefix with the digest of the program bytes,
  // the same manifest expect_exposed builds.
  return software::write_manifest_json(
      software::LaunchManifest{1, version, version + "/package/vexlor", digest_bytes(program)});
}

TwoVersionPrefix::TwoVersionPrefix() {
  layout_.add_version(kOtherVersion, kOtherProgramBytes);
  // The snapshot is taken after the second version is added, so it records the prefix as a switch
  // will find it.
  predecessor_ = layout_.snapshot();
}

Status TwoVersionPrefix::switch_to(const std::string& version) const {
  return software::expose_command(executable(version), layout_.bin("vexlor"), version, "vexlor", predecessor_);
}

std::vector<std::string> TwoVersionPrefix::bin_names() const {
  std::vector<std::string> names;
  os::UniqueFd bin = open_dir(layout_.path("bin"));
  auto listed = os::list_directory_sorted(bin.get());
  EXPECT_TRUE(listed);
  if (!listed) return names;
  for (const os::DirectoryEntry& entry : *listed) names.push_back(entry.name);
  return names;
}

bool TwoVersionPrefix::has_preparation_row() const {
  os::UniqueFd prefix = open_dir(layout_.prefix());
  auto exists = software::record_exists_in_store(prefix.get(), software::preparation_key("vexlor"));
  EXPECT_TRUE(exists) << (exists ? "" : exists.error().message);
  // A failed lookup is recorded as a test failure and then counts as no row.
  return exists && *exists;
}

void TwoVersionPrefix::expect_exposed(const std::string& version, const std::string& program,
                                      const std::string& context) const {
  os::UniqueFd bin = open_dir(layout_.path("bin"));
  auto target = os::read_link_at(bin.get(), "vexlor");
  ASSERT_TRUE(target) << context;
  EXPECT_EQ(*target, executable(version)) << context;
  EXPECT_EQ(read_file(layout_.bin(".vexlor.version")), version) << context;
  EXPECT_EQ(mode_of(layout_.bin(".vexlor.version")), 0600) << context;
  const software::LaunchManifest manifest{1, version, version + "/package/vexlor", digest_bytes(program)};
  EXPECT_EQ(read_file(layout_.bin(".vexlor.manifest.json")), software::write_manifest_json(manifest)) << context;
  EXPECT_EQ(mode_of(layout_.bin(".vexlor.manifest.json")), 0600) << context;
  // The exact list shows that no entry other than the three switched ones remains in bin.
  EXPECT_EQ(bin_names(), (std::vector<std::string>{".vexlor.manifest.json", ".vexlor.version", "vexlor"})) << context;
  EXPECT_FALSE(has_preparation_row()) << context;
  InstalledPrefix::Handles handles = layout_.open();
  auto observed =
      software::observe_installed_command(layout_.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
  ASSERT_TRUE(observed) << context << ": " << observed.error().message;
  ASSERT_TRUE(observed->has_value()) << context;
  EXPECT_EQ((*observed)->manifest, manifest) << context;
}

}  // namespace vss::testing
