#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/staged_write.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(WriteStaged, ContentAndFinalMode) {
  TempDir dir;
  UmaskGuard umask_guard(027);
  testing::write_file(dir / "exec", "old", 0755);
  testing::write_file(dir / "setid", "old", 04750);
  testing::write_file(dir / "link-target", "target bytes", 0700);
  testing::make_link("link-target", dir / "via-link");
  testing::make_fifo(dir / "fifo-dest");
  struct Case {
    std::string name;
    int mode;
  };
  const std::vector<Case> cases = {
      {"fresh", 0640},              // 0666 less the umask
      {"deep/er/chain/file", 0640}, // parents created
      {"exec", 0755},
      {"setid", 04750},
      {"via-link", 0700},           // the link is replaced, with its former target's mode
      {"fifo-dest", 0640},          // its mode looked up; never opened
  };
  for (const Case& c : cases) {
    const std::string bytes = "new content of " + c.name;
    ASSERT_TRUE(write_staged(dir / c.name, bytes)) << c.name;
    EXPECT_EQ(testing::read_file(dir / c.name), bytes) << c.name;
    EXPECT_EQ(testing::mode_of(dir / c.name), c.mode) << c.name;
    struct stat st{};
    ASSERT_EQ(::lstat((dir / c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
  }
  EXPECT_EQ(testing::read_file(dir / "link-target"), "target bytes");
  EXPECT_EQ(testing::mode_of(dir / "link-target"), 0700);
}

TEST(WriteStaged, WhateverSitsAtTheStagingNameIsReplacedNeverFollowed) {
  TempDir dir;
  TempDir elsewhere;
  testing::write_file(elsewhere / "victim", "victim", 0644);
  testing::write_file(dir / ".leftover.staging", "half-written junk that is longer", 0600);
  testing::make_link(elsewhere / "victim", dir / ".linked.staging");
  testing::make_link(elsewhere / "absent", dir / ".dangling.staging");
  testing::make_fifo(dir / ".fifo.staging");
  for (const std::string name : {"leftover", "linked", "dangling", "fifo"}) {
    // A blocking open of the FIFO would hang here; the test has a deadline.
    ASSERT_TRUE(write_staged(dir / name, "fresh " + name)) << name;
    EXPECT_EQ(testing::read_file(dir / name), "fresh " + name) << name;
    EXPECT_FALSE(testing::exists(dir / ("." + name + ".staging"))) << name;
  }
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "victim");
  EXPECT_FALSE(testing::exists(elsewhere / "absent"));
}

TEST(WriteStaged, RefusalsLeaveTheDestinationUntouched) {
  TempDir dir;
  testing::write_file(dir / "file", "keep", 0644);
  struct Case {
    std::string destination;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/", "/ has no parent directory"},
      {dir / "sub/..", dir / "sub/.. has no usable file name"},
      {dir / "bad\xff", dir / "bad\xEF\xBF\xBD has no usable file name"},
      {dir / "file/inner", "cannot create " + (dir / "file")},
  };
  for (const Case& c : cases) {
    auto written = write_staged(c.destination, "x");
    ASSERT_FALSE(written) << c.destination;
    EXPECT_EQ(written.error().message, c.message);
    EXPECT_EQ(written.error().kind, RuntimeErrorKind::state_unavailable);
  }
  EXPECT_EQ(testing::read_file(dir / "file"), "keep");
}

TEST(WriteStaged, FailedStepsRemoveTheStagingFile) {
  TempDir dir;
  const std::string destination = dir / "record.json";
  const std::string staging = dir / ".record.json.staging";
  testing::write_file(destination, "before", 0600);
  struct Case {
    os::Call call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {os::Call::open, "cannot stage " + staging},  // the parent handle
      {os::Call::write, "cannot stage " + staging},
      {os::Call::fchmod, "cannot preserve the mode of " + destination},
      {os::Call::fsync, "cannot stage " + staging},
      {os::Call::rename, "cannot promote " + staging + " to " + destination},
  };
  for (const Case& c : cases) {
    os::ScopedFault fault({.call = c.call, .nth = 1, .error = EIO});
    auto written = write_staged(destination, "after");
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error().message, c.message);
    ASSERT_TRUE(written.error().source);
    EXPECT_EQ(written.error().source->os_error, EIO);
    EXPECT_EQ(testing::read_file(destination), "before") << c.message;
    EXPECT_FALSE(testing::exists(staging)) << c.message;
  }
}

