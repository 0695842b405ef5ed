/*
 * Runs the program's front end: it installs logging from the environment, parses the command line,
 * and passes the parsed subcommand to its matching handle overload through std::visit. A parse
 * that ends the program brings its own stdout text, stderr text and status. A handler that fails
 * has its error report written to stderr, and the exit status is 1.
 */
#include "frame.hpp"

#include <cstdio>
#include <cstdlib>

#include "commands.hpp"
#include "handlers/handlers.hpp"
#include "ipu/support/log.hpp"

namespace ipu::app {

int run(int argc, const char* const* argv) {
  if (!log::install(log::config_from_environment())) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::exit(101);
  }
  bool quiet = false;
  auto parsed = parse_command_line(argc, argv, &quiet);
  // When parsing ends the program, its ready-made output and status are used as they are, and no
  // command runs.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    return exit->status;
  }
  if (quiet) {
    // -q/--quiet: no log lines at all, as with the filter "off".
    log::Config config = log::config_from_environment();
    config.filter = "off";
    log::uninstall();
    log::install(config);
  }
  const Command& command = std::get<Command>(parsed);
  Outcome outcome;
  {
    log::Span span(log::Level::Info, "strovan", "command", {{"command", command_name(command)}});
    IPU_INFO("strovan", "starting command");
    outcome = std::visit([](const auto& args) { return handle(args); }, command);
    if (outcome) IPU_INFO("strovan", "command completed");
  }
  // Stdout is flushed before the error report is written, so a handler's own lines come before its
  // error.
  std::fflush(stdout);
  if (!outcome) {
    std::string report = outcome.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace ipu::app
