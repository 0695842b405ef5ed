/*
 * Links relocatable ELF objects into one flat tile image. link parses every object, records each
 * global definition, then follows relocations from the entry and retained symbols so that only
 * reachable sections are kept. Kept sections that can hold image bytes are laid out in file order
 * across the sorted executable regions and copied into a zero-filled byte vector. A
 * name-to-address table is built from the definitions that were placed. Relocations are then
 * resolved against that table and the placements, and placements that touch are merged into the
 * returned section list.
 */
#include "ipu/elf/link.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <gelf.h>
#include <nlohmann/json.hpp>

#include "elf_file.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"

namespace ipu::elf {

namespace {

using detail::ElfFile;
using detail::SectionInfo;
using detail::SymbolInfo;
using detail::SymbolPlace;

constexpr const char* kTarget = "ipu_elf";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Wraps the message as a Link-kind error inside std::unexpected, so any ElfResult-returning step
// can return it directly.
std::unexpected<ElfError> fail(std::string message) { return std::unexpected(ElfError::link(std::move(message))); }

// Renders pairs as "[(start, end), ...]" for log lines and the no-fit error message.
std::string region_list(std::span<const std::pair<std::uint32_t, std::uint32_t>> regions) {
  std::string out = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  out += "]";
  return out;
}

// Names go through the JSON dumper with the replace handler, so bytes that are not valid UTF-8
// become replacement characters instead of throwing; entries come out in the map's sorted key
// order.
std::string symbol_map_text(const std::map<std::string, std::uint32_t, std::less<>>& symbols) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : symbols) {
    if (!first) out += ", ";
    first = false;
    out += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += fmt::format(": {}", value);
  }
  out += "}";
  return out;
}

// Allocated PROGBITS sections get space unless they are thread-local and not executable; NOBITS
// sections get space unless they are thread-local. Other section types such as symbol, string and
// relocation tables never reach the image.
bool placeable(const SectionInfo& section) {
  if (section.type == SHT_PROGBITS && (section.flags & SHF_ALLOC) != 0) {
    return !((section.flags & SHF_TLS) != 0 && (section.flags & SHF_EXECINSTR) == 0);
  }
  return section.type == SHT_NOBITS && (section.flags & SHF_TLS) == 0;
}

struct SectionRef {
  std::size_t object;
  std::size_t section;
};

// Placed sections by (object, section).
class Placement {
 public:
  // Each section of each file starts at -1, meaning not placed; add records the position in
  // sections_, so find is a direct index and sections_ keeps the placement order, which is also
  // image order.
  explicit Placement(const std::vector<ElfFile>& files) {
    index_.resize(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) index_[i].assign(files[i].sections().size(), -1);
  }
  void add(const PlacedSection& placed) {
    index_[placed.object][placed.section] = static_cast<std::ptrdiff_t>(sections_.size());
    sections_.push_back(placed);
  }
  const PlacedSection* find(std::size_t object, std::size_t section) const {
    if (object >= index_.size() || section >= index_[object].size() || index_[object][section] < 0) return nullptr;
    return &sections_[static_cast<std::size_t>(index_[object][section])];
  }
  // Same lookup as find, but a section with no placement becomes a link error. Reachability can
  // discard a section, or placeable can reject it, and a relocation may still point there.
  ElfResult<const PlacedSection*> placement(std::size_t object, std::size_t section) const {
    if (const PlacedSection* p = find(object, section)) return p;
    return fail("symbol refers to discarded section");
  }
  const std::vector<PlacedSection>& sections() const { return sections_; }

 private:
  std::vector<std::vector<std::ptrdiff_t>> index_;
  std::vector<PlacedSection> sections_;
};

