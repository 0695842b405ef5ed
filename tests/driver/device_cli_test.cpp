// The device commands end to end on a simulated chip: the built program is
// run as a user would, against a chip folder seeded by the test.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "ipu/sim/chip.hpp"
#include "ipu/support/io.hpp"
#include "run_cli.hpp"
#include "sim_fixture.hpp"

using ipu::test::result_lines;
using ipu::test::run_cli;
using ipu::test::SimChip;

namespace {
using Lines = std::vector<std::string>;

// Tile 300: supervisor stopped on an invalid address with M registers
// 0x10 * r, worker 1 running, worker 2 idle; four words of SRAM.
void seed(SimChip& sim) {
  // Contexts are written into slots 0 and 1 of tile 300; slots left unset, such as worker 2, keep
  // their idle default, which the memory read below relies on.
  ipu::sim::Chip& chip = sim.chip();
  ipu::sim::Context supervisor;
  supervisor.active = true;
  supervisor.trapped = true;
  supervisor.status = 0x1085;
  supervisor.pc = 0x4D2A4;
  for (std::uint32_t r = 0; r < 16; ++r) supervisor.m[r] = 0x10 * r;
  chip.set_context(300, 0, supervisor);
  ipu::sim::Context worker;
  worker.active = true;
  worker.status = 0x40;
  worker.pc = 0x4E000;
  worker.m[2] = 0xABC;
  chip.set_context(300, 1, worker);
  // These exact 16 bytes are what the memory-read test expects back in its first output file.
  const std::uint8_t words[] = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(chip.write_sram(300, 0x60000, words));
  sim.close();
}
}  // namespace

