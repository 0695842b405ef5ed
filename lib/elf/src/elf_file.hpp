#pragma once
// A parsed ELF file (libelf underneath): section headers, the static symbol
// table and the relocations grouped by the section they apply to. Names are
// views into the file's string tables and live as long as the ElfFile.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/elf/error.hpp"

struct Elf;

namespace ipu::elf::detail {

struct SectionInfo {
  std::optional<std::string_view> name;  // absent when it cannot be read
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;       // uncompressed size for compressed sections
  std::uint64_t alignment = 0;  // uncompressed alignment for compressed sections
  bool compressed = false;
  std::uint32_t compression = 0;        // ch_type of a compressed section
  std::size_t compressed_offset = 0;    // where the compressed stream starts
};

// Where a symbol lives.
enum class SymbolPlace { Undefined, Absolute, Common, Section, None, Unknown };

struct SymbolInfo {
  std::optional<std::string_view> name;  // absent when unreadable or not UTF-8
  std::uint64_t value = 0;
  std::uint8_t type = 0;
  std::uint8_t binding = 0;
  std::uint16_t raw_section = 0;  // st_shndx as stored
  SymbolPlace place = SymbolPlace::None;
  std::uint32_t section = 0;      // section index when place == Section
};

struct RelocationInfo {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;  // 0: no symbol (absolute target)
  std::int64_t addend = 0;   // 0 for REL entries
};

class ElfFile {
 public:
  // Parses `bytes` (copied). Structural problems are Object errors.
  static ElfResult<ElfFile> parse(std::span<const std::uint8_t> bytes);

  ElfFile(ElfFile&&) noexcept;
  ElfFile& operator=(ElfFile&&) noexcept;
  ~ElfFile();

  // Section headers by index; index 0 is the null section.
  const std::vector<SectionInfo>& sections() const { return sections_; }
  // Static symbol table by index; index 0 is the null symbol.
  const std::vector<SymbolInfo>& symbols() const { return symbols_; }
  // Relocations that apply to section `index`, in file order.
  std::span<const RelocationInfo> relocations(std::size_t index) const;
  // Every relocation type number used in the file, in file order.
  const std::vector<std::uint32_t>& relocation_types() const { return relocation_types_; }

  // The contents of a section, decompressed when compressed.
  ElfResult<std::span<const std::uint8_t>> section_data(std::size_t index) const;

 private:
  ElfFile() = default;
  void release();

  std::unique_ptr<char[]> buffer_;
  ::Elf* elf_ = nullptr;
  std::vector<SectionInfo> sections_;
  std::vector<SymbolInfo> symbols_;
  std::vector<RelocationInfo> relocations_;  // grouped by section
  std::vector<std::size_t> relocation_begin_;  // per section, size sections+1
  std::vector<std::uint32_t> relocation_types_;
  // Decompressed contents of compressed sections, filled on demand.
  mutable std::vector<std::unique_ptr<std::vector<std::uint8_t>>> decompressed_;
};

// The definition rule shared by inspection and linking: a symbol in a real
// section (not undefined, not a reserved index other than SHN_XINDEX) of type
// OBJECT or FUNC, or of type NOTYPE unless it is a local whose name starts
// with '$'.
bool is_definition(const SymbolInfo& symbol);

}  // namespace ipu::elf::detail
