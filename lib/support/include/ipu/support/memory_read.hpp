#pragma once
// One tile SRAM read requested on the command line.

#include <cstdint>
#include <filesystem>

namespace ipu::support {

struct MemoryRead {
  std::uint16_t physical_tile = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::filesystem::path path;
};

}  // namespace ipu::support
