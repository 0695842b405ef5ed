/*
 * Checks that a byte buffer is a little-endian ELF32 object for the Colossus machine, then
 * summarises it for display. The header checks run on the raw bytes before
 * `detail::ElfFile::parse`, so a wrong class, byte order or machine yields a specific link error
 * rather than a parser error. From the parsed file it collects named symbols split into defined
 * and undefined, section names in table order, and the distinct relocation types. `to_json` turns
 * the summary into JSON with a fixed key order.
 */
#include "ipu/elf/object.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gelf.h>

#include "elf_file.hpp"

namespace ipu::elf {

ElfResult<ObjectSummary> inspect_object(std::span<const std::uint8_t> bytes) {
  // The 20-byte minimum covers the machine field read from bytes 18 and 19.
  if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[4] != ELFCLASS32 || bytes[5] != ELFDATA2LSB) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  // The machine field is little-endian, so bytes 0x12, 0x34 give 0x3412.
  const std::uint16_t machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != kColossusMachine) {
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Colossus", machine)));
  }
  auto parsed = detail::ElfFile::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const detail::ElfFile& file = *parsed;

  ObjectSummary summary;
  const auto& symbols = file.symbols();
  // Index 0 is skipped, as is the first section below, because ELF reserves entry 0 of both tables
  // as a null entry.
  for (std::size_t i = 1; i < symbols.size(); ++i) {
    const detail::SymbolInfo& symbol = symbols[i];
    if (!symbol.name || symbol.name->empty() || symbol.type == STT_FILE) continue;
    if (symbol.raw_section == SHN_UNDEF) {
      summary.undefined_symbols.emplace_back(*symbol.name);
    } else if (detail::is_definition(symbol)) {
      summary.defined_symbols.emplace_back(*symbol.name);
    }
  }
  // Names are sorted but not deduplicated, so a name that appears twice stays twice.
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  const auto& sections = file.sections();
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].name) summary.sections.emplace_back(*sections[i].name);
  }

  summary.relocation_types = file.relocation_types();
  // Sorting then `unique` plus `erase` leaves each type once, for example {4, 1, 4} becomes {1,
  // 4}.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());
  return summary;
}

// `ordered_json` keeps insertion order, so the keys come out in the order written here.
nlohmann::ordered_json to_json(const ObjectSummary& summary) {
  nlohmann::ordered_json out;
  out["architecture"] = summary.architecture;
  out["sections"] = summary.sections;
  out["defined_symbols"] = summary.defined_symbols;
  out["undefined_symbols"] = summary.undefined_symbols;
  out["relocation_types"] = summary.relocation_types;
  return out;
}

}  // namespace ipu::elf
