/*
 * Checks validate_target and ensure_private_dir on real directories. validate_target must turn an
 * absolute path naming a directory into its canonical form, carrying the state directory name
 * along. It must refuse relative paths, links, files and missing paths, always with kind
 * invalid_target. ensure_private_dir, given a ValidatedTarget or a path, must create the directory
 * or narrow it to mode 0700. It must refuse links, non-directories, a path beneath a file and,
 * when run as root, a directory owned by another user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "setup_core/fs/target.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using testing::TempDir;

TEST(ValidateTarget, AcceptsDirectoriesAndCanonicalizes) {
  TempDir dir;
  testing::make_dir(dir / "real");
  testing::make_dir(dir / "real/t");
  testing::make_link("real", dir / "alias");
  struct Case {
    std::string given;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {dir / "real/t", dir / "real/t"},
      {dir.path() + "/real/./t", dir / "real/t"},
      {dir.path() + "//real//t/", dir / "real/t"},
      {dir.path() + "/real/t/../t", dir / "real/t"},
      {dir / "alias/t", dir / "real/t"},  // links among the ancestors resolve
  };
  // Every case must validate, and the canonical path must match whichever spelling, dot segment or
  // ancestor link was given.
  for (const Case& c : cases) {
    auto target = validate_target(c.given, ".vexlor-setup-system");
    ASSERT_TRUE(target) << c.given << ": " << target.error().message;
    EXPECT_EQ(target->path, c.expected) << c.given;
    EXPECT_EQ(target->state_dir_name, ".vexlor-setup-system");
  }
}

TEST(ValidateTarget, RefusesWithItsMessages) {
  TempDir dir;
  testing::make_dir(dir / "real");
  // A link as the final component is refused, although links among ancestors resolve (see the
  // alias case above).
  testing::make_link(dir / "real", dir / "link");
  testing::write_file(dir / "file", "");
  struct Case {
    std::string given;
    std::string message;
  };
  // An empty target is refused as not absolute, and its message ends with the empty value after
  // "got ".
  const std::vector<Case> cases = {
      {"", "target must be absolute, got "},
      {"relative/dir", "target must be absolute, got relative/dir"},
      {dir / "link", "target " + (dir / "link") + " is a symbolic link"},
      {dir / "file", "target " + (dir / "file") + " is not a directory"},
      {dir / "missing", "target " + (dir / "missing") + " cannot be inspected: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto target = validate_target(c.given, ".vexlor-setup-system");
    ASSERT_FALSE(target) << c.given;
    EXPECT_EQ(target.error().message, c.message);
    EXPECT_EQ(target.error().kind, RuntimeErrorKind::invalid_target);
  }
}

TEST(EnsurePrivateDir, CreatesOrRestrictsOwnDirectoryRefusesOthers) {
  TempDir dir;
  // With the umask cleared, a resulting 0700 shows the mode is set explicitly rather than left to
  // the umask.
  const mode_t saved = ::umask(0);  // a new directory is 0700 whatever the umask
  auto created = ensure_private_dir(ValidatedTarget{dir.path(), ".state"});
  ::umask(saved);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, dir / ".state");
  EXPECT_EQ(testing::mode_of(dir / ".state"), 0700);

  auto nested = ensure_private_dir(dir / "a/b/private");
  ASSERT_TRUE(nested);
  EXPECT_EQ(testing::mode_of(dir / "a/b/private"), 0700);

  // An existing directory at 0755 is accepted but narrowed to 0700.
  testing::make_dir(dir / "open", 0755);
  ASSERT_TRUE(ensure_private_dir(dir / "open"));
  EXPECT_EQ(testing::mode_of(dir / "open"), 0700);

  testing::make_link(dir / "open", dir / "linked");
  testing::write_file(dir / "plain", "");
  for (const std::string name : {"linked", "plain"}) {
    auto refused = ensure_private_dir(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, (dir / name) + " exists but is not a plain directory");
    EXPECT_EQ(refused.error().kind, RuntimeErrorKind::invalid_target);
  }
  // A directory of another user is not ours to keep private.
  testing::make_dir(dir / "foreign", 0700);
  // Changing a directory's owner needs root, so the foreign-owner refusal is only checked there.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    auto foreign = ensure_private_dir(dir / "foreign");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, (dir / "foreign") + " is not owned by this user");
    EXPECT_EQ(foreign.error().kind, RuntimeErrorKind::invalid_target);
  }
  // A file in the way makes creation fail, and the message names the full requested path.
  auto under_file = ensure_private_dir(dir / "plain/sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "cannot create " + (dir / "plain/sub"));
}

}  // namespace
}  // namespace vss
