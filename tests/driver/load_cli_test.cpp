// The load command end to end on a simulated chip: the built program loads a
// package, releases it and leaves it running; later commands read the chip.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ipu/sim/chip.hpp"
#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"
#include "run_cli.hpp"
#include "sim_fixture.hpp"

using ipu::test::result_lines;
using ipu::test::run_cli;
using ipu::test::SimChip;
using ipu::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

// Holds the temporary directory the three input files are written into; args builds the load
// command line in the positional order package, bootloader, configuration, then --device naming
// the simulated chip, and appends any extra options after it.
struct LoadInputs {
  TempDir dir;
  std::vector<std::string> args(const SimChip& sim, std::vector<std::string> extra = {}) const {
    std::vector<std::string> out = {"load", (dir / "app.ipupkg").string(), (dir / "bootloader.elf").string(),
                                    (dir / "config.bin").string(), "--device", sim.device_path()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

}  // namespace

// 1472 tiles is the whole simulated chip, the count its trace reports at power-on.
TEST(LoadCommand, LoadsAFullChipWhoseMemoryReadsBackAsTheTileImages) {
  SimChip sim;
  LoadInputs in;
  const auto app = ipu::test::loadable_application(1472);
  ipu::test::write_load_inputs(in.dir.path(), app);
  auto r = run_cli(in.args(sim));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Only the result line is compared exactly; log lines are searched as substrings. "releases=3"
  // goes with the default "main" entry, whose log line reports two syncs.
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=1472 entry=main releases=3 directLoad=PASS"});
  EXPECT_NE(r.out.find("application startup released entry=\"main\""), std::string::npos);
  EXPECT_NE(r.out.find("application device sync credits preloaded syncs=2 entry=\"main\""), std::string::npos);
  EXPECT_NE(r.out.find("command completed"), std::string::npos);

  // Another process reads every tile back through the debug interface.
  std::vector<std::string> read = {"device-read-memory"};
  std::vector<std::size_t> sizes;
  for (const auto& tile : app.tiles) {
    const std::size_t bytes = app.tile_image(tile.physical_tile)->size();
    // Each argument names the tile, the start of its image and a length in 32-bit words rounded
    // up, so a 1001-byte image reads 251 words, plus a separate output file per tile.
    read.push_back(fmt::format("{}:0x4c010:{}={}", tile.physical_tile, (bytes + 3) / 4,
                               (in.dir / fmt::format("read-{}.bin", tile.physical_tile)).string()));
  }
  read.insert(read.end(), {"--device", sim.device_path()});
  r = run_cli(read);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), Lines{"memoryReads=1472 deviceRead=PASS"});
  for (const auto& tile : app.tiles) {
    const auto image = app.tile_image(tile.physical_tile).value();
    auto words = ipu::support::read_file(in.dir / fmt::format("read-{}.bin", tile.physical_tile)).value();
    ASSERT_GE(words.size(), image.size());
    // The read covers whole words, so a file can be up to three bytes longer than the image;
    // truncating drops those bytes before the comparison.
    words.resize(image.size());
    ASSERT_EQ(words, image) << "tile " << tile.physical_tile;
  }
  // The simulated chip records the protocol errors it saw from the host; none may appear after the
  // load and the reads.
  EXPECT_TRUE(ipu::sim::read_host_errors(sim.dir()).empty());
}

TEST(LoadCommand, AppliesConfigurationWritesAndReleasesTheChosenEntry) {
  SimChip sim;
  LoadInputs in;
  auto app = ipu::test::loadable_application(64);
  // Both entries start at the same address, "main" with two external syncs and "quiet" with none,
  // so the release count and the credits show which entry was chosen.
  app.entry_points = {{"main", 0x4c010, 2}, {"quiet", 0x4c010, 0}};
  app.config_writes = {{0x100, 1}, {0x2004, 0xdeadbeef}};
  ipu::test::write_load_inputs(in.dir.path(), app);
  ipu::test::CliOptions debug;
  // Driver logging at debug level, under which the configuration and loading lines below are
  // expected.
  debug.env["STROVAN_LOG"] = "ipu_driver=debug";
  auto r = run_cli(in.args(sim, {"--entry", "quiet", "--final-mark", "9"}), debug);
  ASSERT_EQ(r.status, 0) << r.err;
  // Compare releases=3 for "main" with its two syncs in the first test.
  EXPECT_EQ(result_lines(r.out), Lines{"tiles=64 entry=quiet releases=1 directLoad=PASS"});
  const std::string out = ipu::test::strip_timestamps(r.out);
  // Values are printed as eight hex digits, so 1 appears as 0x00000001.
  EXPECT_NE(out.find("applied application device configuration offset=0x100 value=0x00000001"), std::string::npos);
  EXPECT_NE(out.find("applied application device configuration offset=0x2004 value=0xdeadbeef"), std::string::npos);
  EXPECT_NE(out.find("loading application tile_count=64 final_mark=9"), std::string::npos);
  // No credits for an entry without external syncs.
  EXPECT_EQ(out.find("sync credits preloaded"), std::string::npos);
  // Reading the register back shows the configuration write reached the chip and not only the log.
  EXPECT_EQ(sim.chip().peek(0x2004), 0xdeadbeefU);
  // The command leaves the program Released, one phase past the Synchronised state a bare
  // Loader::load reaches in the loader tests.
  EXPECT_EQ(sim.chip().program_state().phase, ipu::sim::Phase::Released);
  EXPECT_TRUE(ipu::sim::read_host_errors(sim.dir()).empty());
}

