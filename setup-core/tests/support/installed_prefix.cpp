/*
 * Builds a prefix laid out as a finished install of version 2.1.296 and reads it back the way the
 * software store would. The constructor writes the program, the bin link, the version file and a
 * manifest whose digest matches kProgramBytes. install_program and write_manifest later change
 * that chain. snapshot opens the prefix and bin to record their identities and the command's
 * entries.
 */
#include "support/installed_prefix.hpp"

#include <gtest/gtest.h>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"

namespace vss::testing {

// prefix_ can be built from tmp_ because tmp_ is declared before it, so the scratch directory
// exists first.
InstalledPrefix::InstalledPrefix(const std::string& name) : prefix_(tmp_ / name) {
  make_dir(path("2.1.296/package"));
  write_file(path("2.1.296/package/vexlor"), kProgramBytes, 0755);
  make_dir(path("bin"), 0755);
  // The link's target is the program's absolute path.
  make_link(path("2.1.296/package/vexlor"), bin("vexlor"));
  write_file(bin(".vexlor.version"), "2.1.296", 0600);
  write_manifest(software::write_manifest_json(manifest()));
}

software::LaunchManifest InstalledPrefix::manifest() const {
  // Holds 1, the version, the program's prefix-relative path and the digest of kProgramBytes,
  // matching what the constructor wrote.
  return software::LaunchManifest{1, "2.1.296", "2.1.296/package/vexlor", digest_bytes(kProgramBytes)};
}

void InstalledPrefix::write_manifest(const std::string& bytes) const {
  write_file(bin(".vexlor.manifest.json"), bytes, 0600);
}

void InstalledPrefix::add_version(const std::string& version, const std::string& bytes) const {
  make_dir(path(version + "/package"));
  write_file(path(version + "/package/vexlor"), bytes, 0755);
}

software::Snapshot InstalledPrefix::snapshot() const {
  Handles handles = open();
  software::Snapshot snapshot;
  auto root = software::read_handle_identity(handles.prefix.get());
  auto bin = software::read_handle_identity(handles.bin.get());
  EXPECT_TRUE(root && bin) << prefix_;
  // Without both identities the snapshot is returned empty, after the test has been marked failed.
  if (!root || !bin) return snapshot;
  snapshot.root_identity = *root;
  snapshot.bin_identity = *bin;
  auto observed = software::observe_installed_command(prefix_, handles.prefix.get(), handles.bin.get(), "vexlor");
  EXPECT_TRUE(observed) << (observed ? "" : observed.error().message);
  // An observed command gives stamped entries. A successful observation that finds nothing, or a
  // failed one, falls back to unstamped entries for the command's bin file names.
  if (observed && *observed) {
    snapshot.entries = software::stamped_snapshot_entries((*observed)->entries);
  } else {
    snapshot.entries = software::unstamped_snapshot_entries(software::bin_file_names("vexlor"));
  }
  return snapshot;
}

void InstalledPrefix::install_program(const std::string& bytes) const {
  write_file(path("2.1.296/package/vexlor"), bytes, 0755);
  software::LaunchManifest recorded = manifest();
  // Only the digest is replaced, so the manifest again matches the program bytes on disk.
  recorded.executable_sha256 = digest_bytes(bytes);
  write_manifest(software::write_manifest_json(recorded));
}

InstalledPrefix::Handles InstalledPrefix::open() const {
  Handles handles;
  auto prefix = software::open_directory_path(prefix_);
  EXPECT_TRUE(prefix) << prefix_;
  if (!prefix) return handles;
  handles.prefix = std::move(*prefix);
  auto bin = software::open_child_directory(handles.prefix.get(), "bin");
  // The result can succeed yet hold nothing, so both levels are checked; in either failing case
  // handles.bin stays empty.
  EXPECT_TRUE(bin && *bin) << prefix_;
  if (bin && *bin) handles.bin = std::move(**bin);
  return handles;
}

}  // namespace vss::testing
