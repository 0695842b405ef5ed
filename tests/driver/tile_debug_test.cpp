// Tile debug access on the simulated chip: control-block bounds, TDI
// instructions, the stop/release protocol, register and SRAM reads.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "ipu/driver/device.hpp"
#include "ipu/driver/memory_read.hpp"
#include "ipu/driver/tile_exception.hpp"
#include "ipu/support/io.hpp"
#include "sim_fixture.hpp"

using namespace std::chrono_literals;
using ipu::driver::Device;
using ipu::driver::DriverError;
using ipu::driver::TileException;
using ipu::test::LogCapture;
using ipu::test::SimChip;

namespace {

// Tile 7: supervisor trapped on an invalid address, worker 1 running,
// worker 2 idle; SRAM words at 0x4c000 and at the top of tile memory.
const char* kSeededChip = R"({
  "trace": true,
  "power_on": {
    "contexts": [
      {"tile": 7, "context": 0, "state": 3, "status": "0x80", "pc": "0x4c120",
       "m": ["0x100", "0x101", "0x102", "0x103", "0x104", "0x105", "0x106", "0x107",
             "0x108", "0x109", "0x10a", "0x10b", "0x10c", "0x10d", "0x10e", "0x10f"]},
      {"tile": 7, "context": 1, "state": 1, "status": "0x50", "pc": "0x4d000", "m": {"1": 11, "15": 15}},
      {"tile": 8, "context": 0, "state": 1, "pc": "0x4c200"}
    ],
    "sram": [
      {"tile": 7, "address": "0x4c000", "words": ["0xdeadbeef", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]},
      {"tile": 8, "address": "0x4c000", "words": ["0x8badf00d"]},
      {"tile": 7, "address": "0xe7ffc", "words": ["0x7f7f7f7f"]}
    ]
  }
})";

// The lines of the chip's trace that store to a tile control register.
std::vector<std::string> control_stores(SimChip& sim, const std::string& name) {
  // Closes the chip before reading its trace, so a caller that uses the chip afterwards works on a
  // fresh open.
  sim.close();
  std::vector<std::string> out;
  for (const auto& line : sim.trace_lines()) {
    auto p = line.find("store ");
    // Keeps the text from "store " on, for lines that store to the register called `name`.
    if (p != std::string::npos && line.find(" " + name + " <-") != std::string::npos) out.push_back(line.substr(p));
  }
  return out;
}

