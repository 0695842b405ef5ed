#pragma once
// The tile image linker: relocatable Colossus objects in, one flat tile
// memory image out. Sections are kept whole and dropped only when nothing
// reachable from the roots refers to them.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu/elf/error.hpp"

namespace ipu::elf {

// Default relocation base and the start of the tile memory window.
inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;

struct LinkOptions {
  // Executable address ranges [start, end); empty means one region from
  // `relocation_base` to 0xffffffff.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  // Entry symbol; also the first root of reachability.
  std::string entry;
  // Further roots.
  std::vector<std::string> retained_symbols;
  // Symbols defined from outside the objects; they replace object symbols.
  std::map<std::string, std::uint32_t> symbols;
  // Base address of the base-relative relocation types 6 and 9.
  std::uint32_t relocation_base = kTileMemoryBase;
};

// One retained section after placement.
struct PlacedSection {
  std::size_t object = 0;   // index in the input list
  std::size_t section = 0;  // section header index in that object
  std::uint64_t image_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t address = 0;
  bool operator==(const PlacedSection&) const = default;
};

struct ImageSection {
  std::uint64_t image_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t address = 0;
  bool operator==(const ImageSection&) const = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> bytes;
  // Placed sections, neighbours merged where both image offsets and
  // addresses are contiguous.
  std::vector<ImageSection> sections;
  // Final symbol table, sorted by name.
  std::map<std::string, std::uint32_t, std::less<>> symbols;
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
};

ElfResult<LinkedImage> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

// Patches the field at `position` of `image` for one Colossus relocation of
// `type` with value `value` and relocation base `base`.
ElfResult<void> apply_relocation(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t type,
                                 std::uint64_t value, std::uint32_t base);

// Little-endian 32-bit store and load; the word must lie inside `image`,
// otherwise "relocation outside section".
ElfResult<void> write(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t value);
ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::uint64_t position);

}  // namespace ipu::elf
