// What a command that changes bin/vexlor refuses before its first change
// when the set's version file or manifest is a link: the link is named as
// one (never followed), with the line that moves the whole set out of bin,
// which then works as printed and leaves nothing the check refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "setup_core/software/store/foreign_command.hpp"
#include "support/installed_prefix.hpp"
#include "support/status_text.hpp"

namespace vss::software {
namespace {

namespace fs = std::filesystem;

constexpr char kMine[] = "2.1.288\n";

TEST(LinkedBinFile, IsNamedWithTheLineThatMovesTheSetOutAndIsNotFollowed) {
  struct Case {
    std::string name;  // the name in bin made a link
    bool dangling;     // the link leads nowhere
  };
  const Case cases[] = {
      {".vexlor.version", false},
      {".vexlor.manifest.json", false},
      {".vexlor.version", true},
  };
  for (const Case& c : cases) {
    const std::string label = c.name + (c.dangling ? ", leading nowhere" : "");
    testing::InstalledPrefix p;
    const std::string outside = p.scratch().path() + "/mine";
    if (!c.dangling) testing::write_file(outside, kMine, 0644);
    fs::remove(p.bin(c.name));
    fs::create_symlink(outside, p.bin(c.name));

    auto refused = refuse_incomplete_command(p.prefix(), "vexlor", kUpdateAgain);
    ASSERT_FALSE(refused) << label;
    const std::string& said = refused.error().message;
    EXPECT_EQ(refused.error().kind, RuntimeErrorKind::recovery_required) << label;
    EXPECT_TRUE(said.starts_with(p.bin(c.name) + " is a link to " + outside + ", where the switch writes a file"))
        << label << ": " << said;
    const std::size_t line = said.find(": mkdir -p ");
    ASSERT_NE(line, std::string::npos) << label << ": " << said;
    EXPECT_NE(said.find(std::string(kUpdateAgain) + ": mkdir -p "), std::string::npos) << label << ": " << said;

    // The line ends the text; run as printed it moves the set, link and
    // all, into a kept-aside folder of the prefix.
    // std::system runs its text through /bin/sh -c.
    const int moved = std::system(said.substr(line + 2).c_str());
    ASSERT_TRUE(WIFEXITED(moved) && WEXITSTATUS(moved) == 0) << label << ": " << said;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.bin(c.name)))) << label;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.bin("vexlor")))) << label;
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(p.prefix())) {
      const fs::path at = entry.path() / "bin" / c.name;
      if (entry.path().filename().string().starts_with(".kept-vexlor-") && fs::is_symlink(at)) {
        kept = fs::read_symlink(at) == outside;
      }
    }
    EXPECT_TRUE(kept) << label << ": the link is not in a kept-aside folder";
    EXPECT_TRUE(refuse_incomplete_command(p.prefix(), "vexlor", kUpdateAgain)) << label;
    if (!c.dangling) {
      EXPECT_EQ(testing::read_file(outside), kMine) << label;
    }
  }
}

// The program's own set, and a set with a file of the person's in place of
// the version file, are not this refusal's.
TEST(LinkedBinFile, AFileThereIsNotRefusedAsALink) {
  testing::InstalledPrefix p;
  EXPECT_TRUE(refuse_incomplete_command(p.prefix(), "vexlor", kUpdateAgain));
  fs::remove(p.bin(".vexlor.version"));
  testing::write_file(p.bin(".vexlor.version"), kMine, 0644);
  EXPECT_TRUE(refuse_incomplete_command(p.prefix(), "vexlor", kUpdateAgain));
}

}  // namespace
}  // namespace vss::software
