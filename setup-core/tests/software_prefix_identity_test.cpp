/*
 * Checks software_prefix_identity, the digest of a prefix's tree, against the output of a Python
 * reference script for each kind of prefix. The digest passes over the top-level store directory,
 * the control directory and kept-aside copies, and ignores modification times, while content,
 * permission bits, the prefix's own mode and such names one level down all count. Malformed inputs
 * are refused before any call into the OS layer. Other file types, links and store irregularities
 * get their own error kinds, and a prefix swapped mid-walk is refused. With a FileStampMemo, later
 * walks reread only files whose stamps moved or changed within a step of the clock; an EIO armed
 * on the next read proves that nothing was read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/os/clock.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/software/prefix/observation_error.hpp"
#include "setup_core/software/prefix/prefix_identity.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/observation_error.hpp"
#include "support/python_script.hpp"
#include "support/settled_files.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::TempDir;

// Passed as the control argument; a directory of this name is passed over at the top of the
// prefix.
constexpr const char* kControl = ".vexlor-setup-system";

// Runs the script's identity subcommand with both arguments quoted, expects exit status 0, and
// strips trailing newlines so the line compares with the digest.
std::string reference_identity(const std::string& prefix) {
  const testing::PythonAnswer answer = testing::run_python_script(
      "setup-core/tests/prefix_digest.py", "identity '" + prefix + "' '" + kControl + "'", "");
  EXPECT_EQ(answer.exit_status, 0) << prefix;
  std::string line = answer.output;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

using testing::is_observation_error;

// The FIFO is accepted here only because it sits inside the control directory; a FIFO directly in
// the prefix is refused.
void lay_out_store_and_state(const std::string& prefix) {
  testing::write_file(prefix + "/.kelvo-software/records.lock", "");
  testing::write_file(prefix + "/.kelvo-software/target.lock", "");
  testing::write_file(prefix + "/.kelvo-software/records.sqlite3", "not really a database");
  testing::write_file(prefix + "/.vexlor-setup-system/anything", "state");
  testing::make_fifo(prefix + "/.vexlor-setup-system/even-a-fifo");
}

// Lays out a version tree with a 70000-byte file, and a relative bin link to the version's
// executable beside its version and manifest files.
void lay_out_version(const std::string& prefix, const std::string& version) {
  testing::make_dir(prefix + "/bin");
  testing::write_file(prefix + "/" + version + "/vexlor", "#!/bin/sh\nexec true\n", 0755);
  testing::write_file(prefix + "/" + version + "/lib/data.bin", std::string(70000, '\x01'), 0644);
  testing::make_link("../" + version + "/vexlor", prefix + "/bin/vexlor");
  testing::write_file(prefix + "/bin/.vexlor.version", version);
  testing::write_file(prefix + "/bin/.vexlor.manifest.json", "{}");
}

TEST(PrefixIdentity, EqualsTheReferenceForEachKindOfPrefix) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> lay_out;
  };
  const std::vector<Case> cases = {
      {"absent, parent absent too", [](const std::string&) {}},
      {"absent, parent present", [](const std::string& p) { testing::make_dir(p.substr(0, p.rfind('/'))); }},
      {"empty", [](const std::string& p) { testing::make_dir(p); }},
      {"store and state only", lay_out_store_and_state},
      {"a version tree", [](const std::string& p) { lay_out_version(p, "2.1.288"); }},
      {"a version tree with store and state",
       [](const std::string& p) {
         lay_out_version(p, "2.1.296");
         lay_out_store_and_state(p);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Only the first case lacks the parent directory as well.
    const std::string prefix = std::string(c.name).starts_with("absent, parent absent")
                                   ? dir / "missing/prefix"
                                   : dir / "parent/prefix";
    c.lay_out(prefix);
    // The prefix mode is fixed at 0755 because the digest counts the prefix's own mode.
    if (testing::exists(prefix)) ::chmod(prefix.c_str(), 0755);
    auto digest = software_prefix_identity(prefix, kControl);
    ASSERT_TRUE(digest) << c.name << ": " << digest.error().message;
    EXPECT_EQ(*digest, reference_identity(prefix)) << c.name;
    if (std::string(c.name).starts_with("absent")) {
      // Measuring an absent prefix must not create it or its parent.
      EXPECT_FALSE(testing::exists(prefix)) << c.name << ": measuring must create nothing";
    }
  }
}

TEST(PrefixIdentity, AbsentEmptyAndStoreOnlyPrefixes) {
  TempDir dir;
  const std::string prefix = dir / "prefix";
  auto absent = software_prefix_identity(prefix, kControl);
  testing::make_dir(prefix);
  ::chmod(prefix.c_str(), 0755);
  auto empty = software_prefix_identity(prefix, kControl);
  lay_out_store_and_state(prefix);
  auto store_only = software_prefix_identity(prefix, kControl);
  ASSERT_TRUE(absent && empty && store_only);
  // Absent and empty digest differently, while an empty prefix equals one holding only store and
  // state.
  EXPECT_NE(*absent, *empty);
  EXPECT_EQ(*empty, *store_only) << "the store and the state directory are passed over";
}

TEST(PrefixIdentity, ChangesCountWhereTheyAreObservable) {
  TempDir dir;
  const std::string prefix = dir / "prefix";
  lay_out_version(prefix, "2.1.296");
  lay_out_store_and_state(prefix);
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changes_digest;
  };
  const std::string file = prefix + "/2.1.296/lib/data.bin";
  // The changes pile up: each case is compared with the digest after the previous one, and current
  // moves on each time.
  const std::vector<Case> cases = {
      {"modification time only", [&] {
         // UTIME_OMIT leaves the access time alone, and the modification time is set to 12345 s
         // 678 ns.
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ::utimensat(AT_FDCWD, file.c_str(), times, 0);
       }, false},
      {"inside the top-level store", [&] { testing::write_file(prefix + "/.kelvo-software/records.sqlite3-journal", "j"); }, false},
      {"inside the top-level state", [&] { testing::write_file(prefix + "/.vexlor-setup-system/more", "m"); }, false},
      {"state directory removed", [&] { std::filesystem::remove_all(prefix + "/.vexlor-setup-system"); }, false},
      {"a kept-aside copy, even holding a FIFO",
       [&] {
         testing::write_file(prefix + "/.kept-vexlor-1-2-3/2.1.296/vexlor", "edited");
         testing::make_fifo(prefix + "/.kept-vexlor-1-2-3/2.1.296/pipe");
       },
       false},
      {"a kept-aside copy deleted", [&] { std::filesystem::remove_all(prefix + "/.kept-vexlor-1-2-3"); }, false},
      {"a kept-aside name one level down", [&] { testing::make_dir(prefix + "/bin/.kept-vexlor-1-2-3"); }, true},
      {"permission bits", [&] { ::chmod(file.c_str(), 0600); }, true},
      {"content", [&] { testing::write_file(file, std::string(70000, '\x02'), 0600); }, true},
      {"a state directory one level down", [&] { testing::make_dir(prefix + "/2.1.296/.vexlor-setup-system"); }, true},
      {"a store directory one level down", [&] { testing::make_dir(prefix + "/bin/.kelvo-software"); }, true},
      {"the prefix's own mode", [&] { ::chmod(prefix.c_str(), 0700); }, true},
  };
  auto current = software_prefix_identity(prefix, kControl);
  ASSERT_TRUE(current);
  for (const Case& c : cases) {
    c.change();
    auto now = software_prefix_identity(prefix, kControl);
    ASSERT_TRUE(now) << c.name << ": " << now.error().message;
    EXPECT_EQ(*now != *current, c.changes_digest) << c.name;
    EXPECT_EQ(*now, reference_identity(prefix)) << c.name;
    current = now;
  }
}

TEST(PrefixIdentity, RefusesMalformedInputsBeforeReading) {
  TempDir dir;
  testing::make_dir(dir / "prefix");
  struct Case {
    const char* name;
    std::string prefix;
    std::string control;
  };
  // Refused shapes include an empty, relative, root or dot-ended prefix, an 8193-byte path, a byte
  // that is not UTF-8, and a control name that is empty, holds a slash or is "..".
  const std::vector<Case> cases = {
      {"empty", "", kControl},
      {"relative", "prefix", kControl},
      {"root", "/", kControl},
      {"ends in ..", dir / "prefix/..", kControl},
      {"ends in .", dir / "prefix/.", kControl},
      {"8193 bytes", "/" + std::string(8192, 'p'), kControl},
      {"not UTF-8", dir / "pre\xff", kControl},
      {"control with a slash", dir / "prefix", "a/b"},
      {"control empty", dir / "prefix", ""},
      {"control ..", dir / "prefix", ".."},
  };
  for (const Case& c : cases) {
    // The OS layer's call count is compared before and after, so that any system call, not just a
    // read, counts.
    const std::uint64_t calls = os::layer_call_count();
    auto digest = software_prefix_identity(c.prefix, c.control);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_TRUE(is_observation_error(digest.error())) << c.name;
    EXPECT_EQ(os::layer_call_count(), calls) << c.name << ": nothing may be read";
  }
}

TEST(PrefixIdentity, RefusesWhatIsNeitherAbsentNorAnOwnedDirectory) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> lay_out;
    RuntimeErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"link to a directory", [](const std::string& p) {
         testing::make_dir(p + "-real");
         testing::make_link(p + "-real", p);
       }, RuntimeErrorKind::state_unavailable},
      {"regular file", [](const std::string& p) { testing::write_file(p, ""); }, RuntimeErrorKind::state_unavailable},
      {"FIFO in the prefix", [](const std::string& p) { testing::make_dir(p); testing::make_fifo(p + "/pipe"); },
       RuntimeErrorKind::state_unavailable},
      {"regular file as .kelvo-software", [](const std::string& p) { testing::write_file(p + "/.kelvo-software", ""); },
       RuntimeErrorKind::recovery_required},
      {"foreign name in .kelvo-software",
       [](const std::string& p) { testing::write_file(p + "/.kelvo-software/records.sqlite3-wal", ""); },
       RuntimeErrorKind::recovery_required},
      {"directory among the store's files",
       [](const std::string& p) { testing::make_dir(p + "/.kelvo-software/records.lock"); },
       RuntimeErrorKind::recovery_required},
      {"link as .kelvo-software",
       [](const std::string& p) {
         testing::make_dir(p + "/../store");
         testing::make_dir(p);
         testing::make_link(p + "/../store", p + "/.kelvo-software");
       },
       RuntimeErrorKind::recovery_required},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string prefix = dir / "prefix";
    c.lay_out(prefix);
    auto digest = software_prefix_identity(prefix, kControl);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_EQ(digest.error().kind, c.kind) << c.name;
    if (c.kind == RuntimeErrorKind::recovery_required) {
      // The two cases whose names end "as .kelvo-software", a file and a link, report the
      // not-a-directory system error; the other store cases give the store message.
      const bool not_a_directory = std::string(c.name).ends_with("as .kelvo-software");
      EXPECT_EQ(digest.error().message,
                not_a_directory ? std::string("a system call on the software prefix failed: Not a directory (os error 20); recorded objects were preserved")
                                : std::string(store::kSoftwareStoreMessage))
          << c.name;
    } else {
      EXPECT_TRUE(digest.error().message.starts_with(kPrefixObservationMessage)) << c.name << ": "
                                                                                 << digest.error().message;
    }
  }
}

TEST(PrefixIdentity, APrefixReplacedDuringTheWalkIsRefused) {
  TempDir dir;
  const std::string prefix = dir / "prefix";
  testing::write_file(prefix + "/2.1.296/vexlor", "v");
  testing::write_file(dir / "twin/2.1.296/vexlor", "v");
  os::FaultPlan plan;
  plan.call = os::Call::read;
  plan.action = os::FaultAction::run_hook;
  // On the first read the hook moves the prefix aside and puts a twin with the same contents at
  // its name, so only identity shows the swap.
  plan.hook = [&] {
    ASSERT_EQ(::rename(prefix.c_str(), (dir / "old").c_str()), 0);
    ASSERT_EQ(::rename((dir / "twin").c_str(), prefix.c_str()), 0);
  };
  os::ScopedFault fault(plan);
  auto digest = software_prefix_identity(prefix, kControl);
  // No pending fault means the hook really ran during the walk.
  EXPECT_FALSE(os::fault_pending());
  ASSERT_FALSE(digest);
  EXPECT_TRUE(is_observation_error(digest.error()));
}


// Rewrites the file in place to other bytes of the same length and sets its
// modification time back, so that only its change time shows the write.
void rewrite_keeping_size_and_time(const std::string& path, char byte) {
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The same size and permission bits are written back before the access and modification times
  // are restored.
  testing::write_file(path, std::string(static_cast<std::size_t>(before.st_size), byte), before.st_mode & 07777);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The clock pinned for a test's walks, released after them.
struct PinnedClock {
  // The realtime clock is pinned for the object's lifetime, and the destructor lifts the override
  // with nullopt.
  explicit PinnedClock(std::int64_t milliseconds) { os::override_realtime_clock(milliseconds); }
  ~PinnedClock() { os::override_realtime_clock(std::nullopt); }
};

// With EIO armed for the next read of file bytes.
Result<std::string> measure_without_reading(const std::string& prefix, FileStampMemo& memo) {
  // Only the first read fails, so any walk that reads file bytes fails with EIO, and a successful
  // result was built from stamps alone.
  os::ScopedFault no_reads(os::FaultPlan{.call = os::Call::read, .nth = 1, .error = EIO});
  return software_prefix_identity(prefix, kControl, memo);
}

TEST(PrefixIdentity, AMemoRereadsOnlyWhatMovedAndGivesTheSameDigest) {
  TempDir dir;
  const std::string prefix = dir / "prefix";
  lay_out_version(prefix, "2.1.296");
  lay_out_store_and_state(prefix);
  testing::make_link("2.1.296", prefix + "/current");
  const std::string file = prefix + "/2.1.296/lib/data.bin";

  // Waiting before the first walk keeps recent writes from being treated as changed within a step
  // of the clock, which would force rereads.
  testing::let_file_times_settle();
  FileStampMemo memo;
  auto first = software_prefix_identity(prefix, kControl, memo);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, reference_identity(prefix));
  // An unchanged prefix must digest successfully while every read would fail.
  auto unread = measure_without_reading(prefix, memo);
  ASSERT_TRUE(unread) << "an unchanged prefix is proven from stamps: " << unread.error().message;
  EXPECT_EQ(*unread, *first);

  struct Case {
    const char* name;
    std::function<void()> change;
    bool changes_digest;
  };
  // A rewrite keeping size and modification time changes only the change time, yet must be reread
  // and detected. A same-bytes copy renamed over the file replaces it with a new file but leaves
  // the digest equal.
  const std::vector<Case> cases = {
      {"bytes rewritten, size and modification time kept", [&] { rewrite_keeping_size_and_time(file, '\x03'); }, true},
      {"replaced by a copy of the same bytes", [&] {
         testing::write_file(prefix + "/copy", testing::read_file(file), 0644);
         ASSERT_EQ(::rename((prefix + "/copy").c_str(), file.c_str()), 0);
       }, false},
      {"permission bits", [&] { ::chmod(file.c_str(), 0600); }, true},
  };
  std::string current = *first;
  for (const Case& c : cases) {
    c.change();
    testing::let_file_times_settle();
    auto with_memo = software_prefix_identity(prefix, kControl, memo);
    ASSERT_TRUE(with_memo) << c.name << ": " << with_memo.error().message;
    EXPECT_EQ(*with_memo, reference_identity(prefix)) << c.name;
    EXPECT_EQ(*with_memo != current, c.changes_digest) << c.name;
    current = *with_memo;
    // After a walk that reread something, the memo holds the new stamps, so the next walk reads
    // nothing.
    auto again = measure_without_reading(prefix, memo);
    ASSERT_TRUE(again) << c.name << ": what was read again is remembered: " << again.error().message;
    EXPECT_EQ(*again, current) << c.name;
  }
}

TEST(PrefixIdentity, AMemoRereadsFilesChangedWithinAStepOfTheClock) {
  TempDir dir;
  const std::string prefix = dir / "prefix";
  lay_out_version(prefix, "2.1.296");
  const std::string last = prefix + "/2.1.296/lib/data.bin";
  // The rewrite sets the file's change time to the current time while keeping its modification
  // time.
  rewrite_keeping_size_and_time(last, '\x05');
  struct stat written{};
  ASSERT_EQ(::stat(last.c_str(), &written), 0);
  // The clock as it stood when the last file was written.
  PinnedClock then(std::int64_t{written.st_ctim.tv_sec} * 1000 + written.st_ctim.tv_nsec / 1'000'000);
  FileStampMemo memo;
  auto first = software_prefix_identity(prefix, kControl, memo);
  ASSERT_TRUE(first);
  auto unread = measure_without_reading(prefix, memo);
  // The file's stamp lies within a step of the pinned clock, so the memo does not trust it; the
  // second walk reads the file and meets the armed EIO.
  ASSERT_FALSE(unread) << "a file changed within a step of the clock is read again";
  ASSERT_TRUE(unread.error().source);
  EXPECT_EQ(unread.error().source->os_error, EIO);
}

}  // namespace
}  // namespace vss::software
