/*
 * Tests the prefix writer lock, which creates the `.kelvo-software` metadata directory under an
 * existing prefix and takes an exclusive hold on its `target.lock`. `open_software_metadata_dir`
 * returns the lock, `recheck_locked_prefix` checks it still matches the prefix path, and
 * `release_prefix_writer_lock` consumes it so the lock can be taken again. Refusals cover a
 * foreign file, a link or file in place of the directory, and an absent prefix, and each leaves no
 * lock file behind. A forked holder running the util-linux `flock` command shows that a lock held
 * elsewhere is refused at once.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "setup_core/software/store/prefix_writer_lock.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/software_store_error.hpp"
#include "support/status_text.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;

using testing::kStoreError;

using testing::text;

// Sets the process umask for one scope and restores the previous mask on destruction, so a strict
// mask does not reach later tests.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PrefixWriterLock, CreatesTheMetadataDirectoryAndTakesTheLock) {
  // With umask 077, a plain 0777 directory would get 0700, so the expected 0755 shows the modes
  // are not left to the umask.
  const UmaskScope strict(077);
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  testing::make_dir(prefix);
  auto lock = open_software_metadata_dir(prefix);
  ASSERT_EQ(text(lock), "ok");
  EXPECT_EQ(testing::mode_of(prefix + "/.kelvo-software"), 0755);
  EXPECT_EQ(testing::mode_of(prefix + "/.kelvo-software/target.lock"), 0600);
  EXPECT_EQ(lock->prefix, prefix);
  EXPECT_EQ(lock->lock.path(), prefix + "/.kelvo-software/target.lock");
  EXPECT_TRUE(recheck_locked_prefix(*lock));

  // A second hold in this process is refused; after the release it is free.
  auto second = open_software_metadata_dir(prefix);
  EXPECT_EQ(text(second), "this process already holds " + prefix + "/.kelvo-software/target.lock");
  // The lock is moved into the release, so the lock object is not used again; a fresh open then
  // succeeds.
  release_prefix_writer_lock(std::move(*lock));
  auto again = open_software_metadata_dir(prefix);
  EXPECT_EQ(text(again), "ok");
}

// Refusals leave the prefix as they found it; no lock file is made when the
// refusal comes before the lock.
TEST(PrefixWriterLock, RefusesWhatIsNotItsOwn) {
  struct Case {
    std::string label;
    std::function<void(const std::string& prefix)> layout;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"foreign file in the metadata directory",
       [](const std::string& p) { testing::write_file(p + "/.kelvo-software/records.sqlite3-wal", "x"); }, kStoreError},
      {"metadata directory is a link",
       [](const std::string& p) {
         testing::make_dir(p + "/../elsewhere");
         testing::make_link(p + "/../elsewhere", p + "/.kelvo-software");
       },
       "a system call on the software prefix failed: Not a directory (os error 20); recorded objects were preserved"},
      {"metadata name is a file", [](const std::string& p) { testing::write_file(p + "/.kelvo-software", "x"); },
       "a system call on the software prefix failed: Not a directory (os error 20); recorded objects were preserved"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string prefix = tmp / "prefix";
    testing::make_dir(prefix);
    c.layout(prefix);
    auto lock = open_software_metadata_dir(prefix);
    EXPECT_EQ(text(lock), c.error) << c.label;
    EXPECT_FALSE(testing::exists(prefix + "/.kelvo-software/target.lock")) << c.label;
    EXPECT_FALSE(testing::exists(tmp / "elsewhere/target.lock")) << c.label;
  }
  TempDir tmp;
  auto absent = open_software_metadata_dir(tmp / "absent");
  // An absent prefix is refused and is not created.
  EXPECT_EQ(text(absent), kStoreError);
  EXPECT_FALSE(testing::exists(tmp / "absent"));
}

TEST(PrefixWriterLock, RecheckFindsAMovedPrefix) {
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  testing::make_dir(prefix);
  auto lock = open_software_metadata_dir(prefix);
  ASSERT_EQ(text(lock), "ok");
  // The lock keeps the moved directory. A new directory at the old path does not match it, so the
  // recheck fails with a store error.
  std::filesystem::rename(prefix, tmp / "moved");
  testing::make_dir(prefix + "/.kelvo-software");
  auto rechecked = recheck_locked_prefix(*lock);
  ASSERT_FALSE(rechecked);
  EXPECT_EQ(rechecked.error().message, kStoreError);
}

// Another process holds target.lock (util-linux flock): the lock is refused
// at once, never waited for.
TEST(PrefixWriterLock, AnotherProcessHoldingItIsRefusedAtOnce) {
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  testing::make_dir(prefix + "/.kelvo-software");
  const std::string lock_path = prefix + "/.kelvo-software/target.lock";
  testing::write_file(lock_path, "", 0600);
  const std::string ready = tmp / "ready";
  // The child runs in its own process group, so `kill(-child)` reaches both `flock` and the
  // `sleep` that inherits the lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::execlp("flock", "flock", "-x", lock_path.c_str(), "sh", "-c", ("touch " + ready + "; exec sleep 30").c_str(),
             static_cast<char*>(nullptr));
    // `_exit` leaves the child without running the parent's exit handlers if the exec fails.
    _exit(127);
  }
  ::setpgid(child, child);
  // A loaded machine can take seconds to start the holder.
  for (int i = 0; i < 6000 && !testing::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(testing::exists(ready));
  const auto start = std::chrono::steady_clock::now();
  auto lock = open_software_metadata_dir(prefix);
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(-child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "another process holds " + lock_path);
  EXPECT_EQ(lock.error().kind, RuntimeErrorKind::lock_unavailable);
  // Under 2 s shows the attempt did not wait for the 30 s holder.
  EXPECT_LT(took, std::chrono::seconds(2));
  // The holder's group is killed at once, but the sleeping member that
  // carries the lock may end a moment after flock itself.
  auto after = open_software_metadata_dir(prefix);
  // Retries for up to 500 × 10 ms, that is 5 s.
  for (int i = 0; i < 500 && !after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = open_software_metadata_dir(prefix);
  }
  EXPECT_EQ(text(after), "ok") << "the lock stays taken after its holder ended";
}

}  // namespace
}  // namespace vss::software