// Turns any Result into Result<void>, keeping only the error, so operations with different value
// types share one table entry type.
template <typename T>
ipu::driver::Result<void> drop_value(const ipu::driver::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

TEST(TileException, DecodesBits7To4OfAnyStatusWord) {
  struct Case {
    std::uint32_t status;
    std::string display;
    std::string variant;
  };
  // Only bits 7..4 choose the exception: 0xFFFFFF8F and 0x80 both have 8 there, and 0xC5 has 0xC.
  const Case cases[] = {
      {0x00, "TEXCPT_NONE", "None"},
      {0x80, "TEXCPT_INVALID_ADDR", "InvalidMemoryAddress"},
      {0xFFFFFF8F, "TEXCPT_INVALID_ADDR", "InvalidMemoryAddress"},
      {0x40, "TEXCPT_BOS", "BreakOnSync"},
      {0x60, "TEXCPT_CONFLICT", "MemoryConflict"},
      {0x70, "TEXCPT_EXCONF", "InvalidExchangeConfiguration"},
      {0xA0, "TEXCPT_INVALID_PC", "InvalidProgramCounter"},
      {0xC5, "TEXCPT_INVALID_INSTR", "InvalidInstruction"},
      {0xF0, "TEXCPT_IBRK", "InstructionBreak"},
  };
  for (const auto& c : cases) {
    const auto e = TileException::from_status(c.status);
    EXPECT_EQ(e.display(), c.display) << c.status;
    EXPECT_EQ(e.variant_name(), c.variant) << c.status;
  }
  EXPECT_EQ(TileException::from_status(0x80), TileException::InvalidMemoryAddress);
  // The code is the value of bits 7..4, so 8 for 0x80.
  EXPECT_EQ(TileException::from_status(0x80).code(), 8);
}

TEST(TileBlocks, LastTileIsAddressableAndTheNextFailsWithItsHighestRegister) {
  // With 5120 tiles, tile 5119 is the last, and tile 5120's block would start at 0x30000 + 5120 *
  // 0x40 = 0x80000, the first offset outside the configuration space.
  SimChip sim(R"({"power_on": {"tiles": 5120}})");
  Device& d = sim.device();
  struct Case {
    const char* name;
    std::function<ipu::driver::Result<void>(std::uint16_t)> op;
    // Each failing call must report the highest block offset its operation uses, such as 0x80024
    // for an instruction.
    std::uint32_t highest;  // highest block register offset used
  };
  const Case cases[] = {
      {"context state", [&](auto t) { return drop_value(d.tile_context_state(t, 0)); }, 0x00},
      {"break on sync", [&](auto t) { return d.set_break_on_sync(t, true); }, 0x14},
      {"context status", [&](auto t) { return drop_value(d.read_tile_context_status(t, 0)); }, 0x04},
      {"worker status", [&](auto t) { return drop_value(d.read_tile_worker_status(t, 1)); }, 0x04},
      {"program counter", [&](auto t) { return drop_value(d.read_tile_program_counter(t, 0)); }, 0x04},
      {"M register", [&](auto t) { return drop_value(d.read_tile_m_register(t, 0, 15)); }, 0x04},
      {"word", [&](auto t) { return drop_value(d.read_tile_word(t, 0x4C000)); }, 0x04},
      {"inactive word", [&](auto t) { return drop_value(d.read_tile_word_from_inactive_context(t, 1, 0x4C000)); }, 0x04},
      {"inactive words",
       [&](auto t) { return drop_value(d.read_tile_words_from_inactive_context(t, 1, 0x4C000, 2)); }, 0x04},
      {"instruction", [&](auto t) { return drop_value(d.execute_tile_instruction(t, 0, 0x43008070)); }, 0x24},
      {"word in context", [&](auto t) { return drop_value(d.read_tile_word_in_context(t, 0, 0x4C000)); }, 0x1C},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.op(5119)) << c.name;
    auto r = c.op(5120);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), fmt::format("invalid device data: configuration offset 0x{:x}", 0x80000 + c.highest))
        << c.name;
  }
  // The same context-status call on its own also reports offset 0x80004.
  EXPECT_EQ(d.read_tile_context_status(5120, 0).error().message(), "invalid device data: configuration offset 0x80004");
  // These failures leave no host error recorded.
  EXPECT_TRUE(sim.host_errors().empty());
}

TEST(TileInstructions, ReportErrorStatusAndTimeOutWhenStuck) {
  {
    // The rule answers only tile 3's TDI instructions with status 5; tile 4's instruction still
    // succeeds and returns 0.
    SimChip sim(R"({"rules": [{"event": "tdi", "match": {"tile": 3}, "action": {"status": 5}}]})");
    auto r = sim.device().execute_tile_instruction(3, 0, 0x43008070);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid device data: TDI instruction failed with status 0x5");
    EXPECT_EQ(sim.device().execute_tile_instruction(4, 0, 0x43008070).value(), 0U);
  }
  {
    SimChip sim(R"({"rules": [{"event": "tdi", "action": "stuck", "times": 1}]})");
    Device& d = sim.device();
    const auto start = d.now();
    auto r = d.execute_tile_instruction(3, 0, 0x43008070);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "device timeout: TDI instruction");
    // Three posted stores, then busy reads 1 µs apart until past 100 ms.
    EXPECT_EQ(sim.elapsed(start), 300ns + 100'001us);
    // A new command abandons the stuck instruction.
    EXPECT_TRUE(d.execute_tile_instruction(3, 0, 0x43008070));
  }
  {
    // A slow TDI is polled without sleeping until it completes.
    SimChip sim(R"({"timing": {"tdi_ns": 2500}})");
    Device& d = sim.device();
    const auto start = d.now();
    ASSERT_TRUE(d.execute_tile_instruction(3, 0, 0x43008070));
    // A 2.5 µs instruction is first seen as done by the third poll at 3 µs, after the three 100 ns
    // stores.
    EXPECT_EQ(sim.elapsed(start), 300ns + 3us);
    EXPECT_TRUE(sim.host_errors().empty());
  }
}

