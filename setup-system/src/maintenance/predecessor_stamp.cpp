/*
 * Reads a stamp that adopt consumes and measures the files it claims. parse_predecessor reads six
 * fields through the JSON cursor, and read_managed_files fills the map from path to digest.
 * unowned_claims lists the claimed paths outside the user-root scope. classify_claim opens each
 * path beneath the target's directory handle, hashes it, and compares the hash with the recorded
 * digest.
 */
#include "maintenance/predecessor_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "harness_runtime/config/recorded_paths.hpp"
#include "setup_core/digest/sha256.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/json/cursor.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/os/files.hpp"

namespace vss::maintenance {
namespace {

// The object is read as path keys with string digest values until next_key yields no key. A
// repeated path keeps its last digest, because insert_or_assign overwrites.
json::ReadResult<std::map<std::string, std::string>> read_managed_files(json::Cursor& cursor) {
  std::map<std::string, std::string> files;
  if (auto opened = cursor.begin_object(); !opened) return std::unexpected(std::move(opened.error()));
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return files;
    std::string path(**key);
    auto digest = cursor.read_string();
    if (!digest) return std::unexpected(std::move(digest.error()));
    files.insert_or_assign(std::move(path), std::move(*digest));
  }
}

}  // namespace

std::expected<Predecessor, json::ParseError> parse_predecessor(std::string_view bytes) {
  static constexpr json::Field kFields[] = {{"schema_version", true}, {"product_name", true},
                                            {"build_version", true},  {"setup_id", true},
                                            {"canonical_target", true}, {"managed_files", true}};
  json::Cursor cursor(bytes);
  Predecessor stamp;
  auto read = json::read_record(
      cursor, {.name = "struct Predecessor", .fields = kFields, .positional_complete = true},
      [&](std::size_t field) -> json::ReadStatus {
        switch (field) {
          case 0: return json::assign(cursor.read_u32(), stamp.schema_version);
          case 1: return json::assign(cursor.read_string(), stamp.product_name);
          case 2: return json::assign(cursor.read_string(), stamp.build_version);
          case 3: return json::assign(cursor.read_string(), stamp.setup_id);
          case 4: return json::assign(cursor.read_string(), stamp.canonical_target);
          default: return json::assign(read_managed_files(cursor), stamp.managed_files);
        }
      });
  // finish runs only after the record was read. Anything but white space after the value fails the
  // parse.
  if (read) read = cursor.finish();
  if (!read) return std::unexpected(std::move(read.error()));
  return stamp;
}

std::vector<std::string> unowned_claims(const Predecessor& stamp) {
  std::vector<std::string> refused;
  for (const auto& [path, digest] : stamp.managed_files) {
    // Each path is checked against TargetScope::user_root. Refused paths come out in map order.
    if (!is_recorded_path_inside(path, TargetScope::user_root)) refused.push_back(path);
  }
  return refused;
}

std::string_view display_claim_state(ClaimState state) {
  switch (state) {
    case ClaimState::intact: return "intact";
    case ClaimState::changed: return "changed";
    case ClaimState::missing: return "missing";
  }
  // This is reached only by a value outside the three enumerators, which is then shown as missing.
  return "missing";
}

Result<ClaimState> classify_claim(int target_dir, const std::string& path, const std::string& shown,
                                  std::string_view sha256_hex, std::uint64_t max_bytes) {
  const auto unreadable = [&](int error) {
    return os::fail_with_os_error(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(shown), error);
  };
  auto file = os::open_beneath(target_dir, path, O_RDONLY | O_NONBLOCK);
  if (!file) {
    // These errors mean the path is absent, passes through a link, has a non-directory component,
    // or crosses a device. They count as missing; any other error fails and names shown.
    if (file.error() == ENOENT || file.error() == ELOOP || file.error() == ENOTDIR || file.error() == EXDEV) {
      return ClaimState::missing;
    }
    return unreadable(file.error());
  }
  auto st = os::stat_fd(file->get());
  if (!st) {
    return unreadable(st.error());
  }
  // A directory, FIFO or other non-regular file counts as missing and is never read.
  if (!S_ISREG(st->st_mode)) return ClaimState::missing;
  Sha256 hash;
  std::uint64_t total = 0;
  std::array<char, 1 << 16> buffer;
  for (;;) {
    auto n = os::read_some(file->get(), buffer.data(), buffer.size());
    if (!n) {
      return unreadable(n.error());
    }
    if (*n == 0) break;
    total += *n;
    // The limit is checked before the chunk is hashed. For example, with a 32 MiB limit, a file
    // one byte over fails with EFBIG on the read that crosses it.
    if (total > max_bytes) {
      return unreadable(EFBIG);
    }
    hash.update(buffer.data(), *n);
  }
  // The hash is compared as lowercase hex with the digest the stamp recorded.
  return hex_lower(hash.finish()) == sha256_hex ? ClaimState::intact : ClaimState::changed;
}

}  // namespace vss::maintenance
