/*
 * Tests expose_command and the incoming-entry steps beneath it, which switch a command's three bin
 * entries (its link, version file and launch manifest) from one installed version to another. A
 * switch first stores a preparation record bound to the prefix and bin identities and to the
 * predecessor snapshot. It then writes or links each entry under an incoming name and seals it in
 * the record, and commit moves the entries to their final names and drops the record. The tests
 * cover refusals that leave nothing behind, interrupted and tampered records, the leftovers of an
 * earlier attempt, and resuming through another spelling of the prefix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/exposure/incoming_entries.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/exposure/switch.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/store_fixture.hpp"
#include "support/switch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::kOtherProgramBytes;
using testing::kOtherVersion;
using testing::kProgramBytes;
using testing::TwoVersionPrefix;

// Requires a failed Status of kind recovery_required whose message is the store's fixed text or a
// system-call text with a nonzero errno. Unlike the store-names helper, it does not pin whether a
// source is present.
void expect_store_or_system_refusal(const Status& status, const std::string& name) {
  ASSERT_FALSE(status) << name << ": succeeded";
  EXPECT_EQ(status.error().kind, RuntimeErrorKind::recovery_required) << name << ": " << status.error().message;
  // A failure of the system is said in its words, with its errno as the cause.
  const RuntimeError& error = status.error();
  const bool system_failure = error.source && error.source->os_error != 0 &&
                              error.message.starts_with(store::kSoftwareSystemCallMessage);
  EXPECT_TRUE(error.message == store::kSoftwareStoreMessage || system_failure) << name << ": " << error.message;
}

// The binding expose_command computes for `version` of the two-version prefix.
PreparationBinding binding_for(const TwoVersionPrefix& p, const std::string& version, const std::string& program) {
  // Identities are read through freshly opened handles, so the binding matches the prefix and bin
  // as they stand when it is called.
  auto handles = p.layout().open();
  PreparationBinding binding;
  binding.root_identity = *read_handle_identity(handles.prefix.get());
  binding.bin_identity = *read_handle_identity(handles.bin.get());
  binding.predecessor_digest = digest_bytes(snapshot_json(p.predecessor()));
  binding.version = version;
  binding.member = "package/vexlor";
  binding.names = bin_file_names("vexlor");
  // The manifest names the version, its executable path under that version, and the digest of the
  // program bytes.
  const std::string manifest =
      write_manifest_json(LaunchManifest{1, version, version + "/package/vexlor", digest_bytes(program)});
  // Entries follow the record's order: the link, then the version file, then the manifest. The
  // link's size is the length of its target text, its content is that text, it is flagged as a
  // link and has no mode. The two files each give their byte length, digest and mode 0600.
  binding.expected = {Expected{p.executable(version).size(), p.executable(version), true, std::nullopt},
                      Expected{version.size(), digest_bytes(version), false, 0600},
                      Expected{manifest.size(), digest_bytes(manifest), false, 0600}};
  return binding;
}

using testing::manifest_for;

TEST(ExposeCommand, SwitchesTheBinFileSetToAnotherVersionAndBack) {
  testing::MemoryTempDir memory;
  TwoVersionPrefix p;
  ASSERT_TRUE(p.switch_to(kOtherVersion));
  p.expect_exposed(kOtherVersion, kOtherProgramBytes, "to 2.1.288");
  // The predecessor is retaken because after the first switch the old snapshot no longer describes
  // bin, and a stale snapshot would be refused.
  p.retake_predecessor();
  ASSERT_TRUE(p.switch_to("2.1.296"));
  p.expect_exposed("2.1.296", kProgramBytes, "back to 2.1.296");
}

TEST(ExposeCommand, FillsAnEmptyBinAndCreatesTheStoreWithMode0755WhateverTheUmask) {
  TwoVersionPrefix p;
  // Removing all three entries makes the switch start from an empty bin.
  for (const std::string name : {"vexlor", ".vexlor.version", ".vexlor.manifest.json"}) {
    ASSERT_EQ(::unlink(p.layout().bin(name).c_str()), 0);
  }
  p.retake_predecessor();
  // With umask 077, a directory created with default permissions would come out 0700, so finding
  // 0755 shows the mode does not depend on the umask. The umask is restored before the ASSERT, so
  // an early return cannot leave it changed.
  const mode_t saved = ::umask(077);
  const Status switched = p.switch_to(kOtherVersion);
  ::umask(saved);
  ASSERT_TRUE(switched) << switched.error().message;
  p.expect_exposed(kOtherVersion, kOtherProgramBytes, "from an empty bin");
  EXPECT_EQ(testing::mode_of(p.layout().path(".kelvo-software")), 0755);
}

TEST(ExposeCommand, TheVersionAlreadyExposedNeedsNoRecordEvenWithAStalePredecessor) {
  TwoVersionPrefix p;
  // Same bytes, new inode: the predecessor's stamps no longer match.
  testing::write_file(p.layout().bin(".vexlor.version") + ".new", "2.1.296", 0600);
  ASSERT_EQ(::rename(p.layout().bin(".vexlor.version.new").c_str(), p.layout().bin(".vexlor.version").c_str()), 0);
  ASSERT_TRUE(p.switch_to("2.1.296"));
  // No store directory appears, so no record was written for this no-op switch.
  EXPECT_FALSE(testing::exists(p.layout().path(".kelvo-software")));
  EXPECT_EQ(p.bin_names(), (std::vector<std::string>{".vexlor.manifest.json", ".vexlor.version", "vexlor"}));
}

TEST(ExposeCommand, RefusesBeforeCreatingAnything) {
  struct Case {
    const char* name;
    std::function<void(TwoVersionPrefix&)> change;
    std::function<Status(const TwoVersionPrefix&)> call;
  };
  auto to_other = [](const TwoVersionPrefix& p) { return p.switch_to(kOtherVersion); };
  // Each case either alters the fixture or calls expose_command with bad arguments. Every refusal
  // must leave bin's names unchanged and the store directory uncreated.
  const std::vector<Case> cases = {
      {"version file edited after the snapshot",
       [](TwoVersionPrefix& p) { testing::write_file(p.layout().bin(".vexlor.version"), "2.1.29", 0600); }, to_other},
      // The same link text put back as another link is what the snapshot
      // saw (a person cannot put back an inode): no refusal, see
      // ExposureTree.SameStampLooksAtWhatStandsNotAtItsInode.
      {"bin re-created after the snapshot",
       [](TwoVersionPrefix& p) {
         // Renaming bin away and making a new one gives bin a new inode under the same path.
         ASSERT_EQ(::rename(p.layout().path("bin").c_str(), p.layout().path("old-bin").c_str()), 0);
         testing::make_dir(p.layout().path("bin"));
       },
       to_other},
      {"executable outside its version tree",
       [](TwoVersionPrefix&) {},
       [](const TwoVersionPrefix& p) {
         // The 2.1.296 executable is given while 2.1.288 is exposed, so the path lies outside the
         // requested version's tree.
         return expose_command(p.executable("2.1.296"), p.layout().bin("vexlor"), kOtherVersion, "vexlor",
                               p.predecessor());
       }},
      {"command path of another name",
       [](TwoVersionPrefix&) {},
       [](const TwoVersionPrefix& p) {
         // The command path's last name differs from the command 'vexlor'.
         return expose_command(p.executable(kOtherVersion), p.layout().bin("other"), kOtherVersion, "vexlor",
                               p.predecessor());
       }},
      {"executable missing",
       [](TwoVersionPrefix& p) { ASSERT_EQ(::unlink(p.executable(kOtherVersion).c_str()), 0); }, to_other},
      {"executable reached through a link",
       [](TwoVersionPrefix& p) {
         // package is moved aside and a link put in its place, so the executable path now passes
         // through a symbolic link.
         ASSERT_EQ(::rename(p.layout().path("2.1.288/package").c_str(), p.layout().path("2.1.288/real").c_str()),
                   0);
         testing::make_link("real", p.layout().path("2.1.288/package"));
       },
       to_other},
  };
  for (const Case& c : cases) {
    TwoVersionPrefix p;
    c.change(p);
    const std::vector<std::string> before = p.bin_names();
    const Status status = c.call(p);
    // A name of bin that no longer holds what the snapshot saw is named,
    // with the line that moves it out of bin.
    if (std::string(c.name) == "version file edited after the snapshot") {
      ASSERT_FALSE(status) << c.name;
      EXPECT_TRUE(status.error().message.starts_with(p.layout().bin(".vexlor.version") +
                                                     " was changed while the switch of bin was under way, and was "
                                                     "not written over. Move it out of bin"))
          << status.error().message;
    } else if (std::string(c.name) == "bin re-created after the snapshot") {
      // bin renamed is named with where it went and the line that puts it
      // back.
      ASSERT_FALSE(status) << c.name;
      EXPECT_TRUE(status.error().message.starts_with(p.layout().path("bin") +
                                                     " is another folder than the one that stood there when this "
                                                     "software operation looked at it; that folder is now " +
                                                     p.layout().path("old-bin")))
          << status.error().message;
    } else {
      expect_store_or_system_refusal(status, c.name);
    }
    // The refusal came before any change: bin keeps its names and no store was created.
    EXPECT_EQ(p.bin_names(), before) << c.name;
    EXPECT_FALSE(testing::exists(p.layout().path(".kelvo-software"))) << c.name;
  }
}

// Leaves a switch to 2.1.288 stopped at its first rename: the record and
// the three sealed incoming entries exist, nothing final has moved.
void interrupt_switch(const TwoVersionPrefix& p) {
  // nth = 1 fails the first rename of the switch, which must then report failure.
  os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .nth = 1});
  ASSERT_FALSE(p.switch_to(kOtherVersion));
}

// A record left by an interrupted switch to 2.1.288 binds later attempts. A switch to another
// version, or with another predecessor, is refused while the record and the six bin names (three
// final, three incoming) stay. The matching switch still completes afterwards.
TEST(ExposeCommand, ARecordOfAnotherSwitchRefusesAndStays) {
  struct Case {
    const char* name;
    std::function<Status(TwoVersionPrefix&)> call;
  };
  const std::vector<Case> cases = {
      {"another version", [](TwoVersionPrefix& p) { return p.switch_to("2.1.296"); }},
      {"another predecessor",
       [](TwoVersionPrefix& p) {
         Snapshot other = p.predecessor();
         // Changing one entry's mode in the snapshot changes its digest, so it no longer matches
         // the predecessor digest bound in the record.
         other.entries[1].second->mode = 0644;
         return expose_command(p.executable(kOtherVersion), p.layout().bin("vexlor"), kOtherVersion, "vexlor", other);
       }},
  };
  for (const Case& c : cases) {
    TwoVersionPrefix p;
    interrupt_switch(p);
    ASSERT_TRUE(p.has_preparation_row()) << c.name;
    const std::vector<std::string> left = p.bin_names();
    ASSERT_EQ(left.size(), 6u) << c.name;
    expect_store_or_system_refusal(c.call(p), c.name);
    EXPECT_TRUE(p.has_preparation_row()) << c.name;
    EXPECT_EQ(p.bin_names(), left) << c.name;
    // The switch it belongs to still finishes.
    ASSERT_TRUE(p.switch_to(kOtherVersion)) << c.name;
    p.expect_exposed(kOtherVersion, kOtherProgramBytes, c.name);
  }
}

// Each case stores a record that prepare_switch would not write itself. Both a fresh
// prepare_switch and a whole switch must then refuse, and the row stays in the store.
TEST(ExposeCommand, AStoredRecordThatBreaksItsInvariantsRefuses) {
  struct Case {
    const char* name;
    std::function<void(PreparationRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"schema version 1", [](PreparationRecord& r) { r.schema_version = 1; }},
      {"temporary of another command", [](PreparationRecord& r) { r.entries[1].temporary = ".other.incoming-1-2-3-1"; }},
      {"temporary twice", [](PreparationRecord& r) { r.entries[2].temporary = r.entries[1].temporary; }},
      {"temporary is a final name", [](PreparationRecord& r) { r.entries[1].temporary = ".vexlor.version"; }},
      {"temporary with a slash", [](PreparationRecord& r) { r.entries[1].temporary = ".vexlor.incoming-/x"; }},
      {"identity on the link", [](PreparationRecord& r) { r.entries[0].identity = FileIdentity{1, 2, 0600}; }},
      {"sealed file without identity",
       [](PreparationRecord& r) { r.entries[1].sealed = PrefixStamp{1, 2, 7, 0600, false, digest_bytes("2.1.288")}; }},
      {"sealed stamp unlike its expected state",
       [](PreparationRecord& r) {
         r.entries[1].identity = FileIdentity{1, 2, 0600};
         // The sealed mode 0644 disagrees with the expected mode 0600 for the version file.
         r.entries[1].sealed = PrefixStamp{1, 2, 7, 0644, false, digest_bytes("2.1.288")};
       }},
      {"another member", [](PreparationRecord& r) { r.binding.member = "package/other"; }},
      {"expected mode null", [](PreparationRecord& r) { r.binding.expected[1].mode.reset(); }},
  };
  for (const Case& c : cases) {
    TwoVersionPrefix p;
    auto handles = p.layout().open();
    const PreparationBinding binding = binding_for(p, kOtherVersion, kOtherProgramBytes);
    auto pending = prepare_switch(p.layout().prefix(), handles.prefix.get(), handles.bin.get(), "vexlor", binding);
    ASSERT_TRUE(pending) << c.name << ": " << pending.error().message;
    c.change(pending->record);
    // Writes the altered record over the one prepare_switch stored.
    ASSERT_TRUE(put_preparation_record(*pending)) << c.name;
    auto again = prepare_switch(p.layout().prefix(), handles.prefix.get(), handles.bin.get(), "vexlor", binding);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message, store::kSoftwareStoreMessage) << c.name;
    expect_store_or_system_refusal(p.switch_to(kOtherVersion), c.name);
    EXPECT_TRUE(p.has_preparation_row()) << c.name;
  }
}

TEST(ExposeCommand, TheRecordLivesFromPreparationToCommitAndTracksEachEntry) {
  TwoVersionPrefix p;
  auto handles = p.layout().open();
  const PreparationBinding binding = binding_for(p, kOtherVersion, kOtherProgramBytes);
  auto pending = prepare_switch(p.layout().prefix(), handles.prefix.get(), handles.bin.get(), "vexlor", binding);
  ASSERT_TRUE(pending) << pending.error().message;
  // Reads the stored record back. On failure it returns an empty record, so the comparisons fail
  // instead of dereferencing nothing.
  auto stored = [&] {
    auto record = get_preparation_record(handles.prefix.get(), preparation_key("vexlor"));
    EXPECT_TRUE(record && *record);
    return record && *record ? **record : PreparationRecord{};
  };
  PreparationRecord first = stored();
  EXPECT_EQ(first, pending->record);
  EXPECT_EQ(first.schema_version, 2u);
  EXPECT_EQ(first.binding, binding);
  for (std::size_t i = 0; i < 3; ++i) {
    // Temporaries are named '.vexlor.incoming-' and end in '-<index>', so entry 1 ends in '-1'.
    // Preparation records the names only: no identity, no seal and no file yet.
    EXPECT_TRUE(first.entries[i].temporary.starts_with(".vexlor.incoming-")) << i;
    EXPECT_TRUE(first.entries[i].temporary.ends_with("-" + std::to_string(i))) << i;
    EXPECT_FALSE(first.entries[i].identity || first.entries[i].sealed) << i;
    EXPECT_FALSE(testing::exists(p.layout().bin(first.entries[i].temporary))) << i;
  }

  ASSERT_TRUE(write_incoming_file(*pending, 1, kOtherVersion));
  const std::string incoming1 = p.layout().bin(first.entries[1].temporary);
  struct stat st {};
  ASSERT_EQ(::lstat(incoming1.c_str(), &st), 0);
  PreparationRecord after1 = stored();
  ASSERT_TRUE(after1.entries[1].identity && after1.entries[1].sealed);
  EXPECT_EQ(*after1.entries[1].identity,
            (FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0600}));
  // The seal holds device, inode, size 7 (the length of '2.1.288'), mode 0600, not-a-link and the
  // digest of the bytes written.
  EXPECT_EQ(*after1.entries[1].sealed,
            (PrefixStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 7, 0600, false,
                         digest_bytes(kOtherVersion)}));
  EXPECT_EQ(testing::read_file(incoming1), kOtherVersion);
  // Writing entry 1 touches neither the manifest's identity nor the link's seal.
  EXPECT_FALSE(after1.entries[2].identity || after1.entries[0].sealed);

  ASSERT_TRUE(write_incoming_file(*pending, 2, manifest_for(kOtherVersion, kOtherProgramBytes)));
  ASSERT_TRUE(link_incoming_command(*pending, p.executable(kOtherVersion)));
  PreparationRecord sealed = stored();
  EXPECT_EQ(sealed, pending->record);
  // The link has no identity, only a seal marked as a link whose content is its target text.
  EXPECT_FALSE(sealed.entries[0].identity);
  ASSERT_TRUE(sealed.entries[0].sealed);
  EXPECT_TRUE(sealed.entries[0].sealed->link);
  EXPECT_EQ(sealed.entries[0].sealed->content, p.executable(kOtherVersion));
  // Nothing final has moved yet.
  EXPECT_EQ(testing::read_file(p.layout().bin(".vexlor.version")), "2.1.296");
  // A repeated call finds the entry done and changes nothing.
  ASSERT_TRUE(write_incoming_file(*pending, 1, kOtherVersion));
  EXPECT_EQ(stored(), sealed);

  // Commit consumes the pending switch and takes the predecessor entries.
  ASSERT_TRUE(commit_incoming_entries(std::move(*pending), p.predecessor().entries));
  EXPECT_FALSE(p.has_preparation_row());
  p.expect_exposed(kOtherVersion, kOtherProgramBytes, "after commit");
}

// The states an interrupted attempt can leave under an incoming name, and
// what the next attempt makes of them.
TEST(IncomingEntries, AnInterruptedFileIsAdoptedCompletedOrRefused) {
  // The six cases follow a rule. With no recorded identity, a leftover file is adopted only when
  // it is empty, whatever its mode. With a recorded identity, a prefix of the expected bytes is
  // completed and the whole is accepted. A differing byte, or any extra byte, is refused and the
  // file left as it was.
  const std::string content = manifest_for(kOtherVersion, kOtherProgramBytes);
  struct Case {
    const char* name;
    bool record_identity;       // the record holds the file's identity
    std::string left;           // bytes the earlier attempt left
    unsigned mode;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty file, identity not recorded", false, "", 0644, true},
      {"first half, identity recorded", true, content.substr(0, content.size() / 2), 0600, true},
      {"whole content, identity recorded", true, content, 0600, true},
      {"differing byte, identity recorded", true, "X" + content.substr(1, 10), 0600, false},
      {"longer than the content", true, content + "x", 0600, false},
      {"not empty, identity not recorded", false, content.substr(0, 3), 0600, false},
  };
  for (const Case& c : cases) {
    TwoVersionPrefix p;
    auto handles = p.layout().open();
    auto pending = prepare_switch(p.layout().prefix(), handles.prefix.get(), handles.bin.get(), "vexlor",
                                  binding_for(p, kOtherVersion, kOtherProgramBytes));
    ASSERT_TRUE(pending) << c.name;
    const std::string incoming = p.layout().bin(pending->record.entries[2].temporary);
    testing::write_file(incoming, c.left, c.mode);
    // Sets the mode exactly to c.mode before the identity, which includes the mode, is recorded.
    ASSERT_EQ(::chmod(incoming.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(incoming.c_str(), &before), 0);
    if (c.record_identity) {
      pending->record.entries[2].identity = FileIdentity{static_cast<std::uint64_t>(before.st_dev),
                                                         static_cast<std::uint64_t>(before.st_ino), c.mode};
      ASSERT_TRUE(put_preparation_record(*pending)) << c.name;
    }
    const Status written = write_incoming_file(*pending, 2, content);
    struct stat after {};
    ASSERT_EQ(::lstat(incoming.c_str(), &after), 0) << c.name;
    // The inode never changes, so an accepted file is completed in place rather than replaced.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    if (c.accepted) {
      ASSERT_TRUE(written) << c.name << ": " << written.error().message;
      EXPECT_EQ(testing::read_file(incoming), content) << c.name;
      // The empty 0644 file also ends at 0600, the expected mode.
      EXPECT_EQ(testing::mode_of(incoming), 0600) << c.name;
      auto record = get_preparation_record(handles.prefix.get(), preparation_key("vexlor"));
      ASSERT_TRUE(record && *record) << c.name;
      EXPECT_TRUE((*record)->entries[2].sealed) << c.name;
    } else {
      expect_store_or_system_refusal(written, c.name);
      EXPECT_EQ(testing::read_file(incoming), c.left) << c.name << ": the file was changed";
    }
  }
}

// The link text is compared literally. A doubled separator names the same file yet is refused, and
// the entry is sealed only when the link is accepted.
TEST(IncomingEntries, AnExistingLinkMustNameTheSameTargetText) {
  struct Case {
    const char* name;
    std::function<std::string(const TwoVersionPrefix&)> target;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"same target", [](const TwoVersionPrefix& p) { return p.executable(kOtherVersion); }, true},
      {"doubled separator", [](const TwoVersionPrefix& p) { return p.layout().path("2.1.288//package/vexlor"); },
       false},
      {"other target", [](const TwoVersionPrefix& p) { return p.executable("2.1.296"); }, false},
  };
  for (const Case& c : cases) {
    TwoVersionPrefix p;
    auto handles = p.layout().open();
    auto pending = prepare_switch(p.layout().prefix(), handles.prefix.get(), handles.bin.get(), "vexlor",
                                  binding_for(p, kOtherVersion, kOtherProgramBytes));
    ASSERT_TRUE(pending) << c.name;
    testing::make_link(c.target(p), p.layout().bin(pending->record.entries[0].temporary));
    const Status linked = link_incoming_command(*pending, p.executable(kOtherVersion));
    if (c.accepted) {
      EXPECT_TRUE(linked) << c.name;
    } else {
      expect_store_or_system_refusal(linked, c.name);
    }
    EXPECT_EQ(pending->record.entries[0].sealed.has_value(), c.accepted) << c.name;
  }
}

// A switch recorded through a linked parent of the prefix, cut short before
// its link was made, is finished through the canonical path with the link
// text it recorded, as long as that text still leads to the same executable.
TEST(IncomingEntries, ASwitchRecordedThroughAnotherSpellingFinishesWithItsOwnLinkText) {
  struct Case {
    const char* name;
    bool parent_moved;  // the linked parent points elsewhere by the second attempt
  };
  for (const Case& c : {Case{"the same executable", false}, Case{"the link now leads elsewhere", true}}) {
    TwoVersionPrefix p;
    const testing::TempDir& scratch = p.layout().scratch();
    // 'via' links to the scratch directory, so the spelled paths reach the prefix through a link.
    testing::make_link(scratch.path(), scratch / "via");
    const std::string spelled = (scratch / "via") + "/prefix";
    const std::string spelled_executable = spelled + "/" + kOtherVersion + "/package/vexlor";
    {
      // Failing symlink stops the switch after its record is stored with the spelled link text,
      // but before the link exists.
      os::ScopedFault no_link(os::FaultPlan{.call = os::Call::symlink});
      expect_store_or_system_refusal(expose_command(spelled_executable, spelled + "/bin/vexlor", kOtherVersion, "vexlor",
                                                    p.predecessor()),
                                     c.name);
    }
    ASSERT_TRUE(p.has_preparation_row()) << c.name;
    if (c.parent_moved) {
      testing::make_dir(scratch / "elsewhere");
      std::filesystem::remove(scratch / "via");
      // 'via' now leads to an empty directory, so the recorded text no longer reaches the same
      // executable. The switch is refused and the record stays.
      testing::make_link(scratch / "elsewhere", scratch / "via");
      expect_store_or_system_refusal(p.switch_to(kOtherVersion), c.name);
      EXPECT_TRUE(p.has_preparation_row()) << c.name;
      continue;
    }
    const Status finished = p.switch_to(kOtherVersion);
    ASSERT_TRUE(finished) << c.name << ": " << finished.error().message;
    // The finished link carries the spelled text from the record, not the canonical path.
    EXPECT_EQ(std::filesystem::read_symlink(p.layout().bin("vexlor")).string(), spelled_executable) << c.name;
    EXPECT_FALSE(p.has_preparation_row()) << c.name;
  }
}

// An entry counts as done only when its sealed stamp is found at the incoming name or at the final
// name.
TEST(IncomingEntries, ASealedEntryIsDoneAtItsIncomingOrFinalNameOnly) {
  TwoVersionPrefix p;
  auto handles = p.layout().open();
  auto pending = prepare_switch(p.layout().prefix(), handles.prefix.get(), handles.bin.get(), "vexlor",
                                binding_for(p, kOtherVersion, kOtherProgramBytes));
  ASSERT_TRUE(pending);
  auto done = incoming_entry_done(*pending, 1);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_TRUE(write_incoming_file(*pending, 1, kOtherVersion));
  done = incoming_entry_done(*pending, 1);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  const std::string incoming = p.layout().bin(pending->record.entries[1].temporary);
  ASSERT_EQ(::rename(incoming.c_str(), p.layout().bin(".vexlor.version").c_str()), 0);
  done = incoming_entry_done(*pending, 1);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done) << "found at the final name";
  // Found at neither name: the switch stops.
  testing::write_file(p.layout().bin(".vexlor.version"), "2.1.289", 0600);
  EXPECT_FALSE(incoming_entry_done(*pending, 1));
}

TEST(IncomingEntries, ContentMustBeExactlyTheExpectedFile) {
  TwoVersionPrefix p;
  auto handles = p.layout().open();
  auto pending = prepare_switch(p.layout().prefix(), handles.prefix.get(), handles.bin.get(), "vexlor",
                                binding_for(p, kOtherVersion, kOtherProgramBytes));
  ASSERT_TRUE(pending);
  // Bytes other than the expected version, a file write at the link's index 0, and a link to
  // another target are each refused. None of them leaves an incoming name in bin.
  expect_store_or_system_refusal(write_incoming_file(*pending, 1, "2.1.296"), "other bytes");
  expect_store_or_system_refusal(write_incoming_file(*pending, 0, kOtherVersion), "the link's index");
  expect_store_or_system_refusal(link_incoming_command(*pending, p.executable("2.1.296")), "other link target");
  EXPECT_EQ(p.bin_names(), (std::vector<std::string>{".vexlor.manifest.json", ".vexlor.version", "vexlor"}));
}

}  // namespace
}  // namespace vss::software
