/*
 * Test fixtures for a simulated chip kept in a temporary folder, and for capturing log output.
 * SimChip writes sim.json, then lazily opens either the chip alone through chip() or the chip with
 * a Device attached through device(). Once a Device exists, chip() returns the model pointer taken
 * before the chip moved into the Device. close() drops both, so the next call reopens from the
 * folder. LogCapture routes log lines into one process-wide vector until it is destroyed.
 */
#include "sim_fixture.hpp"

#include <cstdlib>
#include <sstream>

#include "ipu/support/io.hpp"
#include "ipu/support/log.hpp"
#include "strict_sim_json.hpp"

namespace ipu::test {

// An empty config becomes "{}", so a sim.json exists before anything opens the chip.
SimChip::SimChip(const std::string& config) { write_config(config.empty() ? "{}" : config); }

SimChip::~SimChip() { close(); }

void SimChip::write_config(const std::string& config) const {
  if (!support::write_file(dir() / "sim.json", strict_sim_json(config))) std::abort();
}

driver::Device& SimChip::device() {
  if (device_) return *device_;
  // A chip opened alone by chip() is released before the Device opens its own on the same folder.
  chip_.reset();
  auto chip = sim::Chip::open(dir());
  if (!chip) {
    std::fprintf(stderr, "cannot open simulated chip: %s\n", chip.error().invalid.c_str());
    std::abort();
  }
  // The raw pointer is taken before the chip moves into the Device; it is only valid while device_
  // lives.
  model_ = chip->get();
  auto device = driver::Device::attach(std::move(*chip), device_path());
  if (!device) {
    std::fprintf(stderr, "cannot attach: %s\n", device.error().message().c_str());
    std::abort();
  }
  device_ = std::make_unique<driver::Device>(std::move(*device));
  return *device_;
}

sim::Chip& SimChip::chip() {
  if (device_) return *model_;
  if (!chip_) {
    auto chip = sim::Chip::open(dir());
    if (!chip) {
      std::fprintf(stderr, "cannot open simulated chip: %s\n", chip.error().invalid.c_str());
      std::abort();
    }
    chip_ = std::move(*chip);
  }
  return *chip_;
}

void SimChip::close() {
  // The Device goes first; model_ is cleared because it pointed into the Device's chip.
  device_.reset();
  chip_.reset();
  model_ = nullptr;
}

std::vector<std::string> SimChip::host_errors() {
  std::vector<std::string> out;
  for (const auto& e : chip().host_errors()) out.push_back(e.text);
  return out;
}

std::vector<std::string> SimChip::trace_lines() const {
  std::vector<std::string> out;
  // A missing or unreadable trace file gives an empty list.
  auto text = support::read_text_file(dir() / "trace.log");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

namespace {
// One shared buffer that the capture-less sink lambdas can reach.
std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}
}  // namespace

LogCapture::LogCapture() {
  // The static initialiser runs log::install once per process, however many captures are made.
  static const bool installed = [] {
    log::Config config;
    config.format = log::Format::Text;
    config.color = false;
    config.filter = "trace";
    return log::install(config);
  }();
  (void)installed;
  // Each capture starts empty, discarding lines from an earlier one.
  captured().clear();
  log::set_sink([](std::string_view line) { captured().emplace_back(line); });
}

// Outside a capture, log lines are dropped so that test output stays readable.
LogCapture::~LogCapture() {
  log::set_sink([](std::string_view) {});
}

const std::vector<std::string>& LogCapture::lines() const { return captured(); }

std::vector<std::string> LogCapture::matching(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& line : captured()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace ipu::test
