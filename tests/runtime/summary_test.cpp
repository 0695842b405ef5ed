// The device state summaries on a seeded simulated chip: every text form,
// including the forms of failed reads.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ipu/runtime/summary.hpp"
#include "package_fixtures.hpp"
#include "sim_fixture.hpp"

using namespace ipu;
using package::Binding;
using package::RegionSlice;
using test::SimChip;

namespace {

// Tile 3: supervisor running, worker 1 trapped on a memory conflict, worker
// 2 on an invalid operand, worker 4 running. Tile 5: supervisor trapped on
// an invalid address; tile 17 on a floating-point exception; tile 9 stopped
// and inactive. Milestone words at 0x50004.
constexpr const char* kChip = R"({
  "power_on": {
    "tiles": 64,
    "contexts": [
      {"tile": 3, "context": 0, "state": 1, "pc": "0x4c010"},
      {"tile": 3, "context": 1, "state": 3, "exception": "TEXCPT_CONFLICT", "pc": "0x4d000",
       "m": {"0": 1, "1": 2, "2": 3, "3": 4, "9": 9, "12": 12}},
      {"tile": 3, "context": 2, "state": 3, "exception": "TEXCPT_INVALID_OP", "pc": "0x4d100"},
      {"tile": 3, "context": 4, "state": 1},
      {"tile": 5, "context": 0, "state": 3, "status": "0x80", "pc": "0x4c2a4",
       "m": {"2": "0x4c000", "3": 3, "4": 4, "5": 5, "10": 10, "11": 11, "15": 15}},
      {"tile": 17, "context": 0, "state": 3, "exception": "TEXCPT_FP", "pc": "0x4c100"},
      {"tile": 9, "context": 0, "state": 2}
    ],
    "sram": [
      {"tile": 3, "address": "0x50004", "words": ["0x33"]},
      {"tile": 5, "address": "0x50004", "words": ["0x55"]},
      {"tile": 0, "address": "0x50004", "words": ["0xabc"]}
    ]
  }RULES
})";

// Splices the optional rules array into kChip at the RULES marker. The comma and key are added
// only when rules is non-empty, so the default call yields kChip's JSON with no rules key; the
// marker is always present, so find never misses.
std::string chip_config(const std::string& rules = "") {
  std::string text = kChip;
  text.replace(text.find("RULES"), 5, rules.empty() ? "" : ",\n  \"rules\": " + rules);
  return text;
}

// Tiles in package order 3, 5, 17, 9, 0, 1, 2, 4, 6, 7; the milestone word
// of tiles 3, 5 and 0 lies at 0x50004, tile 9's at 0x60004, the others have
// no diagnostic address.
package::Application seeded_application() {
  std::vector<test::TileLayout> specs;
  // Ten tiles in package order share one layout; the summaries list tiles in this order, not by
  // tile number.
  for (std::uint32_t t : {3, 5, 17, 9, 0, 1, 2, 4, 6, 7}) specs.push_back(test::TileLayout{t, 0x4c010, {}});
  package::Application app = test::make_application(specs);
  for (auto& tile : app.tiles) {
    // A diagnostic base of 0x50000 puts the milestone word at 0x50004, where kChip seeds 0x33,
    // 0x55 and 0xabc; tile 9's word at 0x60004 is unseeded and reads 0x0.
    if (tile.physical_tile == 3 || tile.physical_tile == 5 || tile.physical_tile == 0) tile.diagnostic = 0x50000;
    if (tile.physical_tile == 9) tile.diagnostic = 0x60000;
  }
  // Input x draws from tiles 0 and 3 and output y from tile 5, all at the seeded 0x50004, so
  // host_source_summary reads 0xabc, 0x33 and 0x55 in that order.
  app.inputs = {Binding{"x", "f32", {2}, {RegionSlice{0, 0x50004, 0, 4}, RegionSlice{3, 0x50004, 4, 4}}}};
  app.outputs = {Binding{"y", "f32", {1}, {RegionSlice{5, 0x50004, 0, 4}}}};
  return app;
}

// Tiles with no diagnostic address read their milestone at 0x4, and that read fails with this
// text.
const std::string kInvalidAddress4 = "error(invalid device data: invalid tile memory address 0x4)";

}  // namespace

