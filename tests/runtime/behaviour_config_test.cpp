// The sim.json forms of the run commands' device behaviours: mistakes fail
// the chip's configuration with their key path.

#include <gtest/gtest.h>

#include "ipu/sim/config.hpp"

namespace {

// Wraps one behaviour as the only entry of device_program.application, so every reported key path
// starts with device_program.application[0]. Returns "ok" when parsing succeeds, otherwise the
// error text.
std::string problem(const std::string& behaviour) {
  auto config = ipu::sim::parse_config(R"({"device_program": {"application": [)" + behaviour + "]}}", "/");
  return config ? "ok" : config.error();
}

}  // namespace

// The first case of each kind uses every accepted key and must pass; each later case breaks one
// rule. A context above 6 is rejected. With "syncs" at 9, a fill_at_sync of 9 is reported against
// a bound of 8.
TEST(RunBehaviourConfig, ReportsMistakesWithTheirKeyPath) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"kind": "checkpoint", "at_sync": 3, "stall": true, "delay_us": 10,
           "sram": [{"tile": 1, "address": "0x50000", "words": [1, "0x2"]}],
           "contexts": [{"tile": 1, "context": 0, "state": 3, "exception": "TEXCPT_FP", "pc": "0x4c100"}]})",
       "ok"},
      {R"({"kind": "checkpoint", "stall": true})", "device_program.application[0].stall: needs \"at_sync\""},
      {R"({"kind": "checkpoint", "sram": [{"tile": 1, "address": "0x50000", "file": "x.bin"}]})",
       "device_program.application[0].sram[0].file: behaviours store \"words\" only"},
      {R"({"kind": "checkpoint", "contexts": [{"tile": 1, "context": 7}]})",
       "device_program.application[0].contexts[0].context: 7 is out of range (at most 6)"},
      {R"({"kind": "checkpoint", "when": 3})", "device_program.application[0]: unknown key \"when\""},
      {R"({"kind": "output", "syncs": 9, "offset": "0x40", "words": [1]})", "ok"},
      {R"({"kind": "output"})", "device_program.application[0]: missing key \"syncs\""},
      {R"({"kind": "output", "syncs": 0})", "device_program.application[0].syncs: an output application passes at "
                                           "least one sync"},
      {R"({"kind": "output", "syncs": 9, "fill_at_sync": 9})",
       "device_program.application[0].fill_at_sync: 9 is out of range (at most 8)"},
  };
  // The behaviour JSON is printed with any mismatch to show which case failed.
  for (const auto& [behaviour, expected] : cases) EXPECT_EQ(problem(behaviour), expected) << behaviour;
}
