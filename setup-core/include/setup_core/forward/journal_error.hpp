// The one error of the forward operation journal. Whatever went wrong below
// it (a changed file, a replaced directory, a failed system call), a caller
// learns only that the recorded request no longer matches what is on disk;
// the cause is kept for diagnostics and never changes the message.
#pragma once

#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/fs/path_difference.hpp"

namespace vss::forward {

inline constexpr std::string_view kForwardJournalErrorMessage =
    "forward configuration request, content or physical target changed; recovery requires the original request";

// How the texts that name a changed path end: what lets the operation go
// on once the path is put back.
inline constexpr std::string_view kSameApplyAgain = "run the same apply-operation again";

// The error (kind recovery_required) without a cause.
[[nodiscard]] RuntimeError new_forward_journal_error();

// The same error with the system error as its cause; an earlier cause is
// dropped.
[[nodiscard]] RuntimeError attach_io_cause(RuntimeError error, int os_error);

// The error with a short text saying which check failed, as its cause.
[[nodiscard]] RuntimeError forward_journal_error_because(std::string why);

// The error for a covered file that somebody changed after the operation
// recorded it (neither the state it recorded nor the one it writes): the
// same kind, its message naming the path (relative to the target) and what
// lets the operation go on.
[[nodiscard]] RuntimeError forward_path_changed_error(std::string_view path);
// The same for a path that differs as the value says (a folder, a link or a
// mode where the file was), where only putting it back lets the operation
// go on: its before state is what the next step requires.
[[nodiscard]] RuntimeError forward_path_changed_error(const PathDifference& difference);

// The one wording of a covered path that differs from what the operation
// logged, met before anything of the run is written: the path and how it
// differs, that nothing was written over, and the command (aside_command,
// as typed) that moves what stands there aside so that the operation goes
// on and what the person put there stays.
[[nodiscard]] RuntimeError forward_path_difference_error(const PathDifference& difference,
                                                         std::string_view aside_command);

// forward_path_difference_error for a file holding bytes somebody wrote
// after the operation recorded the path.
[[nodiscard]] RuntimeError forward_path_kept_error(std::string_view path, std::string_view aside_command);

// The error for a parent directory of a covered file that is not as the
// operation recorded it (gone, made since, a link, another file type, or
// another directory swapped in while the run used it): the same kind, its
// message naming the directory (relative to the target) and what lets the
// operation go on.
[[nodiscard]] RuntimeError forward_parent_changed_error(std::string_view path);

// The error for bytes written into a covered file while a run replaced or
// removed it that could not go back into the file: they were kept at kept
// (relative to the target), which the message names; nothing else was
// written, and the same apply goes on.
[[nodiscard]] RuntimeError forward_bytes_kept_error(std::string_view path, std::string_view kept);

}  // namespace vss::forward