// State counts traced: tile 3 has state 1, tile 9 state 2, tiles 5 and 17 state 3, and the six
// tiles with no context entry count as state 0, giving 0=6, 1=1, 2=1, 3=2. Milestones cover the
// first eight tiles in package order, so 6 and 7 are absent, and 17, 1, 2 and 4 fail at 0x4. Tile
// 3's workers are listed as strings nested in strings, escaped once per level.
TEST(SupervisorStateSummary, ListsStatesExceptionsActiveContextsAndMilestones) {
  SimChip sim(chip_config());
  const package::Application app = seeded_application();
  EXPECT_EQ(runtime::supervisor_state_summary(sim.device(), app),
            "0=6 [0, 1, 2, 4, 6, 7], 1=1 [3], 2=1 [9], 3=2 [5, 17], errors=0, "
            "supervisor_exceptions=[\"5:TEXCPT_INVALID_ADDR@0x4c2a4[m2=0x4c000,m3=0x3,m4=0x4,m5=0x5,m10=0xa,m11=0xb,"
            "m15=0xf]\", \"17:TEXCPT_FP@0x4c100\"], "
            "active_contexts=[\"3:[1, 3, 3, 0, 1, 0, 0]/[\\\"c1:TEXCPT_CONFLICT@0x4d000[m0=0x1,m1=0x2,m2=0x3,m3=0x4,"
            "m9=0x9,m12=0xc]\\\", \\\"c2:TEXCPT_INVALID_OP@0x4d100\\\"]\"], "
            "milestones=[\"3:0x33\", \"5:0x55\", \"17:" +
                kInvalidAddress4 + "\", \"9:0x0\", \"0:0xabc\", \"1:" + kInvalidAddress4 + "\", \"2:" +
                kInvalidAddress4 + "\", \"4:" + kInvalidAddress4 + "\"]");
  // The running supervisor of tile 3 was stopped for its milestone and
  // released again; nothing broke the debug protocol.
  EXPECT_EQ(sim.chip().context(3, 0).state(), 1u);
  EXPECT_TRUE(sim.host_errors().empty());
}

TEST(SupervisorStateSummary, ShowsFailedReads) {
  // Tile 5's status read fails, the program counter of tile 3's worker 2
  // never arrives, tile 3's supervisor does not stop for its milestone, and
  // tile 5120 has no control block.
  SimChip sim(chip_config(R"([
    {"event": "tdi", "match": {"tile": 5, "context": 0, "instruction": "0x41000001"}, "action": {"status": 5}},
    {"event": "tdi", "match": {"tile": 3, "context": 2, "instruction": "0x41000000"}, "action": "stuck"},
    {"event": "stop", "match": {"tile": 3, "context": 0}, "action": "ignore"}
  ])"));
  package::Application app = seeded_application();
  // Keeping tiles 3, 5 and 17 and adding tile 5120, beyond the 64 simulated tiles, gives errors=1:
  // a tile whose state cannot be read is counted as an error and in no state bucket, so state 0
  // and 2 drop to empty.
  app.tiles.resize(3);
  app.tiles.push_back(package::TileImage{5120, 0x4c010, 0, 0x50000, {}});
  // Tile 5 still counts under state 3, but its failed status read replaces the exception name with
  // status=error(...) followed by the pc. Worker 2's stuck pc read shows in Ok/Err debug form,
  // escaped once more for each level of nesting.
  EXPECT_EQ(runtime::supervisor_state_summary(sim.device(), app),
            "0=0 [], 1=1 [3], 2=0 [], 3=2 [5, 17], errors=1, "
            "supervisor_exceptions=[\"5:status=error(invalid device data: TDI instruction failed with status 0x5),"
            "pc=0x4c2a4\", \"17:TEXCPT_FP@0x4c100\"], "
            "active_contexts=[\"3:[1, 3, 3, 0, 1, 0, 0]/[\\\"c1:TEXCPT_CONFLICT@0x4d000[m0=0x1,m1=0x2,m2=0x3,m3=0x4,"
            "m9=0x9,m12=0xc]\\\", \\\"c2:status=Ok(144),pc=Err(Timeout(\\\\\\\"TDI instruction\\\\\\\"))\\\"]\"], "
            "milestones=[\"3:error(device timeout: stopping tile context)\", \"5:0x55\", \"17:" +
                kInvalidAddress4 + "\", \"5120:error(invalid device data: configuration offset 0x80004)\"]");
}

// With no contexts seeded, all twenty tiles count as state 0 but only the first eight are listed,
// and the milestone list likewise stops at tile 7, each entry failing at address 0x4.
TEST(SupervisorStateSummary, ListsAtMostEightTilesPerState) {
  SimChip sim(R"({"power_on": {"tiles": 64}})");
  std::vector<test::TileLayout> specs;
  for (std::uint32_t t = 0; t < 20; ++t) specs.push_back(test::TileLayout{t, 0x4c010, {}});
  const package::Application app = test::make_application(specs);
  const std::string summary = runtime::supervisor_state_summary(sim.device(), app);
  EXPECT_TRUE(summary.starts_with("0=20 [0, 1, 2, 3, 4, 5, 6, 7], 1=0 [], 2=0 [], 3=0 [], errors=0, "
                                  "supervisor_exceptions=[], active_contexts=[], milestones=[\"0:"))
      << summary;
  EXPECT_TRUE(summary.ends_with("\"7:" + kInvalidAddress4 + "\"]")) << summary;
}

