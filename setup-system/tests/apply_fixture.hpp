// Plans, applies and recovers configuration operations through the built
// program on scratch targets, and reads back what a target then holds.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/json/writer.hpp"

namespace vss::apply_testing {

namespace fs = std::filesystem;

inline const std::string kRelease = "sha256:" + std::string(64, 'a');
inline const std::string kOperationId = "operation_0123456789abcdef01234567";
inline const std::string kStateDir = ".vexlor-setup-system";

struct Claim {
  std::string path, format = "zotrel-bundle/2", bundle_digest, artifact_digest, size;
};

// Writes the bundle that spec describes with the tests' Python maker.
inline Claim make_bundle(const std::string& dir, const std::string& name, const std::string& spec) {
  const std::string spec_path = dir + "/" + name + ".json";
  std::ofstream(spec_path) << spec;
  Claim claim;
  claim.path = dir + "/" + name;
  const std::string command = std::string("python3 '" VSS_SOURCE_DIR "/provider-v3/tests/bundle/make_bundle.py' '") +
                              spec_path + "' '" + claim.path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  char line[512] = {};
  const bool got = pipe && std::fgets(line, sizeof line, pipe);
  EXPECT_TRUE(pipe && pclose(pipe) == 0 && got) << spec;
  std::istringstream(line) >> claim.size >> claim.artifact_digest >> claim.bundle_digest;
  fs::remove(spec_path);
  return claim;
}

inline std::vector<std::string> bundle_options(const Claim& claim) {
  return {"--bundle", claim.path, "--bundle-format", claim.format, "--bundle-digest", claim.bundle_digest,
          "--artifact-digest", claim.artifact_digest, "--bundle-size", claim.size};
}

inline std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The reply object of a run that printed one JSON line, or null.
inline json::Value reply_of(const testing_support::ProgramRun& run) {
  auto parsed = json::parse_json(run.out);
  return parsed ? std::move(*parsed) : json::Value();
}

inline std::string text_member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.is_object() ? object.get(name) : nullptr;
  return member != nullptr && member->is_string() ? member->as_string() : std::string("<absent>");
}

struct Plan {
  json::Value plan;
  std::string digest;
  std::string file;  // the plan written where apply-operation reads it
};

inline std::vector<std::string> plan_arguments(const std::string& target, const std::string& operation,
                                               const std::vector<std::string>& extra,
                                               const std::string& expires = "2099-01-01T00:00:00.000Z",
                                               const std::string& operation_id = kOperationId) {
  return with({"plan-operation", "--target", target, "--json", "--operation", operation, "--provider-release-digest",
               kRelease, "--operation-id", operation_id, "--expires-at", expires},
              extra);
}

// Plans through the program and writes the plan object to plan_file.
inline Plan plan_operation(const std::vector<std::string>& arguments, const std::string& plan_file) {
  const auto run = testing_support::run_program(arguments);
  EXPECT_EQ(run.status, 0) << run.err;
  const json::Value reply = reply_of(run);
  Plan plan;
  if (!reply.is_object() || reply.get("plan") == nullptr) {
    ADD_FAILURE() << "no plan in " << run.out << run.err;
    return plan;
  }
  plan.plan = *reply.get("plan");
  plan.digest = text_member(reply, "plan_digest");
  plan.file = plan_file;
  std::ofstream(plan_file, std::ios::binary) << json::to_compact_json(plan.plan);
  return plan;
}

inline std::vector<std::string> apply_arguments(const std::string& target, const Plan& plan,
                                                const std::vector<std::string>& extra = {}) {
  return with({"apply-operation", "--target", target, "--json", "--plan", plan.file, "--plan-digest", plan.digest,
               "--provider-release-digest", kRelease},
              extra);
}

inline std::vector<std::string> recover_arguments(const std::string& target) {
  return {"recover-operation", "--target", target, "--json"};
}

// Every entry below root but the state directory: its kind, permission bits
// and bytes (or link target, or file type of a FIFO, socket or device).
inline std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: fs::relative would resolve a link to what it points at.
    const std::string relative = it->path().lexically_relative(root).string();
    if (relative == kStateDir) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream entry;
    entry << std::oct << (st.st_mode & 07777) << " ";
    if (it->is_symlink()) {
      entry << "link " << fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entry << "dir";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      entry << "file " << std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      // Opening a FIFO to read it would wait for a writer.
      entry << "special " << std::oct << (st.st_mode & S_IFMT);
    }
    tree[relative] = entry.str();
  }
  return tree;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> list_names(const std::string& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// True when some other process holds the lock on `lock_file`: a take of
// our own, which closing the descriptor gives up again, fails.
inline bool lock_held_elsewhere(const std::string& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Holds a lock file from another process with util-linux flock until the
// returned cleanup runs. With -o the lock lives only in flock itself. The
// holder runs in a process group of its own and the cleanup ends the whole
// group: a `sleep` left behind would keep the test's output open for a
// minute, and the test runner waits for that.
inline std::function<void()> hold_lock_elsewhere(const std::string& lock_file) {
  std::vector<std::string> words = {"flock", "-x", "-o", lock_file, "sleep", "60"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "flock", nullptr, &attributes, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attributes);
  for (int i = 0; i < 500 && !lock_held_elsewhere(lock_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return [pid, lock_file] {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // flock's own child may be killed before it closed its copy of the lock,
    // and it ends a moment after flock: wait until the lock is free again.
    for (int i = 0; i < 500 && lock_held_elsewhere(lock_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

}  // namespace vss::apply_testing
