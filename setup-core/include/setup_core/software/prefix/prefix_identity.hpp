// The prefix identity digest: one content digest for everything observable
// in a prefix (whether it exists, and every entry below it with its kind,
// permission bits and content), which a software plan binds and admission
// measures again. Takes no lock, writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/software/prefix/file_stamp_memo.hpp"

namespace vss::software {

inline constexpr std::string_view kPrefixIdentityTag = "kelvo:software-prefix:v1";

// `prefix`: an absolute UTF-8 path of at most 8192 bytes whose last
// component is a normal name. `control`: one name passed over directly
// inside the prefix (with ".kelvo-software", which must hold only the
// store's own files). Malformed inputs, a prefix that is neither absent nor
// a directory, and a prefix replaced or changed during the walk are the
// prefix observation error; a foreign ".kelvo-software" is the software
// store error.
[[nodiscard]] Result<std::string> software_prefix_identity(std::string_view prefix, std::string_view control);

// The same digest, the same refusals, with `files` kept across measurements
// of one prefix: each file read is remembered there, and a file it already
// holds with an unchanged stamp is taken at its remembered digest unread.
[[nodiscard]] Result<std::string> software_prefix_identity(std::string_view prefix, std::string_view control,
                                                           FileStampMemo& files);

}  // namespace vss::software
