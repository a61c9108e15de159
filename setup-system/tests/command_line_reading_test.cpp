/*
 * Tests for reading provider-protocol and maintenance command lines. Protocol cases go through
 * read_request, which parses with read_protocol_command_line and unwraps the ProtocolRequest; one
 * case checks tokenize_protocol_arguments directly, and the help cases look at the raw result.
 * Together they cover values that look like dashes, byte-ordered option names, the fields each
 * request form carries, the first bare "--" ending both option reading and the help scan, and the
 * mapping of maintenance forms to variant indices.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/maintenance_command_line.hpp"
#include "cli/protocol_command_line.hpp"
#include "run_program.hpp"

namespace vss::cli {
namespace {

using Args = std::vector<std::string>;

// Records a failure with the arguments and the error text but still returns something. A failed
// parse or a HelpRequested result falls back to a ProviderInfoRequest, so the caller's
// holds_alternative checks fail visibly rather than the test stopping here.
ProtocolRequest read_request(const Args& args) {
  auto line = read_protocol_command_line(args);
  EXPECT_TRUE(line.has_value()) << ::testing::PrintToString(args) << ": "
                                << (line ? "" : display_provider_error(line.error()));
  if (!line || !std::holds_alternative<ProtocolRequest>(*line)) return ProviderInfoRequest{};
  return std::get<ProtocolRequest>(*line);
}

TEST(ProtocolTokenizer, ValuesThatLookLikeDashesAreStillValues) {
  // Each value follows --target, so it is taken as that option's value whatever its shape,
  // including "-", the empty string and "---json".
  for (std::string value : {"--5", "---", "-x", "-", "", "--9lives", "---json"}) {
    ProtocolRequest r = read_request({"recover-operation", "--json", "--target", value});
    ASSERT_TRUE(std::holds_alternative<RecoverOperationRequest>(r)) << value;
    EXPECT_EQ(std::get<RecoverOperationRequest>(r).target, value);
  }
}

TEST(ProtocolTokenizer, KeepsOptionsByteOrderedAndArtifactsInOrder) {
  // Flags and options are kept apart, and repeated options collect all their values.
  auto parsed = tokenize_protocol_arguments({"--b", "1", "--json", "--software-artifact", "/z", "--a", "2",
                                             "--software-artifact", "/a", "--prepare"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->flags, (std::vector<std::string>{"--json", "--prepare"}));
  std::vector<std::string> names;
  for (const auto& [name, values] : parsed->options) names.push_back(name);
  // Option names come back sorted by bytes ("--a" < "--b" < "--software-artifact"), not in input
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"--a", "--b", "--software-artifact"}));
  // Repeated values keep the order given, so "/z" stays before "/a" even though "/a" sorts first.
  EXPECT_EQ(parsed->options["--software-artifact"], (std::vector<std::string>{"/z", "/a"}));
}

TEST(ProtocolRequests, ApplyCarriesEveryValue) {
  // Options arrive in mixed order, --software-artifact is split around the others, "+007" must
  // read as 7, and a trailing bare "--" with nothing after it is accepted.
  ProtocolRequest r = read_request({"apply-operation", "--software-artifact", "/one", "--target", "/t", "--json",
                                    "--plan", "/p.json", "--plan-digest", "sha256:p", "--provider-release-digest",
                                    "sha256:r", "--cancel", "--prefix", "/opt", "--software-artifact", "/two",
                                    "--bundle", "/b.zip", "--bundle-format", "zotrel-bundle/2", "--bundle-digest",
                                    "sha256:b", "--artifact-digest", "sha256:a", "--bundle-size", "+007", "--"});
  ASSERT_TRUE(std::holds_alternative<ApplyOperationRequest>(r));
  const auto& a = std::get<ApplyOperationRequest>(r);
  EXPECT_EQ(a.target, "/t");
  EXPECT_EQ(a.plan_path, "/p.json");
  EXPECT_EQ(a.plan_digest, "sha256:p");
  EXPECT_EQ(a.provider_release_digest, "sha256:r");
  EXPECT_TRUE(a.cancel);
  EXPECT_FALSE(a.prepare);
  ASSERT_TRUE(a.bundle.has_value());
  EXPECT_EQ(a.bundle->bundle, "/b.zip");
  EXPECT_EQ(a.bundle->bundle_size, 7u);
  EXPECT_EQ(a.prefix, "/opt");
  EXPECT_EQ(a.software_artifacts, (std::vector<std::string>{"/one", "/two"}));

  // With no bundle, prefix or artifacts, those fields stay empty or absent and only --prepare is
  // set.
  ProtocolRequest bare = read_request({"apply-operation", "--target", "/t", "--json", "--plan", "p",
                                       "--plan-digest", "d", "--provider-release-digest", "r", "--prepare"});
  const auto& b = std::get<ApplyOperationRequest>(bare);
  EXPECT_TRUE(b.prepare);
  EXPECT_FALSE(b.cancel);
  EXPECT_FALSE(b.bundle.has_value());
  EXPECT_FALSE(b.prefix.has_value());
  EXPECT_TRUE(b.software_artifacts.empty());
}

TEST(ProtocolRequests, LaunchForwardsEverythingAfterTheFirstBareDashes) {
  // Only the first "--" ends option reading, so the later "--", "-x", "" and "--json" are
  // forwarded verbatim in order.
  ProtocolRequest r = read_request(
      {"launch", "--prefix", "/opt/v", "--target", "/t", "--json", "--", "--help", "--", "-x", "", "--json"});
  ASSERT_TRUE(std::holds_alternative<LaunchRequest>(r));
  const auto& l = std::get<LaunchRequest>(r);
  EXPECT_EQ(l.target, "/t");
  EXPECT_EQ(l.prefix, "/opt/v");
  EXPECT_EQ(l.arguments, (std::vector<std::string>{"--help", "--", "-x", "", "--json"}));

  // With no "--" at all, the forwarded argument list is empty.
  ProtocolRequest none = read_request({"launch", "--prefix", "/", "--target", "/t", "--json"});
  EXPECT_TRUE(std::get<LaunchRequest>(none).arguments.empty());
}

TEST(ProtocolRequests, OtherFormsCarryTheirValues) {
  // A trailing bare "--" is accepted on status too.
  ProtocolRequest s = read_request({"status", "--target-scope", "user_root", "--json", "--target", "/t", "--"});
  ASSERT_TRUE(std::holds_alternative<StatusRequest>(s));
  EXPECT_EQ(std::get<StatusRequest>(s).target, "/t");
  EXPECT_EQ(std::get<StatusRequest>(s).target_scope, TargetScope::user_root);
  // Leaving out --target-scope gives TargetScope::none.
  EXPECT_EQ(std::get<StatusRequest>(read_request({"status", "--json", "--target", "/t"})).target_scope,
            TargetScope::none);

  // A bundle size of 18446744073709551615 is the largest uint64 value and must parse exactly to
  // UINT64_MAX.
  ProtocolRequest v = read_request({"validate-bundle", "--target", "/t", "--json", "--bundle", "/b",
                                    "--bundle-format", "f", "--bundle-digest", "d", "--artifact-digest", "a",
                                    "--bundle-size", "18446744073709551615"});
  ASSERT_TRUE(std::holds_alternative<ValidateBundleRequest>(v));
  EXPECT_EQ(std::get<ValidateBundleRequest>(v).bundle.bundle_size, UINT64_MAX);
  EXPECT_EQ(std::get<ValidateBundleRequest>(v).bundle.artifact_digest, "a");

  // The instruction section "--5 text" starts with dashes and is still taken as a value.
  ProtocolRequest p = read_request({"plan-operation", "--target", "/t", "--json", "--operation",
                                    "patch_instruction_region", "--provider-release-digest", "r", "--operation-id",
                                    "o", "--expires-at", "e", "--instruction-section", "--5 text"});
  ASSERT_TRUE(std::holds_alternative<PlanOperationRequest>(p));
  EXPECT_EQ(std::get<PlanOperationRequest>(p).operation, OperationKind::patch_instruction_region);
  EXPECT_EQ(std::get<PlanOperationRequest>(p).instruction_section, "--5 text");

  EXPECT_TRUE(std::holds_alternative<ProviderInfoRequest>(read_request({"provider-info"})));
}

TEST(ProtocolHelp, OnlyArgumentsBeforeTheBareDashesAreScanned) {
  // --help is found even after an unrecognized option with its value, and the result names the
  // status command.
  auto help = read_protocol_command_line({"status", "--unknown", "v", "--help"});
  ASSERT_TRUE(help.has_value());
  ASSERT_TRUE(std::holds_alternative<HelpRequested>(*help));
  EXPECT_EQ(std::get<HelpRequested>(*help).command, ProviderCommand::status);

  // A --help after the bare "--" is not scanned, so a normal launch request comes back.
  auto forwarded = read_protocol_command_line({"launch", "--target", "/t", "--json", "--prefix", "/p", "--", "--help"});
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_TRUE(std::holds_alternative<ProtocolRequest>(*forwarded));
}

TEST(MaintenanceCommands, EachFormCarriesItsFields) {
  using namespace vss::maintenance;
  // A failed read falls back to a default MaintenanceCommand, which holds the variant's first
  // alternative (index 0). A failing "list" case would still match its index, so only the
  // EXPECT_TRUE above reports it.
  auto read = [](const Args& args) {
    auto command = read_maintenance_command_line(args);
    EXPECT_TRUE(command.has_value()) << ::testing::PrintToString(args);
    return command.value_or(MaintenanceCommand{});
  };
  struct Case {
    Args args;
    std::size_t form;
  };
  // Each number is the position of the expected alternative in the MaintenanceCommand variant. The
  // list and software cases also show that those forms are read when extra --target or --prefix
  // options are given.
  const Case forms[] = {
      {{"list"}, 0},
      {{"list", "--target", "/ignored"}, 0},
      {{"status", "--target", "/t"}, 1},
      {{"install", "s", "--target", "/t"}, 2},
      {{"hold", "--target", "/t"}, 3},
      {{"release", "--target", "/t"}, 4},
      {{"software", "--prefix", "/p", "--target", "/ignored"}, 5},
      {{"rollback", "--prefix", "/p"}, 6},
      {{"reinstall", "--target", "/t"}, 7},
      {{"select", "--target", "/t", "s"}, 8},
      {{"backups", "--target", "/t"}, 9},
      {{"restore", "--target", "/t"}, 10},
      {{"adopt", "--target", "/t"}, 11},
      {{"remove", "--target", "/t"}, 12},
      {{"diff", "--target", "/t"}, 13},
  };
  for (const Case& c : forms) EXPECT_EQ(read(c.args).index(), c.form) << ::testing::PrintToString(c.args);

  // Options come in any order, "-x" is taken as the reason value, and the relative target "rel" is
  // kept as given.
  auto hold = std::get<HoldCommand>(read({"hold", "--reason", "-x", "--backup", "slot-1", "--target", "rel"}));
  EXPECT_EQ(hold.target, "rel") << "content is the executor's to judge";
  EXPECT_EQ(hold.backup, "slot-1");
  EXPECT_EQ(hold.reason, "-x");
  // "-" is taken as the setup name and "" as the target; neither is rejected here.
  auto install = std::get<InstallCommand>(read({"install", "-", "--target", ""}));
  EXPECT_EQ(install.setup, "-");
  EXPECT_EQ(install.target, "");
  auto rollback = std::get<RollbackCommand>(read({"rollback", "--to", "2.1.288", "--prefix", "/p"}));
  EXPECT_EQ(rollback.to, "2.1.288");
  // Without --to, rollback leaves to empty.
  EXPECT_FALSE(std::get<RollbackCommand>(read({"rollback", "--prefix", "/p"})).to.has_value());
  auto restore = std::get<RestoreCommand>(read({"restore", "--target", "/t", "--backup", "slot-000000000002"}));
  EXPECT_EQ(restore.backup, "slot-000000000002");
  // Without --backup, release leaves backup empty.
  EXPECT_FALSE(std::get<ReleaseCommand>(read({"release", "--target", "/t"})).backup.has_value());
}

}  // namespace
}  // namespace vss::cli
