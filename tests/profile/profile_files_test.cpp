// Reading cycle and memory profiles, and the profile-inspect and
// memory-inspect commands, run as a user would.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <random>
#include <string>
#include <vector>

#include "ipu/profile/profile.hpp"

#include "profile_writer.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace ipu::test {
namespace {

using profile::CycleProfile;
using profile::MemoryProfile;
using profile::Sample;
using profile::Step;
using profile::Tile;
using Lines = std::vector<std::string>;

// Builds a sample whose step sets only phase, epoch and operation; kind stays 1, kernel and
// metadata stay empty and the step value stays 0, from the Step defaults.
Sample sample(std::uint32_t start, std::uint32_t end, std::uint32_t phase, std::string operation,
              std::uint32_t epoch = 0) {
  return Sample{start, end, Step{.phase = phase, .epoch = epoch, .operation = std::move(operation)}};
}

// Declared ahead so the random-damage test can encode the memory fixture, which is defined further
// down beside the memory tests.
MemoryProfile memory_fixture_for_damage();

// Each test gets its own TempDir, so names only need to be unique within one test; writing a name
// again truncates and replaces the earlier bytes.
class ProfileFiles : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto path = dir_ / name;
    profile::write(path, bytes);
    return path.string();
  }
  // Encodes with the default segment sizes, writes p.bin and runs profile-inspect on that path.
  CliResult inspect(const CycleProfile& p) { return run_cli({"profile-inspect", file("p.bin", profile::encode(p))}); }
  TempDir dir_;
};

TEST_F(ProfileFiles, InspectAggregatesStepsThenOperations) {
  CycleProfile p;
  // One step of "matmul" runs 100 cycles on tile 3 and 140 on tile 7 and
  // counts once, with 140; a second phase runs 60.
  p.tiles = {Tile{3, {sample(1000, 1100, 1, "matmul"), sample(1100, 1160, 2, "matmul"), sample(1200, 1210, 1, "add")}},
             Tile{7, {sample(50, 190, 1, "matmul"), sample(0xfffffff0, 0x10, 4, "Zeta")}}};
  auto r = inspect(p);
  ASSERT_EQ(r.status, 0) << r.err;
  // Lines are sorted by the operation's bytes, so Zeta comes before add. Zeta's sample ends
  // numerically before it starts and its length wraps modulo 2^32: 0x10 - 0xfffffff0 = 0x20 = 32
  // cycles.
  EXPECT_EQ(result_lines(r.out), (Lines{"operation=Zeta phases=1 cycles=32 maxPhaseCycles=32",
                                        "operation=add phases=1 cycles=10 maxPhaseCycles=10",
                                        "operation=matmul phases=2 cycles=200 maxPhaseCycles=140"}));
  EXPECT_EQ(r.err, "");
}

TEST_F(ProfileFiles, InspectSeparatesEpochsOfOnePhase) {
  CycleProfile p;
  // Same phase 1 but epochs 0 and 1, so they count as two phases: 10 + 20 = 30 cycles, the longer
  // being 20.
  p.tiles = {Tile{0, {sample(0, 10, 1, "op", 0), sample(10, 30, 1, "op", 1)}}};
  auto r = inspect(p);
  EXPECT_EQ(result_lines(r.out), (Lines{"operation=op phases=2 cycles=30 maxPhaseCycles=20"}));
}

TEST_F(ProfileFiles, EmptyProfilesPrintNothing) {
  CycleProfile no_tiles;
  CycleProfile no_samples;
  no_samples.tiles = {Tile{1, {}}, Tile{2, {}}};
  // Neither a profile without tiles nor one whose tiles hold no samples is an error; both exit 0
  // with no result lines.
  for (const auto& p : {no_tiles, no_samples}) {
    auto r = inspect(p);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(result_lines(r.out), Lines{});
  }
}

TEST_F(ProfileFiles, AcceptsVersionsOneToThree) {
  for (std::uint32_t version : {1u, 2u, 3u}) {
    CycleProfile p;
    p.version = version;
    p.tiles = {Tile{0, {sample(0, 5, 0, "op")}}};
    auto r = inspect(p);
    EXPECT_EQ(r.status, 0) << version << r.err;
    EXPECT_EQ(result_lines(r.out), (Lines{"operation=op phases=1 cycles=5 maxPhaseCycles=5"}));
  }
}

