/*
 * Tests how a store directory is held: creating and validating records.lock, taking its flock and
 * registering the held store under a numeric key. The tests also check the guard that later finds
 * replaced or altered files, and the check of the metadata directory's contents. Each test builds
 * directories in a TempDir and calls testing::hold or open_held_store. It then checks the result
 * and its error's message, kind and OS source. Most failing cases finish by holding the directory
 * again, which shows that a refusal leaves no registration or lock behind. The fault tests arm
 * os::ScopedFault so that a chosen system call fails.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/locks.hpp"
#include "setup_core/store/held_store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::store {
namespace {

using testing::TempDir;

// ASSERT_FALSE ends only this helper on failure, so callers keep running; without it, the error
// access below would read from a successful result.
void expect_identity_error(const Result<HeldStoreRef>& opened, const std::string& label) {
  ASSERT_FALSE(opened) << label;
  EXPECT_EQ(opened.error().message, kStoreIdentityMessage) << label;
  EXPECT_EQ(opened.error().kind, RuntimeErrorKind::recovery_required) << label;
}

// A writer creates records.lock with mode 0600 and no content when it is missing.
TEST(HeldStore, WriterCreatesAnEmptyPrivateLockAndKeysAreNeverReused) {
  TempDir dir;
  testing::make_dir(dir / "forward");
  auto first = testing::hold(dir.path(), "forward", true);
  ASSERT_TRUE(first) << first.error().message;
  struct stat st{};
  ASSERT_EQ(::stat((dir / "forward/records.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // The key is a decimal number without a leading zero; it names the store in VFS paths such as
  // key + "/records.sqlite3".
  const std::string key = (*first)->key();
  ASSERT_FALSE(key.empty());
  EXPECT_NE(key.front(), '0');
  EXPECT_EQ(key.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ((*first)->vfs_path(kRecordsDatabase), key + "/records.sqlite3");
  // While held, the key maps back to the same held store object.
  EXPECT_EQ(find_held_store(key), *first);
  // The held parent descriptor is close-on-exec and is not one of the three standard streams.
  EXPECT_GE(::fcntl((*first)->parent_fd(), F_GETFD) & FD_CLOEXEC, 1);
  EXPECT_GE((*first)->parent_fd(), 3);

  // Dropping the last reference unregisters the key.
  first->reset();
  EXPECT_EQ(find_held_store(key), nullptr);
  auto second = testing::hold(dir.path(), "forward", false);
  ASSERT_TRUE(second) << second.error().message;
  // Keys keep rising after release, so a new hold never gets a key that was released.
  EXPECT_GT(std::stoull((*second)->key()), std::stoull(key));
}

TEST(HeldStore, AWriterSyncsTheHeldDirectoryAndAReaderWritesNothing) {
  TempDir dir;
  testing::make_dir(dir / "forward");
  testing::write_file(dir / "forward/records.lock", "", 0600);
  for (bool writable : {false, true}) {
    // Each loop pass arms its own fault, so the writer's pass meets a fresh failing first fsync.
    os::ScopedFault fault(os::FaultPlan{.call = os::Call::fsync, .nth = 1, .error = EIO});
    auto opened = testing::hold(dir.path(), "forward", writable);
    if (!writable) {
      EXPECT_TRUE(opened);
      // A reader never syncs, so its fault is still pending when the hold returns.
      EXPECT_TRUE(os::fault_pending());
      continue;
    }
    // A writer's failed directory sync is reported as an identity error whose source keeps EIO.
    expect_identity_error(opened, "failed directory sync");
    ASSERT_TRUE(opened.error().source);
    EXPECT_EQ(opened.error().source->os_error, EIO);
  }
  // After the fault scope ends, nothing is left registered from the failed sync, and the writer
  // holds normally.
  EXPECT_TRUE(testing::hold(dir.path(), "forward", true));
}

// A store is recognised by its directory, not by the path string: a symbolic link and a "./" path
// reach the same directory and are refused.
TEST(HeldStore, OneOpenPerDirectoryInAProcessWhateverThePath) {
  TempDir dir;
  testing::make_dir(dir / "state");
  testing::make_dir(dir / "state/forward");
  testing::make_link("state", dir / "alias");
  auto first = testing::hold(dir / "state", "forward", true);
  ASSERT_TRUE(first) << first.error().message;
  for (bool writable : {true, false}) {
    for (const std::string& parent : {dir / "state", dir / "alias", dir.path() + "/./state"}) {
      auto again = testing::hold(parent, "forward", writable);
      ASSERT_FALSE(again) << parent;
      EXPECT_EQ(again.error().message, kStoreAlreadyOpenMessage) << parent;
      EXPECT_EQ(again.error().kind, RuntimeErrorKind::lock_unavailable);
    }
  }
  first->reset();
  // Once released, the directory opens again through the alias.
  EXPECT_TRUE(testing::hold(dir / "alias", "forward", false));
}

TEST(HeldStore, LockHeldElsewhereIsRefusedAtOnce) {
  struct Case {
    bool other_exclusive;
    bool writable;
    bool opens;
  };
  // Exclusive blocks both modes, shared blocks only a writer, and two shared holders coexist, so a
  // writer takes an exclusive lock and a reader a shared one.
  const std::vector<Case> cases = {
      {true, true, false}, {true, false, false}, {false, true, false}, {false, false, true}};
  for (const Case& c : cases) {
    const std::string label = std::string(c.other_exclusive ? "exclusive" : "shared") + " held, open " +
                              (c.writable ? "writer" : "reader");
    TempDir dir;
    testing::make_dir(dir / "forward");
    testing::write_file(dir / "forward/records.lock", "", 0600);
    // Another open file description stands for another process: flock
    // conflicts between descriptions, not between processes.
    auto other = os::open_at(os::kWorkingDirectory, dir / "forward/records.lock", O_RDONLY);
    ASSERT_TRUE(other);
    ASSERT_TRUE(c.other_exclusive ? os::lock_exclusive_nonblocking(other->get())
                                  : os::lock_shared_nonblocking(other->get()));
    const auto started = std::chrono::steady_clock::now();
    auto opened = testing::hold(dir.path(), "forward", c.writable);
    // The lock is tried without blocking, so a conflict returns at once instead of waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << label;
    if (c.opens) {
      EXPECT_TRUE(opened) << label;
      continue;
    }
    ASSERT_FALSE(opened) << label;
    EXPECT_EQ(opened.error().message, kStoreHeldElsewhereMessage) << label;
    EXPECT_EQ(opened.error().kind, RuntimeErrorKind::lock_unavailable) << label;
    ASSERT_TRUE(opened.error().source) << label;
    // The source is flock's non-blocking refusal.
    EXPECT_EQ(opened.error().source->os_error, EWOULDBLOCK) << label;
    // The refusal released the registration: once the other holder goes, it opens.
    other->reset();
    EXPECT_TRUE(testing::hold(dir.path(), "forward", c.writable)) << label;
  }
}

TEST(HeldStore, RefusesALockFileThatIsNotAnEmptySingleLinkRegularFile) {
  struct Case {
    std::string label;
    bool writable;
    std::function<void(const TempDir&)> plant;
  };
  // Each case plants one fault in the lock file. A reader is used where the lock file is missing
  // or not a regular file, and a writer where it exists as a file.
  const std::vector<Case> cases = {
      {"reader without records.lock", false, [](const TempDir&) {}},
      {"records.lock with content", true,
       [](const TempDir& d) { testing::write_file(d / "forward/records.lock", "x", 0600); }},
      {"records.lock with a second link", true,
       [](const TempDir& d) {
         testing::write_file(d / "forward/records.lock", "", 0600);
         ASSERT_EQ(::link((d / "forward/records.lock").c_str(), (d / "other").c_str()), 0);
       }},
      {"records.lock a symbolic link", true,
       [](const TempDir& d) {
         testing::write_file(d / "other", "", 0600);
         // A symbolic link at records.lock is refused, not followed.
         testing::make_link(d / "other", d / "forward/records.lock");
       }},
      {"records.lock a directory", false, [](const TempDir& d) { testing::make_dir(d / "forward/records.lock"); }},
      {"records.lock a fifo", false, [](const TempDir& d) { testing::make_fifo(d / "forward/records.lock"); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::make_dir(dir / "forward");
    c.plant(dir);
    expect_identity_error(testing::hold(dir.path(), "forward", c.writable), c.label);
    // Nothing stays registered: a sound lock file opens at once.
    ASSERT_EQ(::remove((dir / "forward/records.lock").c_str()) == 0 || errno == ENOENT, true) << c.label;
    EXPECT_TRUE(testing::hold(dir.path(), "forward", true)) << c.label;
  }
}

TEST(HeldStore, RefusesANameThatIsNotOneLeaf) {
  TempDir dir;
  testing::make_dir(dir / "forward");
  os::UniqueFd parent = testing::open_dir(dir.path());
  // open_held_store takes the child handle by move, so each name gets a new handle.
  for (const std::string name : {"a/b", "a:b", "a\\b"}) {
    auto child = os::open_directory(parent.get(), "forward", os::DirectoryHandle::path_only);
    ASSERT_TRUE(child);
    // A name holding "/", ":" or "\\" is refused before anything is held.
    expect_identity_error(open_held_store(parent.get(), name, std::move(*child), true), name);
  }
}

// Each case changes one thing under an open store that has a database;
// the next guard must refuse, and so must SQLite's next look at the file.
TEST(HeldStore, GuardRefusesEveryReplacedOrAlteredHeldObject) {
  struct Case {
    std::string label;
    std::function<void(const TempDir&)> change;
  };
  // Each case acts directly on the files, outside the held store's handles.
  const std::vector<Case> cases = {
      {"held directory renamed away and replaced",
       [](const TempDir& d) {
         ASSERT_EQ(::rename((d / "p/.kelvo-software").c_str(), (d / "moved").c_str()), 0);
         testing::make_dir(d / "p/.kelvo-software");
       }},
      {"held directory renamed away",
       [](const TempDir& d) { ASSERT_EQ(::rename((d / "p/.kelvo-software").c_str(), (d / "moved").c_str()), 0); }},
      {"records.lock replaced",
       [](const TempDir& d) {
         ASSERT_EQ(::unlink((d / "p/.kelvo-software/records.lock").c_str()), 0);
         testing::write_file(d / "p/.kelvo-software/records.lock", "", 0600);
       }},
      {"records.lock written to",
       [](const TempDir& d) { testing::write_file(d / "p/.kelvo-software/records.lock", "x", 0600); }},
      {"database swapped for a copy",
       [](const TempDir& d) {
         testing::write_file(d / "copy", testing::read_file(d / "p/.kelvo-software/records.sqlite3"), 0600);
         ASSERT_EQ(::rename((d / "copy").c_str(), (d / "p/.kelvo-software/records.sqlite3").c_str()), 0);
       }},
      {"database hard-linked",
       [](const TempDir& d) {
         ASSERT_EQ(::link((d / "p/.kelvo-software/records.sqlite3").c_str(), (d / "link").c_str()), 0);
       }},
      {"database grown past 256 MiB",
       [](const TempDir& d) { testing::resize_file(d / "p/.kelvo-software/records.sqlite3", kStoreFileLimit + 1); }},
      {"database removed",
       [](const TempDir& d) { ASSERT_EQ(::unlink((d / "p/.kelvo-software/records.sqlite3").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::make_dir(dir / "p");
    testing::make_dir(dir / "p/.kelvo-software");
    auto open = testing::open_store(dir / "p", ".kelvo-software", true);
    ASSERT_TRUE(open) << c.label;
    ASSERT_TRUE(testing::query(open->connection.get(), "CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"))
        << c.label;
    // The guard passes first, so any refusal afterwards comes from the change alone.
    auto before = verify_store_guard(*open->store);
    ASSERT_TRUE(before) << c.label << ": " << before.error().message;

    c.change(dir);
    auto after = verify_store_guard(*open->store);
    ASSERT_FALSE(after) << c.label;
    EXPECT_EQ(after.error().message, kStoreIdentityMessage) << c.label;
    EXPECT_EQ(after.error().kind, RuntimeErrorKind::recovery_required) << c.label;
    // The connection's next write is refused as well.
    EXPECT_FALSE(testing::query(open->connection.get(), "INSERT INTO t VALUES (2);")) << c.label;
  }
}

// check_metadata_dir accepts a missing or empty directory and the four named regular files. A
// write-ahead log, a subdirectory, a second link, a symbolic link, or a file where the directory
// belongs all make it fail.
TEST(HeldStore, MetadataDirectoryHoldsOnlyItsFourFiles) {
  struct Case {
    std::string label;
    std::function<void(const TempDir&)> plant;
    bool passes;
  };
  // The case lambdas capture m by reference; they run only inside this test, while m is alive.
  const std::string m = "p/.kelvo-software";
  const std::vector<Case> cases = {
      {"absent", [](const TempDir&) {}, true},
      {"empty", [&](const TempDir& d) { testing::make_dir(d / m); }, true},
      {"all four files",
       [&](const TempDir& d) {
         testing::make_dir(d / m);
         for (const char* n : {"target.lock", "records.lock", "records.sqlite3", "records.sqlite3-journal"}) {
           testing::write_file(d / (m + "/" + n), "", 0600);
         }
       },
       true},
      {"leftover write-ahead log",
       [&](const TempDir& d) {
         testing::make_dir(d / m);
         testing::write_file(d / (m + "/records.sqlite3-wal"), "", 0600);
       },
       false},
      {"subdirectory",
       [&](const TempDir& d) {
         testing::make_dir(d / m);
         testing::make_dir(d / (m + "/records.sqlite3"));
       },
       false},
      {"database with two links",
       [&](const TempDir& d) {
         testing::make_dir(d / m);
         testing::write_file(d / (m + "/records.sqlite3"), "", 0600);
         ASSERT_EQ(::link((d / (m + "/records.sqlite3")).c_str(), (d / "x").c_str()), 0);
       },
       false},
      {"database a symbolic link",
       [&](const TempDir& d) {
         testing::make_dir(d / m);
         testing::write_file(d / "x", "", 0600);
         testing::make_link(d / "x", d / (m + "/records.sqlite3"));
       },
       false},
      {"metadata directory a symbolic link",
       [&](const TempDir& d) {
         testing::make_dir(d / "elsewhere");
         testing::make_link(d / "elsewhere", d / m);
       },
       false},
      {"metadata directory a file", [&](const TempDir& d) { testing::write_file(d / m, "", 0600); }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::make_dir(dir / "p");
    c.plant(dir);
    os::UniqueFd prefix = testing::open_dir(dir / "p");
    // The check is given the prefix's descriptor and looks at .kelvo-software beneath it.
    auto checked = check_metadata_dir(prefix.get());
    if (c.passes) {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.label;
    // A link or a file where the directory belongs is met as "Not a
    // directory" and said so; anything else is the store's inconsistency.
    const bool not_a_directory = checked.error().message ==
                                 std::string(kSoftwareSystemCallMessage) +
                                     "Not a directory (os error 20); recorded objects were preserved";
    EXPECT_TRUE(checked.error().message == kSoftwareStoreMessage || not_a_directory)
        << c.label << ": " << checked.error().message;
    // Both refusals are recovery_required, whichever message they carry.
    EXPECT_EQ(checked.error().kind, RuntimeErrorKind::recovery_required) << c.label;
  }
}

}  // namespace
}  // namespace vss::store