TEST(DeviceProbeCommand, PrintsTheProbeLineOfASimulatedChip) {
  // Registers print as eight zero-padded hex digits, so 0x1c0ffee appears as 0x01c0ffee.
  SimChip sim(R"({"power_on": {"registers": {"0x2000": "0x1c0ffee", "0x302c": "0xffff0003", "0x3030": 65535}}})");
  auto r = run_cli({"device-probe", "--device", sim.device_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(result_lines(r.out), Lines{"ccsr=0x01c0ffee autoloader=0x00000000 gs1=3 gs2=65535 attach=PASS"});
  EXPECT_NE(r.out.find(fmt::format("IPU device attached path=\"{}\"", sim.device_path())), std::string::npos);
  // A clean probe leaves no host errors recorded in the simulator folder.
  EXPECT_TRUE(ipu::sim::read_host_errors(sim.dir()).empty());
}

TEST(DeviceProbeCommand, TheDefaultDeviceNeverFallsBackToTheSimulator) {
  // Without --device the program opens the hardware device, so the test is skipped where that
  // device exists and the open would succeed.
  if (std::filesystem::exists("/dev/ipu0")) GTEST_SKIP() << "this machine has an IPU";
  auto r = run_cli({"device-probe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: open IPU device: No such file or directory (os error 2)\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_TRUE(result_lines(r.out).empty());
  EXPECT_EQ(r.out.find("command completed"), std::string::npos);
}

TEST(DeviceContextCommand, PrintsStateStatusProgramCounterAndMRegisters) {
  SimChip sim;
  seed(sim);
  // The trapped supervisor reports state 3, with its status turned into an exception name and
  // m0-m15 printed as the seeded 0x10 * r values in lower-case hex.
  auto r = run_cli({"device-context", "300", "0", "--device", sim.device_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out),
            Lines{"tile=300 context=0 state=3 status=0x1085 exception=TEXCPT_INVALID_ADDR pc=0x4d2a4 m0=0x0 m1=0x10 "
                  "m2=0x20 m3=0x30 m4=0x40 m5=0x50 m6=0x60 m7=0x70 m8=0x80 m9=0x90 m10=0xa0 m11=0xb0 m12=0xc0 "
                  "m13=0xd0 m14=0xe0 m15=0xf0"});
  // A running worker is stopped for each read and released again.
  r = run_cli({"device-context", "300", "1", "--device", sim.device_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(result_lines(r.out).size(), 1U);
  EXPECT_TRUE(result_lines(r.out)[0].starts_with(
      "tile=300 context=1 state=1 status=0x40 exception=TEXCPT_BOS pc=0x4e000 m0=0x0 m1=0x0 m2=0xabc m3=0x0"));
  // The cleared debug_stopped flag shows that the worker was released after its read.
  EXPECT_FALSE(sim.chip().context(300, 1).debug_stopped);
  EXPECT_TRUE(ipu::sim::read_host_errors(sim.dir()).empty());
}

TEST(DeviceContextCommand, ShowsFailingMRegisterReadsInline) {
  // One rule makes a TDI instruction fail with status 5 and the other never completes. Each
  // failure appears only in its own register field, the other registers are still read, and the
  // command exits 0.
  SimChip sim(R"({"rules": [{"event": "tdi", "match": {"instruction": "0x43308070"}, "action": {"status": 5}},
                            {"event": "tdi", "match": {"instruction": "0x43f08070"}, "action": "stuck"}]})");
  auto r = run_cli({"device-context", "12", "4", "--device", sim.device_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out),
            Lines{"tile=12 context=4 state=0 status=0x0 exception=TEXCPT_NONE pc=0x0 m0=0x0 m1=0x0 m2=0x0 "
                  "m3=error(invalid device data: TDI instruction failed with status 0x5) m4=0x0 m5=0x0 m6=0x0 m7=0x0 "
                  "m8=0x0 m9=0x0 m10=0x0 m11=0x0 m12=0x0 m13=0x0 m14=0x0 m15=error(device timeout: TDI instruction)"});
}

TEST(DeviceContextCommand, Failures) {
  // Tile 9 context 0 starts in state 1 and ignores stop requests, so reading it times out.
  SimChip sim(R"({"power_on": {"contexts": [{"tile": 9, "context": 0, "state": 1}]},
                  "rules": [{"event": "stop", "match": {"tile": 9}, "action": "ignore"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Context 7 fails the range check even with an unusable device path, proving the check runs
  // first. Tile 5120 reaches the device but fails on a configuration offset, and a sim: path to a
  // missing folder fails to open.
  const Case cases[] = {
      // Checked before the device is opened.
      {{"device-context", "0", "7", "--device", "sim:/nonexistent"}, "Error: tile context must be in 0..=6\n"},
      {{"device-context", "9", "0", "--device", sim.device_path()}, "Error: device timeout: stopping tile context\n"},
      {{"device-context", "5120", "0", "--device", sim.device_path()},
       "Error: invalid device data: configuration offset 0x80000\n"},
      {{"device-context", "1", "0", "--device", "sim:" + (sim.dir() / "missing").string()},
       "Error: open IPU device: No such file or directory (os error 2)\n\nCaused by:\n"
       "    No such file or directory (os error 2)\n"},
  };
  // Every failure exits 1 and prints no result line.
  for (const auto& c : cases) {
    auto r = run_cli(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(result_lines(r.out).empty());
  }
}

TEST(DeviceReadMemoryCommand, WritesLittleEndianWordsOfEachRead) {
  SimChip sim;
  seed(sim);
  const auto first = sim.dir() / "first.bin";
  const auto second = sim.dir() / "second.bin";
  // After a one-word read the 100-byte file holds exactly 4 bytes, so outputs are truncated, not
  // overwritten in place.
  ASSERT_TRUE(ipu::support::write_file(second, std::string(100, 'x')));  // truncated by the read
  // Each read is tile:address:words=path; the first takes all four seeded words, the second only
  // the word at 0x60004.
  auto r = run_cli({"device-read-memory", "300:0x60000:4=" + first.string(), "300:0x60004:1=" + second.string(),
                    "--device", sim.device_path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), Lines{"memoryReads=2 deviceRead=PASS"});
  EXPECT_EQ(ipu::support::read_file(first).value(),
            (std::vector<std::uint8_t>{0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ipu::support::read_file(second).value(), (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  // Worker 1 is running, so the idle worker 2 reads.
  EXPECT_NE(r.out.find(fmt::format(
                "read quiescent tile memory physical_tile=300 context=2 address=0x60000 words=4 output=\"{}\"",
                first.string())),
            std::string::npos);
  EXPECT_TRUE(ipu::sim::read_host_errors(sim.dir()).empty());
}

TEST(DeviceReadMemoryCommand, StopsAtTheFirstFailure) {
  // Contexts 1-6 of tile 4 are all in non-zero states, leaving no inactive worker for its read.
  SimChip sim(R"({"power_on": {"contexts": [
      {"tile": 4, "context": 1, "state": 1}, {"tile": 4, "context": 2, "state": 1}, {"tile": 4, "context": 3, "state": 3},
      {"tile": 4, "context": 4, "state": 2}, {"tile": 4, "context": 5, "state": 1}, {"tile": 4, "context": 6, "state": 1}]}})");
  const auto first = sim.dir() / "first.bin";
  const auto never = sim.dir() / "never.bin";
  // Reads run in argument order. Tile 3's read succeeds and writes first.bin, tile 4's read fails,
  // and the third read is never attempted, so never.bin is not created.
  auto r = run_cli({"device-read-memory", "3:0xe7ffc:1=" + first.string(), "4:0x4c000:1=" + never.string(),
                    "3:0x4c000:1=" + never.string(), "--device", sim.device_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: tile 4 has no inactive worker context for an SRAM read\n");
  EXPECT_EQ(ipu::support::read_file(first).value(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(never));

  // Two words from 0xe7ffc end at 0xe7ffc + 8 = 0xe8004, past the range that one word at the same
  // address fit into.
  r = run_cli({"device-read-memory", "3:0xe7ffc:2=" + first.string(), "--device", sim.device_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid device data: invalid tile memory range 0xe7ffc..0xe8004\n");
}
