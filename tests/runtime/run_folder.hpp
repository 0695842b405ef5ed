#pragma once
// A folder for the run commands end to end: the load inputs of an
// application (app.ipupkg, bootloader.elf, config.bin) and a simulated chip
// folder whose sim.json says what the device program does.

#include <filesystem>
#include <string>
#include <vector>

#include "ipu/package/application.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace ipu::test {

class RunFolder {
 public:
  // `sim_json` is the chip's sim.json text.
  RunFolder(const package::Application& application, const std::string& sim_json);

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  std::string device() const { return "sim:" + chip().string(); }
  std::filesystem::path chip() const { return dir_ / "chip"; }

  // Runs `command` with the package, bootloader and configuration, then
  // `args`, then --device.
  CliResult run(const std::string& command, const std::vector<std::string>& args,
                const CliOptions& options = {}) const;

  // Host errors the chip recorded, in any process.
  std::vector<std::string> host_errors() const;
  // Lines of the chip's trace (sim.json must enable it).
  std::vector<std::string> trace_lines() const;

 private:
  TempDir dir_;
};

// The text log lines of `out`, without their timestamps.
std::vector<std::string> log_lines(const std::string& out);

}  // namespace ipu::test
