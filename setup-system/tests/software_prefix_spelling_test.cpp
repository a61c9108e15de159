// One prefix however it is named: the whole software road (install into an
// absent prefix, update, the `software` report, rollback both ways, launch,
// removal of the unexposed and then of the exposed version) run through the
// program with the prefix named through a linked parent, a link in its own
// place, a doubled and final slash, and an inner "..". Every answer is the
// one the canonical path gets, and the prefix ends with no version tree and
// no work name.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "setup_core/digest/content_digest.hpp"
#include "software_fixture.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using namespace software_testing;

std::string installed_reply_in(const std::string& operation, const std::string& version, const std::string& prefix,
                               const std::string& digest) {
  return R"({"state":"verified","recovered":[],"operation":")" + operation + R"(","command":"vexlor","version":")" +
         version + R"(","entry_point":"bin/vexlor","executable":")" + prefix + R"(/bin/vexlor","files":2,)" +
         R"("plan_digest":")" + digest + "\"}\n";
}

std::string removed_reply(const std::string& version, const std::string& digest) {
  return R"({"state":"verified","recovered":[],"operation":"software_remove","command":"vexlor","version":")" +
         version + R"(","removed":true,"plan_digest":")" + digest + "\"}\n";
}

std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

struct Spelling {
  std::string name;
  // Lays out what the spelling needs beside the (absent) prefix; its text.
  std::function<std::string(const SoftwareScratch&)> name_prefix;
};

TEST(SoftwarePrefixSpelling, EveryCommandAnswersAsThroughTheCanonicalPath) {
  const std::vector<Spelling> spellings = {
      {"a linked parent",
       [](const SoftwareScratch& s) {
         testing::make_link(fs::path(s.prefix()).parent_path().string(), s.scratch("via"));
         return s.scratch("via") + "/prefix";
       }},
      {"a link in the prefix's place",
       [](const SoftwareScratch& s) {
         testing::make_link(s.prefix(), s.scratch("alias"));
         return s.scratch("alias");
       }},
      {"doubled and final slashes",
       [](const SoftwareScratch& s) { return fs::path(s.prefix()).parent_path().string() + "//prefix/"; }},
      {"an inner ..",
       [](const SoftwareScratch& s) {
         testing::make_dir(s.scratch("sub"));
         return s.scratch("sub") + "/../prefix";
       }},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE(spelling.name);
    SoftwareScratch scratch;
    const std::string named = spelling.name_prefix(scratch);
    const std::string prefix = scratch.prefix();
    scratch.name_prefix_as(named);

    const SoftwarePlan install = scratch.plan("software_install", "install_1");
    EXPECT_EQ(install.plan.get("software_prefix")->as_string(), prefix);
    EXPECT_EQ(scratch.apply(install, {"--software-artifact", artifact_of(kCurrent)}),
              installed_reply_in("software_install", kCurrent, prefix, install.digest));
    EXPECT_EQ(fs::read_symlink(scratch.at("bin/vexlor")).string(), prefix + "/2.1.296/package/vexlor");

    // Planned through the spelling, applied through the canonical path.
    const SoftwarePlan update = scratch.plan("software_update", "update_1", kPrevious);
    Args arguments = scratch.apply_arguments(update, {"--software-artifact", artifact_of(kPrevious)});
    arguments[11] = prefix;
    EXPECT_EQ(run_test_pins(arguments).out, installed_reply_in("software_update", kPrevious, prefix, update.digest));

    EXPECT_EQ(run_test_pins({"software", "--prefix", named}).out,
              "vexlor under " + prefix + ":\n\n  * 2.1.288\n    2.1.296\n\n  " + prefix +
                  "/bin/vexlor runs 2.1.288\n\n  Change it with:  rollback --to <version> --prefix " + prefix + "\n");

    const auto launched = [&] {
      return run_test_pins({"launch", "--target", scratch.target(), "--json", "--prefix", named, "--"}).out;
    };
    EXPECT_EQ(run_test_pins({"rollback", "--to", kCurrent, "--prefix", named}).out,
              prefix + "/bin/vexlor now runs 2.1.296.\n  it ran 2.1.288 before this, and that tree is still here\n");
    EXPECT_EQ(launched(), "vexlor 2.1.296\n");
    EXPECT_EQ(run_test_pins({"rollback", "--to", kPrevious, "--prefix", named}).out,
              prefix + "/bin/vexlor now runs 2.1.288.\n  it ran 2.1.296 before this, and that tree is still here\n");
    EXPECT_EQ(launched(), "vexlor 2.1.288\n");

    // A plan that names the prefix as the caller spelled it (as one made by
    // an earlier build does) binds the same directory.
    SoftwarePlan unexposed = scratch.plan("software_remove", "remove_1", kCurrent);
    unexposed.plan.as_object().insert("software_prefix", json::Value(named));
    scratch.write_plan(unexposed);
    auto digest = digest_tagged_json("zotrel:provider-plan:v3", unexposed.plan);
    ASSERT_TRUE(digest);
    unexposed.digest = *digest;
    EXPECT_EQ(scratch.apply(unexposed), removed_reply(kCurrent, unexposed.digest));
    EXPECT_EQ(launched(), "vexlor 2.1.288\n");
    const SoftwarePlan exposed = scratch.plan("software_remove", "remove_2", kPrevious);
    EXPECT_EQ(scratch.apply(exposed), removed_reply(kPrevious, exposed.digest));

    EXPECT_EQ(names_in(prefix), (std::set<std::string>{".kelvo-software", "bin"}));
    EXPECT_TRUE(names_in(scratch.at("bin")).empty());
    for (const std::string& name : names_in(fs::path(prefix).parent_path().string())) {
      EXPECT_FALSE(name.starts_with(".kelvo-prefix-")) << name;
    }
    EXPECT_EQ(scratch.sql("SELECT kind, version FROM records;"), "");
    EXPECT_EQ(scratch.sql("SELECT id, active IS NULL FROM operations ORDER BY id;"),
              "install_1|1\nremove_1|1\nremove_2|1\nupdate_1|1\n");
  }
}

}  // namespace
}  // namespace vss
