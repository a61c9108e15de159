/*
 * Gives facts about the running process (its id, effective user, executable path, environment and
 * umask), kernel random bytes, and replacement of the process image. Calls that take text refuse
 * embedded zero bytes before acting, and several pass a fault point so a test can force a failure.
 * replace_process builds argument and environment lists it owns until execvpe, and returns an
 * errno only when the image was not replaced.
 */
#include "setup_core/os/process.hpp"

#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "os/fault_point.hpp"
#include "setup_core/os/directories.hpp"
#include "setup_core/os/files.hpp"
#include "setup_core/os/unique_fd.hpp"

namespace vss::os {

pid_t process_id() { return ::getpid(); }

uid_t effective_user_id() { return ::geteuid(); }

// The path is the target of the /proc/self/exe link.
OsResult<std::string> self_executable_path() { return read_link_at(kWorkingDirectory, "/proc/self/exe"); }

std::optional<std::string> environment_variable(const std::string& name) {
  // A name cut short at a zero byte would read another variable.
  if (detail::refuse_nul({name}) != 0) return std::nullopt;
  // The program starts no threads that change the environment.
  const char* value = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

OsResult<std::string> random_bytes(std::size_t size) {
  if (int e = detail::fault_point(Call::random)) return os_failure(e);
  std::string bytes(size, '\0');
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so the loop fills the rest; EINTR repeats the
  // call.
  while (filled < size) {
    const ssize_t got = ::getrandom(bytes.data() + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

namespace {

// The environment block of the new image: every inherited entry whose name
// is not overridden, then the overrides in their order.
std::vector<std::string> environment_with(const EnvironmentOverrides& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry with no "=" is taken whole as its name.
    const std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides) overridden = overridden || name == key;
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
  return entries;
}

// The pointers point into texts, so texts must outlive the list and keep its strings unchanged;
// the trailing null ends the list as execvpe requires.
std::vector<char*> pointer_list(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int replace_process(const std::string& program, const std::vector<std::string>& arguments,
                    const EnvironmentOverrides& overrides) {
  // Every text is checked before the fault point, so a zero byte gives EINVAL even when a fault is
  // armed.
  if (int e = detail::refuse_nul({program})) return e;
  for (const std::string& argument : arguments) {
    if (int e = detail::refuse_nul({argument})) return e;
  }
  for (const auto& [key, value] : overrides) {
    if (int e = detail::refuse_nul({key, value})) return e;
  }
  if (int e = detail::fault_point(Call::exec)) return e;
  std::vector<std::string> argv_texts = arguments;
  std::vector<std::string> env_texts = environment_with(overrides);
  std::vector<char*> argv = pointer_list(argv_texts);
  std::vector<char*> envp = pointer_list(env_texts);
  // An ignored SIGPIPE would stay ignored across exec, so the default is set for the new image; if
  // exec fails the earlier action is put back.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction previous{};
  if (::sigaction(SIGPIPE, &default_action, &previous) != 0) return errno;
  ::execvpe(program.c_str(), argv.data(), envp.data());
  const int error = errno;
  ::sigaction(SIGPIPE, &previous, nullptr);
  return error;
}

mode_t current_umask() {
  // The Umask line of /proc/self/status is read as octal digits and masked to permission bits.
  auto status = read_file_bounded(kWorkingDirectory, "/proc/self/status", 1 << 16);
  if (status) {
    const std::size_t at = status->find("\nUmask:");
    if (at != std::string::npos) {
      mode_t mask = 0;
      std::size_t i = at + 8;
      while (i < status->size() && ((*status)[i] == '\t' || (*status)[i] == ' ')) ++i;
      bool any = false;
      while (i < status->size() && (*status)[i] >= '0' && (*status)[i] <= '7') {
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>((*status)[i] - '0'));
        ++i;
        any = true;
      }
      if (any) return mask & 0777;
    }
  }
  // Without that line, umask is read by setting it and restoring it, which briefly changes the
  // process's mask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace vss::os
