#include "harness_runtime/software/launch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <utility>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/fs/path_text.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/launch/launch_ownership.hpp"
#include "setup_core/software/prefix/folder_replaced.hpp"
#include "setup_core/software/prefix/linked_folder.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/foreign_command.hpp"
#include "setup_core/software/store/prefix_names.hpp"

namespace vss::software {
namespace {

constexpr std::string_view kUnresolved = "; the installed chain is unresolved. Nothing has been started.";

ProviderError unavailable(std::string message) {
  return ProviderError::refusal(ProviderErrorCode::provider_unavailable, std::move(message));
}

ProviderError manifest_missing(const std::string& manifest_path) {
  return unavailable(manifest_path + " is missing" + std::string(kUnresolved));
}

ProviderError manifest_unreadable(const std::string& manifest_path) {
  return unavailable(manifest_path + " exists and could not be read" + std::string(kUnresolved));
}

ProviderError manifest_unusable(const std::string& manifest_path) {
  return unavailable(manifest_path + " is not a usable launch receipt" + std::string(kUnresolved));
}

// The store's directory helpers take absolute paths; a relative prefix is
// taken relative to the working directory, as its messages show it.
std::optional<std::string> absolute_prefix(std::string_view prefix) {
  std::string text(prefix);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (!text.empty() && text.front() == '/') return text;
  auto working = os::canonicalize(".");
  if (!working) return std::nullopt;
  return join_path(*working, text);
}

struct ChainDirectories {
  os::UniqueFd prefix;
  os::UniqueFd bin;
};

// The prefix opened by its text with no link followed, then `bin`; a
// failure is worded as what it means for the manifest inside.
ProviderResult<ChainDirectories> open_chain_directories(const std::string& absolute,
                                                        const std::string& manifest_path) {
  auto prefix = open_directory_path(absolute);
  if (!prefix) {
    auto named = os::stat_at(os::kWorkingDirectory, absolute, os::Follow::no);
    if (!named && named.error() == ENOENT) return std::unexpected(manifest_missing(manifest_path));
    return std::unexpected(manifest_unreadable(manifest_path));
  }
  auto bin = open_child_directory(prefix->get(), "bin");
  if (!bin) return std::unexpected(manifest_unreadable(manifest_path));
  if (!*bin) return std::unexpected(manifest_missing(manifest_path));
  return ChainDirectories{std::move(*prefix), std::move(**bin)};
}

// Without a version, software_install plans the current pin, which would
// leave an edited older version as it is; the advice names the one found.
std::string version_advice(const std::string& version) {
  return " Plan either with --software-version " + version +
         "; without it, software_install puts the current version in place instead.";
}

// Each break of the chain in the launch's own words.
ProviderError chain_refusal(const InstalledCommandFault& fault, std::string_view prefix,
                            const std::string& manifest_path, const std::string& command_path) {
  using Step = InstalledCommandStep;
  const std::string executable = fault.manifest ? lossy_utf8(fault.manifest->executable) : std::string();
  const std::string executable_path = fault.manifest ? lossy_utf8(join_path(prefix, fault.manifest->executable)) : "";
  switch (fault.step) {
    case Step::stamp:
    case Step::manifest_file:
      return manifest_unreadable(manifest_path);
    case Step::incomplete:
    case Step::version_file:
    case Step::manifest_format:
    case Step::manifest_values:
      return manifest_unusable(manifest_path);
    case Step::manifest_schema:
      return unavailable(manifest_path + " names schema " + std::to_string(fault.manifest->schema_version) +
                         ", which this build does not verify" + std::string(kUnresolved));
    case Step::executable_read:
      return unavailable(manifest_path + " names " + executable +
                         " and it could not be read: " + display_runtime_error(fault.error));
    case Step::executable_digest:
      return unavailable(executable + " is not the " + lossy_utf8(fault.manifest->version) +
                         " this provider installed: recorded " + lossy_utf8(fault.manifest->executable_sha256) +
                         ", found " + fault.found_digest +
                         ". Nothing has been started. Re-run software_install to put the pinned bytes back, or "
                         "software_remove to take the prefix off." +
                         version_advice(lossy_utf8(fault.manifest->version)));
    case Step::command_target:
      return unavailable(command_path + " no longer names " + executable_path + "; nothing has been started");
    case Step::command_digest:
      return unavailable(command_path + " is not the payload recorded at " + executable_path +
                         "; nothing has been started");
  }
  return manifest_unreadable(manifest_path);
}

// The command path must lead to a regular file that someone may execute.
ProviderResult<void> check_command_entry(std::string_view prefix, std::string_view command,
                                         const std::string& command_path) {
  auto found = os::stat_at(os::kWorkingDirectory, command_path, os::Follow::yes);
  if (!found) {
    std::string message = std::string(command) + " is not installed under " + lossy_utf8(prefix) + ": " +
                          describe_os_error(found.error()) + "; run software_install first";
    // An installation cannot put a command beneath something that is not a
    // directory; what stands there is someone's, and theirs to move.
    if (found.error() == ENOTDIR) {
      const std::string bin = join_path(prefix, "bin");
      auto standing = os::stat_at(os::kWorkingDirectory, bin, os::Follow::no);
      auto line = keep_aside_line(std::string(prefix), command, {bin});
      if (standing && !S_ISDIR(standing->st_mode) && line) {
        message += ", after moving " + lossy_utf8(bin) + ", which is " + entry_kind_words(standing->st_mode) +
                   " and not a folder, aside (it stays in the prefix): " + *line;
      } else {
        message += ", after moving " + lossy_utf8(bin) + ", which is not a directory, aside";
      }
    }
    return std::unexpected(unavailable(std::move(message)));
  }
  const std::string shown = lossy_utf8(command_path);
  if (!S_ISREG(found->st_mode)) return std::unexpected(unavailable(shown + " is not a regular file"));
  if ((found->st_mode & 0111) == 0) {
    return std::unexpected(unavailable(shown + " exists but this host cannot execute it"));
  }
  return {};
}

// Once the bin set is moved out, launch names the installation that writes
// it anew.
constexpr std::string_view kLaunchAgain = "launch again, which names the software_install that puts them back";

// The launch's own refusal, as a caller knows it, followed by what this
// program can say of the break behind it and the line that undoes that.
ProviderError followed_by(ProviderError refusal, std::string_view cause) {
  refusal.message += refusal.message.ends_with('.') ? " " : ". ";
  refusal.message += cause;
  return refusal;
}

// bin, or a version file or manifest in it, made a link (or a set with a name
// missing): what is said of it after the chain's refusal, with the line that
// undoes it. Nothing a link leads to is read.
std::optional<std::string> linked_or_incomplete_set(const std::string& absolute, std::string_view command) {
  auto held = open_directory_path(absolute);
  if (!held) return std::nullopt;
  if (auto linked = refuse_linked_folders(held->get(), absolute, command, {"bin"}); !linked) {
    return std::move(linked.error().message);
  }
  if (auto set = refuse_incomplete_command(absolute, std::string(command), kLaunchAgain); !set) {
    return std::move(set.error().message);
  }
  return std::nullopt;
}

// The version folder the manifest names made a link (moved, and a link to
// it left): what is said of it after the chain's refusal, with the line
// that puts it back.
std::optional<std::string> linked_version_folder(int prefix, const std::string& absolute, std::string_view command,
                                                 const InstalledCommandFault& fault) {
  if (!fault.manifest || !is_single_component_name(fault.manifest->version)) return std::nullopt;
  auto linked = refuse_linked_folders(prefix, absolute, command, {fault.manifest->version});
  if (linked) return std::nullopt;
  return std::move(linked.error().message);
}

// The chain as the launch verifies it: the manifest read beneath the
// prefix and bin, the set it names and who may change it. A break is the
// launch's own refusal.
ProviderResult<void> verify_installed_chain(const std::string& absolute, std::string_view prefix,
                                            std::string_view command, const std::string& manifest_path,
                                            const std::string& command_path) {
  auto directories = open_chain_directories(absolute, manifest_path);
  if (!directories) return std::unexpected(std::move(directories.error()));
  const std::string manifest_name = bin_file_names(command)[kManifestFileIndex];
  auto manifest = read_capped_file_at(directories->bin.get(), manifest_name, kBinFileCaps[kManifestFileIndex]);
  if (!manifest) return std::unexpected(manifest_unreadable(manifest_path));
  if (!*manifest) return std::unexpected(manifest_missing(manifest_path));

  auto installed = inspect_installed_command(absolute, directories->prefix.get(), directories->bin.get(), command);
  if (!installed) {
    ProviderError refused = chain_refusal(installed.error(), prefix, manifest_path, lossy_utf8(command_path));
    if (auto linked = linked_version_folder(directories->prefix.get(), absolute, command, installed.error())) {
      refused = followed_by(std::move(refused), *linked);
    }
    return std::unexpected(std::move(refused));
  }
  if (!*installed) return std::unexpected(manifest_missing(manifest_path));
  // Nobody but this user or root may be able to swap what is started.
  if (auto owned = check_launch_ownership(directories->bin.get(), **installed, os::effective_user_id()); !owned) {
    return std::unexpected(manifest_unreadable(manifest_path));
  }
  return {};
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::string launch_manifest_path(std::string_view prefix, std::string_view command) {
  return join_path(join_path(prefix, "bin"), bin_file_names(command)[kManifestFileIndex]);
}

ProviderResult<void> verify_launch_chain(std::string_view prefix, std::string_view command,
                                         const std::string& command_path) {
  const std::string manifest_path = lossy_utf8(launch_manifest_path(prefix, command));
  auto absolute = absolute_prefix(prefix);
  if (!absolute) return std::unexpected(manifest_unreadable(manifest_path));
  auto verified = verify_installed_chain(*absolute, prefix, command, manifest_path, command_path);
  const auto behind = linked_or_incomplete_set(*absolute, command);
  if (!behind) return verified;
  // A set the switch would not leave is never started, though the chain
  // may read as whole through it.
  ProviderError refused = verified ? manifest_unreadable(manifest_path) : std::move(verified.error());
  return std::unexpected(followed_by(std::move(refused), *behind));
}

os::EnvironmentOverrides launch_environment(std::string_view target) {
  const ProviderDescriptor& descriptor = provider_descriptor();
  return {{std::string(descriptor.config_home_env), std::string(target)},
          {std::string(descriptor.update_switch_env), "1"}};
}

ProviderError exec_harness_program(const HarnessCommand& command, std::string_view command_path) {
  const std::string shown = lossy_utf8(command_path);
  bool nul = holds_nul(command.program);
  for (const std::string& argument : command.arguments) nul = nul || holds_nul(argument);
  for (const auto& [name, value] : command.environment) nul = nul || holds_nul(name) || holds_nul(value);
  if (nul) return unavailable(shown + " could not be started: nul byte found in provided data");
  std::vector<std::string> argv;
  argv.reserve(command.arguments.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  const int error = os::replace_process(command.program, argv, command.environment);
  return unavailable(shown + " could not be started: " + describe_os_error(error));
}

ProviderError launch_installed_program(const LaunchRequest& request) {
  if (!request.prefix) {
    return unavailable("launch installs a program, which lives under --prefix, not under --target; name an "
                       "absolute --prefix");
  }
  const std::string prefix = canonical_prefix_path(*request.prefix);
  const std::string_view command = provider_descriptor().software_pins.program;
  const std::string command_path = join_path(join_path(prefix, "bin"), command);
  if (auto entry = check_command_entry(prefix, command, command_path); !entry) return std::move(entry.error());
  if (auto chain = verify_launch_chain(prefix, command, command_path); !chain) return std::move(chain.error());
  const HarnessCommand harness{command_path, request.arguments, launch_environment(request.target)};
  return exec_harness_program(harness, command_path);
}

}  // namespace vss::software
