// The application loader on the simulated chip: the bootloader from its ELF
// file, tile framing, the batch protocol with its checks, the sentinel and
// the initial synchronisation, and the clean-up of every failure path.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/driver/loader.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"
#include "sim_fixture.hpp"
#include "strict_sim_json.hpp"

using namespace std::chrono_literals;
using ipu::driver::Device;
using ipu::driver::Loader;
using ipu::package::Application;
using ipu::test::Bytes;
using ipu::test::LogCapture;
using ipu::test::ProgramSegment;
using ipu::test::SimChip;
namespace reg = ipu::backend::reg;

namespace {

// Little-endian 32-bit word at byte offset at; at + 3 must lie inside b.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// `tiles` tiles 0..tiles-1, each with one segment of its own pattern bytes.
Application tiles_of(std::uint32_t tiles, std::size_t bytes) {
  std::vector<ipu::test::TileLayout> specs;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    // Tile id t, start 0x4c010 and one segment at 0x4c010 filled with a pattern seeded by t + 1.
    specs.push_back({t, 0x4c010, {{0x4c010, ipu::test::pattern_bytes(bytes, t + 1)}}});
  }
  return ipu::test::make_application(specs);
}

// Loads `app` onto a freshly initialised chip.
ipu::driver::Result<void> load(SimChip& sim, const Application& app, std::uint32_t final_mark = 0,
                               const Bytes& bootloader = ipu::test::bootloader_elf()) {
  // initialize runs before Loader::create; the helper uses EXPECT rather than ASSERT because
  // gtest's ASSERT needs a void function.
  Device& device = sim.device();
  EXPECT_TRUE(device.initialize());
  auto loader = Loader::create(device, bootloader);
  EXPECT_TRUE(loader) << loader.error().message();
  return loader->load(app, final_mark);
}

// After a load, successful or not: the exchange buffers hold their operating
// values, ccsr its saved value, and the transport is detached.
void expect_cleaned_up(SimChip& sim, std::uint32_t ccsr = 0) {
  ipu::sim::Chip& chip = sim.chip();
  for (std::uint32_t i = 0; i < 8; ++i) {
    // Eight registers per group, 0x400 apart; 2 and 0x0020820A are the values kBootTrace shows
    // written back during clean-up.
    EXPECT_EQ(chip.peek(reg::kExchangeGroupA + i * 0x400), 2U) << i;
    EXPECT_EQ(chip.peek(reg::kExchangeGroupB + i * 0x400), 0x0020820AU) << i;
  }
  // ccsr defaults to 0, its value on a chip powered on with no register set; tests that power on
  // with another ccsr pass it.
  EXPECT_EQ(chip.peek(reg::kCcsr), ccsr);
  EXPECT_FALSE(chip.host_buffer_attached(0));
}

// Every tile's memory from 0x4c010 holds its image.
void expect_tiles_loaded(SimChip& sim, const Application& app) {
  for (const auto& tile : app.tiles) {
    const Bytes image = app.tile_image(tile.physical_tile).value();
    Bytes sram(image.size());
    // Only the image's length from 0x4c010 is compared; memory past it is not checked here.
    ASSERT_TRUE(sim.chip().read_sram(static_cast<std::uint16_t>(tile.physical_tile), 0x4c010, sram));
    ASSERT_EQ(sram, image) << "tile " << tile.physical_tile;
  }
}

// Defined at the end of the file so the long expected trace comes after the tests.
extern const char* const kBootTrace;

}  // namespace

TEST(LoaderNew, TakesTheBootloaderSegmentPaddedToWholeKiB) {
  using ipu::test::executable_elf;
  using ipu::test::kPtLoad;
  using ipu::test::kPtNote;
  // 1025 bytes is one past a whole KiB, so it pads to 2048.
  const Bytes code = ipu::test::pattern_bytes(1025, 5);
  struct Case {
    const char* name;
    Bytes elf;
    std::size_t padded;  // 0: fails with `error`
    std::string error;
  };
  // Only a load segment at 0x4c000 holding bytes counts: "other segments ignored" skips the one at
  // 0x50000, the note and the empty load segment and pads the 4-byte one to 1024; two such
  // segments fail; one at 0x4c010 is missing; 4097 bytes exceed the 4096-byte limit.
  const Case cases[] = {
      {"1025 bytes", executable_elf({{kPtLoad, 0x4c000, code}}), 2048, ""},
      {"big-endian", executable_elf({{kPtLoad, 0x4c000, code}}, true), 2048, ""},
      {"exactly 4096", executable_elf({{kPtLoad, 0x4c000, Bytes(4096, 1)}}), 4096, ""},
      {"other segments ignored",
       executable_elf({{kPtLoad, 0x50000, Bytes(8, 1)}, {kPtNote, 0x4c000, Bytes(8, 2)},
                       {kPtLoad, 0x4c000, Bytes(4, 3), 0, 0}, {kPtLoad, 0x4c000, {}, 0, 0}}),
       1024, ""},
      {"4097 bytes", executable_elf({{kPtLoad, 0x4c000, Bytes(4097, 1)}}), 0,
       "invalid device data: bootloader exceeds descriptor area"},
      {"two segments", executable_elf({{kPtLoad, 0x4c000, Bytes(8, 1)}, {kPtLoad, 0x4c000, Bytes(8, 2), 64}}), 0,
       "invalid device data: multiple bootloader load segments"},
      {"no segment", executable_elf({{kPtLoad, 0x4c010, Bytes(8, 1)}}), 0,
       "invalid device data: missing bootloader segment"},
      {"not ELF", Bytes(64, 'x'), 0, "ELF error: not an ELF object"},
      {"segment past the file", executable_elf({{kPtLoad, 0x4c000, Bytes(8, 1), 0, 4096}}), 0, "ELF error: "},
  };
  SimChip sim;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = Loader::create(sim.device(), c.elf);
    // For failures only a message prefix is compared, so "segment past the file" checks just that
    // the ELF reader refused it.
    if (c.padded == 0) {
      ASSERT_FALSE(loader);
      EXPECT_TRUE(loader.error().message().starts_with(c.error)) << loader.error().message();
      continue;
    }
    ASSERT_TRUE(loader) << loader.error().message();
    ASSERT_EQ(loader->bootloader().size(), c.padded);
  }
  // Checks content as well as size: the 1025 code bytes read from a big-endian file come first,
  // and the padding up to 2048 is zero.
  auto loader = Loader::create(sim.device(), executable_elf({{kPtLoad, 0x4c000, code}}, true));
  EXPECT_TRUE(std::equal(code.begin(), code.end(), loader->bootloader().begin()));
  EXPECT_TRUE(std::all_of(loader->bootloader().begin() + 1025, loader->bootloader().end(),
                          [](std::uint8_t b) { return b == 0; }));
}

