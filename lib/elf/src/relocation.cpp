/*
 * Patches a relocated value into an image of bytes, at a byte position, according to a numeric
 * Colossus relocation type. `apply_relocation` chooses a case per type. Most cases check alignment
 * and range, then either write a little-endian field of 1, 2, 4 or 8 bytes through `store`, or
 * rewrite selected bits of a 32-bit word through `merge`. A position that does not fit in the
 * image gives "relocation outside section". A value that fails a check gives "unrepresentable",
 * whose message shows either the raw value or the scaled value that overflowed.
 */
#include <cstring>

#include <fmt/format.h>

#include "ipu/elf/link.hpp"

namespace ipu::elf {

namespace {

ElfError outside() { return ElfError::link("relocation outside section"); }

ElfError unrepresentable(std::uint32_t type, std::uint64_t shown) {
  return ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown));
}

// Comparing `position` first and then subtracting avoids overflow in `position + width`. For
// example, length 8, position 6 and width 4 fail, because 4 > 2.
bool inside(std::size_t length, std::uint64_t position, std::uint64_t width) {
  return position <= length && width <= length - position;
}

template <typename T>
ElfResult<void> store(std::span<std::uint8_t> image, std::uint64_t position, T value) {
  if (!inside(image.size(), position, sizeof(T))) return std::unexpected(outside());
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Bytes are written least significant first. Widening to 64 bits first lets the shift serve
    // every `T` up to 8 bytes.
    image[position + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
  return {};
}

// Replaces the bits of `mask` in the word at `position` with `bits`.
ElfResult<void> merge(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t mask, std::uint32_t bits) {
  // Reading first makes an out-of-range position fail before anything is written. Bits outside
  // `mask` keep their old value.
  auto old = read_u32(image, position);
  if (!old) return std::unexpected(old.error());
  return write(image, position, (*old & ~mask) | (bits & mask));
}

// V / divisor into a 16-bit field (types 14, 15, 16).
ElfResult<void> scaled16(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t type, std::uint64_t v,
                         std::uint64_t divisor) {
  // With divisor 8, v = 0x40 stores 8. v = 0x80000 gives 0x10000, which fails and reports the
  // quotient.
  if (v % divisor != 0) return std::unexpected(unrepresentable(type, v));
  std::uint64_t q = v / divisor;
  if (q > 0xffff) return std::unexpected(unrepresentable(type, q));
  return store(image, position, static_cast<std::uint16_t>(q));
}

// V / 4 into the low `bits` bits of a word (types 7, 8).
ElfResult<void> word_index(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t type,
                           std::uint64_t v, unsigned bits) {
  if (v % 4 != 0) return std::unexpected(unrepresentable(type, v));
  std::uint64_t q = v / 4;
  // With 18 bits the word count must be below 0x40000. For example, v = 0x1000 gives 0x400 in the
  // low 18 bits.
  if (q >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(type, q));
  return merge(image, position, (std::uint32_t{1} << bits) - 1, static_cast<std::uint32_t>(q));
}

// V into the low `bits` bits of a word (types 3, 17).
ElfResult<void> low_bits(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t type,
                         std::uint64_t v, unsigned bits) {
  // For 20 bits, v must be below 0x100000.
  if (v >= (std::uint64_t{1} << bits)) return std::unexpected(unrepresentable(type, v));
  return merge(image, position, (std::uint32_t{1} << bits) - 1, static_cast<std::uint32_t>(v));
}

}  // namespace

ElfResult<void> write(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t value) {
  return store(image, position, value);
}

ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::uint64_t position) {
  if (!inside(image.size(), position, 4)) return std::unexpected(outside());
  const std::uint8_t* p = image.data() + position;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

ElfResult<void> apply_relocation(std::span<std::uint8_t> image, std::uint64_t position, std::uint32_t type,
                                 std::uint64_t v, std::uint32_t base) {
  switch (type) {
    case 0:
      return {};
    case 1:
      // An out-of-image position reports the value message as well.
      if (v > 0xff || position >= image.size()) return std::unexpected(unrepresentable(type, v));
      image[position] = static_cast<std::uint8_t>(v);
      return {};
    case 2:
      if (v > 0xffff) return std::unexpected(unrepresentable(type, v));
      return store(image, position, static_cast<std::uint16_t>(v));
    case 3:
      return low_bits(image, position, type, v, 20);
    case 4:
      if (v > 0xffffffffu) return std::unexpected(unrepresentable(type, v));
      return store(image, position, static_cast<std::uint32_t>(v));
    case 5:
      // All 8 bytes of `v` are written, with no range check.
      return store(image, position, v);
    case 6: {
      // The field holds the word distance from `base`. For example, base 0x1000 and v 0x1010 give
      // d = 0x10, which is stored as 4.
      if (v < base) return std::unexpected(unrepresentable(type, v));
      std::uint64_t d = v - base;
      if (d % 4 != 0) return std::unexpected(unrepresentable(type, d));
      if (d / 4 > 0xffff) return std::unexpected(unrepresentable(type, d / 4));
      return store(image, position, static_cast<std::uint16_t>(d / 4));
    }
    case 7:
      return word_index(image, position, type, v, 18);
    case 8:
      return word_index(image, position, type, v, 19);
    case 9: {
      if (v % 4 != 0 || v < base) return std::unexpected(unrepresentable(type, v));
      std::uint64_t w = (v - base) / 4;
      // Limiting the byte distance to 0x3ffff keeps `w` within 16 bits.
      if (v - base > 0x3ffff) return std::unexpected(unrepresentable(type, w));
      // The low 12 bits of `w` go to bits 0-11 and the next 4 bits to bits 16-19. For example, w =
      // 0x1234 gives 0x10234, and the mask keeps the word's bits 12-15 and 20-31.
      std::uint32_t bits = static_cast<std::uint32_t>((w & 0xfff) | ((w >> 12) & 0xf) << 16);
      return merge(image, position, 0x000f0fffu, bits);
    }
    case 14:
      return scaled16(image, position, type, v, 8);
    case 15:
      return scaled16(image, position, type, v, 16);
    case 16:
      return scaled16(image, position, type, v, 32);
    case 17:
      return low_bits(image, position, type, v, 21);
    default:
      // Types 10 to 13, and every type above 17, end here.
      return std::unexpected(ElfError::link(fmt::format("unknown Colossus relocation {}", type)));
  }
}

}  // namespace ipu::elf
