/*
 * Runs the built CLI at STROVAN_CLI_PATH as a child process with a controlled environment,
 * optional working directory, stdin text and address-space limit, and collects its exit status,
 * standard output and standard error. All argv and envp strings are built before fork, so the
 * child only calls dup2, chdir, setrlimit, execve and _exit. result_lines and strip_timestamps
 * then prepare the captured text for comparison by dropping log lines or masking their timestamps.
 */
#include "run_cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ipu::test {

CliResult run_cli(const std::vector<std::string>& args, const CliOptions& options) {
  // Starts from a copy of the parent's environment; entries without '=' are skipped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Logging and SDK variables inherited from the test runner are dropped, and NO_COLOR=1 is set
  // before options.env is applied, so a test can still override or remove it.
  for (const char* name : {"STROVAN_LOG", "IPU_LOG_FORMAT", "POPLAR_SDK_ENABLED", "IPU_KERNEL_CACHE"}) env.erase(name);
  env["NO_COLOR"] = std::string("1");
  // A std::nullopt value erases the variable, even one set just above.
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The char* entries point into env_strings and argv_strings, which stay alive until execve in
  // the child's copy of memory.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the binary path, and execve also uses it as the file to run.
  std::vector<std::string> argv_strings{STROVAN_CLI_PATH};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Every pipe end is close-on-exec, so only the copies that dup2 places on descriptors 0, 1 and 2
  // reach the CLI; any pipe failure aborts the whole test process.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Status 127 reports a failed chdir, setrlimit or execve, and cannot be told apart from the
    // CLI itself exiting with 127.
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(127);
    if (options.address_space_limit && !kAddressSanitizer) {
      rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must close its copies of the child's ends, or the output reads would never see end
  // of file and the child would never see end of stdin.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (!options.stdin_text.empty()) {
    [[maybe_unused]] auto n = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  // Closing the write end gives the child end of file on stdin, including when no text was sent.
  close(in_pipe[1]);
  CliResult result;
  // Both streams are polled together, so a child that fills one pipe while the parent waits on the
  // other cannot stall the run.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A closed stream is marked with fd -1, which poll ignores; end of file or any read error
      // other than EINTR closes it, and the loop ends when both are closed.
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit gives its exit code; a signal gives 128 plus its number, e.g. SIGKILL (9) gives
  // 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

namespace {
const std::regex& log_line_pattern() {
  // Matches text log lines: an ISO timestamp with microseconds and Z, then a level padded to five
  // characters.
  static const std::regex pattern(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )");
  return pattern;
}
}  // namespace

std::vector<std::string> result_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Drops both text log lines and JSON log lines that start with {"timestamp"; other lines are
    // kept in order without their newline.
    if (!std::regex_search(line, log_line_pattern()) && !line.starts_with("{\"timestamp\"")) lines.push_back(line);
  }
  return lines;
}

std::string strip_timestamps(const std::string& out) {
  // Replaces each timestamp anywhere in the text, not only at line starts.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  return std::regex_replace(out, stamp, "TIME");
}

}  // namespace ipu::test
