/*
 * Tests check_launch and observe_and_check_launch against a Snapshot taken from a live prefix.
 * take_snapshot records the identities of the prefix and bin folders, plus the three stamped
 * entries (or unstamped names when nothing is installed). Each case changes either the snapshot or
 * the disk. check_launch validates the snapshot's shape and compares only the two folder
 * identities. observe_and_check_launch also compares the live entries with the snapshot's stamps.
 * Refusals are either the generic store message or, when a folder is not the one recorded, a
 * message naming its path.
 */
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
  // The identities are dereferenced unchecked, because the fixture's folders are expected to
  // exist.
  snapshot.root_identity = *read_handle_identity(handles.prefix.get());
  snapshot.bin_identity = *read_handle_identity(handles.bin.get());
  auto observed = observe_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
  EXPECT_TRUE(observed) << observed.error().message;
  if (observed && *observed) {
    // After a successful observation every entry carries a stamp. Otherwise only the three names
    // are recorded, with no stamps, which stands for "nothing installed".
    snapshot.entries = stamped_snapshot_entries((*observed)->entries);
  } else {
    snapshot.entries = unstamped_snapshot_entries(bin_file_names("vexlor"));
  }
  return snapshot;
}

// Shape and content refusals use exactly the generic store message.
void expect_store_refusal(const Status& status, const std::string& name) {
  ASSERT_FALSE(status) << name;
  EXPECT_EQ(status.error().kind, RuntimeErrorKind::recovery_required) << name;
  EXPECT_EQ(status.error().message, store::kSoftwareStoreMessage) << name;
}

// A prefix or bin that is another folder than the snapshot's is named, with
// nothing written: `words` are in the refusal.
void expect_named_refusal(const Status& status, const std::string& name, const std::string& words) {
  ASSERT_FALSE(status) << name;
  EXPECT_EQ(status.error().kind, RuntimeErrorKind::recovery_required) << name;
  EXPECT_NE(status.error().message.find(words), std::string::npos) << name << ": " << status.error().message;
}

TEST(LaunchCheck, AcceptsTheSnapshotOfTheLivePrefix) {
  InstalledPrefix layout;
  const Snapshot snapshot = take_snapshot(layout);
  EXPECT_TRUE(check_launch(snapshot, layout.prefix(), "vexlor"));
  EXPECT_TRUE(observe_and_check_launch(snapshot, layout.prefix(), "vexlor"));
}

// Every case breaks one rule of the snapshot alone, so both functions must refuse. The rules:
// exactly three entries, named in bin_file_names order, either all stamped or none stamped. A link
// is allowed only at index 0, the mode must be below 4096 (07777 is 4095), the lengths must be
// within the caps of 1024 and 16384, and digests must be lowercase.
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
  };
  for (const Case& c : cases) {
    Snapshot snapshot = good;
    c.change(snapshot);
    expect_store_refusal(check_launch(snapshot, layout.prefix(), "vexlor"), c.name);
    expect_store_refusal(observe_and_check_launch(snapshot, layout.prefix(), "vexlor"), c.name);
  }
  const std::vector<Case> identities = {
      {"another prefix identity", [](Snapshot& s) { s.root_identity.inode += 1; }},
      {"another bin identity", [](Snapshot& s) { s.bin_identity.device += 1; }},
  };
  // Each message lines up by index with the identity case it checks: the first for the prefix, the
  // second for bin.
  const std::vector<std::string> named = {layout.prefix() + " is another folder than the one this software operation",
                                          layout.path("bin") + " is another folder than the one that stood there"};
  for (std::size_t index = 0; index < identities.size(); ++index) {
    Snapshot snapshot = good;
    identities[index].change(snapshot);
    expect_named_refusal(check_launch(snapshot, layout.prefix(), "vexlor"), identities[index].name, named[index]);
    expect_named_refusal(observe_and_check_launch(snapshot, layout.prefix(), "vexlor"), identities[index].name,
                         named[index]);
  }
}

// bin renamed within the prefix, another folder made in its place: the
// refusal names where the folder went and the line that puts it back.
TEST(LaunchCheck, NamesWhereARenamedBinWent) {
  InstalledPrefix layout;
  const Snapshot snapshot = take_snapshot(layout);
  // After the rename, the refusal names bin.mine as where the recorded folder went, and gives the
  // mv line to put it back. Once a new bin is made at the old path, the advice changes to keeping
  // that new folder aside first.
  ASSERT_EQ(::rename(layout.path("bin").c_str(), layout.path("bin.mine").c_str()), 0);
  expect_named_refusal(check_launch(snapshot, layout.prefix(), "vexlor"), "bin renamed",
                       "gone since this software operation looked at it; that folder is now " +
                           layout.path("bin.mine") + " and nothing was written. Put it back, then run the same "
                           "command again, which goes on from there: mv -- " + layout.path("bin.mine") + " " +
                           layout.path("bin"));
  testing::make_dir(layout.path("bin"));
  expect_named_refusal(check_launch(snapshot, layout.prefix(), "vexlor"), "another bin made",
                       "that folder is now " + layout.path("bin.mine") + " and nothing was written. Put it back "
                       "with what stands at bin now kept aside");
}

TEST(LaunchCheck, RefusesAPrefixRecreatedAtTheSamePath) {
  InstalledPrefix layout;
  const Snapshot snapshot = take_snapshot(layout);
  const std::string moved = layout.scratch() / "moved";
  // Only the old prefix moves; its bin goes with it, and the new bin is empty.
  ASSERT_EQ(::rename(layout.prefix().c_str(), moved.c_str()), 0);
  // The same content at the same path, built while the old one still exists
  // so that neither directory can reuse the other's inode.
  testing::make_dir(layout.prefix());
  testing::make_dir(layout.path("bin"));
  expect_named_refusal(check_launch(snapshot, layout.prefix(), "vexlor"), "re-created prefix",
                       layout.prefix() + " is another folder than the one this software operation began in");
}

TEST(LaunchCheck, MissingPrefixOrBin) {
  InstalledPrefix layout;
  const Snapshot snapshot = take_snapshot(layout);
  testing::TempDir other;
  testing::make_dir(other / "prefix");
  expect_named_refusal(check_launch(snapshot, other / "prefix", "vexlor"), "no bin",
                       (other / "prefix") + "/bin is gone since this software operation looked at it, and that "
                                            "folder is no longer in");
  // A prefix with no bin gets a named refusal, while a prefix path that does not exist at all gets
  // only the generic store refusal.
  expect_store_refusal(check_launch(snapshot, other / "absent", "vexlor"), "no prefix");
}

// Each change to the bin files leaves both folder identities as they were, so check_launch still
// passes. observe_and_check_launch must refuse, because it compares each live file with its stamp.
// Even "2.1.288", the same length as "2.1.296", differs in its digest.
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

// An unstamped snapshot passes check_launch as it stands. The live comparison refuses it while any
// of the three files exists, and passes only once all three are gone.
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