TEST(TileRegisters, ReadStatusProgramCounterAndMRegisters) {
  SimChip sim(kSeededChip);
  Device& d = sim.device();
  const auto status = d.read_tile_context_status(7, 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0x80U);
  EXPECT_EQ(TileException::from_status(*status), TileException::InvalidMemoryAddress);
  EXPECT_EQ(d.read_tile_program_counter(7, 0).value(), 0x4C120U);
  // The supervisor's sixteen seeded M registers read back as 0x100 + r.
  for (std::uint32_t r = 0; r < 16; ++r) EXPECT_EQ(d.read_tile_m_register(7, 0, r).value(), 0x100 + r) << r;
  EXPECT_EQ(d.read_tile_worker_status(7, 1).value(), 0x50U);
  // An object in the seed sets only the named M registers, here m[15] of worker 1.
  EXPECT_EQ(d.read_tile_m_register(7, 1, 15).value(), 15U);

  struct Case {
    ipu::driver::Result<std::uint32_t> result;
    std::string message;
  };
  // M register indices run 0..15, contexts 0..6, and worker status is rejected for context 0.
  const Case cases[] = {
      {d.read_tile_m_register(7, 0, 16), "invalid device data: M register index out of range"},
      {d.read_tile_context_status(7, 7), "invalid device data: tile context out of range"},
      {d.read_tile_worker_status(7, 0), "invalid device data: worker status requires a worker context"},
      {d.read_tile_worker_status(7, 7), "invalid device data: tile context out of range"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_TRUE(sim.host_errors().empty());
}

TEST(TileStopProtocol, StopsARunningContextAndReleasesItAfterwards) {
  SimChip sim(kSeededChip);
  Device& d = sim.device();
  EXPECT_EQ(d.read_tile_program_counter(7, 1).value(), 0x4D000U);
  // After the access, worker 1 is back in state 1 and not left debug-stopped.
  EXPECT_EQ(d.tile_context_state(7, 1).value(), 1U);
  EXPECT_FALSE(sim.chip().context(7, 1).debug_stopped);
  EXPECT_TRUE(sim.host_errors().empty());
  // Stopping context 1 sets bit 1, value 0x2, of the stop request; afterwards the register is
  // stored back to 0 and a single release store follows.
  const auto stores = control_stores(sim, "stop-request");
  ASSERT_EQ(stores.size(), 2U);
  EXPECT_NE(stores[0].find("<- 0x00000002"), std::string::npos);
  EXPECT_NE(stores[1].find("<- 0x00000000"), std::string::npos);
  EXPECT_EQ(control_stores(sim, "release").size(), 1U);
}

TEST(TileStopProtocol, AStoppedContextIsReadWithoutTouchingItsStopRequest) {
  SimChip sim(kSeededChip);
  // Context 0 of tile 7 is seeded in state 3 and trapped, so it can be read as it is.
  ASSERT_EQ(sim.device().read_tile_program_counter(7, 0).value(), 0x4C120U);
  EXPECT_TRUE(sim.chip().context(7, 0).trapped);
  EXPECT_TRUE(control_stores(sim, "stop-request").empty());
  EXPECT_TRUE(control_stores(sim, "release").empty());
}

TEST(TileStopProtocol, KeepsOtherStopRequestsAndAStopItDidNotMake) {
  SimChip sim(kSeededChip);
  Device& d = sim.device();
  // Another context's stop request survives the access.
  sim.chip().poke(0x30000 + 8 * 0x40 + 0x04, 0x40);
  ASSERT_TRUE(d.read_tile_program_counter(8, 0));
  EXPECT_EQ(sim.chip().peek(0x30000 + 8 * 0x40 + 0x04), 0x40U);
  EXPECT_FALSE(sim.chip().context(8, 0).debug_stopped);
  // A stop request for the context itself was not made by this access: the
  // context stays stopped and is not released.
  sim.chip().poke(0x30000 + 8 * 0x40 + 0x04, 0x1);
  ASSERT_TRUE(d.read_tile_program_counter(8, 0));
  EXPECT_EQ(sim.chip().peek(0x30000 + 8 * 0x40 + 0x04), 0x1U);
  EXPECT_TRUE(sim.chip().context(8, 0).debug_stopped);
  // State 3 shows the context is still stopped after the access.
  EXPECT_EQ(d.tile_context_state(8, 0).value(), 3U);
  EXPECT_TRUE(sim.host_errors().empty());
}

TEST(TileStopProtocol, AContextThatNeverStopsTimesOutAndKeepsTheRequest) {
  SimChip sim(R"({"power_on": {"contexts": [{"tile": 2, "context": 0, "state": 1}]},
                  "rules": [{"event": "stop", "match": {"tile": 2}, "action": "ignore"}]})");
  Device& d = sim.device();
  const auto start = d.now();
  auto r = d.read_tile_context_status(2, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device timeout: stopping tile context");
  // The stop wait gives up after 100 ms, with less than 1 ms spent beyond it.
  EXPECT_GE(sim.elapsed(start), 100ms);
  EXPECT_LT(sim.elapsed(start), 101ms);
  // The stop request bit 0x1 remains set after the timeout.
  EXPECT_EQ(sim.chip().peek(0x30000 + 2 * 0x40 + 0x04), 0x1U);
}

TEST(TileStopProtocol, AFailedAccessStillRestoresAndReleases) {
  SimChip sim(R"({"power_on": {"contexts": [{"tile": 2, "context": 0, "state": 1}]},
                  "rules": [{"event": "tdi", "match": {"instruction": "0x41000000"}, "action": {"status": 6}}]})");
  Device& d = sim.device();
  auto r = d.read_tile_program_counter(2, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid device data: TDI instruction failed with status 0x6");
  // Even though the read failed, the stop request is cleared and the context runs again in state
  // 1.
  EXPECT_EQ(sim.chip().peek(0x30000 + 2 * 0x40 + 0x04), 0U);
  EXPECT_EQ(d.tile_context_state(2, 0).value(), 1U);
  EXPECT_TRUE(sim.host_errors().empty());
}

TEST(TileMemory, WordReadsCheckTheAddressAndStopTheSupervisorWhenNeeded) {
  SimChip sim(kSeededChip);
  Device& d = sim.device();
  // Rejected: below tile memory at 0x4C000, at its end 0xE8000, an unaligned address, and zero.
  for (std::uint32_t bad : {0x4BFFCU, 0xE8000U, 0x4C002U, 0U}) {
    EXPECT_EQ(d.read_tile_word(7, bad).error().message(),
              fmt::format("invalid device data: invalid tile memory address 0x{:x}", bad));
  }
  EXPECT_EQ(d.read_tile_word(7, 0x4C000).value(), 0xDEADBEEFU);  // supervisor already stopped
  EXPECT_EQ(d.read_tile_word(7, 0xE7FFC).value(), 0x7F7F7F7FU);
  EXPECT_EQ(d.read_tile_word(8, 0x4C000).value(), 0x8BADF00DU);  // running supervisor: stopped and released
  EXPECT_EQ(d.tile_context_state(8, 0).value(), 1U);
  // Tile 9 has no seeded context and no seeded SRAM, so the read returns 0.
  EXPECT_EQ(d.read_tile_word(9, 0x4C000).value(), 0U);  // never written; idle supervisor stopped
  EXPECT_EQ(d.read_tile_word_from_inactive_context(7, 0, 0x4C000).error().message(),
            "invalid device data: inactive SRAM diagnostic requires a worker context");
  // Context 2 of tile 7 is not seeded and so needs no stop.
  EXPECT_EQ(d.read_tile_word_from_inactive_context(7, 2, 0x4C004).value(), 1U);  // idle: no stop
  EXPECT_EQ(d.read_tile_word_from_inactive_context(7, 1, 0x4C008).value(), 2U);  // running: stopped
  EXPECT_TRUE(sim.host_errors().empty());
  // Stopped and restored: the running supervisor of tile 8, the idle
  // supervisor of tile 9 and the running worker 1 of tile 7.
  const auto stops = control_stores(sim, "stop-request");
  // Three stopped contexts give six stop-request stores, a set and a clear each, in access order.
  ASSERT_EQ(stops.size(), 6U);
  EXPECT_NE(stops[0].find("tile 8 "), std::string::npos);
  EXPECT_NE(stops[2].find("tile 9 "), std::string::npos);
  EXPECT_NE(stops[4].find("tile 7 "), std::string::npos);
}

TEST(TileMemory, RangeChecks) {
  SimChip sim(kSeededChip);
  Device& d = sim.device();
  struct Case {
    std::uint32_t context, address, words;
    std::string message;  // empty: succeeds
  };
  // An empty message means success; the range is `words` words from `address`, so zero words is a
  // valid empty read.
  const Case cases[] = {
      {2, 0xE7FFC, 1, ""},
      {2, 0x4C000, 0, ""},
      {2, 0xE7FFC, 2, "invalid tile memory range 0xe7ffc..0xe8004"},
      {2, 0x4BFFC, 1, "invalid tile memory range 0x4bffc..0x4c000"},
      {2, 0x4C002, 1, "invalid tile memory range 0x4c002..0x4c006"},
      {2, 0x4C000, 0x40000000, "tile diagnostic size overflow"},
      {2, 0xFFFFFFF0, 8, "tile diagnostic range overflow"},
      {0, 0x4C000, 1, "inactive SRAM diagnostic requires a worker context"},
  };
  for (const auto& c : cases) {
    auto r = d.read_tile_words_from_inactive_context(7, c.context, c.address, c.words);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.words);
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), "invalid device data: " + c.message);
    }
  }
  EXPECT_EQ(d.read_tile_words_from_inactive_context(7, 2, 0xE7FFC, 1).value(), std::vector<std::uint32_t>{0x7F7F7F7F});
}

