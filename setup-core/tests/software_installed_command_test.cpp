/*
 * Tests how a command's three bin files (the command, its version file and its manifest) are read,
 * checked and observed inside an installed prefix. The helpers for manifest JSON, capped reads and
 * stamp shape are tested directly first. Then each case starts from a fresh InstalledPrefix,
 * changes one thing on disk, and opens the prefix and bin handles only after that change. It
 * checks that observe_installed_command accepts the layout, or refuses it with the step that
 * inspect_installed_command names. check_launch_ownership is always given an observation taken
 * earlier through the same bin handle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/launch/launch_ownership.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/installed_prefix.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::InstalledPrefix;
using testing::kProgramBytes;
using testing::make_dir;
using testing::make_fifo;
using testing::make_link;
using testing::TempDir;
using testing::write_file;
using Step = InstalledCommandStep;

// Every refusal tested here has the kind recovery_required. Its message is either the fixed store
// message, or the system-call message backed by a source with a nonzero os_error.
void expect_store_or_system_error(const RuntimeError& error, const std::string& name) {
  EXPECT_EQ(error.kind, RuntimeErrorKind::recovery_required) << name;
  // A failure of the system (here a link where a directory stands, met as
  // "Not a directory") is said in its words, with its errno as the cause.
  const bool system_failure = error.source && error.source->os_error != 0 &&
                              error.message.starts_with(store::kSoftwareSystemCallMessage);
  EXPECT_TRUE(error.message == store::kSoftwareStoreMessage || system_failure) << name << ": " << error.message;
}

// An ASSERT inside a void helper only returns from the helper, but the unlink failure still fails
// the calling test.
void remove_path(const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0) << path; }

// Index 0 is the command, 1 its version file and 2 its manifest; kBinFileCaps, stamps and snapshot
// entries are all indexed in this order.
TEST(BinFileSet, NamesInIndexOrder) {
  EXPECT_EQ(bin_file_names("vexlor"), (BinFileNames{"vexlor", ".vexlor.version", ".vexlor.manifest.json"}));
}

// write_manifest_json emits the four members in a fixed order with no white space, and reading
// those bytes back gives an equal manifest.
TEST(BinFileSet, ManifestBytes) {
  const LaunchManifest manifest{1, "2.1.296", "2.1.296/package/vexlor", "sha256:" + std::string(64, '0')};
  EXPECT_EQ(write_manifest_json(manifest),
            R"({"schema_version":1,"version":"2.1.296","executable":"2.1.296/package/vexlor",)"
            R"("executable_sha256":"sha256:)" + std::string(64, '0') + R"("})");
  auto back = read_manifest(write_manifest_json(manifest));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, manifest);
}

// read_manifest accepts an object with exactly the four known members (unknown members skipped) or
// a positional array of exactly four values. It refuses duplicates, missing members, wrong types,
// trailing text and schema numbers outside u32. It does not refuse schema 2; that refusal comes
// later, at Step::manifest_schema.
TEST(BinFileSet, ReadManifestForms) {
  const std::string members = R"("schema_version":1,"version":"v","executable":"v/x","executable_sha256":"d")";
  // Nesting: the manifest object is the first level, so a skipped member may
  // hold 126 more levels and not 127.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::string json;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", "{" + members + "}", true},
      {"extra member skipped", "{" + members + R"(,"extra":{"a":[1,2]}})", true},
      {"white space around", " \t\r\n{" + members + "}\n", true},
      {"escaped text", R"({"schema_version":1,"version":"\u0076","executable":"v\/x","executable_sha256":"d"})", true},
      {"positional", R"([1,"v","v/x","d"])", true},
      {"schema 2 is read", R"({"schema_version":2,"version":"v","executable":"v/x","executable_sha256":"d"})", true},
      {"skipped member 126 levels deep", "{" + members + R"(,"deep":)" + nested(126) + "}", true},
      {"skipped member 127 levels deep", "{" + members + R"(,"deep":)" + nested(127) + "}", false},
      {"version twice", "{" + members + R"(,"version":"v"})", false},
      {"member missing", R"({"schema_version":1,"version":"v","executable":"v/x"})", false},
      {"text after the value", "{" + members + "} x", false},
      {"second value", "{" + members + "}{}", false},
      {"positional too short", R"([1,"v","v/x"])", false},
      {"positional too long", R"([1,"v","v/x","d",0])", false},
      {"schema negative", R"({"schema_version":-1,"version":"v","executable":"v/x","executable_sha256":"d"})", false},
      {"schema beyond u32",
       R"({"schema_version":4294967296,"version":"v","executable":"v/x","executable_sha256":"d"})", false},
      {"schema as text", R"({"schema_version":"1","version":"v","executable":"v/x","executable_sha256":"d"})", false},
      {"version as number", R"({"schema_version":1,"version":1,"executable":"v/x","executable_sha256":"d"})", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_manifest(c.json).has_value(), c.accepted) << c.name;
}

// read_capped_file_at gives a value in three ways: the bytes of a regular file within the cap, an
// empty optional when the name is missing, or a refusal. A file one byte over the cap, a file with
// a second hard link, a FIFO, a symlink and a directory are all refused. Only the symlink refusal
// carries a system cause.
TEST(BinFileSet, ReadCappedFileAt) {
  TempDir tmp;
  write_file(tmp / "exact", std::string(1024, 'v'));
  write_file(tmp / "over", std::string(1025, 'v'));
  write_file(tmp / "linked", "x");
  // A second hard link raises the link count of "linked" to 2, which is enough to refuse it even
  // though its bytes are well within the cap.
  ASSERT_EQ(::link((tmp / "linked").c_str(), (tmp / "second").c_str()), 0);
  make_link(tmp / "exact", tmp / "symlink");
  make_fifo(tmp / "fifo");
  make_dir(tmp / "dir");
  auto dir = open_directory_path(tmp.path());
  ASSERT_TRUE(dir);

  auto exact = read_capped_file_at(dir->get(), "exact", 1024);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(**exact, std::string(1024, 'v'));
  auto missing = read_capped_file_at(dir->get(), "missing", 1024);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    const char* name;
    bool with_cause;
  };
  const std::vector<Case> refusals = {
      {"over", false}, {"linked", false}, {"fifo", false}, {"symlink", true}, {"dir", false},
  };
  for (const Case& c : refusals) {
    auto read = read_capped_file_at(dir->get(), c.name, 1024);
    ASSERT_FALSE(read) << c.name;
    expect_store_or_system_error(read.error(), c.name);
    EXPECT_EQ(read.error().source.has_value(), c.with_cause) << c.name;
  }
}

// The cases show the rules malformed_bin_stamp keeps. The mode may be at most 07777, and the
// length at most the file's cap (1024 at index 1). A link is allowed only at index 0, where its
// content is not checked. Any other content must be "sha256:" followed by 64 lowercase hex digits.
// So 63 digits, 'F' instead of 'f', or mode 010000 are each malformed.
TEST(BinFileSet, MalformedBinStamps) {
  const std::string digest = "sha256:" + std::string(64, 'f');
  struct Case {
    const char* name;
    std::size_t index;
    PrefixStamp stamp;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {"file at each index", 1, {1, 2, 7, 0600, false, digest}, false},
      {"link at the command", 0, {1, 2, 7, 0777, true, "anything"}, false},
      {"mode 07777", 2, {1, 2, 7, 07777, false, digest}, false},
      {"mode 010000", 2, {1, 2, 7, 010000, false, digest}, true},
      {"length at the cap", 1, {1, 2, 1024, 0600, false, digest}, false},
      {"length above the cap", 1, {1, 2, 1025, 0600, false, digest}, true},
      {"link at the version file", 1, {1, 2, 7, 0777, true, "x"}, true},
      {"link at the manifest", 2, {1, 2, 7, 0777, true, "x"}, true},
      {"uppercase digest", 2, {1, 2, 7, 0600, false, "sha256:" + std::string(64, 'F')}, true},
      {"short digest", 0, {1, 2, 7, 0600, false, "sha256:" + std::string(63, 'f')}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(malformed_bin_stamp(kBinFileCaps[c.index], c.index, c.stamp), c.malformed) << c.name;
  }
}

// The result has three outcomes: an error, an empty optional (nothing installed), or the observed
// command.
Result<std::optional<InstalledCommand>> observe(const InstalledPrefix& layout) {
  auto handles = layout.open();
  return observe_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
}

// When all three names are absent, the observation succeeds and returns no command; it is not a
// refusal.
TEST(InstalledCommand, NothingInstalledIsNothing) {
  InstalledPrefix layout;
  for (const char* name : {"vexlor", ".vexlor.version", ".vexlor.manifest.json"}) remove_path(layout.bin(name));
  auto observed = observe(layout);
  ASSERT_TRUE(observed) << observed.error().message;
  EXPECT_FALSE(*observed);
}

// The untouched InstalledPrefix is the "absolute link" case, so its command is an absolute link to
// 2.1.296/package/vexlor. The command link is judged by where it resolves, not by its text: a
// relative link, or one through an alias of the prefix, is accepted. A regular file is accepted
// when its bytes match the executable.
TEST(InstalledCommand, AcceptedLayouts) {
  struct Case {
    const char* name;
    std::function<void(const InstalledPrefix&)> change;
  };
  const std::vector<Case> cases = {
      {"absolute link", [](const InstalledPrefix&) {}},
      {"link relative to bin",
       [](const InstalledPrefix& p) {
         remove_path(p.bin("vexlor"));
         make_link("../2.1.296/package/vexlor", p.bin("vexlor"));
       }},
      {"link through another name of the prefix",
       [](const InstalledPrefix& p) {
         make_link(p.prefix(), p.scratch() / "alias");
         remove_path(p.bin("vexlor"));
         make_link(p.scratch() / "alias/2.1.296/package/vexlor", p.bin("vexlor"));
       }},
      {"regular file with the executable's bytes",
       [](const InstalledPrefix& p) {
         remove_path(p.bin("vexlor"));
         write_file(p.bin("vexlor"), kProgramBytes, 0755);
       }},
      {"manifest with an extra member",
       [](const InstalledPrefix& p) {
         std::string bytes = write_manifest_json(p.manifest());
         // The extra member is inserted just before the closing brace, so the manifest stays one
         // valid object.
         bytes.insert(bytes.size() - 1, R"(,"note":"x")");
         p.write_manifest(bytes);
       }},
  };
  for (const Case& c : cases) {
    InstalledPrefix layout;
    c.change(layout);
    auto observed = observe(layout);
    ASSERT_TRUE(observed) << c.name << ": " << observed.error().message;
    ASSERT_TRUE(*observed) << c.name;
    const InstalledCommand& installed = **observed;
    EXPECT_EQ(installed.manifest, layout.manifest()) << c.name;
    EXPECT_EQ(installed.executable.digest, digest_bytes(kProgramBytes)) << c.name;
    const BinFileNames names = bin_file_names("vexlor");
    for (std::size_t i = 0; i < kBinFileCount; ++i) EXPECT_EQ(installed.entries[i].name, names[i]) << c.name;
    // The version file's stamp is the digest of exactly "2.1.296", so the fixture writes the
    // version with no line end.
    EXPECT_EQ(installed.entries[1].stamp.content, digest_bytes("2.1.296")) << c.name;
  }
}

// Each case gets a fresh prefix and one change. inspect_installed_command must name the expected
// step, and observe_installed_command must refuse with the same kind of error.
TEST(InstalledCommand, Refusals) {
  const auto manifest_with = [](const InstalledPrefix& p, auto edit) {
    LaunchManifest manifest = p.manifest();
    edit(manifest);
    p.write_manifest(write_manifest_json(manifest));
  };
  const std::string other_bytes = "#!/bin/sh\necho other\n";
  struct Case {
    const char* name;
    std::function<void(const InstalledPrefix&)> change;
    Step step;
  };
  const std::vector<Case> cases = {
      {"only the version file",
       [](const InstalledPrefix& p) {
         remove_path(p.bin("vexlor"));
         remove_path(p.bin(".vexlor.manifest.json"));
       },
       Step::incomplete},
      {"manifest deleted", [](const InstalledPrefix& p) { remove_path(p.bin(".vexlor.manifest.json")); },
       Step::incomplete},
      {"version file with a line end",
       [](const InstalledPrefix& p) { write_file(p.bin(".vexlor.version"), "2.1.296\n", 0600); },
       Step::manifest_values},
      {"version file of 1025 bytes",
       [](const InstalledPrefix& p) { write_file(p.bin(".vexlor.version"), std::string(1025, '1'), 0600); },
       Step::stamp},
      {"version file with a second link",
       [](const InstalledPrefix& p) {
         ASSERT_EQ(::link(p.bin(".vexlor.version").c_str(), p.path("version-copy").c_str()), 0);
       },
       Step::version_file},
      {"manifest as a link",
       [](const InstalledPrefix& p) {
         ASSERT_EQ(::rename(p.bin(".vexlor.manifest.json").c_str(), p.path("manifest").c_str()), 0);
         make_link(p.path("manifest"), p.bin(".vexlor.manifest.json"));
       },
       Step::manifest_file},
      {"manifest not JSON", [](const InstalledPrefix& p) { p.write_manifest("{"); }, Step::manifest_format},
      {"manifest schema 2", [&](const InstalledPrefix& p) { manifest_with(p, [](LaunchManifest& m) { m.schema_version = 2; }); },
       Step::manifest_schema},
      {"version not one component",
       [&](const InstalledPrefix& p) { manifest_with(p, [](LaunchManifest& m) { m.version = "2.1.296/x"; }); },
       Step::manifest_values},
      {"executable under a longer version name",
       [&](const InstalledPrefix& p) {
         make_dir(p.path("2.1.2960/package"));
         write_file(p.path("2.1.2960/package/vexlor"), kProgramBytes, 0755);
         manifest_with(p, [](LaunchManifest& m) { m.executable = "2.1.2960/package/vexlor"; });
       },
       Step::manifest_values},
      {"executable climbing out by ..",
       [&](const InstalledPrefix& p) {
         manifest_with(p, [](LaunchManifest& m) { m.executable = "2.1.296/../2.1.296/package/vexlor"; });
       },
       Step::manifest_values},
      // A file outside the version tree, with its true digest.
      {"executable outside the version tree",
       [&](const InstalledPrefix& p) {
         write_file(p.path("other/vexlor"), kProgramBytes, 0755);
         manifest_with(p, [](LaunchManifest& m) { m.executable = "other/vexlor"; });
       },
       Step::manifest_values},
      {"executable absolute",
       [&](const InstalledPrefix& p) {
         manifest_with(p, [&](LaunchManifest& m) { m.executable = p.path("2.1.296/package/vexlor"); });
       },
       Step::manifest_values},
      {"uppercase digest",
       [&](const InstalledPrefix& p) {
         // The index starts at 7, which skips "sha256:", so only the hex digits are upper-cased.
         manifest_with(p, [](LaunchManifest& m) {
           for (std::size_t i = 7; i < m.executable_sha256.size(); ++i) {
             m.executable_sha256[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(m.executable_sha256[i])));
           }
         });
       },
       Step::manifest_values},
      // Inside the version tree by name, but reached through a link that
      // leads outside it.
      {"executable behind a directory link",
       [&](const InstalledPrefix& p) {
         write_file(p.scratch() / "outside/vexlor", kProgramBytes, 0755);
         make_link(p.scratch() / "outside", p.path("2.1.296/escape"));
         manifest_with(p, [](LaunchManifest& m) { m.executable = "2.1.296/escape/vexlor"; });
       },
       Step::executable_read},
      {"executable is a link",
       [&](const InstalledPrefix& p) {
         write_file(p.scratch() / "outside/vexlor", kProgramBytes, 0755);
         remove_path(p.path("2.1.296/package/vexlor"));
         make_link(p.scratch() / "outside/vexlor", p.path("2.1.296/package/vexlor"));
       },
       Step::executable_read},
      {"executable is a FIFO",
       [](const InstalledPrefix& p) {
         remove_path(p.path("2.1.296/package/vexlor"));
         make_fifo(p.path("2.1.296/package/vexlor"));
       },
       Step::executable_read},
      {"executable bytes altered",
       [&](const InstalledPrefix& p) { write_file(p.path("2.1.296/package/vexlor"), other_bytes, 0755); },
       Step::executable_digest},
      {"link to a copy elsewhere",
       [&](const InstalledPrefix& p) {
         write_file(p.scratch() / "copy/vexlor", kProgramBytes, 0755);
         remove_path(p.bin("vexlor"));
         make_link(p.scratch() / "copy/vexlor", p.bin("vexlor"));
       },
       Step::command_target},
      {"link to another file of the version tree",
       [&](const InstalledPrefix& p) {
         write_file(p.path("2.1.296/package/other"), kProgramBytes, 0755);
         remove_path(p.bin("vexlor"));
         make_link(p.path("2.1.296/package/other"), p.bin("vexlor"));
       },
       Step::command_target},
      {"dangling link",
       [&](const InstalledPrefix& p) {
         remove_path(p.bin("vexlor"));
         make_link(p.path("2.1.296/package/gone"), p.bin("vexlor"));
       },
       Step::command_target},
      {"command file with other bytes",
       [&](const InstalledPrefix& p) {
         remove_path(p.bin("vexlor"));
         write_file(p.bin("vexlor"), other_bytes, 0755);
       },
       Step::command_digest},
      // Stamped unread (a stamp that is never a digest), so it is met as
      // a command of someone's own, not as a set that cannot be read.
      {"command is a FIFO",
       [](const InstalledPrefix& p) {
         remove_path(p.bin("vexlor"));
         make_fifo(p.bin("vexlor"));
       },
       Step::command_digest},
  };
  for (const Case& c : cases) {
    InstalledPrefix layout;
    c.change(layout);
    auto handles = layout.open();
    auto inspected = inspect_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
    ASSERT_FALSE(inspected) << c.name;
    // The step is compared as an int, and that int is what a mismatch prints.
    EXPECT_EQ(static_cast<int>(inspected.error().step), static_cast<int>(c.step)) << c.name;
    expect_store_or_system_error(inspected.error().error, c.name);
    auto observed = observe_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
    ASSERT_FALSE(observed) << c.name;
    expect_store_or_system_error(observed.error(), c.name);
  }
}

// Reading a character device would not end, so it must be refused at executable_read before any
// read is attempted. Making the node needs privilege, so the test is skipped where mknod fails.
TEST(InstalledCommand, CharacterDeviceNeverReadWithoutEnd) {
  InstalledPrefix layout;
  remove_path(layout.path("2.1.296/package/vexlor"));
  // The same device as /dev/zero, placed inside the version tree.
  if (::mknod(layout.path("2.1.296/package/vexlor").c_str(), S_IFCHR | 0755, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "this host refuses to make device nodes";
  }
  auto handles = layout.open();
  auto inspected = inspect_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().step, Step::executable_read);
}

// A digest refusal carries both the digest actually found and the manifest it was checked against,
// so a caller can report both.
TEST(InstalledCommand, DigestMismatchCarriesWhatWasFound) {
  InstalledPrefix layout;
  write_file(layout.path("2.1.296/package/vexlor"), "changed", 0755);
  auto handles = layout.open();
  auto inspected = inspect_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().found_digest, digest_bytes("changed"));
  ASSERT_TRUE(inspected.error().manifest);
  EXPECT_EQ(*inspected.error().manifest, layout.manifest());
}

// check_launch_ownership accepts files and the bin folder owned by root or by the given user, and
// refuses any that is group- or other-writable. The command entry is exempt when it is a link, but
// not when it is a regular file. Changing owners with lchown needs privilege, so the untouched
// layout is root-owned.
TEST(LaunchOwnership, RefusesWhatOthersCouldChange) {
  constexpr uid_t kUser = 4242;
  struct Case {
    const char* name;
    std::function<void(const InstalledPrefix&)> change;
    bool accepted;
  };
  const auto set_mode = [](const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; };
  const auto set_owner = [](const std::string& path, uid_t owner) {
    // lchown changes the owner of a link itself rather than its target, and passing gid_t(-1)
    // leaves the group as it is.
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
  };
  const std::vector<Case> cases = {
      {"root owns everything", [](const InstalledPrefix&) {}, true},
      {"the effective user owns everything",
       [&](const InstalledPrefix& p) {
         for (const std::string& path : {p.path("bin"), p.bin(".vexlor.version"), p.bin(".vexlor.manifest.json"),
                                         p.path("2.1.296/package/vexlor")}) {
           // The user 4242 passed below as kUser is accepted just like root.
           set_owner(path, kUser);
         }
       },
       true},
      {"group-writable executable", [&](const InstalledPrefix& p) { set_mode(p.path("2.1.296/package/vexlor"), 0775); },
       false},
      {"other-writable executable", [&](const InstalledPrefix& p) { set_mode(p.path("2.1.296/package/vexlor"), 0757); },
       false},
      {"executable of another user", [&](const InstalledPrefix& p) { set_owner(p.path("2.1.296/package/vexlor"), 777); },
       false},
      {"group-writable bin", [&](const InstalledPrefix& p) { set_mode(p.path("bin"), 0775); }, false},
      {"bin of another user", [&](const InstalledPrefix& p) { set_owner(p.path("bin"), 777); }, false},
      {"group-writable manifest", [&](const InstalledPrefix& p) { set_mode(p.bin(".vexlor.manifest.json"), 0620); },
       false},
      {"manifest of another user", [&](const InstalledPrefix& p) { set_owner(p.bin(".vexlor.manifest.json"), 777); },
       false},
      {"other-writable version file", [&](const InstalledPrefix& p) { set_mode(p.bin(".vexlor.version"), 0602); },
       false},
      {"version file of another user", [&](const InstalledPrefix& p) { set_owner(p.bin(".vexlor.version"), 777); },
       false},
      {"group-writable command file",
       [&](const InstalledPrefix& p) {
         remove_path(p.bin("vexlor"));
         write_file(p.bin("vexlor"), kProgramBytes, 0775);
       },
       false},
      {"a link of another user is the switch's pointer only",
       [&](const InstalledPrefix& p) { set_owner(p.bin("vexlor"), 777); }, true},
  };
  for (const Case& c : cases) {
    InstalledPrefix layout;
    c.change(layout);
    auto handles = layout.open();
    auto observed = observe_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
    ASSERT_TRUE(observed && *observed) << c.name;
    // The observation is taken first, then checked through the same bin handle; ownership is
    // judged on the entries observed.
    auto checked = check_launch_ownership(handles.bin.get(), **observed, kUser);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) expect_store_or_system_error(checked.error(), c.name);
  }
}

TEST(LaunchOwnership, SidecarReplacedAfterObservationIsRefused) {
  InstalledPrefix layout;
  auto handles = layout.open();
  auto observed = observe_installed_command(layout.prefix(), handles.prefix.get(), handles.bin.get(), "vexlor");
  ASSERT_TRUE(observed && *observed);
  // Written beside it first and renamed over it, so the new file cannot
  // reuse the old inode number.
  write_file(layout.path("version.new"), "2.1.296", 0600);
  ASSERT_EQ(::rename(layout.path("version.new").c_str(), layout.bin(".vexlor.version").c_str()), 0);
  // The new file has the same bytes and mode, yet it is refused: the check ties each live entry to
  // the file that was observed, not to its content.
  EXPECT_FALSE(check_launch_ownership(handles.bin.get(), **observed, 0));
}

}  // namespace
}  // namespace vss::software
