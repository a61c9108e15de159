// How results reach the streams. A failed write ends the process abnormally,
// without a status byte: an answer that could not be delivered must not look
// like one that was.
#pragma once

#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::cli {

void write_stdout(std::string_view text);

// One compact JSON line on standard output.
void print_json_line(const json::Value& value);

// The refusal's JSON object: "state" "refused", "rejected" true, "reason",
// "detail", in that order.
[[nodiscard]] json::Value refusal_reply(const ProviderError& error);

// "{provider id}: {display}" on standard error.
void print_error_line(std::string_view provider_id, const ProviderError& error);

}  // namespace vss::cli
