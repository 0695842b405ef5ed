// Reading tile ELF executables and assembling an application from them.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "elf_writer.hpp"
#include "ipu/package/elf_directory.hpp"
#include "ipu/support/file_handle.hpp"
#include "ipu/support/io.hpp"
#include "package_fixtures.hpp"
#include "temp_dir.hpp"

namespace ipu::package {
namespace {

using test::ElfSegment;
using test::ElfProgram;
using test::pattern_bytes;

// Runs the same three-segment program through all four pairings of 32 or 64 bits with little or
// big byte order, so the reader must give one identical result whichever header layout and byte
// order it decodes.
TEST(ReadElfExecutable, EveryClassAndByteOrder) {
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "64-bit " << is64 << " big-endian " << big);
      // The first segment holds 40 file bytes but reserves 0x80 of memory, the note segment is not
      // of the load type, and the last segment has no file bytes at all and only 0x100 bytes of
      // memory.
      ElfProgram program{is64, big, test::ELF_MACHINE_COLOSSUS, 0x4c020,
                   {ElfSegment{0x4c010, pattern_bytes(40), 0x80},
                    ElfSegment{0x10, {1, 2, 3}, 0, test::ELF_PT_NOTE},
                    ElfSegment{0x50000, {}, 0x100}}};
      Bytes file = test::write_elf(program);
      auto exe = read_elf_executable(file);
      ASSERT_TRUE(exe) << exe.error().message();
      EXPECT_EQ(exe->entry, 0x4c020u);
      ASSERT_EQ(exe->load_segments.size(), 2u);  // the note is not loadable
      EXPECT_EQ(exe->load_segments[0].address, 0x4c010u);
      EXPECT_EQ(exe->load_segments[0].memory_size, 0x80u);
      // The segment's bytes are copied into a Bytes vector so they can be compared with the
      // pattern directly.
      EXPECT_EQ(Bytes(exe->load_segments[0].bytes.begin(), exe->load_segments[0].bytes.end()), pattern_bytes(40));
      EXPECT_EQ(exe->load_segments[1].address, 0x50000u);
      EXPECT_EQ(exe->load_segments[1].memory_size, 0x100u);
      // A segment with a memory size but no file bytes is still loadable; the reader keeps it with
      // an empty byte range instead of dropping it.
      EXPECT_TRUE(exe->load_segments[1].bytes.empty());
    }
  }
}

TEST(ReadElfExecutable, Failures) {
  // Sixty-four bytes of 'x' carry no ELF identification; only a non-empty message is required
  // here, not its wording.
  auto not_elf = read_elf_executable(Bytes(64, 'x'));
  ASSERT_FALSE(not_elf);
  EXPECT_FALSE(not_elf.error().message().empty());

  Bytes truncated = test::write_elf(ElfProgram{false, false, 0xf8, 0x4c010, {ElfSegment{0x4c010, pattern_bytes(8)}}});
  // The 52-byte ELF32 header puts the one program header at 0x34, so a 60-byte (0x3c) file ends
  // inside that table, and the message gives both numbers in hex.
  truncated.resize(60);  // program header cut in half
  auto cut = read_elf_executable(truncated);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "program header table of 1 entries at 0x34 exceeds the file size 0x3c");

  // The segment claims its 16 bytes at file offset 0x1000, while the written file is 52 header
  // bytes plus 32 for the program header plus 16 data bytes, 0x64 in all; the message gives the
  // range as offset+length.
  ElfSegment outside{0x4c010, pattern_bytes(16)};
  outside.offset_override = 0x1000;
  auto beyond = read_elf_executable(test::write_elf(ElfProgram{false, false, 0xf8, 0x4c010, {outside}}));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "program header 0 file range 0x1000+0x10 exceeds the file size 0x64");
}

// Program header entries of another size than the class's would be read at
// the wrong places; such a file is refused, not read wrongly.
TEST(ReadElfExecutable, ProgramHeaderEntriesMustHaveTheirClassSize) {
  for (bool is64 : {false, true}) {
    Bytes file = test::write_elf(ElfProgram{is64, false, 0xf8, 0x4c010,
                                            {ElfSegment{0x4c010, pattern_bytes(8)}, ElfSegment{0x4d000, pattern_bytes(8)}}});
    // These are the ELF standard offsets of the program header entry size field in the 32- and
    // 64-bit file headers; the file is little-endian and the sizes are below 256, so the byte at
    // this offset holds the whole value.
    const std::size_t at = is64 ? 54 : 42;
    const unsigned standard = is64 ? 56 : 32;
    ASSERT_EQ(file[at], standard);
    // The untouched file must yield both segments, so the failures below come from the changed
    // entry size alone.
    ASSERT_EQ(read_elf_executable(file)->load_segments.size(), 2u);
    // One size smaller and one larger than the class's standard size are both refused, with a
    // message naming the size found, the required size and the class.
    for (unsigned size : {standard - 8, standard + 16}) {
      file[at] = static_cast<std::uint8_t>(size);
      auto r = read_elf_executable(file);
      ASSERT_FALSE(r) << size;
      EXPECT_EQ(r.error().message(), fmt::format("program header entry size {} is not the {} bytes of ELF{}", size,
                                                 standard, is64 ? 64 : 32));
    }
  }
}

