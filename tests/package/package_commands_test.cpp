// The package commands run as a user runs them: package-elf-directory,
// package-inspect, package-import-ipuimg and package-extract-tile.

#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "elf_writer.hpp"
#include "ipu/support/io.hpp"
#include "ipuimg_writer.hpp"
#include "package.capnp.h"
#include "package_fixtures.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace ipu::test {
namespace {

using package::Application;
using package::Segment;
using package::TileImage;
using Lines = std::vector<std::string>;

bool file_exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

// Checks exit status 1, the error text prefixed with "Error: " and ending in one newline, and the
// standard output lines written before the failure, which are none by default.
void expect_failure(const CliResult& r, const std::string& error, const Lines& lines = {}) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + error + "\n");
  EXPECT_EQ(result_lines(r.out), lines);
}

// A tile program as the linker leaves it: the bootloader's 16 bytes at the
// start of tile memory, shared code from 0x4c010, a little data and a
// zero-filled area.
ElfProgram tile_program(std::uint32_t tile, const Bytes& code, bool distinct_data) {
  Bytes data(64, 0);
  data[0] = distinct_data ? static_cast<std::uint8_t>(tile) : 0;
  return ElfProgram{false, false, ELF_MACHINE_COLOSSUS, 0x4c010,
                 {ElfSegment{0x4c000, Bytes(16, 0xbb)}, ElfSegment{0x4c010, code},
                  ElfSegment{0x4d000, data}, ElfSegment{0x4e000, {}, 0x1000}}};
}

class ElfDirectoryCommand : public ::testing::Test {
 protected:
  // Every test starts from 1472 tile files with the same code and all-zero data.
  void SetUp() override {
    std::filesystem::create_directory(elf_dir_);
    ASSERT_TRUE(write_elf_directory(elf_dir_, 1472, [&](std::uint32_t t) { return tile_program(t, code_, false); }));
  }
  // Extra arguments are appended after the output option.
  CliResult assemble(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"package-elf-directory", elf_dir_.string(), "--output", out_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_cli(args);
  }

  TempDir dir_;
  std::filesystem::path elf_dir_ = dir_ / "elf";
  std::filesystem::path out_ = dir_ / "app.ipupkg";
  Bytes code_ = pattern_bytes(1024, 11);
};

// All 1472 tiles share the code blob and the zero data blob, so there are 2 blobs.
// uncompressedBytes 1088 is 1024 + 64, with each unique blob counted once, and externalSyncs is 1
// when the option is not given.
TEST_F(ElfDirectoryCommand, IdenticalTilesShareOneBlobPerContent) {
  auto r = assemble();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=1472 uniqueBlobs=2 externalSyncs=1 output=" + out_.string()});

  // Tile 1471 is the last one written; its two segments point to blobs 0 and 1, both at offset 0.
  auto inspect = run_cli({"package-inspect", out_.string(), "--tile", "1471"});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(result_lines(inspect.out),
            (Lines{"compiler=0.1.0 tiles=1472 blobs=2 uncompressedBytes=1088 inputs=0 outputs=0 weights=0 entries=1 "
                   "configWrites=0",
                   "tile=1471 entry=0x4c010 command=0x0 diagnostic=0x0 segments=2",
                   "segment address=0x4c010 memorySize=1024 fileSize=1024 flags=0x7 blob=0 blobOffset=0",
                   "segment address=0x4d000 memorySize=64 fileSize=64 flags=0x7 blob=1 blobOffset=0"}));

  // One code segment alone on every tile gives one blob.
  ASSERT_TRUE(write_elf_directory(elf_dir_, 1472, [&](std::uint32_t) {
    return ElfProgram{false, false, ELF_MACHINE_COLOSSUS, 0x4c010, {ElfSegment{0x4c010, code_}}};
  }));
  // After every file is rewritten with the code segment alone, one blob remains.
  r = assemble();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=1472 uniqueBlobs=1 externalSyncs=1 output=" + out_.string()});
  // The written package is read back so that blob numbers and entry points can be checked
  // directly.
  auto app = read_package(out_);
  ASSERT_TRUE(app) << app.error().message();
  for (const TileImage& tile : app->tiles) EXPECT_EQ(tile.segments.at(0).blob, 0u);
  // The entry point is named elf-directory, with 0 and the default external sync count of 1.
  EXPECT_EQ(app->entry_points, (std::vector<package::EntryPoint>{{"elf-directory", 0, 1}}));
}

