// Targets, a small catalog of the tests' own and program runs for the
// maintenance change commands.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "run_program.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_system/maintenance/execute_maintenance_command.hpp"
#include "support/temp_dir.hpp"

namespace vss::maintenance_testing {

namespace fs = std::filesystem;

inline constexpr const char* kCatalogVariable = "VEXLOR_SETUP_SYSTEM_SETUP_CATALOG";
inline const std::string kProviderId = "vexlor-setup-system";
inline const std::string kStateFile = "KELVO-VEXLOR-PROVIDER.json";

// Two setups: alpha writes VEXLOR.md, a skill and a settings key; beta
// writes another VEXLOR.md, an agent and another settings key.
inline void make_small_catalog(const std::string& catalog) {
  testing::write_file(catalog + "/alpha/setup.json",
                      R"({"schema_version":1,"id":"alpha","description":"first","setup_version":"1.0",)"
                      R"("component_refs":[{"stable_id":"skill.a","version":"1","passport_digest":"sha256:00",)"
                      R"("adaptation_id":"x"}]})");
  testing::write_file(catalog + "/alpha/home/VEXLOR.md", "# A\n");
  testing::write_file(catalog + "/alpha/home/skills/a/SKILL.md", "skill a\n");
  testing::write_file(catalog + "/alpha/home/settings.json", R"({"model":"m"})");
  testing::write_file(catalog + "/beta/setup.json", R"({"schema_version":1,"id":"beta","description":"second"})");
  testing::write_file(catalog + "/beta/home/VEXLOR.md", "# B\n");
  testing::write_file(catalog + "/beta/home/agents/b.md", "agent b\n");
  testing::write_file(catalog + "/beta/home/settings.json", R"({"theme":"t"})");
}

// What a person had in the target before any setup: a file of their own
// outside the surface, one inside a namespace, and their settings.
inline void add_user_files(const std::string& target) {
  testing::write_file(target + "/notes.txt", "not owned\n");
  testing::write_file(target + "/skills/user/x.md", "mine\n");
  testing::write_file(target + "/settings.json", R"({"user":1})");
}

// Runs the program with the catalog variable set to catalog, or unset (the
// built-in catalog) without one.
inline testing_support::ProgramRun run_with_catalog(const std::vector<std::string>& arguments,
                                                    const std::optional<std::string>& catalog) {
  if (catalog) {
    ::setenv(kCatalogVariable, catalog->c_str(), 1);
  } else {
    ::unsetenv(kCatalogVariable);
  }
  auto run = testing_support::run_program(arguments);
  ::unsetenv(kCatalogVariable);
  return run;
}

inline json::Value parse_or_null(const std::string& bytes) {
  auto parsed = json::parse_json(bytes);
  return parsed ? std::move(*parsed) : json::Value();
}

// The target's provider state, or null.
inline json::Value provider_state(const std::string& target) {
  return parse_or_null(apply_testing::read_text(target + "/" + kStateFile));
}

inline std::vector<std::string> text_list(const json::Value& object, std::string_view name) {
  std::vector<std::string> texts;
  const json::Value* member = object.is_object() ? object.get(name) : nullptr;
  if (member == nullptr || !member->is_array()) return texts;
  for (const json::Value& item : member->as_array()) texts.push_back(item.is_string() ? item.as_string() : "?");
  return texts;
}

// Replaces every "{T}" by the target and "{ID}" by the provider state's
// target_identity_digest.
inline std::string expand(std::string text, const std::string& target) {
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace_all("{T}", target);
  if (text.find("{ID}") != std::string::npos) {
    replace_all("{ID}", apply_testing::text_member(provider_state(target), "target_identity_digest"));
  }
  return text;
}

// The path with every link resolved, as the program names a target.
inline std::string canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string text = resolved != nullptr ? resolved : path;
  std::free(resolved);
  return text;
}

// Runs a maintenance command in this process, its report lines discarded.
inline ProviderResult<void> run_quietly_in_process(maintenance::MaintenanceCommand command) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  auto done = maintenance::execute_maintenance_command(std::move(command));
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  return done;
}

// The target's tree without the provider state file, whose operation id
// and plan digest differ from run to run.
inline std::map<std::string, std::string> tree_without_state(const std::string& target) {
  auto tree = apply_testing::tree_of(target);
  tree.erase(kStateFile);
  return tree;
}

// Whether the target's journal stands prepared: a change stopped after it
// published the journal and before it committed.
inline bool journal_prepared(const std::string& target) {
  const std::string journal = apply_testing::read_text(target + "/" + apply_testing::kStateDir + "/journal.json");
  return journal.find(R"("phase":"prepared")") != std::string::npos;
}

}  // namespace vss::maintenance_testing