TEST(TileMemory, ARunningWorkerIsStoppedOnceForTheWholeRange) {
  SimChip sim(kSeededChip);
  Device& d = sim.device();
  // Sixteen words read through running worker 1 need only one stop, shown by the two stop-request
  // stores and one release.
  auto words = d.read_tile_words_from_inactive_context(7, 1, 0x4C000, 16);
  ASSERT_TRUE(words);
  std::vector<std::uint32_t> expected = {0xDEADBEEF};
  for (std::uint32_t i = 1; i < 16; ++i) expected.push_back(i);
  EXPECT_EQ(*words, expected);
  EXPECT_EQ(d.tile_context_state(7, 1).value(), 1U);
  EXPECT_TRUE(sim.host_errors().empty());
  EXPECT_EQ(control_stores(sim, "stop-request").size(), 2U);
  EXPECT_EQ(control_stores(sim, "release").size(), 1U);
}

TEST(TileMemory, AFailureInsideARangeEndsItAndStillReleases) {
  SimChip sim(R"({"power_on": {"contexts": [{"tile": 1, "context": 3, "state": 1}]},
                  "rules": [{"event": "tdi", "match": {"instruction": "0x01f01000"}, "action": {"status": 2},
                             "skip": 4, "times": 1}]})");
  Device& d = sim.device();
  auto r = d.read_tile_words_from_inactive_context(1, 3, 0x4C000, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid device data: TDI instruction failed with status 0x2");
  // After the failure, the worker runs again in state 1 and its stop request is clear.
  EXPECT_EQ(d.tile_context_state(1, 3).value(), 1U);
  EXPECT_EQ(sim.chip().peek(0x30000 + 1 * 0x40 + 0x04), 0U);
}