// device_state_summary gives per-state counts of context 0, a count of failed reads and the
// trapped supervisors with exception and pc in debug form; pc 0x4c2a4 prints as 311972 and 0x4c100
// as 311552.
TEST(DeviceStateSummary, CountsSupervisorStatesAndNamesTrappedOnes) {
  SimChip sim(chip_config());
  package::Application app = seeded_application();
  // Tiles 5120 and 70000 lie outside the chip, so read_errors=2 while the counts stay [6, 1, 1, 2]
  // for the ten package tiles.
  app.tiles.push_back(package::TileImage{5120, 0x4c010, 0, 0, {}});
  app.tiles.push_back(package::TileImage{70000, 0x4c010, 0, 0, {}});
  EXPECT_EQ(runtime::device_state_summary(sim.device(), app),
            "context0=[6, 1, 1, 2], read_errors=2, supervisor_exceptions=[\"5:Ok(InvalidMemoryAddress)@Ok(311972)\", "
            "\"17:Ok(FloatingPoint)@Ok(311552)\"]");
}

// Tile 5's two reads fail differently: the first rule's timeout shows in the exception position
// and the second rule's status 2 in the pc position. Its state still reads, so read_errors stays 0
// and tile 5 still counts under state 3.
TEST(DeviceStateSummary, WritesFailedReadsInDebugForm) {
  SimChip sim(chip_config(R"([
    {"event": "tdi", "match": {"tile": 5, "instruction": "0x41000001"}, "action": "stuck"},
    {"event": "tdi", "match": {"tile": 5, "instruction": "0x41000000"}, "action": {"status": 2}}
  ])"));
  const package::Application app = seeded_application();
  EXPECT_EQ(runtime::device_state_summary(sim.device(), app),
            "context0=[6, 1, 1, 2], read_errors=0, supervisor_exceptions=["
            "\"5:Err(Timeout(\\\"TDI instruction\\\"))@Err(Invalid(\\\"TDI instruction failed with status 0x2\\\"))\", "
            "\"17:Ok(FloatingPoint)@Ok(311552)\"]");
}

// Ten trapped supervisors, each with its tile number as pc and no exception, among twelve tiles
// give counts [2, 0, 0, 10], with only tiles 0 to 7 named.
TEST(DeviceStateSummary, ListsAtMostEightTrappedSupervisors) {
  std::string contexts;
  for (int t = 0; t < 10; ++t) {
    // Doubled braces are literal braces in fmt, and the comma prefix is skipped for tile 0 so the
    // list stays valid JSON.
    contexts += fmt::format("{}{{\"tile\": {}, \"context\": 0, \"state\": 3, \"pc\": {}}}", t ? "," : "", t, t);
  }
  SimChip sim(fmt::format(R"({{"power_on": {{"tiles": 64, "contexts": [{}]}}}})", contexts));
  std::vector<test::TileLayout> specs;
  for (std::uint32_t t = 0; t < 12; ++t) specs.push_back(test::TileLayout{t, 0x4c010, {}});
  const std::string summary = runtime::device_state_summary(sim.device(), test::make_application(specs));
  EXPECT_TRUE(summary.starts_with("context0=[2, 0, 0, 10], read_errors=0, supervisor_exceptions=[\"0:Ok(None)@Ok(0)\""))
      << summary;
  EXPECT_TRUE(summary.ends_with("\"7:Ok(None)@Ok(7)\"]")) << summary;
}

// Slices are read in input order, then output order, each shown as a zero-padded 32-bit hex word
// after binding name, tile and address.
TEST(HostSourceSummary, ReadsInputThenOutputSlices) {
  SimChip sim(chip_config());
  package::Application app = seeded_application();
  EXPECT_EQ(runtime::host_source_summary(sim.device(), app),
            "x@0:0x50004=0x00000abc, x@3:0x50004=0x00000033, y@5:0x50004=0x00000055");
  // Reading tile 3's memory stops its running supervisor; state 1 afterwards shows it was released
  // again.
  EXPECT_EQ(sim.chip().context(3, 0).state(), 1u);

  // At most 16 slices; failed reads show their error.
  app.inputs[0].slices.clear();
  for (std::uint32_t i = 0; i < 20; ++i) app.inputs[0].slices.push_back(RegionSlice{0, 0x4c000 + 4 * i, 4 * i, 4});
  // One misaligned address makes exactly that read fail without stopping the rest; the third slice
  // at 0x4c008 still reads.
  app.inputs[0].slices[1].address = 0x4c002;
  const std::string many = runtime::host_source_summary(sim.device(), app);
  EXPECT_TRUE(many.starts_with("x@0:0x4c000=0x00000000, x@0:0x4c002=error(invalid device data: invalid tile memory "
                               "address 0x4c002), x@0:0x4c008=0x00000000"))
      << many;
  EXPECT_TRUE(many.ends_with("x@0:0x4c03c=0x00000000")) << many;
  // Twenty slices but sixteen '@' marks: the list stops after 0x4c03c, the sixteenth slice.
  EXPECT_EQ(std::count(many.begin(), many.end(), '@'), 16);
}
