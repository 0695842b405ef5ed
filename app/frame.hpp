#pragma once

namespace ipu::app {

// Installs logging, parses the command line, runs one subcommand inside the
// "command" span and returns the exit status.
int run(int argc, const char* const* argv);

}  // namespace ipu::app