TEST_F(ElfDirectoryCommand, DistinctDataAndExternalSyncs) {
  ASSERT_TRUE(write_elf_directory(elf_dir_, 1472, [&](std::uint32_t t) { return tile_program(t, code_, true); }));
  // --external-syncs 0 reaches both the printed summary and the stored entry point.
  auto r = assemble({"--external-syncs", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The code, and 256 data contents (the first byte is the tile number mod 256).
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=1472 uniqueBlobs=257 externalSyncs=0 output=" + out_.string()});
  auto app = read_package(out_);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->entry_points[0].external_syncs, 0u);
  // 300 mod 256 = 44, so tiles 300 and 44 have equal data and share a blob.
  EXPECT_EQ(app->tiles[300].segments[1].blob, app->tiles[44].segments[1].blob);
}

TEST_F(ElfDirectoryCommand, MissingTileFileWritesNothing) {
  // With t_17.elf gone, the command fails and no output file is created.
  std::filesystem::remove(elf_dir_ / "t_17.elf");
  expect_failure(assemble(), "No such file or directory (os error 2)");
  EXPECT_FALSE(file_exists(out_));
}

// An endless tile file must fail with the file-too-large error while the run is held to a 512 MiB
// address-space limit.
TEST_F(ElfDirectoryCommand, EndlessTileFileFailsWithinAMemoryBudget) {
  std::filesystem::remove(elf_dir_ / "t_9.elf");
  std::filesystem::create_symlink("/dev/zero", elf_dir_ / "t_9.elf");
  CliOptions budget;
  budget.address_space_limit = std::uint64_t{512} << 20;
  auto r = run_cli({"package-elf-directory", elf_dir_.string(), "--output", out_.string()}, budget);
  expect_failure(r, "File too large (os error 27)");
  EXPECT_FALSE(file_exists(out_));
}

TEST_F(ElfDirectoryCommand, UnreadableObjectIsTheParsersError) {
  // Plain text in place of an object fails with an error from the ELF parser; only the message
  // prefix is checked.
  support::write_file(elf_dir_ / "t_3.elf", std::string_view("not an object file"));
  auto r = assemble();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_FALSE(file_exists(out_));

  // The offset 0x10000 lies past the end of a file of 52 + 32 + 1024 = 0x454 bytes; 0x400 is the
  // code's 1024 bytes.
  ElfSegment outside{0x4c010, code_};
  outside.offset_override = 0x10000;
  ASSERT_TRUE(write_elf_directory(elf_dir_, 1, [&](std::uint32_t) {
    return ElfProgram{false, false, ELF_MACHINE_COLOSSUS, 0x4c010, {outside}};
  }));
  expect_failure(assemble(), "program header 0 file range 0x10000+0x400 exceeds the file size 0x454");
}

// Each case adds one bad segment to tile 5 of 6: a memory size smaller than its 32 file bytes, an
// end at 0xe7ff0 + 32 = 0xe8010, or a range inside the code's 0x4c010..0x4c010 + 1024 = 0x4c410.
TEST_F(ElfDirectoryCommand, InvalidPackageLeavesAnEmptyOutput) {
  struct Case {
    ElfSegment segment;
    std::string error;
  };
  const Case cases[] = {
      {ElfSegment{0x4c010, Bytes(32, 1), 16}, "invalid package: invalid segment on tile 5"},
      {ElfSegment{0xe7ff0, Bytes(32, 1)}, "invalid package: invalid segment on tile 5"},
      {ElfSegment{0x4c100, Bytes(32, 1)},
       "invalid package: overlapping segments on tile 5: 0x4c010..0x4c410 and 0x4c100..0x4c120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(write_elf_directory(elf_dir_, 6, [&](std::uint32_t t) {
      ElfProgram program{false, false, ELF_MACHINE_COLOSSUS, 0x4c010, {ElfSegment{0x4c010, code_}}};
      if (t == 5) program.segments.push_back(c.segment);
      return program;
    }));
    // The output holds old text before each case, so an unchanged file shows the command stopped
    // before writing.
    support::write_file(out_, std::string_view("old contents"));
    expect_failure(assemble(), c.error);
    // The package is refused before the existing output is touched.
    EXPECT_EQ(support::read_text_file(out_).value(), "old contents");
  }
}

