/*
 * Tests rollback of the vexlor command to an already receipted version tree in a two-version
 * prefix. Each test builds a ReceiptedPrefix, derives a RollbackTarget from the stored receipt,
 * stores the switch row for that target, and then calls verify_installed_version,
 * rollback_to_version or both. Afterwards it checks what `bin` exposes and which record keys are
 * left. A rollback that completes leaves only the two receipt keys. A refused one leaves `bin` on
 * 2.1.296 and keeps the switch row. The last test checks which stored rows
 * has_pending_work_besides looks past, and that an admitted operation still counts as pending
 * work.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/finish_installation.hpp"
#include "setup_core/software/store/receipt.hpp"
#include "setup_core/software/store/rollback.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/software_records.hpp"
#include "support/software_store_error.hpp"
#include "support/store_fixture.hpp"
#include "support/switch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::kOtherProgramBytes;
using testing::kOtherVersion;
using testing::kProgramBytes;
using testing::TwoVersionPrefix;

using testing::kStoreError;

// Both trees receipted, 2.1.296 exposed.
struct ReceiptedPrefix {
  // Receipts are written before any target is built, because target() loads the receipt for its
  // version and fails an expectation when none is stored.
  ReceiptedPrefix() {
    testing::write_version_receipt(p.layout().prefix(), "2.1.296");
    testing::write_version_receipt(p.layout().prefix(), kOtherVersion);
  }

  // The target a rollback builds for `version` from its receipt and the
  // fixture's predecessor.
  [[nodiscard]] RollbackTarget target(const std::string& version) const {
    RollbackTarget target;
    target.prefix_path = p.layout().prefix();
    target.command = "vexlor";
    target.version = version;
    target.predecessor = p.predecessor();
    // The helper returns a partly filled target instead of aborting, because gtest's ASSERT macros
    // can only be used in functions returning void; the EXPECT still reports the failure.
    auto prefix = open_directory_path(target.prefix_path);
    EXPECT_TRUE(prefix);
    if (!prefix) return target;
    target.prefix = std::move(*prefix);
    // The result wraps an optional: the outer check is whether the read succeeded, the inner one
    // whether a receipt for this version exists at all.
    auto receipt = load_receipt(target.prefix.get(), "vexlor", version);
    EXPECT_TRUE(receipt && *receipt) << version;
    if (!receipt || !*receipt) return target;
    target.member = (*receipt)->member;
    // The target keeps the digest of the receipt as loaded now, so a receipt rewritten later no
    // longer matches what the target holds.
    auto digest = digest_receipt(**receipt);
    EXPECT_TRUE(digest);
    if (digest) target.receipt_digest = *digest;
    return target;
  }

  // Stores the record derived from the target under the command's switch key, the row a switch in
  // progress leaves behind and a finished rollback deletes.
  void put_switch_row(const RollbackTarget& target) const {
    os::UniqueFd prefix = testing::open_dir(p.layout().prefix());
    ASSERT_TRUE(put_switch_record(prefix.get(), switch_record_key("vexlor"), switch_record_of(target)));
  }

  TwoVersionPrefix p;
};

TEST(Rollback, SwitchesToTheReceiptedTreeAndDeletesItsSwitchRow) {
  ReceiptedPrefix r;
  RollbackTarget target = r.target(kOtherVersion);
  // The command path of a target is the command's name inside the prefix's bin directory.
  EXPECT_EQ(bin_command_path(target), r.p.layout().bin("vexlor"));
  const SwitchRecord record = switch_record_of(target);
  EXPECT_EQ(record.schema_version, 1u);
  EXPECT_EQ(record.version, kOtherVersion);
  EXPECT_EQ(record.member, "package/vexlor");
  EXPECT_EQ(record.predecessor, r.p.predecessor());
  // Verification alone succeeds on an untouched tree, before any switch row exists.
  ASSERT_TRUE(verify_installed_version(target));
  r.put_switch_row(target);

  // A completed rollback answers with an empty optional.
  const auto done = rollback_to_version(std::move(target));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, std::nullopt);
  r.p.expect_exposed(kOtherVersion, kOtherProgramBytes, "after the rollback");
  // Only the two receipts remain, so the switch row written above was deleted by the rollback.
  EXPECT_EQ(testing::record_keys(r.p.layout().prefix()),
            (std::vector<std::string>{"receipt/vexlor/2.1.288", "receipt/vexlor/2.1.296"}));
}

TEST(Rollback, TheTargetRebuiltFromItsSwitchRowFinishesAnInterruptedSwitch) {
  ReceiptedPrefix r;
  RollbackTarget target = r.target(kOtherVersion);
  r.put_switch_row(target);
  {
    os::UniqueFd prefix = testing::open_dir(r.p.layout().prefix());
    // The row read back equals the record the target produces, so a target rebuilt from it carries
    // the same fields.
    auto stored = get_switch_record(prefix.get(), switch_record_key("vexlor"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, switch_record_of(target));
  }
  // The switch ran to its end and the process stopped before the row was
  // deleted: the target rebuilt from the row closes it.
  ASSERT_TRUE(r.p.switch_to(kOtherVersion)) << "a switch of the same arguments";
  // The rebuilt target gets the prefix path, a freshly opened handle and the stored record;
  // rolling back onto the version already exposed still succeeds and removes the row.
  auto rebuilt = rollback_target_from_record(r.p.layout().prefix(), testing::open_dir(r.p.layout().prefix()),
                                             switch_record_of(target));
  ASSERT_TRUE(rebuilt);
  const auto done = rollback_to_version(std::move(*rebuilt));
  ASSERT_TRUE(done) << done.error().message;
  r.p.expect_exposed(kOtherVersion, kOtherProgramBytes, "closed");
  EXPECT_EQ(testing::record_keys(r.p.layout().prefix()),
            (std::vector<std::string>{"receipt/vexlor/2.1.288", "receipt/vexlor/2.1.296"}));

  // A record whose schema_version is 2 rather than 1 yields no target.
  SwitchRecord other = switch_record_of(target);
  other.schema_version = 2;
  EXPECT_FALSE(rollback_target_from_record(r.p.layout().prefix(), testing::open_dir(r.p.layout().prefix()), other));
}

// Each case changes one thing the target was built on; the verification
// refuses (naming how the version tree differs from its receipt where it
// does, else with the store error), `bin` keeps the old version and the
// switch row stays.
TEST(Rollback, AnythingChangedSinceTheTargetWasBuiltStopsItBeforeBinIsTouched) {
  // Each change runs after the switch row is stored and may alter the disk, the target, or both.
  struct Case {
    std::string label;
    std::function<void(const ReceiptedPrefix&, RollbackTarget&)> change;
    std::string named = "";  // the refusal beneath the prefix, "" for the store error
    bool leads = false;      // named is only how the refusal begins
  };
  const std::vector<Case> cases = {
      {"a file of the version tree changed after its receipt",
       [](const ReceiptedPrefix& r, RollbackTarget&) {
         testing::write_file(r.p.layout().path("2.1.288/package/vexlor"), "#!/bin/sh\necho changed\n", 0755);
       },
       "/2.1.288/package/vexlor holds other bytes than recorded, and the software record no longer matches it"},
      {"a file added to the version tree",
       [](const ReceiptedPrefix& r, RollbackTarget&) {
         testing::write_file(r.p.layout().path("2.1.288/package/extra"), "x", 0644);
       },
       "/2.1.288/package/extra was added (a file the record does not hold), and the software record no longer "
       "matches it"},
      {"the receipt rewritten after the target was built",
       [](const ReceiptedPrefix& r, RollbackTarget&) {
         // The receipt is rewritten with the tree's current digest and identity but another sha256
         // value, so only the receipt digest held by the target no longer matches.
         os::UniqueFd prefix = testing::open_dir(r.p.layout().prefix());
         os::UniqueFd tree = testing::open_dir(r.p.layout().path("2.1.288"));
         auto identity = read_handle_identity(tree.get());
         auto observed = observe_stage_digest(tree.get());
         ASSERT_TRUE(identity && observed);
         ASSERT_TRUE(write_installation_receipt(prefix.get(), "vexlor", "2.1.288", "package/vexlor",
                                                "sha256:" + std::string(64, 'b'), observed->digest, *identity));
       }},
      {"a member other than the receipt's", [](const ReceiptedPrefix&, RollbackTarget& t) { t.member = "vexlor"; }},
      {"a version without a receipt",
       [](const ReceiptedPrefix& r, RollbackTarget& t) {
         // A tree for 2.1.200 exists on disk without any receipt, and the target is pointed at it.
         r.p.layout().add_version("2.1.200", kOtherProgramBytes);
         t.version = "2.1.200";
       }},
      {"the version tree moved away",
       [](const ReceiptedPrefix& r, RollbackTarget&) {
         // Renaming the tree leaves the prefix without a 2.1.288 entry while the receipt still
         // names it.
         ASSERT_EQ(::rename(r.p.layout().path("2.1.288").c_str(), r.p.layout().path("moved").c_str()), 0);
       },
       "/2.1.288 is gone from the prefix"},
      {"the prefix replaced by another directory at its path",
       [](const ReceiptedPrefix& r, RollbackTarget&) {
         // The prefix path now names a new empty directory while the target still holds a handle
         // to the original one; this refusal is the store error.
         const std::string prefix = r.p.layout().prefix();
         ASSERT_EQ(::rename(prefix.c_str(), (prefix + "-old").c_str()), 0);
         testing::make_dir(prefix);
       }},
      {"bin replaced since the predecessor was taken",
       [](const ReceiptedPrefix& r, RollbackTarget&) {
         // An empty directory takes bin's place; the message begins with fixed text and then names
         // the folder now there, so only its start is compared.
         const std::string bin = r.p.layout().path("bin");
         ASSERT_EQ(::rename(bin.c_str(), (bin + "-old").c_str()), 0);
         testing::make_dir(bin);
       },
       "/bin is another folder than the one that stood there when this software operation looked at it; that "
       "folder is now ",
       true},
  };
  // Each case gets a fresh prefix, because renames and rewrites are not undone between cases.
  for (const Case& c : cases) {
    ReceiptedPrefix r;
    RollbackTarget target = r.target(kOtherVersion);
    r.put_switch_row(target);
    c.change(r, target);
    // A failing ASSERT inside a change lambda only returns from the lambda, so the loop checks for
    // a fatal failure itself and ends the test.
    if (::testing::Test::HasFatalFailure()) return;
    // Named refusals start with the prefix path. For example, the moved-tree case expects the
    // prefix path followed by "/2.1.288 is gone from the prefix".
    const std::string expected = c.named.empty() ? std::string(kStoreError) : r.p.layout().prefix() + c.named;
    const auto refused_as_named = [&](const std::string& message) {
      return c.leads ? message.starts_with(expected) : message == expected;
    };
    // The standalone verification and the rollback must refuse with the same message, which shows
    // the rollback checks before changing bin.
    auto verified = verify_installed_version(target);
    ASSERT_FALSE(verified) << c.label;
    EXPECT_TRUE(refused_as_named(verified.error().message)) << c.label << ": " << verified.error().message;
    const auto done = rollback_to_version(std::move(target));
    ASSERT_FALSE(done) << c.label;
    EXPECT_TRUE(refused_as_named(done.error().message)) << c.label << ": " << done.error().message;
    // A replaced directory is put back (over the empty stand-in) to look at
    // what the rollback left in the original.
    for (const std::string& path : {r.p.layout().prefix(), r.p.layout().path("bin")}) {
      if (testing::exists(path + "-old")) {
        ASSERT_EQ(::rename((path + "-old").c_str(), path.c_str()), 0) << c.label;
      }
    }
    // The version file in bin still names 2.1.296, and bin holds exactly its three original names,
    // so nothing of the target was exposed.
    EXPECT_EQ(testing::read_file(r.p.layout().bin(".vexlor.version")), "2.1.296") << c.label;
    EXPECT_EQ(r.p.bin_names(), (std::vector<std::string>{".vexlor.manifest.json", ".vexlor.version", "vexlor"}))
        << c.label;
    const std::vector<std::string> keys = testing::record_keys(r.p.layout().prefix());
    // The switch row is listed with an empty last key component and must still be present.
    EXPECT_NE(std::find(keys.begin(), keys.end(), "switch/vexlor/"), keys.end()) << c.label;
  }
}

TEST(Rollback, PendingWorkBesidesLooksPastExactlyTheAcceptedRows) {
  ReceiptedPrefix r;
  const std::string prefix_path = r.p.layout().prefix();
  os::UniqueFd prefix = testing::open_dir(prefix_path);
  // Only vexlor's switch row and its preparation row are passed as rows to look past.
  const std::array accepted{switch_record_key("vexlor"), preparation_key("vexlor")};
  auto answer = [&] {
    // No operation is named. A failed query is reported and answers false.
    auto pending = has_pending_work_besides(prefix.get(), std::nullopt, accepted);
    EXPECT_TRUE(pending) << (pending ? "" : pending.error().message);
    return pending && *pending;
  };
  EXPECT_FALSE(answer()) << "receipts only";
  RollbackTarget target = r.target(kOtherVersion);
  r.put_switch_row(target);
  // The row is written by kind, name and an empty third part, with an empty JSON object as
  // payload.
  ASSERT_TRUE(put_record_payload(prefix.get(), {"preparation", "vexlor", ""}, "{}"));
  EXPECT_FALSE(answer()) << "the switch and its preparation";
  // The plain query still counts both accepted rows, so only the variant with exceptions looks
  // past them.
  EXPECT_TRUE(*has_pending_work(prefix.get(), std::nullopt)) << "both still count as pending work";
  ASSERT_TRUE(put_record_payload(prefix.get(), {"switch", "other", ""}, "{}"));
  // A switch row of another command is not among the accepted keys, so it counts.
  EXPECT_TRUE(answer()) << "the switch row of another command";
  // Each extra row is deleted before the next one is written, so each answer tests a single row.
  ASSERT_TRUE(delete_record(prefix.get(), RecordKey::pending(RecordKind::switch_, "other")));
  ASSERT_TRUE(put_record_payload(prefix.get(), {"installation", "vexlor", ""}, "{}"));
  EXPECT_TRUE(answer()) << "an installation row";
  ASSERT_TRUE(delete_record(prefix.get(), RecordKey::pending(RecordKind::installation, "vexlor")));
  EXPECT_FALSE(answer());
  // An admitted operation counts as pending work even when no stored row outside the accepted ones
  // exists.
  testing::admit_test_operation(prefix_path, OperationRef{"op-1", testing::kTestDigest}, "install", "2.1.296");
  EXPECT_TRUE(answer()) << "an active operation";
}

}  // namespace
}  // namespace vss::software