TEST_F(ProfileFiles, ReadFailuresAreReportedWithTheirCause) {
  CycleProfile v4;
  v4.version = 4;
  CycleProfile kind4;
  kind4.tiles = {Tile{0, {sample(0, 5, 0, "op")}}};
  kind4.tiles[0].samples[0].step.kind = 4;
  CycleProfile bad_kernel;
  bad_kernel.tiles = {Tile{0, {sample(0, 5, 0, "op"), sample(5, 6, 0, "op")}}};
  // Only the second sample has the bad kernel, so the first reads cleanly and the failure comes
  // partway through the tile; the message counts bytes into that text, here index 3.
  bad_kernel.tiles[0].samples[1].step.kernel = "ker\xe9nel";
  CycleProfile bad_metadata;
  bad_metadata.tiles = {Tile{0, {sample(0, 5, 0, "op")}}};
  // The key ok is valid and the value is not; its error reports an incomplete sequence from byte 6
  // of the value.
  bad_metadata.tiles[0].samples[0].step.metadata = {{"ok", "value \xe2\x82"}};
  // The first failure in reading order wins: the kind is read before texts.
  CycleProfile kind_first;
  kind_first.tiles = {Tile{0, {sample(0, 5, 0, "\xff")}}};
  kind_first.tiles[0].samples[0].step.kind = 9;

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string err;
  };
  // Kept in one string because the schema message appears twice, as the headline and again under
  // Caused by.
  const std::string enum4 = "Enum value or union discriminant 4 was not present in the schema.";
  // Errors with a cause print the headline, a blank line, Caused by: and the cause indented four
  // spaces; version errors have no cause and print one line.
  const Case cases[] = {
      {"version 0 (no data section)", profile::empty_root_message(),
       "Error: invalid package: unsupported profile schema version 0\n"},
      {"version 4", profile::encode(v4), "Error: invalid package: unsupported profile schema version 4\n"},
      {"kind 4", profile::encode(kind4), "Error: unknown schema enum value: " + enum4 + "\n\nCaused by:\n    " + enum4 + "\n"},
      {"kernel", profile::encode(bad_kernel),
       "Error: invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3\n\nCaused by:\n"
       "    invalid utf-8 sequence of 1 bytes from index 3\n"},
      {"metadata", profile::encode(bad_metadata),
       "Error: invalid UTF-8 text: incomplete utf-8 byte sequence from index 6\n\nCaused by:\n"
       "    incomplete utf-8 byte sequence from index 6\n"},
      {"kind before texts", profile::encode(kind_first),
       "Error: unknown schema enum value: Enum value or union discriminant 9 was not present in the schema.\n\n"
       "Caused by:\n    Enum value or union discriminant 9 was not present in the schema.\n"},
  };
  // Every case reuses p.bin; each must exit 1 and leave stdout without result lines.
  for (const auto& c : cases) {
    auto r = run_cli({"profile-inspect", file("p.bin", c.bytes)});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(result_lines(r.out), Lines{}) << c.name;
  }
}

TEST_F(ProfileFiles, DamagedFilesAreCapnProtoErrors) {
  CycleProfile p;
  p.tiles = {Tile{0, {sample(0, 5, 0, "operation"), sample(5, 9, 0, "other")}}};
  auto good = profile::encode(p);
  std::vector<std::vector<std::uint8_t>> damaged;
  damaged.push_back({});                                            // empty file
  damaged.push_back({good.begin(), good.begin() + 4});              // cut inside the segment table
  damaged.push_back({good.begin(), good.end() - 16});               // cut inside the segment
  damaged.push_back({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});         // absurd segment count
  auto wild = good;                                                 // root pointer far out of bounds
  // Overwrites the four bytes just after the 8-byte segment table, where the root pointer begins.
  wild[8] = 0xf0, wild[9] = 0xff, wild[10] = 0xff, wild[11] = 0x7f;
  damaged.push_back(wild);
  // Version 1, and a struct where the tile list should be.
  damaged.push_back({0, 0, 0, 0, 5, 0, 0, 0,   // one segment of five words
                     0, 0, 0, 0, 2, 0, 1, 0,   // root: two data words, one pointer
                     1, 0, 0, 0, 0, 0, 0, 0,   // version 1
                     0, 0, 0, 0, 0, 0, 0, 0,   // clock
                     0, 0, 0, 0, 1, 0, 0, 0,   // tiles: a struct pointer
                     0, 0, 0, 0, 0, 0, 0, 0});
  // One tile whose sample list claims 2^29 - 1 samples of zero size: they
  // occupy no bytes, but reading them all would take gigabytes.
  damaged.push_back({0, 0, 0, 0, 8, 0, 0, 0,          // one segment of eight words
                     0, 0, 0, 0, 2, 0, 1, 0,          // root: two data words, one pointer
                     1, 0, 0, 0, 0, 0, 0, 0,          // version 1
                     0, 0, 0, 0, 0, 0, 0, 0,          // clock
                     1, 0, 0, 0, 23, 0, 0, 0,         // tiles: composite list of two words
                     4, 0, 0, 0, 1, 0, 1, 0,          // tag: one element, one data word, one pointer
                     0, 0, 0, 0, 0, 0, 0, 0,          // physical tile 0
                     1, 0, 0, 0, 7, 0, 0, 0,          // samples: composite list of no words
                     0xfc, 0xff, 0xff, 0xff, 0, 0, 0, 0});  // tag: 2^29 - 1 empty elements
  // For each file the first stderr line after the prefix is taken as the detail, and all of stderr
  // must be that detail twice: Error: Cap'n Proto error: X, a blank line, Caused by:, then X
  // indented.
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    auto r = run_cli({"profile-inspect", file("p.bin", damaged[i])});
    EXPECT_EQ(r.status, 1) << i;
    ASSERT_TRUE(r.err.starts_with("Error: Cap'n Proto error: ")) << i << r.err;
    auto detail = r.err.substr(std::string("Error: Cap'n Proto error: ").size());
    detail = detail.substr(0, detail.find('\n'));
    EXPECT_EQ(r.err, "Error: Cap'n Proto error: " + detail + "\n\nCaused by:\n    " + detail + "\n") << i;
    // The same bytes as a memory profile fail the same way.
    auto m = run_cli({"memory-inspect", file("m.bin", damaged[i])});
    // For memory-inspect only the status and the prefix are compared, not the detail.
    EXPECT_EQ(m.status, 1) << i;
    EXPECT_TRUE(m.err.starts_with("Error: Cap'n Proto error: ")) << i << m.err;
  }
}

