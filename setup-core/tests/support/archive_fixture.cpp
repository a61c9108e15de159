/*
 * Builds archive test cases by running the Python maker script, and keeps each made case in one
 * process-wide scratch directory so it is generated at most once per test program. archive_case
 * goes through prepare_archive_cases, which hands only the names not made yet to a single maker
 * run. TestArtifact verifies a file against its own digest and length. Stage makes an empty
 * directory and keeps it open by descriptor.
 */
#include "support/archive_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/digest/sha256.hpp"
#include "setup_core/os/files.hpp"

namespace vss::testing {

bool run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system answers -1 when no shell could be started, and otherwise a wait status. Only a
  // normal exit with code 0 counts, so a shell killed by a signal gives false.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool python_available() { return run_shell("python3 -c 'import zlib, tarfile, zipfile' >/dev/null 2>&1"); }

bool program_available(const std::string& program) {
  // Only the exit status matters here, since all output goes to /dev/null.
  return run_shell("command -v '" + program + "' >/dev/null 2>&1");
}

void make_archives(const std::string& directory, const std::vector<std::string>& cases) {
  std::string command = std::string("python3 '") + VSS_SOURCE_DIR + "/setup-core/tests/archive_maker.py' '" + directory + "'";
  for (const std::string& name : cases) command += " '" + name + "'";
  // ASSERT_TRUE returns from this helper alone on failure, and the message shows the whole
  // command.
  ASSERT_TRUE(run_shell(command)) << command;
}

namespace {

struct CaseStore {
  TempDir directory;
  std::set<std::string> present;
};

CaseStore& case_store() {
  // A function-local static is built on first use, so the scratch directory appears only when a
  // test first asks for a case.
  static CaseStore store;  // removed at the process's end
  return store;
}

}  // namespace

void prepare_archive_cases(const std::vector<std::string>& cases) {
  CaseStore& store = case_store();
  std::vector<std::string> missing;
  for (const std::string& name : cases) {
    if (!store.present.contains(name)) missing.push_back(name);
  }
  // When every requested name was made earlier, no process is started.
  if (missing.empty()) return;
  make_archives(store.directory.path(), missing);
  // The names are recorded after the maker ran, so later calls skip them.
  store.present.insert(missing.begin(), missing.end());
}

std::string archive_case(const std::string& case_name) {
  prepare_archive_cases({case_name});
  return case_store().directory / case_name;
}

TestArtifact::TestArtifact(const std::string& path) {
  const std::string bytes = read_file(path);
  digest_ = digest_bytes(bytes);
  // The expectation is the file's own digest and size, taken from the bytes just read.
  auto verified = verify_artifact(ArtifactExpectation{digest_, bytes.size()}, path);
  EXPECT_TRUE(verified.has_value()) << path << ": " << (verified ? "" : verified.error().message);
  if (!verified) return;
  artifact_ = std::move(*verified);
  rewind_verified_artifact(artifact_);
  // ok_ stays false on any verification failure, and artifact_ then keeps its default state.
  ok_ = true;
}

// path_ can be built from dir_ in the initializer list because dir_ is declared before path_.
Stage::Stage() : path_(dir_ / "stage") {
  make_dir(path_, 0755);
  auto fd = os::open_directory(os::kWorkingDirectory, path_, os::DirectoryHandle::readable);
  EXPECT_TRUE(fd.has_value());
  if (fd) fd_ = std::move(*fd);
}

std::vector<ExtractedEntry> with_written_digests(const Stage& stage, std::vector<ExtractedEntry> entries) {
  for (ExtractedEntry& entry : entries) {
    // Directories keep their entry as given; each file gets the lowercase hex SHA-256 of the bytes
    // found beneath the stage.
    if (!entry.is_directory) entry.content_sha256 = hex_lower(sha256(read_file(stage / entry.entry_path)));
  }
  return entries;
}

}  // namespace vss::testing
