// A forward contribution never takes what the person already had in a host
// file: a key of the contributed name that no record names as the program's
// refuses the plan and leaves the file as it is. A host file keeps its
// permissions through an install, and a remove gives it back byte for byte
// (an empty object on one line and a missing final line break included).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "forward_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

using namespace apply_testing;
using namespace forward_testing;

// The three host paths write_host_files creates; host_bytes and the mode test walk this list, so
// each entry must exist in every target they read.
const std::vector<std::string> kHosts = {"settings.json", "agents/team.jsonc", "themes/colors.toml"};

// Plans a forward install of claim in this process; the refusal, or none.
std::optional<ProviderError> plan_refusal(const std::string& target, const Claim& claim) {
  // Builds the same forward install request as plan_here but hands back the error instead of
  // expecting success, so the refusal's code and message can be checked.
  PlanOperationRequest request;
  request.target = target;
  request.operation = OperationKind::install;
  request.provider_release_digest = kRelease;
  request.operation_id = kOperationId;
  request.expires_at = "2099-01-01T00:00:00.000Z";
  request.recovery_mode = "forward";
  request.bundle = reference_of(claim);
  auto reply = wire::execute_protocol_command(ProtocolRequest{std::move(request)});
  // Any reply with a value counts as no refusal, whether or not it holds a plan.
  if (reply) return std::nullopt;
  return std::move(reply.error());
}

// Keyed by relative path, so two maps compare equal only when every host file has the same bytes;
// this is how install and remove round trips are checked.
std::map<std::string, std::string> host_bytes(const std::string& target) {
  std::map<std::string, std::string> bytes;
  for (const std::string& path : kHosts) bytes[path] = read_text(target + "/" + path);
  return bytes;
}

TEST(ForwardHostFiles, AKeyThePersonAlreadyHadIsRefusedAndTheFileKept) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  struct Case {
    std::string name;
    std::string path;   // the host the person's key is in
    std::string bytes;  // that host's bytes
    std::string key;
  };
  // Each row replaces one host with bytes that already hold the key the bundle contributes into
  // it: "hooks" for settings.json, "vexlor" for the TOML file.
  const std::vector<Case> cases = {
      {"a JSON member", "settings.json", "{\"model\":\"mine\",\"hooks\":{\"mine\":\"my own hooks\"}}\n", "hooks"},
      {"a TOML table", "themes/colors.toml", "title = \"mine\"\n\n[vexlor]\nmine = \"my own table\"\n", "vexlor"},
      {"a plain TOML value of the table's name", "themes/colors.toml", "title = \"mine\"\nvexlor = \"my own\"\n",
       "vexlor"},
  };
  for (std::size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    const std::string target = scratch / ("target-" + std::to_string(row));
    write_host_files(target);
    testing::write_file(target + "/" + c.path, c.bytes);
    // The bundle's host digests are taken from the replaced bytes, so the plan matches the file on
    // disk and the refusal can only come from the key already being there.
    std::map<std::string, std::string> hosts = {{"settings.json", kSettings},
                                                {"agents/team.jsonc", kJsonc},
                                                {"themes/colors.toml", kToml}};
    hosts[c.path] = c.bytes;
    const Claim claim = make_bundle(scratch.path(), "bundle-" + std::to_string(row) + ".zip",
                                    contributing_bundle(hosts.at("settings.json"), hosts.at("agents/team.jsonc"),
                                                        hosts.at("themes/colors.toml")));
    // Snapshot of the whole target, to show the refused plan left every file as it was.
    const auto before = tree_of(target);

    const auto refused = plan_refusal(target, claim);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, ProviderErrorCode::stale);
    EXPECT_TRUE(refused->message.starts_with(c.path + " already contains the key \"" + c.key +
                                             "\", which is not recorded as this program's"))
        << refused->message;
    EXPECT_EQ(tree_of(target), before);
    // A refused plan must also leave no record of written fields behind.
    EXPECT_FALSE(fs::exists(target + "/" + kStateDir + "/written-fields.json"));
  }
  // A host without the key takes the contribution.
  const std::string target = scratch / "without-the-key";
  // Control case: the unchanged hosts hold neither key, so the same contribution plans, applies
  // and lands in settings.json.
  write_host_files(target);
  const Claim claim = make_forward_bundle(scratch.path());
  const ForwardPlan plan = plan_here(target, OperationKind::install, claim, kOperationId, scratch / "plan.json");
  EXPECT_TRUE(verified(apply_here(target, plan, claim)));
  EXPECT_NE(read_text(target + "/settings.json").find("\"hooks\""), std::string::npos);
}

