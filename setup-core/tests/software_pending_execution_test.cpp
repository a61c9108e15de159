// The execution of an admitted request taking up the installation that an
// earlier run of the same request left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/operation_admission.hpp"
#include "setup_core/software/store/operation_execution.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/prefix_writer_lock.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/operation_intent.hpp"
#include "support/software_records.hpp"
#include "support/software_store_error.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

namespace fs = std::filesystem;

using testing::kStoreError;
using testing::kTestPin;

using testing::intent_of;

// An empty prefix with an admitted install request, and an installation of
// 2.1.296 for it that stopped with its stage filled (extracting) or with the
// sealed stage renamed to the version's name (promoted).
class AdmittedFixture {
 public:
  AdmittedFixture() {
    testing::make_dir(prefix_);
    auto digest = software_prefix_identity(prefix_, kPrefixControlName);
    EXPECT_TRUE(digest);
    auto lock = open_software_metadata_dir(prefix_);
    EXPECT_TRUE(lock);
    if (!digest || !lock) return;
    EXPECT_TRUE(admit_operation_request(*lock, intent_, kTestPin, *digest, std::nullopt));
  }

  // Lays out the installation; `change` edits its record before it is
  // written.
  void leave_installation(StagePhase phase, const std::function<void(InstallationRecord&)>& change) {
    auto root = open_directory_path(prefix_);
    ASSERT_TRUE(root);
    auto token = make_unique_token();
    ASSERT_TRUE(token);
    auto launch = snapshot_exposure(prefix_, "vexlor", kTestPin.member);
    ASSERT_TRUE(launch) << launch.error().message;
    InstallationRecord& r = record_;
    r = InstallationRecord{};
    r.schema_version = kInstallationSchemaVersion;
    r.command = "vexlor";
    r.version = kTestPin.version;
    r.member = kTestPin.member;
    r.stage = ".incoming-vexlor-" + *token;
    r.quarantine = ".replaced-vexlor-" + *token;
    auto identity = read_handle_identity(root->get());
    ASSERT_TRUE(identity);
    r.root_identity = *identity;
    r.artifact_sha256 = testing::kTestDigest;
    r.phase = phase;
    r.launch = *launch;
    r.operation = intent_.binding;
    const std::string stage = at(r.stage);
    testing::make_dir(stage + "/package");
    testing::write_file(stage + "/package/vexlor", testing::kProgramBytes, 0755);
    struct stat st{};
    ASSERT_EQ(::lstat(stage.c_str(), &st), 0);
    r.stage_identity = Identity{st.st_dev, st.st_ino};
    if (phase == StagePhase::promoted) {
      auto handle = open_child_directory(root->get(), r.stage);
      ASSERT_TRUE(handle && *handle);
      auto sealed = stage_digest_of_tree((*handle)->get());
      ASSERT_TRUE(sealed);
      r.sealed_digest = *sealed;
      r.files = 2;
      fs::rename(stage, at(r.version));
    }
    if (change) change(r);
    auto columns = record_key_columns(RecordKey::pending(RecordKind::installation, "vexlor"));
    ASSERT_TRUE(columns);
    std::string payload;
    write_installation_record_json(r, payload);
    ASSERT_TRUE(put_record_payload(root->get(), *columns, payload));
  }

  [[nodiscard]] Result<RequestState> execute(const Intent& intent) const {
    auto lock = open_software_metadata_dir(prefix_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return execute_software_operation(*lock, intent);
  }

  [[nodiscard]] Result<Withdrawal> withdraw() const {
    auto lock = open_software_metadata_dir(prefix_);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return withdraw_unstarted_operation(*lock, intent_);
  }

  [[nodiscard]] std::string at(const std::string& name) const { return prefix_ + "/" + name; }
  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] const Intent& intent() const { return intent_; }
  [[nodiscard]] const InstallationRecord& record() const { return record_; }

 private:
  testing::TempDir dir_;
  std::string prefix_ = dir_ / "prefix";
  Intent intent_ = intent_of("op-1", IntentKind::install);
  InstallationRecord record_;
};

TEST(PendingExecution, AnInterruptedInstallationOfTheRequestIsTakenUp) {
  {
    // Not yet promoted: undone, and the request stays active so that its
    // run installs from the start.
    AdmittedFixture f;
    f.leave_installation(StagePhase::extracting, nullptr);
    auto state = f.execute(f.intent());
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->phase, RequestState::Phase::active);
    EXPECT_FALSE(testing::exists(f.at(f.record().stage)));
    EXPECT_FALSE(testing::exists(f.at(kTestPin.version)));
    EXPECT_EQ(testing::record_keys(f.prefix()), std::vector<std::string>{});
  }
  {
    // Promoted: exposed in `bin`, receipted and finished with its outcome.
    AdmittedFixture f;
    f.leave_installation(StagePhase::promoted, nullptr);
    auto state = f.execute(f.intent());
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->phase, RequestState::Phase::finished);
    ASSERT_TRUE(state->outcome);
    const auto* installed = std::get_if<OutcomeInstalled>(&*state->outcome);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->files, 2u);
    EXPECT_EQ(fs::read_symlink(f.at("bin/vexlor")).string(), f.at("2.1.296/package/vexlor"));
    EXPECT_EQ(testing::record_keys(f.prefix()), std::vector<std::string>{"receipt/vexlor/2.1.296"});
    EXPECT_EQ(testing::operation_outcome(f.prefix(), "op-1"), "{\"kind\":\"installed\",\"files\":2}");
  }
}

