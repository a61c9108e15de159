// Fixtures for the artifact and extractor tests: archives made by
// archive_maker.py, verified artifacts over them, and a fresh destination.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "setup_core/archive/destination.hpp"
#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/input/verified_artifact.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

// Writes each named case of archive_maker.py to directory/case; fails the
// test on error.
void make_archives(const std::string& directory, const std::vector<std::string>& cases);

// Makes the cases not made yet in one run of the maker.
void prepare_archive_cases(const std::vector<std::string>& cases);
// Each case made once per test program, in a directory that outlives the
// tests; returns the case's path.
[[nodiscard]] std::string archive_case(const std::string& case_name);

// The file at path verified against its own length and digest.
class TestArtifact {
 public:
  explicit TestArtifact(const std::string& path);
  TestArtifact(const TestArtifact&) = delete;
  TestArtifact& operator=(const TestArtifact&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] VerifiedArtifact& get() { return artifact_; }
  [[nodiscard]] const std::string& digest() const { return digest_; }

 private:
  std::string digest_;
  VerifiedArtifact artifact_;
  bool ok_ = false;
};

// An empty stage directory inside a scratch directory, held open.
class Stage {
 public:
  Stage();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
  [[nodiscard]] const TempDir& scratch() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_;
  os::UniqueFd fd_;
};

// The budget the extraction tests pass where they do not test it: far
// above what any case expands to.
inline constexpr std::uint64_t kExtractionBudget = 1 << 30;

// The entries as they must come back: each file with the digest of the
// bytes that reached the disk.
[[nodiscard]] std::vector<ExtractedEntry> with_written_digests(const Stage& stage, std::vector<ExtractedEntry> entries);

// True when python3 runs (the archive maker needs it).
[[nodiscard]] bool python_available();
// True when the named program is on PATH.
[[nodiscard]] bool program_available(const std::string& program);
// Runs a shell command; true when it exits 0.
[[nodiscard]] bool run_shell(const std::string& command);

}  // namespace vss::testing
