// Software plans made and applied through the program built with the test
// pins (two small gzip tar artifacts, 2.1.296 and 2.1.288), on a scratch
// target and prefix, and what a prefix then holds.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apply_fixture.hpp"
#include "run_program.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/json/value.hpp"
#include "setup_core/json/writer.hpp"
#include "support/temp_dir.hpp"

namespace vss::software_testing {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline const std::string kRelease = "sha256:" + std::string(64, 'a');
inline const std::string kCurrent = "2.1.296";
inline const std::string kPrevious = "2.1.288";

// The test artifact of a pinned version.
inline std::string artifact_of(const std::string& version) {
  return fs::path(VSS_TEST_PINS_FILE).parent_path().string() + "/vexlor-" + version + "-linux-x86_64.tar.gz";
}

// The artifact of the refused-pins build: for the current version an
// archive with an entry climbing out of the destination, for the previous
// one an archive without package/vexlor.
inline std::string refused_artifact_of(const std::string& version) {
  return fs::path(VSS_REFUSED_PINS_FILE).parent_path().string() + "/vexlor-" + version + "-linux-x86_64.tar.gz";
}

struct SoftwarePlan {
  std::string file;
  std::string digest;
  json::Value plan;
};

inline testing_support::ProgramRun run_test_pins(const Args& arguments) {
  return testing_support::run_program_at(VSS_TEST_PINS_PROGRAM, arguments);
}

// What a program's output says to a person: each line that is a protocol
// reply with a `detail` given as that detail's text, every other line as it
// is.
inline std::string said_to_person(const std::string& output) {
  std::string said;
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    const json::Value* detail = nullptr;
    std::optional<json::Value> reply;
    if (line.starts_with('{')) {
      if (auto parsed = json::parse_json(line); parsed && parsed->is_object()) reply = std::move(*parsed);
    }
    if (reply) detail = reply->get("detail");
    said += detail != nullptr && detail->is_string() ? detail->as_string() : line;
    said += '\n';
    begin = end + 1;
  }
  return said;
}

// Each command a text prints for a person, from its first word to the end
// of its line: a line that begins with one, or the rest of a line after the
// ": " that introduces one.
inline std::vector<std::string> printed_commands(const std::string& output) {
  static const std::vector<std::string> kFirstWords = {"mkdir ", "mv ", "rm ", "ln ", "rollback ", "plan-operation ",
                                                       "apply-operation ", "vexlor-setup-system "};
  const auto opens = [](std::string_view text) {
    return std::any_of(kFirstWords.begin(), kFirstWords.end(),
                       [text](const std::string& word) { return text.starts_with(word); });
  };
  std::vector<std::string> commands;
  const std::string said = said_to_person(output);
  std::size_t begin = 0;
  while (begin < said.size()) {
    std::size_t end = said.find('\n', begin);
    if (end == std::string::npos) end = said.size();
    const std::string_view line = std::string_view(said).substr(begin, end - begin);
    std::size_t at = opens(line) ? 0 : std::string_view::npos;
    for (std::size_t colon = line.find(": "); at == std::string_view::npos && colon != std::string_view::npos;
         colon = line.find(": ", colon + 1)) {
      if (opens(line.substr(colon + 2))) at = colon + 2;
    }
    if (at != std::string_view::npos) commands.emplace_back(line.substr(at));
    begin = end + 1;
  }
  return commands;
}

// The first printed line that moves something aside or back ("mkdir ...",
// "mv -- ..." or "rm -- ..."), from its first word to the end of its line,
// or "" when the text prints none.
inline std::string printed_way_out(const std::string& refusal) {
  for (const std::string& command : printed_commands(refusal)) {
    if (command.starts_with("mkdir ") || command.starts_with("mv ") || command.starts_with("rm ")) return command;
  }
  return "";
}

// The one name of the folder that begins with `start`, or "" when there is
// none (or more than one).
inline std::string only_name_starting(const std::string& directory, const std::string& start) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(start)) found.push_back(name);
  }
  return found.size() == 1 ? found.front() : std::string();
}

// A scratch target and a prefix path (absent until something creates it).
class SoftwareScratch {
 public:
  // `prefix_name`: the last name of the prefix's path.
  explicit SoftwareScratch(std::string prefix_name = "prefix") : prefix_name_(std::move(prefix_name)) {
    testing::make_dir(target());
  }