// A frame is 1024 bytes: a 16-byte header of frame index, tile, flags and a zero word, 992 payload
// bytes and sixteen 0xFF bytes, 16 + 992 + 16 = 1024.
TEST(FrameTile, SplitsImagesInto992BytePayloadsWithHeadersAndTrailers) {
  using ipu::driver::frame_tile;
  const Bytes image = ipu::test::pattern_bytes(993, 3);
  auto one = frame_tile(1471, std::span(image).first(992));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1024U);
  EXPECT_EQ(le32(*one, 0), 0U);
  EXPECT_EQ(le32(*one, 4), 1471U);
  // A lone frame is also the last one, so it carries the 0x08000000 flags.
  EXPECT_EQ(le32(*one, 8), 0x08000000U);
  EXPECT_EQ(le32(*one, 12), 0U);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 992, one->begin() + 16));
  EXPECT_TRUE(std::all_of(one->begin() + 1008, one->end(), [](std::uint8_t b) { return b == 0xFF; }));

  // 993 bytes need two frames; the first has flags 0 and only the last carries 0x08000000.
  auto two = frame_tile(7, image);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2048U);
  EXPECT_EQ(le32(*two, 8), 0U);
  EXPECT_EQ(le32(*two, 1024), 1U);
  EXPECT_EQ(le32(*two, 1024 + 4), 7U);
  EXPECT_EQ(le32(*two, 1024 + 8), 0x08000000U);
  // The second frame holds the 993rd byte and zero-fills the other 991 payload bytes up to offset
  // 1008, where the trailer starts.
  EXPECT_EQ((*two)[1024 + 16], image[992]);
  EXPECT_TRUE(std::all_of(two->begin() + 1024 + 17, two->begin() + 1024 + 1008, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(two->begin() + 2048 - 16, two->end(), [](std::uint8_t b) { return b == 0xFF; }));

  EXPECT_EQ(frame_tile(0, {}).error().message(), "invalid device data: cannot frame empty tile image");
}

TEST(Loader, LoadsEveryTileAndLeavesTheDeviceInItsOperatingState) {
  // The power-on ccsr 0xC03 must be back after the load, as expect_cleaned_up checks.
  SimChip sim(R"({"power_on": {"registers": {"0x2000": "0x00000c03"}}})");
  // 128 tiles make two batches of 64.
  const Application app = tiles_of(128, 20000);
  LogCapture log;
  ASSERT_TRUE(load(sim, app));
  expect_tiles_loaded(sim, app);
  expect_cleaned_up(sim, 0xC03);
  ipu::sim::Chip& chip = sim.chip();
  EXPECT_EQ(chip.peek(reg::kGs1) & 0xFFFF, 0U);
  EXPECT_EQ(chip.program_state().phase, ipu::sim::Phase::Synchronised);
  // Every loaded tile runs the application; the bootloader went to them all.
  EXPECT_EQ(chip.context(127, 0).state(), 1U);
  // Tile 128 lies past the application: its context stayed idle and its memory at 0x4c000 never
  // received the bootloader.
  EXPECT_EQ(chip.context(128, 0).state(), 0U);
  // 0x4c000 still holds the bootloader's first word, since tile images start at 0x4c010.
  EXPECT_EQ(chip.sram_word(127, 0x4c000), le32(ipu::test::pattern_bytes(1024, 42), 0));
  EXPECT_EQ(chip.sram_word(128, 0x4c000), 0U);
  EXPECT_TRUE(sim.host_errors().empty()) << sim.host_errors().front();
  EXPECT_EQ(log.matching("loading application tile_count=128 final_mark=0").size(), 1U);
  EXPECT_EQ(log.matching("installing secondary bootloader tile_count=128 bootloader_bytes=1024").size(), 1U);
  // 20000 bytes take 21 frames.
  EXPECT_EQ(log.matching("submitting application tile batch batch=1 first_tile=64 transport_bytes=1380352").size(), 1U);
  EXPECT_EQ(log.matching("application loaded and initial synchronization completed tile_count=128").size(), 1U);
}

