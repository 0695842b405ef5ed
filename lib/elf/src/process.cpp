/*
 * Starts a tool as a child process and waits for it, turning any outcome but a zero exit into an
 * error. `run` builds a null-terminated argument vector with the program path as argv[0]. It can
 * send the child's standard output to a given descriptor, and it reports the child's end through
 * `exit_status_text`.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "ipu/elf/toolchain.hpp"

extern char** environ;

namespace ipu::elf {

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    // `sigabbrev_np` returns null for a number it does not know, so only known signals get a name,
    // for example "signal: 9 (SIGKILL)".
    if (const char* name = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", name);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognized wait status: {}", wait_status);
}

ElfResult<void> run(const ChildProcess& child, std::string_view display_name) {
  std::vector<std::string> argv_text;
  argv_text.reserve(child.arguments.size() + 1);
  argv_text.push_back(child.program.native());
  argv_text.insert(argv_text.end(), child.arguments.begin(), child.arguments.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  // These pointers point into `argv_text`, so `argv_text` must not change while `argv` is in use.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // The `posix_spawn` family returns an error number rather than setting `errno`, so `rc` is
  // passed on directly.
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(ElfError::io(rc));
  if (child.stdout_fd >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions, child.stdout_fd, STDOUT_FILENO); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(ElfError::io(rc));
    }
  }
  // The child shares standard output: what this process has buffered goes
  // first.
  std::fflush(stdout);
  pid_t pid = 0;
  // `posix_spawn`, unlike `posix_spawnp`, does not search PATH, so `child.program` must be a
  // usable path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The actions are destroyed whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(ElfError::io(rc));

  int status = 0;
  for (;;) {
    // A wait cut short by a signal is retried; any other failure is reported.
    pid_t done = waitpid(pid, &status, 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::unexpected(ElfError::io(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", display_name, exit_status_text(status))));
}

}  // namespace ipu::elf
