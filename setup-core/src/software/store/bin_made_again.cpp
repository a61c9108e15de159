#include "setup_core/software/store/bin_made_again.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/preparation_record.hpp"
#include "setup_core/software/launch/launch_check.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/install_software.hpp"
#include "setup_core/software/store/installation_record.hpp"
#include "setup_core/software/store/prefix_names.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/software/store/switch_record.hpp"

namespace vss::software {
namespace {

// What the pending records say of bin.
struct BinRecords {
  std::optional<InstallationRecord> installation;
  std::optional<SwitchRecord> rollback;
  std::optional<PreparationRecord> preparation;
};

Result<BinRecords> load_bin_records(int prefix, const std::string& command) {
  BinRecords records;
  auto payload = load_record_payload(prefix, RecordKey::pending(RecordKind::installation, command),
                                     kInstallationPayloadLimit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (*payload) {
    auto parsed = parse_installation_record(**payload);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    records.installation = std::move(*parsed);
  }
  auto rollback = get_switch_record(prefix, switch_record_key(command));
  if (!rollback) return std::unexpected(std::move(rollback.error()));
  records.rollback = std::move(*rollback);
  auto preparation = get_preparation_record(prefix, preparation_key(command));
  if (!preparation) return std::unexpected(std::move(preparation.error()));
  records.preparation = std::move(*preparation);
  return records;
}

// The bin identities the records hold, each with the prefix identity beside
// it; false when a record names another prefix than the one standing.
bool collect_identities(const BinRecords& records, const Identity& root, std::vector<Identity>& bins) {
  const auto take = [&](const Identity& record_root, const Identity& bin) {
    bins.push_back(bin);
    return record_root == root;
  };
  bool same_prefix = true;
  if (records.installation) {
    same_prefix = same_prefix && records.installation->root_identity == root &&
                  take(records.installation->launch.root_identity, records.installation->launch.bin_identity);
  }
  if (records.rollback) {
    same_prefix = same_prefix && take(records.rollback->predecessor.root_identity, records.rollback->predecessor.bin_identity);
  }
  if (records.preparation) {
    same_prefix = same_prefix &&
                  take(records.preparation->binding.root_identity, records.preparation->binding.bin_identity);
  }
  return same_prefix;
}

// bin as it stands: nothing there, or its handle; an entry of another kind
// is not taken up.
struct StandingBin {
  bool usable = false;
  std::optional<os::UniqueFd> folder;
};

Result<StandingBin> standing_bin(int prefix) {
  auto st = os::stat_at(prefix, "bin", os::Follow::no);
  if (!st && st.error() == ENOENT) return StandingBin{true, std::nullopt};
  if (!st) return std::unexpected(software_store_error_from_os(st.error(), "bin"));
  if (!S_ISDIR(st->st_mode)) return StandingBin{};
  auto opened = open_child_directory(prefix, "bin");
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return StandingBin{true, std::nullopt};
  return StandingBin{true, std::move(**opened)};
}

Snapshot empty_set_in(const Identity& root, const Identity& bin, const std::string& command) {
  return Snapshot{root, bin, unstamped_snapshot_entries(bin_file_names(command))};
}

bool names_an_entry(const Snapshot& snapshot) {
  return std::ranges::any_of(snapshot.entries, [](const SnapshotEntry& entry) { return entry.second.has_value(); });
}

// The records name an entry that should stand in bin: one of the set the
// switch starts from (the installation's, short of what it moved aside, or
// the rollback's), or an incoming entry the switch made.
bool records_name_entries(const BinRecords& records) {
  if (records.installation && names_an_entry(exposure_predecessor(*records.installation))) return true;
  if (records.rollback && names_an_entry(records.rollback->predecessor)) return true;
  if (!records.preparation) return false;
  return std::ranges::any_of(records.preparation->entries, [](const PreparationEntry& entry) {
    return entry.identity.has_value() || entry.sealed.has_value();
  });
}

// The names bin may hold of the program's: the set's own, and the incoming
// names of the switch the records hold.
std::vector<std::string> accounted_names(const BinRecords& records, const std::string& command) {
  const BinFileNames set = bin_file_names(command);
  std::vector<std::string> names(set.begin(), set.end());
  if (records.preparation) {
    for (const PreparationEntry& entry : records.preparation->entries) names.push_back(entry.temporary);
  }
  return names;
}

// What a standing bin holds, told by its names alone.
enum class BinContent : std::uint8_t { nothing, program, only_others, unknown };

// How many names of bin are looked at; the program's set and a switch's
// incoming names are six.
constexpr std::size_t kBinNamesLooked = 256;

Result<BinContent> bin_content(int bin, const std::vector<std::string>& accounted) {
  auto entries = os::list_directory_at_most(bin, kBinNamesLooked);
  if (!entries && entries.error() == E2BIG) return BinContent::unknown;
  if (!entries) return store_os_error(entries.error());
  if (entries->empty()) return BinContent::nothing;
  for (const os::DirectoryEntry& entry : *entries) {
    if (std::ranges::find(accounted, entry.name) != accounted.end()) return BinContent::program;
  }
  return BinContent::only_others;
}

}  // namespace

Status make_deleted_bin_again(const std::string& prefix_path, const std::string& command) {
  if (!is_single_component_name(command)) return store_error();
  auto opened = open_prefix_if_present(prefix_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return {};
  const int prefix = (*opened)->get();
  auto records = load_bin_records(prefix, command);
  if (!records) return std::unexpected(std::move(records.error()));
  if (!records->installation && !records->rollback) return {};
  auto root = read_handle_identity(prefix);
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<Identity> recorded;
  if (!collect_identities(*records, *root, recorded)) return {};
  auto standing = standing_bin(prefix);
  if (!standing) return std::unexpected(std::move(standing.error()));
  if (!standing->usable) return {};
  std::optional<Identity> live;
  if (standing->folder) {
    auto identity = read_handle_identity(standing->folder->get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    live = *identity;
  }
  // A device and inode tell one folder from another only while both stand:
  // the folder the records name, still in the prefix under another name, is
  // the one that was moved, and its refusal puts it back. A folder made
  // where it stood may carry its very number, so what bin holds tells the
  // program's folder from another, not its number.
  bool other_number = false;
  for (const Identity& bin : recorded) {
    if (live && bin == *live) continue;
    if (find_folder_in_prefix(prefix, bin)) return {};
    other_number = true;
  }
  if (standing->folder) {
    auto content = bin_content(standing->folder->get(), accounted_names(*records, command));
    if (!content) return std::unexpected(std::move(content.error()));
    if (*content == BinContent::program || *content == BinContent::unknown) return {};
    // Nothing the records name is missing from it.
    if (!other_number && !records_name_entries(*records)) return {};
    if (*content == BinContent::only_others) {
      // Another folder is named as such by the check of the records' one.
      if (other_number) return {};
      return bin_made_again_error(prefix_path, command);
    }
  }
  if (!standing->folder) {
    auto made = open_or_create_bin(prefix);
    if (!made) return std::unexpected(std::move(made.error()));
    auto identity = read_handle_identity(made->get());
    if (!identity) return std::unexpected(std::move(identity.error()));
    live = *identity;
  }
  // bin holds nothing now, whatever number it carries: the switch's entries
  // went with the folder they were made in, and without its record the
  // switch begins again here.
  if (records->preparation) {
    if (auto s = delete_record(prefix, preparation_key(command)); !s) return s;
    if (auto s = sync_directory_handle(prefix); !s) return s;
  }
  const Snapshot empty = empty_set_in(*root, *live, command);
  if (records->installation) {
    // A set the installation moved aside stays recorded as it was stamped:
    // on the way back it goes into the bin that stands now.
    const bool set_kept_aside = records->installation->kept_aside && records->installation->kept_aside->bin;
    const Snapshot launch =
        set_kept_aside ? Snapshot{*root, *live, records->installation->launch.entries} : empty;
    if (records->installation->launch != launch) {
      auto handle = open_directory_path(prefix_path);
      if (!handle) return std::unexpected(std::move(handle.error()));
      Installation installation{prefix_path, std::move(*handle),
                                RecordKey::pending(RecordKind::installation, command),
                                std::move(*records->installation)};
      installation.record.launch = launch;
      if (auto s = put_installation_record(installation); !s) return s;
    }
  }
  if (records->rollback && records->rollback->predecessor != empty) {
    SwitchRecord rollback = std::move(*records->rollback);
    rollback.predecessor = empty;
    if (auto s = put_switch_record(prefix, switch_record_key(command), rollback); !s) return s;
  }
  return sync_directory_handle(prefix);
}

}  // namespace vss::software
