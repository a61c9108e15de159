// `software`: which versions a prefix holds and which one its command runs.
// It only reads and takes no lock. A prefix that does not exist holds no
// version; one that stands but cannot be read as a folder is an error, so
// that versions it may hold are never reported as none.
#include <cerrno>

#include "cli/output.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/os/error_cause.hpp"
#include "setup_core/software/prefix/inspection.hpp"
#include "setup_core/software/prefix/prefix_path.hpp"
#include "setup_core/text/shell_word.hpp"

namespace vss::maintenance {
namespace {

// What installations kept aside instead of deleting: the owner's own bytes,
// listed so that a person finds them.
std::string format_kept_aside(const std::string& prefix, const software::PrefixInspection& inspection) {
  if (inspection.kept_aside.empty()) return "";
  std::string out = "\n  Kept aside by an installation (your changed bytes; delete them when no longer needed):\n";
  for (const std::string& name : inspection.kept_aside) out += "    " + prefix + "/" + name + "\n";
  return out;
}

// A link in bin is named, never read through: what it leads to is not the
// prefix's.
std::string format_unfollowed(const std::string& prefix, const software::PrefixInspection& inspection) {
  if (!inspection.unfollowed_link) return "";
  return "  " + prefix + "/" + *inspection.unfollowed_link +
         " is a symbolic link, which this report does not read through\n";
}

std::string format_software_report(const std::string& prefix, const std::string& command,
                                   const software::PrefixInspection& inspection) {
  if (inspection.versions.empty()) {
    return "No version of " + command + " is installed under " + prefix + ".\n" +
           format_unfollowed(prefix, inspection) + format_kept_aside(prefix, inspection);
  }
  std::string out = command + " under " + prefix + ":\n\n";
  for (const std::string& version : inspection.versions) {
    out += (inspection.current == version ? "  * " : "    ") + version + "\n";
  }
  out += "\n";
  if (inspection.current) {
    out += "  " + prefix + "/bin/" + command + " runs " + *inspection.current + "\n";
  } else {
    out += "  Nothing is exposed: " + prefix + "/bin/" + command + " names no installed version.\n";
  }
  if (inspection.versions.size() >= 2) {
    out += "\n  Change it with:  rollback --to <version> --prefix " + text::shell_word(prefix) + "\n";
  }
  // What this report adds follows the report as a reader knows it.
  if (inspection.unfollowed_link) out += "\n" + format_unfollowed(prefix, inspection);
  return out + format_kept_aside(prefix, inspection);
}

// What stands at the prefix and could not be read, and how to go on.
ProviderError unread_prefix(const std::string& prefix, const std::string& command, int cause) {
  std::string message;
  if (cause == ENOTDIR || cause == ELOOP) {
    const auto found = software::find_prefix_not_a_folder(prefix);
    message = prefix + " is not a folder: it " +
              (found ? found->said : std::string("cannot be opened as one: ") + describe_os_error(cause)) +
              ". Give --prefix the folder " + command + " was installed into: software --prefix <folder>";
  } else {
    message = prefix + " cannot be read: " + describe_os_error(cause) + ", so which versions of " + command +
              " it holds is unknown. Run software as a user who may read it; ls -ld " + text::shell_word(prefix) +
              " shows its owner and mode";
  }
  return to_provider_error(RuntimeError(RuntimeErrorKind::invalid_target, std::move(message)));
}

}  // namespace

ProviderResult<void> run_software(SoftwareCommand command) {
  const std::string program(provider_descriptor().software_pins.program);
  const std::string prefix = software::canonical_prefix_path(command.prefix);
  const software::PrefixInspection inspection = software::inspect_software_prefix(prefix, program);
  if (inspection.unread_cause) return std::unexpected(unread_prefix(prefix, program, *inspection.unread_cause));
  cli::write_stdout(format_software_report(prefix, program, inspection));
  return {};
}

}  // namespace vss::maintenance