  [[nodiscard]] std::string target() const { return dir_ / "target"; }
  [[nodiscard]] std::string prefix() const { return dir_ / prefix_name_; }
  [[nodiscard]] std::string at(const std::string& relative) const { return prefix() + "/" + relative; }
  [[nodiscard]] std::string scratch(const std::string& name) const { return dir_ / name; }
  // How plan and apply name the prefix (by default its plain path).
  [[nodiscard]] std::string prefix_text() const { return prefix_text_.empty() ? prefix() : prefix_text_; }
  void name_prefix_as(std::string text) { prefix_text_ = std::move(text); }
  // Which build plans and applies (by default the test-pins program).
  void use_program(std::string program) { program_ = std::move(program); }

  // Plans `operation` with its own operation id; the plan, or the program's
  // output when planning refused.
  [[nodiscard]] std::variant<SoftwarePlan, std::string> try_plan(
      const std::string& operation, const std::string& id, const std::string& version = kCurrent,
      const std::string& expires_at = "2099-01-01T00:00:00.000Z") const {
    const auto run = testing_support::run_program_at(
        program_, {"plan-operation", "--target", target(), "--json", "--operation", operation,
                   "--provider-release-digest", kRelease, "--operation-id", id, "--expires-at", expires_at,
                   "--prefix", prefix_text(), "--software-version", version});
    auto reply = json::parse_json(run.out);
    if (!reply || reply->get("plan") == nullptr) return run.out + run.err;
    SoftwarePlan plan;
    plan.file = scratch("plan-" + id + ".json");
    plan.digest = reply->get("plan_digest")->as_string();
    plan.plan = *reply->get("plan");
    write_plan(plan);
    return plan;
  }

  // As try_plan; fails the test when refused.
  SoftwarePlan plan(const std::string& operation, const std::string& id, const std::string& version = kCurrent,
                    const std::string& expires_at = "2099-01-01T00:00:00.000Z") {
    auto planned = try_plan(operation, id, version, expires_at);
    if (auto* plan = std::get_if<SoftwarePlan>(&planned)) return std::move(*plan);
    ADD_FAILURE() << "planning " << operation << " refused: " << std::get<std::string>(planned);
    return SoftwarePlan{scratch("plan-" + id + ".json"), "", json::Value()};
  }

  // Writes the (possibly changed) plan object and digests it again.
  void write_plan(SoftwarePlan& plan) const {
    std::ofstream(plan.file, std::ios::binary | std::ios::trunc) << json::to_compact_json(plan.plan);
  }

  [[nodiscard]] Args apply_arguments(const SoftwarePlan& plan, const Args& extra) const {
    Args arguments = {"apply-operation", "--target", target(), "--json", "--plan", plan.file, "--plan-digest",
                      plan.digest, "--provider-release-digest", kRelease, "--prefix", prefix_text()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // apply-operation with --prefix and `extra`; the reply line.
  std::string apply(const SoftwarePlan& plan, const Args& extra = {}) const {
    const auto run = testing_support::run_program_at(program_, apply_arguments(plan, extra));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // The prefix's store read with the sqlite3 command-line tool, read-only.
  [[nodiscard]] std::string sql(const std::string& query) const {
    const std::string command = "sqlite3 -readonly '" + at(".kelvo-software/records.sqlite3") + "' \"" + query +
                                "\" 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no sqlite3>";
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    return output;
  }

 private:
  testing::TempDir dir_;
  std::string prefix_name_;
  std::string prefix_text_;
  std::string program_ = VSS_TEST_PINS_PROGRAM;
};

// Every entry below `root`, prefix paths in link targets written as
// "<prefix>", with the store's own directory left out when asked.
inline std::map<std::string, std::string> prefix_tree(const std::string& root, bool with_store) {
  std::map<std::string, std::string> tree;
  for (auto& [path, entry] : apply_testing::tree_of(root)) {
    if (!with_store && path.starts_with(".kelvo-software")) continue;
    std::string text = entry;
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
      text.replace(at, root.size(), "<prefix>");
    }
    tree[path] = text;
  }
  return tree;
}

// The reply with its prefix paths written as "<prefix>".
inline std::string without_prefix(std::string reply, const std::string& prefix) {
  for (std::size_t at = reply.find(prefix); at != std::string::npos; at = reply.find(prefix, at)) {
    reply.replace(at, prefix.size(), "<prefix>");
  }
  return reply;
}

using apply_testing::hold_lock_elsewhere;

}  // namespace vss::software_testing