// Decodes the package with the capnp tool and the schema, whose paths come from build macros;
// memoryBase 311296 is 0x4c000 in decimal.
TEST_F(ElfDirectoryCommand, DecodesWithTheStockCapnpTool) {
  ASSERT_EQ(assemble().status, 0);
  auto decoded = dir_ / "decoded.txt";
  std::string command = std::string(STROVAN_CAPNP_TOOL) + " decode " + STROVAN_PACKAGE_SCHEMA + " Application < " +
                        out_.string() + " > " + decoded.string() + " 2>&1";
  // On failure, the tool's combined output is shown.
  ASSERT_EQ(std::system(command.c_str()), 0) << support::read_text_file(decoded).value_or("");
  std::string text = support::read_text_file(decoded).value();
  EXPECT_NE(text.find("formatVersion = 2"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("architecture = \"ipu21\""), std::string::npos);
  EXPECT_NE(text.find("memoryBase = 311296"), std::string::npos);
  EXPECT_NE(text.find("physicalTile = 1471"), std::string::npos);
  EXPECT_NE(text.find("name = \"elf-directory\""), std::string::npos);
}

class InspectCommand : public ::testing::Test {
 protected:
  // Each call writes the application to a new numbered file, p1.ipupkg, p2.ipupkg and so on, so no
  // test reuses an earlier package.
  std::filesystem::path package(const Application& app) {
    auto path = dir_ / ("p" + std::to_string(++count_) + ".ipupkg");
    auto r = write_package(app, path);
    EXPECT_TRUE(r) << r.error().message();
    return path;
  }
  CliResult inspect(const Application& app, std::vector<std::string> args) {
    // The command name and package path go in front of the test's own arguments.
    args.insert(args.begin(), {"package-inspect", package(app).string()});
    return run_cli(args);
  }

  TempDir dir_;
  int count_ = 0;
};

constexpr const char* kRichSummary =
    "compiler=fixture 1.0 tiles=4 blobs=3 uncompressedBytes=4416 inputs=1 outputs=1 weights=1 entries=2 "
    "configWrites=2";

// Without --tile, the --address and --words options print no words: the second run adds only the
// bindings and their slices to the summary.
TEST_F(InspectCommand, SummaryAndBindings) {
  auto r = inspect(rich_application(), {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), Lines{kRichSummary});

  r = inspect(rich_application(), {"--bindings", "--address", "0x4c010", "--words", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), (Lines{kRichSummary,
                                        "binding kind=input name=tokens dtype=f32 shape=[4, 16] slices=2",
                                        "slice binding=tokens index=0 tile=0 address=0x70000 offset=0 size=128",
                                        "slice binding=tokens index=1 tile=5 address=0x70000 offset=128 size=128",
                                        "binding kind=output name=logits dtype=f32 shape=[4] slices=1",
                                        "slice binding=logits index=0 tile=1471 address=0x71000 offset=0 size=16",
                                        "binding kind=weight name=w0 dtype=f16 shape=[] slices=0"}));
}

std::string word_line(std::uint32_t address, const Bytes& blob, std::size_t at) {
  // Assembles the four bytes little-endian; the top byte is widened to 32 bits before its shift by
  // 24, so it never lands on an int's sign bit.
  std::uint32_t v = blob[at] | blob[at + 1] << 8 | blob[at + 2] << 16 | std::uint32_t{blob[at + 3]} << 24;
  char text[80];
  std::snprintf(text, sizeof text, "word address=0x%x value=0x%08x", address, v);
  return text;
}

TEST_F(InspectCommand, TileSegmentsAndWords) {
  Application app = rich_application();
  const Bytes code = app.blobs[0].data;
  // 0x60002 lies in tile 5's second segment, which starts at blob 0 offset 150, so its words come
  // from blob offsets 152 and 156; the address need not be word-aligned.
  auto r = inspect(app, {"--tile", "5", "--address", "0x60002", "--words", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out),
            (Lines{kRichSummary, "tile=5 entry=0x4c020 command=0x4c100 diagnostic=0x4c200 segments=2",
                   "segment address=0x4c010 memorySize=300 fileSize=300 flags=0x7 blob=0 blobOffset=0",
                   "segment address=0x60000 memorySize=256 fileSize=150 flags=0x7 blob=0 blobOffset=150",
                   word_line(0x60002, code, 152), word_line(0x60006, code, 156)}));

  // Six bytes before the end of the file bytes of a blob that holds nothing
  // else: one word, the last two bytes are not shown.
  r = inspect(app, {"--tile", "5", "--address", std::to_string(0x4c010 + 294)});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines lines = result_lines(r.out);
  // The five lines are the summary, the tile, two segments and one word at 0x4c010 + 294 =
  // 0x4c136; std::to_string gives the address in decimal, which the option also accepts.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), word_line(0x4c136, code, 294));
}

TEST_F(InspectCommand, WordsComeFromTheBlob) {
  Bytes blob{0, 0, 0, 0, 42, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Application app;
  app.add_blob(blob);
  // The segment holds 8 bytes of the 16-byte blob; words run on into the rest.
  app.tiles.push_back(TileImage{0, 0x4c000, 0, 0, {Segment{0x4c000, 0x20, 0, 0, 8, 7}}});
  // 0x4c004 is blob offset 4, and the words at 4, 8 and 12 reach the blob's last byte, so three
  // word lines follow the summary, tile and segment lines.
  auto r = inspect(app, {"--tile", "0", "--address", "0x4c004"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines lines = result_lines(r.out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "word address=0x4c004 value=0x0000002a");
  // Blob bytes 8 to 11, which are 1, 2, 3 and 4, read little-endian as 0x04030201.
  EXPECT_EQ(lines[4], "word address=0x4c008 value=0x04030201");
  EXPECT_EQ(lines[5], "word address=0x4c00c value=0x08070605");

  // --words 0 prints no words, leaving three lines.
  r = inspect(app, {"--tile", "0", "--address", "0x4c000", "--words", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out).size(), 3u);
}

TEST_F(InspectCommand, FailuresAfterPartialOutput) {
  Application app = single_tile_application(0, 16);
  const std::string summary =
      "compiler=0.1.0 tiles=1 blobs=1 uncompressedBytes=16 inputs=0 outputs=0 weights=0 entries=0 configWrites=0";
  const std::string tile = "tile=0 entry=0x4c010 command=0x0 diagnostic=0x0 segments=1";
  const std::string segment = "segment address=0x4c010 memorySize=16 fileSize=16 flags=0x7 blob=0 blobOffset=0";

  // The summary is printed before the tile is looked up, so it appears even though tile 5 is
  // missing.
  expect_failure(inspect(app, {"--tile", "5"}), "package has no physical tile 5", {summary});
  // 0x4c000 lies below the segment start 0x4c010 and is refused even when no words are asked for.
  expect_failure(inspect(app, {"--tile", "0", "--address", "0x4c000", "--words", "0"}),
                 "address 0x4c000 is not stored for tile 0", {summary, tile, segment});
  // 0x4c020 is 0x4c010 + 16, one past the 16 stored bytes.
  expect_failure(inspect(app, {"--tile", "0", "--address", "0x4c020"}), "address 0x4c020 is not stored for tile 0",
                 {summary, tile, segment});

  // Only file-backed bytes count: the zero-filled rest is not stored.
  app.tiles[0].segments[0].memory_size = 0x100;
  expect_failure(inspect(app, {"--tile", "0", "--address", "0x4c020"}), "address 0x4c020 is not stored for tile 0",
                 {summary, "tile=0 entry=0x4c010 command=0x0 diagnostic=0x0 segments=1",
                  "segment address=0x4c010 memorySize=256 fileSize=16 flags=0x7 blob=0 blobOffset=0"});
}

TEST_F(InspectCommand, UnreadablePackages) {
  // A missing package gives the system's not-found text.
  expect_failure(run_cli({"package-inspect", (dir_ / "none.ipupkg").string()}),
                 "No such file or directory (os error 2)");
  // Eight bytes that do not form a valid message fail inside Cap'n Proto, and the error chain is
  // printed under "Caused by:".
  support::write_file(dir_ / "junk", std::string_view("\x05\0\0\0\0\0\0\0", 8));
  auto r = run_cli({"package-inspect", (dir_ / "junk").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Cap'n Proto error: ")) << r.err;
  EXPECT_NE(r.err.find("\n\nCaused by:\n    "), std::string::npos) << r.err;
}

// A written package with blob 0's payload, compression and raw length
// replaced; the digests are left as they were.
Bytes with_blob_payload(const Bytes& package, const Bytes& payload, std::uint16_t compression,
                        std::uint64_t raw_length) {
  // The bytes are copied into a vector of words because the flat-array reader takes an array of
  // 8-byte words; any trailing partial word is dropped.
  std::vector<capnp::word> words(package.size() / 8);
  std::memcpy(words.data(), package.data(), words.size() * 8);
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
  capnp::MallocMessageBuilder builder;
  // The whole root is copied into a builder; then blob 0 alone is edited, and the message is
  // written back out as flat bytes.
  builder.setRoot(reader.getRoot<package::schema::Application>());
  auto blob = builder.getRoot<package::schema::Application>().getBlobs()[0];
  blob.setCompression(static_cast<package::schema::BlobCompression>(compression));
  blob.setPayload(capnp::Data::Reader(payload.data(), payload.size()));
  blob.setRawLength(raw_length);
  auto array = capnp::messageToFlatArray(builder);
  auto bytes = array.asBytes();
  return Bytes(bytes.begin(), bytes.end());
}

// A zstd frame of 13 bytes that declares 3e9 bytes of content and holds one
// run-length block of a single byte.
Bytes frame_claiming_3e9_bytes() {
  Bytes frame{0x28, 0xb5, 0x2f, 0xfd, 0xa0};
  const std::uint32_t declared = 3'000'000'000u;
  // The declared size is stored in four bytes, least significant byte first.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  frame.insert(frame.end(), {0x0b, 0x00, 0x00, 0x00});
  return frame;
}

// Every command that reads packages refuses a small file claiming a huge
// blob at once, within a memory budget far below the claim.
TEST_F(InspectCommand, HugeClaimedBlobIsRefusedWithoutTheMemory) {
  // The crafted package stays below 512 bytes, while its blob claims 3e9 bytes, far above the 256
  // MiB address-space limit given to each command.
  const Bytes crafted = with_blob_payload(support::read_file(package(single_tile_application(0, 16))).value(),
                                          frame_claiming_3e9_bytes(), 1, 3'000'000'000u);
  ASSERT_LT(crafted.size(), 512u);
  const auto path = dir_ / "crafted.ipupkg";
  support::write_file(path, crafted);
  const std::string expected = "Error: I/O error: Data corruption detected\n\nCaused by:\n    Data corruption detected\n";
  CliOptions budget;
  budget.address_space_limit = std::uint64_t{256} << 20;
  // package-inspect, package-extract-tile and load must all fail with the same corruption error;
  // load's bootloader and config paths name files that are never written here.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"package-inspect", path.string()},
           {"package-extract-tile", path.string(), "0", "--output", (dir_ / "tile.bin").string()},
           {"load", path.string(), (dir_ / "bootloader.elf").string(), (dir_ / "config.bin").string(), "--device",
            "sim:" + (dir_ / "chip").string()}}) {
    auto r = run_cli(args, budget);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, expected) << args[0];
  }
  // The failed extraction leaves no output file.
  EXPECT_FALSE(file_exists(dir_ / "tile.bin"));
}

// Reading keeps blobs compressed and decodes them when needed, so a package
// whose blobs together are far larger than the memory budget is inspected
// and extracted within it.
TEST_F(InspectCommand, BlobsLargerThanTheMemoryBudgetTogether) {
  std::vector<TileLayout> layouts;
  // Each of the 512 tiles has a 0x90000-byte image that starts with its number and ends with its
  // complement, so every blob differs; 512 × 589824 = 301989888 bytes, more than the 192 MiB
  // limit.
  for (std::uint32_t t = 0; t < 512; ++t) {
    Bytes bytes(0x90000, 0);
    store_u32(bytes, 0, t);
    store_u32(bytes, 0x8fffc, ~t);
    layouts.push_back({t, 0x4c010, {{0x4c010, std::move(bytes)}}});
  }
  const auto path = package(make_application(layouts));
  const auto out = dir_ / "tile.bin";
  CliOptions budget;
  budget.address_space_limit = std::uint64_t{192} << 20;
  // 0xdc008 is 0x4c010 + 0x8fff8, so the second word sits at image offset 0x8fffc and holds ~300 =
  // 0xfffffed3.
  auto r = run_cli({"package-inspect", path.string(), "--tile", "300", "--address", "0xdc008", "--words", "2"}, budget);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out),
            (Lines{"compiler=0.1.0 tiles=512 blobs=512 uncompressedBytes=301989888 inputs=0 outputs=0 weights=0 "
                   "entries=0 configWrites=0",
                   "tile=300 entry=0x4c010 command=0x0 diagnostic=0x0 segments=1",
                   "segment address=0x4c010 memorySize=589824 fileSize=589824 flags=0x7 blob=300 blobOffset=0",
                   "word address=0xdc008 value=0x00000000", "word address=0xdc00c value=0xfffffed3"}));
  r = run_cli({"package-extract-tile", path.string(), "511", "--output", out.string()}, budget);
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes image = support::read_file(out).value();
  // The extract holds the single segment from 0x4c010 on: 511 is 0x1ff, so the image starts with
  // bytes 0xff and 0x01, and the low byte of ~511 is 0x00.
  ASSERT_EQ(image.size(), 0x90000u);
  EXPECT_EQ(image[0], 0xff);
  EXPECT_EQ(image[1], 0x01);
  EXPECT_EQ(image[0x8fffc], 0x00);
}

class ImportCommand : public ::testing::Test {
 protected:
  // Four tiles over a 256-byte template, where tiles 0 and 2 are equal, give 3 blobs and 768
  // uncompressed bytes.
  void SetUp() override {
    IpuimgLayout layout;
    layout.template_bytes = pattern_bytes(256, 4);
    layout.tiles = {IpuimgTile{{IpuimgPatch{0, {1}}}}, IpuimgTile{}, IpuimgTile{{IpuimgPatch{0, {1}}}},
                  IpuimgTile{{IpuimgPatch{8, {2, 3}}}}};
    support::write_file(image_, write_ipuimg(layout));
  }
  CliResult import(std::string_view manifest) {
    support::write_file(manifest_, manifest);
    return run_cli({"package-import-ipuimg", image_.string(), manifest_.string(), "--output", out_.string()});
  }

  TempDir dir_;
  std::filesystem::path image_ = dir_ / "app.ipuimg";
  std::filesystem::path manifest_ = dir_ / "host.manifest";
  std::filesystem::path out_ = dir_ / "app.ipupkg";
};

constexpr std::string_view kFiveRecords =
    "IPU-HOST-EXCHANGE 1\npage 1 4096\nattach 1\ncommand 1 0\ncall graph 7 2\ninput graph 1 16 0 64\n";

TEST_F(ImportCommand, SharedImagesAndHostExchange) {
  auto r = import(kFiveRecords);
  ASSERT_EQ(r.status, 0) << r.err;
  // The summary line counts tiles, blobs and host calls.
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=4 blobs=3 calls=1 output=" + out_.string()});
  auto app = read_package(out_);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->host_exchange, example_host_exchange());
  // The single call record becomes the single entry point, with its name and its two numbers.
  EXPECT_EQ(app->entry_points, (std::vector<package::EntryPoint>{{"graph", 7, 2}}));

  auto inspect = run_cli({"package-inspect", out_.string()});
  EXPECT_EQ(result_lines(inspect.out),
            Lines{"compiler=0.1.0 tiles=4 blobs=3 uncompressedBytes=768 inputs=0 outputs=0 weights=0 entries=1 "
                  "configWrites=0"});
}

TEST_F(ImportCommand, EntryPointsFollowTheCalls) {
  auto r = import("IPU-HOST-EXCHANGE 1\npage 1 64\ncommand 1 0\ncall first 1 4\ncall second 9 0\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=4 blobs=3 calls=2 output=" + out_.string()});
  auto app = read_package(out_);
  ASSERT_TRUE(app);
  // Entry points follow the calls in manifest order.
  EXPECT_EQ(app->entry_points, (std::vector<package::EntryPoint>{{"first", 1, 4}, {"second", 9, 0}}));

  // A manifest with only its header is valid and yields no calls and no entry points.
  r = import("IPU-HOST-EXCHANGE 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=4 blobs=3 calls=0 output=" + out_.string()});
  EXPECT_TRUE(read_package(out_)->entry_points.empty());
}