TEST(Loader, BootSequenceKeepsToTheProtocol) {
  // One batch with a zero bootloader, whose data-port stores fold into
  // repeat lines: open, initialise, replay, autoloader, batch, sentinel,
  // initial synchronisation, restore and clean-up.
  SimChip sim(R"({"trace": true, "power_on": {"registers": {"0x2000": "0x402"}}, "device_program": {"sync_ns": 5000}})");
  Device& device = sim.device();
  ASSERT_TRUE(device.initialize());
  ASSERT_TRUE(device.replay_configuration(ipu::test::configuration_image({{0x2000, 0x403}, {0x302C, 9}})));
  auto loader = Loader::create(device, ipu::test::bootloader_elf(1024, true));
  ASSERT_TRUE(loader);
  // Each 16-byte image pads to 17 frames, so the trace's batch of 1088 frames is 64 × 17.
  ASSERT_TRUE(loader->load(tiles_of(64, 16), 0));
  // Closing first ends the trace with the close line kBootTrace expects.
  sim.close();
  const std::vector<std::string> lines = sim.trace_lines();
  std::string got;
  for (const auto& l : lines) got += l + "\n";
  // Exact comparison: any change in the order, value or virtual timing of a device access fails
  // here.
  EXPECT_EQ(got, kBootTrace);
}

