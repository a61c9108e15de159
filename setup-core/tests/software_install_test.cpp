/*
 * Runs install_software_artifact end to end against a temporary prefix whose software store
 * already holds an admitted install operation. Each test installs a verified archive or bare
 * executable, then checks the version tree and its modes, the bin link and version file, the
 * stored receipt and the operation's outcome. expose_for_test performs the switch of bin.
 * InstallFixture owns the prefix and the current operation, and reads back the pending
 * installation record, the outcome and any stray staging names. Fault injection in the os layer
 * counts or fails fsync calls and directory listings, or ends a forked child at a chosen call.
 * This checks that every refusal or crash leaves either a finished install or a pending record
 * that blocks new ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "setup_core/archive/tar_gz_extract.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/archive_fixture.hpp"
#include "support/software_store_error.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/crash_sample.hpp"

namespace vss::software {
namespace {

// The pending refusal naming the fixture's admitted install.
const std::string kPendingOperation1 =
    std::string(kPendingOperationMessage) +
    "; the pending operation is software_install of vexlor 2.1.296 (operation_id op-1): applying its plan again "
    "finishes it";

namespace fs = std::filesystem;
using testing::TempDir;

using testing::kStoreError;
// Every admitted operation uses this digest, and install_intent_json repeats it for the intent's
// initial and outside digests.
const std::string kOpDigest = "sha256:" + std::string(64, 'a');
const std::string kProgram = "#!/bin/sh\necho vexlor\n";
const std::string kNotes = "notes\n";
constexpr char kVersion[] = "2.1.296";

// Renders success as "ok", so a result can be compared with an expected message in a single
// EXPECT_EQ.
std::string message_of(const Status& status) { return status ? "ok" : status.error().message; }
template <typename T>
std::string message_of(const Result<T>& result) {
  return result ? "ok" : result.error().message;
}

// The intent stored with an admitted operation: an install of vexlor 2.1.296 with member
// package/vexlor and bin absent. The binding carries the given id and kOpDigest.
std::string install_intent_json(const std::string& id) {
  return "{\"schema_version\":1,\"intent\":{\"binding\":{\"id\":\"" + id + "\",\"digest\":\"" + kOpDigest +
         "\"},\"command\":\"vexlor\",\"version\":\"2.1.296\",\"kind\":\"install\"},\"root_identity\":{\"device\":1,"
         "\"inode\":2},\"control\":\".vexlor-control\",\"member\":\"package/vexlor\",\"bin_was_absent\":true,"
         "\"initial_digest\":\"" +
         kOpDigest + "\",\"outside_digest\":\"" + kOpDigest + "\"}";
}

// Stands in for the switch of `bin`: the link and its two sidecar files,
// each replaced through a fresh name so that running it again converges.
Status expose_for_test(const std::string& executable, const std::string& command_path, std::string_view version,
                       std::string_view command, const Snapshot&) {
  // command_path is prefix/bin/<command>, so its parent is bin and bin's parent is the prefix. For
  // example, /t/prefix/2.1.296/package/vexlor gives the relative path 2.1.296/package/vexlor. This
  // requires the executable to lie under the prefix.
  const std::string bin = fs::path(command_path).parent_path();
  const std::string prefix = fs::path(bin).parent_path();
  const std::string relative = executable.substr(prefix.size() + 1);
  // The manifest names the executable relative to the prefix, along with the digest of its bytes
  // as they are now.
  const LaunchManifest manifest{1, std::string(version), relative, digest_bytes(testing::read_file(executable))};
  const BinFileNames names = bin_file_names(command);
  // Writes under .fresh-<name>, then renames onto the real name, so bin/<name> changes in one
  // step. A .fresh file left by an earlier run is removed first.
  auto replace_file = [&](const std::string& name, const std::string& bytes) {
    const std::string fresh = bin + "/.fresh-" + name;
    std::remove(fresh.c_str());
    testing::write_file(fresh, bytes, 0644);
    return ::rename(fresh.c_str(), (bin + "/" + name).c_str()) == 0;
  };
  const std::string fresh_link = bin + "/.fresh-link";
  std::remove(fresh_link.c_str());
  // The link goes in first, then the version file and the manifest. && stops at the first failed
  // step, and any failure is reported as the generic store error.
  const bool ok = ::symlink(executable.c_str(), fresh_link.c_str()) == 0 &&
                  ::rename(fresh_link.c_str(), command_path.c_str()) == 0 &&
                  replace_file(names[kVersionFileIndex], std::string(version)) &&
                  replace_file(names[kManifestFileIndex], write_manifest_json(manifest));
  if (!ok) return std::unexpected(store::software_store_error());
  return {};
}

std::string case_path(const std::string& name) {
  // Asks for every archive case the tests use, then returns the path of the one named.
  testing::prepare_archive_cases({"install_tar_gz", "install_tar_gz_other", "install_tar_gz_no_program", "install_zip",
                                  "install_bare", "install_evil_climb", "install_evil_absolute",
                                  "install_evil_symlink", "install_evil_hardlink", "install_evil_chardev",
                                  "install_evil_blockdev", "install_evil_fifo", "install_evil_longer",
                                  "install_evil_bomb"});
  return testing::archive_case(name);
}

struct ArtifactCase {
  std::string label;
  std::string file;
  ArtifactKind kind;
};

// One case per artifact kind; most tests install kArtifacts[0], the gzip tar.
const std::vector<ArtifactCase> kArtifacts = {
    {"gzip tar", "install_tar_gz", ArtifactKind::tar_gz},
    {"zip", "install_zip", ArtifactKind::zip},
    {"bare executable", "install_bare", ArtifactKind::bare_executable},
};

// A prefix with an admitted install operation, and the artifact files.
class InstallFixture {
 public:
  // The prefix directory must exist before admit opens its store for writing. The default id op-1
  // is the one kPendingOperation1 names.
  explicit InstallFixture(std::string id = "op-1") : operation_{std::move(id), kOpDigest} {
    testing::make_dir(prefix_);
    admit(operation_.id);
  }

  // Admits a new install operation, which becomes the fixture's own.
  void admit(const std::string& id) {
    // Replacing operation_ makes later install calls run under the new id.
    operation_ = {id, kOpDigest};
    auto prefix = open_directory_path(prefix_);
    ASSERT_TRUE(prefix);
    auto opened = open_software_store(prefix->get(), StoreMode::write);
    ASSERT_TRUE(opened && *opened);
    const std::string intent = install_intent_json(id);
    // Inserts the operation as active with a NULL outcome; its outcome is set only when an install
    // under it finishes.
    const std::array params{SqlParam::text(id), SqlParam::text(kOpDigest), SqlParam::blob(intent)};
    ASSERT_TRUE(execute_with_params((*opened)->connection(),
                                    "INSERT INTO operations(id,digest,active,intent,outcome) VALUES (?1,?2,1,?3,NULL)",
                                    params));
  }

  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] std::string at(const std::string& relative) const { return prefix_ + "/" + relative; }
  [[nodiscard]] const OperationRef& operation() const { return operation_; }

  // Verifies the archive case, builds the plan row from its digest and verified length with member
  // package/vexlor, and installs under the fixture's current operation.
  Result<InstalledVersion> install(const ArtifactCase& artifact, const std::string& version = kVersion) {
    testing::TestArtifact verified(case_path(artifact.file));
    EXPECT_TRUE(verified.ok());
    const ArtifactRow row{verified.digest(), "package/vexlor", verified.get().verified_length, artifact.kind};
    return install_software_artifact({"vexlor", version}, row, std::move(verified.get()), prefix_, operation_,
                                     expose_for_test);
  }

  [[nodiscard]] os::UniqueFd open_prefix() const {
    auto prefix = open_directory_path(prefix_);
    EXPECT_TRUE(prefix);
    return prefix ? std::move(*prefix) : os::UniqueFd();
  }

  // The stored installation record, if any (a writer's open takes up a
  // journal left by a crash).
  [[nodiscard]] std::optional<InstallationRecord> stored_record() const {
    os::UniqueFd prefix = open_prefix();
    auto opened = open_software_store(prefix.get(), StoreMode::write);
    EXPECT_TRUE(opened && *opened) << message_of(opened);
    if (!opened || !*opened) return std::nullopt;
    // Reads the pending installation record for vexlor; none means no install is part way through.
    auto payload =
        select_record_payload(**opened, RecordKey::pending(RecordKind::installation, "vexlor"), kInstallationPayloadLimit);
    EXPECT_TRUE(payload);
    if (!payload || !*payload) return std::nullopt;
    auto record = parse_installation_record(**payload);
    EXPECT_TRUE(record);
    return record ? std::optional<InstallationRecord>(std::move(*record)) : std::nullopt;
  }

  [[nodiscard]] std::optional<Outcome> outcome() const {
    os::UniqueFd prefix = open_prefix();
    // Loads the fixture's current operation; its outcome stays empty until an install under it
    // finishes.
    auto loaded = load_software_operation(prefix.get(), operation_);
    EXPECT_TRUE(loaded && *loaded) << message_of(loaded);
    if (!loaded || !*loaded) return std::nullopt;
    return (*loaded)->outcome;
  }

  // Lists the staging names left directly in the prefix. Kept-aside folders are not counted, since
  // a finished install may leave one on purpose.
  [[nodiscard]] std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(prefix_)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".incoming-") || name.starts_with(".replaced-") || name.starts_with(".fresh-")) {
        names.push_back(name);
      }
    }
    return names;
  }

 private:
  testing::MemoryTempDir memory_;
  TempDir dir_;
  // dir_ is declared before prefix_, so it is constructed first and its path is ready when prefix_
  // is formed.
  std::string prefix_ = dir_ / "prefix";
  OperationRef operation_;
};

struct ExpectedFile {
  std::string path;
  int mode;
};

// The tree an artifact case installs, with the modes ruled for it.
std::vector<ExpectedFile> expected_tree(ArtifactKind kind) {
  // A bare executable becomes a one-file tree. An archive gives four entries below the root, of
  // which only notes.txt is not executable.
  if (kind == ArtifactKind::bare_executable) return {{"", 0755}, {"vexlor", 0755}};
  return {{"", 0755}, {"package", 0755}, {"package/vexlor", 0755}, {"package/lib", 0755}, {"package/lib/notes.txt", 0644}};
}

// Checks all that a finished install leaves: tree modes and bytes, bin at 0755, the link to the
// member, the version file, no leftovers, no pending record, an installed outcome with its file
// count, and a receipt whose tree identity matches the version directory.
void expect_finished(const InstallFixture& f, ArtifactKind kind, const std::string& label) {
  const std::string member = kind == ArtifactKind::bare_executable ? "vexlor" : "package/vexlor";
  const std::string tree = f.at(kVersion);
  for (const ExpectedFile& file : expected_tree(kind)) {
    EXPECT_EQ(testing::mode_of(tree + (file.path.empty() ? "" : "/" + file.path)), file.mode) << label << " " << file.path;
  }
  EXPECT_EQ(testing::read_file(tree + "/" + member), kProgram) << label;
  if (kind != ArtifactKind::bare_executable) {
    EXPECT_EQ(testing::read_file(tree + "/package/lib/notes.txt"), kNotes);
  }
  EXPECT_EQ(testing::mode_of(f.at("bin")), 0755) << label;
  EXPECT_EQ(fs::read_symlink(f.at("bin/vexlor")).string(), tree + "/" + member) << label;
  EXPECT_EQ(testing::read_file(f.at("bin/.vexlor.version")), kVersion) << label;
  EXPECT_EQ(f.leftovers(), std::vector<std::string>()) << label;
  EXPECT_FALSE(f.stored_record()) << label;
  const std::optional<Outcome> outcome = f.outcome();
  ASSERT_TRUE(outcome) << label;
  const auto* installed = std::get_if<OutcomeInstalled>(&*outcome);
  ASSERT_TRUE(installed) << label;
  // files counts the entries below the tree's root: package, package/lib, package/lib/notes.txt
  // and package/vexlor make 4, and a bare executable makes 1.
  EXPECT_EQ(installed->files, kind == ArtifactKind::bare_executable ? 1u : 4u) << label;
  os::UniqueFd prefix = f.open_prefix();
  auto receipt = load_receipt(prefix.get(), "vexlor", kVersion);
  ASSERT_TRUE(receipt && *receipt) << label << ": " << message_of(receipt);
  EXPECT_EQ((*receipt)->member, member) << label;
  auto version = open_child_directory(prefix.get(), kVersion);
  ASSERT_TRUE(version && *version);
  EXPECT_TRUE(check_tree_identity(**receipt, (*version)->get(), "version")) << label;
}

TEST(SoftwareInstall, InstallsEachArtifactKindWithFixedModesWhateverTheUmask) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  // Each artifact installs under three umasks while the expected modes stay fixed. This shows the
  // modes come from the install, not from the mask in force.
  for (const mode_t mask : {mode_t{077}, mode_t{000}, mode_t{022}}) {
    for (const ArtifactCase& artifact : kArtifacts) {
      const std::string label = artifact.label + " umask " + std::to_string(mask);
      InstallFixture f;
      // The umask is process-wide, so it is restored right after the install, before any assertion
      // can return early.
      const mode_t saved = ::umask(mask);
      auto installed = f.install(artifact);
      ::umask(saved);
      ASSERT_TRUE(installed) << label << ": " << message_of(installed);
      EXPECT_EQ(installed->version, kVersion);
      EXPECT_EQ(installed->version_path, f.at(kVersion));
      EXPECT_EQ(installed->command_path, f.at("bin/vexlor"));
      EXPECT_EQ(installed->files, artifact.kind == ArtifactKind::bare_executable ? 1u : 4u) << label;
      expect_finished(f, artifact.kind, label);
    }
  }
}

TEST(SoftwareInstall, APrefixNamedWithDotDotInstallsEveryEntry) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  InstallFixture f;
  const fs::path prefix(f.prefix());
  testing::make_dir(prefix.parent_path() / "elsewhere");
  // scratch/elsewhere/.././prefix names the same directory as the plain prefix path, and
  // expect_finished still looks under the plain path.
  const std::string roundabout = (prefix.parent_path() / "elsewhere" / ".." / "." / prefix.filename()).string();
  testing::TestArtifact verified(case_path("install_tar_gz"));
  ASSERT_TRUE(verified.ok());
  const ArtifactRow row{verified.digest(), "package/vexlor", verified.get().verified_length, ArtifactKind::tar_gz};
  auto installed = install_software_artifact({"vexlor", kVersion}, row, std::move(verified.get()), roundabout,
                                             f.operation(), expose_for_test);
  ASSERT_TRUE(installed) << message_of(installed);
  expect_finished(f, ArtifactKind::tar_gz, roundabout);
}

TEST(SoftwareInstall, TheReceiptIsWrittenByteForByte) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  InstallFixture f;
  ASSERT_TRUE(f.install(kArtifacts[0]));
  os::UniqueFd prefix = f.open_prefix();
  auto opened = open_software_store(prefix.get(), StoreMode::read);
  ASSERT_TRUE(opened && *opened);
  auto payload = select_record_payload(**opened, RecordKey::receipt("vexlor", kVersion), kReceiptPayloadLimit);
  ASSERT_TRUE(payload && *payload);
  opened->reset();

  // A path's identity in the receipt's form: device and inode from lstat, written as decimal JSON
  // numbers.
  auto identity = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return "{\"device\":" + std::to_string(st.st_dev) + ",\"inode\":" + std::to_string(st.st_ino) + "}";
  };
  // digest_bytes returns sha256:<hex>; substr(7) drops those seven characters, because receipt
  // payloads hold bare hex.
  auto hex = [](const std::string& bytes) { return digest_bytes(bytes).substr(7); };
  // In path order; the JSON below writes 0755 as 493 and 0644 as 420.
  const std::vector<TreeEntry> entries = {
      {"", EntryKind::directory, 0755, ""},
      {"package", EntryKind::directory, 0755, ""},
      {"package/lib", EntryKind::directory, 0755, ""},
      {"package/lib/notes.txt", EntryKind::file, 0644, hex(kNotes)},
      {"package/vexlor", EntryKind::file, 0755, hex(kProgram)},
  };
  auto tree_digest = stage_digest_of_entries(entries);
  ASSERT_TRUE(tree_digest);
  testing::TestArtifact artifact(case_path("install_tar_gz"));
  // The payload is rebuilt field by field, so any change of key order, spacing or number format
  // fails the byte comparison.
  const std::string expected =
      "{\"schema_version\":1,\"command\":\"vexlor\",\"version\":\"2.1.296\",\"member\":\"package/vexlor\","
      "\"artifact_sha256\":\"" + artifact.digest() + "\",\"tree_digest\":\"" + *tree_digest +
      "\",\"entries\":[{\"path\":\"\",\"kind\":\"directory\",\"mode\":493,\"payload\":\"\"},"
      "{\"path\":\"package\",\"kind\":\"directory\",\"mode\":493,\"payload\":\"\"},"
      "{\"path\":\"package/lib\",\"kind\":\"directory\",\"mode\":493,\"payload\":\"\"},"
      "{\"path\":\"package/lib/notes.txt\",\"kind\":\"file\",\"mode\":420,\"payload\":\"" + hex(kNotes) + "\"},"
      "{\"path\":\"package/vexlor\",\"kind\":\"file\",\"mode\":493,\"payload\":\"" + hex(kProgram) + "\"}],"
      "\"root_identity\":" + identity(f.prefix()) + ",\"tree_identity\":" + identity(f.at(kVersion)) + "}";
  EXPECT_EQ(**payload, expected);
}

// A second admitted operation, op-2, installs a different tree of the same
// version (five files, "package/extra" among them); its tree and receipt
// are checked to stand.
void install_other_tree_as_second_operation(InstallFixture& f) {
  // op-1 has already finished, so the second install runs under op-2, which is admitted here.
  f.admit("op-2");
  testing::TestArtifact verified(case_path("install_tar_gz_other"));
  ASSERT_TRUE(verified.ok());
  const ArtifactRow row{verified.digest(), "package/vexlor", verified.get().verified_length, ArtifactKind::tar_gz};
  auto installed = install_software_artifact({"vexlor", kVersion}, row, std::move(verified.get()), f.prefix(),
                                             {"op-2", kOpDigest}, expose_for_test);
  ASSERT_TRUE(installed) << message_of(installed);
  EXPECT_EQ(installed->files, 5u);
  EXPECT_EQ(testing::read_file(f.at(std::string(kVersion) + "/package/extra")), "extra\n");
  EXPECT_EQ(f.leftovers(), std::vector<std::string>());
  os::UniqueFd prefix = f.open_prefix();
  auto receipt = load_receipt(prefix.get(), "vexlor", kVersion);
  ASSERT_TRUE(receipt && *receipt);
  // Six receipt entries: the root plus the five files and directories below it.
  EXPECT_EQ((*receipt)->entries.size(), 6u);
}

TEST(SoftwareInstall, ReinstallingReplacesTheReceiptedTreeAndRemovesTheOldOne) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  InstallFixture f;
  ASSERT_TRUE(f.install(kArtifacts[0]));
  struct stat before{};
  ASSERT_EQ(::lstat(f.at(kVersion).c_str(), &before), 0);
  install_other_tree_as_second_operation(f);
  struct stat after{};
  ASSERT_EQ(::lstat(f.at(kVersion).c_str(), &after), 0);
  // A new inode for the version directory shows the old tree was replaced, not rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino);
}

TEST(SoftwareInstall, RefusesBeforeWritingAnyRecord) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  struct Case {
    std::string label;
    std::function<void(InstallFixture&)> arrange;
    std::function<Result<InstalledVersion>(InstallFixture&)> run;
    std::string message;
  };
  // Makes a run that installs the genuine tar with one field of its plan row changed.
  auto with_row = [](std::function<void(ArtifactRow&)> change) {
    return [change](InstallFixture& f) {
      testing::TestArtifact verified(case_path("install_tar_gz"));
      ArtifactRow row{verified.digest(), "package/vexlor", verified.get().verified_length, ArtifactKind::tar_gz};
      change(row);
      return install_software_artifact({"vexlor", kVersion}, row, std::move(verified.get()), f.prefix(),
                                       f.operation(), expose_for_test);
    };
  };
  // A wrong digest or length is reported as the artifact differing. A member containing .. gets
  // the generic store error. Running as op-9 while op-1 is active gets the pending message naming
  // op-1.
  const std::vector<Case> cases = {
      {"row digest differs", {}, with_row([](ArtifactRow& r) { r.sha256 = "sha256:" + std::string(64, 'b'); }),
       std::string(kArtifactDiffersMessage)},
      {"row length differs", {}, with_row([](ArtifactRow& r) { r.byte_length += 1; }),
       std::string(kArtifactDiffersMessage)},
      {"member not plain", {}, with_row([](ArtifactRow& r) { r.member = "../vexlor"; }), kStoreError},
      {"another operation is active", {},
       [](InstallFixture& f) {
         testing::TestArtifact verified(case_path("install_tar_gz"));
         const ArtifactRow row{verified.digest(), "package/vexlor", verified.get().verified_length,
                               ArtifactKind::tar_gz};
         return install_software_artifact({"vexlor", kVersion}, row, std::move(verified.get()), f.prefix(),
                                          {"op-9", kOpDigest}, expose_for_test);
       },
       kPendingOperation1},
  };
  for (const Case& c : cases) {
    InstallFixture f;
    if (c.arrange) c.arrange(f);
    // Records every path under the prefix before the run; equal sets afterwards show the refusal
    // changed nothing on disk.
    const std::set<std::string> before = [&] {
      std::set<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(f.prefix())) names.insert(e.path());
      return names;
    }();
    auto result = c.run(f);
    EXPECT_EQ(message_of(result), c.message) << c.label;
    EXPECT_FALSE(f.stored_record()) << c.label;
    EXPECT_EQ(f.leftovers(), std::vector<std::string>()) << c.label;
    std::set<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(f.prefix())) after.insert(e.path());
    EXPECT_EQ(after, before) << c.label;
  }
}

// A receipted tree deleted since (or moved out of the prefix) is past
// undoing: the next installation of the version puts it in place anew.
TEST(SoftwareInstall, AReceiptedTreeGoneSinceIsInstalledAnew) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  InstallFixture f;
  ASSERT_TRUE(f.install(kArtifacts[0]));
  // The receipt now describes a tree that no longer exists, and the later install still has to
  // succeed.
  fs::remove_all(f.at(kVersion));
  install_other_tree_as_second_operation(f);
}

// The edited bytes are never deleted: the tree moves whole into the
// kept-aside directory, and the pinned tree takes its name.
TEST(SoftwareInstall, AReceiptedTreeEditedSinceIsKeptAsideAndReplaced) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  InstallFixture f;
  ASSERT_TRUE(f.install(kArtifacts[0]));
  const std::string notes = std::string(kVersion) + "/package/lib/notes.txt";
  const std::string pinned = testing::read_file(f.at(notes));
  // op-2 is admitted before the edit. The edit then leaves the receipted tree differing from its
  // receipt.
  f.admit("op-2");
  testing::write_file(f.at(notes), "changed\n");
  auto installed = f.install(kArtifacts[0]);
  ASSERT_TRUE(installed) << message_of(installed);
  EXPECT_EQ(testing::read_file(f.at(notes)), pinned);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(f.prefix())) {
    if (e.path().filename().string().starts_with(".kept-vexlor-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept.front() + "/" + notes), "changed\n");
  // Only the version tree is kept aside; bin does not travel with it.
  EXPECT_FALSE(fs::exists(kept.front() + "/bin"));
  EXPECT_FALSE(f.stored_record());
  EXPECT_EQ(f.leftovers(), std::vector<std::string>());
}

// Where the kernel's syncfs reports no failed write (before Linux 5.8), the
// stage is not made durable by one sync of its file system: each extracted
// entry and the stage itself are synced, and a failed sync refuses the
// install before anything is recorded of it.
TEST(SoftwareInstall, WhereSyncfsReportsNoWriteErrorEachExtractedEntryIsSynced) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  // Clears the fault and the kernel release override when the scope ends, even when an assertion
  // returns early.
  struct Restore {
    ~Restore() {
      os::disarm_fault();
      os::override_kernel_release(std::nullopt);
    }
  } restore;
  // Counts the syncs of one install, and how many came before the first
  // one that found the extracted program in the stage.
  struct Syncs {
    std::uint64_t all = 0;
    std::uint64_t before_stage = 0;
    std::uint64_t entries = 0;  // entries of the installed tree below its root
  };
  const auto count_syncs = [](const std::string& release) {
    os::override_kernel_release(release);
    InstallFixture f;
    Syncs syncs;
    bool stage_seen = false;
    std::function<void()> count;
    // Runs at each fsync and arms itself again, so every later fsync of the install is counted
    // too.
    count = [&] {
      ++syncs.all;
      if (!stage_seen) {
        // Syncs made before the extracted program shows up in an .incoming- stage count as
        // before_stage, since they belong to steps ahead of the extraction.
        for (const auto& e : fs::directory_iterator(f.prefix())) {
          if (e.path().filename().string().starts_with(".incoming-") && fs::exists(e.path() / "package/vexlor")) {
            stage_seen = true;
          }
        }
        if (!stage_seen) ++syncs.before_stage;
      }
      os::arm_fault({.call = os::Call::fsync, .action = os::FaultAction::run_hook, .hook = count});
    };
    os::arm_fault({.call = os::Call::fsync, .action = os::FaultAction::run_hook, .hook = count});
    auto installed = f.install(kArtifacts[0]);
    os::disarm_fault();
    EXPECT_TRUE(installed) << release << ": " << message_of(installed);
    for (auto it = fs::recursive_directory_iterator(f.at(kVersion)); it != fs::recursive_directory_iterator(); ++it) {
      ++syncs.entries;
    }
    return syncs;
  };
  // A 5.8 release is taken as one whose syncfs reports failed writes; 4.19 is not, so it takes the
  // path that syncs each entry.
  const Syncs reporting = count_syncs("5.8.0-63-generic");
  const Syncs silent = count_syncs("4.19.0-25-amd64");
  // For this archive entries is 4. The silent kernel drops the one file system sync and adds the 4
  // entry syncs plus one for the stage, which makes its total 4 more.
  ASSERT_GT(silent.entries, 1u);
  EXPECT_EQ(silent.before_stage, reporting.before_stage);
  // One sync of the file system stands for a sync of every entry and of the
  // stage itself.
  EXPECT_EQ(silent.all, reporting.all + silent.entries);

  // Fails each sync of the stage in turn on the silent kernel, counting past the before_stage
  // ones, for k up to entries + 1 so that the stage's own sync is included. No failure may leave a
  // version tree or bin link behind.
  for (std::uint64_t k = 1; k <= silent.entries + 1; ++k) {
    SCOPED_TRACE("failed sync " + std::to_string(k) + " of the stage");
    os::override_kernel_release("4.19.0-25-amd64");
    InstallFixture f;
    os::ScopedFault fault({.call = os::Call::fsync, .nth = silent.before_stage + k, .error = EIO});
    auto refused = f.install(kArtifacts[0]);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(fs::exists(f.at(kVersion)));
    EXPECT_FALSE(fs::exists(f.at("bin/vexlor")));
  }
}

// A version folder without a receipt is adopted when it holds the pinned
// bytes; any other is someone's own, kept aside whole while the pinned tree
// takes its name, and the outcome names where it went.
TEST(SoftwareInstall, ATreeWithoutReceiptIsAdoptedWhenIdenticalAndKeptAsideOtherwise) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  struct Case {
    std::string label;
    std::string notes;
    bool kept;
  };
  // Identical notes match the pinned tree and are adopted; different notes mark the folder as the
  // person's own.
  for (const Case& c : {Case{"identical", kNotes, false}, Case{"different", "other\n", true}}) {
    InstallFixture f;
    const std::string tree = f.at(kVersion);
    testing::make_dir(tree + "/package/lib", 0755);
    ::chmod(tree.c_str(), 0755);
    ::chmod((tree + "/package").c_str(), 0755);
    testing::write_file(tree + "/package/vexlor", kProgram, 0755);
    testing::write_file(tree + "/package/lib/notes.txt", c.notes, 0644);
    auto installed = f.install(kArtifacts[0]);
    ASSERT_TRUE(installed) << c.label << ": " << message_of(installed);
    expect_finished(f, ArtifactKind::tar_gz, c.label);
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(f.prefix())) {
      if (e.path().filename().string().starts_with(".kept-vexlor-")) kept.push_back(e.path().filename());
    }
    const std::optional<Outcome> outcome = f.outcome();
    ASSERT_TRUE(outcome) << c.label;
    const auto* done = std::get_if<OutcomeInstalled>(&*outcome);
    ASSERT_TRUE(done) << c.label;
    if (!c.kept) {
      EXPECT_TRUE(kept.empty()) << c.label;
      EXPECT_FALSE(done->kept_aside) << c.label;
      continue;
    }
    ASSERT_EQ(kept.size(), 1u) << c.label;
    // kept_aside holds the folder's name inside the prefix, not a full path.
    EXPECT_EQ(done->kept_aside, std::optional<std::string>(kept.front())) << c.label;
    // The kept folder holds the whole version directory under its version name.
    EXPECT_EQ(testing::read_file(f.at(kept.front() + "/" + kVersion + "/package/lib/notes.txt")), c.notes);
    EXPECT_EQ(testing::read_file(f.at(kept.front() + "/" + kVersion + "/package/vexlor")), kProgram);
  }
}

TEST(SoftwareInstall, AnArchiveWithoutThePlannedProgramIsRefused) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  InstallFixture f;
  auto installed = f.install({"no program", "install_tar_gz_no_program", ArtifactKind::tar_gz});
  // The exact message, plus the integrity_mismatch kind, tells this refusal apart from the store
  // errors.
  EXPECT_EQ(message_of(installed), "the archive does not contain package/vexlor, which the plan named as the executable");
  EXPECT_EQ(installed.error().kind, RuntimeErrorKind::integrity_mismatch);
  EXPECT_FALSE(testing::exists(f.at(kVersion)));
}

// The stage of the running installation (the one `.incoming-vexlor-*`
// directory of the prefix), or "" when there is none.
std::string incoming_stage(const InstallFixture& f) {
  for (const auto& entry : fs::directory_iterator(f.prefix())) {
    if (entry.path().filename().string().starts_with(".incoming-vexlor-")) return entry.path();
  }
  return "";
}

// True once the extraction of install_tar_gz has written every byte.
bool stage_complete(const std::string& stage) {
  return !stage.empty() && testing::exists(stage + "/package/lib/notes.txt") &&
         testing::read_file(stage + "/package/lib/notes.txt") == kNotes &&
         testing::read_file(stage + "/package/vexlor") == kProgram;
}

TEST(SoftwareInstall, AStageChangedBetweenExtractionAndSealIsNeverSealed) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  struct Case {
    std::string label;
    std::function<void(const std::string& stage)> alter;
  };
  const std::vector<Case> cases = {
      {"an entry added", [](const std::string& s) { testing::write_file(s + "/package/lib/added", "added\n", 0644); }},
      {"an entry removed", [](const std::string& s) { fs::remove(s + "/package/lib/notes.txt"); }},
      {"a link added", [](const std::string& s) { fs::create_symlink("/etc/passwd", s + "/package/lib/link"); }},
      {"bytes changed, same size",
       [](const std::string& s) { testing::write_file(s + "/package/lib/notes.txt", "NOTES\n", 0644); }},
      {"the program replaced",
       [](const std::string& s) {
         fs::remove(s + "/package/vexlor");
         testing::write_file(s + "/package/vexlor", "#!/bin/sh\necho other\n", 0755);
       }},
      {"a mode changed", [](const std::string& s) { fs::permissions(s + "/package/lib/notes.txt", fs::perms(0600)); }},
      {"a directory mode changed", [](const std::string& s) { fs::permissions(s + "/package/lib", fs::perms(0700)); }},
  };
  for (const Case& c : cases) {
    bool refused_at_seal = false;
    // Directory listings after the extraction are the seal's checks of `bin`
    // and the store, its walk of the stage, and what follows; the change
    // lands at the k-th of them that finds the stage complete, for each k
    // until no listing is left before the stage is renamed.
    for (int k = 1;; ++k) {
      InstallFixture f;
      int complete_seen = 0;
      bool altered = false;
      std::function<void()> on_listing;
      on_listing = [&] {
        const std::string stage = incoming_stage(f);
        // Only listings that find the full stage are counted. The k-th one alters the stage and
        // does not arm the hook again, so the rest of the install runs unobserved.
        if (stage_complete(stage) && ++complete_seen == k) {
          c.alter(stage);
          altered = true;
          return;
        }
        // Otherwise arms the hook again for the next listing.
        os::arm_fault({.call = os::Call::list, .nth = 1, .action = os::FaultAction::run_hook, .hook = on_listing});
      };
      Result<InstalledVersion> installed;
      {
        // ScopedFault disarms at the end of this block, so a hook still armed when the install
        // returns cannot fire during the checks.
        os::ScopedFault fault({.call = os::Call::list, .nth = 1, .action = os::FaultAction::run_hook, .hook = on_listing});
        installed = f.install(kArtifacts[0]);
      }
      const std::string at = c.label + " at listing " + std::to_string(k) + " after the extraction";
      // No alteration means fewer than k listings found the stage complete. The install must then
      // succeed, and k above 1 shows an earlier round did alter it, which ends the search for this
      // case.
      if (!altered) {
        ASSERT_TRUE(installed) << at << ": " << message_of(installed);
        ASSERT_GT(k, 1) << c.label << ": no listing found the stage complete";
        break;
      }
      ASSERT_FALSE(installed) << at << ": the changed stage was installed";
      // Whatever listing the change landed on, the install is refused, bin/vexlor is absent and no
      // receipt is stored.
      EXPECT_FALSE(testing::exists(f.at("bin/vexlor"))) << at;
      os::UniqueFd prefix = f.open_prefix();
      auto receipt = load_receipt(prefix.get(), "vexlor", kVersion);
      ASSERT_TRUE(receipt) << at;
      EXPECT_FALSE(*receipt) << at;
      const auto record = f.stored_record();
      ASSERT_TRUE(record) << at;
      // A record still in the extracting phase means the seal refused. Later listings fall after
      // the seal, where the refusal comes from other checks.
      if (record->phase == StagePhase::extracting) {
        refused_at_seal = true;
        // The walk itself may see the change happen (the observation error).
        EXPECT_TRUE(message_of(installed) == kStoreError ||
                    message_of(installed).starts_with(kPrefixObservationMessage))
            << at << ": " << message_of(installed);
        // A refused seal records no sealed digest and leaves no version directory.
        EXPECT_FALSE(record->sealed_digest) << at;
        EXPECT_FALSE(testing::exists(f.at(kVersion))) << at;
      }
    }
    EXPECT_TRUE(refused_at_seal) << c.label << ": no listing fell between the extraction and the seal";
  }
}

// Every path beneath root (root itself left out), sorted.
std::set<std::string> paths_beneath(const std::string& root) {
  std::set<std::string> paths;
  // substr(root.size()) leaves each path with a leading slash, as in /prefix/bin.
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string().substr(root.size()));
  return paths;
}

TEST(SoftwareInstall, AMaliciousArtifactIsRefusedInsideTheStageAndTheRightOneInstallsAfter) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  // An absolute archive entry names this path. It must not exist beforehand, or its absence
  // afterwards would prove nothing.
  const std::string escape_absolute = "/tmp/vss-escape-absolute";
  ASSERT_FALSE(testing::exists(escape_absolute)) << "left by something else; the case could not tell";
  struct Case {
    std::string file;
    std::string message;
    // What the refused extraction left of the named entry in the stage
    // (nullopt: nothing).
    std::string entry;
    std::optional<std::string> left;
  };
  // The refusal text for each type flag comes from tar_entry_type_name, so the expected messages
  // follow it.
  auto type_refusal = [](char flag) { return tar_entry_type_name(flag); };
  const std::vector<Case> cases = {
      {"install_evil_climb", "archive entry package/lib/../../../escape climbs out of the destination", "", {}},
      {"install_evil_absolute", "archive entry /tmp/vss-escape-absolute is an absolute path", "", {}},
      {"install_evil_symlink", type_refusal('2'), "package/lib/link", {}},
      {"install_evil_hardlink", type_refusal('1'), "package/lib/hard", {}},
      {"install_evil_chardev", type_refusal('3'), "package/lib/null", {}},
      {"install_evil_blockdev", type_refusal('4'), "package/lib/disk", {}},
      {"install_evil_fifo", type_refusal('6'), "package/lib/pipe", {}},
      // Only the four stated bytes are written; the rest is read as the next
      // header, whose checksum field is empty.
      {"install_evil_longer", "tar header checksum mismatch: stated 0, computed " + std::to_string(88 * 'z' + 8 * ' '),
       "package/lib/short", "abcd"},
      {"install_evil_bomb", "archive inflates past the 67108864 bytes this extraction allows", "package/lib/zeros", {}},
  };
  for (const Case& c : cases) {
    InstallFixture f;
    const std::string scratch = fs::path(f.prefix()).parent_path();
    const std::set<std::string> before = paths_beneath(scratch);
    // The case file serves as both label and name, and every one of these archives is presented as
    // a gzip tar.
    auto refused = f.install({c.file, c.file, ArtifactKind::tar_gz});
    EXPECT_EQ(message_of(refused), c.message) << c.file;
    if (!refused) continue;
    EXPECT_EQ(refused.error().kind, RuntimeErrorKind::integrity_mismatch) << c.file;

    // Nothing outside the stage but the `bin` a new prefix gets.
    const std::optional<InstallationRecord> record = f.stored_record();
    ASSERT_TRUE(record) << c.file;
    EXPECT_EQ(record->phase, StagePhase::extracting) << c.file;
    std::set<std::string> outside;
    for (const std::string& path : paths_beneath(scratch)) {
      // Paths inside the stage and paths present before the install are left out; what remains is
      // what the refused install wrote elsewhere.
      if (!path.starts_with("/prefix/" + record->stage) && !before.contains(path)) outside.insert(path);
    }
    EXPECT_EQ(outside, (std::set<std::string>{"/prefix/bin"})) << c.file;
    EXPECT_FALSE(testing::exists(escape_absolute)) << c.file;
    EXPECT_FALSE(testing::exists(f.at(kVersion))) << c.file;
    const std::string stage = f.at(record->stage);
    if (!c.entry.empty()) {
      struct stat entry{};
      const bool present = ::lstat((stage + "/" + c.entry).c_str(), &entry) == 0;
      // Only the short file is expected to remain, holding its four stated bytes; every other
      // named entry must be absent.
      EXPECT_EQ(present, c.left.has_value()) << c.file;
      if (present && c.left) {
        EXPECT_EQ(testing::read_file(stage + "/" + c.entry), *c.left) << c.file;
      }
    }
    // The entries before the refused one were written and stay for the
    // executor, which takes an extracting installation back by deleting its
    // stage and record; then the same operation installs the right artifact.
    EXPECT_EQ(testing::read_file(stage + "/package/lib/notes.txt"), kNotes) << c.file;
    // Does what the executor does to an extracting installation: the stage is removed and the
    // record deleted. Then op-1 installs the right archive.
    fs::remove_all(stage);
    os::UniqueFd prefix = f.open_prefix();
    ASSERT_TRUE(delete_record(prefix.get(), RecordKey::pending(RecordKind::installation, "vexlor"))) << c.file;
    auto installed = f.install(kArtifacts[0]);
    ASSERT_TRUE(installed) << c.file << ": " << message_of(installed);
    expect_finished(f, ArtifactKind::tar_gz, c.file);
  }
}

TEST(SoftwareInstall, AnArtifactOfAnotherSizeThanThePinIsNotVerified) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  testing::TestArtifact pinned(case_path("install_tar_gz"));
  ASSERT_TRUE(pinned.ok());
  const ArtifactExpectation row{pinned.digest(), pinned.get().verified_length};
  for (const std::string other : {"install_evil_climb", "install_tar_gz_other"}) {
    const std::string path = case_path(other);
    // A file whose size differs from the plan is reported by size, naming both the file's bytes
    // and the planned length.
    auto verified = verify_artifact(row, path);
    EXPECT_EQ(message_of(verified), "software artifact is " + std::to_string(fs::file_size(path)) +
                                        " bytes; the plan named " + std::to_string(row.byte_length))
        << other;
  }
}

// How many calls short of the traced run a run may end and still count as
// having finished before its crash point.
constexpr std::uint64_t kCallSlack = 32;

// After a crash, what a later run finds: the finished prefix, an installation
// to finish (promoted), or a pending record that refuses a new install.
enum class Found : std::uint8_t { nothing, finished, promoted, pending };

TEST(SoftwareInstall, ACrashAtEveryCallEndsFinishedOrPendingAndFinishingConverges) {
  if (!testing::python_available()) GTEST_SKIP() << "python3 is needed to make the artifacts";
  std::uint64_t calls = 0;
  std::vector<os::TracedCall> clean_calls;
  {
    // A clean install under a call trace gives the total number of os-layer calls and the call
    // list used to choose crash points.
    InstallFixture f;
    const std::uint64_t start = os::layer_call_count();
    testing::CallTrace trace;
    ASSERT_TRUE(f.install(kArtifacts[0]));
    clean_calls = trace.stop();
    calls = os::layer_call_count() - start;
  }
  ASSERT_GT(calls, 50u);
  std::set<std::string> phases_seen;
  // Each run costs about a second under the sanitizers, so the crash points
  // are spread evenly over the whole install (about 120 of them), besides
  // every change of a name near its ends; the crash loop takes every call
  // that changes the disk (testing::kill_points).
  for (const std::uint64_t n : testing::kill_points(clean_calls, std::max<std::uint64_t>(1, calls / 120))) {
    InstallFixture f;
    // Each crash runs in a forked child, so exit_process ends only the child and the parent
    // inspects the prefix it left.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child exits at its n-th os-layer call of any kind. Below, exit status 86 is taken as
      // that exit, and 0 as an install that finished before reaching it.
      os::arm_fault(os::FaultPlan{.call = os::Call::any, .nth = n, .action = os::FaultAction::exit_process});
      _exit(f.install(kArtifacts[0]) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int exit_status = WEXITSTATUS(status);
    // A run may make a few calls fewer than the traced one (seen on a
    // loaded machine, five short): a walk of the tree takes a file at the
    // digest an earlier walk remembered only once its change time has
    // settled against the clock, so how many files are read again depends
    // on timing. A point among the last calls may then come after the
    // install finished.
    ASSERT_TRUE(exit_status == 86 || (exit_status == 0 && n + kCallSlack > calls))
        << "call " << n << " exit " << exit_status;
    const std::string at = "crash at call " + std::to_string(n) + " of " + std::to_string(calls);

    const std::optional<InstallationRecord> record = f.stored_record();
    // With no pending record, either nothing was recorded yet (no outcome, so the same install
    // runs again) or the install had finished.
    if (!record) {
      phases_seen.insert("none");
      if (!f.outcome()) {
        // Stopped before the record: nothing but `bin` and the store may
        // exist, and the same install runs whole.
        EXPECT_FALSE(testing::exists(f.at(kVersion))) << at;
        auto again = f.install(kArtifacts[0]);
        ASSERT_TRUE(again) << at << ": " << message_of(again);
      }
      expect_finished(f, ArtifactKind::tar_gz, at);
      continue;
    }
    phases_seen.insert(std::string(stage_phase_name(record->phase)));
    struct stat version{};
    // promoting counts as promoted once the version name holds the stage's identity and the stage
    // name is gone, which shows the rename happened before the crash.
    const bool promoted =
        record->phase == StagePhase::promoted ||
        (record->phase == StagePhase::promoting && ::lstat(f.at(kVersion).c_str(), &version) == 0 &&
         record->stage_identity == Identity{version.st_dev, version.st_ino} && !testing::exists(f.at(record->stage)));
    if (promoted) {
      // Finishes the way a later run would: expose the version in bin again, then finish the
      // installation record.
      Installation installation{f.prefix(), f.open_prefix(), RecordKey::pending(RecordKind::installation, "vexlor"),
                                *record};
      ASSERT_TRUE(expose_installed_version(installation, expose_for_test)) << at;
      auto finished = finish_installation(std::move(installation));
      ASSERT_TRUE(finished) << at << ": " << message_of(finished);
      expect_finished(f, ArtifactKind::tar_gz, at);
      continue;
    }
    // Not promoted: a new install is refused and the prefix shows nothing of
    // the new version.
    EXPECT_EQ(message_of(f.install(kArtifacts[0])), kPendingOperation1) << at;
    EXPECT_FALSE(testing::exists(f.at(kVersion))) << at;
    EXPECT_FALSE(testing::exists(f.at("bin/vexlor"))) << at;
    EXPECT_EQ(f.stored_record().has_value(), true) << at;
  }
  // Some crash point must land in each phase, and in the no-record case, so the sampled points are
  // shown to cover every stage of the install.
  EXPECT_EQ(phases_seen, (std::set<std::string>{"none", "preparing", "extracting", "promoting", "promoted"}));
}

}  // namespace
}  // namespace vss::software
