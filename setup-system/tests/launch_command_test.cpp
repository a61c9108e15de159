// launch through the program: the installed harness program replaces the
// process with the forwarded arguments and its environment; every break of
// the chain is one JSON refusal line and nothing is started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing::InstalledPrefix;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::write_file;
using testing_support::run_program;
using Args = std::vector<std::string>;

// Says who it is, what it got and where it runs, leaves a mark that it ran,
// and ends with its own status. SigIgn shows whether SIGPIPE came in ignored.
constexpr char kHarness[] =
    "#!/bin/sh\n"
    ": > \"$VSS_LAUNCH_MARK\"\n"
    "printf '%s\\n' \"$0\" \"$@\"\n"
    "printf 'VEXLOR_CONFIG_DIR=%s\\n' \"$VEXLOR_CONFIG_DIR\"\n"
    "printf 'DISABLE_UPDATES=%s\\n' \"$DISABLE_UPDATES\"\n"
    "printf 'probe=%s\\n' \"$VSS_LAUNCH_PROBE\"\n"
    "printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
    "ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
    "printf 'sigpipe_ignored=%s\\n' $(( (0x$ignored >> 12) & 1 ))\n"
    "exit 7\n";

// This is the exact stdout line of a refused launch. The members come in a fixed order because the
// comparison is textual. The detail is escaped by serializing it as a JSON string, and the line
// ends in a newline.
std::string refusal_line(const std::string& detail) {
  return R"({"state":"refused","rejected":true,"reason":"provider_unavailable","detail":)" +
         json::to_compact_json(json::Value(detail)) + "}\n";
}

// One installed prefix with the harness in place, as a case lays it out.
struct Site {
  // Every case builds its own Site, so the breakage one case lays out never reaches the next.
  Site() { prefix_.install_program(kHarness); }

  [[nodiscard]] std::string command() const { return prefix_.bin("vexlor"); }
  [[nodiscard]] std::string manifest() const { return prefix_.bin(".vexlor.manifest.json"); }
  // The version 2.1.296 here is the same literal the expected refusal texts below spell out, so
  // the two must change together.
  [[nodiscard]] std::string executable() const { return prefix_.path("2.1.296/package/vexlor"); }
  [[nodiscard]] std::string scratch(const std::string& name) const { return prefix_.scratch() / name; }
  // The edit starts from the recorded manifest with executable_sha256 reset to the harness's
  // digest. An edit therefore only has to change the field under test.
  void rewrite_manifest(const std::function<void(software::LaunchManifest&)>& edit) const {
    software::LaunchManifest recorded = prefix_.manifest();
    recorded.executable_sha256 = digest_bytes(kHarness);
    edit(recorded);
    prefix_.write_manifest(software::write_manifest_json(recorded));
  }

  // Runs launch with the mark of this site, forwarding `forwarded` after "--"
  // when there are any.
  [[nodiscard]] testing_support::ProgramRun launch(const std::string& prefix, const Args& forwarded) const {
    // The target is the relative config/dir, and the expected output shows it reaching
    // VEXLOR_CONFIG_DIR as given. The bare -- is added only when there are forwarded arguments, so
    // the no-arguments case also covers a launch without one.
    Args args{"launch", "--target", "config/dir", "--json", "--prefix", prefix};
    if (!forwarded.empty()) {
      args.emplace_back("--");
      args.insert(args.end(), forwarded.begin(), forwarded.end());
    }
    ::setenv("VSS_LAUNCH_MARK", mark().c_str(), 1);
    return run_program(args);
  }
  [[nodiscard]] std::string mark() const { return scratch("started"); }
  // The mark exists only if the harness ran.
  [[nodiscard]] bool started() const { return ::access(mark().c_str(), F_OK) == 0; }

  // This is public so the cases can lay out and inspect the prefix directly.
  InstalledPrefix prefix_;
};

// Each test starts with VSS_LAUNCH_PROBE=inherited and DISABLE_UPDATES=0 and removes them
// afterwards, along with the mark. The expected output shows the probe passing through unchanged
// while DISABLE_UPDATES arrives as 1, so launch sets that one variable over the inherited value.
class LaunchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VSS_LAUNCH_PROBE", "inherited", 1);
    ::setenv("DISABLE_UPDATES", "0", 1);
  }
  void TearDown() override {
    ::unsetenv("VSS_LAUNCH_MARK");
    ::unsetenv("VSS_LAUNCH_PROBE");
    ::unsetenv("DISABLE_UPDATES");
  }
};

