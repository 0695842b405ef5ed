/*
 * Serializes the sections, symbols and relocations recorded by ObjectWriter into one relocatable
 * ELF32 little-endian image. The adder methods only append descriptors and return 1-based indices,
 * so sections, symbols and relocations can refer to each other before anything is laid out. build
 * then writes, in order: section contents, .symtab and .strtab, one relocation section per target
 * and kind, .shstrtab, and the section header table. Last of all it writes the 52-byte ELF header
 * over the reserved start of the buffer. words, read32, write16 and write32 give tests the same
 * little-endian encoding that build uses.
 */
#include "ipu/test/elf_writer.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include <zlib.h>

namespace ipu::test::elf {

namespace {

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// An alignment of 0, which SectionDesc allows, is treated as 1 so the modulo never divides by
// zero.
void pad_to(Bytes& out, std::size_t alignment) {
  if (alignment < 1) alignment = 1;
  while (out.size() % alignment != 0) out.push_back(0);
}

// A string table under construction.
struct StringTable {
  // Starts with one zero byte so that offset 0 names the empty string, and every empty name maps
  // there. Non-empty strings are appended on each call without merging duplicates: on a fresh
  // table add("a") returns 1 and add("bc") then returns 3.
  Bytes bytes{0};
  std::uint32_t add(const std::string& s) {
    if (s.empty()) return 0;
    auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return offset;
  }
};

// The ten 32-bit fields of an ELF32 section header in file order, 40 bytes when written.
struct Header {
  std::uint32_t name = 0, type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, align = 0,
                entsize = 0;
};

// Produces the 12-byte ELF compression header (type, uncompressed size, alignment) followed by a
// zlib stream at level 6. A non-zero claimed_size replaces the real size in the header, so tests
// can build objects whose header disagrees with the data. Throws if zlib fails.
Bytes zlib_section(const Bytes& data, std::uint32_t align, std::uint32_t claimed_size) {
  // compressBound gives the largest possible output; compress2 rewrites bound to the real length,
  // which the resize then keeps.
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  Bytes packed(bound);
  if (compress2(packed.data(), &bound, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  packed.resize(bound);
  Bytes out;
  put32(out, 1);  // ELFCOMPRESS_ZLIB
  put32(out, claimed_size != 0 ? claimed_size : static_cast<std::uint32_t>(data.size()));
  put32(out, align);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

}  // namespace

// The index equals the new vector size because build puts the null section at header 0, so the
// first added section gets 1.
std::uint32_t ObjectWriter::section(SectionDesc desc) {
  sections_.push_back(std::move(desc));
  return static_cast<std::uint32_t>(sections_.size());
}
std::uint32_t ObjectWriter::text(std::string name, Bytes data, std::uint32_t align) {
  return section({std::move(name), kProgbits, kAlloc | kExec, std::move(data), 0, align});
}
std::uint32_t ObjectWriter::data(std::string name, Bytes data, std::uint32_t align) {
  return section({std::move(name), kProgbits, kAlloc | kWrite, std::move(data), 0, align});
}
std::uint32_t ObjectWriter::rodata(std::string name, Bytes data, std::uint32_t align) {
  return section({std::move(name), kProgbits, kAlloc, std::move(data), 0, align});
}
std::uint32_t ObjectWriter::bss(std::string name, std::uint32_t size, std::uint32_t align) {
  return section({std::move(name), kNobits, kAlloc | kWrite, {}, size, align});
}

// Same offset by one: build writes a null symbol at index 0.
std::uint32_t ObjectWriter::symbol(SymbolDesc desc) {
  symbols_.push_back(std::move(desc));
  return static_cast<std::uint32_t>(symbols_.size());
}
std::uint32_t ObjectWriter::symbol(std::string name, std::uint16_t section, std::uint32_t value, std::uint8_t type,
                                   std::uint8_t binding) {
  return symbol({std::move(name), section, value, 0, type, binding});
}
std::uint32_t ObjectWriter::undefined(std::string name) {
  return symbol({std::move(name), kUndef, 0, 0, kNoType, kGlobal});
}
// Section symbols have an empty name, so their name offset in .strtab is 0.
std::uint32_t ObjectWriter::section_symbol(std::uint16_t section) {
  return symbol({"", section, 0, 0, kSection, kLocal});
}

void ObjectWriter::rela(std::uint32_t section, std::uint32_t offset, std::uint32_t symbol, std::uint32_t type,
                        std::int32_t addend) {
  relocations_.push_back({section, offset, symbol, type, addend, true});
}
void ObjectWriter::rel(std::uint32_t section, std::uint32_t offset, std::uint32_t symbol, std::uint32_t type) {
  relocations_.push_back({section, offset, symbol, type, 0, false});
}

Bytes ObjectWriter::build() const {
  // Reserves the ELF header's 52 bytes. The header is filled in last because the section header
  // offset and count are only known then.
  Bytes out(52, 0);
  StringTable shstrtab, strtab;
  std::vector<Header> headers(1);

  for (const SectionDesc& s : sections_) {
    Header h;
    h.name = shstrtab.add(s.name);
    h.type = s.type;
    // A compressed section gets the compressed flag and 4-byte alignment. s.align goes into the
    // compression header instead.
    h.flags = static_cast<std::uint32_t>(s.flags | (s.compress ? std::uint32_t{kCompressed} : std::uint32_t{0}));
    h.align = s.compress ? 4 : s.align;
    // NOBITS sections take no file bytes: the offset is where the next data would go, and size is
    // the declared size.
    if (s.type == kNobits) {
      h.offset = static_cast<std::uint32_t>(out.size());
      h.size = s.size;
    } else {
      Bytes contents = s.compress ? zlib_section(s.data, s.align, s.claimed_size) : s.data;
      pad_to(out, s.compress ? 4 : s.align);
      h.offset = static_cast<std::uint32_t>(out.size());
      h.size = static_cast<std::uint32_t>(contents.size());
      out.insert(out.end(), contents.begin(), contents.end());
    }
    headers.push_back(h);
  }

  // Setting symbol_table to false drops the tables only when there are no symbols.
  const bool with_symbols = symbol_table || !symbols_.empty();
  std::uint32_t symtab_index = 0;
  if (with_symbols) {
    Bytes table(16, 0);  // null symbol
    std::uint32_t first_global = 0;
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
      const SymbolDesc& s = symbols_[i];
      // .symtab's sh_info receives the index of the first non-local symbol in the order added.
      // With no non-local symbols it becomes one past the last, for example 3 for two locals.
      if (s.binding != kLocal && first_global == 0) first_global = static_cast<std::uint32_t>(i + 1);
      put32(table, strtab.add(s.name));
      put32(table, s.value);
      put32(table, s.size);
      // st_info packs the binding in the high nibble and the type in the low one, so a global
      // function gives 0x12.
      table.push_back(static_cast<std::uint8_t>((s.binding << 4) | (s.type & 0xf)));
      table.push_back(0);
      put16(table, s.section);
    }
    if (first_global == 0) first_global = static_cast<std::uint32_t>(symbols_.size() + 1);
    // .symtab takes the next header and .strtab the one after it, hence sh_link = symtab_index +
    // 1.
    symtab_index = static_cast<std::uint32_t>(headers.size());
    pad_to(out, 4);
    Header symtab{shstrtab.add(".symtab"), kSymtab, 0, 0, static_cast<std::uint32_t>(out.size()),
                  static_cast<std::uint32_t>(table.size()), symtab_index + 1, first_global, 4, 16};
    out.insert(out.end(), table.begin(), table.end());
    headers.push_back(symtab);
    Header strings{shstrtab.add(".strtab"), kStrtab, 0, 0, static_cast<std::uint32_t>(out.size()),
                   static_cast<std::uint32_t>(strtab.bytes.size()), 0, 0, 1, 0};
    out.insert(out.end(), strtab.bytes.begin(), strtab.bytes.end());
    headers.push_back(strings);
  }

  // One relocation section per (target, REL/RELA), in order of first use.
  std::vector<std::pair<std::uint32_t, bool>> groups;
  // Deduplicates by linear scan and keeps first-use order. A RELA and a REL relocation against the
  // same section form two groups.
  for (const RelocationDesc& r : relocations_) {
    std::pair<std::uint32_t, bool> key{r.section, r.rela};
    bool seen = false;
    for (const auto& g : groups) seen = seen || g == key;
    if (!seen) groups.push_back(key);
  }
  for (const auto& [target, rela] : groups) {
    Bytes table;
    for (const RelocationDesc& r : relocations_) {
      if (r.section != target || r.rela != rela) continue;
      put32(table, r.offset);
      // ELF32 r_info holds the symbol index above an 8-bit type: symbol 3 with type 4 gives 0x304.
      put32(table, (r.symbol << 8) | (r.type & 0xff));
      if (rela) put32(table, static_cast<std::uint32_t>(r.addend));
    }
    // A target outside the added sections still gets a relocation section, named just .rela or
    // .rel.
    std::string target_name = target >= 1 && target <= sections_.size() ? sections_[target - 1].name : "";
    pad_to(out, 4);
    // Flag 0x40 marks sh_info as a section index. sh_link is the symbol table (0 when none was
    // written) and sh_info is the target. Entries are 12 bytes with an addend and 8 without.
    Header h{shstrtab.add((rela ? ".rela" : ".rel") + target_name), rela ? kRela : kRel, 0x40 /* INFO_LINK */, 0,
             static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(table.size()), symtab_index, target,
             4, rela ? 12u : 8u};
    out.insert(out.end(), table.begin(), table.end());
    headers.push_back(h);
  }

  // .shstrtab comes last so every other name is already in it. Its own name is added before its
  // bytes are copied, so it contains itself.
  const auto shstrndx = static_cast<std::uint32_t>(headers.size());
  Header names{shstrtab.add(".shstrtab"), kStrtab, 0, 0, static_cast<std::uint32_t>(out.size()), 0, 0, 0, 1, 0};
  names.size = static_cast<std::uint32_t>(shstrtab.bytes.size());
  out.insert(out.end(), shstrtab.bytes.begin(), shstrtab.bytes.end());
  headers.push_back(names);

  pad_to(out, 4);
  const auto shoff = static_cast<std::uint32_t>(out.size());
  for (const Header& h : headers) {
    // Header 0 stays all zero as the null section header.
    for (std::uint32_t v : {h.name, h.type, h.flags, h.addr, h.offset, h.size, h.link, h.info, h.align, h.entsize}) {
      put32(out, v);
    }
  }

  // ELF header.
  Bytes header;
  // e_ident: the magic bytes, 32-bit class, little-endian data and version 1, then zero padding to
  // 16 bytes.
  for (int b : {0x7f, int{'E'}, int{'L'}, int{'F'}, 1, 1, 1, 0}) header.push_back(static_cast<std::uint8_t>(b));
  header.resize(16, 0);
  put16(header, 1);  // ET_REL
  put16(header, machine);
  put32(header, 1);  // EV_CURRENT
  put32(header, 0);  // entry
  put32(header, 0);  // phoff
  put32(header, shoff);
  put32(header, 0);   // flags
  put16(header, 52);  // ehsize
  put16(header, 0);   // phentsize
  put16(header, 0);   // phnum
  put16(header, 40);  // shentsize
  put16(header, static_cast<std::uint16_t>(headers.size()));
  put16(header, static_cast<std::uint16_t>(shstrndx));
  // Overwrites the zero bytes reserved at offset 0.
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values) put32(out, v);
  return out;
}

// Uses at(), so an offset within 3 bytes of the end throws std::out_of_range.
std::uint32_t read32(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes.at(offset)) | static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8 |
         static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16 | static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}
void write16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}
// Bounds-checked the same way, for patching fields of a built object.
void write32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace ipu::test::elf
