#pragma once
// Quiescent tile memory reads: each request reads a range of tile SRAM
// through an idle worker context and writes it to a file.

#include <span>

#include "ipu/driver/device.hpp"
#include "ipu/support/error.hpp"
#include "ipu/support/memory_read.hpp"

namespace ipu::driver {

// Performs the reads in order; the first failure ends the sequence (files
// already written stay).
support::Result<void> perform_memory_reads(Device& device, std::span<const support::MemoryRead> reads);

}  // namespace ipu::driver
