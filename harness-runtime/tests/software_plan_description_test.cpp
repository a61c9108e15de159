/*
 * Tests describe_software_plan, which turns a pin, a prefix, an operation and an optional version
 * into effect sentences and the artifacts to fetch. It refuses an unpinned version or a
 * non-software operation before looking at the prefix. Otherwise it asks a PrefixInspector which
 * versions the prefix holds and which one its entry point exposes, picks an opening step from that
 * answer, and then lists the download, check, extract-or-place and point steps. FakeInspection
 * serves a fixed answer and records each call; the last test uses the default inspection against
 * real directories. fixture_pin names program tool, current 9.0.2 and previous 9.0.1.
 */
#include "harness_runtime/software/plan_description.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_v3/info/provider_descriptor.hpp"
#include "support/software_pin_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vss::software {
namespace {

using testing::fixture_pin;

// Answers a fixed inspection and remembers what it was asked.
struct FakeInspection {
  PrefixInspection answer;
  std::vector<std::pair<std::string, std::string>> asked;

  // The lambda captures this, so the FakeInspection must outlive the inspector it returns and
  // every call to it.
  PrefixInspector inspector() {
    return [this](const std::string& prefix, const std::string& command) {
      asked.emplace_back(prefix, command);
      return answer;
    };
  }
};

// These expected steps come from the fixture's current linux/x86_64 row and a prefix of /srv/p.
const std::string download_current =
    "download https://pins.test/9.0.2/x86_64.tar.gz (123456789 bytes) in the operation's own download phase";
const std::string check_current = "check those bytes against " + std::string(testing::current_linux_x86_64_sha256);
const std::string extract_current = "extract them into /srv/p/9.0.2, whose pkg/tool is the program";
const std::string point_command = "point /srv/p/bin/tool at it";

TEST(SoftwarePlanDescription, InstallAndUpdateStepsFollowWhatThePrefixHolds) {
  struct Case {
    const char* name;
    OperationKind operation;
    PrefixInspection prefix;
    std::optional<std::string> opening;
  };
  // A PrefixInspection is the versions present plus the exposed one. If the pinned version is
  // present, the opening is "replace" whichever version is exposed (8.0.0 here). An exposed other
  // version gives "move". Versions that nothing exposes give "install beside". An empty prefix
  // gives no opening step.
  const Case cases[] = {
      {"install into an empty or missing prefix", OperationKind::software_install, {}, std::nullopt},
      {"pinned version present, another exposed", OperationKind::software_install, {{"8.0.0", "9.0.2"}, "8.0.0"},
       "replace 9.0.2, which is already installed"},
      {"update over the pinned version", OperationKind::software_update, {{"9.0.2"}, "9.0.2"},
       "replace 9.0.2, which is already installed"},
      {"update of an exposed older version", OperationKind::software_update, {{"9.0.1"}, "9.0.1"},
       "move tool from 9.0.1 to 9.0.2, keeping 9.0.1 where it is"},
      {"install beside versions nothing exposes", OperationKind::software_install, {{"2.1.100", "2.1.200"}, {}},
       "install 9.0.2 beside 2.1.100, 2.1.200, which no entry point names"},
      {"update beside a version nothing exposes", OperationKind::software_update, {{"7"}, {}},
       "install 9.0.2 beside 7, which no entry point names"},
  };
  for (const Case& c : cases) {
    FakeInspection inspection{c.prefix, {}};
    // No version means the current pin, 9.0.2.
    auto plan = describe_software_plan(fixture_pin, "/srv/p", c.operation, std::nullopt, inspection.inspector());
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message;
    std::vector<std::string> expected;
    if (c.opening) expected.push_back(*c.opening);
    expected.insert(expected.end(), {download_current, check_current, extract_current, point_command});
    EXPECT_EQ(plan->effects, expected) << c.name;
    EXPECT_EQ(plan->version, "9.0.2") << c.name;
    // Only this platform's row becomes an artifact, and its entry point is bin/ plus the program
    // name.
    ASSERT_EQ(plan->artifacts.size(), 1u) << c.name;
    const SoftwareArtifact& artifact = plan->artifacts[0];
    EXPECT_EQ(artifact.platform, "linux/x86_64") << c.name;
    EXPECT_EQ(artifact.url, "https://pins.test/9.0.2/x86_64.tar.gz") << c.name;
    EXPECT_EQ(artifact.sha256, testing::current_linux_x86_64_sha256) << c.name;
    EXPECT_EQ(artifact.byte_length, 123456789u) << c.name;
    EXPECT_EQ(artifact.entry_point, "bin/tool") << c.name;
    // The inspector is called exactly once, with the prefix as given and the program name.
    const std::vector<std::pair<std::string, std::string>> asked{{"/srv/p", "tool"}};
    EXPECT_EQ(inspection.asked, asked) << c.name;
  }
}

// The previous version is served by its own row; a bare executable is
// placed as the program inside the version tree.
TEST(SoftwarePlanDescription, PreviousVersionUsesItsOwnRow) {
  FakeInspection inspection{{{"9.0.2"}, "9.0.2"}, {}};
  // The trailing slash on the prefix does not double up: paths come out as /srv/p/9.0.1.
  auto plan = describe_software_plan(fixture_pin, "/srv/p/", OperationKind::software_install, "9.0.1",
                                     inspection.inspector());
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  // The move runs backwards here, from the exposed 9.0.2 to the requested 9.0.1. The previous row
  // is a bare executable, so it is placed as the version tree's program rather than extracted.
  const std::vector<std::string> expected{
      "move tool from 9.0.2 to 9.0.1, keeping 9.0.2 where it is",
      "download https://pins.test/9.0.1/x86_64 (42 bytes) in the operation's own download phase",
      "check those bytes against " + std::string(testing::previous_linux_x86_64_sha256),
      "place them as /srv/p/9.0.1/tool",
      point_command,
  };
  EXPECT_EQ(plan->effects, expected);
  EXPECT_EQ(plan->version, "9.0.1");
  ASSERT_EQ(plan->artifacts.size(), 1u);
  EXPECT_EQ(plan->artifacts[0].url, "https://pins.test/9.0.1/x86_64");
  EXPECT_EQ(plan->artifacts[0].sha256, testing::previous_linux_x86_64_sha256);
  EXPECT_EQ(plan->artifacts[0].byte_length, 42u);
  EXPECT_EQ(plan->artifacts[0].entry_point, "bin/tool");
}

TEST(SoftwarePlanDescription, RemovalNamesTheTreeTheCommandAndWhatItLeaves) {
  struct Case {
    const char* name;
    std::optional<std::string_view> version;
    PrefixInspection prefix;
    std::vector<std::string> effects;
  };
  // A removal always names the version tree and the command. Any other version present is then
  // listed in one "leave" step, in the inspection's order with the removed version left out; the
  // fake inspection counts even "a" as a version.
  const Case cases[] = {
      {"nothing installed", std::nullopt, {},
       {"remove /srv/p/9.0.2, the 9.0.2 tree this provider installed", "remove /srv/p/bin/tool"}},
      {"only the pinned version", std::nullopt, {{"9.0.2"}, "9.0.2"},
       {"remove /srv/p/9.0.2, the 9.0.2 tree this provider installed", "remove /srv/p/bin/tool"}},
      {"others beside it", std::nullopt, {{"2.1.100", "9.0.2", "a"}, "9.0.2"},
       {"remove /srv/p/9.0.2, the 9.0.2 tree this provider installed", "remove /srv/p/bin/tool",
        "leave 2.1.100, a in place: this build pins 9.0.2 and does not decide about versions it does not pin"}},
      {"previous pin, current pin installed", "9.0.1", {{"9.0.2"}, "9.0.2"},
       {"remove /srv/p/9.0.1, the 9.0.1 tree this provider installed", "remove /srv/p/bin/tool",
        "leave 9.0.2 in place: this build pins 9.0.1 and does not decide about versions it does not pin"}},
  };
  for (const Case& c : cases) {
    FakeInspection inspection{c.prefix, {}};
    auto plan = describe_software_plan(fixture_pin, "/srv/p", OperationKind::software_remove, c.version,
                                       inspection.inspector());
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message;
    EXPECT_EQ(plan->effects, c.effects) << c.name;
    EXPECT_TRUE(plan->artifacts.empty()) << c.name;
    // The plan's version is the requested one, or the current pin's when none is given.
    EXPECT_EQ(plan->version, c.version ? std::string(*c.version) : "9.0.2") << c.name;
  }
}

// A removal selects no platform build, so it plans where none is published;
// an install there is refused with the selection's reason.
TEST(SoftwarePlanDescription, RemovalPlansWithoutABuildForThisPlatform) {
  SoftwarePin unpublished = fixture_pin;
  // Keeping only the first fixture row leaves this linux/x86_64 build with no matching row.
  unpublished.distribution.artifacts = std::span(testing::fixture_current_rows).first(1);  // linux/arm64 only
  FakeInspection inspection{{{"9.0.2"}, {}}, {}};
  auto removal = describe_software_plan(unpublished, "/srv/p", OperationKind::software_remove, std::nullopt,
                                        inspection.inspector());
  ASSERT_TRUE(removal.has_value()) << removal.error().message;
  // Just the tree and the command: the only version present is the one being removed, so there is
  // no "leave" step.
  EXPECT_EQ(removal->effects.size(), 2u);

  auto install = describe_software_plan(unpublished, "/srv/p", OperationKind::software_install, std::nullopt,
                                        inspection.inspector());
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(display_provider_error(install.error()),
            "unsupported_architecture: tool publishes no build for linux/x86_64; it publishes linux/arm64");
}

TEST(SoftwarePlanDescription, Refusals) {
  SoftwarePin delivered = fixture_pin;
  delivered.distribution = {.form = PinDistribution::Form::delivered,
                            .artifacts = {},
                            .delivered_by = "the image",
                            .delivery_note = "it ships the tool"};
  struct Case {
    const char* name;
    const SoftwarePin* pin;
    OperationKind operation;
    std::optional<std::string_view> version;
    PrefixInspection prefix;
    std::string refusal;
    bool inspects;
  };
  // inspects records whether a refusal comes after the prefix was read. An unpinned version or a
  // non-software operation is refused first, while update-with-nothing-installed and a delivered
  // pin are refused only after inspecting. A removal of an unpinned version still uses the "cannot
  // install" wording.
  const Case cases[] = {
      {"version not pinned", &fixture_pin, OperationKind::software_install, "9.0.3", {{"9.0.3"}, "9.0.3"},
       "unsupported_operation: this build names tool 9.0.2 and 9.0.1; it cannot install 9.0.3, and installing one "
       "it does name instead would be answering a question nobody asked",
       false},
      {"removal of a version not pinned", &fixture_pin, OperationKind::software_remove, "1", {},
       "unsupported_operation: this build names tool 9.0.2 and 9.0.1; it cannot install 1, and installing one it "
       "does name instead would be answering a question nobody asked",
       false},
      {"update with nothing installed", &fixture_pin, OperationKind::software_update, std::nullopt, {},
       "provider_unavailable: there is no tool under /srv/p to update; software_install is the operation that "
       "puts one there",
       true},
      {"delivered pin", &delivered, OperationKind::software_install, std::nullopt, {},
       "unsupported_operation: tool is delivered by the image: it ships the tool", true},
      {"not a software operation", &fixture_pin, OperationKind::install, std::nullopt, {},
       "unsupported_operation: install is not a software operation", false},
  };
  for (const Case& c : cases) {
    FakeInspection inspection{c.prefix, {}};
    auto plan = describe_software_plan(*c.pin, "/srv/p", c.operation, c.version, inspection.inspector());
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(display_provider_error(plan.error()), c.refusal) << c.name;
    // The call count pins down the order of the checks, not just the refusal text.
    EXPECT_EQ(inspection.asked.size(), c.inspects ? 1u : 0u) << c.name;
  }
}

// Step texts are text: a prefix's bytes that are not UTF-8 are replaced.
TEST(SoftwarePlanDescription, PrefixBytesThatAreNotTextAreReplaced) {
  const std::string prefix("/srv/p\xff");
  FakeInspection inspection{{}, {}};
  auto plan = describe_software_plan(fixture_pin, prefix, OperationKind::software_install, std::nullopt,
                                     inspection.inspector());
  ASSERT_TRUE(plan.has_value());
  // The empty inspection gives no opening step, so the extract and point steps sit at indices 2
  // and 3.
  ASSERT_EQ(plan->effects.size(), 4u);
  EXPECT_EQ(plan->effects[2], "extract them into /srv/p\xef\xbf\xbd/9.0.2, whose pkg/tool is the program");
  EXPECT_EQ(plan->effects[3], "point /srv/p\xef\xbf\xbd/bin/tool at it");
  // The inspection gets the prefix as written.
  ASSERT_EQ(inspection.asked.size(), 1u);
  // Only the step texts are replaced; the inspector still receives the raw bytes so it can find
  // the directory.
  EXPECT_EQ(inspection.asked[0].first, prefix);

  FakeInspection empty{{}, {}};
  auto update = describe_software_plan(fixture_pin, prefix, OperationKind::software_update, std::nullopt,
                                       empty.inspector());
  ASSERT_FALSE(update.has_value());
  // The update refusal built from the same prefix carries the replacement character too.
  EXPECT_NE(update.error().message.find("under /srv/p\xef\xbf\xbd to update"), std::string::npos);
}

// With the build's own pins: the plan names row 2 of the table in force.
TEST(SoftwarePlanDescription, TheBuildsPinsNameTheirLinuxX8664Row) {
  const SoftwarePin& pin = provider_descriptor().software_pins;
  // The expected steps are built from the descriptor's own row pointers, so the URL, size and
  // digest are not written out twice.
  for (const auto& [requested, row] :
       {std::pair{std::optional<std::string_view>{}, &pin.distribution.artifacts[1]},
        std::pair{std::optional<std::string_view>{"2.1.288"}, &pin.previous->artifacts[1]}}) {
    FakeInspection inspection{{}, {}};
    auto plan =
        describe_software_plan(pin, "/opt/v", OperationKind::software_install, requested, inspection.inspector());
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    // 2.1.296 is the current version when none is requested.
    const std::string version = requested ? std::string(*requested) : "2.1.296";
    const std::vector<std::string> expected{
        "download " + std::string(row->url) + " (" + std::to_string(row->byte_length) +
            " bytes) in the operation's own download phase",
        "check those bytes against " + std::string(row->sha256),
        "extract them into /opt/v/" + version + ", whose package/vexlor is the program",
        "point /opt/v/bin/vexlor at it",
    };
    EXPECT_EQ(plan->effects, expected) << version;
    EXPECT_EQ(plan->version, version);
    ASSERT_EQ(plan->artifacts.size(), 1u);
    EXPECT_EQ(plan->artifacts[0].platform, "linux/x86_64");
    EXPECT_EQ(plan->artifacts[0].url, row->url);
    EXPECT_EQ(plan->artifacts[0].sha256, row->sha256);
    EXPECT_EQ(plan->artifacts[0].byte_length, row->byte_length);
    EXPECT_EQ(plan->artifacts[0].entry_point, "bin/vexlor");
    ASSERT_EQ(inspection.asked.size(), 1u);
    EXPECT_EQ(inspection.asked[0].second, "vexlor");
  }
}

}  // namespace
}  // namespace vss::software