// This is what the harness prints when started correctly. First comes $0, which is the bin command
// path, then each forwarded argument on its own line, so an empty argument shows as an empty line.
// The environment lines follow, then the working directory. The working directory is the test's
// own, because launch does not change it. The harness must see SIGPIPE at its default.
std::string expected_output(const std::string& command, const Args& forwarded) {
  std::string out = command + "\n";
  for (const std::string& argument : forwarded) out += argument + "\n";
  char cwd[4096] = {};
  EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  return out + "VEXLOR_CONFIG_DIR=config/dir\nDISABLE_UPDATES=1\nprobe=inherited\ncwd=" + cwd + "\nsigpipe_ignored=0\n";
}

TEST_F(LaunchCommand, StartsTheHarnessWithItsArgumentsAndEnvironment) {
  struct Case {
    std::string name;
    std::function<void(const Site&)> layout;  // on top of the installed prefix
    Args forwarded;
    std::string prefix_link;  // launch through this link to the prefix, when set
  };
  // Each case lays out one arrangement that must still start the harness, and names arguments to
  // forward.
  const Case cases[] = {
      {"no arguments", [](const Site&) {}, {}},
      {"arguments unchanged and in order",
       [](const Site&) {},
       {"--help", "", "two words", "--json", "--", "--target"}},
      {"relative link through bin into the version tree",
       [](const Site& t) {
         // The relative link resolves from bin, so ../2.1.296/package/vexlor lands on the recorded
         // executable.
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         make_link("../2.1.296/package/vexlor", t.command());
       },
       {"x"}},
      {"regular-file command with the recorded bytes",
       [](const Site& t) {
         // A regular file in place of the link is accepted when its bytes are the recorded ones.
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         write_file(t.command(), kHarness, 0755);
       },
       {"y"}},
      // Started as through the prefix's own path, which is what it runs.
      {"prefix named through a link in its place", [](const Site&) {}, {"z"}, "linked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.layout(site);
    // The program comes in with SIGPIPE ignored; the harness must not.
    std::string prefix = site.prefix_.prefix();
    // The prefix is named through a link in scratch. The expected $0 is still site.command(), the
    // prefix's own path, so launch runs the resolved path and not the link's.
    if (!c.prefix_link.empty()) {
      prefix = site.scratch(c.prefix_link);
      make_link(site.prefix_.prefix(), prefix);
    }
    ::signal(SIGPIPE, SIG_IGN);
    auto run = site.launch(prefix, c.forwarded);
    ::signal(SIGPIPE, SIG_DFL);
    // 7 is the harness's own exit status, so launch's status here is the harness's.
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected_output(site.command(), c.forwarded));
    EXPECT_TRUE(site.started());
  }
}

