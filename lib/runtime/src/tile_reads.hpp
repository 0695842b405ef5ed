#pragma once
// Tile reads by package tile number. Packages number tiles in 32 bits, the
// device in 16: a tile the device cannot name fails like the configuration
// offset check would, instead of reading a tile whose number it truncates to.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/device.hpp"

namespace ipu::runtime::detail {

inline driver::DriverError unaddressable(std::uint32_t tile, std::uint32_t reg) {
  const std::uint64_t offset = std::uint64_t{backend::reg::kTileBlockBase} +
                               std::uint64_t{tile} * backend::reg::kTileBlockSize + reg;
  return driver::DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
}

inline bool addressable(std::uint32_t tile) { return tile <= 0xFFFF; }

inline driver::Result<std::uint32_t> context_state(driver::Device& d, std::uint32_t tile, std::uint32_t context) {
  if (!addressable(tile)) return std::unexpected(unaddressable(tile, backend::reg::kContextState));
  return d.tile_context_state(static_cast<std::uint16_t>(tile), context);
}

inline driver::Result<std::uint32_t> context_status(driver::Device& d, std::uint32_t tile, std::uint32_t context) {
  if (!addressable(tile)) return std::unexpected(unaddressable(tile, backend::reg::kStopRequest));
  return context == 0 ? d.read_tile_context_status(static_cast<std::uint16_t>(tile), 0)
                      : d.read_tile_worker_status(static_cast<std::uint16_t>(tile), context);
}

inline driver::Result<std::uint32_t> program_counter(driver::Device& d, std::uint32_t tile, std::uint32_t context) {
  if (!addressable(tile)) return std::unexpected(unaddressable(tile, backend::reg::kStopRequest));
  return d.read_tile_program_counter(static_cast<std::uint16_t>(tile), context);
}

inline driver::Result<std::uint32_t> m_register(driver::Device& d, std::uint32_t tile, std::uint32_t context,
                                                std::uint32_t index) {
  if (!addressable(tile)) return std::unexpected(unaddressable(tile, backend::reg::kStopRequest));
  return d.read_tile_m_register(static_cast<std::uint16_t>(tile), context, index);
}

inline driver::Result<std::uint32_t> tile_word(driver::Device& d, std::uint32_t tile, std::uint32_t address) {
  if (!addressable(tile)) return std::unexpected(unaddressable(tile, backend::reg::kStopRequest));
  return d.read_tile_word(static_cast<std::uint16_t>(tile), address);
}

// The SRAM word read through the supervisor when `supervisor_state` is not
// 0, else through worker context 1 (which is then idle or stopped, so the
// read disturbs nothing).
inline driver::Result<std::uint32_t> quiet_tile_word(driver::Device& d, std::uint32_t tile, std::uint32_t address,
                                                     std::uint32_t supervisor_state) {
  if (supervisor_state != 0) return tile_word(d, tile, address);
  if (!addressable(tile)) return std::unexpected(unaddressable(tile, backend::reg::kStopRequest));
  return d.read_tile_word_from_inactive_context(static_cast<std::uint16_t>(tile), 1, address);
}

// "[a, b, c]" of texts written as they are.
std::string bracketed(const std::vector<std::string>& items);
// "[\"a\", \"b\"]": the texts quoted.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace ipu::runtime::detail
