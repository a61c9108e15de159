// A staged write or a removal that must find what it expects: what stands at
// the destination before the exchange is the person's when it differs, and
// it stays there whole, even when written the instant before the swap.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Opens without O_CREAT, so it only extends a file that already exists and quietly does nothing
// otherwise.
void append(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

struct ExpectedCase {
  std::string name;
  std::function<void(const std::string& file)> before;  // the destination as the write finds it
  ExpectedContent expected;
  std::optional<os::FaultPlan> fault;  // a write or a refusal at the exchange
  bool written;                        // else refused, the destination as `before` and the fault left it
  std::string how;                     // in the refusal
};

// Each case rebuilds the destination and runs write_staged with an expected content, under an
// optional fault at the first rename. It then checks that no staging file remains. A write must
// leave "new\n"; a refusal must be `stale`, name the file and give the reason.
TEST(ExpectedWrite, WritesOnlyOverWhatItExpectsAndKeepsAnythingElseWhole) {
  const ExpectedContent captured = ExpectedContent::file(digest_bytes("captured\n"));
  TempDir dir;
  const std::string file = dir / "VEXLOR.md";
  const auto captured_file = [](const std::string& path) { testing::write_file(path, "captured\n"); };
  const std::vector<ExpectedCase> cases = {
      {"the captured bytes", captured_file, captured, std::nullopt, true, ""},
      {"an expected absence", [](const std::string&) {}, ExpectedContent::nothing(), std::nullopt, true, ""},
      {"bytes written after the capture",
       [](const std::string& path) { testing::write_file(path, "captured\ntyped\n"); }, captured, std::nullopt,
       false, "its bytes changed"},
      {"a line appended the instant before the exchange", captured_file, captured,
       os::FaultPlan{.call = os::Call::rename, .nth = 1, .action = os::FaultAction::run_hook,
                     .hook = [&file] { append(file, "typed at the swap\n"); }},
       false, "its bytes changed"},
      {"a deleted file", [](const std::string&) {}, captured, std::nullopt, false, "it was removed"},
      {"a file made where none was", captured_file, ExpectedContent::nothing(), std::nullopt, false,
       "something was put there"},
      {"a folder in its place",
       [](const std::string& path) { testing::write_file(path + "/inner.md", "folder\n"); }, captured,
       std::nullopt, false, "a directory stands there"},
      {"a file system that cannot exchange, the captured bytes", captured_file, captured,
       os::FaultPlan{.call = os::Call::rename, .nth = 1, .error = EINVAL}, true, ""},
      {"a file system that cannot exchange, bytes written after the capture",
       [](const std::string& path) { testing::write_file(path, "captured\ntyped\n"); }, captured,
       os::FaultPlan{.call = os::Call::rename, .nth = 1, .error = EINVAL}, false, "its bytes changed"},
  };
  for (const ExpectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears the folder left by the directory case as well as a plain file.
    fs::remove_all(file);
    c.before(file);
    StagedWriteOptions options;
    options.expected = c.expected;
    Status written;
    std::string standing;
    {
      // The fault is scoped to this block, so it is disarmed before the results are checked.
      std::optional<os::ScopedFault> fault;
      if (c.fault) fault.emplace(*c.fault);
      written = write_staged(file, "new\n", options);
      // An armed fault must have been consumed, which shows that each faulted case did reach the
      // exchange.
      EXPECT_FALSE(os::fault_pending());
    }
    // symlink_status keeps a directory or link from being read; `standing` stays empty in those
    // cases.
    if (fs::is_regular_file(fs::symlink_status(file))) standing = testing::read_file(file);
    // The staging file sits beside the destination as a dot, the file's name and ".staging".
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / ".VEXLOR.md.staging")));
    if (c.written) {
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(standing, "new\n");
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, RuntimeErrorKind::stale);
    EXPECT_NE(written.error().message.find(file + " was written to while this change ran (" + c.how + ")"),
              std::string::npos)
        << written.error().message;
    // A refused write must not have left its own bytes at the destination.
    EXPECT_NE(standing, "new\n");
  }
  // What the append put there is in the file, whole.
  fs::remove_all(file);
  captured_file(file);
  {
    // The hook appends at the swap itself, after any earlier comparison of bytes.
    os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .nth = 1, .action = os::FaultAction::run_hook,
                                        .hook = [&file] { append(file, "typed at the swap\n"); }});
    StagedWriteOptions options;
    options.expected = captured;
    EXPECT_FALSE(write_staged(file, "new\n", options));
  }
  EXPECT_EQ(testing::read_file(file), "captured\ntyped at the swap\n");
}