namespace vss::software {
namespace {

// Through the real inspection: what lies in a prefix on disk decides the
// opening step; names that are not versions count for nothing.
TEST(SoftwarePlanDescription, ReadsThePrefixOnDisk) {
  // Each case gets its own prefix-N directory under the scratch tree, so one case's files never
  // reach another's inspection.
  vss::testing::TempDir scratch;
  struct Case {
    const char* name;
    std::vector<std::string> directories;  // relative to the prefix
    // Exposing means a relative symlink bin/tool into 9.0.1/pkg/tool plus bin/.tool.version
    // holding 9.0.1.
    bool expose_9_0_1;                     // bin/tool links into 9.0.1, with the version file
    std::optional<std::string> opening;
  };
  const Case cases[] = {
      {"missing prefix", {}, false, std::nullopt},
      {"only metadata and work names", {".kelvo-software", ".vexlor-setup-system", "bin"}, false, std::nullopt},
      {"two versions nothing exposes", {"2.1.200", "2.1.100", "bin"}, false,
       "install 9.0.2 beside 2.1.100, 2.1.200, which no entry point names"},
      {"an exposed older version", {"9.0.1/pkg"}, true, "move tool from 9.0.1 to 9.0.2, keeping 9.0.1 where it is"},
      {"the pinned version present", {"9.0.2", "9.0.1/pkg"}, true, "replace 9.0.2, which is already installed"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string prefix = scratch / ("prefix-" + std::to_string(index++));
    for (const std::string& directory : c.directories) vss::testing::make_dir(prefix + "/" + directory);
    if (c.expose_9_0_1) {
      vss::testing::write_file(prefix + "/9.0.1/pkg/tool", "#!/bin/sh\n", 0755);
      vss::testing::make_dir(prefix + "/bin");
      vss::testing::make_link("../9.0.1/pkg/tool", prefix + "/bin/tool");
      vss::testing::write_file(prefix + "/bin/.tool.version", "9.0.1\n");
    }
    // With no inspector argument, the function reads the prefix on disk itself.
    auto plan = describe_software_plan(fixture_pin, prefix, OperationKind::software_install, std::nullopt);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message;
    std::vector<std::string> expected;
    if (c.opening) expected.push_back(*c.opening);
    expected.push_back(download_current);
    expected.push_back(check_current);
    // The prefix here is the absolute scratch path, so the expected path steps are built from it
    // rather than from the fixed strings.
    expected.push_back("extract them into " + prefix + "/9.0.2, whose pkg/tool is the program");
    expected.push_back("point " + prefix + "/bin/tool at it");
    EXPECT_EQ(plan->effects, expected) << c.name;
  }
}

}  // namespace
}  // namespace vss::software
