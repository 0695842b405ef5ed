// Completion of the generated host graph against a small device program:
// the final acknowledgements, the completion trap and the completion word.

#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/runtime/completion.hpp"
#include "package_fixtures.hpp"
#include "sim_fixture.hpp"

using namespace ipu;
using namespace std::chrono_literals;
using package::Binding;
using package::RegionSlice;
using test::SimChip;
namespace reg = backend::reg;

namespace {

// The completion binding lives on this tile, and AcknowledgingProgram raises the completion trap
// on this tile's context 0.
constexpr std::uint16_t kCompletionTile = 1;
constexpr std::uint32_t kCompletionWord = 0x50000;

// Consumes the first `consume` acknowledgements (1 stored to GS2) after
// 50 µs each, and traps the completion tile's supervisor `trap_delay` after
// acknowledgement number `complete_after` arrived.
class AcknowledgingProgram : public sim::DeviceProgram {
 public:
  // A complete_after of -1 never matches the store count, which only counts up from 1, so no trap
  // is raised.
  AcknowledgingProgram(int consume, int complete_after, std::chrono::nanoseconds trap_delay)
      : consume_(consume), complete_after_(complete_after), trap_delay_(trap_delay) {}

  // Only stores of 1 to GS2 count as acknowledgements. For the first consume_ of them, a write of
  // 0 to GS2 is scheduled 50 µs later, and the test treats that as consuming the acknowledgement.
  // The trap time is fixed when the store count equals complete_after_.
  void on_store(sim::Chip& chip, std::uint32_t offset, std::uint32_t value) override {
    if (offset != reg::kGs2 || value != 1) return;
    ++stores;
    if (stores <= consume_) chip.schedule_write(50us, reg::kGs2, 0);
    if (stores == complete_after_) trap_at_ = chip.now() + trap_delay_;
  }
  // Waits until virtual time reaches trap_at_. It then marks context 0 of the completion tile
  // active and trapped, and clears trap_at_ so the trap is raised only once.
  void on_time(sim::Chip& chip, std::chrono::nanoseconds now) override {
    if (!trap_at_ || now < *trap_at_) return;
    sim::Context c = chip.context(kCompletionTile, 0);
    c.active = c.trapped = true;
    chip.set_context(kCompletionTile, 0, c);
    trap_at_.reset();
  }

  // Public so the test can read it through a raw pointer after the chip has taken ownership of the
  // program.
  int stores = 0;

