// The simulated chip itself: persistence, power-on, configuration errors,
// strict host checks, rules, trace and the autoloader.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "ipu/backend/ioctl.hpp"
#include "ipu/sim/chip.hpp"
#include "ipu/support/io.hpp"
#include "sim_fixture.hpp"

using namespace std::chrono_literals;
using ipu::sim::Chip;
using ipu::test::SimChip;

namespace {
// Opens the chip in `dir` and returns an empty string on success; on failure it returns the
// error's `invalid` text, or "errno N" built from the error code when that text is empty, so each
// case can compare one string.
std::string open_failure(const std::filesystem::path& dir) {
  auto chip = Chip::open(dir);
  if (chip) return "";
  return chip.error().invalid.empty() ? fmt::format("errno {}", chip.error().error.code) : chip.error().invalid;
}
}  // namespace

TEST(SimState, PersistsBetweenOpensAndPowerCyclesOnNewPowerOnConfiguration) {
  SimChip sim(R"({"power_on": {"registers": {"0x2000": 17}}})");
  {
    Chip& chip = sim.chip();
    EXPECT_EQ(chip.tile_count(), 1472U);
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    // Tile 1471 is the last of 1472 tiles, and 0xE7FFC is the last word below the end of tile
    // memory at 0xE8000, so this write just fits.
    ASSERT_TRUE(chip.write_sram(1471, 0xE7FFC, bytes));
    // Tile 1472 is one past the last tile, so the write is rejected.
    EXPECT_FALSE(chip.write_sram(1472, 0x4C000, bytes));
    // Four bytes at 0xE7FFD would end at 0xE8001, past 0xE8000, and also start unaligned; the
    // write is rejected.
    EXPECT_FALSE(chip.write_sram(0, 0xE7FFD, bytes));
    ipu::sim::Context c;
    c.active = true;
    c.pc = 0x4C444;
    c.m[7] = 77;
    // Stores an active context with one M register set into tile 3, context 6; the second open
    // checks that it survived.
    chip.set_context(3, 6, c);
    // Advances the chip's virtual clock by 5 ms; the second open expects `now()` to still read 5
    // ms.
    chip.sleep(5ms);
    // Closing and then calling `sim.chip()` again opens the same directory, which is what the
    // second block relies on to see persisted state.
    sim.close();
  }
  {
    Chip& chip = sim.chip();
    // Bytes 1, 2, 3, 4 read back as one little-endian word, 0x04030201.
    EXPECT_EQ(chip.sram_word(1471, 0xE7FFC), 0x04030201U);
    EXPECT_EQ(chip.context(3, 6).pc, 0x4C444U);
    EXPECT_EQ(chip.context(3, 6).m[7], 77U);
    // An active context reads back with state 1.
    EXPECT_EQ(chip.context(3, 6).state(), 1U);
    EXPECT_EQ(chip.now(), 5ms);
    EXPECT_EQ(chip.peek(0x2000), 17U);
    sim.close();
  }
  // Rules and tracing are not power-on state.
  sim.write_config(R"({"power_on": {"registers": {"0x2000": 17}}, "trace": true, "rules": []})");
  // Only trace and rules changed, so the chip is not power-cycled and the SRAM word is still
  // there.
  EXPECT_EQ(sim.chip().sram_word(1471, 0xE7FFC), 0x04030201U);
  sim.close();
  // A different power-on register value counts as a new power-on configuration: SRAM is cleared,
  // the register takes the new value 18 and virtual time restarts at zero.
  sim.write_config(R"({"power_on": {"registers": {"0x2000": 18}}})");
  EXPECT_EQ(sim.chip().sram_word(1471, 0xE7FFC), 0U);
  EXPECT_EQ(sim.chip().peek(0x2000), 18U);
  EXPECT_EQ(sim.chip().now(), 0ns);
  // The exchange-buffer groups power on with their operating values.
  EXPECT_EQ(sim.chip().peek(0x5404 + 7 * 0x400), 2U);
  EXPECT_EQ(sim.chip().peek(0x1B804), 0x0020820AU);
}