TEST(TileMemory, TheModelRejectsDebugLoadsOutsideTileMemory) {
  // The Device never issues this; a host that bypasses its checks sees a TDI
  // error and the model records the fault.
  SimChip sim(R"({"strict": false})");
  // 0x40000 lies below tile memory at 0x4C000; with strict off, the chip answers with a TDI error
  // and records it.
  auto r = sim.device().read_tile_word_in_context(1, 2, 0x40000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid device data: TDI instruction failed with status 0x2");
  EXPECT_EQ(sim.host_errors(), std::vector<std::string>{"tile 1 TDI SRAM load from invalid address 0x40000"});
}

TEST(TileBreakOnSync, ReplacesOnlyBit5) {
  SimChip sim;
  Device& d = sim.device();
  // Tile 12's block register at 0x30000 + 12 * 0x40 + 0x14 = 0x30314.
  const std::uint32_t offset = 0x30000 + 12 * 0x40 + 0x14;
  sim.chip().poke(offset, 0x3);
  ASSERT_TRUE(d.set_break_on_sync(12, true));
  // Only bit 5, 0x20, is set, and the other bits 0x3 are kept; setting it again changes nothing.
  EXPECT_EQ(sim.chip().peek(offset), 0x23U);
  ASSERT_TRUE(d.set_break_on_sync(12, true));
  EXPECT_EQ(sim.chip().peek(offset), 0x23U);
  ASSERT_TRUE(d.set_break_on_sync(12, false));
  EXPECT_EQ(sim.chip().peek(offset), 0x3U);
}

TEST(MemoryReads, UseTheFirstIdleWorkerAndWriteLittleEndianWords) {
  // On tile 5, worker 1 is running and worker 2 is in state 2, so unseeded worker 3 is the first
  // one used; tile 6's workers 1..6 are all seeded with nonzero states, so none is free.
  SimChip sim(R"({"power_on": {
    "contexts": [{"tile": 5, "context": 1, "state": 1}, {"tile": 5, "context": 2, "state": 2},
                 {"tile": 6, "context": 1, "state": 1}, {"tile": 6, "context": 2, "state": 1},
                 {"tile": 6, "context": 3, "state": 1}, {"tile": 6, "context": 4, "state": 3},
                 {"tile": 6, "context": 5, "state": 1}, {"tile": 6, "context": 6, "state": 2}],
    "sram": [{"tile": 5, "address": "0x50000", "words": ["0x04030201", "0x08070605"]}]}})");
  Device& d = sim.device();
  LogCapture log;
  const auto out = sim.dir() / "words.bin";
  const ipu::support::MemoryRead reads[] = {{5, 0x50000, 2, out}};
  ASSERT_TRUE(ipu::driver::perform_memory_reads(d, reads));
  // The two words are written little-endian, so 0x04030201 gives bytes 1, 2, 3, 4.
  EXPECT_EQ(ipu::support::read_file(out).value(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(log.matching(fmt::format(R"(INFO read quiescent tile memory physical_tile=5 context=3 address=0x50000 )"
                                     R"(words=2 output="{}")",
                                     out.string()))
                .size(),
            1U);

  // The first failure ends the sequence; earlier files stay.
  const auto first = sim.dir() / "first.bin";
  const auto never = sim.dir() / "never.bin";
  // The first read succeeds and writes its file, the second fails on tile 6, and the third never
  // runs.
  const ipu::support::MemoryRead busy[] = {{5, 0x50004, 1, first}, {6, 0x50000, 1, never}, {5, 0x50000, 1, never}};
  auto r = ipu::driver::perform_memory_reads(d, busy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tile 6 has no inactive worker context for an SRAM read");
  EXPECT_EQ(ipu::support::read_file(first).value(), (std::vector<std::uint8_t>{5, 6, 7, 8}));
  // No file is created for a read that failed or did not run.
  EXPECT_FALSE(std::filesystem::exists(never));

  const ipu::support::MemoryRead unwritable[] = {{5, 0x50000, 1, sim.dir() / "missing" / "x.bin"}};
  r = ipu::driver::perform_memory_reads(d, unwritable);
  ASSERT_FALSE(r);
  // An output path in a missing directory fails with the OS error text alone.
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");

  const ipu::support::MemoryRead outside[] = {{5, 0xE8000, 1, first}};
  r = ipu::driver::perform_memory_reads(d, outside);
  ASSERT_FALSE(r);
  // 0xE8000 is the end of tile memory, so a single word there is out of range.
  EXPECT_EQ(r.error().message(), "invalid device data: invalid tile memory range 0xe8000..0xe8004");
  EXPECT_TRUE(sim.host_errors().empty());
}
