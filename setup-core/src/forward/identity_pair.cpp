/*
 * Writes a directory's device and inode as the text "[device,inode]" and reads it back strictly.
 * read_identity_pair accepts exactly two unsigned numbers, and decode_identity_pair also caps the
 * input size and rejects anything after the array.
 */
#include "setup_core/forward/identity_pair.hpp"

#include <cstddef>

#include "forward/journal_failure.hpp"

namespace vss::forward {
namespace {

constexpr std::size_t kMaxStoredBytes = 8388608;

}  // namespace

std::string encode_identity_pair(const IdentityPair& pair) {
  std::string out = "[";
  out += std::to_string(pair.device);
  out += ',';
  out += std::to_string(pair.inode);
  out += ']';
  return out;
}

// For example, "[5,12]" gives device 5 and inode 12, while "[5]" fails with length 1 and
// "[5,12,7]" fails with length 3 as soon as the third element appears.
json::ReadResult<IdentityPair> read_identity_pair(json::Cursor& cursor) {
  constexpr std::string_view kExpected = "an array of device and inode";
  if (auto opened = cursor.begin_array(kExpected); !opened) return std::unexpected(opened.error());
  IdentityPair pair;
  // The slots put the first number into device and the second into inode.
  std::uint64_t* slots[] = {&pair.device, &pair.inode};
  std::size_t count = 0;
  for (;;) {
    auto more = cursor.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (count == 2) return std::unexpected(cursor.fail(json::invalid_length(count + 1, kExpected)));
    auto number = cursor.read_u64();
    if (!number) return std::unexpected(number.error());
    *slots[count++] = *number;
  }
  if (count != 2) return std::unexpected(cursor.fail(json::invalid_length(count, kExpected)));
  return pair;
}

Result<IdentityPair> decode_identity_pair(std::string_view bytes) {
  if (bytes.size() > kMaxStoredBytes) return detail::check_failure("stored identity exceeds 8 MiB");
  json::Cursor cursor(bytes);
  auto pair = read_identity_pair(cursor);
  if (!pair) return detail::check_failure(pair.error().display());
  // finish rejects anything left over after the closing bracket.
  if (auto rest = cursor.finish(); !rest) return detail::check_failure(rest.error().display());
  return *pair;
}

}  // namespace vss::forward