TEST(SimState, SramSeedsFromFilesAndSparseStorage) {
  SimChip sim;
  const std::vector<std::uint8_t> image = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_TRUE(ipu::support::write_file(sim.dir() / "image.bin", image));
  // Seeds tile 2 from the file's eight bytes starting at 0x60000.
  sim.write_config(R"({"power_on": {"sram": [{"tile": 2, "address": "0x60000", "file": "image.bin"}]}})");
  // The word at 0x60004 holds the file's bytes 5, 4, 3, 2, read little-endian as 0x02030405.
  EXPECT_EQ(sim.chip().sram_word(2, 0x60004), 0x02030405U);
  sim.close();
  // The state file takes space only for what was written.
  struct stat st {};
  ASSERT_EQ(::stat((sim.dir() / "chip.bin").c_str(), &st), 0);
  // The file's apparent size covers the whole chip: 942211072 bytes for 1472 tiles, as the
  // state-size error below reports.
  EXPECT_GT(st.st_size, 900'000'000);
  // Allocated blocks stay under 4 MiB, so the unwritten SRAM takes no disk space.
  EXPECT_LT(st.st_blocks * 512, 4LL << 20);
  // Changing the seed file's contents power-cycles the chip.
  ASSERT_TRUE(ipu::support::write_file(sim.dir() / "image.bin", std::vector<std::uint8_t>{1, 0, 0, 0}));
  // The file now holds only one word, so after the power cycle 0x60000 holds 1 and 0x60004, no
  // longer seeded, reads zero.
  EXPECT_EQ(sim.chip().sram_word(2, 0x60000), 1U);
  EXPECT_EQ(sim.chip().sram_word(2, 0x60004), 0U);
}