TEST(Loader, TileCountMustBeCompleteBatchesBeforeAnyDeviceAccess) {
  SimChip sim;
  Device& device = sim.device();
  auto loader = Loader::create(device, ipu::test::bootloader_elf());
  // 1473 is not a multiple of 64 and 63 is short of one batch; 2112 = 33 × 64 is whole batches but
  // more than the 1472 tiles of the simulated chip.
  for (std::uint32_t tiles : {1473U, 63U, 2112U}) {
    // now reads the simulated clock, which register accesses advance, so an unchanged value shows
    // the check ran before the chip was touched.
    const auto before = device.now();
    auto r = loader->load(tiles_of(tiles, 16), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid device data: tile count is not complete loader batches");
    EXPECT_EQ(device.now(), before) << tiles;  // not a single register access
  }
  // An application without tiles fails validation first.
  auto r = loader->load(Application{}, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("package error: ")) << r.error().message();
}

TEST(Loader, ImageSizesDecideTheFrames) {
  // A 100-byte image is padded to 0x4134 bytes: 17 frames.
  {
    SimChip sim;
    const Application app = tiles_of(64, 100);
    LogCapture log;
    ASSERT_TRUE(load(sim, app));
    // 17 frames because 16 × 992 = 15872 < 0x4134 = 16692 ≤ 17 × 992 = 16864.
    EXPECT_EQ(log.matching("transport_bytes=" + std::to_string(0x1000 + 64 * 17 * 1024)).size(), 1U);
    expect_tiles_loaded(sim, app);
    // The padding reached the tile as zeros.
    EXPECT_EQ(sim.chip().sram_word(0, 0x4c010 + 0x4130), 0U);
    EXPECT_TRUE(sim.host_errors().empty());
  }
  // 643 frames of payload end at 0xe7bb0, the most the secondary loader takes.
  {
    SimChip sim;
    Application app = ipu::test::make_application({});
    // 643 × 992 = 637856 = 0x9bba0 bytes, so from 0x4c010 the image ends at 0xe7bb0.
    const std::uint64_t blob = app.add_blob(ipu::test::pattern_bytes(643 * 992, 9));
    for (std::uint32_t t = 0; t < 64; ++t) {
      // All 64 tiles share one blob; the second field is the segment's memory size, which the
      // failing case below grows.
      app.tiles.push_back({t, 0x4c010, 0, 0, {{0x4c010, 643 * 992, blob, 0, 643 * 992, 7}}});
    }
    LogCapture log;
    ASSERT_TRUE(load(sim, app));
    EXPECT_EQ(log.matching("transport_bytes=" + std::to_string(0x1000 + 64 * 643 * 1024)).size(), 1U);
    // 0xe7bac is the last word of tile 63's image, the blob's last four bytes.
    EXPECT_EQ(sim.chip().sram_word(63, 0xe7bac), le32(app.blobs[blob].data, 643 * 992 - 4));
    EXPECT_TRUE(sim.host_errors().empty());
    // One byte more needs a 644th frame.
    app.tiles[5].segments[0].memory_size += 1;
    // Loads again on the same simulated chip; the helper initialises it first.
    auto r = load(sim, app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid device data: tile 5 application image needs 644 frames, but the secondary loader accepts at "
              "most 643; image ends beyond 0xe7bb0");
    // The failed load still restores ccsr to 0 and detaches the transport.
    expect_cleaned_up(sim);
  }
}

// Tiles laid out from several segments: gaps, blob offsets, segments that
// cross frame boundaries, zero-filled tails, and tiles whose only segment
// holds no bytes; a large batch followed by smaller ones.
TEST(Loader, TilesAreFramedFromTheirSegments) {
  SimChip sim;
  Application app = ipu::test::make_application({});
  const std::uint64_t shared = app.add_blob(ipu::test::pattern_bytes(5000, 3));
  // 192 tiles are three batches: 0..63, 64..127 and 128..191.
  for (std::uint32_t t = 0; t < 192; ++t) {
    ipu::package::TileImage tile{t, 0x4c010, 0, 0, {}};
    if (t < 64) {
      // Big images first, so later batches end before the first one did.
      const std::uint64_t own = app.add_blob(ipu::test::pattern_bytes(30000 + t, 100 + t));
      // The first segment puts 990 shared bytes from blob offset 7 into a 1000-byte region ending
      // at 0x4c3f8, eight bytes short of the second segment at 0x4c400, whose 40000 bytes hold
      // 30000 + t blob bytes and then zeros.
      tile.segments = {{0x4c010, 1000, shared, 7, 990, 7}, {0x4c400, 40000, own, 0, 30000 + t, 7}};
    } else if (t < 128) {
      // No memory and no bytes: the image is empty, yet the tile still gets a padded image.
      tile.segments = {{0x4c010, 0, shared, 0, 0, 7}};
    } else {
      // 2979 bytes from blob offset 1000 in a 3000-byte region, then an empty segment at 0x4d000.
      tile.segments = {{0x4c010, 3000, shared, 1000, 2979, 7}, {0x4d000, 0, shared, 0, 0, 7}};
    }
    app.tiles.push_back(std::move(tile));
  }
  ASSERT_TRUE(app.validate());
  ASSERT_TRUE(load(sim, app));
  expect_tiles_loaded(sim, app);
  // Tiles whose image is empty still receive the padded image: zeros.
  EXPECT_EQ(sim.chip().sram_word(70, 0x4c010), 0U);
  // Both the first and the last word of the padded region read zero.
  EXPECT_EQ(sim.chip().sram_word(70, 0x4c010 + 0x4130), 0U);
  EXPECT_TRUE(sim.host_errors().empty()) << sim.host_errors().front();
}

// A later batch lands on transport bytes the first one wrote: the gaps
// between segments and the tails reach the tiles as zeros, whether the
// segments are listed in address order or not.
TEST(Loader, GapsOverAnEarlierBatchAreZeros) {
  SimChip sim;
  Application app = ipu::test::make_application({});
  // 20000 bytes of 0xa5 from batch 0 leave non-zero bytes in the transport where the smaller
  // images of batch 1 have gaps.
  const std::uint64_t fill = app.add_blob(Bytes(20000, 0xa5));
  const std::uint64_t head = app.add_blob(ipu::test::pattern_bytes(700, 5));
  const std::uint64_t tail = app.add_blob(ipu::test::pattern_bytes(1500, 6));
  for (std::uint32_t t = 0; t < 128; ++t) {
    ipu::package::TileImage tile{t, 0x4c010, 0, 0, {}};
    if (t < 64) {
      tile.segments = {{0x4c010, 20000, fill, 0, 20000, 7}};
    } else if (t % 2 == 0) {
      // The head ends at 0x4c010 + 700 = 0x4c2cc; the gap up to 0x4d000 and the tail's last 6500
      // zero-filled bytes must not show batch 0's 0xa5.
      tile.segments = {{0x4c010, 700, head, 0, 700, 7}, {0x4d000, 8000, tail, 0, 1500, 7}};
    } else {
      // The same segments in reverse order.
      tile.segments = {{0x4d000, 8000, tail, 0, 1500, 7}, {0x4c010, 700, head, 0, 700, 7}};
    }
    app.tiles.push_back(std::move(tile));
  }
  ASSERT_TRUE(app.validate());
  ASSERT_TRUE(load(sim, app));
  expect_tiles_loaded(sim, app);
  // 0x4cff0 lies in the gap just below 0x4d000, on an odd tile with reversed segments.
  EXPECT_EQ(sim.chip().sram_word(65, 0x4cff0), 0U);
  // The word right after the tail's 1500 bytes, on an even tile with segments in address order.
  EXPECT_EQ(sim.chip().sram_word(64, 0x4d000 + 1500), 0U);
  EXPECT_TRUE(sim.host_errors().empty()) << sim.host_errors().front();
}

TEST(Loader, BootloaderOf1025BytesMovesTwoKiB) {
  SimChip sim(R"({"trace": true})");
  ASSERT_TRUE(load(sim, tiles_of(64, 16), 0, ipu::test::bootloader_elf(1025)));
  sim.close();
  std::vector<std::string> stores;
  for (const auto& l : sim.trace_lines()) {
    // Keeps only the stores to the autoloader register and its descriptor.
    if (l.find("store 0x0206c") != std::string::npos || l.find("store 0x02068") != std::string::npos) {
      stores.push_back(l.substr(l.find("store")));
    }
  }
  // The descriptor words differ from kBootTrace's 1 KiB run, which stores 0x02000400 and
  // 0x0209c001.
  EXPECT_EQ(stores, (std::vector<std::string>{
                        "store 0x02068 autoloader <- 0x00000000",
                        "store 0x0206c autoloader-descriptor <- 0x02000800",
                        "store 0x02068 autoloader <- 0x0010013f",
                        "store 0x0206c autoloader-descriptor <- 0x0209c002",
                        "store 0x02068 autoloader <- 0x00007f3f",
                    }));
  // The first 16 bytes stay the bootloader's; the tile image starts at 0x4c010.
  EXPECT_EQ(sim.chip().sram_word(0, 0x4c00c), le32(ipu::test::pattern_bytes(1025, 42), 12));
}

TEST(Loader, InitialSynchronisationMark) {
  struct Case {
    std::uint32_t tiles;
    std::uint32_t final_mark;
    std::string written;  // "" when the mark is rejected
  };
  // With final mark 0 the last GS1 store depends on the tile count, 0x2 for 128 tiles here and 0x1
  // for 64 in kBootTrace; 0x2a and 0xffff are written as given and 0x10000 is refused.
  const Case cases[] = {{128, 0, "0x00000002"}, {64, 0x2a, "0x0000002a"}, {64, 0xffff, "0x0000ffff"}, {64, 0x10000, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_mark);
    SimChip sim(R"({"trace": true})");
    auto r = load(sim, tiles_of(c.tiles, 16), c.final_mark);
    if (c.written.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid device data: HSP mark out of range");
      expect_cleaned_up(sim);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    sim.close();
    std::vector<std::string> marks;
    for (const auto& l : sim.trace_lines()) {
      // Keeps the value after the last space of every host store to GS1; the last of them is the
      // initial-sync mark.
      if (l.find(" store 0x0302c gs1 <- ") != std::string::npos) marks.push_back(l.substr(l.rfind(' ') + 1));
    }
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.back(), c.written);
  }
}

TEST(Loader, TilesMustBeginAtTheSecondaryLoaderAddress) {
  SimChip sim;
  Application app = tiles_of(64, 16);
  // 0x4c020 is 311328 in decimal, the value the message prints inside Some.
  app.tiles[3].segments[0].address = 0x4c020;
  auto r = load(sim, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid device data: tile 3 begins at Some(311328), not secondary-loader address 0x4c010");
  expect_cleaned_up(sim);
  // With no segments the tile has no start address, printed as None.
  app.tiles[3].segments.clear();
  r = load(sim, app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid device data: tile 3 begins at None, not secondary-loader address 0x4c010");
}

// Mark waits that time out name their step, nest the mark message and leave
// the exchange buffers restored and the transport detached.
TEST(Loader, TimeoutsNameTheirStepAndCleanUp) {
  struct Case {
    const char* name;
    std::string config;
    std::string error;
    std::string host_error;  // "" for none
  };
  // "corrupted frame" spoils batch 1 at 0x5000 = 0x1000 + 16 × 1024, frame 16 of descriptor 0;
  // "slow sentinel" asks the device for 20 s, past the 10 s wait; in "initial sync disturbed" the
  // rule answers the host's store of 2, the initial-sync mark for 128 tiles, by writing 2 again,
  // so GS1 never reaches 0.
  const Case cases[] = {
      {"corrupted frame",
       R"({"device_program": {"bootloader": {"corrupt": [{"batch": 1, "offset": "0x5000"}]}}})",
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1",
       "bootloader batch 1: descriptor 0 frame 16 has index 239"},
      {"slow sentinel", R"({"device_program": {"sync_ns": 20000000000}})",
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 1", ""},
      {"initial sync disturbed",
       R"({"rules": [{"event": "store", "match": {"offset": "0x302c", "value": 2},
                      "action": {"write": {"offset": "0x302c", "value": 2, "delay_us": 50}}}]})",
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not strict: the loader must still clean up after the device refused.
    SimChip sim(ipu::test::lenient_sim_json(c.config));
    const auto start = sim.device().now();
    // 128 tiles give two batches, so batch 1 exists to be corrupted.
    auto r = load(sim, tiles_of(128, 16));
    ASSERT_FALSE(r);
    // The outer message names the loader step; the nested one is the mark wait that timed out.
    EXPECT_EQ(r.error().message(), c.error);
    // Ten seconds of virtual time, not of the wall clock.
    EXPECT_GE(sim.elapsed(start), 10s);
    EXPECT_LT(sim.elapsed(start), 11s);
    expect_cleaned_up(sim);
    // Only the corrupted frame leaves a host error; in the other cases the model saw nothing break
    // its checks.
    const auto errors = sim.host_errors();
    if (c.host_error.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.host_error});
    }
  }
}