// Each of the three staged writes expects its file's original bytes, but b.md was changed
// beforehand. The commit writes a.md, refuses at b.md and leaves it as typed, and never touches
// c.md. No staging file is left behind.
TEST(ExpectedWrite, ABatchPutsBackWhatChangedAndStopsThere) {
  TempDir dir;
  testing::write_file(dir / "a.md", "a\n");
  testing::write_file(dir / "b.md", "b typed\n");
  testing::write_file(dir / "c.md", "c\n");
  StagedWriteBatch batch;
  ASSERT_TRUE(batch.stage(dir / "a.md", "A\n", std::nullopt, {}, ExpectedContent::file(digest_bytes("a\n"))));
  ASSERT_TRUE(batch.stage(dir / "b.md", "B\n", std::nullopt, {}, ExpectedContent::file(digest_bytes("b\n"))));
  ASSERT_TRUE(batch.stage(dir / "c.md", "C\n", std::nullopt, {}, ExpectedContent::file(digest_bytes("c\n"))));
  const Status committed = batch.commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().message.find("b.md was written to while this change ran"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir / "a.md"), "A\n");
  EXPECT_EQ(testing::read_file(dir / "b.md"), "b typed\n");
  EXPECT_EQ(testing::read_file(dir / "c.md"), "c\n");
  for (const char* staging : {".a.md.staging", ".b.md.staging", ".c.md.staging"}) {
    EXPECT_FALSE(fs::exists(dir / staging)) << staging;
  }
}

TEST(ExpectedRemoval, RemovesOnlyWhatItExpectsAndPutsAnythingElseBack) {
  TempDir dir;
  const std::string file = dir / "agent.md";
  // remove_expected_at works on a name within an opened directory handle. The full path is passed
  // separately, for the messages.
  auto directory = os::open_directory(os::kWorkingDirectory, dir.path(), os::DirectoryHandle::readable);
  ASSERT_TRUE(directory);
  const ExpectedContent captured = ExpectedContent::file(digest_bytes("captured\n"));

  testing::write_file(file, "captured\n");
  // The file holds exactly the captured bytes, so it is removed.
  EXPECT_TRUE(remove_expected_at(directory->get(), "agent.md", captured, file));
  EXPECT_FALSE(fs::exists(file));
  // Gone already: nothing to do.
  EXPECT_TRUE(remove_expected_at(directory->get(), "agent.md", captured, file));

  testing::write_file(file, "captured\n");
  {
    // The append lands on the file as the first rename moves it aside. The bytes no longer match,
    // so the file is put back whole, appended line included.
    os::ScopedFault fault(os::FaultPlan{.call = os::Call::rename, .nth = 1, .action = os::FaultAction::run_hook,
                                        .hook = [&file] { append(file, "typed\n"); }});
    const Status removed = remove_expected_at(directory->get(), "agent.md", captured, file);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find(file + " was written to while this change ran (its bytes changed)"),
              std::string::npos)
        << removed.error().message;
  }
  EXPECT_EQ(testing::read_file(file), "captured\ntyped\n");
  EXPECT_FALSE(fs::exists(dir / ".agent.md.staging"));

  // An editor's save makes the file again while the old one stands aside:
  // both are kept, the old one beside it under a name of its own.
  testing::write_file(file, "captured\n");
  {
    // The first hook appends, then arms a second fault for the next rename, the one that would put
    // the file back. That second hook recreates the file at its name. The moved-aside copy can
    // then no longer return there, so it is kept at the name plus ".kept".
    os::ScopedFault fault(os::FaultPlan{
        .call = os::Call::rename, .nth = 1, .action = os::FaultAction::run_hook, .hook = [&file] {
          append(file, "typed\n");
          os::arm_fault(os::FaultPlan{.call = os::Call::rename, .nth = 1, .action = os::FaultAction::run_hook,
                                      .hook = [&file] { testing::write_file(file, "saved again\n"); }});
        }});
    const Status removed = remove_expected_at(directory->get(), "agent.md", captured, file);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find("was kept at " + file + ".kept"), std::string::npos)
        << removed.error().message;
  }
  // Both versions survive: the fresh save at the name, and the appended original beside it.
  EXPECT_EQ(testing::read_file(file), "saved again\n");
  EXPECT_EQ(testing::read_file(file + ".kept"), "captured\ntyped\n");
  EXPECT_FALSE(fs::exists(dir / ".agent.md.staging"));
}

}  // namespace
}  // namespace vss
