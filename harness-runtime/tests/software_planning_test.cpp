// Software planning binds the prefix as measured: each expected digest here
// is computed again by an independent script from the walk's rules.
#include "harness_runtime/software/software_planning.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/python_script.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::make_dir;
using testing::make_fifo;
using testing::TempDir;
using testing::write_file;

std::string reference_digest(const std::string& prefix) {
  const auto answer = testing::run_python_script("setup-core/tests/prefix_digest.py",
                                                 "identity '" + prefix + "' .vexlor-setup-system", "");
  EXPECT_EQ(answer.exit_status, 0) << prefix;
  std::string digest = answer.output;
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return digest;
}

PlanOperationRequest software_request(OperationKind operation, std::optional<std::string> prefix,
                                      std::optional<std::string> version = std::nullopt) {
  PlanOperationRequest request;
  request.target = "/t";
  request.operation = operation;
  request.prefix = std::move(prefix);
  request.software_version = std::move(version);
  return request;
}

const PinnedArtifact& linux_row(std::span<const PinnedArtifact> rows) {
  for (const PinnedArtifact& row : rows)
    if (row.platform == "linux/x86_64") return row;
  ADD_FAILURE() << "no linux/x86_64 row";
  return rows.front();
}

std::vector<std::string> install_steps(const std::string& prefix, const PinnedArtifact& row,
                                       const std::string& version) {
  return {"download " + std::string(row.url) + " (" + std::to_string(row.byte_length) +
              " bytes) in the operation's own download phase",
          "check those bytes against " + std::string(row.sha256),
          "extract them into " + prefix + "/" + version + ", whose " + std::string(row.member) + " is the program",
          "point " + prefix + "/bin/vexlor at it"};
}