// Every case breaks one link of the chain from the bin command through the manifest to the
// version-tree executable. Launch must then exit 0, print exactly one refusal line with nothing on
// stderr, and never create the mark.
TEST_F(LaunchCommand, RefusesEveryBreakOfTheChainBeforeStartingAnything) {
  // The digest of the harness bytes is what the manifest records, and the altered-bytes detail
  // quotes it.
  const std::string recorded = digest_bytes(kHarness);
  const std::string altered = "#!/bin/sh\nexit 3\n";
  struct Case {
    std::string name;
    std::function<void(const Site&)> layout;
    std::function<std::string(const Site&)> detail;
  };
  const Case cases[] = {
      {"command missing",
       [](const Site& t) { ASSERT_EQ(::unlink(t.command().c_str()), 0); },
       [](const Site& t) {
         return "vexlor is not installed under " + t.prefix_.prefix() +
                ": No such file or directory (os error 2); run software_install first";
       }},
      {"command is a directory",
       [](const Site& t) {
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         make_dir(t.command());
       },
       [](const Site& t) { return t.command() + " is not a regular file"; }},
      {"executable without execute bits",
       [](const Site& t) { ASSERT_EQ(::chmod(t.executable().c_str(), 0644), 0); },
       [](const Site& t) { return t.command() + " exists but this host cannot execute it"; }},
      {"manifest with a second link",
       [](const Site& t) {
         // A second hard link gives the manifest a link count of 2. The manifest is refused as
         // unreadable, not read through.
         ASSERT_EQ(::link(t.manifest().c_str(), t.prefix_.path("manifest-copy").c_str()), 0);
       },
       [](const Site& t) {
         return t.manifest() + " exists and could not be read; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"manifest above 16384 bytes",
       [](const Site& t) {
         // The manifest is first written valid, then replaced with 16385 spaces, one byte over the
         // 16384 the case name gives as the limit.
         t.rewrite_manifest([](software::LaunchManifest&) {});
         t.prefix_.write_manifest(std::string(16385, ' '));
       },
       [](const Site& t) {
         return t.manifest() + " exists and could not be read; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"manifest not of the format",
       [](const Site& t) { t.prefix_.write_manifest("{\"schema_version\":1}"); },
       [](const Site& t) {
         return t.manifest() + " is not a usable launch receipt; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"manifest of schema 2",
       [](const Site& t) { t.rewrite_manifest([](software::LaunchManifest& m) { m.schema_version = 2; }); },
       [](const Site& t) {
         return t.manifest() + " names schema 2, which this build does not verify; the installed chain is "
                               "unresolved. Nothing has been started.";
       }},
      {"version file naming another version",
       [](const Site& t) { write_file(t.prefix_.bin(".vexlor.version"), "2.1.288", 0600); },
       [](const Site& t) {
         return t.manifest() + " is not a usable launch receipt; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"manifest naming a file outside the version tree with its true digest",
       [](const Site& t) {
         // Here the executable lies outside the version tree. Even with its true digest recorded
         // and the command linked to it, the receipt is refused.
         write_file(t.prefix_.path("elsewhere/vexlor"), kHarness, 0755);
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         make_link(t.prefix_.path("elsewhere/vexlor"), t.command());
         t.rewrite_manifest([](software::LaunchManifest& m) { m.executable = "elsewhere/vexlor"; });
       },
       [](const Site& t) {
         return t.manifest() + " is not a usable launch receipt; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"executable bytes altered",
       [altered](const Site& t) { write_file(t.executable(), altered, 0755); },
       [recorded, altered](const Site&) {
         // The detail names the executable by its path relative to the prefix, quotes both
         // digests, and tells which operations to plan with the pinned version.
         return "2.1.296/package/vexlor is not the 2.1.296 this provider installed: recorded " + recorded +
                ", found " + digest_bytes(altered) +
                ". Nothing has been started. Re-run software_install to put the pinned bytes back, or "
                "software_remove to take the prefix off. Plan either with --software-version 2.1.296; without it, "
                "software_install puts the current version in place instead.";
       }},
      {"manifest naming a FIFO behind a regular-file command",
       [](const Site& t) {
         // The manifest points at a FIFO while the command is a regular file with the recorded
         // bytes. The refusal comes from reading that entry and carries the store's
         // recovery_required message.
         make_fifo(t.prefix_.path("2.1.296/package/fifo"));
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         write_file(t.command(), kHarness, 0755);
         t.rewrite_manifest([](software::LaunchManifest& m) { m.executable = "2.1.296/package/fifo"; });
       },
       [](const Site& t) {
         return t.manifest() +
                " names 2.1.296/package/fifo and it could not be read: recovery_required: " +
                std::string(store::kSoftwareStoreMessage);
       }},
      {"command link re-pointed at a copy with the same bytes",
       [](const Site& t) {
         // The copy has identical bytes, but the command must name the recorded executable itself;
         // equal content elsewhere is refused.
         write_file(t.prefix_.path("2.1.296/copy"), kHarness, 0755);
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         make_link(t.prefix_.path("2.1.296/copy"), t.command());
       },
       [](const Site& t) {
         return t.command() + " no longer names " + t.executable() + "; nothing has been started";
       }},
      {"regular-file command with other bytes",
       [altered](const Site& t) {
         // A regular-file command is accepted only when its bytes are the recorded executable's,
         // as the earlier case showed.
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         write_file(t.command(), altered, 0755);
       },
       [](const Site& t) {
         return t.command() + " is not the payload recorded at " + t.executable() + "; nothing has been started";
       }},
      {"group-writable executable",
       [](const Site& t) { ASSERT_EQ(::chmod(t.executable().c_str(), 0775), 0); },
       [](const Site& t) {
         return t.manifest() + " exists and could not be read; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"bin writable by others",
       [](const Site& t) { ASSERT_EQ(::chmod(t.prefix_.path("bin").c_str(), 0757), 0); },
       [](const Site& t) {
         return t.manifest() + " exists and could not be read; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"group-writable version file",
       [](const Site& t) { ASSERT_EQ(::chmod(t.prefix_.bin(".vexlor.version").c_str(), 0620), 0); },
       [](const Site& t) {
         return t.manifest() + " exists and could not be read; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"manifest writable by others",
       [](const Site& t) { ASSERT_EQ(::chmod(t.manifest().c_str(), 0602), 0); },
       [](const Site& t) {
         return t.manifest() + " exists and could not be read; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
      {"group-writable regular-file command",
       [](const Site& t) {
         ASSERT_EQ(::unlink(t.command().c_str()), 0);
         write_file(t.command(), kHarness, 0775);
       },
       [](const Site& t) {
         return t.manifest() + " exists and could not be read; the installed chain is unresolved. Nothing has "
                               "been started.";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.layout(site);
    // --help is forwarded so that a harness started by mistake would leave the mark and visible
    // output.
    auto run = site.launch(site.prefix_.prefix(), {"--help"});
    // A refusal still exits 0; the refusal is carried by the JSON line alone.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, refusal_line(c.detail(site)));
    EXPECT_FALSE(site.started());
  }
}

// A refusal that prints a line: the launch's own refusal leads the detail
// whole, then what stands behind it up to its line, which moves the bin set
// out or puts the version folder back; run through /bin/sh, after which
// launch names the install (the set moved out) or starts the program.
TEST_F(LaunchCommand, NamesALinkOrAnIncompleteSetWithTheLineThatUndoesIt) {
  // Copies a bin entry to scratch and puts a symbolic link to the copy in its place, so the entry
  // points out of the prefix.
  const auto link_out = [](const Site& t, const std::string& name) {
    const std::string outside = t.scratch("my" + name);
    fs::copy_file(t.prefix_.bin(name), outside);
    fs::remove(t.prefix_.bin(name));
    make_link(outside, t.prefix_.bin(name));
  };
  // These are shared fragments of the expected details: the refusal's own ending, and the text
  // before the printed mkdir -p line.
  const std::string unresolved = "; the installed chain is unresolved. Nothing has been started.";
  const std::string move_out = ", then launch again, which names the software_install that puts them back: mkdir -p ";
  struct Case {
    std::string name;
    std::function<void(const Site&)> layout;
    // The launch's own refusal and the space after it, or, where it shows a
    // failure's display, the refusal up to that.
    std::function<std::string(const Site&)> lead;
    std::function<std::string(const Site&)> cause;  // what follows it, up to the printed line
    // This says whether a second launch, after the printed line has run, starts the harness (the
    // folder put back) or names software_install (the set moved out).
    bool starts = false;                            // after the line
  };
  const Case cases[] = {
      {"version file made a link out of the prefix",
       [link_out](const Site& t) { link_out(t, ".vexlor.version"); },
       [unresolved](const Site& t) { return t.manifest() + " is not a usable launch receipt" + unresolved + " "; },
       [move_out](const Site& t) {
         return t.prefix_.bin(".vexlor.version") + " is a link to " + t.scratch("my.vexlor.version") +
                ", where the switch writes a file; it is not followed, and no effect was made. Move it out of bin "
                "with the entries of vexlor beside it" + move_out;
       }},
      {"manifest made a link out of the prefix",
       [link_out](const Site& t) { link_out(t, ".vexlor.manifest.json"); },
       [unresolved](const Site& t) { return t.manifest() + " exists and could not be read" + unresolved + " "; },
       [move_out](const Site& t) {
         return t.manifest() + " is a link to " + t.scratch("my.vexlor.manifest.json") +
                ", where the switch writes a file; it is not followed, and no effect was made. Move it out of bin "
                "with the entries of vexlor beside it" + move_out;
       }},
      {"manifest deleted",
       [](const Site& t) { ASSERT_EQ(::unlink(t.manifest().c_str()), 0); },
       [unresolved](const Site& t) { return t.manifest() + " is missing" + unresolved + " "; },
       [move_out](const Site& t) {
         return t.command() + " and " + t.prefix_.bin(".vexlor.version") +
                " stand without bin/.vexlor.manifest.json, which the switch writes with them; no effect was made. "
                "Move them out of bin" + move_out;
       }},
      {"bin made a link to a folder beside the prefix",
       [](const Site& t) {
         fs::rename(t.prefix_.path("bin"), t.scratch("my-bin"));
         make_link(t.scratch("my-bin"), t.prefix_.path("bin"));
       },
       [unresolved](const Site& t) { return t.manifest() + " exists and could not be read" + unresolved + " "; },
       [](const Site& t) {
         return t.prefix_.path("bin") + " is a symbolic link to " + t.scratch("my-bin") +
                " where this prefix holds a folder of its own, and a link there is not followed";
       }},
      {"bin a regular file",
       [](const Site& t) {
         fs::remove_all(t.prefix_.path("bin"));
         write_file(t.prefix_.path("bin"), "mine\n", 0644);
       },
       [](const Site& t) {
         return "vexlor is not installed under " + t.prefix_.prefix() +
                ": Not a directory (os error 20); run software_install first, after moving " +
                t.prefix_.path("bin") + ", which is a file and not a folder, aside (it stays in the prefix): mkdir -p ";
       },
       [](const Site&) { return std::string(); }},  // the lead runs up to its line
      {"version folder moved and linked back",
       [](const Site& t) {
         // The version folder is renamed and a relative link with the old name points at it. The
         // link stands where the prefix expects a real folder.
         fs::rename(t.prefix_.path("2.1.296"), t.prefix_.path("my-2.1.296"));
         make_link("my-2.1.296", t.prefix_.path("2.1.296"));
       },
       [](const Site& t) { return t.manifest() + " names 2.1.296/package/vexlor and it could not be read: "; },
       [](const Site& t) {
         return t.prefix_.path("2.1.296") +
                " is a symbolic link to my-2.1.296 where this prefix holds a folder of its own, and a link there "
                "is not followed; nothing was written. Put the folder back in its place, after which the same "
                "command goes on: rm -- ";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.layout(site);
    const auto refused = site.launch(site.prefix_.prefix(), {});
    // The refusal must be one parseable JSON object whose detail is a string.
    auto reply = json::parse_json(refused.out);
    ASSERT_TRUE(reply && reply->is_object()) << refused.out;
    const json::Value* detail_member = reply->get("detail");
    ASSERT_TRUE(detail_member != nullptr && detail_member->is_string()) << refused.out;
    const std::string& detail = detail_member->as_string();
    // The fixed members must lead the line in this order, before the detail.
    EXPECT_EQ(refused.out.rfind(R"({"state":"refused","rejected":true,"reason":"provider_unavailable",)", 0), 0U);
    const std::string lead = c.lead(site);
    EXPECT_EQ(detail.substr(0, lead.size()), lead);
    // A whole refusal ends in its full stop and the cause follows at once;
    // one that shows a failure's display inside goes on to a full stop.
    const std::string cause = c.cause(site);
    // When the lead ends in a full stop and space, the cause must follow it at once. Otherwise the
    // lead shows a failure's display of unknown length, so the cause only has to appear after some
    // later full stop.
    if (cause.empty()) {
      // The refusal's own text runs on to its line with nothing between.
    } else if (lead.ends_with(". ")) {
      EXPECT_EQ(detail.substr(lead.size(), cause.size()), cause);
    } else {
      EXPECT_NE(detail.find(". " + cause, lead.size()), std::string::npos) << detail;
    }
    EXPECT_FALSE(site.started());
    // The printed line is cut from the first rm -- or mkdir -p in the detail, which is where the
    // line begins for the two kinds of case.
    const std::size_t from = detail.find(c.starts ? "rm -- " : "mkdir -p ");
    ASSERT_NE(from, std::string::npos) << detail;
    const std::string line = detail.substr(from);
    // No newline may follow, so the line is exactly the tail of the detail and can be handed to
    // the shell whole.
    ASSERT_EQ(line.find('\n'), std::string::npos) << "the line ends the detail: " << line;
    // The line runs through /bin/sh -c as a person would paste it, and it must succeed.
    const auto ran = testing_support::run_program_at("/bin/sh", {"-c", line});
    ASSERT_EQ(ran.status, 0) << line << ": " << ran.err;
    const auto again = site.launch(site.prefix_.prefix(), {});
    if (c.starts) {
      EXPECT_TRUE(site.started()) << again.out;
    } else {
      // With the set moved out there is no command left, so launch gives the plain not-installed
      // refusal that names software_install.
      EXPECT_EQ(again.out, refusal_line("vexlor is not installed under " + site.prefix_.prefix() +
                                        ": No such file or directory (os error 2); run software_install first"));
      EXPECT_FALSE(site.started());
    }
  }
}

TEST_F(LaunchCommand, RefusesAnExecutableOwnedByAnotherUser) {
  // Changing a file's owner needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Site site;
  ASSERT_EQ(::chown(site.executable().c_str(), 65534, 65534), 0);
  auto run = site.launch(site.prefix_.prefix(), {});
  // An executable owned by another user gets the same could-not-be-read refusal as the permission
  // cases, and nothing is started.
  EXPECT_EQ(run.out, refusal_line(site.manifest() + " exists and could not be read; the installed chain is "
                                                    "unresolved. Nothing has been started."));
  EXPECT_FALSE(site.started());
}

}  // namespace
}  // namespace vss
