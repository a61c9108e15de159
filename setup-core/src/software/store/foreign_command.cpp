/*
 * Refuses to act on a command whose entries in the prefix's bin directory were not made by the
 * switch, describing what stands there and giving a shell line that moves the entries aside. One
 * check judges the command itself through inspect_installed_command. The other looks at the whole
 * set of bin file names for the command, refusing a partial set or a version file or manifest that
 * is a link. An absent prefix or bin directory leaves nothing to refuse. Each refusal is a
 * recovery_required error that states no effect was made.
 */
#include "setup_core/software/store/foreign_command.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "setup_core/fs/entry_kind.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/software/exposure/bin_file_set.hpp"
#include "setup_core/software/exposure/file_stamp.hpp"
#include "setup_core/software/prefix/tree_walk.hpp"
#include "setup_core/software/store/directory_handles.hpp"
#include "setup_core/software/store/store_error.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::software {
namespace {

// What stands at `name` beneath `bin`, as a person would name it.
Result<std::string> describe_bin_entry(int bin, const std::string& name) {
  // Follow::no, so a link in bin is described as a link, with its target quoted as a shell word.
  auto status = os::stat_at(bin, name, os::Follow::no);
  if (!status) return std::unexpected(software_store_error_from_os(status.error(), "bin/" + name));
  const mode_t mode = status->st_mode;
  if (S_ISLNK(mode)) {
    auto target = os::read_link_at(bin, name);
    if (!target) return std::unexpected(software_store_error_from_os(target.error(), "bin/" + name));
    return "a link to " + text::shell_word(*target);
  }
  if (S_ISDIR(mode)) return std::string("a folder");
  // Any kind special_entry_kind names is used as given; an empty name falls through to the file
  // checks.
  if (const std::string_view special = special_entry_kind(mode); !special.empty()) return std::string(special);
  // A non-directory, non-link entry with a link count above 1 is described as a hard link.
  if (status->st_nlink > 1) return std::string("a file that has other names (a hard link)");
  return std::string("a file");
}

// "a", "a and b".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t index = 0; index < items.size(); ++index) {
    // A separator goes before every item but the first, " and " before the last and ", "
    // otherwise, so {a,b,c} gives "a, b and c".
    if (index > 0) text += index + 1 == items.size() ? " and " : ", ";
    text += items[index];
  }
  return text;
}

}  // namespace

Result<std::string> move_out_of_bin_command(const std::string& prefix_path, const std::string& command,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  // Each name becomes a full path under prefix/bin before keep_aside_line builds the move line.
  for (const std::string& name : names) paths.push_back(prefix_path + "/bin/" + name);
  return keep_aside_line(prefix_path, command, paths, "bin");
}