TEST_F(ImportCommand, Failures) {
  // The manifest parses but the package does not validate: an absent OUTPUT
  // is not created and an existing one keeps its contents.
  expect_failure(import("IPU-HOST-EXCHANGE 1\ncommand 2 0\ncall graph 7 2\n"),
                 "invalid package: invalid host startup protocol");
  // The manifest declares no page, yet its command names page 2, so validation fails and no output
  // appears.
  EXPECT_FALSE(file_exists(out_));
  support::write_file(out_, std::string_view("an earlier package"));
  // The output slice on page 1 does not fit the 64-byte page, and the earlier package is kept
  // intact.
  expect_failure(import("IPU-HOST-EXCHANGE 1\npage 1 64\ncommand 1 0\ncall g 1 1\noutput g 1 60 0 8\n"),
                 "invalid package: host call g exceeds page bounds");
  EXPECT_EQ(support::read_text_file(out_).value(), "an earlier package");

  std::filesystem::remove(out_);
  // Parse errors arise before any package is built: a hex number, a wrong version and a byte that
  // is not valid UTF-8 each fail without creating the output.
  expect_failure(import("IPU-HOST-EXCHANGE 1\npage 1 0x10\n"), "invalid digit found in string");
  expect_failure(import("IPU-HOST-EXCHANGE 2\n"), "host manifest line 1: IPU-HOST-EXCHANGE 2");
  expect_failure(import("IPU-HOST-EXCHANGE 1\npage \xff 1\n"), "stream did not contain valid UTF-8");
  EXPECT_FALSE(file_exists(out_));

  // Seven bytes are too few to hold the image header.
  support::write_file(image_, std::string_view("IPUIMG1"));
  expect_failure(import(kFiveRecords), "invalid package: invalid legacy IPUIMG header");
  std::filesystem::remove(image_);
  // A missing image gives the system's not-found text.
  expect_failure(import(kFiveRecords), "No such file or directory (os error 2)");
  EXPECT_FALSE(file_exists(out_));
}

