// The new text of a configuration file shared with the user: the keys this
// provider owned there before are taken out, the one key a contribution
// brings is set, and every other byte (comments and layout included) stays
// as the user wrote it. Pure computations on bytes: nothing is read from or
// written to disk here. Every refusal is the forward refusal.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/bundle/manifest.hpp"
#include "setup_core/edit/jsonc_document.hpp"
#include "setup_core/error.hpp"
#include "setup_core/forward/change_records.hpp"

namespace vss {

// The largest text an edit reads or produces: 4 MiB.
inline constexpr std::size_t kMaxConfigTextBytes = 4194304;

// The key a contribution sets, and the document (of the host file's own
// format) whose top level holds it.
struct NewConfigKey {
  std::string_view document;
  std::string_view key;
};

// An owned key: 1 to 255 bytes, no code point below 32 or in 127..159.
[[nodiscard]] ProviderResult<void> check_config_key(std::string_view key);

// At most 4 MiB of valid UTF-8; answers the same bytes as text.
[[nodiscard]] ProviderResult<std::string_view> check_config_text(std::string_view bytes);

// One JSON value whose top level is an object, read with the options of the
// path's extension ("jsonc": comments and trailing commas; else neither),
// at most 128 levels deep and 20000 values, no member name twice anywhere.
[[nodiscard]] ProviderResult<edit::JsonInputValue> parse_owned_value(std::string_view text, std::string_view path);

// The edited text of the file at path ("toml", "json" or "jsonc"): current
// (none: the file is absent) without keys_to_remove (at most 2000; keys it
// does not hold are skipped), then with new_key set when given. A key still
// present after the removals keeps its place; otherwise it is added after
// the last key of the root.
[[nodiscard]] ProviderResult<std::string> edit_config_keys(std::string_view path,
                                                           std::optional<std::string_view> current,
                                                           const std::optional<NewConfigKey>& new_key,
                                                           std::span<const std::string> keys_to_remove);

// The format a host file's bytes fail to read as ("JSON", "JSONC" or
// "TOML", by the path's extension), or none when they read as it, or the
// path has no editor. Text past kMaxConfigTextBytes or not UTF-8 fails.
[[nodiscard]] std::optional<std::string_view> host_format_failing(std::string_view path, std::string_view bytes);

// The new content of a host file that takes a contribution: the host must
// be as the contribution expects it (absent, or with exactly its digest),
// of the contribution's format, and not owned whole (recorded without
// recorded keys). The recorded keys are taken out, the contribution's key
// set; the mode is the document's, less any bit the current file lacks.
[[nodiscard]] ProviderResult<forward::FileContent> write_owned_config_file(
    std::string_view path, const std::optional<forward::FileContent>& current,
    const std::optional<forward::FileContent>& document, const bundle::Contribution& contribution,
    const std::optional<std::vector<std::string>>& recorded_keys, bool recorded);

}  // namespace vss
