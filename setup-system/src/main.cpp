// Entry of vexlor-setup-system: collects the arguments as UTF-8 texts and
// exits with the status the command line returns.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "provider_v3/info/provider_descriptor.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/text/utf8.hpp"
#include "setup_system/cli/run_command_line.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    if (!vss::text::is_valid_utf8(argument)) {
      // No command may run on a text it cannot represent faithfully.
      std::string line(vss::provider_descriptor().provider_id);
      line += ": an argument is not valid UTF-8\n";
      (void)vss::os::write_all(2, line);
      std::abort();
    }
    arguments.emplace_back(argument);
  }
  return vss::cli::run_command_line(std::move(arguments));
}
