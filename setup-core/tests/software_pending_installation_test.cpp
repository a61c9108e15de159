/*
 * Tests for loading and resolving the pending installation row that an interrupted installation of
 * `vexlor` leaves in a software prefix. PendingFixture starts from a prefix with a receipted,
 * exposed 2.1.296 and an admitted install operation. It lays out the stage, quarantine and version
 * directories for a given Layout, then writes the record straight into the row. expect_resolved
 * loads the row and checks that loading changed nothing, then resolves it and checks one of three
 * ends: undone, left in place, or refused with prefix and row untouched. Other tests inject a
 * failing system call at each position, feed rows that break one rule each, and check payload size
 * and command names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/pending_installation.hpp"
#include "setup_core/software/store/receipt.hpp"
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
// The operation admitted by every fixture and named in every record; tests that need another
// operation change only its id.
const OperationRef kInstallOperation{"install-1", testing::kTestDigest};
constexpr char kPrevious[] = "2.1.296";  // receipted and exposed by the fixture
constexpr char kFresh[] = "2.1.300";     // no tree of it in the prefix

using testing::text;

// Device and inode of the path itself, not of a symlink's target. Gives nullopt when the path is
// missing or lstat fails, so a missing tree compares unequal to any recorded identity.
std::optional<Identity> identity_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// Replaces the directory at `path` by a copy of it, so the name holds the
// same bytes under another inode. The original is kept aside (outside the
// prefix) so its inode cannot be handed out again.
void swap_for_copy(const std::string& path, const std::string& aside) {
  // The copy is made beside the path under a `.copy` suffix, so the version name is empty only
  // between the two renames. The listing afterwards is the same, but the inode differs.
  const std::string copy = path + ".copy";
  fs::copy(path, copy, fs::copy_options::recursive);
  fs::rename(path, aside);
  fs::rename(copy, path);
}

// What the stage directory holds when the fixture is built: nothing at all, an empty directory, a
// single `stray` file, or a `package/vexlor` tree.
enum class Stage : std::uint8_t { absent, empty, stray_file, tree };

// Where an interrupted installation stopped: its recorded phase, and the
// three directories the record names.
struct Layout {
  // The phase written into the record; build derives from it whether a stage identity, sealed
  // digest and file count are recorded.
  StagePhase phase;
  Stage stage;
  bool previous = true;      // installing over the receipted tree of its version
  bool quarantined = false;  // that tree already carries the quarantine name
  bool promoted = false;     // the sealed stage already carries the version's name
};

// An installed prefix with a receipted, exposed 2.1.296, an admitted install
// operation, and an installation record written through the store's writer
// for the layout given.
class PendingFixture {
 public:
  // The receipt must exist before build, which reads it for the previous_* fields. The initial
  // listing is taken after admission and before build, so undone cases compare against a prefix
  // that still holds the admitted operation but no installation.
  explicit PendingFixture(const Layout& layout) {
    testing::write_version_receipt(prefix(), kPrevious);
    version_ = layout.previous ? kPrevious : kFresh;
    testing::admit_test_operation(prefix(), kInstallOperation, "install", version_);
    initial_ = testing::tree_listing(prefix());
    build(layout);
  }

  [[nodiscard]] const std::string& prefix() const { return installed_.prefix(); }
  [[nodiscard]] std::string at(const std::string& name) const { return installed_.path(name); }
  // Scratch paths lie outside the prefix, so a tree moved there disappears from tree_listing while
  // its inode stays allocated.
  [[nodiscard]] std::string aside(const std::string& name) const { return installed_.scratch() / name; }
  [[nodiscard]] const std::string& version() const { return version_; }
  [[nodiscard]] const InstallationRecord& record() const { return record_; }
  // The prefix as it stood before the installation began.
  [[nodiscard]] const std::vector<std::string>& initial() const { return initial_; }
  [[nodiscard]] const InstalledPrefix& installed() const { return installed_; }

  // Writes `record` to the installation row in the record's own format,
  // without the writer's recheck, so that records the writer would never
  // store can be stored too.
  void rewrite(const InstallationRecord& record) const {
    // Puts the payload under the pending installation key for `vexlor`, replacing whatever row
    // stood there.
    auto root = open_directory_path(prefix());
    ASSERT_TRUE(root);
    auto columns = record_key_columns(RecordKey::pending(RecordKind::installation, "vexlor"));
    ASSERT_TRUE(columns);
    std::string payload;
    write_installation_record_json(record, payload);
    // text renders a Result as "ok" or as its error message, so a failing put shows its message in
    // the assertion.
    ASSERT_EQ(text(put_record_payload(root->get(), *columns, payload)), "ok");
  }

  // Scans every record key; only the pending installation key for `vexlor` counts, not its
  // receipts.
  [[nodiscard]] bool row_present() const {
    for (const std::string& key : testing::record_keys(prefix())) {
      if (key == "installation/vexlor/") return true;
    }
    return false;
  }

 private:
  // Fills the record field by field, runs the layout's filesystem steps in the order an
  // installation would, and writes the row last. The record therefore describes directories that
  // already stand as laid out.
  void build(const Layout& layout) {
    auto root = open_directory_path(prefix());
    ASSERT_TRUE(root);
    auto token = make_unique_token();
    ASSERT_TRUE(token);
    InstallationRecord& r = record_;
    r.schema_version = kInstallationSchemaVersion;
    r.command = "vexlor";
    r.version = version_;
    r.member = "package/vexlor";
    r.stage = ".incoming-vexlor-" + *token;
    r.quarantine = ".replaced-vexlor-" + *token;
    auto root_identity = read_handle_identity(root->get());
    ASSERT_TRUE(root_identity);
    r.root_identity = *root_identity;
    // Without an earlier tree, version_ is kFresh and the previous_* fields stay empty, matching a
    // version name that holds nothing.
    if (layout.previous) {
      auto receipt = load_receipt(root->get(), "vexlor", kPrevious);
      ASSERT_TRUE(receipt && *receipt);
      r.previous_identity = (*receipt)->tree_identity;
      r.previous_digest = (*receipt)->tree_digest;
      r.previous_entries = (*receipt)->entries;
    }
    r.artifact_sha256 = testing::kTestDigest;
    r.phase = layout.phase;
    // The launch snapshot is the installed prefix's current bin; the loader compares it against
    // the bin that stands there when it loads.
    r.launch = installed_.snapshot();
    r.operation = kInstallOperation;

    // The stage is made whenever the phase says it was; a stage recorded
    // but absent now is removed again below.
    const std::string stage = at(r.stage);
    if (layout.stage != Stage::absent || layout.phase != StagePhase::preparing) {
      testing::make_dir(stage);
      if (layout.stage == Stage::stray_file) testing::write_file(stage + "/stray", "x", 0644);
      if (layout.stage == Stage::tree || layout.promoted) {
        testing::make_dir(stage + "/package");
        // Other program bytes keep the staged tree distinct from the receipted one, so a digest of
        // either cannot match the other.
        testing::write_file(stage + "/package/vexlor", testing::kOtherProgramBytes, 0755);
      }
    }
    // Preparing records no stage identity; extracting records only the identity; promoting and
    // promoted also record the sealed digest and a file count of 2.
    // RecordsThatDoNotHoldTogetherFailToLoad refuses any record that departs from these rules.
    if (layout.phase != StagePhase::preparing) {
      r.stage_identity = identity_of(stage);
      if (layout.phase != StagePhase::extracting) {
        auto handle = open_child_directory(root->get(), r.stage);
        ASSERT_TRUE(handle && *handle);
        auto sealed = stage_digest_of_tree((*handle)->get());
        ASSERT_TRUE(sealed) << sealed.error().message;
        r.sealed_digest = *sealed;
        r.files = 2;
      }
    }
    if (layout.quarantined) fs::rename(at(version_), at(r.quarantine));
    if (layout.promoted) {
      fs::rename(stage, at(version_));
    } else if (layout.stage == Stage::absent && testing::exists(stage)) {
      fs::remove_all(stage);
    }
    rewrite(r);
  }

  // installed_ is declared first because prefix(), used throughout the constructor body, reads it.
  InstalledPrefix installed_;
  std::string version_;
  InstallationRecord record_;
  // The listing taken before build, returned by initial().
  std::vector<std::string> initial_;
};

// What resolving gives: the installation undone (false), its new tree in
// place (true), or a refusal with the prefix and record untouched.
enum class Outcome : std::uint8_t { undone, in_place, refused };

// One scenario: the layout to build, an optional change made after the row is written, the
// expected end, and for named refusals the text that follows the prefix path in the message.
struct ResolveCase {
  std::string label;
  Layout layout;
  // A change made after the record was written, before resolving.
  std::function<void(const PendingFixture&)> alter;
  Outcome outcome;
  // A refusal that names what a person changed: the words it begins with
  // after the prefix, and that it prints a line moving the change aside.
  std::string named = "";
};

// Builds the fixture, applies the change, and snapshots the tree. It then loads the row, which
// must change nothing, resolves it, and checks the outcome's own rules.
void expect_resolved(const ResolveCase& c) {
  PendingFixture f(c.layout);
  if (c.alter) c.alter(f);
  const std::vector<std::string> before = testing::tree_listing(f.prefix());
  auto loaded = load_pending_installation(f.prefix(), "vexlor");
  ASSERT_TRUE(loaded && *loaded) << c.label << ": " << (loaded ? "nothing loaded" : loaded.error().message);
  EXPECT_EQ(testing::tree_listing(f.prefix()), before) << c.label << ": loading changed the prefix";
  auto resolved = resolve_pending_installation(**loaded);
  switch (c.outcome) {
    // Undone means the row is deleted and the listing equals the one before the installation
    // began. With an earlier tree, the version name also holds that tree's original inode, so a
    // copy would not pass.
    case Outcome::undone:
      ASSERT_EQ(text(resolved), "ok") << c.label;
      EXPECT_FALSE(*resolved) << c.label;
      EXPECT_FALSE(f.row_present()) << c.label << ": the record stayed";
      EXPECT_EQ(testing::tree_listing(f.prefix()), f.initial()) << c.label << ": the prefix was not put back";
      if (c.layout.previous) {
        EXPECT_EQ(identity_of(f.at(f.version())), f.record().previous_identity) << c.label;
      }
      break;
    // Left in place means the row stays for the later finishing step, resolving changed no name,
    // and the version name holds the inode recorded for the stage.
    case Outcome::in_place:
      ASSERT_EQ(text(resolved), "ok") << c.label;
      EXPECT_TRUE(*resolved) << c.label;
      EXPECT_TRUE(f.row_present()) << c.label << ": the record must stay for the finish";
      EXPECT_EQ(testing::tree_listing(f.prefix()), before) << c.label << ": resolving changed the prefix";
      EXPECT_EQ(identity_of(f.at(f.version())), f.record().stage_identity) << c.label;
      break;
    case Outcome::refused:
      // Without `named`, the refusal must be exactly the generic store error. With it, the message
      // must begin with the prefix path plus `named`, and must carry a `mkdir -p` line for a
      // `.kept-vexlor-` folder.
      if (c.named.empty()) {
        EXPECT_EQ(text(resolved), kStoreError) << c.label;
      } else {
        EXPECT_TRUE(text(resolved).starts_with(f.prefix() + c.named)) << c.label << ": " << text(resolved);
        EXPECT_NE(text(resolved).find(": mkdir -p " + f.prefix() + "/.kept-vexlor-"), std::string::npos) << c.label;
      }
      // Only an error result carries a kind; every refusal must be recovery_required. The row and
      // tree checks below apply either way.
      if (!resolved) {
        EXPECT_EQ(resolved.error().kind, RuntimeErrorKind::recovery_required) << c.label;
      }
      EXPECT_TRUE(f.row_present()) << c.label << ": the record was deleted";
      EXPECT_EQ(testing::tree_listing(f.prefix()), before) << c.label << ": a refusal changed the prefix";
      break;
  }
}

TEST(PendingInstallation, EachRecordedStateIsUndoneOrLeftInPlace) {
  testing::MemoryTempDir memory;
  using P = StagePhase;
  // Cases up to the renamed stage go back; once the version name holds the sealed stage they stay
  // in place. The last three cases have a promoted record with no new tree under the version name,
  // and these go back as well.
  const std::vector<ResolveCase> cases = {
      {"preparing, no stage yet", {P::preparing, Stage::absent}, nullptr, Outcome::undone},
      {"preparing, empty stage", {P::preparing, Stage::empty}, nullptr, Outcome::undone},
      {"preparing, empty stage, no earlier tree", {P::preparing, Stage::empty, false}, nullptr, Outcome::undone},
      {"extracting, stage filled", {P::extracting, Stage::tree}, nullptr, Outcome::undone},
      {"extracting, stage filled, no earlier tree", {P::extracting, Stage::tree, false}, nullptr, Outcome::undone},
      {"promoting, sealed stage, earlier tree still in place", {P::promoting, Stage::tree}, nullptr, Outcome::undone},
      {"promoting, earlier tree quarantined, version name free",
       {P::promoting, Stage::tree, true, true}, nullptr, Outcome::undone},
      {"extracting, stage already deleted", {P::extracting, Stage::absent}, nullptr, Outcome::undone},
      {"extracting, stage already deleted, no earlier tree", {P::extracting, Stage::absent, false}, nullptr,
       Outcome::undone},
      {"promoting, stage renamed, earlier tree quarantined",
       {P::promoting, Stage::absent, true, true, true}, nullptr, Outcome::in_place},
      {"promoted, earlier tree quarantined", {P::promoted, Stage::absent, true, true, true}, nullptr,
       Outcome::in_place},
      {"promoted, quarantine already removed",
       {P::promoted, Stage::absent, true, true, true},
       [](const PendingFixture& f) { fs::remove_all(f.at(f.record().quarantine)); },
       Outcome::in_place},
      {"promoted, no earlier tree", {P::promoted, Stage::absent, false, false, true}, nullptr, Outcome::in_place},
      {"promoting, no earlier tree, stage renamed", {P::promoting, Stage::absent, false, false, true}, nullptr,
       Outcome::in_place},
      // The promoted tree taken away before bin was switched (as the refusal
      // of an edited one prints): the installation goes back, the earlier
      // tree coming back from quarantine.
      {"promoted, promoted tree taken away, earlier tree quarantined",
       {P::promoted, Stage::absent, true, true, true},
       [](const PendingFixture& f) { fs::rename(f.at(f.version()), f.aside("edited")); }, Outcome::undone},
      {"promoted, promoted tree taken away, no earlier tree",
       {P::promoted, Stage::absent, false, false, true},
       [](const PendingFixture& f) { fs::rename(f.at(f.version()), f.aside("edited")); }, Outcome::undone},
      // ... and a run ended once the earlier tree was back finishes the way back.
      {"promoted, stage gone and the earlier tree back under the version name", {P::promoted, Stage::absent},
       nullptr, Outcome::undone},
  };
  for (const ResolveCase& c : cases) expect_resolved(c);
}

// Short of its stage, an installation has not touched the version's name:
// going back leaves whatever a person made of the earlier tree there, for
// the installation begun again to meet (and keep aside).
TEST(PendingInstallation, GoingBackFromPreparingLeavesTheEarlierTreeAsItStands) {
  // These cases are kept out of expect_resolved because its undone check compares against the
  // initial listing and the earlier tree's recorded inode. An added file or a swapped copy would
  // fail both checks, even though going back is meant to leave them.
  testing::MemoryTempDir memory;
  using P = StagePhase;
  const std::vector<ResolveCase> cases = {
      {"the earlier tree changed", {P::preparing, Stage::empty},
       [](const PendingFixture& f) { testing::write_file(f.at(f.version()) + "/added", "x", 0644); },
       Outcome::undone},
      {"the earlier tree swapped for a copy", {P::preparing, Stage::empty},
       [](const PendingFixture& f) { swap_for_copy(f.at(f.version()), f.aside("old")); }, Outcome::undone},
  };
  for (const ResolveCase& c : cases) {
    PendingFixture f(c.layout);
    c.alter(f);
    // Taken after the change, so the check is that resolving leaves the changed or copied tree
    // under the version name without moving it.
    const auto version_before = identity_of(f.at(f.version()));
    auto loaded = load_pending_installation(f.prefix(), "vexlor");
    ASSERT_TRUE(loaded && *loaded) << c.label;
    auto resolved = resolve_pending_installation(**loaded);
    ASSERT_EQ(text(resolved), "ok") << c.label;
    EXPECT_FALSE(*resolved) << c.label;
    EXPECT_FALSE(f.row_present()) << c.label << ": the record stayed";
    EXPECT_FALSE(fs::exists(f.at(f.record().stage))) << c.label << ": the empty stage stayed";
    EXPECT_EQ(identity_of(f.at(f.version())), version_before) << c.label << ": the tree was moved";
  }
}

// A state that no row of the recorded outcomes explains stops before the
// first change.
// The earlier tree a person deleted or moved out of the prefix while the
// installation was extracting is past undoing: going back deletes the
// record and leaves the version's name free, for the next run to fill.
TEST(PendingInstallation, AnEarlierTreeGoneSinceLeavesTheNameFreeOnTheWayBack) {
  // Extracting with its stage gone, and the receipted tree moved out to scratch before resolving.
  testing::MemoryTempDir memory;
  PendingFixture f({StagePhase::extracting, Stage::absent});
  fs::rename(f.at(f.version()), f.aside("old"));
  auto loaded = load_pending_installation(f.prefix(), "vexlor");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "nothing loaded" : loaded.error().message);
  auto resolved = resolve_pending_installation(**loaded);
  ASSERT_EQ(text(resolved), "ok");
  EXPECT_FALSE(*resolved);
  EXPECT_FALSE(f.row_present()) << "the record stayed";
  // The version name stays empty and the moved tree stays where the person put it; going back does
  // not recreate or fetch it.
  EXPECT_FALSE(fs::exists(f.at(f.version())));
  EXPECT_TRUE(fs::exists(f.aside("old")));
}

TEST(PendingInstallation, StatesTheRecordDoesNotExplainAreRefusedUntouched) {
  testing::MemoryTempDir memory;
  using P = StagePhase;
  // Builds a change that writes a file `x` at the given path inside the tree under the version
  // name.
  const auto add_file = [](const std::string& path) {
    return [path](const PendingFixture& f) { testing::write_file(f.at(f.version()) + path, "x", 0644); };
  };
  const std::vector<ResolveCase> cases = {
      // Preparing, it wrote nothing into its stage: what stands there is a
      // person's, named and never deleted.
      {"preparing, a file in the stage", {P::preparing, Stage::stray_file}, nullptr, Outcome::refused,
       "/.incoming-vexlor-"},
      {"preparing, a quarantine present",
       {P::preparing, Stage::empty},
       [](const PendingFixture& f) { testing::make_dir(f.at(f.record().quarantine)); },
       Outcome::refused},
      // Going back touches nothing in bin: what stands there is met by the
      // installation begun again.
      {"preparing, the version file in bin put back by hand",
       {P::preparing, Stage::absent},
       [](const PendingFixture& f) {
         // The version file is written under a temporary name and renamed over the old one, so bin
         // keeps the same listing. The case resolves as undone, showing that going back from
         // preparing does not check bin.
         testing::write_file(f.installed().bin(".vexlor.version.new"), "2.1.296", 0600);
         fs::rename(f.installed().bin(".vexlor.version.new"), f.installed().bin(".vexlor.version"));
       },
       Outcome::undone},
      {"promoted, stage still present", {P::promoted, Stage::tree}, nullptr, Outcome::refused},
      {"promoted, stage gone and the earlier tree changed", {P::promoted, Stage::absent}, add_file("/added"),
       Outcome::refused},
      {"extracting, stage swapped for a copy",
       {P::extracting, Stage::tree},
       [](const PendingFixture& f) { swap_for_copy(f.at(f.record().stage), f.aside("stage")); },
       Outcome::refused},
      {"extracting, earlier tree swapped for a copy",
       {P::extracting, Stage::tree},
       [](const PendingFixture& f) { swap_for_copy(f.at(f.version()), f.aside("old")); },
       Outcome::refused},
      {"extracting, a tree under the version name where there was none",
       {P::extracting, Stage::tree, false},
       [](const PendingFixture& f) { testing::make_dir(f.at(f.version())); },
       Outcome::refused},
      {"extracting, stage gone and a quarantine present",
       {P::extracting, Stage::absent},
       [](const PendingFixture& f) { fs::rename(f.at(f.version()), f.at(f.record().quarantine)); },
       Outcome::refused},
      {"extracting, stage gone and the earlier tree changed", {P::extracting, Stage::absent}, add_file("/added"),
       Outcome::refused},
      {"promoting, quarantine and version name both present",
       {P::promoting, Stage::tree, true, true},
       [](const PendingFixture& f) { testing::make_dir(f.at(f.version())); },
       Outcome::refused},
      {"promoting, quarantined tree changed",
       {P::promoting, Stage::tree, true, true},
       [](const PendingFixture& f) { testing::write_file(f.at(f.record().quarantine) + "/added", "x", 0644); },
       Outcome::refused},
      {"promoting, a foreign directory under the quarantine name",
       {P::promoting, Stage::tree, true, true},
       [](const PendingFixture& f) {
         // The quarantine name then holds the same bytes under another inode, which the record
         // cannot account for.
         swap_for_copy(f.at(f.record().quarantine), f.aside("quarantine"));
       },
       Outcome::refused},
      {"promoting, promoted tree changed", {P::promoting, Stage::absent, true, true, true}, add_file("/package/added"),
       Outcome::refused, "/2.1.296 was changed after this installation put it in place and before bin ran it"},
      {"promoted, promoted tree changed, no earlier tree", {P::promoted, Stage::absent, false, false, true},
       add_file("/package/vexlor"), Outcome::refused,
       "/" + std::string(kFresh) + " was changed after this installation put it in place and before bin ran it"},
      {"promoted, promoted tree swapped for a copy",
       {P::promoted, Stage::absent, true, true, true},
       [](const PendingFixture& f) { swap_for_copy(f.at(f.version()), f.aside("new")); },
       Outcome::refused},
      {"promoted, quarantined tree changed",
       {P::promoted, Stage::absent, true, true, true},
       [](const PendingFixture& f) { testing::write_file(f.at(f.record().quarantine) + "/added", "x", 0644); },
       Outcome::refused, "/.replaced-vexlor-"},
  };
  // Every refusal must leave the row and the whole tree as they stood before resolving.
  for (const ResolveCase& c : cases) expect_resolved(c);
}

// Resolving checks again that the prefix is the recorded one and that the
// recorded operation is still the active one.
TEST(PendingInstallation, ResolvingRechecksThePrefixAndTheOperation) {
  testing::MemoryTempDir memory;
  {
    PendingFixture f({StagePhase::extracting, Stage::tree});
    auto loaded = load_pending_installation(f.prefix(), "vexlor");
    ASSERT_TRUE(loaded && *loaded);
    const std::vector<std::string> before = testing::tree_listing(f.prefix());
    // The loaded installation keeps its handle to the moved prefix. A new, empty directory at the
    // path has another identity, and resolving must refuse. Restoring the original afterwards
    // shows that nothing inside it moved.
    fs::rename(f.prefix(), f.aside("moved"));
    fs::create_directory(f.prefix());
    EXPECT_EQ(text(resolve_pending_installation(**loaded)), kStoreError) << "another directory at the prefix path";
    fs::remove(f.prefix());
    fs::rename(f.aside("moved"), f.prefix());
    EXPECT_EQ(testing::tree_listing(f.prefix()), before);
  }
  {
    PendingFixture f({StagePhase::extracting, Stage::tree});
    auto loaded = load_pending_installation(f.prefix(), "vexlor");
    ASSERT_TRUE(loaded && *loaded);
    (*loaded)->record.operation = OperationRef{"install-2", testing::kTestDigest};
    EXPECT_EQ(text(resolve_pending_installation(**loaded)), kStoreError) << "another operation";
    EXPECT_TRUE(f.row_present());
    EXPECT_TRUE(testing::exists(f.at(f.record().stage)));
  }
}

// A failure at any call while an interrupted promotion is undone leaves a
// state that loading and resolving again carries to the same end.
TEST(PendingInstallation, AFailureWhileUndoingIsTakenUpByTheNextRun) {
  testing::MemoryTempDir memory;
  for (const Layout& layout : {Layout{StagePhase::promoting, Stage::tree, true, true},
                               Layout{StagePhase::preparing, Stage::empty}}) {
    const std::string label = std::string(stage_phase_name(layout.phase));
    bool failed_once = false;
    // n picks which system call fails, counting from 1, until a resolve finishes without reaching
    // the nth call. Every call position is therefore failed once; the cap of 2000 stops a resolve
    // that never ends.
    for (std::uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 2000u) << label << ": resolving never ended";
      PendingFixture f(layout);
      // Starts as a success holding false, replaced by the faulted resolve.
      Result<bool> first = false;
      {
        auto loaded = load_pending_installation(f.prefix(), "vexlor");
        ASSERT_TRUE(loaded && *loaded) << label;
        // The fault lives only in this block, so the second load and resolve below run without
        // injected failures.
        os::ScopedFault fault({.call = os::Call::any, .nth = n});
        first = resolve_pending_installation(**loaded);
      }
      const std::string at = label + ", failure at call " + std::to_string(n);
      // Success means the nth call came after the last call resolve made, so every earlier
      // position has been covered and the loop ends.
      if (first) {
        EXPECT_FALSE(*first) << at;
        EXPECT_EQ(testing::tree_listing(f.prefix()), f.initial()) << at;
        break;
      }
      failed_once = true;
      // A failure after the row was deleted leaves nothing to load. A failure before that must be
      // carried to the same undone end by one more resolve.
      auto again = load_pending_installation(f.prefix(), "vexlor");
      ASSERT_TRUE(again) << at << ": " << again.error().message;
      if (*again) {
        auto resolved = resolve_pending_installation(**again);
        ASSERT_EQ(text(resolved), "ok") << at;
        EXPECT_FALSE(*resolved) << at;
      }
      EXPECT_FALSE(f.row_present()) << at;
      EXPECT_EQ(testing::tree_listing(f.prefix()), f.initial()) << at;
    }
    // At least one position must have failed, so the fault injection reached resolve's calls.
    EXPECT_TRUE(failed_once) << label;
  }
}

// A missing path, a directory without a store, and a receipted prefix without a pending row all
// load as ok and empty.
TEST(PendingInstallation, NothingIsPendingWithoutAPrefixStoreOrRow) {
  testing::TempDir dir;
  const std::string bare = dir / "bare";
  testing::make_dir(bare);
  InstalledPrefix receipted;
  testing::write_version_receipt(receipted.prefix(), kPrevious);
  for (const std::string& prefix : {dir / "absent", bare, receipted.prefix()}) {
    auto loaded = load_pending_installation(prefix, "vexlor");
    ASSERT_TRUE(loaded) << prefix << ": " << loaded.error().message;
    EXPECT_FALSE(*loaded) << prefix;
  }
  // Loading reads only; it must not make the store directory in a bare prefix.
  EXPECT_FALSE(testing::exists(bare + "/.kelvo-software")) << "loading created the store";
  // Each command that is empty, holds a slash, or is a dot entry gives the store error instead of
  // nothing pending.
  for (const std::string command : {"", "a/b", "..", "."}) {
    EXPECT_EQ(text(load_pending_installation(receipted.prefix(), command)), kStoreError) << "command '" << command << "'";
  }
}

// Each case changes one field of a record that loads, and writes it with rewrite, which skips the
// writer's check. Loading must then give the store error.
TEST(PendingInstallation, RecordsThatDoNotHoldTogetherFailToLoad) {
  testing::MemoryTempDir memory;
  PendingFixture f({StagePhase::extracting, Stage::tree});
  const InstallationRecord good = f.record();
  struct Case {
    std::string label;
    std::function<void(InstallationRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"schema 3", [](InstallationRecord& r) { r.schema_version = 3; }},
      {"schema 6", [](InstallationRecord& r) { r.schema_version = 6; }},
      {"schema 4 naming an operation", [](InstallationRecord& r) { r.schema_version = 4; }},
      {"schema 4 counting files",
       [](InstallationRecord& r) {
         // Unlike the case above it, this schema-4 record names no operation but carries a file
         // count.
         r.schema_version = 4;
         r.operation.reset();
         r.files = 2;
       }},
      {"files 0", [](InstallationRecord& r) { r.files = 0; }},
      {"files 65537", [](InstallationRecord& r) { r.files = 65537; }},
      {"promoting without a file count", [](InstallationRecord& r) { r.phase = StagePhase::promoting; }},
      {"preparing with a stage identity", [](InstallationRecord& r) { r.phase = StagePhase::preparing; }},
      {"extracting without a stage identity", [](InstallationRecord& r) { r.stage_identity.reset(); }},
      {"another command", [](InstallationRecord& r) { r.command = "other"; }},
      {"artifact digest in upper case",
       [](InstallationRecord& r) { r.artifact_sha256 = "sha256:" + std::string(64, 'A'); }},
      {"previous digest without entries", [](InstallationRecord& r) { r.previous_entries.reset(); }},
      {"previous identity alone",
       [](InstallationRecord& r) {
         r.previous_digest.reset();
         r.previous_entries.reset();
       }},
      {"previous digest not a digest", [](InstallationRecord& r) { r.previous_digest = "sha256:00"; }},
      {"previous digest not of its entries",
       [](InstallationRecord& r) { r.previous_digest = "sha256:" + std::string(64, 'b'); }},
      {"legacy without an earlier tree",
       [](InstallationRecord& r) {
         r.previous_identity.reset();
         r.previous_digest.reset();
         r.previous_entries.reset();
         r.legacy = true;
       }},
      {"stage of another command", [](InstallationRecord& r) { r.stage = ".incoming-other-1-2-3"; }},
      {"quarantine of another command", [](InstallationRecord& r) { r.quarantine = ".replaced-other-1-2-3"; }},
      {"stage of two components", [](InstallationRecord& r) { r.stage = ".incoming-vexlor-1/x"; }},
      {"version of two components", [](InstallationRecord& r) { r.version = "2.1.296/x"; }},
      {"version '..'", [](InstallationRecord& r) { r.version = ".."; }},
      {"member climbing out", [](InstallationRecord& r) { r.member = "../vexlor"; }},
      {"member absolute", [](InstallationRecord& r) { r.member = "/bin/sh"; }},
      {"another prefix identity", [](InstallationRecord& r) { r.root_identity.inode += 1; }},
      {"operation id not a plan id", [](InstallationRecord& r) { r.operation->digest = "sha256:xyz"; }},
  };
  for (const Case& c : cases) {
    InstallationRecord changed = good;
    c.change(changed);
    f.rewrite(changed);
    EXPECT_EQ(text(load_pending_installation(f.prefix(), "vexlor")), kStoreError) << c.label;
  }
  // A launch snapshot of another bin reads as bin replaced since, and is
  // named so.
  InstallationRecord other_bin = good;
  // A bin inode that differs from the snapshot gets its own message, which names bin, instead of
  // the generic store error.
  other_bin.launch.bin_identity.inode += 1;
  f.rewrite(other_bin);
  EXPECT_TRUE(text(load_pending_installation(f.prefix(), "vexlor"))
                  .starts_with(f.prefix() + "/bin is another folder than the one that stood there"))
      << text(load_pending_installation(f.prefix(), "vexlor"));
  // The same row loads once it holds together again, and a row for one
  // command is not another command's.
  f.rewrite(good);
  // Writing the good record back makes the same row load again, and the row is keyed by command,
  // so `other` finds nothing.
  auto loaded = load_pending_installation(f.prefix(), "vexlor");
  ASSERT_TRUE(loaded && *loaded) << text(loaded);
  EXPECT_EQ((*loaded)->record.stage, good.stage);
  auto other = load_pending_installation(f.prefix(), "other");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(*other);
}

TEST(PendingInstallation, ARowTooLongToLoadIsAnErrorNotNothing) {
  testing::MemoryTempDir memory;
  PendingFixture f({StagePhase::extracting, Stage::tree});
  auto root = open_directory_path(f.prefix());
  ASSERT_TRUE(root);
  auto columns = record_key_columns(RecordKey::pending(RecordKind::installation, "vexlor"));
  ASSERT_TRUE(columns);
  // Checks both sides of the payload limit: a row exactly at the limit loads, and one byte more is
  // an error, not a missing row.
  for (const std::size_t length : {kInstallationPayloadLimit, kInstallationPayloadLimit + 1}) {
    std::string payload;
    write_installation_record_json(f.record(), payload);
    // Pads with spaces after the JSON value; this only grows the payload when the serialized
    // record is shorter than the limit.
    payload.resize(length, ' ');  // white space after the value is allowed
    ASSERT_EQ(text(put_record_payload(root->get(), *columns, payload)), "ok");
    auto loaded = load_pending_installation(f.prefix(), "vexlor");
    if (length <= kInstallationPayloadLimit) {
      ASSERT_TRUE(loaded && *loaded) << length << ": " << text(loaded);
    } else {
      EXPECT_EQ(text(loaded), kStoreError) << length;
    }
  }
}

TEST(PendingInstallation, DirectoryIdentityOfAHandle) {
  testing::TempDir dir;
  // No handle gives success with no identity, not an error.
  auto none = optional_directory_identity(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto handle = open_directory_path(dir.path());
  ASSERT_TRUE(handle);
  // The handle is moved into an optional, the form optional_directory_identity takes.
  std::optional<os::UniqueFd> held(std::move(*handle));
  auto identity = optional_directory_identity(held);
  ASSERT_TRUE(identity && *identity);
  // The identity read from the handle equals lstat of the same path.
  EXPECT_EQ(**identity, identity_of(dir.path()));
  {
    // Fails only the first stat in this scope. The error must render the fixed message, with the
    // I/O error kept as its source.
    os::ScopedFault fault({.call = os::Call::stat, .nth = 1});
    auto failed = optional_directory_identity(held);
    EXPECT_EQ(text(failed), "a system call on the software prefix failed: Input/output error (os error 5); recorded objects were preserved");
    if (!failed) {
      EXPECT_TRUE(failed.error().source.has_value()) << "the i/o error is its cause";
    }
  }
}

}  // namespace
}  // namespace vss::software
