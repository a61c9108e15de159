#include "setup_core/software/store/record_json.hpp"

#include "setup_core/json/canonical.hpp"

namespace vss::software {

void write_text_members(std::initializer_list<TextMember> members, std::string& out) {
  for (const TextMember& member : members) {
    out += ",\"";
    out += member.name;
    out += "\":";
    json::write_json_string(member.text, out);
  }
}

}  // namespace vss::software
