#include "harness_runtime/config/target_guards.hpp"

#include <cerrno>

#include "harness_runtime/config/target_file.hpp"
#include "harness_runtime/config/written_fields.hpp"
#include "harness_runtime/wire/forward/forward_refusal.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/json/reader.hpp"
#include "setup_core/os/error_cause.hpp"

namespace vss {
namespace {

bool is_ownership_ledger(const json::Value& value) {
  if (!value.is_object()) return false;
  for (const json::Member& member : value.as_object()) {
    if (!member.value.is_array()) return false;
    for (const json::Value& name : member.value.as_array()) {
      if (!name.is_string()) return false;
    }
  }
  return true;
}

}  // namespace

ProviderResult<void> require_whole_file_ownership(const std::string& target) {
  const std::string ledger = written_fields_path(target);
  auto bytes = read_target_file(ledger);
  if (!bytes) {
    if (bytes.error() == ENOENT) return {};
    return std::unexpected(to_provider_error(
        RuntimeError(RuntimeErrorKind::state_unavailable, "cannot read " + lossy_utf8(ledger), os::os_cause(bytes.error()))));
  }
  auto parsed = json::parse_json(*bytes);
  if (!parsed || !is_ownership_ledger(*parsed)) return std::unexpected(forward_refusal());
  for (const json::Member& member : parsed->as_object()) {
    if (!has_json_extension(member.key)) {
      return refusal(ProviderErrorCode::unsupported_operation,
                     "this target has structured contributions that require forward recovery");
    }
  }
  return {};
}

ProviderResult<void> refuse_configuration_home_target(const ProviderDescriptor& descriptor,
                                                      const std::string& target, TargetScope scope) {
  (void)target;
  (void)scope;
  if (descriptor.configuration_home_markers.empty()) return {};
  // A marker carries only its entry name here, not the product and home the
  // refusal must name, so a description with markers cannot be honoured yet.
  return std::unexpected(not_available_in_this_build("configuration-home detection"));
}

}  // namespace vss
