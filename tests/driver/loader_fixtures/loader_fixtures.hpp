#pragma once
// Inputs of the load and run commands, built from their formats: bootloader
// ELF executables, IPUCFG1 configuration images, and loadable applications.
// Tests of the loader, the host session and the runtime share them.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu/package/application.hpp"

namespace ipu::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kPtLoad = 1;
inline constexpr std::uint32_t kPtNote = 4;

// One program header of an ELF32 executable and the bytes it loads.
struct ProgramSegment {
  std::uint32_t type = kPtLoad;
  std::uint32_t address = 0x4c000;
  Bytes bytes;
  std::uint32_t memory_size = 0;  // 0: the size of `bytes`
  // Overrides the file size in the header (to point past the file).
  std::uint32_t claimed_file_size = 0;
};

// An ELF32 executable for the Colossus machine holding these segments
// (no sections), little- or big-endian.
Bytes executable_elf(const std::vector<ProgramSegment>& segments, bool big_endian = false);

// A bootloader executable: one load segment of `size` pattern bytes at
// 0x4c000 (all zero when `zero` is set, which keeps traces short).
Bytes bootloader_elf(std::size_t size = 1024, bool zero = false);

// An IPUCFG1 configuration image of (offset, value) records.
Bytes configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records);

// `tiles` tiles 0..tiles-1 whose images start at 0x4c010: a code segment
// shared by all, then per-tile data of `data_bytes`; one entry point "main"
// with `external_syncs`.
package::Application loadable_application(std::uint32_t tiles, std::size_t code_bytes = 600,
                                          std::size_t data_bytes = 200, std::uint32_t external_syncs = 2);

// The sim.json object of a "host-exchange" application behaviour that
// serves the calls of `exchange`, transforming inputs into outputs with
// `transform` ("echo", "increment" or "complement").
std::string host_exchange_behaviour(const package::HostExchange& exchange, const std::string& transform = "increment");

// What that behaviour produces for `input` as `output_length` bytes.
Bytes transformed(std::span<const std::uint8_t> input, std::size_t output_length,
                  const std::string& transform = "increment");

// Writes package, bootloader.elf and config.bin into `dir` (which must
// exist); returns false when a file cannot be written.
bool try_write_load_inputs(const std::filesystem::path& dir, const package::Application& app);
// The same for test set-up: a failure ends the process.
void write_load_inputs(const std::filesystem::path& dir, const package::Application& app);

}  // namespace ipu::test