TEST(ForwardHostFiles, AHostKeepsItsModeThroughInstallAndRemoveGivesItBack) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  for (const unsigned mode : {0600u, 0644u, 0664u, 0666u, 0755u}) {
    // Prints the mode in octal, one digit at a time: 0644 is 420, so 420/64 = 6, 420/8%8 = 4,
    // 420%8 = 4, giving "0644".
    SCOPED_TRACE("mode 0" + std::to_string(mode / 64) + std::to_string(mode / 8 % 8) + std::to_string(mode % 8));
    const std::string target = scratch / ("mode-" + std::to_string(mode));
    write_host_files(target);
    // Modes are set before the snapshot; host_bytes holds bytes only, so modes are checked on
    // their own after each step.
    for (const std::string& path : kHosts) ::chmod((target + "/" + path).c_str(), mode);
    const auto before = host_bytes(target);
    const Claim claim = make_forward_bundle(scratch.path());

    const ForwardPlan install = plan_here(target, OperationKind::install, claim, kOperationId,
                                          scratch / ("install-" + std::to_string(mode) + ".json"));
    ASSERT_TRUE(verified(apply_here(target, install, claim)));
    for (const std::string& path : kHosts) {
      // Install must change every host, since each one receives a contribution, while its mode
      // stays what chmod set.
      EXPECT_NE(read_text(target + "/" + path), before.at(path)) << path;
      EXPECT_EQ(testing::mode_of(target + "/" + path), static_cast<int>(mode)) << path << " after install";
    }

    // Remove carries no bundle and needs an operation id other than the install's.
    const ForwardPlan remove = plan_here(target, OperationKind::remove, std::nullopt,
                                         "operation_remove_00000000000000001",
                                         scratch / ("remove-" + std::to_string(mode) + ".json"));
    ASSERT_TRUE(verified(apply_here(target, remove, std::nullopt)));
    // Remove must give back each host byte for byte as it was before the install.
    EXPECT_EQ(host_bytes(target), before);
    for (const std::string& path : kHosts) {
      EXPECT_EQ(testing::mode_of(target + "/" + path), static_cast<int>(mode)) << path << " after remove";
    }
  }
}

// JSON hosts holding an empty object on one line, and a TOML host without a
// final line break, come back as they were.
TEST(ForwardHostFiles, AnEmptyObjectAndAnOpenEndComeBackAsTheyWere) {
  testing::MemoryTempDir in_memory;
  testing::TempDir scratch;
  const std::string target = scratch / "target";
  write_host_files(target);
  // Edge shapes: an empty object with no line break, an empty object with a space and a break, and
  // TOML whose last line has no final break.
  testing::write_file(target + "/settings.json", "{}");
  testing::write_file(target + "/agents/team.jsonc", "{ }\n");
  testing::write_file(target + "/themes/colors.toml", "title = \"mine\"");
  const auto before = host_bytes(target);
  // The bundle is bound to these exact bytes through its host digests, not to the default
  // kSettings, kJsonc and kToml.
  const Claim claim = make_bundle(scratch.path(), "empty.zip",
                                  contributing_bundle(before.at("settings.json"), before.at("agents/team.jsonc"),
                                                      before.at("themes/colors.toml")));
  const ForwardPlan install = plan_here(target, OperationKind::install, claim, kOperationId, scratch / "install.json");
  ASSERT_TRUE(verified(apply_here(target, install, claim)));
  // The empty object is replaced by the contribution on one line, still with no final break.
  EXPECT_EQ(read_text(target + "/settings.json"), R"({"hooks": {"on": true}})");
  // The table goes after a blank line, and the file still ends without a final break.
  EXPECT_EQ(read_text(target + "/themes/colors.toml"), "title = \"mine\"\n\n[vexlor]\nmode = \"dark\"");
  const ForwardPlan remove = plan_here(target, OperationKind::remove, std::nullopt,
                                       "operation_remove_00000000000000001", scratch / "remove.json");
  ASSERT_TRUE(verified(apply_here(target, remove, std::nullopt)));
  // Remove restores all three edge shapes exactly, spacing and missing line breaks included.
  EXPECT_EQ(host_bytes(target), before);
}

}  // namespace
}  // namespace vss
