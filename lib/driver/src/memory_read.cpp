/*
 * Dumps quiescent tile SRAM ranges to files, handling the requests in order. For each request it
 * picks the first worker context, counting up from 1, whose two-bit state reads as 0. It reads the
 * words through that context with the device's inactive-context path, serialises them
 * little-endian and writes them to the request's path. The first failure ends the whole batch, and
 * files written by earlier requests stay on disk.
 */
#include "ipu/driver/memory_read.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"

namespace ipu::driver {

support::Result<void> perform_memory_reads(Device& device, std::span<const support::MemoryRead> reads) {
  for (const support::MemoryRead& read : reads) {
    // The first idle worker context; a failing state read counts as busy.
    std::uint32_t context = 0;
    // Context 0 is never tried, because the inactive-context read rejects it.
    for (std::uint32_t c = 1; c < backend::reg::kContextsPerTile; ++c) {
      auto state = device.tile_context_state(read.physical_tile, c);
      if (state && *state == 0) {
        context = c;
        break;
      }
    }
    if (context == 0) {
      return std::unexpected(support::Error(
          fmt::format("tile {} has no inactive worker context for an SRAM read", read.physical_tile)));
    }
    auto words = device.read_tile_words_from_inactive_context(read.physical_tile, context, read.address, read.words);
    if (!words) return std::unexpected(support::Error::from(words.error()));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words->size() * 4);
    for (std::uint32_t w : *words) {
      // Least significant byte first: the word 0x11223344 is written as 44 33 22 11.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    if (auto r = support::write_file(read.path, bytes); !r) return std::unexpected(support::Error::from(r.error()));
    IPU_INFO("ipu_driver", "read quiescent tile memory", {"physical_tile", read.physical_tile}, {"context", context},
             {"address", log::display(support::hex0x(read.address))}, {"words", read.words},
             {"output", read.path.string()});
  }
  return {};
}

}  // namespace ipu::driver