TEST_F(ProfileFiles, ReadsFromAPipe) {
  CycleProfile p;
  p.tiles = {Tile{0, {sample(0, 5, 0, "op")}}};
  auto bytes = profile::encode(p);
  CliOptions piped;
  piped.stdin_text.assign(bytes.begin(), bytes.end());
  // The encoded bytes come through /dev/stdin, fed from stdin_text, instead of a file under dir_.
  auto r = run_cli({"profile-inspect", "/dev/stdin"}, piped);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), (Lines{"operation=op phases=1 cycles=5 maxPhaseCycles=5"}));
  // Dropping the last 8 bytes, one word, leaves the segment shorter than its table declares, so
  // the read fails inside Cap'n Proto.
  piped.stdin_text.resize(piped.stdin_text.size() - 8);
  auto cut = run_cli({"profile-inspect", "/dev/stdin"}, piped);
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.err.starts_with("Error: Cap'n Proto error: ")) << cut.err;
}

TEST_F(ProfileFiles, RandomDamageIsAnErrorNeverACrash) {
  CycleProfile p;
  p.tiles = {Tile{0, {sample(0, 5, 0, "operation"), sample(5, 9, 1, "other")}}, Tile{1, {sample(3, 4, 0, "operation")}}};
  p.tiles[0].samples[0].step.metadata = {{"layer", "1"}, {"part", "q"}};
  const auto cycle = profile::encode(p);
  const auto memory = profile::encode(memory_fixture_for_damage());
  // Fixed seed, so each run damages the same bytes and a failing round can be replayed.
  std::mt19937 random(12345);
  auto path = dir_ / "damaged.bin";
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    auto bytes = round % 2 ? memory : cycle;
    const int flips = 1 + static_cast<int>(random() % 4);
    // One to four single-bit flips at random offsets; bytes is never empty here because any
    // truncation comes afterwards.
    for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    // In about one round in five the file is also cut to a random length from 0 to one byte short,
    // so an empty file is possible.
    if (random() % 5 == 0) bytes.resize(random() % bytes.size());
    profile::write(path, bytes);
    // The readers are called directly on a read-only descriptor; each only has to return, with or
    // without a value.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (round % 2) {
      failures += !ipu::profile::MemoryProfile::read(fd).has_value();
    } else {
      failures += !ipu::profile::ProfileReport::read(fd).has_value();
    }
  }
  // Damage landing in a number or text can still read, so success is allowed; at least one of the
  // 400 damaged files must be rejected.
  EXPECT_GT(failures, 0);
}

TEST_F(ProfileFiles, MissingFileIsTheSystemError) {
  // All three commands report a missing input alike: the operating system's message for ENOENT
  // with its code 2, and status 1.
  for (const char* command : {"profile-inspect", "memory-inspect", "profile-query"}) {
    auto r = run_cli({command, (dir_ / "absent.bin").string()});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n") << command;
  }
}

