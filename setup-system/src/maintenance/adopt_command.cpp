// `adopt`: a target an older tool stamped, taken over. The stamp is checked
// whole (presence, form, schema, the paths it claims) before any line is
// printed and every claimed file is measured before the apply, which moves
// the stamp into the state directory and deletes nothing it claims.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "cli/output.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "maintenance/predecessor_stamp.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/fs/target.hpp"
#include "setup_core/os/files.hpp"
#include "harness_runtime/config/apply_effects.hpp"
#include "harness_runtime/maintenance/join_with_comma.hpp"
#include "setup_system/maintenance/plan_and_apply.hpp"

namespace vss::maintenance {
namespace {

ProviderError unavailable(std::string message) {
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

// Steps 2 to 6: the stamp read beneath the target (no link followed, never
// blocking, a regular file of at most 32 MiB) and checked.
ProviderResult<Predecessor> read_stamp(int target_dir, const std::string& canonical, const std::string& stamp_path) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  const std::string name(descriptor.legacy_stamp_name);
  auto st = os::stat_at(target_dir, name, os::Follow::no);
  if (!st || !S_ISREG(st->st_mode)) {
    return std::unexpected(unavailable(canonical + " holds no " + name + "; there is nothing to adopt"));
  }
  auto bytes = os::read_file_bounded(target_dir, name, kPredecessorStampMaxBytes, os::Follow::no);
  if (!bytes) return std::unexpected(unavailable(stamp_path + " cannot be read: " + describe_os_error(bytes.error())));
  auto stamp = parse_predecessor(*bytes);
  if (!stamp) {
    return std::unexpected(
        unavailable(stamp_path + " is not a stamp this build understands: " + stamp.error().display()));
  }
  if (stamp->schema_version != 1) {
    return std::unexpected(unavailable(stamp_path + " is schema " + std::to_string(stamp->schema_version) +
                                       ", and this build reads 1; adopting a record it cannot read would be "
                                       "claiming files it did not check"));
  }
  if (const auto refused = unowned_claims(*stamp); !refused.empty()) {
    return std::unexpected(unavailable(stamp_path + " claims " + join_with_comma(refused) + ", which " +
                                       std::string(descriptor.provider_id) +
                                       " does not own; adopting it would record ownership of files no              "
                                       "later operation of this provider would write, restore or remove"));
  }
  return std::move(*stamp);
}

}  // namespace

ProviderResult<void> run_adopt(AdoptCommand command) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  const std::string provider_id(descriptor.provider_id);
  const std::string stamp_name(descriptor.legacy_stamp_name);
  auto validated = validate_target(command.target, descriptor.state_dir_name);
  if (!validated) return std::unexpected(to_provider_error(std::move(validated.error())));
  const std::string canonical = lossy_utf8(validated->path);
  const std::string stamp_path_bytes = join_path(validated->path, stamp_name);
  const std::string stamp_path = lossy_utf8(stamp_path_bytes);
  auto target_dir =
      os::open_directory(os::kWorkingDirectory, validated->path, os::DirectoryHandle::path_only, os::Follow::no);
  if (!target_dir) {
    return std::unexpected(unavailable(canonical + " holds no " + stamp_name + "; there is nothing to adopt"));
  }
  auto stamp = read_stamp(target_dir->get(), canonical, stamp_path);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  // Where the stamp goes is settled before any line is printed or anything
  // captured: a link planted there would carry it out of the target.
  if (auto destination =
          check_adopt_destination(join_path(validated->path, descriptor.state_dir_name), stamp_path_bytes);
      !destination) {
    return std::unexpected(std::move(destination.error()));
  }

  if (stamp->canonical_target != canonical) {
    cli::write_stdout("This stamp was written for " + stamp->canonical_target + ", and is being adopted at " +
                      canonical + ".\n" + "  every path it claims is checked against this target, not that one\n");
  }
  std::string lines;
  std::size_t not_intact = 0;
  for (const auto& [path, digest] : stamp->managed_files) {
    auto state =
        classify_claim(target_dir->get(), path, join_path(validated->path, path), digest, descriptor.max_bytes);
    if (!state) return std::unexpected(to_provider_error(std::move(state.error())));
    if (*state != ClaimState::intact) ++not_intact;
    std::string word(display_claim_state(*state));
    word.resize(8, ' ');
    lines += "  " + word + " " + path + "\n";
  }
  std::string report = stamp->product_name + " wrote " + stamp_name + " for setup " + stamp->setup_id + ", build " +
                       stamp->build_version + ".\n" + lines;
  // The capture before an adoption holds what the provider recorded writing,
  // which a stamped target usually lacks, so the slot is no promise for these
  // files; what holds is that adopting changes none of them.
  if (not_intact > 0) {
    report += "  " + std::to_string(not_intact) + " of " + std::to_string(stamp->managed_files.size()) +
              " are not what the stamp recorded; they are adopted as they are, and adopting changes none of them\n";
  }
  cli::write_stdout(report);

  Applied applied;
  applied.setup_id = stamp->setup_id;
  auto result = plan_and_apply_operation(command.target, OperationKind::install,
                                         ApplyEffect(AdoptEffect{stamp_path_bytes}), std::move(applied));
  if (!result) return std::unexpected(std::move(result.error()));
  cli::write_stdout("\n" + provider_id + " now owns " + canonical + ".\n" + "  previous state captured as " +
                    recorded_backup_ref(*result) + "\n" + "  the old stamp is kept at " +
                    std::string(descriptor.state_dir_name) + "/adopted/" + stamp_name + "\n");
  return {};
}

}  // namespace vss::maintenance
