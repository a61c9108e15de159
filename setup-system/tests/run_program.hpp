// Runs the built program with the given arguments and collects what it wrote
// and how it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vss::testing_support {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
};

// With `stdout_file` set, standard output goes to that file (opened for
// writing) in place of the pipe; `out` then stays empty.
inline ProgramRun run_program_at(const std::string& program, const std::vector<std::string>& arguments,
                                 const char* stdout_file = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_file != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  std::string program_copy = program;
  argv.push_back(program_copy.data());
  std::vector<std::string> copies = arguments;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program_copy.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramRun run;
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal = WTERMSIG(wait_status);
  return run;
}

inline ProgramRun run_program(const std::vector<std::string>& arguments, const char* stdout_file = nullptr) {
  return run_program_at(VSS_PROGRAM, arguments, stdout_file);
}

// Runs a command line the program printed (what follows its name) through
// /bin/sh exactly as printed, with `program` in place of the name.
inline ProgramRun run_printed_at(const std::string& program, const std::string& line) {
  return run_program_at("/bin/sh", {"-c", "'" + program + "' " + line});
}

inline ProgramRun run_printed(const std::string& line) { return run_printed_at(VSS_PROGRAM, line); }

// A copy of the program in `directory` (mode 0755), for a run as another
// user: the build tree may lie in a folder only its owner can enter, and
// the directory given must be one that user can reach. Empty when the copy
// fails.
inline std::string copy_program_into(const std::string& directory) {
  const std::string copy = directory + "/vexlor-setup-system";
  std::error_code error;
  std::filesystem::copy_file(VSS_PROGRAM, copy, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return "";
  std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
  return error ? "" : copy;
}

}  // namespace vss::testing_support
