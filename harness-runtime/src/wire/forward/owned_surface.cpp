#include "harness_runtime/wire/forward/owned_surface.hpp"

#include <string>
#include <utility>

#include "harness_runtime/instruction_region/instruction_region.hpp"
#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/text/utf8.hpp"

namespace vss {
namespace {

// The forward refusal's text names adoption, which the maintenance `adopt`
// does not do for a file no stamp records: what resolves it follows.
constexpr std::string_view kNotAdoptable = "; the adopt command takes only what a stamp records, not this file: move ";

std::span<const std::string_view> namespaces_for(const ProviderDescriptor& descriptor, TargetScope scope) {
  if (scope != TargetScope::none) {
    for (const ScopedProjectionProfile& profile : descriptor.scoped_profiles) {
      if (profile.scope == scope) return profile.native_namespaces;
    }
  }
  return descriptor.native_namespaces;
}

ProviderResult<forward::FileContent> checked_content(std::string bytes, std::uint32_t mode) {
  auto content = forward::new_file_content(std::move(bytes), mode);
  if (!content) return std::unexpected(to_provider_error(std::move(content.error())));
  return std::move(*content);
}

// What an unrecorded instruction file must agree on with the new text: the
// text outside its front matter and region, without surrounding white space.
// REQUIRES: text is valid UTF-8.
std::string_view own_text(const std::string& stripped) { return text::trim_unicode_space(stripped); }

ProviderResult<std::optional<forward::FileContent>> instruction_file(const std::optional<forward::FileContent>& current,
                                                                     const std::optional<forward::FileContent>& next,
                                                                     bool recorded) {
  const std::string current_text = current ? current->bytes : std::string();
  if (!text::is_valid_utf8(current_text) || !region_markers_unambiguous(current_text)) {
    return std::unexpected(forward_refusal());
  }
  if (!next) {
    auto kept = extract_region_with_front_matter(current_text);
    if (!kept) return std::optional<forward::FileContent>();
    auto content = checked_content(std::move(*kept), current->mode);
    if (!content) return std::unexpected(std::move(content.error()));
    return std::optional<forward::FileContent>(std::move(*content));
  }
  if (!text::is_valid_utf8(next->bytes)) return std::unexpected(forward_refusal());
  if (current && !recorded) {
    const std::string current_own = strip_instruction_region(current_text);
    const std::string_view trimmed = own_text(current_own);
    // The new text is stripped of its own region and front matter the same
    // way, so that a new text carrying a region is not refused for it.
    const std::string next_own = strip_instruction_region(next->bytes);
    if (!trimmed.empty() && trimmed != own_text(next_own)) return std::unexpected(forward_refusal());
  }
  if (!region_markers_unambiguous(next->bytes)) return std::unexpected(forward_refusal());
  // The person's file keeps its own permissions, as a contributed host does.
  const std::uint32_t mode = current ? current->mode & 0777 : next->mode;
  auto content = checked_content(carry_instruction_region(current_text, next->bytes), mode);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::optional<forward::FileContent>(std::move(*content));
}

}  // namespace

bool is_under_any_root(const ProviderDescriptor& descriptor, std::string_view path, TargetScope scope) {
  bool owned = false;
  for (std::string_view name : namespaces_for(descriptor, scope)) {
    if (is_at_or_below(path, name)) {
      owned = true;
      break;
    }
  }
  if (!owned) return false;
  for (std::string_view name : descriptor.protected_names) {
    if (is_at_or_below(path, name)) return false;
  }
  return path != descriptor.state_file_name && !is_at_or_below(path, descriptor.state_dir_name);
}

ProviderResult<std::optional<forward::FileContent>> apply_instruction_region(
    std::string_view instruction_name, std::string_view path, const std::optional<forward::FileContent>& current,
    const std::optional<forward::FileContent>& next, bool recorded) {
  if (path == instruction_name) return instruction_file(current, next, recorded);
  if (!next) return std::optional<forward::FileContent>();
  if (current && !recorded && current->bytes != next->bytes) {
    return refusal(ProviderErrorCode::stale,
                   std::string(path) + " already contains unrecorded bytes; explicit adoption is required" +
                       std::string(kNotAdoptable) + std::string(path) + " out of the target, then plan again");
  }
  auto content = checked_content(next->bytes, next->mode);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::optional<forward::FileContent>(std::move(*content));
}

}  // namespace vss