Status refuse_foreign_command(const std::string& prefix_path, const std::string& command,
                              const std::optional<std::string>& exposing, std::string_view again) {
  auto prefix = open_prefix_if_present(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (!*prefix) return {};
  const int handle = (*prefix)->get();
  auto bin = open_child_directory(handle, "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (!*bin) return {};
  auto installed = inspect_installed_command(prefix_path, handle, (*bin)->get(), command);
  // A command that inspects without a fault, installed or absent, is not refused.
  if (installed) return {};
  // Only the command itself is judged here; a set whose version file,
  // manifest or tree fails is refused by its readers as before.
  const InstalledCommandFault& fault = installed.error();
  if (fault.step != InstalledCommandStep::command_target && fault.step != InstalledCommandStep::command_digest) {
    return {};
  }
  // When the caller is exposing a version, only a fault whose manifest names that same version is
  // refused; any other passes.
  if (exposing && (!fault.manifest || fault.manifest->version != *exposing)) return {};
  auto what = describe_bin_entry((*bin)->get(), command);
  if (!what) return std::unexpected(std::move(what.error()));
  const BinFileNames names = bin_file_names(command);
  // The move line covers every bin file name of the command, not only the command entry.
  auto move = move_out_of_bin_command(prefix_path, command, {names.begin(), names.end()});
  if (!move) return std::unexpected(std::move(move.error()));
  // The message names the entries at indexes 1 and 2 of the bin file names as the files to move
  // with the command.
  return runtime_error(RuntimeErrorKind::recovery_required,
                       prefix_path + "/bin/" + command + " is " + *what +
                           ", which the switch did not make; no effect was made. " +
                           "Move it out of bin with the two files beside it that name a version (" + names[1] +
                           ", " + names[2] + "), then " + std::string(again) + ": " + *move);
}

namespace {

// A version file or manifest that is a link: the switch writes files there,
// and no reader follows a link out of bin, so the set is someone's. Named
// with the line that moves the whole set out of bin.
Status refuse_linked_bin_file(const std::string& prefix_path, const std::string& command, int bin,
                              const std::vector<std::string>& standing, std::string_view again) {
  const BinFileNames names = bin_file_names(command);
  // Only indexes kVersionFileIndex through kManifestFileIndex are examined; an absent entry is
  // skipped and any other stat error is reported.
  for (std::size_t index = kVersionFileIndex; index <= kManifestFileIndex; ++index) {
    auto status = os::stat_at(bin, names[index], os::Follow::no);
    if (!status && status.error() == ENOENT) continue;
    if (!status) return std::unexpected(software_store_error_from_os(status.error(), "bin/" + names[index]));
    // Only a link is refused; a regular file or any other kind at that name passes this check.
    if (!S_ISLNK(status->st_mode)) continue;
    auto what = describe_bin_entry(bin, names[index]);
    if (!what) return std::unexpected(std::move(what.error()));
    // The move line names only the entries that stand, not the full set.
    auto move = move_out_of_bin_command(prefix_path, command, standing);
    if (!move) return std::unexpected(std::move(move.error()));
    return runtime_error(RuntimeErrorKind::recovery_required,
                         prefix_path + "/bin/" + names[index] + " is " + *what +
                             ", where the switch writes a file; it is not followed, and no effect was made. "
                             "Move it out of bin with the entries of " + command + " beside it, then " +
                             std::string(again) + ": " + *move);
  }
  return {};
}

}  // namespace

Status refuse_incomplete_command(const std::string& prefix_path, const std::string& command,
                                 std::string_view again) {
  auto prefix = open_prefix_if_present(prefix_path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (!*prefix) return {};
  auto bin = open_child_directory((*prefix)->get(), "bin");
  if (!bin) return std::unexpected(std::move(bin.error()));
  if (!*bin) return {};
  std::vector<std::string> standing;
  std::vector<std::string> shown;
  std::vector<std::string> missing;
  // Each name is classed as standing or missing by a stat without following links; any error other
  // than ENOENT stops the check.
  for (const std::string& name : bin_file_names(command)) {
    auto status = os::stat_at((*bin)->get(), name, os::Follow::no);
    if (!status && status.error() != ENOENT) {
      return std::unexpected(software_store_error_from_os(status.error(), "bin/" + name));
    }
    if (status) {
      standing.push_back(name);
      shown.push_back(prefix_path + "/bin/" + name);
    } else {
      missing.push_back("bin/" + name);
    }
  }
  // With no entry standing, nothing of the command is in bin.
  if (standing.empty()) return {};
  // A complete set can still be refused if its version file or manifest is a link.
  if (missing.empty()) return refuse_linked_bin_file(prefix_path, command, (*bin)->get(), standing, again);
  auto move = move_out_of_bin_command(prefix_path, command, standing);
  if (!move) return std::unexpected(std::move(move.error()));
  // With one standing entry, the message reads "stands" and "it"; with more, it reads "stand" and
  // "them".
  const bool one = standing.size() == 1;
  return runtime_error(RuntimeErrorKind::recovery_required,
                       listed(shown) + (one ? " stands" : " stand") + " without " + listed(missing) +
                           ", which the switch writes with " + (one ? "it" : "them") +
                           "; no effect was made. Move " + (one ? "it" : "them") + " out of bin, then " +
                           std::string(again) + ": " + *move);
}

}  // namespace vss::software
