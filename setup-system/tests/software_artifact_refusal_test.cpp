// apply-operation of a software install through the program, handed an
// artifact that is not the pinned one: each is refused before anything is
// written, nothing appears in the prefix or beside it, and the same plan
// then installs with the right artifact. (The archive-level refusals, a
// climbing or absolute name, links, devices, FIFOs, an entry longer than it
// states and a gzip bomb, cannot reach the extractor through a build whose
// pins name only good artifacts; the installer's tests cover them.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/json/writer.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing_support::run_program_at;
using Args = std::vector<std::string>;

const std::string kRelease = "sha256:" + std::string(64, 'a');

// The path of the current linux/x86_64 artifact of the test pins file.
std::string pinned_artifact() {
  auto pins = json::parse_json(testing::read_file(VSS_TEST_PINS_FILE));
  EXPECT_TRUE(pins.has_value());
  if (!pins) return "";
  for (const json::Value& row : pins->get("current")->as_array()) {
    if (row.get("platform")->as_string() == "linux/x86_64") return row.get("url")->as_string().substr(7);
  }
  return "";
}

// Every path below root with its mode and size, leaving out `except`.
std::set<std::string> listing_except(const std::string& root, const std::string& except) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().string().starts_with(except)) continue;
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    entries.insert(entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size));
  }
  return entries;
}

TEST(SoftwareArtifactRefusal, AnArtifactThatIsNotThePinnedOneChangesNothing) {
  const std::string right = pinned_artifact();
  ASSERT_FALSE(right.empty());
  const std::string bytes = testing::read_file(right);
  std::string other = bytes;
  other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x40);
  struct Case {
    std::string label;
    std::function<void(const std::string& path)> make;
    std::string reason;
    std::string detail_end;
  };
  const std::vector<Case> cases = {
      {"a shorter file",
       [&](const std::string& path) { testing::write_file(path, bytes.substr(0, bytes.size() / 2)); },
       "digest_mismatch",
       "software artifact is " + std::to_string(bytes.size() / 2) + " bytes; the plan named " +
           std::to_string(bytes.size())},
      {"a longer file", [&](const std::string& path) { testing::write_file(path, bytes + "tail"); },
       "digest_mismatch",
       "software artifact is " + std::to_string(bytes.size() + 4) + " bytes; the plan named " +
           std::to_string(bytes.size())},
      {"the same length with other bytes", [&](const std::string& path) { testing::write_file(path, other); },
       "digest_mismatch",
       "software artifact hashes to " + digest_bytes(other) + "; the plan named " + digest_bytes(bytes)},
      {"a link to the right file", [&](const std::string& path) { fs::create_symlink(right, path); },
       "provider_unavailable", "software artifact is not a stable, bounded regular file"},
  };
  TempDir scratch;
  const std::string target = fs::canonical(scratch.path()).string();
  const std::string prefix = target + "/prefix";
  const std::string wrong = target + "/artifacts";
  testing::make_dir(prefix);
  testing::make_dir(wrong);
  auto plan = run_program_at(VSS_TEST_PINS_PROGRAM,
                             {"plan-operation", "--target", target, "--json", "--operation", "software_install",
                              "--provider-release-digest", kRelease, "--operation-id",
                              "operation_0123456789abcdef01234567", "--expires-at", "2099-01-01T00:00:00.000Z",
                              "--prefix", prefix});
  auto planned = json::parse_json(plan.out);
  ASSERT_TRUE(planned && planned->get("plan")) << plan.out << plan.err;
  std::string plan_text;
  json::write_json_compact(*planned->get("plan"), plan_text);
  testing::write_file(target + "/plan.json", plan_text);
  auto apply = [&](const std::string& artifact) {
    return run_program_at(VSS_TEST_PINS_PROGRAM,
                          {"apply-operation", "--target", target, "--json", "--plan", target + "/plan.json",
                           "--plan-digest", planned->get("plan_digest")->as_string(), "--provider-release-digest",
                           kRelease, "--prefix", prefix, "--software-artifact", artifact});
  };
  const std::set<std::string> before = listing_except(target, wrong);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = wrong + "/" + std::to_string(i) + ".tar.gz";
    c.make(path);
    auto run = apply(path);
    EXPECT_EQ(run.status, 0) << c.label << ": " << run.err;
    auto reply = json::parse_json(run.out);
    ASSERT_TRUE(reply.has_value()) << c.label << ": " << run.out;
    EXPECT_EQ(reply->get("state") ? reply->get("state")->as_string() : "", "refused") << c.label << ": " << run.out;
    EXPECT_EQ(reply->get("reason") ? reply->get("reason")->as_string() : "", c.reason) << c.label;
    const std::string detail = reply->get("detail") ? reply->get("detail")->as_string() : "";
    EXPECT_TRUE(detail.ends_with(": " + c.detail_end)) << c.label << ": " << detail;
    EXPECT_EQ(listing_except(target, wrong), before) << c.label;
  }
  auto run = apply(right);
  auto reply = json::parse_json(run.out);
  ASSERT_TRUE(reply.has_value()) << run.out << run.err;
  EXPECT_EQ(reply->get("state") ? reply->get("state")->as_string() : "", "verified") << run.out;
  auto launched = run_program_at(prefix + "/bin/vexlor", {});
  EXPECT_EQ(launched.out, "vexlor 2.1.296\n");
}

}  // namespace
}  // namespace vss
