#include "cli/output.hpp"

#include <cstdlib>
#include <string>

#include "setup_core/json/writer.hpp"
#include "setup_core/os/files.hpp"

namespace vss::cli {
namespace {

void write_or_abort(int fd, std::string_view text) {
  if (!os::write_all(fd, text)) std::abort();
}

}  // namespace

void write_stdout(std::string_view text) { write_or_abort(1, text); }

void print_json_line(const json::Value& value) {
  std::string line = json::to_compact_json(value);
  line += '\n';
  write_or_abort(1, line);
}

json::Value refusal_reply(const ProviderError& error) {
  json::Object reply;
  reply.reserve(4);
  reply.append_unique("state", json::Value("refused"));
  reply.append_unique("rejected", json::Value(true));
  reply.append_unique("reason", json::Value(display_error_code(*error.code)));
  reply.append_unique("detail", json::Value(error.message));
  return json::Value(std::move(reply));
}

void print_error_line(std::string_view provider_id, const ProviderError& error) {
  std::string line(provider_id);
  line += ": ";
  line += display_provider_error(error);
  line += '\n';
  write_or_abort(2, line);
}

}  // namespace vss::cli