 private:
  int consume_;
  int complete_after_;
  std::chrono::nanoseconds trap_delay_;
  // Empty while no trap is pending.
  std::optional<std::chrono::nanoseconds> trap_at_;
};

package::Application completion_application(bool with_binding = true) {
  package::Application app = test::make_application({{0, 0x4c010, {}}, {kCompletionTile, 0x4c010, {}}});
  // Without the binding, the application has no "runtime-completion" output. With it, the output
  // is a single u32 slice on kCompletionTile at kCompletionWord.
  if (with_binding) {
    app.outputs = {Binding{"runtime-completion", "u32", {1}, {RegionSlice{kCompletionTile, kCompletionWord, 0, 4}}}};
  }
  return app;
}

std::string outcome(const runtime::Result<void>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

// "never consumed" stops after one store, so no second acknowledgement is handed while the first
// is unconsumed. With one consumed, the second is handed and left stuck, giving 2 stores. With
// both consumed, the result is ok after 2 stores, and no third is ever stored. A trap 20 µs after
// the first store comes before its 50 µs consumption, so the result is ok with 1 store. A trap 300
// µs after the first store comes after the second has been handed.
TEST(FinishHostGraph, HandsAtMostTwoFinalAcknowledgements) {
  struct Case {
    const char* what;
    int consume;
    int complete_after;
    std::chrono::nanoseconds trap_delay;
    std::string expected;
    int stores;
  };
  const std::string stuck = "host graph did not consume its final acknowledgement";
  const Case cases[] = {
      {"never consumed", 0, -1, 0ns, stuck, 1},
      {"second never consumed", 1, -1, 0ns, stuck, 2},
      {"both consumed", 2, -1, 0ns, "ok", 2},
      {"completes before consuming", 0, 1, 20us, "ok", 1},
      {"completes after the second is handed", 1, 1, 300us, "ok", 2},
  };
  const package::Application app = completion_application();
  for (const Case& c : cases) {
    SimChip sim(R"({"power_on": {"tiles": 64}})");
    auto program = std::make_unique<AcknowledgingProgram>(c.consume, c.complete_after, c.trap_delay);
    // The raw pointer is taken before the program is moved into the chip, so its store count can
    // still be read.
    AcknowledgingProgram* p = program.get();
    driver::Device& device = sim.device();
    sim.chip().add_program(std::move(program));
    const auto start = device.now();
    EXPECT_EQ(outcome(runtime::finish_host_graph(device, app.outputs)), c.expected) << c.what;
    EXPECT_EQ(p->stores, c.stores) << c.what;
    // Virtual time must have advanced by at least 1 s but by less than 1 s + 1 ms.
    if (c.expected == stuck) {
      // The unconsumed acknowledgement is given up after 1 s of virtual time.
      const auto waited = device.now() - start;
      EXPECT_GE(waited, 1s) << c.what;
      EXPECT_LT(waited, 1s + 1ms) << c.what;
    }
    EXPECT_TRUE(sim.host_errors().empty()) << c.what;
  }
}

// Context 0 of tile 1 starts in state 3. finish_host_graph then succeeds and GS2 is still 0, so no
// acknowledgement was stored.
TEST(FinishHostGraph, AlreadyCompletedNeedsNoAcknowledgement) {
  SimChip sim(R"({"power_on": {"tiles": 64, "contexts": [{"tile": 1, "context": 0, "state": 3}]}})");
  const package::Application app = completion_application();
  EXPECT_EQ(outcome(runtime::finish_host_graph(sim.device(), app.outputs)), "ok");
  EXPECT_EQ(sim.chip().peek(reg::kGs2), 0u);
}

// finish_host_graph and verify_runtime_completion reject the missing binding with the same
// message.
TEST(RuntimeCompletion, NeedsTheBinding) {
  SimChip sim(R"({"power_on": {"tiles": 64}})");
  const package::Application app = completion_application(false);
  EXPECT_EQ(outcome(runtime::finish_host_graph(sim.device(), app.outputs)),
            "application has no runtime completion binding");
  EXPECT_EQ(outcome(runtime::verify_runtime_completion(sim.device(), app)),
            "application has no runtime completion binding");
  // A binding without slices is no better.
  package::Application empty = completion_application();
  empty.outputs[0].slices.clear();
  EXPECT_EQ(outcome(runtime::verify_runtime_completion(sim.device(), empty)),
            "application has no runtime completion binding");
}

// Tile 1's context 0 is trapped from power-on, so only the completion word decides the result: 1
// passes, while 0 and 2 both fail with the same message.
TEST(RuntimeCompletion, ChecksTheCompletionWord) {
  for (auto [word, expected] : {std::pair<std::uint32_t, std::string>{1, "ok"},
                                {2, "host graph reached its completion trap before storing completion"},
                                {0, "host graph reached its completion trap before storing completion"}}) {
    // fmt needs doubled braces to emit literal JSON braces. The single {} pair takes the
    // completion word.
    SimChip sim(fmt::format(R"({{"power_on": {{"tiles": 64,
      "contexts": [{{"tile": 1, "context": 0, "state": 3}}],
      "sram": [{{"tile": 1, "address": "0x50000", "words": [{}]}}]}}}})",
                            word));
    EXPECT_EQ(outcome(runtime::verify_runtime_completion(sim.device(), completion_application())), expected);
  }
}

// Tile 1's context is never trapped, so the wait times out after 1 s of virtual time. The message
// then carries the device state. Register 0x3030 was set to 0x10001 and appears as GS2=Ok(65537).
// The completion word was never written and reads back as 0x00000000.
TEST(RuntimeCompletion, TimesOutWithTheDeviceState) {
  SimChip sim(R"({"power_on": {"tiles": 64, "registers": {"0x3030": "0x10001"},
    "contexts": [{"tile": 0, "context": 0, "state": 1}]}})");
  driver::Device& device = sim.device();
  const auto start = device.now();
  EXPECT_EQ(outcome(runtime::verify_runtime_completion(device, completion_application())),
            "host graph did not complete; HSP GS1=Ok(0) GS2=Ok(65537); supervisor states: 0=1 [1], 1=1 [0], 2=0 [], "
            "3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[\"0:[1, 0, 0, 0, 0, 0, 0]/[]\"], "
            "milestones=[\"0:error(invalid device data: invalid tile memory address 0x4)\", \"1:error(invalid device "
            "data: invalid tile memory address 0x4)\"]; device outputs: runtime-completion@1:0x50000=0x00000000");
  const auto waited = device.now() - start;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1s + 1ms);
}