// Covers the printed edge cases: a region wrapping past 2^32 (0xfffffff0 + 0x20 ends at 0x10), a
// live end of all ones shown as end, no tensor shown as tensor=-, a tile without regions and names
// that need escapes.
MemoryProfile memory_fixture() {
  MemoryProfile m;
  m.tiles = {
      {.logical_tile = 5,
       .physical_tile = 12,
       .regions = {{.address = 0x4c000, .size = 256, .tensor = 7, .live_start = 3, .live_end = 9,
                    .category = "tensor", .name = "layer0/\"weights\""},
                   {.address = 0xfffffff0, .size = 0x20, .live_start = 0, .live_end = ~std::uint64_t{0},
                    .category = "stack", .name = "tab\there \x1b"}}},
      {.logical_tile = 0, .physical_tile = 5, .regions = {}},
      {.logical_tile = 9, .physical_tile = 9,
       .regions = {{.address = 0x50000, .size = 4, .category = "code", .name = "caf\xc3\xa9\xcc\x81"}}},
  };
  return m;
}

MemoryProfile memory_fixture_for_damage() { return memory_fixture(); }

TEST_F(ProfileFiles, MemoryInspectPrintsTilesAndRegions) {
  auto path = file("m.bin", profile::encode(memory_fixture()));
  const Lines tile5 = {
      "logicalTile=5 physicalTile=12 regions=2",
      "  address=0x4c000 size=256 end=0x4c100 category=tensor tensor=7 live=3..9 name=\"layer0/\\\"weights\\\"\"",
      "  address=0xfffffff0 size=32 end=0x10 category=stack tensor=- live=0..end name=\"tab\\there \\u{1b}\""};
  const Lines tile0 = {"logicalTile=0 physicalTile=5 regions=0"};
  const Lines tile9 = {"logicalTile=9 physicalTile=9 regions=1",
                       "  address=0x50000 size=4 end=0x50004 category=code tensor=- live=0..0 name=\"caf\xc3\xa9\\u{301}\""};
  // Tiles print in file order, 5, 0, 9, not sorted by either number.
  auto all = tile5;
  all.insert(all.end(), tile0.begin(), tile0.end());
  all.insert(all.end(), tile9.begin(), tile9.end());
  auto r = run_cli({"memory-inspect", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), all);
  // --tile matches the logical or the physical number.
  auto five = tile5;
  five.insert(five.end(), tile0.begin(), tile0.end());
  // --tile 5 selects logical tile 5 and also logical tile 0, whose physical number is 5; output
  // keeps file order.
  EXPECT_EQ(result_lines(run_cli({"memory-inspect", path, "--tile", "5"}).out), five);
  // The flags name 9 then 12, yet tile 5 (physical 12) still prints before tile 9, because file
  // order wins over flag order.
  EXPECT_EQ(result_lines(run_cli({"memory-inspect", path, "--tile", "9", "--tile", "12"}).out),
            (Lines{tile5[0], tile5[1], tile5[2], tile9[0], tile9[1]}));
  EXPECT_EQ(result_lines(run_cli({"memory-inspect", path, "--tile", "77"}).out), Lines{});
}

TEST_F(ProfileFiles, MemoryProfileFailures) {
  auto v2 = memory_fixture();
  v2.version = 2;
  auto logical = memory_fixture();
  // The description holds 32-bit tile numbers, so 65536, one past the u16 maximum, can be written
  // and must be rejected on reading.
  logical.tiles[1].logical_tile = 65536;
  auto physical = memory_fixture();
  physical.tiles[2].physical_tile = 70000;
  auto name = memory_fixture();
  // The error reports index 2, the first byte after ok.
  name.tiles[0].regions[1].name = "ok\xc3";
  struct Case {
    MemoryProfile profile;
    std::string err;
  };
  const Case cases[] = {
      {v2, "Error: invalid package: unsupported memory profile schema version 2\n"},
      {logical, "Error: invalid package: logical tile exceeds u16\n"},
      {physical, "Error: invalid package: physical tile exceeds u16\n"},
      {name, "Error: invalid UTF-8 text: incomplete utf-8 byte sequence from index 2\n\nCaused by:\n"
             "    incomplete utf-8 byte sequence from index 2\n"},
  };
  // The fixture's other fields stay valid, so each case fails only on its one changed field.
  for (const auto& c : cases) {
    auto r = run_cli({"memory-inspect", file("m.bin", profile::encode(c.profile))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(result_lines(r.out), Lines{});  // nothing printed before the whole file is read
  }
}

}  // namespace
}  // namespace ipu::test
