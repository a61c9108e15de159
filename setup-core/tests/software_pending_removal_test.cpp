/*
 * Checks that a removal stopped at any recorded phase is either finished by a later run or refused
 * without touching anything, and that load_pending_removal rejects stored removal records that are
 * inconsistent. Each scenario builds an installed prefix with a version receipt and an admitted
 * remove operation, and calls prepare_removal. It then reshapes the disk and the store into a
 * mid-removal state and stores the record again before load_pending_removal and continue_removal
 * take it up. Success means the version tree, the quarantine, the three bin entries and every
 * store row are gone, and the operation outcome reads removed. A refusal means a store error with
 * the listing, row keys, outcome and phase all left as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/software/prefix/removal.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/software_store.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/software_records.hpp"
#include "support/software_store_error.hpp"
#include "support/status_text.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

namespace fs = std::filesystem;
using testing::InstalledPrefix;

using testing::kStoreError;
// One operation id is used both when admitting the operation and when reading its outcome after
// the continuation.
const OperationRef kRemoveOperation{"remove-1", testing::kTestDigest};
const RemovalTarget kTarget{"vexlor", "2.1.296"};
// The order matters: RemovalState::bin_removed unlinks a leading run of this array, so 1 removes
// only the command and 3 empties all three entries.
const std::array<std::string, 3> kBinNames = {"vexlor", ".vexlor.version", ".vexlor.manifest.json"};

using testing::text;

// Where an interrupted removal of the exposed 2.1.296 stopped: its recorded
// phase and what a later run finds on disk and in the store.
struct RemovalState {
  // Written into the stored record after the disk is reshaped; a refused continuation must leave
  // exactly this value in the store.
  RemovalPhase phase;
  bool tree = true;          // the tree under its version's name
  bool quarantine = false;   // a tree under the quarantine name
  int bin_removed = 0;       // bin entries already unlinked, in their order
  bool receipt = true;       // the version's receipt row
};

// alter runs after the record is stored and the prepared handle is gone, for layouts the
// RemovalState fields cannot express; finishes chooses which set of expectations applies.
struct RemovalCase {
  std::string label;
  RemovalState state;
  std::function<void(const InstalledPrefix&, const std::string& quarantine)> alter;
  bool finishes;
};

// Drives one case from setup to continuation: it lays out the state, resumes through a fresh load,
// and checks either the finished or the refused result.
void expect_continued(const RemovalCase& c) {
  InstalledPrefix p;
  testing::write_version_receipt(p.prefix(), "2.1.296");
  testing::admit_test_operation(p.prefix(), kRemoveOperation, "remove", "2.1.296");
  std::string quarantine;
  {
    auto prepared = prepare_removal(p.prefix(), kTarget, kRemoveOperation);
    // Both the call and the presence of a pending removal must hold; otherwise the message shows
    // the error, or "nothing" if none was prepared.
    ASSERT_TRUE(prepared && *prepared) << c.label << ": " << (prepared ? "nothing" : prepared.error().message);
    PendingRemoval& pending = **prepared;
    // prepare_removal chooses the quarantine name, so it is read back from the record for later
    // layout and checks.
    quarantine = pending.record.quarantine;
    const std::string tree = p.path("2.1.296");
    // Tree and quarantine both true creates an empty directory at the quarantine name beside the
    // tree; quarantine alone renames the tree there; neither deletes the tree; tree alone leaves
    // it untouched.
    if (c.state.quarantine && c.state.tree) {
      testing::make_dir(p.path(quarantine));
    } else if (c.state.quarantine) {
      fs::rename(tree, p.path(quarantine));
    } else if (!c.state.tree) {
      fs::remove_all(tree);
    }
    for (int i = 0; i < c.state.bin_removed; ++i) fs::remove(p.bin(kBinNames[static_cast<std::size_t>(i)]));
    if (!c.state.receipt) {
      // The receipt row is deleted through the prepared handle's store, not through the removal
      // code.
      ASSERT_TRUE(delete_record(pending.prefix.get(), RecordKey::receipt("vexlor", "2.1.296"))) << c.label;
    }
    // The phase is overwritten after the reshaping, and put_removal_record must store it with an
    // "ok" result.
    pending.record.phase = c.state.phase;
    ASSERT_EQ(text(put_removal_record(pending)), "ok") << c.label;
  }
  if (c.alter) c.alter(p, quarantine);
  // The snapshots are taken after alter, so a refusal is compared with exactly what
  // continue_removal found.
  const std::vector<std::string> before = testing::tree_listing(p.prefix());
  const std::vector<std::string> keys_before = testing::record_keys(p.prefix());

  auto loaded = load_pending_removal(p.prefix(), "vexlor");
  ASSERT_TRUE(loaded && *loaded) << c.label << ": " << (loaded ? "nothing loaded" : loaded.error().message);
  const Status continued = continue_removal(std::move(**loaded));
  if (c.finishes) {
    ASSERT_EQ(text(continued), "ok") << c.label;
    EXPECT_FALSE(testing::exists(p.path("2.1.296"))) << c.label;
    EXPECT_FALSE(testing::exists(p.path(quarantine))) << c.label;
    for (const std::string& name : kBinNames) EXPECT_FALSE(testing::exists(p.bin(name))) << c.label << ": " << name;
    // Not even the pending row or the receipt may survive a finished removal.
    EXPECT_TRUE(testing::record_keys(p.prefix()).empty()) << c.label << ": rows left behind";
    EXPECT_EQ(testing::operation_outcome(p.prefix(), kRemoveOperation.id), "{\"kind\":\"removed\",\"removed\":true}")
        << c.label;
    // After a finished removal, loading succeeds but reports nothing pending.
    auto again = load_pending_removal(p.prefix(), "vexlor");
    ASSERT_TRUE(again) << c.label;
    EXPECT_FALSE(*again) << c.label;
    return;
  }
  EXPECT_EQ(text(continued), kStoreError) << c.label;
  EXPECT_EQ(testing::tree_listing(p.prefix()), before) << c.label << ": a refusal changed the prefix";
  EXPECT_EQ(testing::record_keys(p.prefix()), keys_before) << c.label;
  // A refused continuation records no outcome, which the helper reports as "NULL".
  EXPECT_EQ(testing::operation_outcome(p.prefix(), kRemoveOperation.id), "NULL") << c.label;
  auto kept = load_pending_removal(p.prefix(), "vexlor");
  ASSERT_TRUE(kept && *kept) << c.label;
  EXPECT_EQ((*kept)->record.phase, c.state.phase) << c.label << ": the recorded phase moved";
}

// Each state initialiser fills phase, tree, quarantine, bin_removed and receipt in that order, so
// {P::prepared, false, true} is a tree renamed to the quarantine name. The cases expect refusal
// when both names exist, when the receipt row is gone before the cleaned phase, when a quarantine
// survives into the cleaned phase, or when the quarantine name holds another directory.
TEST(PendingRemoval, EachRecordedPhaseIsDrivenToItsEndOrRefused) {
  testing::MemoryTempDir memory;
  using P = RemovalPhase;
  const std::vector<RemovalCase> cases = {
      {"prepared, tree under its name", {P::prepared}, nullptr, true},
      {"prepared, tree renamed but not recorded", {P::prepared, false, true}, nullptr, true},
      {"prepared, both names present", {P::prepared, true, true}, nullptr, false},
      {"prepared, neither name present: a person took the tree out", {P::prepared, false, false}, nullptr, true},
      {"prepared, receipt row gone", {P::prepared, true, false, 0, false}, nullptr, false},
      {"quarantined, quarantine present", {P::quarantined, false, true}, nullptr, true},
      {"quarantined, tree deleted, bin untouched", {P::quarantined, false, false}, nullptr, true},
      {"quarantined, tree deleted, command already unlinked", {P::quarantined, false, false, 1}, nullptr, true},
      {"quarantined, tree deleted, bin emptied", {P::quarantined, false, false, 3}, nullptr, true},
      {"quarantined, receipt row gone", {P::quarantined, false, true, 0, false}, nullptr, false},
      {"quarantined, the version name taken again", {P::quarantined, true, true}, nullptr, false},
      {"quarantined, a foreign directory under the quarantine name",
       {P::quarantined, false, true},
       [](const InstalledPrefix& p, const std::string& quarantine) {
         // The real quarantined tree is moved aside into scratch, and an empty directory takes its
         // name, so the name is present but names a different directory.
         fs::rename(p.path(quarantine), p.scratch() / "aside");
         testing::make_dir(p.path(quarantine));
       },
       false},
      {"cleaned, receipt row still present", {P::cleaned, false, false, 3}, nullptr, true},
      {"cleaned, receipt row gone", {P::cleaned, false, false, 3, false}, nullptr, true},
      {"cleaned, quarantine present", {P::cleaned, false, true, 3}, nullptr, false},
  };
  for (const RemovalCase& c : cases) expect_continued(c);
}

// An absent prefix, a bare directory and a prefix holding only a receipt each load successfully
// with nothing pending. Command names that are empty, hold a slash or are ".." fail with a store
// error instead.
TEST(PendingRemoval, NothingIsPendingWithoutAPrefixStoreOrRow) {
  testing::TempDir dir;
  const std::string bare = dir / "bare";
  testing::make_dir(bare);
  InstalledPrefix receipted;
  testing::write_version_receipt(receipted.prefix(), "2.1.296");
  // The path "absent" is never created, while bare exists with no store.
  for (const std::string& prefix : {dir / "absent", bare, receipted.prefix()}) {
    auto loaded = load_pending_removal(prefix, "vexlor");
    ASSERT_TRUE(loaded) << prefix << ": " << loaded.error().message;
    EXPECT_FALSE(*loaded) << prefix;
  }
  for (const std::string command : {"", "a/b", ".."}) {
    auto loaded = load_pending_removal(receipted.prefix(), command);
    EXPECT_EQ(loaded ? "ok" : loaded.error().message, kStoreError) << "command '" << command << "'";
  }
}

// A record prepared for real is kept as the good one. Each case changes one field and writes it
// straight under the pending removal key with put_record_payload, so only load_pending_removal
// stands between the record and use, and every case must fail to load.
TEST(PendingRemoval, RecordsThatDoNotHoldTogetherFailToLoad) {
  testing::MemoryTempDir memory;
  InstalledPrefix p;
  testing::write_version_receipt(p.prefix(), "2.1.296");
  testing::admit_test_operation(p.prefix(), kRemoveOperation, "remove", "2.1.296");
  auto prepared = prepare_removal(p.prefix(), kTarget, kRemoveOperation);
  ASSERT_TRUE(prepared && *prepared);
  const RemovalRecord good = (*prepared)->record;
  auto columns = record_key_columns(RecordKey::pending(RecordKind::removal, "vexlor"));
  ASSERT_TRUE(columns);
  // Serialises the given record and stores the raw payload under the pending key, returning the
  // status text.
  const auto store = [&](const RemovalRecord& record) {
    std::string payload;
    write_removal_record_json(record, payload);
    return text(put_record_payload((*prepared)->prefix.get(), *columns, payload));
  };
  struct Case {
    std::string label;
    std::function<void(RemovalRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"schema 3", [](RemovalRecord& r) { r.schema_version = 3; }},
      {"schema 1 naming an operation", [](RemovalRecord& r) { r.schema_version = 1; }},
      {"another command", [](RemovalRecord& r) { r.command = "other"; }},
      {"quarantine of another command", [](RemovalRecord& r) { r.quarantine = ".removing-other-1-2-3"; }},
      {"quarantine of an installation", [](RemovalRecord& r) { r.quarantine = ".replaced-vexlor-1-2-3"; }},
      {"quarantine of two components", [](RemovalRecord& r) { r.quarantine = ".removing-vexlor-1/x"; }},
      {"version '..'", [](RemovalRecord& r) { r.version = ".."; }},
      {"another prefix identity", [](RemovalRecord& r) { r.root_identity.inode += 1; }},
      {"receipt of another version", [](RemovalRecord& r) { r.receipt.version = "2.1.288"; }},
      {"receipt with another digest", [](RemovalRecord& r) { r.receipt.tree_digest = testing::kTestDigest; }},
      {"operation digest malformed", [](RemovalRecord& r) { r.operation->digest = "sha256:xyz"; }},
  };
  for (const Case& c : cases) {
    // Each case starts from the good record, so exactly one field differs from it.
    RemovalRecord changed = good;
    c.change(changed);
    ASSERT_EQ(store(changed), "ok") << c.label;
    auto loaded = load_pending_removal(p.prefix(), "vexlor");
    EXPECT_EQ(loaded ? "ok" : loaded.error().message, kStoreError) << c.label;
  }
  // The tree identity of the embedded receipt is left to the continuation,
  // which compares the whole receipt with the stored one before it touches
  // anything.
  RemovalRecord other_tree = good;
  // A changed tree identity still loads, but the continuation refuses it and leaves the listing as
  // it was. Storing the good record afterwards lets the same prefix finish, so the refusal left it
  // resumable.
  other_tree.receipt.tree_identity.inode += 1;
  ASSERT_EQ(store(other_tree), "ok");
  const std::vector<std::string> before = testing::tree_listing(p.prefix());
  auto loaded = load_pending_removal(p.prefix(), "vexlor");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing" : loaded.error().message);
  EXPECT_EQ(text(continue_removal(std::move(**loaded))), kStoreError);
  EXPECT_EQ(testing::tree_listing(p.prefix()), before);
  ASSERT_EQ(store(good), "ok");
  auto again = load_pending_removal(p.prefix(), "vexlor");
  ASSERT_TRUE(again && *again) << (again ? "nothing" : again.error().message);
  EXPECT_EQ(text(continue_removal(std::move(**again))), "ok");
  EXPECT_FALSE(testing::exists(p.path("2.1.296")));
}

// Stored records written by other builds: the quarantined phase as its name
// or as the one-member object form, either way taken up where it stopped.
TEST(PendingRemoval, BothFormsOfTheQuarantinedPhaseAreTakenUp) {
  testing::MemoryTempDir memory;
  // The phase is spliced into the payload in each of the two encodings, once as a bare name and
  // once as an object whose one member is the phase.
  for (const std::string phase : {"\"quarantined\"", "{\"quarantined\":null}"}) {
    SCOPED_TRACE(phase);
    InstalledPrefix p;
    testing::write_version_receipt(p.prefix(), "2.1.296");
    testing::admit_test_operation(p.prefix(), kRemoveOperation, "remove", "2.1.296");
    auto prepared = prepare_removal(p.prefix(), kTarget, kRemoveOperation);
    ASSERT_TRUE(prepared && *prepared);
    // The tree is moved to its quarantine name by hand so that the disk matches a quarantined
    // phase.
    fs::rename(p.path("2.1.296"), p.path((*prepared)->record.quarantine));
    std::string payload;
    write_removal_record_json((*prepared)->record, payload);
    const std::string written = "\"phase\":\"prepared\"";
    // This guards the splice: the serialiser must have written the prepared phase in exactly this
    // text for the replace to hit a real position.
    ASSERT_NE(payload.find(written), std::string::npos);
    payload.replace(payload.find(written), written.size(), "\"phase\":" + phase);
    auto columns = record_key_columns(RecordKey::pending(RecordKind::removal, "vexlor"));
    ASSERT_TRUE(columns);
    ASSERT_EQ(text(put_record_payload((*prepared)->prefix.get(), *columns, payload)), "ok");
    const std::string quarantine = (*prepared)->record.quarantine;
    // The prepared removal is released before the record is loaded again.
    prepared->reset();

    auto loaded = load_pending_removal(p.prefix(), "vexlor");
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing" : loaded.error().message);
    EXPECT_EQ((*loaded)->record.phase, RemovalPhase::quarantined);
    EXPECT_EQ(text(continue_removal(std::move(**loaded))), "ok");
    EXPECT_FALSE(testing::exists(p.path(quarantine)));
    for (const std::string& name : kBinNames) EXPECT_FALSE(testing::exists(p.bin(name))) << name;
    EXPECT_TRUE(testing::record_keys(p.prefix()).empty());
  }
}

}  // namespace
}  // namespace vss::software