class ExtractCommand : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path out_ = dir_ / "tile.bin";
};

TEST_F(ExtractCommand, GapsAndTailsAreZeros) {
  Application app;
  Bytes low = pattern_bytes(0x80, 1), high = pattern_bytes(0x10, 2);
  app.add_blob(low);
  app.add_blob(high);
  // Tile 2's first segment stores 0x80 of its 0x100 bytes, and its second segment starts at
  // 0x4c200; tile 7 has no segments.
  app.tiles.push_back(TileImage{2, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, 0, 0, 0x80, 7}, Segment{0x4c200, 0x10, 1, 0, 0x10, 7}}});
  app.tiles.push_back(TileImage{7, 0x4c000, 0, 0, {}});
  auto package = dir_ / "app.ipupkg";
  ASSERT_TRUE(write_package(app, package));

  auto r = run_cli({"package-extract-tile", package.string(), "2", "--output", out_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The extract runs from 0x4c000 to the last segment end at 0x4c210, 528 bytes in all, with zeros
  // in the unstored tail from 0x80 and in the gap up to 0x200.
  EXPECT_EQ(result_lines(r.out), Lines{"physicalTile=2 bytes=528 output=" + out_.string()});
  Bytes expected(0x210, 0);
  std::copy(low.begin(), low.end(), expected.begin());
  std::copy(high.begin(), high.end(), expected.begin() + 0x200);
  EXPECT_EQ(support::read_file(out_).value(), expected);

  std::filesystem::remove(out_);
  // Tile 3 is not in the package and tile 7 has nothing to extract; neither failure creates the
  // file.
  expect_failure(run_cli({"package-extract-tile", package.string(), "3", "--output", out_.string()}),
                 "invalid package: unknown tile 3");
  EXPECT_FALSE(file_exists(out_));
  expect_failure(run_cli({"package-extract-tile", package.string(), "7", "--output", out_.string()}),
                 "invalid package: tile has no loadable segments");
  EXPECT_FALSE(file_exists(out_));
  // An output path inside a missing directory fails when the file is created.
  expect_failure(run_cli({"package-extract-tile", package.string(), "2", "--output", (dir_ / "no/such").string()}),
                 "No such file or directory (os error 2)");
}

TEST_F(ExtractCommand, RoundTripFromAnElfDirectory) {
  auto elf_dir = dir_ / "elf";
  std::filesystem::create_directory(elf_dir);
  Bytes code = pattern_bytes(100, 5);
  ASSERT_TRUE(write_elf_directory(elf_dir, 1472, [&](std::uint32_t t) {
    Bytes data{static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)};
    // Tiles mix 32- and 64-bit files and both byte orders; tile 1000 is even and leaves remainder
    // 1 mod 3, so its file is 64-bit and little-endian.
    return ElfProgram{t % 2 == 0, t % 3 == 0, ELF_MACHINE_COLOSSUS, 0x4c010,
                   {ElfSegment{0x4c010, code, 0x80}, ElfSegment{0x4c100, data}}};
  }));
  auto package = dir_ / "app.ipupkg";
  ASSERT_EQ(run_cli({"package-elf-directory", elf_dir.string(), "--output", package.string()}).status, 0);
  auto r = run_cli({"package-extract-tile", package.string(), "1000", "--output", out_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The image spans 0x4c010 to 0x4c102, 242 bytes: the code comes first, then zeros up to offset
  // 0xf0, where tile 1000 = 0x3e8 is stored as 0xe8, 0x03.
  EXPECT_EQ(result_lines(r.out), Lines{"physicalTile=1000 bytes=242 output=" + out_.string()});
  Bytes image = support::read_file(out_).value();
  ASSERT_EQ(image.size(), 242u);
  EXPECT_TRUE(std::equal(code.begin(), code.end(), image.begin()));
  EXPECT_EQ(image[0xf0], 1000 & 0xff);
  EXPECT_EQ(image[0xf1], 1000 >> 8);
}

}  // namespace
}  // namespace ipu::test
