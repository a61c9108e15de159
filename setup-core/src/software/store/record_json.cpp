/*
 * Appends members to JSON objects built by hand. Each member starts with a comma, so the caller
 * must already have written the opening brace and a first member. Text values are escaped, but
 * names are copied as they are.
 */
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

void write_number_members(std::initializer_list<NumberMember> members, std::string& out) {
  for (const NumberMember& member : members) {
    out += ",\"";
    out += member.name;
    out += "\":";
    out += std::to_string(member.value);
  }
}

}  // namespace vss::software
