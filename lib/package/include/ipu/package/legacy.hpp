#pragma once
// Helpers of the legacy IPUIMG image format, whose import is
// `Application::import_ipuimg`.

#include <cstdint>
#include <expected>
#include <span>

#include "ipu/package/error.hpp"

namespace ipu::package {

// Little-endian reads inside `bytes`; a read that would pass the end fails
// with "truncated legacy IPUIMG". `legacy_u64` reads the low word at
// `offset` and the high word at `offset` + 4.
std::expected<std::uint32_t, PackageError> legacy_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset);
std::expected<std::uint64_t, PackageError> legacy_u64(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial all ones, final
// complement); 0 for no bytes.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace ipu::package
