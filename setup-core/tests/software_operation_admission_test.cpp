// Admission of a software request under the prefix writer lock, the gates of
// its execution and cancellation record, and admission into and publication
// of an allocated prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/operation_admission.hpp"
#include "setup_core/software/store/operation_execution.hpp"
#include "setup_core/software/store/pending_installation.hpp"
#include "setup_core/software/store/prefix_allocation.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/operation_intent.hpp"
#include "support/prefix_allocation_fixture.hpp"
#include "support/software_store_error.hpp"
#include "support/status_text.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::kStoreError;
const std::string kPending(kPendingOperationMessage);
using testing::kTestPin;

using testing::text;

using testing::intent_of;

std::string prefix_identity_of(const std::string& prefix) {
  auto digest = software_prefix_identity(prefix, kPrefixControlName);
  EXPECT_TRUE(digest);
  return digest ? *digest : "";
}

std::optional<SoftwareOperation> operation_of(const std::string& prefix, const Intent& intent) {
  auto handle = open_directory_path(prefix);
  EXPECT_TRUE(handle);
  auto loaded = load_software_operation(handle->get(), intent.binding);
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : std::nullopt;
}

// The identity is measured before `after_plan` runs and is passed to the admission as the planned
// one, so each case shows which changes between planning and admitting refuse the request. A new
// file in the prefix refuses it. A change inside the state directory does not. A version the pin
// does not name gets the store error. An operation already admitted gets the pending message.
TEST(OperationAdmission, AdmitsOnlyAnIdlePrefixThatIsStillAsPlanned) {
  struct Case {
    std::string label;
    std::function<void(const std::string& prefix)> after_plan;  // between measuring and admitting
    Intent intent;
    std::string result;
  };
  // No-op hook for the cases that leave the prefix as it was measured.
  const auto nothing = [](const std::string&) {};
  const std::vector<Case> cases = {
      {"as planned", nothing, intent_of("op-1"), "ok"},
      {"a file added after planning",
       [](const std::string& p) { testing::write_file(p + "/notes", "x"); }, intent_of("op-1"),
       std::string(kPrefixChangedMessage)},
      {"the state directory changed after planning",
       [](const std::string& p) { testing::write_file(p + "/.vexlor-setup-system/x", "x"); }, intent_of("op-1"), "ok"},
      {"a version the pin does not name",
       nothing, Intent{{"op-1", "sha256:" + std::string(64, 'a')}, "vexlor", "2.1.295", IntentKind::install},
       kStoreError},
      {"another operation active", [](const std::string& p) {
         // op-0 is admitted under a lock of its own, so op-1 later meets a prefix with an
         // operation already pending. The expected text shows that op-1 is refused as pending,
         // even though op-0's admission came after op-1's identity was measured.
         auto lock = open_software_metadata_dir(p);
         ASSERT_TRUE(lock);
         ASSERT_TRUE(admit_operation_request(*lock, intent_of("op-0"), kTestPin, prefix_identity_of(p), std::nullopt));
       },
       intent_of("op-1"),
       kPending + "; the pending operation is software_install of vexlor 2.1.296 (operation_id op-0): applying its "
                  "plan again finishes it"},
  };
  // Each case gets a fresh temporary directory, so no row or file carries over from one case to
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const std::string prefix = tmp / "prefix";
    testing::make_dir(prefix);
    const std::string planned = prefix_identity_of(prefix);
    c.after_plan(prefix);
    auto lock = open_software_metadata_dir(prefix);
    ASSERT_TRUE(lock);
    // The `Status` is turned into "ok" or its message, so one string comparison covers both
    // success and refusal.
    EXPECT_EQ(text(admit_operation_request(*lock, c.intent, kTestPin, planned, std::nullopt)), c.result);
    const auto row = operation_of(prefix, c.intent);
    // A row exists exactly when the admission succeeded, so a refused admission writes nothing to
    // the store.
    EXPECT_EQ(row.has_value(), c.result == "ok");
    if (row) {
      // The prefix is freshly made and has no `bin`, so the admission records that `bin` was
      // absent. The control recorded is the same state directory whose changes the third case
      // shows are ignored.
      EXPECT_TRUE(row->intent.bin_was_absent);
      EXPECT_EQ(row->intent.member, "package/vexlor");
      EXPECT_EQ(row->intent.control, ".vexlor-setup-system");
      // A newly admitted row has no outcome until the operation is finished or cancelled.
      EXPECT_FALSE(row->outcome.has_value());
    }
  }
}