TEST(SoftwarePlanning, BindsThePrefixAsMeasuredWithThePinnedArtifact) {
  const SoftwarePin& pin = provider_descriptor().software_pins;
  const PinnedArtifact& current = linux_row(pin.distribution.artifacts);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> layout;  // given the prefix path
    std::vector<std::string> opening;                // before the four install steps
  };
  const Case cases[] = {
      {"absent prefix", [](const std::string&) {}, {}},
      {"empty prefix", [](const std::string& p) { make_dir(p); }, {}},
      {"only the store's and a target's state directories",
       [](const std::string& p) {
         make_dir(p + "/.kelvo-software", 0700);
         write_file(p + "/.kelvo-software/target.lock", "", 0600);
         write_file(p + "/.vexlor-setup-system/anything", "state", 0600);
       },
       {}},
      {"another version tree",
       [](const std::string& p) {
         write_file(p + "/2.1.100/package/vexlor", "#!/bin/sh\n", 0755);
         make_dir(p + "/2.1.100/empty", 0700);
       },
       {"install 2.1.296 beside 2.1.100, which no entry point names"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string prefix = tmp / "prefix";
    c.layout(prefix);
    auto planned = plan_software_operation(software_request(OperationKind::software_install, prefix));
    ASSERT_TRUE(planned) << display_provider_error(planned.error());
    EXPECT_EQ(planned->expected_software_digest, reference_digest(prefix));
    EXPECT_EQ(planned->software_prefix, prefix);
    EXPECT_EQ(planned->software_version, "2.1.296");
    ASSERT_EQ(planned->software_artifacts.size(), 1U);
    const SoftwareArtifact& artifact = planned->software_artifacts.front();
    EXPECT_EQ(artifact.platform, "linux/x86_64");
    EXPECT_EQ(artifact.url, current.url);
    EXPECT_EQ(artifact.sha256, current.sha256);
    EXPECT_EQ(artifact.byte_length, current.byte_length);
    EXPECT_EQ(artifact.entry_point, "bin/vexlor");
    std::vector<std::string> effects = c.opening;
    for (std::string& step : install_steps(prefix, current, "2.1.296")) effects.push_back(std::move(step));
    EXPECT_EQ(planned->effects, effects);
  }
}

TEST(SoftwarePlanning, DigestFollowsContentAndModeButNotModificationTime) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    bool changes_digest;
  };
  const Case cases[] = {
      {"modification time only",
       [](const std::string& p) {
         const timeval old_times[2] = {{1000000, 0}, {1000000, 0}};
         ASSERT_EQ(::utimes((p + "/2.1.100/package/vexlor").c_str(), old_times), 0);
       },
       false},
      {"permission bits", [](const std::string& p) { ASSERT_EQ(::chmod((p + "/2.1.100/package/vexlor").c_str(), 0700), 0); },
       true},
      {"content", [](const std::string& p) { write_file(p + "/2.1.100/package/vexlor", "#!/bin/sh\n:\n", 0755); },
       true},
      {"inside the store's directory",
       [](const std::string& p) { write_file(p + "/.kelvo-software/records.lock", "", 0600); }, false},
      {"a state directory one level down",
       [](const std::string& p) { make_dir(p + "/2.1.100/.vexlor-setup-system"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string prefix = tmp / "prefix";
    write_file(prefix + "/2.1.100/package/vexlor", "#!/bin/sh\n", 0755);
    make_dir(prefix + "/.kelvo-software", 0700);
    auto before = plan_software_operation(software_request(OperationKind::software_install, prefix));
    ASSERT_TRUE(before);
    c.change(prefix);
    auto after = plan_software_operation(software_request(OperationKind::software_install, prefix));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->expected_software_digest, reference_digest(prefix));
    EXPECT_EQ(after->expected_software_digest != before->expected_software_digest, c.changes_digest);
  }
}

TEST(SoftwarePlanning, UpdateAndRemovalBindTheirOwnSteps) {
  const SoftwarePin& pin = provider_descriptor().software_pins;
  ASSERT_TRUE(pin.previous);
  const PinnedArtifact& previous = linux_row(pin.previous->artifacts);
  TempDir tmp;
  const std::string prefix = tmp / "prefix";
  write_file(prefix + "/2.1.100/vexlor", "x", 0755);

  auto update = plan_software_operation(software_request(OperationKind::software_update, prefix, "2.1.288"));
  ASSERT_TRUE(update) << display_provider_error(update.error());
  EXPECT_EQ(update->software_version, "2.1.288");
  ASSERT_EQ(update->software_artifacts.size(), 1U);
  EXPECT_EQ(update->software_artifacts.front().sha256, previous.sha256);
  std::vector<std::string> effects{"install 2.1.288 beside 2.1.100, which no entry point names"};
  for (std::string& step : install_steps(prefix, previous, "2.1.288")) effects.push_back(std::move(step));
  EXPECT_EQ(update->effects, effects);

  auto removal = plan_software_operation(software_request(OperationKind::software_remove, prefix));
  ASSERT_TRUE(removal);
  EXPECT_TRUE(removal->software_artifacts.empty());
  EXPECT_EQ(removal->expected_software_digest, reference_digest(prefix));
  EXPECT_EQ(removal->effects,
            (std::vector<std::string>{
                "remove " + prefix + "/2.1.296, the 2.1.296 tree this provider installed",
                "remove " + prefix + "/bin/vexlor",
                "leave 2.1.100 in place: this build pins 2.1.296 and does not decide about versions it does not pin"}));
}

TEST(SoftwarePlanning, RefusesWhatItCannotBind) {
  struct Case {
    std::string name;
    OperationKind operation;
    std::function<void(const std::string&)> layout;
    bool with_prefix;
    std::optional<std::string> version;
    ProviderErrorCode code;
    std::function<std::string(const std::string&)> message;  // given the prefix
  };
  const Case cases[] = {
      {"a version this build does not pin", OperationKind::software_install, [](const std::string&) {}, true,
       "2.1.290", ProviderErrorCode::unsupported_operation,
       [](const std::string&) {
         return "this build names vexlor 2.1.296 and 2.1.288; it cannot install 2.1.290, and installing one it does "
                "name instead would be answering a question nobody asked";
       }},
      {"a FIFO in the prefix", OperationKind::software_install,
       [](const std::string& p) {
         make_dir(p + "/2.1.100");
         make_fifo(p + "/2.1.100/pipe");
       },
       true, std::nullopt, ProviderErrorCode::provider_unavailable,
       [](const std::string&) { return "software prefix is changing, inaccessible or exceeds its observation limits"; }},
      {"an update with nothing installed", OperationKind::software_update,
       [](const std::string& p) { make_dir(p + "/bin"); }, true, std::nullopt, ProviderErrorCode::provider_unavailable,
       [](const std::string& p) {
         return "there is no vexlor under " + p + " to update; software_install is the operation that puts one there";
       }},
      {"a store directory holding a name the store does not own", OperationKind::software_remove,
       [](const std::string& p) { write_file(p + "/.kelvo-software/foreign", "", 0600); }, true, std::nullopt,
       ProviderErrorCode::recovery_required,
       [](const std::string&) { return std::string(store::kSoftwareStoreMessage); }},
      {"no prefix", OperationKind::software_install, [](const std::string&) {}, false, std::nullopt,
       ProviderErrorCode::provider_unavailable,
       [](const std::string&) { return "software operations require an absolute --prefix, separate from --target"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string prefix = tmp / "prefix";
    c.layout(prefix);
    auto planned = plan_software_operation(
        software_request(c.operation, c.with_prefix ? std::optional(prefix) : std::nullopt, c.version));
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, c.code);
    EXPECT_EQ(planned.error().message, c.message(prefix));
  }
}

}  // namespace
}  // namespace vss::software