TEST(Loader, FailuresBeforeTheTransportLeaveNothingToCleanUp) {
  {
    // Every read of 0x2068 returns 0x100, so the autoloader never reads back as done and its wait
    // times out.
    SimChip sim(R"({"rules": [{"event": "load", "match": {"offset": "0x2068"}, "action": {"read": "0x100"}}]})");
    auto r = load(sim, tiles_of(64, 16));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "device timeout: hardware autoloader");
    // The failure came before the exchange buffers were changed, so group B still holds its
    // operating value.
    EXPECT_EQ(sim.chip().peek(reg::kExchangeGroupB), 0x0020820AU);
  }
  {
    // 0xc008ed0b is the ioctl the trace labels attach-host-buffer; failing it with ENOMEM surfaces
    // the system error.
    SimChip sim(R"({"rules": [{"event": "ioctl", "match": {"request": "0xc008ed0b"}, "action": {"fail": "ENOMEM"}}]})");
    auto r = load(sim, tiles_of(64, 16));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "attach host buffer: Cannot allocate memory (os error 12)");
    EXPECT_FALSE(sim.chip().host_buffer_attached(0));
    // Nothing was detached either: the exchange buffers were never touched.
    EXPECT_EQ(sim.chip().peek(reg::kExchangeGroupB), 0x0020820AU);
    EXPECT_TRUE(sim.host_errors().empty());
  }
}

