// How results reach the streams. A failed write ends the process abnormally,
// without a status byte: an answer that could not be delivered must not look
// like one that was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/json/value.hpp"

namespace vss::cli {

inline constexpr std::uint8_t exit_success = 0;
inline constexpr std::uint8_t exit_failure = 1;

// What one run writes, on which stream (1 or 2), and the exit status.
struct Answer {
  int stream = 1;
  std::string text;
  std::uint8_t status = exit_success;
};

// Writes the answer; returns its status only when every byte was written.
[[nodiscard]] std::uint8_t deliver(const Answer& answer);

// Writes the text on standard output, or ends the process.
void write_stdout(std::string_view text);

// The refusal's JSON object: "state" "refused", "rejected" true, "reason",
// "detail", in that order.
[[nodiscard]] json::Value refusal_reply(const ProviderError& error);

// "{provider id}: {display}" on standard error, status 1: a usage error, a
// maintenance error or a declaration error.
[[nodiscard]] Answer error_answer(std::string_view provider_id, const ProviderError& error);

// A reply or a refusal is one compact JSON line on standard output with
// status 0; a declaration error is an error line.
[[nodiscard]] Answer protocol_answer(std::string_view provider_id, const ProviderResult<json::Value>& outcome);

}  // namespace vss::cli