// Needs a power-of-two alignment, which the caller checks, and returns nullopt if rounding would
// pass the 64-bit maximum. Example: value 0x1003 with alignment 8 gives (0x100A) & ~7 = 0x1008.
std::optional<std::uint64_t> align_up(std::uint64_t value, std::uint64_t alignment) {
  if (value > std::numeric_limits<std::uint64_t>::max() - (alignment - 1)) return std::nullopt;
  return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

ElfResult<LinkedImage> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
  IPU_DEBUG(kTarget, "linking tile image", {"objects", objects.size()},
            {"relocation_base", log::display(support::hex0x(options.relocation_base))},
            {"regions", log::display(region_list(options.regions))}, {"entry", options.entry});

  // Parse.
  std::vector<ElfFile> files;
  files.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto file = ElfFile::parse(bytes);
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }

  // Global definitions.
  std::unordered_map<std::string_view, SectionRef> globals;
  // Weak binding is not excluded, so two weak definitions of one name also fail as duplicates.
  // Only the first object and section of each name is recorded.
  for (std::size_t o = 0; o < files.size(); ++o) {
    const auto& symbols = files[o].symbols();
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      const SymbolInfo& symbol = symbols[i];
      if (!symbol.name || symbol.binding == STB_LOCAL || symbol.place != SymbolPlace::Section ||
          !detail::is_definition(symbol)) {
        continue;
      }
      if (!globals.emplace(*symbol.name, SectionRef{o, symbol.section}).second) {
        return fail(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }

  // Roots.
  std::vector<SectionRef> stack;
  // The entry and every retained name must be a global section definition. A name known only as
  // absolute, or only through options.symbols, fails here.
  auto add_root = [&](const std::string& name) -> ElfResult<void> {
    auto it = globals.find(name);
    if (it == globals.end()) return fail(fmt::format("missing retained symbol {}", name));
    stack.push_back(it->second);
    return {};
  };
  if (auto r = add_root(options.entry); !r) return std::unexpected(r.error());
  for (const auto& name : options.retained_symbols) {
    if (auto r = add_root(name); !r) return std::unexpected(r.error());
  }

  // Reachability.
  std::vector<std::vector<bool>> retained(files.size());
  for (std::size_t o = 0; o < files.size(); ++o) retained[o].assign(files[o].sections().size(), false);
  std::size_t retained_count = 0;
  // Depth-first worklist. A relocation whose symbol sits in a section pulls in that section of the
  // same object; any other named symbol is looked up in globals. Names not found there add nothing
  // now and fail only if the relocation is later applied.
  while (!stack.empty()) {
    SectionRef ref = stack.back();
    stack.pop_back();
    const ElfFile& file = files[ref.object];
    if (ref.section == 0 || ref.section >= file.sections().size()) {
      return std::unexpected(ElfError::object(fmt::format("invalid section index {}", ref.section)));
    }
    // Sections can be pushed many times through different relocations; the mark makes each one be
    // scanned once.
    if (retained[ref.object][ref.section]) continue;
    retained[ref.object][ref.section] = true;
    ++retained_count;
    const auto& symbols = file.symbols();
    for (const detail::RelocationInfo& r : file.relocations(ref.section)) {
      if (r.symbol == 0) continue;
      if (r.symbol >= symbols.size()) {
        return std::unexpected(ElfError::object(fmt::format("invalid symbol index {}", r.symbol)));
      }
      const SymbolInfo& symbol = symbols[r.symbol];
      if (symbol.place == SymbolPlace::Section) {
        stack.push_back({ref.object, symbol.section});
        continue;
      }
      if (!symbol.name) {
        return std::unexpected(ElfError::object(fmt::format("invalid name of symbol {}", r.symbol)));
      }
      if (auto it = globals.find(*symbol.name); it != globals.end()) stack.push_back(it->second);
    }
  }
  IPU_DEBUG(kTarget, "retained reachable sections", {"sections", retained_count});

  // Regions.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions = options.regions;
  // With no regions given, a single region from relocation_base up to 0xffffffff is used. Sorting
  // orders regions by start, then by end.
  if (regions.empty()) regions.emplace_back(options.relocation_base, 0xffffffffu);
  for (const auto& [start, end] : regions) {
    if (start >= end) return fail("invalid executable region");
  }
  std::sort(regions.begin(), regions.end());

  // Placement.
  Placement placement(files);
  // region is where the previous section went and current is the first free address after it.
  // image_length grows by alignment gaps within a region but not by jumps between regions, so
  // regions are packed back to back in the image.
  std::size_t region = 0;
  std::uint64_t current = regions[0].first;
  std::uint64_t image_length = 0;
  for (std::size_t o = 0; o < files.size(); ++o) {
    const auto& sections = files[o].sections();
    for (std::size_t s = 1; s < sections.size(); ++s) {
      const SectionInfo& section = sections[s];
      if (!retained[o][s] || !placeable(section)) continue;
      const std::uint64_t alignment = section.alignment == 0 ? 1 : section.alignment;
      if ((alignment & (alignment - 1)) != 0) return fail("non-power-of-two section alignment");
      const std::uint64_t size = section.size;
      // Example with regions (0x100,0x110) and (0x200,0x300): a 0x10-byte section takes 0x100 at
      // image offset 0, leaving current at 0x110. An 8-byte section then finds 0x118 > 0x110 and
      // moves on to 0x200 at image offset 0x10, with no gap added.
      auto start = align_up(std::max<std::uint64_t>(regions[region].first, current), alignment);
      if (!start || *start > kU32Max) return fail("aligned address overflow");
      // Start and size are both at most 2^32-1 here, so start + size in the loop below cannot
      // overflow 64 bits.
      if (size > kU32Max) return fail("section size exceeds address space");
      std::size_t used = region;
      // A region's end is exclusive, so a section that ends exactly at it still fits. The search
      // only moves forward, so space left in an earlier region is never reused by a later section.
      while (*start + size > kU32Max || *start + size > regions[used].second) {
        if (++used == regions.size()) {
          std::uint64_t total = 0;
          for (const auto& [begin, end] : regions) total += end - begin;
          return fail(fmt::format(
              "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
              "image bytes already placed)",
              section.name.value_or("?"), size, alignment, region_list(regions), total, image_length));
        }
        // A later region never starts below what is already placed, so
        // overlapping regions cannot place two sections on the same bytes.
        start = align_up(std::max<std::uint64_t>(regions[used].first, current), alignment);
        if (!start || *start > kU32Max) return fail("aligned address overflow");
      }
      if (used == region) {
        std::uint64_t gap = *start - current;
        if (image_length > std::numeric_limits<std::uint64_t>::max() - gap) return fail("image size overflow");
        image_length += gap;
      }
      // The fields are object, section, image offset, size and address. The start already passed
      // the 32-bit check, so the narrowing keeps its value.
      placement.add({o, s, image_length, size, static_cast<std::uint32_t>(*start)});
      if (image_length > std::numeric_limits<std::uint64_t>::max() - size) return fail("image size overflow");
      image_length += size;
      current = *start + size;
      region = used;
    }
  }

  // Image.
  LinkedImage image;
  // A length above max_size and a failed allocation are both reported as ENOMEM I/O errors. The
  // zero fill leaves NOBITS sections and alignment gaps as zero bytes.
  try {
    if (image_length > image.bytes.max_size()) throw std::length_error("image");
    image.bytes.assign(static_cast<std::size_t>(image_length), 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ElfError::io(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(ElfError::io(ENOMEM));
  }
  for (const PlacedSection& placed : placement.sections()) {
    const SectionInfo& section = files[placed.object].sections()[placed.section];
    if (section.type == SHT_NOBITS) continue;
    auto data = files[placed.object].section_data(placed.section);
    if (!data) return std::unexpected(data.error());
    // Placement reserved exactly the header size (the uncompressed size for compressed sections),
    // so any other data length is rejected rather than copied.
    if (data->size() != placed.size) return fail("section data size mismatch");
    if (!data->empty()) std::memcpy(image.bytes.data() + placed.image_offset, data->data(), data->size());
  }

  // Symbol table.
  for (std::size_t o = 0; o < files.size(); ++o) {
    const auto& symbols = files[o].symbols();
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      const SymbolInfo& symbol = symbols[i];
      if (!symbol.name || symbol.name->empty()) continue;
      std::uint64_t address = 0;
      if (symbol.place == SymbolPlace::Absolute) {
        if (symbol.binding == STB_LOCAL) continue;
        if (symbol.value > kU32Max) return fail("absolute symbol value overflow");
        address = symbol.value;
      } else if (detail::is_definition(symbol)) {
        if (symbol.place != SymbolPlace::Section) continue;
        const PlacedSection* placed = placement.find(o, symbol.section);
        // Definitions in discarded or unplaceable sections are left out without error.
        if (placed == nullptr) continue;
        if (symbol.value > kU32Max - placed->address) return fail("symbol address overflow");
        address = placed->address + symbol.value;
      } else {
        continue;
      }
      if (!image.symbols.emplace(std::string(*symbol.name), static_cast<std::uint32_t>(address)).second) {
        return fail(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }
  // Caller-supplied values are applied after the duplicate check, so they replace linked
  // definitions or add new names without a conflict.
  for (const auto& [name, value] : options.symbols) image.symbols.insert_or_assign(name, value);
  IPU_DEBUG(kTarget, "resolved linked symbols", {"symbols", log::display(symbol_map_text(image.symbols))});

  // Relocation.
  for (const PlacedSection& placed : placement.sections()) {
    const ElfFile& file = files[placed.object];
    const auto& symbols = file.symbols();
    // A field must lie inside its own section.
    std::span<std::uint8_t> limit =
        std::span(image.bytes).first(static_cast<std::size_t>(placed.image_offset + placed.size));
    for (const detail::RelocationInfo& r : file.relocations(placed.section)) {
      if (r.symbol == 0) return fail("unsupported relocation target Absolute");
      if (r.symbol >= symbols.size()) {
        return std::unexpected(ElfError::object(fmt::format("invalid symbol index {}", r.symbol)));
      }
      const SymbolInfo& symbol = symbols[r.symbol];
      std::uint64_t target = 0;
      // Undefined symbols resolve by name through the final table, so options.symbols can satisfy
      // them. Absolute symbols use their raw value. Section symbols use the placement in the same
      // object. Common and other places fail.
      switch (symbol.place) {
        case SymbolPlace::Undefined: {
          if (!symbol.name) {
            return std::unexpected(ElfError::object(fmt::format("invalid name of symbol {}", r.symbol)));
          }
          auto it = image.symbols.find(*symbol.name);
          if (it == image.symbols.end()) return fail(fmt::format("undefined symbol {}", *symbol.name));
          target = it->second;
          break;
        }
        case SymbolPlace::Absolute:
          target = symbol.value;
          break;
        case SymbolPlace::Section: {
          auto section = placement.placement(placed.object, symbol.section);
          if (!section) return std::unexpected(section.error());
          target = (*section)->address + symbol.value;
          if (target < symbol.value) return fail("relocation value overflow");
          break;
        }
        default:
          return fail("relocation symbol has no section");
      }
      // The sum is done in signed 64 bits so that negative addends work. Overflow and negative
      // results are rejected, so apply_relocation only receives a non-negative value.
      std::int64_t value = 0;
      if (target > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          __builtin_add_overflow(static_cast<std::int64_t>(target), r.addend, &value)) {
        return fail("relocation value overflow");
      }
      if (value < 0) return fail("negative relocation value");
      std::uint64_t position = 0;
      // position indexes the whole image, since limit starts at image byte 0.
      if (__builtin_add_overflow(placed.image_offset, r.offset, &position)) return fail("relocation offset overflow");
      auto applied = apply_relocation(limit, position, r.type, static_cast<std::uint64_t>(value),
                                      options.relocation_base);
      if (!applied) return std::unexpected(applied.error());
    }
  }

  // Entry.
  auto entry = image.symbols.find(options.entry);
  if (entry == image.symbols.end()) return fail(fmt::format("missing entry symbol {}", options.entry));
  image.entry = entry->second;
  image.base = options.relocation_base;

  // Merged section list.
  for (const PlacedSection& placed : placement.sections()) {
    if (!image.sections.empty()) {
      ImageSection& last = image.sections.back();
      if (std::uint64_t{last.address} + last.size == placed.address && last.image_offset + last.size == placed.image_offset) {
        last.size += placed.size;
        continue;
      }
    }
    image.sections.push_back({placed.image_offset, placed.size, placed.address});
  }

  IPU_DEBUG(kTarget, "tile image linked", {"bytes", image.bytes.size()}, {"symbols", image.symbols.size()},
            {"entry", log::display(support::hex0x(image.entry))});
  return image;
}

}  // namespace ipu::elf