// A regular file where `bin` should be a directory fails the admission with the OS error text for
// that path. The message also says that what was already recorded is kept.
TEST(OperationAdmission, ARegularFileNamedBinIsRefused) {
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  testing::write_file(prefix + "/bin", "not a directory");
  auto lock = open_software_metadata_dir(prefix);
  ASSERT_TRUE(lock);
  EXPECT_EQ(text(admit_operation_request(*lock, intent_of("op-1"), kTestPin, prefix_identity_of(prefix), std::nullopt)),
            "a system call on the software prefix failed at bin: Not a directory (os error 20); recorded objects "
            "were preserved");
}

// The scope digest treats its path list as a set. {"a","b"} and {"b","a","b"} give the same
// digest, while the empty list gives a different one.
TEST(OperationAdmission, TheScopeDigestIgnoresTheOrderAndRepetitionOfItsPaths) {
  TempDir tmp;
  testing::write_file(tmp / "a/x", "1");
  testing::write_file(tmp / "b", "2");
  auto handle = open_directory_path(tmp.path());
  ASSERT_TRUE(handle);
  auto one = software_operation_scope_digest(handle->get(), kPrefixControlName, {"a", "b"}, false);
  auto two = software_operation_scope_digest(handle->get(), kPrefixControlName, {"b", "a", "b"}, false);
  auto none = software_operation_scope_digest(handle->get(), kPrefixControlName, {}, false);
  ASSERT_TRUE(one && two && none);
  EXPECT_EQ(*one, *two);
  EXPECT_NE(*one, *none);
}

// A file a person adds beside the operation's paths, or a folder's mode
// they change, cannot make its steps unsafe: the request still goes on.
TEST(OperationExecution, AChangeBesideTheOperationsPathsLeavesItGoingOn) {
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  testing::make_dir(prefix);
  const Intent intent = intent_of("op-1");
  auto lock = open_software_metadata_dir(prefix);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(admit_operation_request(*lock, intent, kTestPin, prefix_identity_of(prefix), std::nullopt));
  // Executing an admitted request under the same lock reports it as active rather than finished.
  auto state = execute_software_operation(*lock, intent);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, RequestState::Phase::active);

  // Both changes fall outside the operation's paths: a new file beside them, and a new mode on the
  // prefix itself.
  testing::write_file(prefix + "/notes", "x");
  ASSERT_EQ(::chmod(prefix.c_str(), 0700), 0);
  auto changed = execute_software_operation(*lock, intent);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->phase, RequestState::Phase::active);
  // Another request under the same id is not this request.
  auto other = load_locked_operation(*lock, intent_of("op-1", IntentKind::update));
  // The row under op-1 was admitted as an install, so loading it with an update intent of the same
  // id is refused with the store error instead of returning the install's row.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kStoreError);
}

// The install is refused with the store error and leaves no row, while the update is recorded as
// finished with a cancelled outcome. This matches the rule, checked in the records tests, that an
// install cannot end cancelled.
TEST(OperationExecution, OnlyAnUpdateOrRemovalIsRecordedAsCancelled) {
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  testing::make_dir(prefix);
  auto lock = open_software_metadata_dir(prefix);
  ASSERT_TRUE(lock);
  auto handle = open_directory_path(prefix);
  ASSERT_TRUE(handle);
  for (const IntentKind kind : {IntentKind::install, IntentKind::update}) {
    const Intent intent = intent_of(kind == IntentKind::install ? "op-i" : "op-u", kind);
    // `operation_scope` builds the record straight from the intent and pin, without going through
    // admission, so only `record_cancelled_operation` decides what is written.
    auto record = operation_scope(handle->get(), intent, kTestPin, std::nullopt);
    ASSERT_TRUE(record);
    const Status recorded = record_cancelled_operation(handle->get(), *record);
    EXPECT_EQ(text(recorded), kind == IntentKind::install ? kStoreError : "ok");
  }
  // The cancelled update is read back through the prefix lock, separately from the handle it was
  // written with.
  auto state = read_operation_state(*lock, intent_of("op-u", IntentKind::update));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, RequestState::Phase::finished);
  EXPECT_TRUE(std::holds_alternative<OutcomeCancelled>(*state->outcome));
  EXPECT_FALSE(operation_of(prefix, intent_of("op-i")).has_value());
}

