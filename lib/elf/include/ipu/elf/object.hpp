#pragma once
// Inspection of tile ELF objects (ELF32, little-endian, machine Colossus).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipu/elf/error.hpp"

namespace ipu::elf {

// ELF machine number of the Colossus tile processor.
inline constexpr std::uint16_t kColossusMachine = 0xf8;

// What a linker or a reviewer needs to know about one object.
struct ObjectSummary {
  std::string architecture = "Colossus";
  // Section header names in file order, the null section excluded.
  std::vector<std::string> sections;
  // Defined and undefined symbol names, sorted by bytes (stable).
  std::vector<std::string> defined_symbols;
  std::vector<std::string> undefined_symbols;
  // Distinct relocation type numbers, ascending.
  std::vector<std::uint32_t> relocation_types;

  bool operator==(const ObjectSummary&) const = default;
};

// Checks that `bytes` is a little-endian ELF32 Colossus object and
// summarises it.
ElfResult<ObjectSummary> inspect_object(std::span<const std::uint8_t> bytes);

// The summary as a JSON object with keys in the order "architecture",
// "sections", "defined_symbols", "undefined_symbols", "relocation_types".
nlohmann::ordered_json to_json(const ObjectSummary& summary);

}  // namespace ipu::elf
