// Writes a directory of per-tile ELF executables "t_{tile}.elf" shaped like
// a linked tile program: the bootloader's 16 bytes at the start of tile
// memory, code from 0x4c010 shared by every tile, a little initialised data
// of each tile's own and a zero-filled area.
//
//   make-elf-directory DIR [--tiles N] [--code-bytes N] [--data-bytes N]
//
// DIR is created when missing.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "elf_writer.hpp"

namespace {

// Instruction-like words: a few opcodes with varying operands.
std::vector<std::uint8_t> code_bytes(std::size_t size) {
  // The vector is zero-filled, so when size is not a multiple of 4 the last one to three bytes
  // stay zero.
  std::vector<std::uint8_t> out(size);
  // A 32-bit xorshift generator with a fixed seed, so every run and every tile gets exactly the
  // same code bytes.
  std::uint32_t x = 0x2545f491;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top byte is the low 5 bits of x, giving 32 possible opcodes. Bit 8 picks an 8-bit or a
    // 12-bit operand taken from x >> 8.
    std::uint32_t word = ((x & 0x1f) << 24) | ((x >> 8) & ((x & 0x100) ? 0xff : 0xfff));
    std::memcpy(out.data() + i, &word, 4);
  }
  return out;
}

std::vector<std::uint8_t> data_bytes(std::size_t size, std::uint32_t tile) {
  std::vector<std::uint8_t> out(size);
  // One 4-byte word is placed every 16 bytes and the bytes between stay zero. The loop stops once
  // fewer than 4 bytes remain.
  for (std::size_t k = 0; k + 4 <= size; k += 16) {
    // The value wraps modulo 2^32 and differs per tile and per offset; for example, tile 1 at k =
    // 16 gives 2654435761 + 16 = 2654435777.
    std::uint32_t v = tile * 2654435761u + static_cast<std::uint32_t>(k);
    std::memcpy(out.data() + k, &v, 4);
  }
  return out;
}

constexpr const char* kUsage =
    "usage: make-elf-directory DIR [--tiles N] [--code-bytes N] [--data-bytes N]\n"
    "Writes t_TILE.elf for tiles 0 to N-1 into DIR (created when missing).\n"
    "  --tiles N       number of tiles, 1 to 1472 [default: 1472]\n"
    "  --code-bytes N  bytes of code shared by every tile [default: 65536]\n"
    "  --data-bytes N  bytes of initialised data of each tile [default: 4096]\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "make-elf-directory: %s\n%s", message.c_str(), kUsage);
  // Argument errors exit with 2, while failures to create or write files exit with 1.
  return 2;
}

// A whole decimal or 0x-hexadecimal number no larger than `max`.
bool read_number(const char* text, unsigned long max, unsigned long& value) {
  // Requiring a leading digit rejects a sign or leading whitespace, which strtoul would otherwise
  // accept; "-1" would wrap to a huge value.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix: "0x" means hexadecimal, and any other leading 0 means
  // octal.
  value = std::strtoul(text, &end, 0);
  // errno catches overflow (ERANGE), and *end rejects any trailing text after the digits.
  return errno == 0 && *end == '\0' && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is searched for among all arguments first, so it wins over any argument error.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2) return usage_error("expected DIR");
  // DIR must be the first argument; an empty argument or one starting with '-' is refused so an
  // option is not taken for the folder.
  if (argv[1][0] == '-' || argv[1][0] == '\0') return usage_error("DIR must be a folder name");
  std::filesystem::path dir = argv[1];
  unsigned long tiles = 1472, code_size = 64 * 1024, data_size = 4 * 1024;
  // Options are read as name/value pairs; a repeated option overrides the earlier value.
  for (int i = 2; i < argc; i += 2) {
    std::string option = argv[i];
    unsigned long* target = option == "--tiles" ? &tiles
                            : option == "--code-bytes" ? &code_size
                            : option == "--data-bytes" ? &data_size
                                                       : nullptr;
    if (target == nullptr) return usage_error("unknown option '" + option + "'");
    if (i + 1 >= argc) return usage_error("a value is required for '" + option + "'");
    // Sizes stay within the tile memory window (0x4c000 to 0xe8000).
    const unsigned long max = target == &tiles ? 1472 : 0x9c000;
    // read_number accepts 0, so a tile count of zero is refused separately here.
    if (!read_number(argv[i + 1], max, *target) || (target == &tiles && tiles == 0)) {
      return usage_error("invalid value '" + std::string(argv[i + 1]) + "' for '" + option + "'");
    }
  }

  std::error_code ec;
  // The error_code overload reports failure instead of throwing, and a directory that already
  // exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "make-elf-directory: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  const auto code = code_bytes(code_size);
  // Code ends at 0x4c010 + code_size, and data starts at the next 256-byte boundary. With the
  // defaults, 0x4c010 + 0x10000 = 0x5c010, which rounds up to 0x5c100.
  const std::uint64_t data_address = (0x4c010 + code_size + 0xff) & ~0xffull;
  // The zero-filled area starts after the data, also rounded up to 256 bytes. With the defaults,
  // 0x5c100 + 0x1000 = 0x5d100, which is already aligned.
  const std::uint64_t bss_address = (data_address + data_size + 0xff) & ~0xffull;
  // The callback runs once per tile number. The code vector is captured by reference and shared,
  // while each tile's data is built fresh from its own number.
  bool ok = ipu::test::write_elf_directory(dir, static_cast<std::uint32_t>(tiles), [&](std::uint32_t t) {
    // The entry point is the start of the shared code. The values 5 and 6 match the standard ELF
    // segment flags for read+execute and read+write.
    return ipu::test::ElfProgram{false, false, ipu::test::ELF_MACHINE_COLOSSUS, 0x4c010,
                              {ipu::test::ElfSegment{0x4c000, std::vector<std::uint8_t>(16, 0)},
                               ipu::test::ElfSegment{0x4c010, code, 0, ipu::test::ELF_PT_LOAD, 5},
                               ipu::test::ElfSegment{data_address, data_bytes(data_size, t), 0,
                                                         ipu::test::ELF_PT_LOAD, 6},
                               ipu::test::ElfSegment{bss_address, {}, 0x2000, ipu::test::ELF_PT_LOAD, 6}}};
  });
  if (!ok) {
    std::fprintf(stderr, "make-elf-directory: cannot write %s\n", dir.c_str());
    return 1;
  }
  // Prints a one-line summary on success, after all files are written.
  std::printf("tiles=%lu codeBytes=%lu dataBytes=%lu directory=%s\n", tiles, code_size, data_size, dir.c_str());
  return 0;
}
