#pragma once
// Builds relocatable ELF32 little-endian objects for tests and benchmarks:
// sections, a symbol table and REL/RELA relocation sections, laid out the
// way an assembler would write them.
//
//   ObjectWriter w;
//   auto text = w.text(".text", {0, 0, 0, 0});
//   auto main = w.symbol("main", text);
//   auto ext = w.undefined("helper");
//   w.rela(text, 0, ext, 4, 0);
//   std::vector<std::uint8_t> object = w.build();

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ipu::test::elf {

using Bytes = std::vector<std::uint8_t>;

// ELF constants used by the tests.
enum : std::uint32_t {
  kProgbits = 1, kSymtab = 2, kStrtab = 3, kRela = 4, kNote = 7, kNobits = 8, kRel = 9,
};
enum : std::uint64_t {
  kWrite = 0x1, kAlloc = 0x2, kExec = 0x4, kMerge = 0x10, kStrings = 0x20, kTls = 0x400, kCompressed = 0x800,
};
enum : std::uint8_t { kNoType = 0, kObject = 1, kFunc = 2, kSection = 3, kFile = 4, kCommonType = 5 };
enum : std::uint8_t { kLocal = 0, kGlobal = 1, kWeak = 2 };
enum : std::uint16_t { kUndef = 0, kAbs = 0xfff1, kCommon = 0xfff2 };

inline constexpr std::uint16_t kColossus = 0xf8;

struct SectionDesc {
  std::string name;
  std::uint32_t type = kProgbits;
  std::uint64_t flags = 0;
  Bytes data;               // contents (ignored for NOBITS)
  std::uint32_t size = 0;   // size of a NOBITS section
  std::uint32_t align = 4;  // sh_addralign (0 allowed)
  bool compress = false;    // write as an SHF_COMPRESSED zlib section
  // Uncompressed size claimed by the compression header when non-zero.
  std::uint32_t claimed_size = 0;
};

struct SymbolDesc {
  std::string name;
  std::uint16_t section = kUndef;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = kFunc;
  std::uint8_t binding = kGlobal;
};

struct RelocationDesc {
  std::uint32_t section = 0;  // index of the section the relocation applies to
  std::uint32_t offset = 0;
  std::uint32_t symbol = 0;   // symbol table index; 0 for none
  std::uint32_t type = 0;
  std::int32_t addend = 0;
  bool rela = true;
};

class ObjectWriter {
 public:
  std::uint16_t machine = kColossus;
  // Write .symtab and .strtab even when there are no symbols.
  bool symbol_table = true;

  // Adds a section; returns its section header index (from 1).
  std::uint32_t section(SectionDesc desc);
  std::uint32_t text(std::string name, Bytes data, std::uint32_t align = 4);
  std::uint32_t data(std::string name, Bytes data, std::uint32_t align = 4);
  std::uint32_t rodata(std::string name, Bytes data, std::uint32_t align = 4);
  std::uint32_t bss(std::string name, std::uint32_t size, std::uint32_t align = 4);

  // Adds a symbol; returns its symbol table index (from 1).
  std::uint32_t symbol(SymbolDesc desc);
  std::uint32_t symbol(std::string name, std::uint16_t section, std::uint32_t value = 0, std::uint8_t type = kFunc,
                       std::uint8_t binding = kGlobal);
  std::uint32_t undefined(std::string name);
  std::uint32_t section_symbol(std::uint16_t section);

  void rela(std::uint32_t section, std::uint32_t offset, std::uint32_t symbol, std::uint32_t type,
            std::int32_t addend = 0);
  void rel(std::uint32_t section, std::uint32_t offset, std::uint32_t symbol, std::uint32_t type);

  Bytes build() const;

 private:
  std::vector<SectionDesc> sections_;
  std::vector<SymbolDesc> symbols_;
  std::vector<RelocationDesc> relocations_;
};

// Little-endian words, as section contents.
Bytes words(std::initializer_list<std::uint32_t> values);

// Reads and writes little-endian words of a built object (for patching).
std::uint32_t read32(const Bytes& bytes, std::size_t offset);
void write16(Bytes& bytes, std::size_t offset, std::uint16_t value);
void write32(Bytes& bytes, std::size_t offset, std::uint32_t value);

}  // namespace ipu::test::elf
