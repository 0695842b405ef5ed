#pragma once
// The two device programs every simulated chip runs: the secondary
// bootloader (boot_program.cpp) and the loaded application
// (application_program.cpp).

#include <memory>
#include <vector>

#include "ipu/sim/chip.hpp"
#include "ipu/sim/config.hpp"
#include "ipu/sim/program.hpp"

namespace ipu::sim::detail {

std::unique_ptr<DeviceProgram> make_boot_program(const DeviceProgramConfig& config);
std::unique_ptr<DeviceProgram> make_application_program(const DeviceProgramConfig& config,
                                                        std::vector<std::unique_ptr<Behaviour>> behaviours);

// Schedules a program's count-back of GS1 or GS2 to `value` after
// `delay_ns` and remembers when it takes effect.
void count_back(Chip& chip, std::uint32_t offset, std::uint32_t value, std::uint64_t delay_ns);
// Whether the program's last count-back of GS1 or GS2 is still due.
bool counting_back(Chip& chip, std::uint32_t offset);

// Little-endian word of a byte buffer.
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace ipu::sim::detail
