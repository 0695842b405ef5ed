/*
 * Parses an in-memory ELF object with libelf into indexed tables: section headers, the static
 * symbol table with each symbol's placement resolved, and relocations regrouped by the section
 * they patch. parse copies the caller's bytes into an owned buffer that the libelf handle reads
 * from. The buffer and handle therefore live and move together, and a move nulls the source's
 * handle. section_data hands out section contents lazily, decompressing zlib or zstd sections on
 * first use and caching the result per section index. is_definition classifies parsed symbols for
 * callers.
 */
#include "elf_file.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <new>

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <zlib.h>
#include <zstd.h>

#include "ipu/support/text.hpp"

namespace ipu::elf::detail {

namespace {

// Appends libelf's last error text when there is one; otherwise the message is `what` alone.
ElfError libelf_error(std::string_view what) {
  const char* message = elf_errmsg(-1);
  if (message == nullptr || *message == '\0') return ElfError::object(std::string(what));
  return ElfError::object(fmt::format("{}: {}", what, message));
}

bool libelf_ready() {
  // The function-local static makes elf_version run once per process, and a failed initialisation
  // is remembered rather than retried.
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// Yields nullopt for an offset libelf cannot resolve and for names that are not valid UTF-8, so
// callers never see malformed text.
std::optional<std::string_view> read_name(::Elf* elf, std::size_t table, std::size_t offset) {
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr) return std::nullopt;
  std::string_view name(text);
  if (!support::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Inflates a zlib stream into at most `out.size()` bytes; returns the byte
// count produced, or std::nullopt when the stream is invalid or longer.
std::optional<std::size_t> inflate_zlib(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // A zero-initialised stream leaves the allocator fields null, so zlib uses its default
  // allocators.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  // zlib counts in uInt; large buffers go through in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  std::size_t consumed = 0, produced = 0;
  int status = Z_OK;
  // Each round offers at most 1 GiB of input and of output, and the counters advance by what
  // inflate actually used. A 3 GiB output therefore takes at least three rounds.
  for (;;) {
    stream.next_in = const_cast<Bytef*>(in.data() + consumed);
    stream.avail_in = static_cast<uInt>(std::min(in.size() - consumed, kSlice));
    stream.next_out = out.data() + produced;
    stream.avail_out = static_cast<uInt>(std::min(out.size() - produced, kSlice));
    const uInt avail_in = stream.avail_in, avail_out = stream.avail_out;
    status = inflate(&stream, Z_NO_FLUSH);
    consumed += avail_in - stream.avail_in;
    produced += avail_out - stream.avail_out;
    if (status == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress in this slice, so it falls through to the progress check;
    // any other error ends the loop.
    if (status != Z_OK && status != Z_BUF_ERROR) break;
    // No progress: the input ended early or the output is full.
    if (avail_in == stream.avail_in && avail_out == stream.avail_out) break;
  }
  inflateEnd(&stream);
  // Only a complete stream succeeds. Output that fills `out` before the stream ends returns
  // nullopt, while a stream that ends early returns the smaller count.
  if (status != Z_STREAM_END) return std::nullopt;
  return produced;
}

// Decoded compression header fields; header_size is where the compressed payload begins within the
// section data.
struct CompressionHeader {
  std::uint32_t type = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
  std::size_t header_size = 0;
};

// In the 64-bit layout the type sits at 0, four reserved bytes follow, the size is at 8 and the
// alignment at 16, for 24 bytes in all. The 32-bit layout packs three 4-byte fields into 12 bytes.
// Fields are read in the file's byte order: little-endian bytes 01 00 00 00 give 1.
std::optional<CompressionHeader> read_compression_header(std::span<const std::uint8_t> data, bool wide,
                                                         bool little_endian) {
  auto field = [&](std::size_t offset, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint64_t byte = data[offset + i];
      v |= little_endian ? byte << (8 * i) : byte << (8 * (width - 1 - i));
    }
    return v;
  };
  CompressionHeader h;
  if (wide) {
    if (data.size() < 24) return std::nullopt;
    h = {static_cast<std::uint32_t>(field(0, 4)), field(8, 8), field(16, 8), 24};
  } else {
    if (data.size() < 12) return std::nullopt;
    h = {static_cast<std::uint32_t>(field(0, 4)), field(4, 4), field(8, 4), 12};
  }
  return h;
}

}  // namespace

// Undefined symbols and reserved indices other than SHN_XINDEX (for example ABS and COMMON) are
// never definitions. Objects and functions always are. Untyped symbols are too, except local ones
// whose name starts with '$'. Every other type is not.
bool is_definition(const SymbolInfo& symbol) {
  std::uint16_t index = symbol.raw_section;
  if (index == SHN_UNDEF || (index >= SHN_LORESERVE && index != SHN_XINDEX)) return false;
  switch (symbol.type) {
    case STT_OBJECT:
    case STT_FUNC:
      return true;
    case STT_NOTYPE:
      if (symbol.binding == STB_LOCAL && symbol.name && !symbol.name->empty() && symbol.name->front() == '$') {
        return false;
      }
      return true;
    default:
      return false;
  }
}

// The handle is taken with exchange so that the moved-from object's destructor does not end it a
// second time.
ElfFile::ElfFile(ElfFile&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      elf_(std::exchange(other.elf_, nullptr)),
      sections_(std::move(other.sections_)),
      symbols_(std::move(other.symbols_)),
      relocations_(std::move(other.relocations_)),
      relocation_begin_(std::move(other.relocation_begin_)),
      relocation_types_(std::move(other.relocation_types_)),
      decompressed_(std::move(other.decompressed_)) {}

ElfFile& ElfFile::operator=(ElfFile&& other) noexcept {
  if (this != &other) {
    // The old handle is ended before buffer_ is replaced, because that handle reads from the old
    // buffer.
    release();
    buffer_ = std::move(other.buffer_);
    elf_ = std::exchange(other.elf_, nullptr);
    sections_ = std::move(other.sections_);
    symbols_ = std::move(other.symbols_);
    relocations_ = std::move(other.relocations_);
    relocation_begin_ = std::move(other.relocation_begin_);
    relocation_types_ = std::move(other.relocation_types_);
    decompressed_ = std::move(other.decompressed_);
  }
  return *this;
}

ElfFile::~ElfFile() { release(); }

void ElfFile::release() {
  // Safe to repeat: the handle is nulled after elf_end.
  if (elf_ != nullptr) elf_end(elf_);
  elf_ = nullptr;
}

std::span<const RelocationInfo> ElfFile::relocations(std::size_t index) const {
  // relocation_begin_ holds section_count + 1 offsets, and section i owns the range [begin[i],
  // begin[i+1]). With begin {0,0,2,5}, section 1 has 2 entries and section 2 has 3. An
  // out-of-range index, or an object that never parsed, gives an empty span.
  if (index + 1 >= relocation_begin_.size()) return {};
  return std::span(relocations_).subspan(relocation_begin_[index], relocation_begin_[index + 1] - relocation_begin_[index]);
}

ElfResult<ElfFile> ElfFile::parse(std::span<const std::uint8_t> bytes) {
  if (!libelf_ready()) return std::unexpected(libelf_error("cannot initialise libelf"));
  ElfFile file;
  // libelf wants writable memory and may convert data in place for foreign
  // byte orders; it works on a private copy so the caller's bytes stay intact.
  try {
    // One spare byte keeps the allocation non-empty even for zero-length input, while elf_memory
    // is still told the true size.
    file.buffer_.reset(new char[bytes.size() + 1]);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ElfError::io(ENOMEM));
  }
  if (!bytes.empty()) std::memcpy(file.buffer_.get(), bytes.data(), bytes.size());
  file.elf_ = elf_memory(file.buffer_.get(), bytes.size());
  if (file.elf_ == nullptr) return std::unexpected(libelf_error("cannot open ELF data"));
  ::Elf* elf = file.elf_;
  // Archives and unrecognised data are rejected here.
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(ElfError::object("not an ELF file"));
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) return std::unexpected(libelf_error("invalid ELF header"));

  std::size_t section_count = 0;
  if (elf_getshdrnum(elf, &section_count) != 0) return std::unexpected(libelf_error("invalid section count"));
  // libelf quietly treats a section header table outside the file as no
  // sections at all; that is a broken file, not an empty one.
  if (header.e_shoff != 0 || header.e_shnum != 0) {
    const std::size_t entry_size = gelf_fsize(elf, ELF_T_SHDR, 1, EV_CURRENT);
    // The header's own count when it gives one (libelf may have dropped a
    // table it could not read); with extended numbering, libelf's count.
    const std::size_t needed = std::max<std::size_t>(header.e_shnum != 0 ? header.e_shnum : section_count, 1);
    if (header.e_shentsize != entry_size) return std::unexpected(ElfError::object("invalid section header size"));
    // Divides instead of multiplying so a huge count cannot overflow. A 1000-byte file with the
    // table at 800 and 40-byte entries fits 5 entries, so needing 6 fails.
    if (header.e_shoff > bytes.size() || (bytes.size() - header.e_shoff) / entry_size < needed) {
      return std::unexpected(ElfError::object("section header table extends past the end of the file"));
    }
  }
  std::size_t names_index = 0;
  bool names_ok = elf_getshdrstrndx(elf, &names_index) == 0;
  // Whenever sections exist, the name table index must be readable and inside the table.
  if (section_count > 0 && (!names_ok || names_index >= section_count)) {
    return std::unexpected(ElfError::object("invalid section name table index"));
  }
  // Byte order and class are needed only to decode raw compression headers.
  const bool little_endian = header.e_ident[EI_DATA] == ELFDATA2LSB;
  const bool wide = header.e_ident[EI_CLASS] == ELFCLASS64;

  file.sections_.resize(section_count);
  file.decompressed_.resize(section_count);
  std::size_t symtab_index = 0;
  std::vector<std::size_t> relocation_sections;
  // Index 0 is the null section and keeps its default, empty entry.
  for (std::size_t i = 1; i < section_count; ++i) {
    Elf_Scn* scn = elf_getscn(elf, i);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      return std::unexpected(libelf_error(fmt::format("invalid section header {}", i)));
    }
    SectionInfo& section = file.sections_[i];
    section.name = read_name(elf, names_index, shdr.sh_name);
    section.type = shdr.sh_type;
    section.flags = shdr.sh_flags;
    section.size = shdr.sh_size;
    section.alignment = shdr.sh_addralign;
    // A compressed SHT_NOBITS section has no bytes, so it keeps the sizes from its header.
    if ((shdr.sh_flags & SHF_COMPRESSED) != 0 && shdr.sh_type != SHT_NOBITS) {
      // libelf refuses compression headers of allocated sections; read it
      // directly.
      Elf_Data* raw = elf_rawdata(scn, nullptr);
      if (raw == nullptr) return std::unexpected(libelf_error(fmt::format("invalid data of section {}", i)));
      auto header_fields = read_compression_header(
          std::span(static_cast<const std::uint8_t*>(raw->d_buf), raw->d_size), wide, little_endian);
      if (!header_fields) {
        return std::unexpected(ElfError::object(fmt::format("invalid compression header in section {}", i)));
      }
      section.compressed = true;
      section.compression = header_fields->type;
      // Size and alignment become the uncompressed values, and compressed_offset skips the header
      // when reading the payload.
      section.size = header_fields->size;
      section.alignment = header_fields->alignment;
      section.compressed_offset = header_fields->header_size;
    }
    // Only the first symbol table is used.
    if (shdr.sh_type == SHT_SYMTAB && symtab_index == 0) symtab_index = i;
    if (shdr.sh_type == SHT_REL || shdr.sh_type == SHT_RELA) relocation_sections.push_back(i);
  }

