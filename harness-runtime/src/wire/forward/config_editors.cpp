/*
 * Edits a host TOML, JSON or JSONC configuration file so that it holds exactly one contributed
 * key. edit_config_keys checks the keys to remove and the text's size and UTF-8, picks the editor
 * from the path's parser id, removes recorded keys, then inserts the contributed table or object.
 * write_owned_config_file first checks the contribution against the host: same parser, same host
 * digest, recorded ownership shape. It then edits and builds file content with a mode.
 * host_format_failing names the format of a host file whose bytes will not read.
 */
#include "harness_runtime/wire/forward/config_editors.hpp"

#include <utility>

#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "harness_runtime/wire/ownership/recorded_ownership.hpp"
#include "setup_core/digest/content_digest.hpp"
#include "setup_core/edit/toml_document.hpp"
#include "setup_core/text/quoted.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// Every structural failure here gives the same forward refusal, so callers cannot tell a bad host
// from a bad contribution.
std::unexpected<ProviderError> refuse() { return std::unexpected(forward_refusal()); }

// A contributed key the host already holds, and no record names as this
// program's, is the person's own: it is never written over.
std::unexpected<ProviderError> refuse_unrecorded_key(std::string_view path, std::string_view key) {
  return std::unexpected(refusal(ProviderErrorCode::stale,
                                 std::string(path) + " already contains the key " + text::quote_text(key) +
                                     ", which is not recorded as this program's; explicit adoption is required. "
                                     "Move the key out of " + std::string(path) + " and plan again"));
}

// Removals run before the presence check, so a key recorded as this program's and listed for
// removal can be contributed again without being refused as the person's. The contribution must
// itself parse as TOML and hold the key as a table or inline table, and only that item is copied
// into the host.
ProviderResult<std::string> edit_toml(std::string_view path, std::string_view current,
                                      const std::optional<NewConfigKey>& new_key,
                                      std::span<const std::string> keys_to_remove) {
  auto host = edit::TomlDocument::parse(current);
  if (!host) return refuse();
  for (const std::string& key : keys_to_remove) host->remove(key);
  if (new_key) {
    if (host->item_kind(new_key->key) != edit::TomlItemKind::absent) return refuse_unrecorded_key(path, new_key->key);
    if (auto key = check_config_key(new_key->key); !key) return std::unexpected(key.error());
    auto text = check_config_text(new_key->document);
    if (!text) return std::unexpected(text.error());
    auto contribution = edit::TomlDocument::parse(*text);
    if (!contribution) return refuse();
    const edit::TomlItemKind kind = contribution->item_kind(new_key->key);
    if (kind != edit::TomlItemKind::table && kind != edit::TomlItemKind::inline_table) return refuse();
    auto item = contribution->copy_item(new_key->key);
    if (!item) return refuse();
    host->insert(new_key->key, *item);
  }
  return host->render();
}

// Follows the TOML order: recorded keys go first, then a key still present is refused. The
// contribution must parse to an object holding the key as an object, which is appended when
// replace_value reports that it changed nothing.
ProviderResult<std::string> edit_json(std::string_view path, std::string_view current,
                                      const std::optional<NewConfigKey>& new_key,
                                      std::span<const std::string> keys_to_remove) {
  // The document's own parse checks the host in full (an object at the
  // top, depth, value count, names given twice) before anything is removed.
  const edit::JsoncOptions options = edit::jsonc_options_for_extension(path_extension(path).value_or(""));
  auto host = edit::JsoncDocument::parse(current, options);
  if (!host) return refuse();
  for (const std::string& key : keys_to_remove) host->remove_member(key);
  if (new_key) {
    if (host->has_member(new_key->key)) return refuse_unrecorded_key(path, new_key->key);
    if (auto key = check_config_key(new_key->key); !key) return std::unexpected(key.error());
    auto text = check_config_text(new_key->document);
    if (!text) return std::unexpected(text.error());
    auto contribution = parse_owned_value(*text, path);
    if (!contribution) return std::unexpected(contribution.error());
    const edit::JsonInputValue* value = contribution->find(new_key->key);
    if (value == nullptr || value->kind != edit::JsonInputValue::Kind::object) return refuse();
    if (!host->replace_value(new_key->key, *value)) host->append_member(new_key->key, *value);
  }
  return host->render();
}

}  // namespace

// Key shape is the ownership key rule; any failure is the plain forward refusal.
ProviderResult<void> check_config_key(std::string_view key) {
  if (!check_ownership_key(key)) return refuse();
  return {};
}

// Text longer than kMaxConfigTextBytes or not valid UTF-8 is refused; the same bytes are returned
// on success.
ProviderResult<std::string_view> check_config_text(std::string_view bytes) {
  if (bytes.size() > kMaxConfigTextBytes || !text::is_valid_utf8(bytes)) return refuse();
  return bytes;
}