// The simulated secondary bootloader checks every batch strictly; a host
// that breaks the format sees its mark never counted back, and the model
// records why.
TEST(SimBootloader, RejectsBatchesThatBreakTheFormat) {
  using ipu::driver::ExchangeBufferGuard;
  using ipu::driver::HostBuffer;
  struct Case {
    const char* name;
    // spoil changes one thing: whether the exchange buffers are set up, whether the transport is
    // attached, the mark written, or a byte or word of the transport.
    std::function<void(Bytes& transport, bool& guard, bool& attach, std::uint32_t& mark)> spoil;
    std::string host_error;
  };
  auto put = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const Case cases[] = {
      {"exchange buffers untouched", [](Bytes&, bool& guard, bool&, std::uint32_t&) { guard = false; },
       "bootloader batch 0: exchange buffers are not set up for the transport (group A[0] = 0x00000002, group B[0] = "
       "0x0020820a)"},
      {"transport not attached", [](Bytes&, bool&, bool& attach, std::uint32_t&) { attach = false; },
       "device used host buffer 0, which was never attached"},
      {"mark 2", [](Bytes&, bool&, bool&, std::uint32_t& mark) { mark = 2; },
       "secondary bootloader expects GS1 mark 1, observed 2"},
      {"gap between tiles", [&](Bytes& t, bool&, bool&, std::uint32_t&) { put(t, 8, 0x1800); },
       "bootloader batch 0: descriptor 1 points at 0x1800, not 0x1400"},
      {"no frames", [&](Bytes& t, bool&, bool&, std::uint32_t&) { put(t, 4, 0); },
       "bootloader batch 0: descriptor 0 names 0 frames (1..643)"},
      {"tile without bootloader", [&](Bytes& t, bool&, bool&, std::uint32_t&) { put(t, 0x1000 + 4, 64); },
       "bootloader batch 0: descriptor 0 is for tile 64, which runs no secondary bootloader"},
      {"tile twice", [&](Bytes& t, bool&, bool&, std::uint32_t&) { put(t, 0x1400 + 4, 0); },
       "bootloader batch 0: descriptor 1 loads tile 0 a second time"},
      {"flags", [&](Bytes& t, bool&, bool&, std::uint32_t&) { put(t, 0x1000 + 8, 0); },
       "bootloader batch 0: descriptor 0 frame 0 has flags 0x00000000, not 0x08000000"},
      {"header padding", [&](Bytes& t, bool&, bool&, std::uint32_t&) { t[0x1000 + 13] = 1; },
       "bootloader batch 0: descriptor 0 frame 0 header bytes 12..16 are not zero"},
      {"trailer", [&](Bytes& t, bool&, bool&, std::uint32_t&) { t[0x1000 + 1023] = 0; },
       "bootloader batch 0: descriptor 0 frame 0 does not end in sixteen 0xff bytes"},
      {"descriptor area", [&](Bytes& t, bool&, bool&, std::uint32_t&) { t[600] = 1; },
       "bootloader batch 0: descriptor area bytes 512..4096 are not zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimChip sim;
    Device& device = sim.device();
    ASSERT_TRUE(device.initialize());
    // The autoloader installs the bootloader on tiles 0..63.
    ASSERT_TRUE(device.write_config(0x2068, 0));
    for (int w = 0; w < 256; ++w) ASSERT_TRUE(device.write_config(0x2070, 0));
    ASSERT_TRUE(device.write_config(0x206C, 0x02000400));
    ASSERT_TRUE(device.write_config(0x2068, 0x0010013F));
    ASSERT_TRUE(device.wait_autoloader());
    ASSERT_TRUE(device.write_config(0x206C, 0x0209C001));
    // (63 << 9) | 0x13F = 0x7f3f, the value kBootTrace stores at this step.
    ASSERT_TRUE(device.write_config(0x2068, (63 << 9) | 0x13F));
    ASSERT_TRUE(device.wait_autoloader());
    // The hsp-control store that comes right before the host buffer attach in kBootTrace.
    ASSERT_TRUE(device.write_config(0x3044, 0x800));
    // A batch of 64 one-frame tiles.
    Bytes transport(ipu::driver::loader::kTransportBytes);
    for (std::uint32_t t = 0; t < 64; ++t) {
      // Frame offset 0x1000 + 1024 × t, so tile 1's frame is at 0x1400, which the gap case
      // replaces with 0x1800.
      put(transport, 8 * t, 0x1000 + 1024 * t);
      put(transport, 8 * t + 4, 1);
      const Bytes frame = ipu::driver::frame_tile(t, ipu::test::pattern_bytes(992, t)).value();
      std::copy(frame.begin(), frame.end(), transport.begin() + 0x1000 + 1024 * t);
    }
    // The defaults follow the loader's protocol; each case spoils one of them.
    bool guard = true, attach = true;
    std::uint32_t mark = 1;
    c.spoil(transport, guard, attach, mark);
    auto buffer = HostBuffer::create(transport.size());
    std::copy(transport.begin(), transport.end(), buffer->data());
    if (attach) {
      ASSERT_TRUE(buffer->attach(device, 0));
    }
    std::optional<ExchangeBufferGuard> exchange;
    if (guard) {
      // The guard sets up the exchange buffers for the transport; group A is then written back, as
      // in the trace where group A returns to 2 before the first mark.
      exchange.emplace(std::move(ExchangeBufferGuard::create(device).value()));
      ASSERT_TRUE(exchange->restore_group_a());
    }
    // Strict: the store the chip refuses may fail at once.
    (void)device.write_config(0x302C, mark);
    // The model counts GS1 back to 0 only for a batch it accepts, so each spoiled batch times out
    // here with exactly one recorded host error.
    auto r = device.wait_mark(0x302C, 0, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(sim.host_errors(), std::vector<std::string>{c.host_error});
  }
}

TEST(SimBootloader, TheApplicationWaitsForMarkOneToBeReleased) {
  // Not strict, so a wrong mark is recorded as a host error instead of failing the store.
  SimChip sim(R"({"strict": false})");
  ASSERT_TRUE(load(sim, tiles_of(64, 16)));
  ASSERT_TRUE(sim.device().set_mark(3));
  EXPECT_EQ(sim.host_errors(), std::vector<std::string>{"application release expects GS1 mark 1, observed 3"});
  // Mark 1 releases the application; GS1 then returns to 0 and the phase becomes Released.
  ASSERT_TRUE(sim.device().set_mark(1));
  ASSERT_TRUE(sim.device().wait_mark(0x302C, 0, 1s));
  EXPECT_EQ(sim.chip().program_state().phase, ipu::sim::Phase::Released);
}

namespace {
// The first column is virtual time; "device" lines are events of the simulated chip and
// "device-store" its own register writes. The batch of 1088 frames is 64 tiles × 17 frames; after
// the initial sync the exchange buffers and ccsr are written back twice before the host buffer is
// detached and the device closed.
const char* const kBootTrace = R"(             0 power-on tiles=1472
             0 open
          5000 ioctl 0xc008ed0a attach-ipu arg=0 -> ok
         10000 ioctl 0xc008ed0e set-ipu-id arg=0 -> ok
         15000 ioctl 0xed22 stop-monitoring arg=0 -> ok
         20000 ioctl 0xc008ed1f icu-mailbox -> ok
         25000 ioctl 0xed23 start-monitoring arg=0 -> ok
         30000 ioctl 0xed24 accumulate-errors arg=0 -> ok
         35000 ioctl 0x4004ed2d notify-reset arg=0 -> ok
         40000 ioctl 0x4008ed2f set-secondary-ipu-id -> ok
         40100 store 0x02000 ccsr <- 0x00000403
         40200 store 0x0302c gs1 <- 0x00000000
         41200 load 0x0302c gs1 = 0x00000000
         41300 store 0x03030 gs2 <- 0x00000000
         42300 load 0x03030 gs2 = 0x00000000
         42400 store 0x02068 autoloader <- 0x00000000
         42500 store 0x02070 autoloader-data <- 0x00000000
         45600 (previous line repeated 31 more times)
         46600 load 0x02068 autoloader = 0x00000000
         46700 store 0x02070 autoloader-data <- 0x00000000
         49800 (previous line repeated 31 more times)
         50800 load 0x02068 autoloader = 0x00000000
         50900 store 0x02070 autoloader-data <- 0x00000000
         54000 (previous line repeated 31 more times)
         55000 load 0x02068 autoloader = 0x00000000
         55100 store 0x02070 autoloader-data <- 0x00000000
         58200 (previous line repeated 31 more times)
         59200 load 0x02068 autoloader = 0x00000000
         59300 store 0x02070 autoloader-data <- 0x00000000
         62400 (previous line repeated 31 more times)
         63400 load 0x02068 autoloader = 0x00000000
         63500 store 0x02070 autoloader-data <- 0x00000000
         66600 (previous line repeated 31 more times)
         67600 load 0x02068 autoloader = 0x00000000
         67700 store 0x02070 autoloader-data <- 0x00000000
         70800 (previous line repeated 31 more times)
         71800 load 0x02068 autoloader = 0x00000000
         71900 store 0x02070 autoloader-data <- 0x00000000
         75000 (previous line repeated 31 more times)
         76000 load 0x02068 autoloader = 0x00000000
         76100 store 0x0206c autoloader-descriptor <- 0x02000400
         76200 store 0x02068 autoloader <- 0x0010013f
         77200 load 0x02068 autoloader = 0x0010013f
        178200 load 0x02068 autoloader = 0x0010003f
        178300 store 0x0206c autoloader-descriptor <- 0x0209c001
        178400 store 0x02068 autoloader <- 0x00007f3f
        179400 load 0x02068 autoloader = 0x00007f3f
        211168 device autoloader copy to 64 tiles done
        280400 load 0x02068 autoloader = 0x00007e3f
        280500 store 0x03044 hsp-control <- 0x00000800
        285500 ioctl 0xc008ed0b attach-host-buffer id=0 length=42213376 -> ok
        286500 load 0x02000 ccsr = 0x00000403
        286600 store 0x05404 xbuf-a[0] <- 0x07fffffa
        286700 store 0x05804 xbuf-a[1] <- 0x07fffffa
        286800 store 0x05c04 xbuf-a[2] <- 0x07fffffa
        286900 store 0x06004 xbuf-a[3] <- 0x07fffffa
        287000 store 0x06404 xbuf-a[4] <- 0x07fffffa
        287100 store 0x06804 xbuf-a[5] <- 0x07fffffa
        287200 store 0x06c04 xbuf-a[6] <- 0x07fffffa
        287300 store 0x07004 xbuf-a[7] <- 0x07fffffa
        287400 store 0x1b804 xbuf-b[0] <- 0x07fffffa
        287500 store 0x1bc04 xbuf-b[1] <- 0x07fffffa
        287600 store 0x1c004 xbuf-b[2] <- 0x07fffffa
        287700 store 0x1c404 xbuf-b[3] <- 0x07fffffa
        287800 store 0x1c804 xbuf-b[4] <- 0x07fffffa
        287900 store 0x1cc04 xbuf-b[5] <- 0x07fffffa
        288000 store 0x1d004 xbuf-b[6] <- 0x07fffffa
        288100 store 0x1d404 xbuf-b[7] <- 0x07fffffa
        288200 store 0x02000 ccsr <- 0x00000001
        289200 load 0x02000 ccsr = 0x00000001
        289300 store 0x05404 xbuf-a[0] <- 0x00000002
        289400 store 0x05804 xbuf-a[1] <- 0x00000002
        289500 store 0x05c04 xbuf-a[2] <- 0x00000002
        289600 store 0x06004 xbuf-a[3] <- 0x00000002
        289700 store 0x06404 xbuf-a[4] <- 0x00000002
        289800 store 0x06804 xbuf-a[5] <- 0x00000002
        289900 store 0x06c04 xbuf-a[6] <- 0x00000002
        290000 store 0x07004 xbuf-a[7] <- 0x00000002
        290100 store 0x0302c gs1 <- 0x00000001
        291100 load 0x0302c gs1 = 0x00000001
        393100 (previous line repeated 2 more times)
        400900 device bootloader batch 0 accepted (1088 frames)
        494100 load 0x0302c gs1 = 0x00000000
        495100 (previous line repeated 1 more times)
        495200 store 0x0302c gs1 <- 0x00000001
        495200 device sentinel: application started on 64 tiles
        496200 load 0x0302c gs1 = 0x00000001
        497200 (previous line repeated 1 more times)
        500200 device-store 0x0302c gs1 <- 0x00000000
        598200 load 0x0302c gs1 = 0x00000000
        598300 store 0x0302c gs1 <- 0x00000001
        598300 device initial sync mark 1
        599300 load 0x0302c gs1 = 0x00000001
        603300 device-store 0x0302c gs1 <- 0x00000000
        700300 load 0x0302c gs1 = 0x00000000
        700400 store 0x05404 xbuf-a[0] <- 0x00000002
        700500 store 0x05804 xbuf-a[1] <- 0x00000002
        700600 store 0x05c04 xbuf-a[2] <- 0x00000002
        700700 store 0x06004 xbuf-a[3] <- 0x00000002
        700800 store 0x06404 xbuf-a[4] <- 0x00000002
        700900 store 0x06804 xbuf-a[5] <- 0x00000002
        701000 store 0x06c04 xbuf-a[6] <- 0x00000002
        701100 store 0x07004 xbuf-a[7] <- 0x00000002
        701200 store 0x1b804 xbuf-b[0] <- 0x0020820a
        701300 store 0x1bc04 xbuf-b[1] <- 0x0020820a
        701400 store 0x1c004 xbuf-b[2] <- 0x0020820a
        701500 store 0x1c404 xbuf-b[3] <- 0x0020820a
        701600 store 0x1c804 xbuf-b[4] <- 0x0020820a
        701700 store 0x1cc04 xbuf-b[5] <- 0x0020820a
        701800 store 0x1d004 xbuf-b[6] <- 0x0020820a
        701900 store 0x1d404 xbuf-b[7] <- 0x0020820a
        702000 store 0x02000 ccsr <- 0x00000403
        703000 load 0x02000 ccsr = 0x00000403
        703100 store 0x05404 xbuf-a[0] <- 0x00000002
        703200 store 0x05804 xbuf-a[1] <- 0x00000002
        703300 store 0x05c04 xbuf-a[2] <- 0x00000002
        703400 store 0x06004 xbuf-a[3] <- 0x00000002
        703500 store 0x06404 xbuf-a[4] <- 0x00000002
        703600 store 0x06804 xbuf-a[5] <- 0x00000002
        703700 store 0x06c04 xbuf-a[6] <- 0x00000002
        703800 store 0x07004 xbuf-a[7] <- 0x00000002
        703900 store 0x1b804 xbuf-b[0] <- 0x0020820a
        704000 store 0x1bc04 xbuf-b[1] <- 0x0020820a
        704100 store 0x1c004 xbuf-b[2] <- 0x0020820a
        704200 store 0x1c404 xbuf-b[3] <- 0x0020820a
        704300 store 0x1c804 xbuf-b[4] <- 0x0020820a
        704400 store 0x1cc04 xbuf-b[5] <- 0x0020820a
        704500 store 0x1d004 xbuf-b[6] <- 0x0020820a
        704600 store 0x1d404 xbuf-b[7] <- 0x0020820a
        704700 store 0x02000 ccsr <- 0x00000403
        705700 load 0x02000 ccsr = 0x00000403
        710700 ioctl 0xc008ed0c detach-host-buffer id=0 -> ok
        710700 close
)";
}  // namespace
