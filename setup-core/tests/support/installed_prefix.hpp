// A prefix laid out as a finished install leaves it: the version tree
// 2.1.296 with a small shell program at package/vexlor, and in `bin` the
// command link (its absolute target), the version file and the manifest.
#pragma once

#include <string>

#include "setup_core/os/unique_fd.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

inline constexpr char kProgramBytes[] = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\n";
// The program of a second version tree, so two versions differ in bytes.
inline constexpr char kOtherProgramBytes[] = "#!/bin/sh\necho other \"$@\"\n";

class InstalledPrefix {
 public:
  // The prefix is the directory `name` in a scratch directory of its own.
  explicit InstalledPrefix(const std::string& name = "prefix");

  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] std::string path(const std::string& relative) const { return prefix_ + "/" + relative; }
  [[nodiscard]] std::string bin(const std::string& name) const { return prefix_ + "/bin/" + name; }
  [[nodiscard]] const TempDir& scratch() const { return tmp_; }
  [[nodiscard]] software::LaunchManifest manifest() const;
  // Rewrites the manifest file with these bytes (mode 0600).
  void write_manifest(const std::string& bytes) const;
  // Replaces the program's bytes (mode 0755) and records their digest in
  // the manifest, so the chain holds again.
  void install_program(const std::string& bytes) const;

  // Lays out the version tree `version` with `bytes` at package/vexlor (mode
  // 0755), beside the exposed one; `bin` is left as it is.
  void add_version(const std::string& version, const std::string& bytes) const;

  // The Snapshot of `bin` as the software store takes it before a switch:
  // the stamps of an observed installed command, or three nulls.
  [[nodiscard]] software::Snapshot snapshot() const;

  // Opens the prefix and its `bin` (failing the test on error).
  struct Handles {
    os::UniqueFd prefix;
    os::UniqueFd bin;
  };
  [[nodiscard]] Handles open() const;

 private:
  TempDir tmp_;
  std::string prefix_;
};

}  // namespace vss::testing