// Only segments that start at or above 0x4c010 and carry file bytes are kept, and 64-bit addresses
// are cut to 32 bits, so the entry 0x1'0004'c010 also becomes 0x4c010.
TEST(ElfDirectoryAssembler, KeepsFileBackedSegmentsFromTheLoaderAddressUp) {
  ElfDirectoryAssembler assembler;
  Bytes code = pattern_bytes(64, 1);
  ElfProgram program{true, false, 0xf8, 0x1'0004'c010,
               {ElfSegment{0x4c000, pattern_bytes(16, 2)},          // the bootloader's place: dropped
                ElfSegment{0x4c00c, pattern_bytes(8, 3)},           // starts below 0x4c010: dropped
                ElfSegment{0x4c010, code, 0x100, test::ELF_PT_LOAD, 5},
                ElfSegment{0x60000, {}, 0x400},                     // zero fill only: dropped
                ElfSegment{0x1'0007'0000, {9, 9, 9, 9}, 0x10}}};   // address cut to 32 bits
  ASSERT_TRUE(assembler.add_tile(0, test::write_elf(program)));
  // Tile 1's only segment lies at 0x1000, below 0x4c010, so the tile ends up with no segments.
  ASSERT_TRUE(assembler.add_tile(1, test::write_elf(ElfProgram{false, false, 0xf8, 0x4c010, {ElfSegment{0x1000, {1}}}})));
  // finish takes the assembler as an rvalue; its argument 3 comes back as the external sync count
  // of the single "elf-directory" entry point.
  Application app = std::move(assembler).finish(3);

  ASSERT_EQ(app.tiles.size(), 2u);
  const TileImage& t0 = app.tiles[0];
  EXPECT_EQ(t0.physical_tile, 0u);
  EXPECT_EQ(t0.entry, 0x4c010u);
  ASSERT_EQ(t0.segments.size(), 2u);
  // Segment fields run address, memory size, blob, blob offset, file size, flags: the code segment
  // keeps its 0x100 memory size but stores only 64 file bytes, taken from blob 0 at offset 0.
  EXPECT_EQ(t0.segments[0], (Segment{0x4c010, 0x100, 0, 0, 64, 7}));
  // The segment given at 0x1'0007'0000 lands at 0x70000 and has its own blob 1, holding 4 bytes.
  EXPECT_EQ(t0.segments[1], (Segment{0x70000, 0x10, 1, 0, 4, 7}));
  EXPECT_EQ(app.blobs[0].data, code);
  // A tile whose segments are all dropped is still there.
  EXPECT_EQ(app.tiles[1], (TileImage{1, 0x4c010, 0, 0, {}}));
  EXPECT_EQ(app.entry_points, (std::vector<EntryPoint>{{"elf-directory", 0, 3}}));
  EXPECT_EQ(app.compiler, "0.1.0");
  EXPECT_TRUE(app.validate());
}

// Four tiles alternate byte order; each holds the same code twice, plus data that alternates
// between two seeds. Blobs are matched by content, so only 3 exist, numbered by first appearance:
// code is 0, tile 0's data is 1 and tile 1's data is 2.
TEST(ElfDirectoryAssembler, EqualContentsShareBlobsAcrossTilesAndSegments) {
  ElfDirectoryAssembler assembler;
  Bytes code = pattern_bytes(4096, 1);
  for (std::uint32_t t = 0; t < 4; ++t) {
    Bytes data = pattern_bytes(32, 100 + t % 2);
    ASSERT_TRUE(assembler.add_tile(t, test::write_elf(ElfProgram{false, t % 2 == 1, 0xf8, 0x4c010,
                                                              {ElfSegment{0x4c010, code},
                                                               ElfSegment{0x50000, data},
                                                               ElfSegment{0x51000, code}}})));
  }
  Application app = std::move(assembler).finish(1);
  ASSERT_EQ(app.blobs.size(), 3u);
  for (const TileImage& tile : app.tiles) {
    EXPECT_EQ(tile.segments[0].blob, 0u);
    // Even tiles use blob 1 and odd tiles use blob 2, whatever their byte order.
    EXPECT_EQ(tile.segments[1].blob, 1u + tile.physical_tile % 2);
    EXPECT_EQ(tile.segments[2].blob, 0u);
  }
  EXPECT_EQ(app.blob_index.size(), 3u);
}