TEST(SimState, MalformedStateAndConfigurationAreClearErrors) {
  ipu::test::TempDir dir;
  const auto state = dir / "chip.bin";
  const auto config = dir / "sim.json";
  struct Case {
    std::string config;
    std::string message_end;
  };
  // Each case pairs a bad sim.json with text that must appear somewhere in the error; the shared
  // prefix is checked separately.
  const Case configs[] = {
      {"{", "syntax error while parsing object"},
      {R"({"powr_on": {}})", "sim.json: unknown key \"powr_on\""},
      {R"({"power_on": {"tiles": 5121}})", "sim.json: power_on.tiles: 5121 is out of range (at most 5120)"},
      {R"({"power_on": {"contexts": [{"tile": 1472, "context": 0}]}})",
       "sim.json: power_on.contexts[0].tile: 1472 is out of range (at most 1471)"},
      {R"({"power_on": {"contexts": [{"tile": 1, "context": 0, "exception": "TEXCPT_OOPS"}]}})",
       "sim.json: power_on.contexts[0].exception: \"TEXCPT_OOPS\" is not a number"},
      {R"({"power_on": {"sram": [{"tile": 1, "address": "0xe7ffc", "words": [1, 2]}]}})",
       "sim.json: power_on.sram[0]: 0xe7ffc..0xe8004 is not a word-aligned range of tile memory 0x4c000..0xe8000"},
      {R"({"power_on": {"sram": [{"tile": 1, "address": "0x4c000", "file": "none.bin"}]}})",
       "none.bin: No such file or directory (os error 2)"},
      {R"({"rules": [{"event": "load", "action": "stuck"}]})",
       "sim.json: rules[0].action: \"stuck\" does not apply to this event"},
      {R"({"rules": [{"event": "tdi", "match": {"offset": 4}, "action": "stuck"}]})",
       "sim.json: rules[0].match: unknown key \"offset\""},
      {R"({"rules": [{"event": "tdi", "action": {"status": 0}}]})", "sim.json: rules[0].action.status: a TDI error code is 1..7"},
      {R"({"timing": {"load_ns": -1}})", "sim.json: timing.load_ns: must not be negative"},
  };
  for (const auto& c : configs) {
    ASSERT_TRUE(ipu::support::write_file(config, c.config));
    const std::string message = open_failure(dir.path());
    // Every configuration error starts by naming the configuration file, whatever the failing key.
    EXPECT_TRUE(message.starts_with("simulated chip configuration " + config.string() + ": ")) << message;
    EXPECT_NE(message.find(c.message_end), std::string::npos) << message;
  }
  // Removes the configuration so that the next open uses defaults and writes a valid state file.
  std::filesystem::remove(config);

  ASSERT_TRUE(Chip::open(dir.path()));  // creates a good state
  // Keeps the first 64 KiB of a good state file; writing just these bytes back yields a file whose
  // size does not match the chip.
  std::vector<std::uint8_t> good(64 * 1024);
  {
    std::ifstream in(state, std::ios::binary);
    in.read(reinterpret_cast<char*>(good.data()), static_cast<std::streamsize>(good.size()));
  }
  const std::string prefix = "simulated chip state " + state.string() + ": ";
  const std::string suffix = "; remove it to power the chip on afresh";
  // Returns a copy of the good bytes with the byte at `at` replaced.
  auto corrupt = [&](std::size_t at, std::uint8_t value) {
    auto bytes = good;
    bytes[at] = value;
    return bytes;
  };
  struct StateCase {
    std::vector<std::uint8_t> bytes;
    std::string what;
  };
  // 1472 is 0x05C0, so replacing byte 13 with 0xFF gives 0xFFC0, or 65472, which fits a
  // little-endian tile count at bytes 12..13. The unchanged 64 KiB copy fails only on size, and
  // 100 zero bytes are too short for a header.
  const StateCase states[] = {
      {corrupt(0, 'X'), "not a simulated chip state (bad magic)"},
      {corrupt(8, 1), "unsupported state version 1"},
      {corrupt(13, 0xFF), "tile count 65472 is out of range"},
      {good, "size 65536 does not match a chip of 1472 tiles (942211072 bytes)"},
      {std::vector<std::uint8_t>(100, 0), "truncated header (100 bytes)"},
  };
  for (const auto& c : states) {
    ASSERT_TRUE(ipu::support::write_file(state, c.bytes));
    // State errors must match exactly, including the prefix naming the file and the closing hint
    // to remove it.
    EXPECT_EQ(open_failure(dir.path()), prefix + c.what + suffix);
  }
}

