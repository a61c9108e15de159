// The (device, inode) pair that pins a file or directory, in the array
// spelling the forward journal stores: [2049,131].
#pragma once

#include <string>
#include <string_view>

#include "setup_core/error.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/store/identity.hpp"

namespace vss::forward {

// st_dev and st_ino of an open handle, both unsigned 64-bit.
using IdentityPair = store::Identity;

// "[device,inode]": decimal, no spaces, no leading zeros. Never fails.
[[nodiscard]] std::string encode_identity_pair(const IdentityPair& pair);

// Reads stored bytes (at most 8 MiB) holding exactly one JSON array of two
// unsigned 64-bit integers and nothing but white space besides; anything
// else is the forward journal error.
[[nodiscard]] Result<IdentityPair> decode_identity_pair(std::string_view bytes);

// Reads one pair at the cursor: an array of exactly two integers from 0 to
// 2^64-1. An object, another length, a negative or fractional number is
// refused in the reader's words.
[[nodiscard]] json::ReadResult<IdentityPair> read_identity_pair(json::Cursor& cursor);

}  // namespace vss::forward