// The contribution is read with the options the host path's extension selects, and anything but an
// object at the top is refused.
ProviderResult<edit::JsonInputValue> parse_owned_value(std::string_view text, std::string_view path) {
  // The editor's own bounds are those of the owned value: depth 128 below
  // the top-level value, 20000 values, no member name twice.
  const edit::JsoncOptions options = edit::jsonc_options_for_extension(path_extension(path).value_or(""));
  auto value = edit::parse_json_input(text, options);
  if (!value || value->kind != edit::JsonInputValue::Kind::object) return refuse();
  return std::move(*value);
}

// At most kMaxOwnedKeys keys may be removed, and every one is checked before any text is parsed.
// Parser id toml/1 picks the TOML editor; any other id a path maps to picks the JSON one. A
// missing host starts from empty TOML text or from an empty JSON object.
ProviderResult<std::string> edit_config_keys(std::string_view path, std::optional<std::string_view> current,
                                             const std::optional<NewConfigKey>& new_key,
                                             std::span<const std::string> keys_to_remove) {
  if (keys_to_remove.size() > kMaxOwnedKeys) return refuse();
  for (const std::string& key : keys_to_remove) {
    if (auto checked = check_config_key(key); !checked) return std::unexpected(checked.error());
  }
  const auto parser = parser_id_for_path(path);
  if (!parser) return refuse();
  ProviderResult<std::string> edited;
  if (*parser == "toml/1") {
    auto text = check_config_text(current.value_or(""));
    if (!text) return std::unexpected(text.error());
    edited = edit_toml(path, *text, new_key, keys_to_remove);
  } else {
    // A file made new gets its member on a line of its own.
    auto text = check_config_text(current.value_or("{\n}"));
    if (!text) return std::unexpected(text.error());
    edited = edit_json(path, *text, new_key, keys_to_remove);
  }
  // The edited text is checked again, so an insertion that grows the file past the size limit is
  // refused.
  if (!edited) return edited;
  if (auto checked = check_config_text(*edited); !checked) return std::unexpected(checked.error());
  return edited;
}

// Returns nothing when the path maps to no parser or its bytes read cleanly. Otherwise it returns
// the format name: toml/1 gives TOML, and any other parser gives JSONC for a .jsonc extension and
// JSON for the rest. For example, settings.jsonc holding invalid UTF-8 gives JSONC, because
// failing the text check counts as failing the format.
std::optional<std::string_view> host_format_failing(std::string_view path, std::string_view bytes) {
  const auto parser = parser_id_for_path(path);
  if (!parser) return std::nullopt;
  const std::string_view extension = path_extension(path).value_or("");
  const std::string_view format = *parser == "toml/1" ? "TOML" : extension == "jsonc" ? "JSONC" : "JSON";
  if (!check_config_text(bytes)) return format;
  const bool reads = *parser == "toml/1"
                         ? edit::TomlDocument::parse(bytes).has_value()
                         : edit::JsoncDocument::parse(bytes, edit::jsonc_options_for_extension(extension)).has_value();
  if (reads) return std::nullopt;
  return format;
}

// Contribution checks come before any edit.
ProviderResult<forward::FileContent> write_owned_config_file(
    std::string_view path, const std::optional<forward::FileContent>& current,
    const std::optional<forward::FileContent>& document, const bundle::Contribution& contribution,
    const std::optional<std::vector<std::string>>& recorded_keys, bool recorded) {
  if (auto key = check_config_key(contribution.ownership_key); !key) return std::unexpected(key.error());
  // A missing host measures as JSON null, so a contribution planned against an absent file is
  // refused once the file exists, and the reverse also holds.
  const json::Value host = current ? json::Value(digest_bytes(current->bytes)) : json::Value();
  const auto parser = parser_id_for_path(path);
  if (!parser || *parser != contribution.parser_id) return refuse();
  if (contribution.host_digest != host) return refuse();
  // A path recorded without keys is owned whole: no key of it is shared.
  if (recorded && !recorded_keys) return refuse();
  if (!document) return refuse();
  // The recorded keys are those removed before insertion, so this program's earlier entries are
  // replaced rather than kept beside the new one.
  const std::span<const std::string> keys =
      recorded_keys ? std::span<const std::string>(*recorded_keys) : std::span<const std::string>();
  auto edited = edit_config_keys(
      path, current ? std::optional<std::string_view>(current->bytes) : std::nullopt,
      NewConfigKey{.document = document->bytes, .key = contribution.ownership_key}, keys);
  if (!edited) return std::unexpected(edited.error());
  // A host file keeps its own permissions: the document's would narrow them
  // for good, and a remove gives back no more than it finds.
  const std::uint32_t mode = current ? current->mode & 0777 : document->mode;
  auto content = forward::new_file_content(std::move(*edited), mode);
  if (!content) return std::unexpected(to_provider_error(std::move(content.error())));
  return std::move(*content);
}

}  // namespace vss
