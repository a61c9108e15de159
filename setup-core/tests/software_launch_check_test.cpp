#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/launch/launch_check.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::InstalledPrefix;
using testing::write_file;

// The Snapshot the software store would take of the prefix as it is now.
Snapshot take_snapshot(const InstalledPrefix& layout) {
  auto handles = layout.open();
  Snapshot snapshot;
  snapshot.root_identity = *read_handle_identity(handles.prefix.get());
  snapshot.bin_identity = *read_handle_identity(handles.bin.get());
  auto observed = observe_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
  EXPECT_TRUE(observed) << observed.error().message;
  if (observed && *observed) {
    snapshot.entries = stamped_snapshot_entries((*observed)->entries);
  } else {
    snapshot.entries = unstamped_snapshot_entries(bin_file_names("vexlor"));
  }
  return snapshot;
}

void expect_store_refusal(const Status& status, const std::string& name) {
  ASSERT_FALSE(status) << name;
  EXPECT_EQ(status.error().kind, RuntimeErrorKind::recovery_required) << name;
  EXPECT_EQ(status.error().message, store::kSoftwareStoreMessage) << name;
}

TEST(LaunchCheck, AcceptsTheSnapshotOfTheLivePrefix) {
  InstalledPrefix layout;
  const Snapshot snapshot = take_snapshot(layout);
  EXPECT_TRUE(check_launch(snapshot, layout.prefix(), "vexlor"));
  EXPECT_TRUE(observe_and_check_launch(snapshot, layout.prefix(), "vexlor"));
}

TEST(LaunchCheck, CheckLaunchRefusals) {
  InstalledPrefix layout;
  const Snapshot good = take_snapshot(layout);
  const std::string upper_digest = "sha256:" + std::string(64, 'A');
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
  };
  const std::vector<Case> cases = {
      {"one stamped entry",
       [](Snapshot& s) {
         s.entries[1].second.reset();
         s.entries[2].second.reset();
       }},
      {"two stamped entries", [](Snapshot& s) { s.entries[2].second.reset(); }},
      {"four entries", [](Snapshot& s) { s.entries.emplace_back(".vexlor.extra", std::nullopt); }},
      {"two entries", [](Snapshot& s) { s.entries.pop_back(); }},
      {"no entries", [](Snapshot& s) { s.entries.clear(); }},
      {"names in another order", [](Snapshot& s) { std::swap(s.entries[1], s.entries[2]); }},
      {"another command's names", [](Snapshot& s) { s.entries[0].first = "other"; }},
      {"link at index 1", [](Snapshot& s) { s.entries[1].second->link = true; }},
      {"link at index 2", [](Snapshot& s) { s.entries[2].second->link = true; }},
      {"mode 4096", [](Snapshot& s) { s.entries[1].second->mode = 4096; }},
      {"mode far above", [](Snapshot& s) { s.entries[0].second->mode = 4294967295U; }},
      {"version file longer than its cap", [](Snapshot& s) { s.entries[1].second->length = 1025; }},
      {"manifest longer than its cap", [](Snapshot& s) { s.entries[2].second->length = 16385; }},
      {"uppercase digest", [&](Snapshot& s) { s.entries[2].second->content = upper_digest; }},
      {"another prefix identity", [](Snapshot& s) { s.root_identity.inode += 1; }},
      {"another bin identity", [](Snapshot& s) { s.bin_identity.device += 1; }},
  };
  for (const Case& c : cases) {
    Snapshot snapshot = good;
    c.change(snapshot);
    expect_store_refusal(check_launch(snapshot, layout.prefix(), "vexlor"), c.name);
    expect_store_refusal(observe_and_check_launch(snapshot, layout.prefix(), "vexlor"), c.name);
  }
}

TEST(LaunchCheck, RefusesAPrefixRecreatedAtTheSamePath) {
  InstalledPrefix layout;
  const Snapshot snapshot = take_snapshot(layout);
  const std::string moved = layout.scratch() / "moved";
  ASSERT_EQ(::rename(layout.prefix().c_str(), moved.c_str()), 0);
  // The same content at the same path, built while the old one still exists
  // so that neither directory can reuse the other's inode.
  testing::make_dir(layout.prefix());
  testing::make_dir(layout.path("bin"));
  expect_store_refusal(check_launch(snapshot, layout.prefix(), "vexlor"), "re-created prefix");
}

TEST(LaunchCheck, MissingPrefixOrBin) {
  InstalledPrefix layout;
  const Snapshot snapshot = take_snapshot(layout);
  testing::TempDir other;
  testing::make_dir(other / "prefix");
  expect_store_refusal(check_launch(snapshot, other / "prefix", "vexlor"), "no bin");
  expect_store_refusal(check_launch(snapshot, other / "absent", "vexlor"), "no prefix");
}

TEST(LaunchCheck, ObserveAndCheckComparesLiveEntries) {
  struct Case {
    const char* name;
    std::function<void(const InstalledPrefix&)> change;
  };
  const std::vector<Case> cases = {
      {"version file rewritten", [](const InstalledPrefix& p) { write_file(p.bin(".vexlor.version"), "2.1.288", 0600); }},
      {"version file of 1025 bytes",
       [](const InstalledPrefix& p) { write_file(p.bin(".vexlor.version"), std::string(1025, '1'), 0600); }},
      {"manifest mode changed", [](const InstalledPrefix& p) { ASSERT_EQ(::chmod(p.bin(".vexlor.manifest.json").c_str(), 0644), 0); }},
      {"command removed", [](const InstalledPrefix& p) { ASSERT_EQ(::unlink(p.bin("vexlor").c_str()), 0); }},
      {"command re-pointed",
       [](const InstalledPrefix& p) {
         ASSERT_EQ(::unlink(p.bin("vexlor").c_str()), 0);
         testing::make_link(p.path("2.1.288/package/vexlor"), p.bin("vexlor"));
       }},
  };
  for (const Case& c : cases) {
    InstalledPrefix layout;
    const Snapshot snapshot = take_snapshot(layout);
    c.change(layout);
    EXPECT_TRUE(check_launch(snapshot, layout.prefix(), "vexlor")) << c.name << ": only the directories are looked at";
    expect_store_refusal(observe_and_check_launch(snapshot, layout.prefix(), "vexlor"), c.name);
  }
}

TEST(LaunchCheck, EmptySetPassesOnlyWhenNothingExists) {
  InstalledPrefix layout;
  Snapshot empty = take_snapshot(layout);
  empty.entries = unstamped_snapshot_entries(bin_file_names("vexlor"));
  EXPECT_TRUE(check_launch(empty, layout.prefix(), "vexlor"));
  expect_store_refusal(observe_and_check_launch(empty, layout.prefix(), "vexlor"), "entries present");
  for (const char* name : {"vexlor", ".vexlor.version", ".vexlor.manifest.json"}) {
    ASSERT_EQ(::unlink(layout.bin(name).c_str()), 0);
  }
  EXPECT_TRUE(observe_and_check_launch(empty, layout.prefix(), "vexlor"));
}

}  // namespace
}  // namespace vss::software