TEST(SimHostChecks, RecordProtocolErrorsOfTheHost) {
  // Registers 0x100..0x200 are plain storage and the chip has only 16 tiles, so tile 16's control
  // block is absent.
  SimChip sim(R"({"strict": false, "plain_registers": [["0x100", "0x200"]], "power_on": {"tiles": 16}})");
  Chip& chip = sim.chip();
  // Goes through the backend interface so that the test can issue raw requests, loads and stores
  // that the Device would never make.
  auto& b = static_cast<ipu::backend::Backend&>(chip);
  // This request before attach fails with EINVAL and is the first recorded host error.
  EXPECT_EQ(b.ioctl(ipu::backend::ioctl::kStopMonitoring, 0).error().code, EINVAL);  // before attach
  ASSERT_TRUE(b.ioctl(ipu::backend::ioctl::kAttachIpu, 0));
  b.store32(0x104, 1);                           // plain register
  EXPECT_EQ(b.load32(0x104), 1U);
  b.store32(0x204, 1);                           // not plain, not modelled
  // A load from an unmodelled register returns all ones.
  EXPECT_EQ(b.load32(0x204), 0xFFFFFFFFU);
  EXPECT_EQ(b.load32(0x80000), 0xFFFFFFFFU);     // outside the space
  b.store32(0x2002, 0);                          // unaligned
  // Tile 16's block starts at 0x30000 + 16 * 0x40 = 0x30400, which does not exist on a 16-tile
  // chip.
  EXPECT_EQ(b.load32(0x30000 + 16 * 0x40), 0xFFFFFFFFU);  // absent tile
  b.store32(0x30000 + 0x08, 0);                  // hole in a control block
  b.store32(0x30000 + 0x00, 0);                  // read-only context state
  b.store32(0x30000 + 0x18, 1);                  // release without a stop
  b.store32(0x30000 + 0x0C, 0x43008070);         // instruction without command
  b.store32(0x30000 + 0x24, 5);                  // unknown command
  // An unknown request number fails with ENOTTY.
  EXPECT_EQ(b.ioctl(0xED99, 0).error().code, ENOTTY);
  // Host errors are recorded in call order, one for each faulty action above, 12 in all.
  EXPECT_EQ(sim.host_errors(), (std::vector<std::string>{
                                   "request 0xed22 (stop-monitoring) before attach",
                                   "store to unknown register 0x204",
                                   "load from unknown register 0x204",
                                   "load from invalid configuration offset 0x80000",
                                   "store to invalid configuration offset 0x2002",
                                   "load from the control block of tile 16, which this chip does not have",
                                   "store to unknown register 0x30008 (tile 0 block +0x8)",
                                   "store to read-only register tile 0 context-state",
                                   "release of tile 0 context 0, which no stop request stopped",
                                   "tile 0 TDI instruction 0x43008070 stored without a TDI command",
                                   "tile 0 unknown TDI command 0x5",
                                   "unknown request 0xed99",
                               }));
  sim.close();
  // The errors also persist in the chip directory after close, each stamped with virtual time.
  const auto persisted = ipu::sim::read_host_errors(sim.dir());
  ASSERT_EQ(persisted.size(), 12U);
  EXPECT_EQ(persisted[0].text, "request 0xed22 (stop-monitoring) before attach");
  // The first error carries 5000 ns, the time at which the first request was handled.
  EXPECT_EQ(persisted[0].time_ns, 5000U);
}

TEST(SimRules, SkipAndTimesCountAcrossOpensUntilTheRulesChange) {
  const std::string rules =
      R"({"rules": [{"event": "load", "match": {"offset": "0x2000"}, "action": {"read": 99}, "skip": 1, "times": 2}]})";
  SimChip sim(rules);
  auto read = [&] { return static_cast<ipu::backend::Backend&>(sim.chip()).load32(0x2000); };
  EXPECT_EQ(read(), 0U);
  EXPECT_EQ(read(), 99U);
  sim.close();
  // The rule's counters persist across the close, so this third load is still the second override.
  EXPECT_EQ(read(), 99U);
  // Both overrides are spent, so the modelled value 0 returns.
  EXPECT_EQ(read(), 0U);
  sim.close();
  // A changed rule set starts its counters afresh: the new rule applies at once to one load.
  sim.write_config(R"({"rules": [{"event": "load", "match": {"offset": "0x2000"}, "action": {"read": 98}, "times": 1}]})");
  EXPECT_EQ(read(), 98U);
  EXPECT_EQ(read(), 0U);
}

TEST(SimTrace, StampsHostActionsWithVirtualTimeAndFoldsRepeats) {
  SimChip sim(R"({"trace": true, "power_on": {"registers": {"0x302c": 1}}})");
  auto& d = sim.device();
  // Register 0x302c powers on as 1, so waiting 300 µs for it to become 0 fails, leaving a run of
  // identical polling loads in the trace.
  EXPECT_FALSE(d.wait_mark(0x302C, 0, 300us));
  ASSERT_TRUE(d.read_tile_program_counter(4, 2));
  sim.close();
  const auto lines = sim.trace_lines();
  // Needs at least eight trace lines; each line starts with the virtual time in nanoseconds,
  // right-aligned.
  const std::vector<std::string> head(lines.begin(), lines.begin() + 8);
  // Identical successive polling loads fold into one "repeated" line stamped with the time of the
  // last repeat: three more loads end at 314000 ns.
  EXPECT_EQ(head, (std::vector<std::string>{
                      "             0 power-on tiles=1472",
                      "             0 open",
                      "          5000 ioctl 0xc008ed0a attach-ipu arg=0 -> ok",
                      "         10000 ioctl 0xc008ed0e set-ipu-id arg=0 -> ok",
                      "         11000 load 0x0302c gs1 = 0x00000001",
                      "        314000 (previous line repeated 3 more times)",
                      "        315000 load 0x30100 tile 4 context-state = 0x00000000",
                      "        316000 load 0x30104 tile 4 stop-request = 0x00000000",
                  }));
  const std::string tdi = "tdi tile 4 context 2 instruction 0x43008070 -> error 0 data 0x00000000";
  // Reading one program counter issues this TDI instruction exactly once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.ends_with(tdi); }), 1);
  EXPECT_TRUE(lines.back().ends_with(" close"));
}

