// The host files and the contributing bundle of the forward configuration
// tests: a user's settings.json, a .jsonc and a .toml file holding the
// user's own keys (and comments where the format has them).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "apply_fixture.hpp"
#include "harness_runtime/wire/execute_protocol_command.hpp"
#include "run_program.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/json/writer.hpp"
#include "setup_core/os/fault.hpp"
#include "support/child_exit.hpp"
#include "support/temp_dir.hpp"

namespace vss::forward_testing {

inline const std::string kSettings = "{\n  \"model\": \"mine\",\n  \"env\": {\"A\": \"1\"}\n}\n";
inline const std::string kJsonc =
    "// the user's own agent settings\n{\n  \"team\": [\"a\", \"b\"], // who\n  /* kept */ \"depth\": 3,\n}\n";
inline const std::string kToml =
    "# user colours\ntitle = \"mine\"\n\n[palette]  # the user's\nred = 1\n\n[[layers]]\nname = \"x\"\n";

inline std::string host_digest(const std::string& bytes) { return "\"" + digest_bytes(bytes) + "\""; }

// A bundle contributing "vexlor" (or "hooks" to settings.json) into the three
// host files as they are now, and one skill file whole.
inline std::string contributing_bundle(const std::string& settings, const std::string& jsonc, const std::string& toml) {
  const auto contribution = [](const std::string& parser, const std::string& key, const std::string& digest) {
    return R"("contribution":{"parser_id":")" + parser + R"(","ownership_key":")" + key + R"(","host_digest":)" +
           digest + "}";
  };
  return R"({"files":[)"
         R"({"path":"settings.json","data":"{\"hooks\":{\"on\":true}}","owner":"skill.alpha",)" +
         contribution("json/1", "hooks", host_digest(settings)) +
         R"(},{"path":"agents/team.jsonc","data":"{\"vexlor\":{\"x\":1}}","owner":"skill.alpha",)" +
         contribution("json/1", "vexlor", host_digest(jsonc)) +
         R"(},{"path":"themes/colors.toml","data":"[vexlor]\nmode = \"dark\"\n","owner":"skill.alpha",)" +
         contribution("toml/1", "vexlor", host_digest(toml)) +
         R"(},{"path":"skills/alpha/SKILL.md","data":"# Alpha\n","owner":"skill.alpha"}]})";
}

using apply_testing::Claim;
using apply_testing::kRelease;
using apply_testing::text_member;

// Makes target holding the user's three host files as they are before any
// forward operation.
inline void write_host_files(const std::string& target) {
  testing::make_dir(target);
  testing::write_file(target + "/settings.json", kSettings);
  testing::write_file(target + "/agents/team.jsonc", kJsonc);
  testing::write_file(target + "/themes/colors.toml", kToml);
}

// The bundle contributing into the host files as write_host_files leaves
// them, made in directory.
inline Claim make_forward_bundle(const std::string& directory) {
  return apply_testing::make_bundle(directory, "forward.zip", contributing_bundle(kSettings, kJsonc, kToml));
}

using testing_support::kCompleted;
using testing_support::kFaultExit;

inline std::optional<BundleReference> reference_of(const std::optional<Claim>& claim) {
  if (!claim) return std::nullopt;
  return BundleReference{.bundle = claim->path,
                         .bundle_format = claim->format,
                         .bundle_digest = claim->bundle_digest,
                         .artifact_digest = claim->artifact_digest,
                         .bundle_size = std::stoull(claim->size)};
}

struct ForwardPlan {
  std::string file;
  std::string digest;
};

// Plans in this process and writes the plan where apply reads it.
inline ForwardPlan plan_here(const std::string& target, OperationKind operation, const std::optional<Claim>& claim,
                             const std::string& operation_id, const std::string& file,
                             const std::string& expires = "2099-01-01T00:00:00.000Z") {
  PlanOperationRequest request;
  request.target = target;
  request.operation = operation;
  request.provider_release_digest = kRelease;
  request.operation_id = operation_id;
  request.expires_at = expires;
  request.recovery_mode = "forward";
  request.bundle = reference_of(claim);
  auto reply = wire::execute_protocol_command(ProtocolRequest{std::move(request)});
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
  ForwardPlan plan{.file = file, .digest = ""};
  if (!reply || reply->get("plan") == nullptr) return plan;
  plan.digest = text_member(*reply, "plan_digest");
  std::ofstream(file, std::ios::binary) << json::to_compact_json(*reply->get("plan"));
  return plan;
}

inline ProviderResult<json::Value> apply_here(const std::string& target, const ForwardPlan& plan,
                                              const std::optional<Claim>& claim, bool prepare = false,
                                              bool cancel = false) {
  ApplyOperationRequest request;
  request.prepare = prepare;
  request.cancel = cancel;
  request.target = target;
  request.plan_path = plan.file;
  request.plan_digest = plan.digest;
  request.provider_release_digest = kRelease;
  request.bundle = reference_of(claim);
  return wire::execute_protocol_command(ProtocolRequest{std::move(request)});
}

inline std::string shown(const ProviderResult<json::Value>& reply) {
  return reply ? json::to_compact_json(*reply) : reply.error().message;
}

inline bool verified(const ProviderResult<json::Value>& reply) {
  return reply.has_value() && text_member(*reply, "state") == "verified";
}

// The child's exit status: kFaultExit when the fault ended it (at the nth OS
// call of the kind given), kCompleted when the apply finished first, 1 when
// it was refused.
inline int apply_in_child(const std::string& target, const ForwardPlan& plan, const std::optional<Claim>& claim,
                          std::optional<std::uint64_t> nth, os::Call call = os::Call::any, bool prepare = false) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (nth) {
      os::arm_fault(
          os::FaultPlan{.call = call, .nth = *nth, .action = os::FaultAction::exit_process, .exit_status = kFaultExit});
    }
    const auto reply = apply_here(target, plan, claim, prepare);
    const bool done = reply && text_member(*reply, "state") == (prepare ? "prepared" : "verified");
    _exit(done ? kCompleted : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command a forward refusal names after marker (up to the next "; " or
// the end), or "" when it names none.
inline std::string named_command(const std::string& message, const std::string& marker) {
  const std::size_t at = message.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + marker.size();
  const std::size_t end = std::min(message.find("; ", begin), message.find('\n', begin));
  return message.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
// The refusal of an apply whose plan no longer matches the target.
inline const std::string kStale = "forward configuration requires the original bound plan and unchanged owned state";
inline constexpr std::string_view kFinishedBy = "; it is finished by: ";
inline constexpr std::string_view kWithdrawnBy = "; while it is only prepared, it is withdrawn by: ";
// What follows an open forward operation's name in every report and
// planning refusal, the command after it.
inline constexpr std::string_view kEndedBy =
    "; recover-operation finishes it, or withdraws it if it was only prepared (changing no file then): ";

using testing_support::run_printed;

// Re-creates the directory at path from a copy of itself, as a checkout, a
// sync tool or a restore from a copy does: same contents, new inodes.
inline int recreate_directory(const std::string& path) {
  const std::string quoted = "'" + path + "'";
  return std::system(("cp -a " + quoted + " " + quoted.substr(0, quoted.size() - 1) + ".new' && rm -rf " + quoted +
                      " && mv " + quoted.substr(0, quoted.size() - 1) + ".new' " + quoted)
                         .c_str());
}

}  // namespace vss::forward_testing
