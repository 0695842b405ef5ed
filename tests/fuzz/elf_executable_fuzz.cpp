// Per-tile ELF executables as package-elf-directory reads them: the reader
// of one file, then the assembler over two tiles, the second a fixed valid
// executable.

#include "elf_writer.hpp"
#include "fuzz_support.hpp"
#include "ipu/package/elf_directory.hpp"

namespace {

using ipu::test::ElfProgram;
using ipu::test::ElfSegment;

// A fixed executable with two load segments. It serves both as a seed and as tile 0 in every
// assembly below.
ipu::fuzz::Bytes valid_executable() {
  return ipu::test::write_elf(
      ElfProgram{false, false, ipu::test::ELF_MACHINE_COLOSSUS, 0x4c010,
                 {ElfSegment{0x4c010, ipu::fuzz::Bytes(32, 0xab)}, ElfSegment{0x4c100, ipu::fuzz::Bytes(16, 1), 64}}});
}

ipu::fuzz::Seeds seeds() {
  // Seed variants change the header flags and add a note segment beside a load segment.
  ElfProgram big_endian{true, true, ipu::test::ELF_MACHINE_COLOSSUS, 0x4c010,
                        {ElfSegment{0x4c010, ipu::fuzz::Bytes(8, 2)}}};
  ElfProgram with_note{false, false, ipu::test::ELF_MACHINE_COLOSSUS, 0x4c010,
                       {ElfSegment{0x4c010, ipu::fuzz::Bytes(8, 3)},
                        ElfSegment{0, ipu::fuzz::Bytes(12, 4), 0, ipu::test::ELF_PT_NOTE}}};
  return {{"two-loads", valid_executable()},
          {"elf64-big-endian", ipu::test::write_elf(big_endian)},
          {"note", ipu::test::write_elf(with_note)}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

// The fuzzed bytes first go through the single-file reader on their own, whatever the result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  (void)ipu::package::read_elf_executable(file);
  // Built once and reused across all inputs.
  static const ipu::fuzz::Bytes valid = valid_executable();
  ipu::package::ElfDirectoryAssembler assembler;
  // Tile 0 always gets the fixed executable, so any failure beyond this point comes from the
  // fuzzed file as tile 1.
  if (!assembler.add_tile(0, valid)) return 0;
  // If the assembler rejects the fuzzed file, the run ends before `finish`.
  if (!assembler.add_tile(1, file)) return 0;
  ipu::package::Application app = std::move(assembler).finish(1);
  (void)app.validate();
  return 0;
}