TEST(SimAutoloader, StagesAnImageAndCopiesItToTheFirstTiles) {
  SimChip sim(R"({"power_on": {"tiles": 8}})");
  auto& d = sim.device();
  // The staging sequence writes 0 to 0x2068, 256 words to 0x2070, the value to 0x206C, then the
  // start value to 0x2068.
  ASSERT_TRUE(d.write_config(0x2068, 0));
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(d.write_config(0x2070, 0x1000 + i));
  ASSERT_TRUE(d.write_config(0x206C, (1U << 10) | 0x02000000));
  ASSERT_TRUE(d.write_config(0x2068, 0x0010013F));
  // Bit 8 of 0x2068 reads back set straight after the start write.
  EXPECT_EQ(d.read_config(0x2068).value() & 0x100, 0x100U);
  ASSERT_TRUE(d.wait_autoloader());
  ASSERT_TRUE(d.write_config(0x206C, 1 | 0x0209C000));
  // The tile count minus one goes in bits 9 and up: (4 - 1) << 9 | 0x13F is 0x73F, copying to
  // tiles 0..3.
  ASSERT_TRUE(d.write_config(0x2068, ((4U - 1) << 9) | 0x13F));
  ASSERT_TRUE(d.wait_autoloader());
  EXPECT_EQ(sim.chip().sram_word(3, 0x4C000), 0x1000U);
  // The 256th staged word, 0x1000 + 255, lands at 0x4C000 + 255 * 4 = 0x4C3FC.
  EXPECT_EQ(sim.chip().sram_word(3, 0x4C3FC), 0x10FFU);
  // Tile 4 is past the four copied tiles and stays zero.
  EXPECT_EQ(sim.chip().sram_word(4, 0x4C000), 0U);
  EXPECT_TRUE(sim.host_errors().empty());
}

namespace {
// Stages one KiB of words `first`, `first` + 1, ... and copies it to the
// first `tiles` tiles.
void autoloader_copy(ipu::driver::Device& d, std::uint32_t first, std::uint32_t tiles) {
  ASSERT_TRUE(d.write_config(0x2068, 0));
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(d.write_config(0x2070, first + i));
  ASSERT_TRUE(d.write_config(0x206C, (1U << 10) | 0x02000000));
  ASSERT_TRUE(d.write_config(0x2068, 0x0010013F));
  ASSERT_TRUE(d.wait_autoloader());
  ASSERT_TRUE(d.write_config(0x206C, 1 | 0x0209C000));
  // For 6 tiles this is 5 << 9 | 0x13F = 0xB3F; `tiles` must be at least 1, since 0 would wrap the
  // subtraction.
  ASSERT_TRUE(d.write_config(0x2068, ((tiles - 1) << 9) | 0x13F));
  ASSERT_TRUE(d.wait_autoloader());
}

// Words of tile memory from `address`.
std::vector<std::uint32_t> words(Chip& chip, std::uint16_t tile, std::uint32_t address, std::size_t count) {
  std::vector<std::uint32_t> out;
  // Reads `count` successive words at 4-byte steps, one `sram_word` call each.
  for (std::size_t i = 0; i < count; ++i) out.push_back(chip.sram_word(tile, address + 4 * static_cast<std::uint32_t>(i)));
  return out;
}
}  // namespace

