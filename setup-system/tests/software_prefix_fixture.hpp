// Prefixes the software maintenance commands are run on: none, empty, one
// receipted version exposed, or two receipted versions with 2.1.296 exposed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "setup_core/software/prefix/stage_digest.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/finish_installation.hpp"
#include "setup_core/software/store/software_operations.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/installed_prefix.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing_support {

inline constexpr char kOlderVersion[] = "2.1.288";

// The receipt an installation leaves for <prefix>/<version> as it stands.
inline void receipt_version(const std::string& prefix, const std::string& version) {
  auto root = software::open_directory_path(prefix);
  ASSERT_TRUE(root) << prefix;
  auto tree = software::open_child_directory(root->get(), version);
  ASSERT_TRUE(tree && *tree) << version;
  auto identity = software::read_handle_identity((*tree)->get());
  auto observed = software::observe_stage_digest((*tree)->get());
  ASSERT_TRUE(identity && observed) << version;
  auto written = software::write_installation_receipt(root->get(), "vexlor", version, "package/vexlor",
                                                       "sha256:" + std::string(64, 'a'), observed->digest, *identity);
  ASSERT_TRUE(written) << written.error().message;
}

// Runs the maintenance rollback to `version` in a child, ended at layer call
// `nth` when one is given. Answers the child's exit status (86: ended by
// the fault), and through `calls` the layer calls a rollback that finished
// made.
inline int rollback_in_child(const std::string& prefix, const std::string& version,
                             std::optional<std::uint64_t> nth, std::uint64_t* calls = nullptr) {
  int counted[2];
  EXPECT_EQ(::pipe(counted), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (nth) os::arm_fault(os::FaultPlan{.call = os::Call::any, .nth = *nth, .action = os::FaultAction::exit_process});
    const std::uint64_t start = os::layer_call_count();
    const bool done =
        maintenance::execute_maintenance_command(maintenance::RollbackCommand{prefix, version}).has_value();
    const std::uint64_t made = os::layer_call_count() - start;
    (void)!::write(counted[1], &made, sizeof made);
    _exit(done ? 0 : 1);
  }
  ::close(counted[1]);
  std::uint64_t made = 0;
  const bool reported = ::read(counted[0], &made, sizeof made) == sizeof made;
  ::close(counted[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  if (calls != nullptr && reported) *calls = made;
  return WEXITSTATUS(status);
}

class SoftwarePrefix {
 public:
  enum class Layout { missing, empty, one, two };

  // The prefix is the directory `name` in a scratch directory of its own.
  explicit SoftwarePrefix(Layout layout, const std::string& name = "prefix") {
    if (layout == Layout::missing || layout == Layout::empty) {
      scratch_ = std::make_unique<testing::TempDir>();
      prefix_ = *scratch_ / name;
      if (layout == Layout::empty) testing::make_dir(prefix_);
      return;
    }
    installed_ = std::make_unique<testing::InstalledPrefix>(name);
    prefix_ = installed_->prefix();
    receipt_version(prefix_, "2.1.296");
    if (layout == Layout::two) {
      installed_->add_version(kOlderVersion, testing::kOtherProgramBytes);
      receipt_version(prefix_, kOlderVersion);
    }
  }

  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] std::string path(const std::string& relative) const { return prefix_ + "/" + relative; }
  [[nodiscard]] std::string scratch(const std::string& name) const {
    return installed_ ? installed_->scratch() / name : *scratch_ / name;
  }

  // The version `bin` exposes, read from its version file.
  [[nodiscard]] std::string exposed() const { return testing::read_file(path("bin/.vexlor.version")); }

  // Whether the store holds any work (a row but a receipt, or an active
  // operation).
  [[nodiscard]] bool has_pending_work() const {
    auto root = software::open_directory_path(prefix_);
    EXPECT_TRUE(root) << prefix_;
    if (!root) return false;
    auto found = software::has_pending_work(root->get(), std::nullopt);
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    return found && *found;
  }

  // Every path beneath the prefix, sorted.
  [[nodiscard]] std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix_)) {
      names.push_back(entry.path().lexically_relative(prefix_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::unique_ptr<testing::TempDir> scratch_;
  std::unique_ptr<testing::InstalledPrefix> installed_;
  std::string prefix_;
};

}  // namespace vss::testing_support