// An installation row that is not this request's own stops the execution
// before anything is changed.
TEST(PendingExecution, AnInstallationOfAnotherRequestIsRefusedUntouched) {
  struct Case {
    std::string label;
    std::function<void(InstallationRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"another operation", [](InstallationRecord& r) { r.operation = OperationRef{"op-2", testing::kTestDigest}; }},
      {"no operation", [](InstallationRecord& r) { r.operation.reset(); }},
      {"another version", [](InstallationRecord& r) { r.version = "2.1.288"; }},
  };
  for (const Case& c : cases) {
    AdmittedFixture f;
    f.leave_installation(StagePhase::extracting, c.change);
    const std::vector<std::string> before = testing::tree_listing(f.prefix());
    const std::vector<std::string> rows = testing::record_keys(f.prefix());
    auto state = f.execute(f.intent());
    EXPECT_EQ(state ? "ok" : state.error().message, kStoreError) << c.label;
    EXPECT_EQ(testing::tree_listing(f.prefix()), before) << c.label;
    EXPECT_EQ(testing::record_keys(f.prefix()), rows) << c.label;
  }
}

// A request refused by its artifact's bytes (its extraction stopped in the
// stage) goes back to as if never admitted: the stage, the row and the
// `bin` the installation made into a prefix that had none. Anything a
// person put into that `bin` is an effect the request cannot account for,
// and it stays pending.
TEST(PendingExecution, ARefusedInstallationIsWithdrawnWithTheEmptyBinItMade) {
  for (const bool placed_in_bin : {false, true}) {
    const std::string label = placed_in_bin ? "a file placed in that bin" : "the empty bin the installation made";
    AdmittedFixture f;
    ASSERT_FALSE(testing::exists(f.at("bin"))) << label;
    f.leave_installation(StagePhase::extracting, nullptr);
    ASSERT_TRUE(testing::exists(f.at("bin"))) << label;
    if (placed_in_bin) testing::write_file(f.at("bin/mine"), "mine\n");
    auto withdrawn = f.withdraw();
    // The file beside the command does not stop the installation going
    // back; the request stays pending for the bin it cannot take back, and
    // the same apply installs anew beside the file.
    ASSERT_TRUE(withdrawn) << label << ": " << withdrawn.error().message;
    EXPECT_EQ(*withdrawn, placed_in_bin ? Withdrawal::left_pending : Withdrawal::withdrawn) << label;
    EXPECT_FALSE(testing::exists(f.at(f.record().stage))) << label;
    EXPECT_EQ(testing::record_keys(f.prefix()), std::vector<std::string>{}) << label;
    if (placed_in_bin) {
      EXPECT_EQ(testing::read_file(f.at("bin/mine")), "mine\n") << label;
      EXPECT_EQ(testing::operation_outcome(f.prefix(), "op-1"), "NULL") << label;
    } else {
      EXPECT_FALSE(testing::exists(f.at("bin"))) << label;
      EXPECT_EQ(testing::operation_outcome(f.prefix(), "op-1"), "") << label;
    }
  }
}

// An installation that moved the version's changed tree into its kept-aside
// folder and stopped before its sealed stage took the version's name: the
// owner deleted the kept folder, so nothing is left to put back, and the
// request goes forward to its end, its outcome naming no kept folder.
TEST(PendingExecution, AnInstallationWhoseKeptCopyWasDeletedFinishes) {
  AdmittedFixture f;
  // The tree that stood under the version's name, as the record saw it.
  testing::make_dir(f.at("old/package"));
  testing::write_file(f.at("old/package/vexlor"), "#!/bin/sh\necho edited\n", 0755);
  std::optional<Identity> old_identity;
  std::optional<StageObservation> old_tree;
  {
    auto old = open_directory_path(f.at("old"));
    ASSERT_TRUE(old);
    auto identity = read_handle_identity(old->get());
    auto observed = observe_stage_digest(old->get());
    ASSERT_TRUE(identity && observed);
    old_identity = *identity;
    old_tree = std::move(*observed);
  }
  fs::remove_all(f.at("old"));
  f.leave_installation(StagePhase::promoting, [&](InstallationRecord& r) {
    auto stage = open_directory_path(f.at(r.stage));
    ASSERT_TRUE(stage);
    auto sealed = stage_digest_of_tree(stage->get());
    ASSERT_TRUE(sealed);
    r.sealed_digest = *sealed;
    r.files = 2;
    r.previous_identity = old_identity;
    r.previous_digest = old_tree->digest;
    r.previous_entries = old_tree->entries;
    r.kept_aside = KeptAside{kept_aside_name("vexlor", r.stage), true, false};
  });
  auto state = f.execute(f.intent());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(state->phase, RequestState::Phase::finished);
  EXPECT_EQ(testing::read_file(f.at("2.1.296/package/vexlor")), testing::kProgramBytes);
  EXPECT_EQ(fs::read_symlink(f.at("bin/vexlor")).string(), f.at("2.1.296/package/vexlor"));
  EXPECT_EQ(testing::record_keys(f.prefix()), std::vector<std::string>{"receipt/vexlor/2.1.296"});
  EXPECT_EQ(testing::operation_outcome(f.prefix(), "op-1"), "{\"kind\":\"installed\",\"files\":2}");
  EXPECT_FALSE(testing::exists(f.at(f.record().stage)));
}

}  // namespace
}  // namespace vss::software
