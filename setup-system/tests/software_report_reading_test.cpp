// What `software` and `rollback` read of a prefix: bin and its version file
// beneath the prefix, never through a link standing in their place, and a
// prefix that stands but cannot be read is an error rather than "no version".
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "maintenance/maintenance_commands.hpp"
#include "run_program.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "software_prefix_fixture.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing_support::kOlderVersion;
using testing_support::run_program;
using testing_support::SoftwarePrefix;
using Layout = SoftwarePrefix::Layout;

constexpr uid_t kNobody = 65534;

// Runs `software` on the prefix and returns its standard output. EXPECT rather than ASSERT is used
// so the output still comes back for comparison when the status or standard error is off.
std::string report_of(const SoftwarePrefix& p) {
  auto run = run_program({"software", "--prefix", p.prefix()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run.out;
}

// Builds the report expected of a two-version prefix. The older version is listed before 2.1.296,
// and the one equal to `current` gets "  * ". With current "" both lines get four spaces, so
// nothing is marked. The exposure line, the rollback hint and `note` follow, each after a blank
// line.
std::string two_versions_report(const std::string& prefix, const std::string& current, const std::string& exposure,
                                const std::string& note) {
  auto marker = [&](const std::string& version) { return std::string(current == version ? "  * " : "    "); };
  return "vexlor under " + prefix + ":\n\n" + marker(kOlderVersion) + kOlderVersion + "\n" + marker("2.1.296") +
         "2.1.296\n\n  " + exposure + "\n\n  Change it with:  rollback --to <version> --prefix " + prefix +
         "\n\n" + note;
}

// Writes in binary mode, so "\n" goes out byte for byte. The temporary stream is flushed and
// closed at the end of the statement, so the file is complete before the next line reads it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(SoftwareReport, ABinLinkOutOfThePrefixIsNamedAndNothingBehindItCounts) {
  SoftwarePrefix p(Layout::two);
  // Outside the prefix: a copy of bin whose version file names the version
  // that bin does not expose, so a report read through the link shows it.
  const std::string outside = p.scratch("outside-bin");
  // copy_symlinks keeps any links inside bin as links in the copy instead of copying what they
  // lead to.
  fs::copy(p.path("bin"), outside, fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  // The copied version file is removed first, so the write makes a fresh file rather than writing
  // into whatever the copy placed there.
  fs::remove(outside + "/.vexlor.version");
  write_text(outside + "/.vexlor.version", std::string(kOlderVersion) + "\n");
  fs::remove_all(p.path("bin"));
  fs::create_directory_symlink(outside, p.path("bin"));

  const std::string note = "  " + p.prefix() + "/bin is a symbolic link, which this report does not read through\n";
  // No version is marked, even though the version file behind the link names kOlderVersion:
  // nothing behind the bin link counts.
  EXPECT_EQ(report_of(p),
            two_versions_report(p.prefix(), "", "Nothing is exposed: " + p.prefix() +
                                                    "/bin/vexlor names no installed version.", note));

  // A rollback meets the link as someone's, says nothing it read there, and
  // prints the line that moves the link aside, as it leads out of the prefix.
  auto rolled = run_program({"rollback", "--to", kOlderVersion, "--prefix", p.prefix()});
  EXPECT_EQ(rolled.status, 1) << rolled.out;
  EXPECT_EQ(rolled.err.find("it ran"), std::string::npos) << rolled.err;
  EXPECT_NE(rolled.err.find(p.prefix() + "/bin is a symbolic link to " + outside +
                            " where this prefix holds a folder of its own, and a link there is not followed"),
            std::string::npos)
      << rolled.err;
  EXPECT_NE(rolled.err.find(" && mv -- " + p.prefix() + "/bin " + p.prefix() + "/.kept-vexlor-"), std::string::npos)
      << rolled.err;
  // The file behind the link still holds what the test wrote, so the refused rollback changed
  // nothing outside the prefix.
  EXPECT_EQ(testing::read_file(outside + "/.vexlor.version"), std::string(kOlderVersion) + "\n");
}

TEST(SoftwareReport, AVersionFileThatIsALinkIsNamedAndTheCommandLinkDecides) {
  struct Case {
    std::string label;
    std::string link_target;  // empty: a file of the person's naming 2.1.296
  };
  const std::vector<Case> cases = {
      {"a file of the person's naming the other version", ""},
      {"a device that never ends", "/dev/zero"},
      {"a file of the process", "/proc/self/environ"},
  };
  // In each case a rollback first exposes kOlderVersion. The version file is then replaced by a
  // link whose target names or holds something else. The report must still mark kOlderVersion,
  // taken from the command link. A read of /dev/zero through the link would never end.
  for (const Case& c : cases) {
    SoftwarePrefix p(Layout::two);
    auto rolled = run_program({"rollback", "--to", kOlderVersion, "--prefix", p.prefix()});
    ASSERT_EQ(rolled.status, 0) << c.label << ": " << rolled.err;
    std::string target = c.link_target;
    if (target.empty()) {
      target = p.scratch("named-version");
      write_text(target, "2.1.296\n");
    }
    fs::remove(p.path("bin/.vexlor.version"));
    fs::create_symlink(target, p.path("bin/.vexlor.version"));
    const std::string note =
        "  " + p.prefix() + "/bin/.vexlor.version is a symbolic link, which this report does not read through\n";
    EXPECT_EQ(report_of(p), two_versions_report(p.prefix(), kOlderVersion,
                                                p.prefix() + "/bin/vexlor runs " + kOlderVersion, note))
        << c.label;
  }
}

TEST(SoftwareReport, APrefixThatIsNoFolderIsAnErrorNamingWhatStandsThere) {
  struct Case {
    std::string label;
    std::string said;
    void (*make)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"a file", "is a regular file, not a folder", [](const std::string& path) { write_text(path, "mine\n"); }},
      {"a FIFO", "is a FIFO, not a folder", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SoftwarePrefix p(Layout::missing);
    c.make(p.prefix());
    auto run = run_program({"software", "--prefix", p.prefix()});
    EXPECT_EQ(run.status, 1) << c.label;
    EXPECT_EQ(run.out, "") << c.label;
    EXPECT_EQ(run.err, "vexlor-setup-system: provider_unavailable: " + p.prefix() + " is not a folder: it " + c.said +
                           ". Give --prefix the folder vexlor was installed into: software --prefix <folder>\n")
        << c.label;
  }
}

// Runs `software` in a child that cannot read the prefix (as another user
// when root runs the test, whom file modes bind) and answers its refusal.
std::string refusal_without_access(const std::string& prefix) {
  int channel[2];
  // O_CLOEXEC keeps the pipe's ends out of any program the child starts.
  if (::pipe2(channel, O_CLOEXEC) != 0) return "pipe failed";
  // Buffered output is flushed before the fork, so parent and child do not both write the same
  // buffered text.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Only root drops privileges. Groups and gid go before uid, since after setuid the process may
    // no longer change them. Any failure ends the child with 2.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    const auto inspected = software::inspect_software_prefix(prefix, "vexlor");
    auto ran = maintenance::execute_maintenance_command(maintenance::SoftwareCommand{prefix});
    // The record is the errno of the inspection's unread cause (0 if none), a space, then the
    // command's error message if it failed.
    std::string record = std::to_string(inspected.unread_cause.value_or(0)) + " ";
    if (!ran) record += ran.error().message;
    const bool sent = ::write(channel[1], record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(channel[1]);
  std::string record;
  char buffer[4096];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) record.append(buffer, got);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that was signalled, or exited 2 or 3, yields a status text that cannot equal the
  // expected record, so the test fails showing it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
  return record;
}

TEST(SoftwareReport, APrefixItCannotReadIsAnErrorWithTheSystemsCause) {
  SoftwarePrefix p(Layout::one);
  // 0700 shuts out anyone but the owner. That is enough when root runs the test, because the child
  // then runs as kNobody. Otherwise mode 0 also shuts out the owner, which is the user running the
  // test.
  ASSERT_EQ(::chmod(p.prefix().c_str(), 0700), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(p.prefix().c_str(), 0), 0);
  }
  const std::string refused = refusal_without_access(p.prefix());
  ::chmod(p.prefix().c_str(), 0755);
  EXPECT_EQ(refused, std::to_string(EACCES) + " " + p.prefix() +
                         " cannot be read: Permission denied (os error 13), so which versions of vexlor it holds is unknown. Run "
                         "software as a user who may read it; ls -ld " +
                         p.prefix() + " shows its owner and mode");
  EXPECT_EQ(report_of(p), "vexlor under " + p.prefix() + ":\n\n  * 2.1.296\n\n  " + p.prefix() +
                              "/bin/vexlor runs 2.1.296\n")
      << "readable again, it reports as before";
}

}  // namespace
}  // namespace vss