TEST(AssembleElfDirectory, ReadsEveryTileFile) {
  test::TempDir dir;
  // The helper writes one file per tile, named t_<tile>.elf as the symlink below shows; each entry
  // is 0x4c010 plus the tile number and each one-byte segment differs, which gives 3 blobs.
  ASSERT_TRUE(test::write_elf_directory(dir.path(), 3, [](std::uint32_t t) {
    return ElfProgram{false, false, 0xf8, 0x4c010 + t, {ElfSegment{0x4c010, {static_cast<std::uint8_t>(t)}}}};
  }));
  auto app = assemble_elf_directory(dir.path(), 3, 1);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->tiles.size(), 3u);
  EXPECT_EQ(app->tiles[2].entry, 0x4c012u);
  EXPECT_EQ(app->blobs.size(), 3u);

  // Asking for a fourth tile, whose file does not exist, fails with the operating system's error
  // text for a missing file.
  auto missing = assemble_elf_directory(dir.path(), 4, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A tile file that is not a regular file is read up to a bound, never
  // without end.
  std::filesystem::create_symlink("/dev/zero", dir / "t_3.elf");
  // /dev/zero never reaches end of file, so the read stops at a size bound and reports the
  // system's file-too-large error.
  auto endless = assemble_elf_directory(dir.path(), 4, 1);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "File too large (os error 27)");
}

// Large new contents are read from the tile files, which the application
// keeps mapped: the package is the one made from copies, even after the
// files are gone from the directory.
TEST(AssembleElfDirectory, LargeContentsReadFromTheFilesWriteTheSamePackage) {
  test::TempDir dir;
  // Four bytes above kLentBlobBytes, so tiles 0, 1, 2 and 4 bring data larger than that bound.
  const std::size_t large = ElfDirectoryAssembler::kLentBlobBytes + 4;
  // Tiles 0, 1 and 4 bring large new data, tile 2 repeats tile 0's, tile 3
  // has small data only; all share their code.
  auto program = [&](std::uint32_t t) {
    // Tile 2 takes seed 0, so its data equals tile 0's; the blobs are the code followed by the
    // data of tiles 0, 1, 3 and 4, five in all.
    const std::uint32_t seed = t == 2 ? 0 : t;
    std::vector<ElfSegment> segments{ElfSegment{0x4c010, pattern_bytes(600, 7)}};
    segments.push_back(ElfSegment{0x60000, pattern_bytes(t == 3 ? 64 : large, 100 + seed)});
    return ElfProgram{false, false, 0xf8, 0x4c010, segments};
  };
  ASSERT_TRUE(test::write_elf_directory(dir.path(), 5, program));
  auto mapped = assemble_elf_directory(dir.path(), 5, 1);
  ASSERT_TRUE(mapped) << mapped.error().message();
  ElfDirectoryAssembler copying;
  for (std::uint32_t t = 0; t < 5; ++t) ASSERT_TRUE(copying.add_tile(t, test::write_elf(program(t))));
  const Application copied = std::move(copying).finish(1);

  ASSERT_EQ(mapped->blobs.size(), 5u);
  EXPECT_EQ(mapped->tiles[2].segments[1].blob, mapped->tiles[0].segments[1].blob);
  std::size_t lent = 0;
  for (std::size_t i = 0; i < mapped->blobs.size(); ++i) {
    // A blob with empty data keeps its bytes outside the vector, here in a mapped tile file, yet
    // blob_size must still equal the copied build's size for every index.
    lent += mapped->blobs[i].data.empty() ? 1 : 0;
    EXPECT_EQ(mapped->blob_size(i), copied.blob_size(i));
  }
  EXPECT_EQ(lent, 1u);  // tile 1 follows a tile with large new data; tile 4 does not

  // Removing the directory after assembly shows that the mapped application no longer needs the
  // files' names; the directory is recreated only to hold the two packages.
  std::filesystem::remove_all(dir.path());
  const auto from_files = dir / "mapped.ipupkg", from_copies = dir / "copied.ipupkg";
  std::filesystem::create_directories(dir.path());
  // write_releasing consumes the mapped application, and the two packages must come out equal byte
  // for byte.
  ASSERT_TRUE(std::move(*mapped).write_releasing(*support::FileHandle::create(from_files)));
  ASSERT_TRUE(copied.write(*support::FileHandle::create(from_copies)));
  EXPECT_EQ(support::read_file(from_files).value(), support::read_file(from_copies).value());
}

}  // namespace
}  // namespace ipu::package
