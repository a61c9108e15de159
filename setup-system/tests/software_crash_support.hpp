// What the software crash loops share: the applies run in this process
// with this build's description, its pins replaced by the test pins, in a
// forked child ended by the fault seam, and the prefix and reply compared
// without what differs from run to run.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "harness_runtime/software/software_apply.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "software_fixture.hpp"
#include "support/child_exit.hpp"

namespace vss::software_crash_testing {

namespace fs = std::filesystem;
using namespace software_testing;
using testing_support::kCompleted;
using testing_support::kFaultExit;

// This build's description with the test pins' linux/x86_64 rows.
class TestPinsDescriptor {
 public:
  TestPinsDescriptor() : descriptor_(provider_descriptor()) {
    auto pins = json::parse_json(testing::read_file(VSS_TEST_PINS_FILE));
    EXPECT_TRUE(pins.has_value());
    SoftwarePin& pin = descriptor_.software_pins;
    const auto replace = [&](std::span<const PinnedArtifact> rows, const char* table, std::vector<PinnedArtifact>& out,
                             std::array<std::string, 2>& texts) {
      out.assign(rows.begin(), rows.end());
      for (const json::Value& row : pins->get(table)->as_array()) {
        if (row.get("platform")->as_string() != "linux/x86_64") continue;
        for (PinnedArtifact& artifact : out) {
          if (artifact.platform != "linux/x86_64") continue;
          texts = {row.get("url")->as_string(), row.get("sha256")->as_string()};
          artifact.url = texts[0];
          artifact.sha256 = texts[1];
          artifact.byte_length = row.get("byte_length")->as_unsigned();
        }
      }
    };
    replace(pin.distribution.artifacts, "current", current_, current_texts_);
    pin.distribution.artifacts = current_;
    replace(pin.previous->artifacts, "previous", previous_, previous_texts_);
    pin.previous->artifacts = previous_;
  }
  TestPinsDescriptor(const TestPinsDescriptor&) = delete;
  TestPinsDescriptor& operator=(const TestPinsDescriptor&) = delete;

  [[nodiscard]] const ProviderDescriptor& get() const { return descriptor_; }

 private:
  ProviderDescriptor descriptor_;
  std::vector<PinnedArtifact> current_, previous_;
  std::array<std::string, 2> current_texts_, previous_texts_;
};

struct Request {
  SoftwarePlan plan;
  std::vector<std::string> artifacts;
};

inline ProviderResult<json::Value> apply_software_here(const ProviderDescriptor& descriptor, const SoftwareScratch& scratch,
                                                const Request& request) {
  return software::apply_software_operation(descriptor, scratch.target(), scratch.prefix_text(), false,
                                            request.plan.digest, request.plan.plan, request.artifacts);
}

inline std::string reply_text(const ProviderResult<json::Value>& reply) {
  return reply ? json::to_compact_json(*reply) : "refused: " + reply.error().message;
}

// The apply in a child ended where `fault` says (none: not ended): the
// child's exit status, kFaultExit when the fault ended it, kCompleted when
// the apply finished first, 1 when it was refused.
inline int apply_software_in_child(const ProviderDescriptor& descriptor, const SoftwareScratch& scratch,
                            const Request& request, const std::optional<os::FaultPlan>& fault,
                            std::uint64_t* calls = nullptr) {
  int counts[2];
  if (::pipe(counts) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(counts[0]);
    if (fault) os::arm_fault(*fault);
    const std::uint64_t start = os::layer_call_count();
    const auto reply = apply_software_here(descriptor, scratch, request);
    const std::uint64_t made = os::layer_call_count() - start;
    (void)!::write(counts[1], &made, sizeof made);
    _exit(reply ? kCompleted : 1);
  }
  ::close(counts[1]);
  std::uint64_t made = 0;
  if (::read(counts[0], &made, sizeof made) == sizeof made && calls != nullptr) *calls = made;
  ::close(counts[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the process at the nth OS call of `call`.
inline os::FaultPlan exit_at(os::Call call, std::uint64_t nth) {
  return os::FaultPlan{.call = call, .nth = nth, .action = os::FaultAction::exit_process, .exit_status = kFaultExit};
}

// The rollback to `version` in a child under `plan`, its output dropped
// when quiet: the child's exit status (0 finished, 1 refused).
inline int rollback_in_child(const std::string& prefix, const std::string& version, os::FaultPlan plan,
                             bool quiet = false) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    os::arm_fault(std::move(plan));
    const bool done =
        maintenance::execute_maintenance_command(maintenance::RollbackCommand{prefix, version}).has_value();
    _exit(done ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the process at the last step of `chain`, each step counted from the
// call of the step before it.
inline os::FaultPlan exit_after(std::vector<std::pair<os::Call, std::uint64_t>> chain) {
  const auto [call, nth] = chain.back();
  os::FaultPlan plan = exit_at(call, nth);
  for (std::size_t i = chain.size() - 1; i-- > 0;) {
    plan = os::FaultPlan{.call = chain[i].first,
                         .nth = chain[i].second,
                         .action = os::FaultAction::run_hook,
                         .hook = [next = plan] { os::arm_fault(next); }};
  }
  return plan;
}

// Names the scratch's prefix through a link to its parent, "via".
inline void name_prefix_through_link(SoftwareScratch& scratch) {
  testing::make_link(fs::path(scratch.prefix()).parent_path().string(), scratch.scratch("via"));
  scratch.name_prefix_as(scratch.scratch("via") + "/prefix");
}

// Removes the prefix and anything an allocation left beside it.
inline void remove_prefix(const SoftwareScratch& scratch) {
  for (const auto& entry : fs::directory_iterator(scratch.scratch(""))) {
    const std::string name = entry.path().filename().string();
    if (name == "prefix" || name.starts_with(".kelvo-prefix-")) fs::remove_all(entry.path());
  }
}

// The token of a kept-aside name differs from run to run.
inline std::string without_kept_token(const std::string& text) {
  static const std::regex kKept("\\.kept-vexlor-[0-9-]+");
  return std::regex_replace(text, kKept, ".kept-vexlor-<token>");
}

inline std::map<std::string, std::string> tree_without_kept_token(const std::string& prefix) {
  std::map<std::string, std::string> tree;
  for (auto& [path, entry] : prefix_tree(prefix, false)) tree[without_kept_token(path)] = entry;
  return tree;
}

// The kept-aside member of a reply and the kept-aside folder of a tree,
// once written without their token.
inline std::string without_kept_member(const std::string& reply) {
  static const std::regex kMember(",\"kept_aside\":\"[^\"]*\\.kept-vexlor-<token>\"");
  return std::regex_replace(reply, kMember, "");
}

inline std::map<std::string, std::string> without_kept_folder(std::map<std::string, std::string> tree) {
  std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".kept-vexlor-<token>"); });
  return tree;
}

// Deletes what an installation kept aside, as its owner may.
inline void delete_kept_copies(const SoftwareScratch& scratch) {
  for (const auto& entry : fs::directory_iterator(scratch.prefix())) {
    if (entry.path().filename().string().starts_with(".kept-vexlor-")) fs::remove_all(entry.path());
  }
}

}  // namespace vss::software_crash_testing