  // Static symbol table, with extended section indices when present.
  if (symtab_index != 0) {
    Elf_Scn* scn = elf_getscn(elf, symtab_index);
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) return std::unexpected(libelf_error("invalid symbol table"));
    Elf_Data* xindex = nullptr;
    // The extended index table is the SHT_SYMTAB_SHNDX section linked to this symbol table;
    // without it, SHN_XINDEX symbols become Unknown.
    for (std::size_t i = 1; i < section_count; ++i) {
      Elf_Scn* other = elf_getscn(elf, i);
      GElf_Shdr other_shdr;
      if (gelf_getshdr(other, &other_shdr) != nullptr && other_shdr.sh_type == SHT_SYMTAB_SHNDX &&
          other_shdr.sh_link == symtab_index) {
        xindex = elf_getdata(other, nullptr);
        if (xindex == nullptr) return std::unexpected(libelf_error("invalid extended section index table"));
        break;
      }
    }
    std::size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    // A zero entry size yields no symbols instead of a division by zero.
    std::size_t count = entry_size == 0 ? 0 : data->d_size / entry_size;
    std::size_t xcount = xindex != nullptr ? xindex->d_size / sizeof(Elf32_Word) : 0;
    file.symbols_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      Elf32_Word extended = 0;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        return std::unexpected(libelf_error(fmt::format("invalid symbol {}", i)));
      }
      SymbolInfo& symbol = file.symbols_[i];
      // Symbol names come from the string table that the symbol table's sh_link names.
      symbol.name = read_name(elf, shdr.sh_link, sym.st_name);
      symbol.value = sym.st_value;
      symbol.type = GELF_ST_TYPE(sym.st_info);
      symbol.binding = GELF_ST_BIND(sym.st_info);
      symbol.raw_section = sym.st_shndx;
      switch (sym.st_shndx) {
        case SHN_UNDEF: symbol.place = SymbolPlace::Undefined; break;
        // STT_FILE symbols sit at SHN_ABS but point at no address, so they are marked None.
        case SHN_ABS: symbol.place = symbol.type == STT_FILE ? SymbolPlace::None : SymbolPlace::Absolute; break;
        case SHN_COMMON: symbol.place = SymbolPlace::Common; break;
        case SHN_XINDEX:
          if (i < xcount && gelf_getsymshndx(data, xindex, static_cast<int>(i), &sym, &extended) != nullptr) {
            symbol.place = SymbolPlace::Section;
            symbol.section = extended;
          } else {
            symbol.place = SymbolPlace::Unknown;
          }
          break;
        default:
          if (sym.st_shndx < SHN_LORESERVE) {
            symbol.place = SymbolPlace::Section;
            symbol.section = sym.st_shndx;
          } else {
            symbol.place = SymbolPlace::Unknown;
          }
      }
    }
  }

  // Relocations, grouped by the section they apply to (relocation sections
  // in header order, entries in file order).
  std::vector<std::pair<std::size_t, std::vector<RelocationInfo>>> groups;
  // Counts are indexed by target section and later turned into offsets.
  std::vector<std::size_t> counts(section_count + 1, 0);
  for (std::size_t index : relocation_sections) {
    Elf_Scn* scn = elf_getscn(elf, index);
    GElf_Shdr shdr;
    gelf_getshdr(scn, &shdr);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) return std::unexpected(libelf_error(fmt::format("invalid relocation section {}", index)));
    bool rela = shdr.sh_type == SHT_RELA;
    std::size_t entry_size = gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    std::size_t count = entry_size == 0 ? 0 : data->d_size / entry_size;
    std::vector<RelocationInfo> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
      RelocationInfo& r = entries[i];
      if (rela) {
        GElf_Rela rel;
        if (gelf_getrela(data, static_cast<int>(i), &rel) == nullptr) {
          return std::unexpected(libelf_error(fmt::format("invalid relocation {} in section {}", i, index)));
        }
        r = {rel.r_offset, static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info)),
             static_cast<std::uint32_t>(GELF_R_SYM(rel.r_info)), rel.r_addend};
      } else {
        GElf_Rel rel;
        if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) {
          return std::unexpected(libelf_error(fmt::format("invalid relocation {} in section {}", i, index)));
        }
        r = {rel.r_offset, static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info)),
             static_cast<std::uint32_t>(GELF_R_SYM(rel.r_info)), 0};
      }
    }
    // Only relocations that apply to a real section count.
    if (shdr.sh_info == 0 || shdr.sh_info >= section_count) continue;
    counts[shdr.sh_info] += count;
    groups.emplace_back(shdr.sh_info, std::move(entries));
  }
  // Prefix sums of the counts: counts {0,2,0,3} give begin {0,0,2,2,5}.
  file.relocation_begin_.assign(section_count + 1, 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < section_count; ++i) {
    file.relocation_begin_[i] = total;
    total += counts[i];
  }
  file.relocation_begin_[section_count] = total;
  file.relocations_.resize(total);
  // Fill cursors start at each section's begin. Groups are copied in header order, so several
  // relocation sections for one target keep their relative order.
  std::vector<std::size_t> fill(file.relocation_begin_);
  for (auto& [target, entries] : groups) {
    for (const RelocationInfo& r : entries) {
      file.relocations_[fill[target]++] = r;
      // Types are appended in grouped order, with duplicates kept.
      file.relocation_types_.push_back(r.type);
    }
  }
  return file;
}

