/*
 * Puts each result on standard output or standard error. Replies and refusals become one compact
 * JSON line on stream 1 with status 0; errors become a text line on stream 2 with status 1. The
 * helpers only build an Answer, and deliver does the write afterwards.
 */
#include "cli/output.hpp"

#include <cstdlib>

#include "setup_core/json/writer.hpp"
#include "setup_core/os/files.hpp"

namespace vss::cli {
namespace {

void write_or_abort(int fd, std::string_view text) {
  if (!os::write_all(fd, text)) std::abort();
}

// Stream 1 is standard output; the line feed ends each answer on its own line.
Answer json_line(const json::Value& value) {
  std::string line = json::to_compact_json(value);
  line += '\n';
  return {1, std::move(line), exit_success};
}

}  // namespace

std::uint8_t deliver(const Answer& answer) {
  write_or_abort(answer.stream, answer.text);
  return answer.status;
}

void write_stdout(std::string_view text) { write_or_abort(1, text); }

json::Value refusal_reply(const ProviderError& error) {
  json::Object reply;
  reply.reserve(4);
  reply.append_unique("state", json::Value("refused"));
  reply.append_unique("rejected", json::Value(true));
  reply.append_unique("reason", json::Value(display_error_code(*error.code)));
  reply.append_unique("detail", json::Value(error.message));
  return json::Value(std::move(reply));
}

Answer error_answer(std::string_view provider_id, const ProviderError& error) {
  std::string line(provider_id);
  line += ": ";
  line += display_provider_error(error);
  line += '\n';
  return {2, std::move(line), exit_failure};
}

Answer protocol_answer(std::string_view provider_id, const ProviderResult<json::Value>& outcome) {
  if (outcome) return json_line(*outcome);
  // Only a declaration error goes to standard error with status 1; a refusal is still a successful
  // run of the protocol.
  if (outcome.error().is_declaration()) return error_answer(provider_id, outcome.error());
  // A refusal is a normal answer of the protocol.
  return json_line(refusal_reply(outcome.error()));
}

}  // namespace vss::cli