// A path that does not exist and an existing directory without a store both read as "no pending
// installation" rather than as an error.
TEST(OperationExecution, APrefixWithoutAStoreHasNoPendingInstallation) {
  TempDir tmp;
  for (const std::string& prefix : {tmp / "absent", tmp.path()}) {
    auto loaded = load_pending_installation(prefix, "vexlor");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
  }
}

// Runs once with the final name free and once with it taken just before publication. Publication
// succeeds only when the name is free, so the rename never replaces an existing entry.
TEST(AllocatedPrefix, IsAdmittedInItsStageAndPublishedByARenameThatReplacesNothing) {
  for (const bool taken_meanwhile : {false, true}) {
    SCOPED_TRACE(taken_meanwhile ? "final name taken before publication" : "final name free");
    TempDir tmp;
    const PrefixAllocation allocation = testing::allocate_prefix(tmp);
    const Intent intent = intent_of("op-1");
    // Before admission the stage holds no operation, and the lookup reports this as a successful
    // `false`.
    auto before = find_operation_in_stage(allocation, intent);
    ASSERT_TRUE(before);
    EXPECT_FALSE(*before);
    testing::make_dir(allocation.stage_path, 0700);
    ::chmod(allocation.stage_path.c_str(), 0700);
    // The lock is taken on the stage, not on the final prefix, because the stage is where the
    // admission writes its row.
    auto lock = open_software_metadata_dir(allocation.stage_path);
    ASSERT_TRUE(lock);
    ASSERT_EQ(text(admit_into_allocated_prefix(allocation, *lock, intent, kTestPin)), "ok");
    auto found = find_operation_in_stage(allocation, intent);
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found);
    // An empty directory now takes the final name, so publication must refuse to rename over it.
    if (taken_meanwhile) testing::make_dir(allocation.prefix);
    // The lock is moved into the publication, which needs it to carry out the rename.
    auto published = publish_allocated_prefix(allocation, std::move(*lock), intent);
    EXPECT_EQ(published.has_value(), !taken_meanwhile);
    // On success the stage path is gone because it became the prefix. On refusal the stage is left
    // where it was.
    EXPECT_EQ(fs::exists(allocation.stage_path), taken_meanwhile);
    if (published) {
      EXPECT_EQ(published->prefix, allocation.prefix);
      // The 0700 mode given to the stage is carried over to the published prefix.
      EXPECT_EQ(testing::mode_of(allocation.prefix), 0700);
      auto row = operation_of(allocation.prefix, intent);
      // The row read at the final prefix still carries the allocation and its leaf, so the record
      // made in the stage survives the rename.
      ASSERT_TRUE(row && row->intent.allocation);
      EXPECT_EQ(row->intent.allocation->leaf, "prefix");
    } else {
      EXPECT_EQ(published.error().message, kStoreError);
      // The directory that took the name stays empty: a refused publication neither replaces it
      // nor writes into it.
      EXPECT_TRUE(fs::is_empty(allocation.prefix));
    }
  }
}

// A stage whose store already holds any row is refused with the store error, even when that row is
// a finished, cancelled update under another id, and no row for op-1 is added.
TEST(AllocatedPrefix, AStageWhoseStoreHoldsAnyRowIsNotAdmittedInto) {
  TempDir tmp;
  const PrefixAllocation allocation = testing::allocate_prefix(tmp);
  testing::make_dir(allocation.stage_path, 0700);
  ::chmod(allocation.stage_path.c_str(), 0700);
  auto lock = open_software_metadata_dir(allocation.stage_path);
  ASSERT_TRUE(lock);
  auto stage = open_directory_path(allocation.stage_path);
  ASSERT_TRUE(stage);
  // A cancelled update is written straight into the stage's store, so that the store holds one
  // finished row before the admission is tried.
  auto record = operation_scope(stage->get(), intent_of("op-0", IntentKind::update), kTestPin, std::nullopt);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record_cancelled_operation(stage->get(), *record));
  EXPECT_EQ(text(admit_into_allocated_prefix(allocation, *lock, intent_of("op-1"), kTestPin)), kStoreError);
  EXPECT_FALSE(operation_of(allocation.stage_path, intent_of("op-1")).has_value());
}

}  // namespace
}  // namespace vss::software
