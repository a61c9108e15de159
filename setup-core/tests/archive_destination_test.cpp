/*
 * Tests the archive destination checks and writers: path and name rules with their exact messages,
 * and creation under a staging directory that refuses symlinks, existing files and non-portable
 * names. They also cover the parent directories held through one extraction, the mode given to
 * extracted files, the lookup of extracted entries, and writing one executable from a verified
 * artifact. Each table runs its cases in order against one Stage, so later cases meet what earlier
 * ones created.
 */
#include "setup_core/archive/destination.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "setup_core/digest/sha256.hpp"
#include "setup_core/os/fault.hpp"
#include "setup_core/os/files.hpp"
#include "support/archive_fixture.hpp"

namespace vss {
namespace {

using testing::Stage;
using testing::TempDir;

// The one message shared by every refusal of a name or path that is not plain, from
// check_portable_name and from the open calls alike.
constexpr std::string_view kNotPlain = "archive destination is not a plain directory or new regular file";

// The refusals show the order of the checks: "\\x" is reported as absolute before the backslash
// rule sees it, and a NUL path is named without being printed. Accepted paths come back unchanged,
// not normalised, and ".." is refused only as a whole component, so "a/..b" and "a/.../b" pass.
TEST(CheckEntryPath, RulesInOrder) {
  struct Case {
    std::string name;
    std::string message;  // empty: accepted unchanged
  };
  // ":" alone passes because a drive letter needs a character before the colon; a digit there
  // counts as one, as "1:x" shows.
  const Case cases[] = {
      {"bin/tool", ""},
      {"a/..b", ""},
      {"a/.../b", ""},
      {"a//b/./c", ""},
      {":", ""},
      {"", "archive entry has an empty path"},
      {"/etc/passwd", "archive entry /etc/passwd is an absolute path"},
      {"\\x", "archive entry \\x is an absolute path"},
      {"a\\b", "archive entry a\\b contains a backslash, which names a different file on each system"},
      {std::string("a\0b", 3), "archive entry path contains a NUL byte"},
      {"C:x", "archive entry C:x carries a drive letter"},
      {"1:x", "archive entry 1:x carries a drive letter"},
      {"a/../b", "archive entry a/../b climbs out of the destination"},
      {"..", "archive entry .. climbs out of the destination"},
      {"a/..", "archive entry a/.. climbs out of the destination"},
  };
  for (const Case& c : cases) {
    auto checked = check_entry_path(c.name);
    if (c.message.empty()) {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().message;
      EXPECT_EQ(*checked, c.name);
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message, c.message);
      // Every path refusal is an integrity mismatch, not an unavailable state.
      EXPECT_EQ(checked.error().kind, RuntimeErrorKind::integrity_mismatch);
    }
  }
}

// Inside means a whole-component prefix. "/p/stage2/a" shares the text but not the component, so
// it is outside. A trailing slash on the destination is tolerated and the destination itself
// counts as inside. ".." and a relative joined path are refused without resolving anything.
TEST(CheckInsideDestination, ComponentPrefix) {
  struct Case {
    std::string destination;
    std::string joined;
    bool inside;
  };
  const Case cases[] = {
      {"/p/stage", "/p/stage/a/b", true},
      {"/p/stage/", "/p/stage//a", true},
      {"/p/stage", "/p/stage", true},
      {"/p/stage", "/p/stage2/a", false},
      {"/p/stage", "/p/stage/../x", false},
      {"/p/stage", "/p/other/a", false},
      {"/p/stage", "p/stage/a", false},
  };
  for (const Case& c : cases) {
    auto inside = check_inside_destination(c.destination, c.joined);
    EXPECT_EQ(inside.has_value(), c.inside) << c.joined;
    if (!inside) {
      EXPECT_EQ(inside.error().message, c.joined + " is not inside " + c.destination);
    }
  }
}

// Windows reserved device names are refused in any case and with an extension. So are names ending
// in a dot or space, the reserved punctuation, tab, and the pair with a 0xFF byte. Near misses
// pass: COM0 and com10 are not device names, ".con" and "console" only contain one, and DEL alone
// is allowed.
TEST(CheckPortableName, RefusedAndAcceptedNames) {
  const std::string refused[] = {"",      "x.",    "x ",     "con.txt", "Aux",   "lpt3.log", "NUL", "com9",
                                 "a<b",   "a>b",   "a:b",    "a\"b",    "a|b",   "a?b",      "a*b", "a\\b",
                                 "a\tb",  "\x7f" "\xff", "COM\xC2\xB9", "lpt\xC2\xB3.x", "prn"};
  const std::string accepted[] = {"COM0", ".con", "console", "com10", "x.y", "caf\xC3\xA9", "..a", "\x7f"};
  for (const std::string& name : refused) {
    auto result = check_portable_name(name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().text, kNotPlain);
  }
  for (const std::string& name : accepted) EXPECT_TRUE(check_portable_name(name).has_value()) << name;
}

// The stage holds "kept" with mode 0700, "link" pointing out of the stage, and a regular file
// "file".
TEST(OpenDestination, CreatesOnlyPlainDirectoriesAndNewFiles) {
  Stage stage;
  testing::make_dir(stage / "kept", 0700);
  testing::make_dir(stage.scratch() / "outside");
  testing::make_link("../outside", stage / "link");
  testing::write_file(stage / "file", "x");
  struct Case {
    std::string path;
    bool directory;
    std::string error;  // empty: created
  };
  // "./x//y/z" creates x/y/z, skipping "." and empty components. "a/.../b" passes check_entry_path
  // but gets the not-plain message here, like other names ending in a dot. A symlinked parent is
  // not followed (error 20). An existing link or file is never replaced (error 17), and the last
  // case meets the file the first one created.
  const Case cases[] = {
      {"a/..b/c", false, ""},
      {"./x//y/z", false, ""},
      {"kept", true, ""},
      {"dir/console", false, ""},
      {"a/.../b", false, std::string(kNotPlain)},
      {"dir/CON.txt", false, std::string(kNotPlain)},
      {"dir/aux", true, std::string(kNotPlain)},
      {"trail.", false, std::string(kNotPlain)},
      {"trail ", true, std::string(kNotPlain)},
      {"up/../x", false, std::string(kNotPlain)},
      {"/abs", true, std::string(kNotPlain)},
      {"dir/", false, std::string(kNotPlain)},
      {"link/x", false, "Not a directory (os error 20)"},
      {"link", false, "File exists (os error 17)"},
      {"file", false, "File exists (os error 17)"},
      {"file/x", true, "Not a directory (os error 20)"},
      {"a/..b/c", false, "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    auto opened = c.directory ? open_destination_directory(stage.fd(), c.path)
                              : open_archive_destination(stage.fd(), c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << c.path << ": " << opened.error().text;
    } else {
      ASSERT_FALSE(opened.has_value()) << c.path;
      EXPECT_EQ(opened.error().text, c.error) << c.path;
    }
  }
  // Refused paths left no directory behind, the reused "kept" kept its mode, and nothing reached
  // the link's target.
  EXPECT_TRUE(testing::exists(stage / "a/..b/c"));
  EXPECT_TRUE(testing::exists(stage / "x/y/z"));
  EXPECT_EQ(testing::mode_of(stage / "kept"), 0700);  // reused unchanged
  EXPECT_FALSE(testing::exists(stage.scratch() / "outside/x"));
  EXPECT_FALSE(testing::exists(stage / "a/..."));
  EXPECT_FALSE(testing::exists(stage / "dir/CON.txt"));
}

// One holder serves a whole extraction: each file must land in its own
// parent, also when the parent changes back and forth or one parent's path
// begins with another's, and the refusals stay those of a fresh walk.
TEST(DestinationDirectories, EachFileLandsInItsOwnParent) {
  Stage stage;
  testing::make_dir(stage.scratch() / "outside");
  testing::make_link("../outside", stage / "link");
  DestinationDirectories directories(stage.fd());
  struct Case {
    std::string path;
    std::string error;  // empty: created
  };
  // The paths switch between the parents "a", "ab", "a/b" and the top, and "a" comes back after
  // the others. Each file must still land in its own parent, and "ab/x" checks that "a" is not
  // matched as a prefix of "ab". Refusals mid-run must match those of a fresh open.
  const Case cases[] = {
      {"top", ""},          {"a/x", ""},           {"a/y", ""},
      {"ab/x", ""},         {"a/b/x", ""},         {"a/z", ""},
      {"second", ""},       {"a/x", "File exists (os error 17)"},
      {"a/w", ""},          {"link/x", "Not a directory (os error 20)"},
      {"a/v", ""},          {"a/CON", std::string(kNotPlain)},
      {"a/u", ""},
  };
  for (const Case& c : cases) {
    auto file = directories.create_file(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(file.has_value()) << c.path << ": " << file.error().text;
      // Each file holds its own path, so the read-back below shows where it landed.
      ASSERT_TRUE(os::write_all(file->get(), c.path).has_value());
    } else {
      ASSERT_FALSE(file.has_value()) << c.path;
      EXPECT_EQ(file.error().text, c.error) << c.path;
    }
  }
  for (const std::string path : {"top", "a/x", "a/y", "ab/x", "a/b/x", "a/z", "second", "a/w", "a/v", "a/u"}) {
    EXPECT_EQ(testing::read_file(stage / path), path);
  }
  EXPECT_FALSE(testing::exists(stage.scratch() / "outside/x"));
}

// Any execute bit gives 0755 and none gives 0644. File-type bits, as in 0100755, and special bits,
// as in 04666, are dropped. The injected fchmod failure then surfaces as Input/output error with
// state_unavailable.
TEST(SetExtractedFileMode, ExecuteBitDecides) {
  Stage stage;
  const std::pair<std::uint32_t, int> cases[] = {
      {0100755, 0755}, {0644, 0644}, {0100, 0755}, {0777, 0755}, {04666, 0644}, {0, 0644}};
  int n = 0;
  for (const auto& [mode, expected] : cases) {
    const std::string name = "f" + std::to_string(n++);
    auto fd = open_archive_destination(stage.fd(), name);
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(set_extracted_file_mode(fd->get(), mode).has_value());
    EXPECT_EQ(testing::mode_of(stage / name), expected) << std::oct << mode;
  }
  auto fd = open_archive_destination(stage.fd(), "faulty");
  ASSERT_TRUE(fd.has_value());
  // Makes fchmod fail for the call below, which expects an Input/output error.
  os::ScopedFault fault({.call = os::Call::fchmod});
  auto failed = set_extracted_file_mode(fd->get(), 0755);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "archive file permissions could not be set: Input/output error (os error 5)");
  EXPECT_EQ(failed.error().kind, RuntimeErrorKind::state_unavailable);
}

// Only the non-directory entry with the exact path is found. The directory "bin", a trailing
// slash, the bare file name and an empty list all miss.
TEST(FindExtractedFile, OnlyFilesMatchExactly) {
  const std::vector<ExtractedEntry> entries = {{"bin", 0, 0755, true}, {"bin/tool", 5, 0755, false}};
  EXPECT_TRUE(find_extracted_file(entries, "bin/tool"));
  EXPECT_FALSE(find_extracted_file(entries, "bin"));
  EXPECT_FALSE(find_extracted_file(entries, "bin/tool/"));
  EXPECT_FALSE(find_extracted_file(entries, "tool"));
  EXPECT_FALSE(find_extracted_file({}, "bin/tool"));
}

// i*31 cut to a char repeats every 256 bytes and, since 31 is odd, takes every byte value.
TEST(ExtractExecutable, WritesTheArtifactWithMode755) {
  Stage stage;
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i * 31);
  testing::write_file(stage.scratch() / "program", content);
  testing::write_file(stage.scratch() / "empty", "");
  {
    testing::TestArtifact artifact(stage.scratch() / "program");
    ASSERT_TRUE(artifact.ok());
    auto written = extract_executable(artifact.get(), "tool", stage.fd());
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(written->entry_path, "tool");
    // Size and digest are compared with the bytes actually read back from the written file.
    EXPECT_EQ(written->stated_size, content.size());
    EXPECT_EQ(written->content_sha256, hex_lower(sha256(content)));
    EXPECT_EQ(testing::read_file(stage / "tool"), content);
    EXPECT_EQ(testing::mode_of(stage / "tool"), 0755);
    // A second one of the same name is refused, not replaced.
    rewind_verified_artifact(artifact.get());
    // After the rewind the second call reads from the start like the first, so its refusal comes
    // from the existing "tool".
    auto again = extract_executable(artifact.get(), "tool", stage.fd());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "executable could not be created: File exists (os error 17)");
  }
  {
    testing::TestArtifact artifact(stage.scratch() / "empty");
    ASSERT_TRUE(artifact.ok());
    auto written = extract_executable(artifact.get(), "nothing", stage.fd());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->stated_size, 0u);
    EXPECT_EQ(written->content_sha256, hex_lower(sha256("")));
    EXPECT_EQ(testing::read_file(stage / "nothing"), "");
    EXPECT_EQ(testing::mode_of(stage / "nothing"), 0755);
  }
  {
    // The artifact is opened on the original program, then the file is overwritten with as many
    // different bytes. Extraction must notice the change and fail with state_unavailable.
    testing::TestArtifact artifact(stage.scratch() / "program");
    ASSERT_TRUE(artifact.ok());
    testing::write_file(stage.scratch() / "program", std::string(content.size(), 'z'));
    auto changed = extract_executable(artifact.get(), "changed", stage.fd());
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().message,
              "executable could not be written: software artifact block changed after verification");
    EXPECT_EQ(changed.error().kind, RuntimeErrorKind::state_unavailable);
  }
}

}  // namespace
}  // namespace vss