// How many fsync-group calls fn makes: a fault aimed at the Nth such call
// fires only when a run makes at least N of them.
template <typename Fn>
std::uint64_t fsync_calls_of(Fn fn) {
  std::uint64_t count = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    os::arm_fault({.call = os::Call::fsync, .nth = nth, .error = EIO});
    fn();
    const bool fired = !os::fault_pending();
    os::disarm_fault();
    if (!fired) return count;
    count = nth;
  }
}

TEST(PendingDirectorySyncs, ManyDirectoriesCommitTheirFileSystemOnce) {
  TempDir dir;
  struct Case {
    std::size_t directories;
    std::uint64_t syncs;
  };
  const std::vector<Case> cases = {{1, 1}, {8, 8}, {9, 1}, {200, 1}};
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < c.directories; ++i) {
      names.push_back(dir / ("case" + std::to_string(c.directories) + "-" + std::to_string(i)));
      testing::make_dir(names.back());
    }
    auto sync_them = [&] {
      PendingDirectorySyncs pending;
      for (const std::string& name : names) pending.add(name);
      pending.add(names.front());  // added twice, synced once
      pending.sync_all();
    };
    EXPECT_EQ(fsync_calls_of(sync_them), c.syncs) << c.directories << " directories";

    if (c.directories > 8) {
      // A commit that fails falls back to syncing each directory: one more
      // open and one more sync per directory than the clean run.
      const std::uint64_t before_clean = os::layer_call_count();
      sync_them();
      const std::uint64_t clean = os::layer_call_count() - before_clean;
      os::arm_fault({.call = os::Call::fsync, .nth = 1, .error = EIO});
      const std::uint64_t before_failed = os::layer_call_count();
      sync_them();
      const std::uint64_t failed = os::layer_call_count() - before_failed;
      EXPECT_FALSE(os::fault_pending());
      os::disarm_fault();
      EXPECT_EQ(failed - clean, 2 * c.directories) << c.directories << " directories";
    }
  }
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Staged files stay under their staging names, with their final modes, until
// the commit; then every one is in place and only those staged with a digest
// are known, by the stamp they have in place.
TEST(StagedWriteBatch, NothingAppearsBeforeTheCommitAndEverythingAfter) {
  TempDir dir;
  UmaskGuard umask_guard(022);
  testing::write_file(dir / "keep.md", "old", 0600);
  StagedWriteBatch batch;
  ASSERT_TRUE(batch.stage(dir / "keep.md", "new", 0644, digest_bytes("new")));
  ASSERT_TRUE(batch.stage(dir / "deep/er/run.sh", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(batch.stage(dir / "fresh", "f", std::nullopt, digest_bytes("f")));
  EXPECT_EQ(testing::read_file(dir / "keep.md"), "old");
  EXPECT_FALSE(testing::exists(dir / "deep/er/run.sh"));
  EXPECT_EQ(testing::mode_of(dir / ".keep.md.staging"), 0644);
  EXPECT_EQ(testing::mode_of(dir / "deep/er/.run.sh.staging"), 0755);
  EXPECT_TRUE(batch.written().empty());

  ASSERT_TRUE(batch.commit());
  struct Want {
    std::string path;
    std::string bytes;
    int mode;
    bool known;
  };
  for (const Want& w : std::vector<Want>{{"keep.md", "new", 0644, true},
                                         {"deep/er/run.sh", "#!/bin/sh\n", 0755, false},
                                         {"fresh", "f", 0644, true}}) {
    EXPECT_EQ(testing::read_file(dir / w.path), w.bytes) << w.path;
    EXPECT_EQ(testing::mode_of(dir / w.path), w.mode) << w.path;
    const auto known = batch.written().find(dir / w.path);
    ASSERT_EQ(known != batch.written().end(), w.known) << w.path;
    if (w.known) {
      EXPECT_EQ(known->second.digest, digest_bytes(w.bytes)) << w.path;
      EXPECT_EQ(known->second.stamp, FileStamp::of(lstat_of(dir / w.path))) << w.path;
    }
  }
  for (const std::string staging : {".keep.md.staging", "deep/er/.run.sh.staging", ".fresh.staging"}) {
    EXPECT_FALSE(testing::exists(dir / staging)) << staging;
  }
}

// Whatever stops a batch, nothing is renamed before the one sync, nothing
// staged and not renamed is left, and a file lands only in the directory it
// was staged in.
TEST(StagedWriteBatch, AStoppedBatchLeavesNoStagingFile) {
  struct Case {
    std::string name;
    std::function<Status(StagedWriteBatch&, const TempDir&)> finish;
    std::string first;   // "old" or "new": a.md after the batch
    std::string second;  // b/c.md after the batch, "" when absent
    std::string message;
  };
  const std::vector<Case> cases = {
      {"destroyed uncommitted", [](StagedWriteBatch&, const TempDir&) { return Status{}; }, "old", "", ""},
      {"the sync fails",
       [](StagedWriteBatch& batch, const TempDir&) {
         os::ScopedFault fault({.call = os::Call::fsync, .nth = 1, .error = EIO});
         return batch.commit();
       },
       "old", "", "cannot stage {dir}/.a.md.staging"},
      {"the second rename fails",
       [](StagedWriteBatch& batch, const TempDir&) {
         os::ScopedFault fault({.call = os::Call::rename, .nth = 2, .error = EIO});
         return batch.commit();
       },
       "new", "", "cannot promote {dir}/b/.c.md.staging to {dir}/b/c.md"},
      {"a directory replaced after its file was staged",
       [](StagedWriteBatch& batch, const TempDir& dir) {
         std::filesystem::rename(dir / "b", dir / "moved");
         testing::make_dir(dir / "b");
         return batch.commit();
       },
       "new", "", "cannot promote {dir}/b/.c.md.staging to {dir}/b/c.md"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_file(dir / "a.md", "old");
    {
      StagedWriteBatch batch;
      ASSERT_TRUE(batch.stage(dir / "a.md", "new", 0644)) << c.name;
      ASSERT_TRUE(batch.stage(dir / "b/c.md", "new", 0644)) << c.name;
      auto finished = c.finish(batch, dir);
      std::string want = c.message;
      if (const auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
      if (const auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
      if (want.empty()) {
        EXPECT_TRUE(finished) << c.name;
      } else {
        ASSERT_FALSE(finished) << c.name;
        EXPECT_TRUE(finished.error().message.starts_with(want)) << c.name << ": " << finished.error().message;
      }
    }
    EXPECT_EQ(testing::read_file(dir / "a.md"), c.first) << c.name;
    EXPECT_FALSE(testing::exists(dir / "b/c.md")) << c.name;
    EXPECT_FALSE(testing::exists(dir / ".a.md.staging")) << c.name;
    EXPECT_FALSE(testing::exists(dir / "b/.c.md.staging")) << c.name;
  }
}

// The one sync of each file system serves only where the kernel reports a
// failed write from it; elsewhere each file is synced as it is staged. Either
// way every sync of a file comes before the first rename, and the
// directories are synced after the last. Each entry is what was on disk at a
// sync: the step that made it, the staging files and the destinations that
// hold their new bytes.
TEST(StagedWriteBatch, SyncsOnceOnlyWhereTheKernelReportsWritebackErrors) {
  struct Case {
    std::string release;
    std::vector<std::string> syncs;
  };
  const std::vector<Case> cases = {
      {"5.8.0-63-generic",
       {"commit: staged .a.md b/.c.md b/.d.md; placed", "commit: staged; placed a.md b/c.md b/d.md",
        "commit: staged; placed a.md b/c.md b/d.md"}},
      {"5.7.19",
       {"stage a.md: staged .a.md; placed", "stage b/c.md: staged .a.md b/.c.md; placed",
        "stage b/d.md: staged .a.md b/.c.md b/.d.md; placed", "commit: staged; placed a.md b/c.md b/d.md",
        "commit: staged; placed a.md b/c.md b/d.md"}},
  };
  struct File {
    std::string path, staging;
  };
  const std::vector<File> files = {{"a.md", ".a.md"}, {"b/c.md", "b/.c.md"}, {"b/d.md", "b/.d.md"}};
  // Whatever the case leaves armed or overridden is put back.
  struct Restore {
    ~Restore() {
      os::disarm_fault();
      os::override_kernel_release(std::nullopt);
    }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    TempDir dir;
    testing::write_file(dir / "a.md", "old");
    testing::make_dir(dir / "b");
    os::override_kernel_release(c.release);
    std::string step;
    std::vector<std::string> seen;
    const auto snapshot = [&] {
      std::string staged;
      std::string placed;
      for (const File& file : files) {
        const std::string bytes = "new " + file.path;
        if (testing::exists(dir / (file.staging + ".staging"))) {
          EXPECT_EQ(testing::read_file(dir / (file.staging + ".staging")), bytes) << "synced before it was written";
          staged += " " + file.staging;
        }
        if (testing::read_file(dir / file.path) == bytes) placed += " " + file.path;
      }
      seen.push_back(step + ": staged" + staged + "; placed" + placed);
    };
    std::function<void()> record;
    record = [&] {
      snapshot();
      os::arm_fault({.call = os::Call::fsync, .action = os::FaultAction::run_hook, .hook = record});
    };
    os::arm_fault({.call = os::Call::fsync, .action = os::FaultAction::run_hook, .hook = record});
    {
      StagedWriteBatch batch;
      for (const File& file : files) {
        step = "stage " + file.path;
        ASSERT_TRUE(batch.stage(dir / file.path, "new " + file.path, 0644));
      }
      step = "commit";
      ASSERT_TRUE(batch.commit());
    }
    os::disarm_fault();
    EXPECT_EQ(seen, c.syncs);
    for (const File& file : files) EXPECT_EQ(testing::read_file(dir / file.path), "new " + file.path);
  }

  // Synced one by one, a failed sync refuses that file at once and leaves
  // nothing staged once the batch is dropped.
  TempDir dir;
  testing::write_file(dir / "a.md", "old");
  testing::make_dir(dir / "b");
  os::override_kernel_release("4.19.0-25-amd64");
  {
    StagedWriteBatch batch;
    ASSERT_TRUE(batch.stage(dir / "a.md", "new", 0644));
    os::ScopedFault fault({.call = os::Call::fsync, .nth = 1, .error = EIO});
    auto refused = batch.stage(dir / "b/c.md", "new", 0644);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("cannot stage " + dir / "b/.c.md.staging", 0), 0u)
        << refused.error().message;
    EXPECT_FALSE(testing::exists(dir / "b/.c.md.staging"));
  }
  EXPECT_EQ(testing::read_file(dir / "a.md"), "old");
  EXPECT_FALSE(testing::exists(dir / ".a.md.staging"));
}

// Beneath a handle the file lands in the directory the handle holds, even
// after that directory was renamed; a name that is not one plain component
// is refused before anything is written.
TEST(WriteStagedAt, WritesIntoTheHeldDirectoryWhereverItIsNow) {
  TempDir dir;
  testing::make_dir(dir / "slot");
  auto handle = os::open_directory(os::kWorkingDirectory, dir / "slot", os::DirectoryHandle::readable, os::Follow::no);
  ASSERT_TRUE(handle);
  std::filesystem::rename(dir / "slot", dir / "moved");
  ASSERT_TRUE(write_staged_at(handle->get(), "HELD", "reason", dir / "slot/HELD"));
  EXPECT_EQ(testing::read_file(dir / "moved/HELD"), "reason");
  EXPECT_FALSE(testing::exists(dir / "moved/.HELD.staging"));
  for (const std::string name : {"", ".", "..", "a/b"}) {
    auto refused = write_staged_at(handle->get(), name, "x", dir / "shown");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, dir / "shown" + " has no usable file name");
  }
}

TEST(RemoveFileSynced, RemovesOrReturnsTheErrno) {
  TempDir dir;
  testing::write_file(dir / "f", "");
  EXPECT_TRUE(remove_file_synced(dir / "f"));
  EXPECT_FALSE(testing::exists(dir / "f"));
  auto again = remove_file_synced(dir / "f");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ENOENT);
  fsync_directory(dir / "missing");  // silently nothing
}

TEST(PathText, SplitsJoinsAndShows) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a", "b"},   {"/a/b/", "/a", "b"}, {"/a", "/", "a"},     {"/", std::nullopt, std::nullopt},
      {"a", ".", "a"},       {"/a/..", "/a", std::nullopt},              {"/a/.", "/a", std::nullopt},
      {"//a//b", "//a", "b"}, {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  // One replacement per maximal invalid prefix, as the usual lossy decoders do.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xc3\xa9"), "\xc3\xa9");
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));
  EXPECT_TRUE(text::is_valid_utf8("\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace vss