TEST(LoadCommand, BreakOnSyncTilesStopAtTheFirstExternalSync) {
  SimChip sim;
  LoadInputs in;
  ipu::test::write_load_inputs(in.dir.path(), ipu::test::loadable_application(64));
  // Two tiles are asked to break on sync; only tile 5 is inspected afterwards.
  auto r = run_cli(in.args(sim, {"--break-on-sync-tile", "5", "--break-on-sync-tile", "9"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // Each command is a separate process reading the state the load left on the simulated chip;
  // device-context takes a tile and a context number.
  r = run_cli({"device-context", "5", "0", "--device", sim.device_path()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(result_lines(r.out).size(), 1U);
  // starts_with because more fields follow pc; the exception and pc 0x4c010 show tile 5 stopped at
  // its image start.
  EXPECT_TRUE(result_lines(r.out)[0].starts_with("tile=5 context=0 state=3 status=0x40 exception=TEXCPT_BOS pc=0x4c010"))
      << result_lines(r.out)[0];
  // The stalled sync keeps its credits.
  r = run_cli({"device-probe", "--device", sim.device_path()});
  // gs2=2 equals the two external syncs of the default entry point.
  EXPECT_EQ(result_lines(r.out), Lines{"ccsr=0x00000011 autoloader=0x00007e3f gs1=0 gs2=2 attach=PASS"});
  EXPECT_TRUE(ipu::sim::read_host_errors(sim.dir()).empty());
}

TEST(LoadCommand, Failures) {
  SimChip sim;
  LoadInputs in;
  auto app = ipu::test::loadable_application(64);
  ipu::test::write_load_inputs(in.dir.path(), app);
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  // The first case names an entry the package lacks; the second passes 65536, one past 0xffff, the
  // largest mark the loader accepts.
  const Case cases[] = {
      {{"--entry", "other"}, "Error: unknown entry point other\n"},
      {{"--final-mark", "65536"}, "Error: invalid device data: HSP mark out of range\n"},
  };
  for (const Case& c : cases) {
    auto r = run_cli(in.args(sim, c.extra));
    // Each failure exits with status 1, one "Error:" message on stderr and no result line.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(result_lines(r.out).empty());
  }
  // A package with no entry point at all fails differently from one where an unknown entry is
  // named.
  app.entry_points.clear();
  ipu::test::write_load_inputs(in.dir.path(), app);
  auto r = run_cli(in.args(sim));
  EXPECT_EQ(r.err, "Error: package has no entry point\n");
  // A missing input file is named by its argument.
  std::filesystem::remove(in.dir / "bootloader.elf");
  r = run_cli(in.args(sim));
  EXPECT_EQ(r.status, 1);
  // A read failure names the argument in capitals and the path, with the system error as its
  // cause.
  EXPECT_EQ(r.err, "Error: read BOOTLOADER " + (in.dir / "bootloader.elf").string() +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // Restores every input so that only config.bin is missing in the next run.
  ipu::test::write_load_inputs(in.dir.path(), app);
  std::filesystem::remove(in.dir / "config.bin");
  r = run_cli(in.args(sim));
  EXPECT_EQ(r.err, "Error: read CONFIGURATION " + (in.dir / "config.bin").string() +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // config.bin is still missing here, so the expected message shows a missing package is reported
  // ahead of the missing configuration.
  std::filesystem::remove(in.dir / "app.ipupkg");
  r = run_cli(in.args(sim));
  EXPECT_EQ(r.err, "Error: read PACKAGE " + (in.dir / "app.ipupkg").string() +
                       "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_TRUE(ipu::sim::read_host_errors(sim.dir()).empty());
}
