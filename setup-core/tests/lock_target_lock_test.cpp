/*
 * Exercises acquire_target_lock, verify_prefix_writer_lock and release_target_lock on the
 * target.lock file inside a control directory. Acquisition opens or creates the file and takes the
 * lock without waiting. The process also registers the path it holds, so acquiring the same
 * directory again under any spelling is refused with a message of its own. Verification fails once
 * the file at the path is replaced or removed. After release the same directory can be acquired
 * again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "setup_core/lock/target_lock.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

// True when the close-on-exec flag is set, so the descriptor is not passed on to a program started
// by exec.
bool has_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A lock made by hand would deregister a path it never held when destroyed.
static_assert(!std::is_constructible_v<TargetLock, std::string, std::uint64_t, std::uint64_t, os::UniqueFd>);

// The spellings differ by a trailing slash, a doubled slash and "./". All of them must reach the
// registered path and be refused as already held here, not as held by another process.
TEST(TargetLock, OneHolderPerProcessWhateverTheSpelling) {
  TempDir dir;
  testing::make_dir(dir / "ctl");
  auto lock = acquire_target_lock(dir / "ctl");
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->path(), dir / "ctl/target.lock");
  EXPECT_TRUE(has_cloexec(lock->file()));
  for (const std::string& spelling :
       std::vector<std::string>{dir / "ctl", dir / "ctl/", dir.path() + "//ctl", dir.path() + "/./ctl"}) {
    auto second = acquire_target_lock(spelling);
    ASSERT_FALSE(second) << spelling;
    EXPECT_EQ(second.error().kind, RuntimeErrorKind::lock_unavailable);
    EXPECT_TRUE(second.error().message.starts_with("this process already holds ")) << second.error().message;
  }
  EXPECT_TRUE(verify_prefix_writer_lock(*lock));
  // Release drops the registration as well as the lock, so acquiring the same directory again
  // succeeds.
  release_target_lock(std::move(*lock));
  auto again = acquire_target_lock(dir / "ctl");
  EXPECT_TRUE(again) << again.error().message;
}

TEST(TargetLock, ANewLockFileIsPrivateWhateverTheUmask) {
  // Anyone who can open the file can hold the lock and stall every change.
  TempDir dir;
  testing::make_dir(dir / "ctl");
  // With the umask cleared, the requested mode reaches the file unchanged, so 0600 shows that the
  // lock asks for owner access only. The old umask is restored at once so later tests are not
  // affected.
  const mode_t saved = ::umask(0);
  auto lock = acquire_target_lock(dir / "ctl");
  ::umask(saved);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(testing::mode_of(dir / "ctl/target.lock"), 0600);
  release_target_lock(std::move(*lock));
  // An existing file keeps its mode: nothing reads it.
  ::chmod((dir / "ctl/target.lock").c_str(), 0640);
  auto again = acquire_target_lock(dir / "ctl");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(testing::mode_of(dir / "ctl/target.lock"), 0640);
}

// A directory, a symlink, a regular file with a second hard link and a FIFO are each planted at
// target.lock. The causes show that a final symlink is not followed (ELOOP), and that anything
// other than a regular file with one link is refused after opening.
TEST(TargetLock, RefusesWhatIsNotASingleLinkRegularFile) {
  TempDir dir;
  TempDir elsewhere;
  testing::write_file(elsewhere / "file", "");
  struct Case {
    std::string name;
    void (*plant)(const std::string& control, const std::string& elsewhere);
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"dir-lock", [](const std::string& c, const std::string&) { testing::make_dir(c + "/target.lock"); },
       "Is a directory (os error 21)"},
      {"link-lock",
       [](const std::string& c, const std::string& e) { testing::make_link(e + "/file", c + "/target.lock"); },
       "Too many levels of symbolic links (os error 40)"},
      {"two-links",
       [](const std::string& c, const std::string& e) {
         ASSERT_EQ(::link((e + "/file").c_str(), (c + "/target.lock").c_str()), 0);
       },
       "lock is not a regular file"},
      {"fifo-lock", [](const std::string& c, const std::string&) { testing::make_fifo(c + "/target.lock"); },
       "lock is not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string control = dir / c.name;
    testing::make_dir(control);
    c.plant(control, elsewhere.path());
    auto lock = acquire_target_lock(control);
    ASSERT_FALSE(lock) << c.name;
    // Every refusal names the lock path and is state_unavailable, which tells it apart from
    // lock_unavailable for contention.
    EXPECT_EQ(lock.error().message, "cannot open lock file " + control + "/target.lock");
    EXPECT_EQ(lock.error().kind, RuntimeErrorKind::state_unavailable);
    ASSERT_TRUE(lock.error().source) << c.name;
    EXPECT_EQ(lock.error().source->description, c.cause) << c.name;
    // The refusal left no trace in the registry: with the cause gone it succeeds.
    ASSERT_EQ(::unlink((control + "/target.lock").c_str()) == 0 || ::rmdir((control + "/target.lock").c_str()) == 0,
              true);
    EXPECT_TRUE(acquire_target_lock(control)) << c.name;
  }
  // A control directory reached through a symlink is refused too, and no lock file appears in the
  // real directory behind the link.
  testing::make_dir(dir / "real");
  testing::make_link(dir / "real", dir / "linked-control");
  auto via_link = acquire_target_lock(dir / "linked-control");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message, "cannot open lock file " + (dir / "linked-control/target.lock"));
  EXPECT_FALSE(testing::exists(dir / "real/target.lock"));
  // "/" has no parent, and the refusal gives that as its own cause.
  auto no_name = acquire_target_lock("/");
  ASSERT_FALSE(no_name);
  ASSERT_TRUE(no_name.error().source);
  EXPECT_EQ(no_name.error().source->description, "control directory has no parent");
}

TEST(TargetLock, AnotherProcessHoldingItIsRefusedAtOnce) {
  TempDir dir;
  testing::make_dir(dir / "ctl");
  const std::string lock_path = dir / "ctl/target.lock";
  testing::write_file(lock_path, "", 0644);
  // The holder is a child of this test that takes the lock itself, so once
  // waitpid has reaped it no copy of its descriptor is left anywhere: an
  // outside helper forks, and a copy of the lock could outlive the process
  // that was killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child opens read-only because flock needs no write access.
  if (holder == 0) {
    ::close(ready[0]);
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // The child waits for signals forever and holds the lock until it is killed.
    for (;;) ::pause();
  }
  // Ends the holder however this test leaves; a holder left behind would keep
  // the runner waiting on its output.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // A pid of 0 marks a holder that was already reaped, and the destructor then does nothing.
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{holder};
  ::close(ready[1]);
  char byte = 0;
  ssize_t got = -1;
  // read is retried when a signal interrupts it. End of file instead of the byte means the child
  // exited before taking the lock.
  do {
    got = ::read(ready[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  ASSERT_EQ(got, 1) << "the holder never took the lock";

  const auto started = std::chrono::steady_clock::now();
  auto lock = acquire_target_lock(dir / "ctl");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "another process holds " + lock_path);
  EXPECT_EQ(lock.error().kind, RuntimeErrorKind::lock_unavailable);
  // Taking less than a second shows the acquisition does not wait for the holder.
  EXPECT_LT(waited, std::chrono::seconds(1));

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  // The holder was reaped here, so the Reaper must not signal a pid that may since have been
  // reused.
  reaper.pid = 0;
  // Once the other process is gone the lock is free again for this one.
  auto after = acquire_target_lock(dir / "ctl");
  EXPECT_TRUE(after) << after.error().message;
}

TEST(TargetLock, VerificationNoticesAReplacedOrRemovedFile) {
  TempDir dir;
  // Renaming a new file over the path and removing the path both make a lock that verified a
  // moment before fail verification as state_unavailable.
  for (const std::string how : {"renamed-over", "deleted"}) {
    const std::string control = dir / how;
    testing::make_dir(control);
    auto lock = acquire_target_lock(control);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(verify_prefix_writer_lock(*lock));
    if (how == "renamed-over") {
      testing::write_file(control + "/other", "");
      ASSERT_EQ(::rename((control + "/other").c_str(), (control + "/target.lock").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink((control + "/target.lock").c_str()), 0);
    }
    auto verified = verify_prefix_writer_lock(*lock);
    ASSERT_FALSE(verified) << how;
    EXPECT_EQ(verified.error().message, "the prefix writer lock was replaced");
    EXPECT_EQ(verified.error().kind, RuntimeErrorKind::state_unavailable);
  }
}

}  // namespace
}  // namespace vss
