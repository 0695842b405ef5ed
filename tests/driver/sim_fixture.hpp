#pragma once
// A simulated chip in a temporary folder, with a Device opened on it in
// process. Tests drive the Device and inspect the model through chip().

#include <memory>
#include <string>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/sim/chip.hpp"
#include "temp_dir.hpp"

namespace ipu::test {

class SimChip {
 public:
  // `config` is the text of DIR/sim.json ("{}" when empty); the chip runs
  // strict unless it says "strict": false.
  explicit SimChip(const std::string& config = "");
  ~SimChip();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string device_path() const { return "sim:" + dir_.path().string(); }

  // Opens the chip and a Device on it (attach IPU and set IPU ID done).
  driver::Device& device();
  // The model behind the open Device, or, without one, the chip opened
  // alone (for seeding state).
  sim::Chip& chip();
  // Drops the Device or the chip, persisting the state.
  void close();

  // Elapsed virtual time since `from`.
  std::chrono::nanoseconds elapsed(std::chrono::nanoseconds from) { return chip().now() - from; }
  // Host errors the model recorded in this process.
  std::vector<std::string> host_errors();
  // Lines of DIR/trace.log (tracing must be enabled in the configuration).
  std::vector<std::string> trace_lines() const;

  // Writes DIR/sim.json (strict unless it says otherwise).
  void write_config(const std::string& config) const;

 private:
  TempDir dir_;
  std::unique_ptr<driver::Device> device_;
  std::unique_ptr<sim::Chip> chip_;
  sim::Chip* model_ = nullptr;
};

// Captures log lines for the lifetime of the object (the logger is
// installed once per test program, at TRACE, text without colour).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::vector<std::string>& lines() const;
  // Lines containing `text`.
  std::vector<std::string> matching(const std::string& text) const;
};

}  // namespace ipu::test
