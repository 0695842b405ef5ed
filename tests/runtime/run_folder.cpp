/*
 * Implements RunFolder and log_lines. The constructor writes an application's load inputs and a
 * chip folder whose sim.json has passed through strict_sim_json. run puts the three load inputs
 * ahead of the caller's arguments and ends with --device sim:<chip>. host_errors and trace_lines
 * read back what the simulated chip recorded.
 */
#include "run_folder.hpp"

#include <sstream>

#include "ipu/sim/chip.hpp"
#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "strict_sim_json.hpp"

namespace ipu::test {

RunFolder::RunFolder(const package::Application& application, const std::string& sim_json) {
  write_load_inputs(dir_.path(), application);
  std::filesystem::create_directory(chip());
  // Aborts when sim.json cannot be written, since no run could succeed without it.
  if (!support::write_file(chip() / "sim.json", strict_sim_json(sim_json))) std::abort();
}

CliResult RunFolder::run(const std::string& command, const std::vector<std::string>& args,
                         const CliOptions& options) const {
  std::vector<std::string> argv = {command, path("app.ipupkg").string(), path("bootloader.elf").string(),
                                   path("config.bin").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--device");
  argv.push_back(device());
  return run_cli(argv, options);
}

std::vector<std::string> RunFolder::host_errors() const {
  std::vector<std::string> out;
  for (const auto& e : sim::read_host_errors(chip())) out.push_back(e.text);
  return out;
}

std::vector<std::string> RunFolder::trace_lines() const {
  std::vector<std::string> out;
  auto text = support::read_text_file(chip() / "trace.log");
  // A missing trace file, as when sim.json leaves tracing off, gives no lines rather than an
  // error.
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> log_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(strip_timestamps(out));
  for (std::string line; std::getline(in, line);) {
    // Keeps only lines starting with "TIME " after strip_timestamps, and drops those five
    // characters.
    if (line.starts_with("TIME ")) lines.push_back(line.substr(5));
  }
  return lines;
}

}  // namespace ipu::test
