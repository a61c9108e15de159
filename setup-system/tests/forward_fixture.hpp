// The host files and the contributing bundle of the forward configuration
// tests: a user's settings.json, a .jsonc and a .toml file holding the
// user's own keys (and comments where the format has them).
#pragma once

#include <string>

#include "setup_core/digest/content_digest.hpp"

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

}  // namespace vss::forward_testing
