// plan-operation of the software operations through the program, on fresh
// prefixes: the plan binds the prefix digest (computed again by an
// independent script), the pinned artifact of the pins file this build was
// made with, the version and the steps; the refusals; the prefix untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "run_program.hpp"
#include "support/json_text.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/store/store_errors.hpp"
#include "support/python_script.hpp"
#include "support/temp_dir.hpp"

namespace vss {
namespace {

namespace fs = std::filesystem;
using testing::make_dir;
using testing::make_fifo;
using testing::TempDir;
using testing::write_file;
using testing_support::compact;
using testing_support::run_program;
using testing_support::text_array;
using Args = std::vector<std::string>;

// The row of `table` ("current" or "previous") for linux/x86_64 in a pins
// file (by default the one the build was configured with).
json::Value pinned_row(const std::string& table, const std::string& pins_file = VSS_PINS_FILE) {
  auto pins = json::parse_json(testing::read_file(pins_file));
  EXPECT_TRUE(pins.has_value());
  if (!pins) return json::Value();
  for (const json::Value& row : pins->get(table)->as_array()) {
    if (row.get("platform")->as_string() == "linux/x86_64") return row;
  }
  ADD_FAILURE() << "no linux/x86_64 row in " << table;
  return json::Value();
}

std::string reference_prefix_digest(const std::string& prefix) {
  auto answer = testing::run_python_script("setup-core/tests/prefix_digest.py",
                                           "identity '" + prefix + "' .vexlor-setup-system", "");
  EXPECT_EQ(answer.exit_status, 0) << prefix;
  return answer.output.substr(0, answer.output.find('\n'));
}

std::string reference_plan_digest(const std::string& reply) {
  const std::size_t at = reply.rfind(",\"plan\":");
  if (at == std::string::npos) return "<no plan>";
  const std::string plan = reply.substr(at + 8, reply.size() - (at + 8) - 2);
  auto answer = testing::run_python_script("provider-v3/tests/canonical_digest.py", "",
                                           "zotrel:provider-plan:v3\n" + plan);
  EXPECT_EQ(answer.exit_status, 0) << plan;
  const std::size_t line = answer.output.find('\n');
  return answer.output.substr(line + 1, answer.output.size() - line - 2);
}

Args software_plan_arguments(const std::string& target, const std::string& operation, const Args& extra) {
  Args arguments = {"plan-operation", "--target", target, "--json", "--operation", operation,
                    "--provider-release-digest", "sha256:" + std::string(64, 'a'), "--operation-id",
                    "operation_0123456789abcdef01234567", "--expires-at", "2030-01-01T00:00:00.000Z"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// Every path below root with its mode, size and modification time.
std::set<std::string> listing_if_present(const std::string& root) {
  std::set<std::string> entries;
  if (!fs::exists(root)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    entries.insert(entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                   " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  return entries;
}

std::vector<std::string> install_steps(const std::string& prefix, const json::Value& row,
                                       const std::string& version) {
  return {"download " + row.get("url")->as_string() + " (" + compact(row.get("byte_length")) +
              " bytes) in the operation's own download phase",
          "check those bytes against " + row.get("sha256")->as_string(),
          "extract them into " + prefix + "/" + version + ", whose package/vexlor is the program",
          "point " + prefix + "/bin/vexlor at it"};
}

TEST(PlanSoftwareOperation, BindsThePrefixAsMeasuredWithThePinnedArtifact) {
  struct Case {
    std::string name;
    std::string operation;
    std::optional<std::string> version;
    std::function<void(const std::string&)> layout;  // given the prefix path
    std::vector<std::string> opening;                // before the four install steps
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"absent prefix", "software_install", std::nullopt, nothing, {}},
      {"empty prefix", "software_install", std::nullopt, [](const std::string& p) { make_dir(p); }, {}},
      {"only the store's and a target's state directories", "software_install", std::nullopt,
       [](const std::string& p) {
         make_dir(p + "/.kelvo-software", 0700);
         write_file(p + "/.kelvo-software/target.lock", "", 0600);
         write_file(p + "/.vexlor-setup-system/anything", "state", 0600);
       },
       {}},
      {"another version tree", "software_install", std::nullopt,
       [](const std::string& p) {
         write_file(p + "/2.1.100/package/vexlor", "#!/bin/sh\n", 0755);
         make_dir(p + "/2.1.100/empty", 0700);
       },
       {"install 2.1.296 beside 2.1.100, which no entry point names"}},
      {"an update to the previous pin beside another version tree", "software_update", "2.1.288",
       [](const std::string& p) { write_file(p + "/2.1.100/vexlor", "x", 0755); },
       {"install 2.1.288 beside 2.1.100, which no entry point names"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const std::string target = fs::canonical(scratch.path()).string();
    const std::string prefix = target + "/prefix";
    c.layout(prefix);
    const auto before = listing_if_present(target);
    Args extra{"--prefix", prefix};
    if (c.version) extra.insert(extra.end(), {"--software-version", *c.version});
    auto run = run_program(software_plan_arguments(target, c.operation, extra));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    auto reply = json::parse_json(run.out);
    ASSERT_TRUE(reply.has_value()) << run.out;
    ASSERT_EQ(compact(reply->get("status")), "\"planned\"") << run.out;
    const json::Value* plan = reply->get("plan");
    ASSERT_NE(plan, nullptr);

    const std::string version = c.version.value_or("2.1.296");
    const json::Value row = pinned_row(c.version ? "previous" : "current");
    EXPECT_EQ(compact(plan->get("software_prefix")), compact(json::Value(prefix)));
    EXPECT_EQ(plan->get("expected_software_digest")->as_string(), reference_prefix_digest(prefix));
    EXPECT_EQ(plan->get("software_version")->as_string(), version);
    const json::Value* artifacts = plan->get("software_artifacts");
    ASSERT_NE(artifacts, nullptr);
    ASSERT_EQ(artifacts->as_array().size(), 1U);
    const json::Value& artifact = artifacts->as_array().front();
    for (const char* member : {"platform", "url", "sha256", "byte_length"}) {
      EXPECT_EQ(compact(artifact.get(member)), compact(row.get(member))) << member;
    }
    EXPECT_EQ(compact(artifact.get("entry_point")), "\"bin/vexlor\"");
    std::vector<std::string> effects = c.opening;
    for (std::string& step : install_steps(prefix, row, version)) effects.push_back(std::move(step));
    EXPECT_EQ(compact(plan->get("effects")), text_array(effects));
    EXPECT_EQ(compact(reply->get("effects")), text_array(effects));
    EXPECT_EQ(reply->get("plan_digest")->as_string(), reference_plan_digest(run.out));
    EXPECT_EQ(listing_if_present(target), before) << "planning wrote something";
  }
}

TEST(PlanSoftwareOperation, RefusesWhatItCannotBindAndWritesNothing) {
  struct Case {
    std::string name;
    std::string operation;
    std::function<void(const std::string&)> layout;
    Args extra;
    std::string reason;
    std::function<std::string(const std::string&)> detail;  // given the prefix
  };
  const Case cases[] = {
      {"a version this build does not pin", "software_install", [](const std::string&) {},
       {"--software-version", "2.1.290"}, "unsupported_operation",
       [](const std::string&) {
         return "this build names vexlor 2.1.296 and 2.1.288; it cannot install 2.1.290, and installing one it does "
                "name instead would be answering a question nobody asked";
       }},
      {"a FIFO in the prefix", "software_install",
       [](const std::string& p) {
         make_dir(p + "/2.1.100");
         make_fifo(p + "/2.1.100/pipe");
       },
       {}, "provider_unavailable",
       [](const std::string&) {
         return "software prefix is changing, inaccessible or exceeds its observation limits; at 2.1.100/pipe: a "
                "FIFO, which is never read; move it out of the prefix and run the command again";
       }},
      {"a FIFO in place of the command in bin", "software_install",
       [](const std::string& p) {
         make_dir(p + "/bin");
         make_fifo(p + "/bin/vexlor");
       },
       {}, "provider_unavailable",
       [](const std::string&) {
         return "software prefix is changing, inaccessible or exceeds its observation limits; at bin/vexlor: a "
                "FIFO, which is never read; move it out of the prefix and run the command again";
       }},
      {"an update with nothing installed", "software_update", [](const std::string& p) { make_dir(p + "/bin"); }, {},
       "provider_unavailable",
       [](const std::string& p) {
         return "there is no vexlor under " + p + " to update; software_install is the operation that puts one there";
       }},
      {"a store directory holding a name the store does not own", "software_remove",
       [](const std::string& p) { write_file(p + "/.kelvo-software/foreign", "", 0600); }, {}, "recovery_required",
       [](const std::string&) { return std::string(store::kSoftwareStoreMessage); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const std::string target = fs::canonical(scratch.path()).string();
    const std::string prefix = target + "/prefix";
    c.layout(prefix);
    const auto before = listing_if_present(target);
    Args extra{"--prefix", prefix};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto run = run_program(software_plan_arguments(target, c.operation, extra));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    json::Object expected;
    expected.append_unique("state", json::Value("refused"));
    expected.append_unique("rejected", json::Value(true));
    expected.append_unique("reason", json::Value(c.reason));
    expected.append_unique("detail", json::Value(c.detail(prefix)));
    EXPECT_EQ(run.out, compact(json::Value(std::move(expected))) + "\n");
    EXPECT_EQ(listing_if_present(target), before) << "planning wrote something";
  }
}

// A build made with a pins file of the tests' own plans with its rows: each
// row names a small archive that the configure step made, and the plan
// carries that archive's true length and digest.
TEST(PlanSoftwareOperation, AnotherPinsFileGivesAnotherBuildItsRows) {
  struct Case {
    std::optional<std::string> version;
    std::string table;
  };
  const Case cases[] = {{std::nullopt, "current"}, {"2.1.288", "previous"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir scratch;
    const std::string target = fs::canonical(scratch.path()).string();
    const std::string prefix = target + "/prefix";
    Args extra{"--prefix", prefix};
    if (c.version) extra.insert(extra.end(), {"--software-version", *c.version});
    auto run = testing_support::run_program_at(VSS_TEST_PINS_PROGRAM,
                                               software_plan_arguments(target, "software_install", extra));
    auto reply = json::parse_json(run.out);
    ASSERT_TRUE(reply.has_value()) << run.out << run.err;
    const json::Value* artifacts = reply->get("plan") ? reply->get("plan")->get("software_artifacts") : nullptr;
    ASSERT_NE(artifacts, nullptr) << run.out;
    ASSERT_EQ(artifacts->as_array().size(), 1U);
    const json::Value& artifact = artifacts->as_array().front();
    const json::Value row = pinned_row(c.table, VSS_TEST_PINS_FILE);
    for (const char* member : {"platform", "url", "sha256", "byte_length"}) {
      EXPECT_EQ(compact(artifact.get(member)), compact(row.get(member))) << member;
    }
    // The row is the archive itself, not a copy of the default file's row.
    const std::string url = artifact.get("url")->as_string();
    ASSERT_EQ(url.rfind("file://", 0), 0U) << url;
    const std::string archive = testing::read_file(url.substr(7));
    EXPECT_EQ(compact(artifact.get("byte_length")), std::to_string(archive.size()));
    EXPECT_EQ(artifact.get("sha256")->as_string(), digest_bytes(archive));
    EXPECT_EQ(archive.substr(0, 2), "\x1f\x8b") << "not gzip-compressed";
    EXPECT_EQ(compact(reply->get("effects")),
              text_array(install_steps(prefix, row, c.version.value_or("2.1.296"))));
  }
}

}  // namespace
}  // namespace vss
