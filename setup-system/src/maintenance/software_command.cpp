// `software`: which versions a prefix holds and which one its command runs.
// It only reads, takes no lock, and has no failure of its own: a prefix that
// cannot be listed reads as holding no version.
#include "cli/output.hpp"
#include "maintenance/maintenance_commands.hpp"
#include "provider_v3/info/provider_descriptor.hpp"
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

std::string format_software_report(const std::string& prefix, const std::string& command,
                                   const software::PrefixInspection& inspection) {
  if (inspection.versions.empty()) {
    return "No version of " + command + " is installed under " + prefix + ".\n" +
           format_kept_aside(prefix, inspection);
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
  return out + format_kept_aside(prefix, inspection);
}

}  // namespace

ProviderResult<void> run_software(SoftwareCommand command) {
  const std::string program(provider_descriptor().software_pins.program);
  const std::string prefix = software::canonical_prefix_path(command.prefix);
  const software::PrefixInspection inspection = software::inspect_software_prefix(prefix, program);
  cli::write_stdout(format_software_report(prefix, program, inspection));
  return {};
}

}  // namespace vss::maintenance
