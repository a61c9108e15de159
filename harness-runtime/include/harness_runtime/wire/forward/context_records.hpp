// The context of a forward operation: what it will record when it ends (the
// new written-fields ledger and the setup facts for the provider state) and
// what it must find unchanged until then (the two record files as they were
// observed before any change). It is written once, when the operation is
// admitted, and read back unchanged on every resume and at commit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness_runtime/config/apply_request.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "setup_core/error.hpp"
#include "setup_core/forward/observation.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/json/value.hpp"

namespace vss {

struct Context {
  WrittenFields written_fields;        // the ledger the operation leaves behind
  forward::Observation ledger_before;  // the state directory's written-fields.json
  forward::Observation state_before;   // the provider state file at the target root
  Applied applied;
  // The release digest the plan carried, for the provider state the commit
  // writes; absent in a context an earlier build stored.
  std::optional<std::string> provider_release_digest;

  friend bool operator==(const Context&, const Context&) = default;
};

// {"written_fields":{path:[key,...],...},"ledger_before":..,"state_before":..,
// "applied":{"setup_id":..,...,"component_refs":[..]},
// "provider_release_digest":..}, members in this order and paths in byte
// order; the last member only when the context has it. A text that is not UTF-8 has no JSON form: "cannot
// encode the forward operation context" (state_unavailable), which the
// caller turns into the forward refusal before anything is recorded.
[[nodiscard]] Result<json::Value> write_context(const Context& context);

// The nine members of Applied in declared order, absent texts as null.
[[nodiscard]] json::Value applied_to_json(const Applied& applied);

// Strict readers, in the JSON reader's words: an object (members in any
// order, each once, no other member) or an array of every member value in
// declared order. A context's release digest may be missing or null, and
// its array may end before it. In an Applied the seven optional texts may be missing or
// null; written_paths and component_refs are required arrays of strings.
// In written_fields a path given twice keeps its later value.
[[nodiscard]] json::ReadResult<Context> read_context(json::Cursor& cursor);
[[nodiscard]] json::ReadResult<Applied> read_applied(json::Cursor& cursor);

// The context of a stored value as the journal hands it back.
[[nodiscard]] json::ReadResult<Context> read_context(const json::Value& value);
// Exactly one context value with white space around it only.
[[nodiscard]] json::ReadResult<Context> read_context_text(std::string_view text);

}  // namespace vss
