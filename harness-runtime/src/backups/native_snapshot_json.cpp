/*
 * Encodes a NativeSnapshot as JSON, reads one back from a cursor, and derives its digest from the
 * encoding. The encoder refuses any root, excluded path, entry key or entry digest that is not
 * UTF-8, and it writes base_root only when that is parent. The reader walks the same member names
 * through json::read_record, maps a null base_root to target, and rejects duplicate entry keys.
 * native_snapshot_digest hashes the encoder's output under a fixed tag, so whatever the encoder
 * writes or leaves out decides the digest.
 */
#include <array>

#include "harness_runtime/backups/native_snapshot.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Every encoding refusal in this file is an integrity_mismatch under the same headline. The cause
// names which text failed, for example "an entry digest is not UTF-8".
std::unexpected<RuntimeError> not_utf8(std::string_view what) {
  return std::unexpected(RuntimeError(RuntimeErrorKind::integrity_mismatch, "cannot encode native snapshot",
                                      ErrorCause{0, std::string(what) + " is not UTF-8"}));
}

// Stops at the first invalid text, so one bad root refuses the whole snapshot rather than yielding
// a shortened list. The argument named what only names the list in the error.
Result<json::Value> text_list(const std::vector<std::string>& texts, std::string_view what) {
  json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) {
    if (!text::is_valid_utf8(text)) return not_utf8(what);
    array.emplace_back(text);
  }
  return json::Value(std::move(array));
}

// The callback's index follows kFields: 0 is digest, and anything else is permissions. A null
// digest resets the member rather than leaving a value behind, and permissions must fit an
// unsigned 32-bit number.
json::ReadResult<NativeMember> read_member(json::Cursor& cursor) {
  static constexpr json::Field kFields[] = {{"digest", false}, {"permissions", true}};
  NativeMember member;
  auto read = json::read_record(cursor, {"struct Member", kFields}, [&](std::size_t field) -> json::ReadStatus {
    if (field == 0) {
      auto null = cursor.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) {
        member.digest.reset();
        return {};
      }
      auto text = cursor.read_string();
      if (!text) return std::unexpected(text.error());
      member.digest = std::move(*text);
      return {};
    }
    auto permissions = cursor.read_u32();
    if (!permissions) return std::unexpected(permissions.error());
    member.permissions = *permissions;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return member;
}

// Reads the entries object key by key until next_key yields an empty optional at its end.
json::ReadResult<std::map<std::string, NativeMember>> read_entries(json::Cursor& cursor) {
  std::map<std::string, NativeMember> entries;
  if (auto opened = cursor.begin_object(); !opened) return std::unexpected(opened.error());
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return entries;
    std::string name(**key);
    // A repeated key is refused here; without this check emplace would keep the first member and
    // silently drop the second.
    if (entries.contains(name)) return std::unexpected(cursor.fail(json::duplicate_field(name)));
    auto member = read_member(cursor);
    if (!member) return std::unexpected(member.error());
    entries.emplace(std::move(name), std::move(*member));
  }
}

}  // namespace

// Members are appended as roots, excluded and entries, with base_root ahead of them only for a
// parent base. A target snapshot's JSON therefore has no base_root member at all.
Result<json::Value> native_snapshot_to_json(const NativeSnapshot& snapshot) {
  json::Object object;
  if (snapshot.base_root == BaseRoot::parent) {
    object.append_unique("base_root", json::Value(display_base_root(BaseRoot::parent)));
  }
  auto roots = text_list(snapshot.roots, "a root");
  if (!roots) return roots;
  object.append_unique("roots", std::move(*roots));
  auto excluded = text_list(snapshot.excluded, "an excluded path");
  if (!excluded) return excluded;
  object.append_unique("excluded", std::move(*excluded));
  json::Object entries;
  entries.reserve(snapshot.entries.size());
  for (const auto& [key, member] : snapshot.entries) {
    if (!text::is_valid_utf8(key)) return not_utf8("an entry path");
    json::Object item;
    if (member.digest && !text::is_valid_utf8(*member.digest)) return not_utf8("an entry digest");
    // An entry with no digest still gets a digest member, holding a default json::Value.
    item.append_unique("digest", member.digest ? json::Value(*member.digest) : json::Value());
    item.append_unique("permissions", json::Value::unsigned_integer(member.permissions));
    entries.append_unique(key, json::Value(std::move(item)));
  }
  object.append_unique("entries", json::Value(std::move(entries)));
  return json::Value(std::move(object));
}

json::ReadResult<NativeSnapshot> read_native_snapshot(json::Cursor& cursor) {
  static constexpr json::Field kFields[] = {
      {"base_root", false}, {"roots", true}, {"excluded", true}, {"entries", true}};
  NativeSnapshot snapshot;
  // Indices follow kFields: 0 is base_root, 1 is roots, 2 is excluded, and the default branch is
  // entries.
  auto read = json::read_record(cursor, {"struct NativeSnapshot", kFields}, [&](std::size_t field) -> json::ReadStatus {
    switch (field) {
      case 0: {
        auto null = cursor.take_null();
        if (!null) return std::unexpected(null.error());
        if (*null) {
          snapshot.base_root = BaseRoot::target;
          return {};
        }
        // Only the names target and parent are accepted; any other name fails with unknown_variant
        // listing both.
        auto name = json::read_variant_name(cursor, "string or map");
        if (!name) return std::unexpected(name.error());
        static constexpr std::array<std::string_view, 2> kNames{"target", "parent"};
        if (*name == kNames[0]) {
          snapshot.base_root = BaseRoot::target;
        } else if (*name == kNames[1]) {
          snapshot.base_root = BaseRoot::parent;
        } else {
          return std::unexpected(cursor.fail(json::unknown_variant(*name, kNames)));
        }
        return {};
      }
      case 1:
      case 2: {
        // Roots and excluded share one reader; the index picks which list receives the result.
        auto texts = json::read_string_list(cursor);
        if (!texts) return std::unexpected(texts.error());
        (field == 1 ? snapshot.roots : snapshot.excluded) = std::move(*texts);
        return {};
      }
      default: {
        auto entries = read_entries(cursor);
        if (!entries) return std::unexpected(entries.error());
        snapshot.entries = std::move(*entries);
        return {};
      }
    }
  });
  if (!read) return std::unexpected(read.error());
  return snapshot;
}

// Encoding failures pass through unchanged. A digest failure is rewrapped under the same
// integrity_mismatch headline, with the digest error's message as its cause.
Result<std::string> native_snapshot_digest(const NativeSnapshot& snapshot) {
  auto value = native_snapshot_to_json(snapshot);
  if (!value) return std::unexpected(std::move(value.error()));
  auto digest = digest_tagged_json(kNativeSnapshotDigestTag, *value);
  if (!digest) {
    return std::unexpected(RuntimeError(RuntimeErrorKind::integrity_mismatch, "cannot encode native snapshot",
                                        ErrorCause{0, digest.error().message}));
  }
  return digest;
}

}  // namespace vss