// The copy is kept with the chip's state and written into a tile's memory
// when the tile is next accessed; every access must see it as landed.
TEST(SimAutoloader, CopyIsSeenByEveryLaterAccessOfEachTile) {
  SimChip sim(R"({"power_on": {"tiles": 8}})");
  // Tiles 0..5 receive words 0x1000..0x10FF at 0x4C000..0x4C3FC.
  autoloader_copy(sim.device(), 0x1000, 6);
  Chip& chip = sim.chip();
  // A small write inside the copy keeps the copy around it.
  const std::uint8_t word[] = {0xAA, 0xBB, 0xCC, 0xDD};
  ASSERT_TRUE(chip.write_sram(1, 0x4C100, word));
  // 0x4C100 is word 0x40 of the copy, so its neighbours keep 0x103F and 0x1041.
  EXPECT_EQ(words(chip, 1, 0x4C0FC, 3), (std::vector<std::uint32_t>{0x103F, 0xDDCCBBAA, 0x1041}));
  // A gathered write from 0x4c010 over the rest of the copy (a bootloader
  // writing an image) leaves the copy's first 16 bytes; one that stops
  // short leaves the copy after it.
  const std::vector<std::uint8_t> image(1024, 0x5A), short_piece(8, 0x5A);
  // Two pieces of 500 and 524 bytes make 1024 bytes from 0x4C010 to 0x4C410, which runs past the
  // copy's end at 0x4C400.
  const std::span<const std::uint8_t> covering[] = {std::span(image).first(500), std::span(image).subspan(500)};
  const std::span<const std::uint8_t> partial[] = {short_piece};
  ASSERT_TRUE(chip.write_sram(2, 0x4C010, covering));
  // Eight bytes cover only 0x4C010..0x4C018 of tile 3.
  ASSERT_TRUE(chip.write_sram(3, 0x4C010, partial));
  EXPECT_EQ(words(chip, 2, 0x4C008, 4), (std::vector<std::uint32_t>{0x1002, 0x1003, 0x5A5A5A5A, 0x5A5A5A5A}));
  EXPECT_EQ(chip.sram_word(2, 0x4C3FC), 0x5A5A5A5AU);
  // Tile 3 keeps 0x1003 at 0x4C00C and 0x1006 at 0x4C018, the word index 6 just after the short
  // piece.
  EXPECT_EQ(words(chip, 3, 0x4C00C, 4), (std::vector<std::uint32_t>{0x1003, 0x5A5A5A5A, 0x5A5A5A5A, 0x1006}));
  std::uint8_t bytes[8] = {};
  // A raw byte read also sees the copy: 0x4C3F8 is word 0xFE, so its low byte is 0xFE, and the
  // next word's low byte is 0xFF.
  ASSERT_TRUE(chip.read_sram(0, 0x4C3F8, bytes));
  EXPECT_EQ(bytes[0], 0xFE);
  EXPECT_EQ(bytes[4], 0xFF);
  sim.close();
  // Tiles 4 and 5 still hold the first copy when a second one, to two
  // tiles, replaces it, also in a later process.
  autoloader_copy(sim.device(), 0x2000, 2);
  sim.close();
  Chip& later = sim.chip();
  EXPECT_EQ(later.sram_word(0, 0x4C000), 0x2000U);
  // Word 0x40 of the new copy replaces tile 1's earlier single-word write.
  EXPECT_EQ(later.sram_word(1, 0x4C100), 0x2040U);
  EXPECT_EQ(later.sram_word(4, 0x4C000), 0x1000U);
  EXPECT_EQ(later.sram_word(5, 0x4C3FC), 0x10FFU);
  // Tile 2 is outside the second copy and keeps the image written over the first.
  EXPECT_EQ(later.sram_word(2, 0x4C010), 0x5A5A5A5AU);
  EXPECT_EQ(later.sram_word(6, 0x4C000), 0U);
  EXPECT_TRUE(sim.host_errors().empty());
}
