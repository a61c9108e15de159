// The three incoming entries of a switch, built one at a time under their
// incoming names so that an interrupted attempt can always be finished: a
// file is created empty and its identity recorded before any byte is
// written, a later attempt verifies what is there and appends the rest, and
// a complete entry is stamped and sealed, after which it is only checked.
// REQUIRES: the caller holds the prefix writer lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"

namespace vss::software {

// Content is verified and written in blocks of this size, within this
// budget per file.
inline constexpr std::size_t kIncomingBlock = 16384;
inline constexpr std::int64_t kIncomingBudgetNanoseconds = 20'000'000'000;

// The Expected of a command link to `executable_path`; a path that is not
// UTF-8 is the software store error.
[[nodiscard]] Result<Expected> link_expectation(std::string_view executable_path);
// `wanted` replaced by `recorded` when both are command links whose texts
// resolve to the same executable: a switch recorded through another spelling
// of the prefix goes on with the link text it recorded.
void adopt_recorded_link(Expected& wanted, const Expected& recorded);

// Builds sidecar entry `index` (1 or 2) with exactly `content`, then seals it.
// An interrupted earlier attempt is adopted by its recorded identity and
// completed; nothing is truncated or removed on failure.
[[nodiscard]] Status write_incoming_file(PendingSwitch& pending, std::size_t index, std::string_view content);

// Builds the incoming command link to `executable_path` (with the recorded
// text, where adopt_recorded_link takes it), then seals it.
[[nodiscard]] Status link_incoming_command(PendingSwitch& pending, std::string_view executable_path);

// Stamps the incoming entry, checks it against its Expected (and recorded
// identity), syncs `bin` and records the stamp as sealed.
[[nodiscard]] Status seal_incoming_entry(PendingSwitch& pending, std::size_t index);

// True when the entry is sealed and its sealed stamp stands at the incoming
// name or already at the final name; false when not sealed; a sealed stamp
// found at neither is the software store error.
[[nodiscard]] Result<bool> incoming_entry_done(const PendingSwitch& pending, std::size_t index);

// A final name of `bin` holds neither what the switch found there nor what
// it writes: someone changed it while the switch was under way. Nothing of
// theirs is written over; the refusal names it with the line that moves it
// out, after which the same command finishes the switch.
[[nodiscard]] Status changed_final_entry_error(const std::string& prefix_path, std::string_view command,
                                               const std::string& name);

}  // namespace vss::software