ElfResult<std::span<const std::uint8_t>> ElfFile::section_data(std::size_t index) const {
  // Index 0 (the null section) and indices past the table are rejected.
  if (index == 0 || index >= sections_.size()) {
    return std::unexpected(ElfError::object(fmt::format("invalid section index {}", index)));
  }
  Elf_Scn* scn = elf_getscn(elf_, index);
  if (scn == nullptr) return std::unexpected(libelf_error(fmt::format("invalid section index {}", index)));
  // NOBITS sections occupy no file bytes and read as empty.
  if (sections_[index].type == SHT_NOBITS) return std::span<const std::uint8_t>{};
  Elf_Data* raw = elf_rawdata(scn, nullptr);
  if (raw == nullptr) return std::unexpected(libelf_error(fmt::format("invalid data of section {}", index)));
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(raw->d_buf), raw->d_size);
  // Uncompressed data is a view into the owned buffer, valid while this ElfFile holds it.
  if (!sections_[index].compressed) return bytes;

  // Each section is decompressed at most once and the cached bytes are returned afterwards. The
  // heap vector behind the unique_ptr keeps returned spans valid when the ElfFile is moved.
  if (decompressed_[index]) return std::span<const std::uint8_t>(*decompressed_[index]);
  const SectionInfo& section = sections_[index];
  // parse already required the raw data to hold a full compression header, so the skip cannot run
  // past the end.
  std::span<const std::uint8_t> payload = bytes.subspan(section.compressed_offset);
  auto out = std::make_unique<std::vector<std::uint8_t>>();
  try {
    // The uncompressed size comes from the file, so an absurd value is reported as out of memory
    // rather than thrown.
    out->resize(section.size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ElfError::io(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(ElfError::io(ENOMEM));
  }
  std::optional<std::size_t> produced;
  if (section.compression == ELFCOMPRESS_ZLIB) {
    produced = inflate_zlib(payload, *out);
  } else if (section.compression == 2 /* ELFCOMPRESS_ZSTD */) {
    // ZSTD_decompress needs the whole frame at once and reports an error when the frame is bad or
    // its output would exceed the buffer.
    std::size_t n = ZSTD_decompress(out->data(), out->size(), payload.data(), payload.size());
    if (!ZSTD_isError(n)) produced = n;
  } else {
    return std::unexpected(
        ElfError::object(fmt::format("unsupported compression type {} in section {}", section.compression, index)));
  }
  if (!produced) {
    return std::unexpected(ElfError::object(fmt::format("invalid compressed data in section {}", index)));
  }
  // Shrinks to the bytes actually produced, so a payload shorter than its declared size is
  // accepted.
  out->resize(*produced);
  decompressed_[index] = std::move(out);
  return std::span<const std::uint8_t>(*decompressed_[index]);
}

}  // namespace ipu::elf::detail
