// Costs of the host runtime on the simulated chip: a whole generated-graph
// run of a full C600 package, and the device pictures a failed run reads
// (supervisor and direct-mode summaries, the diagnostic snapshot) over a
// full chip.

#include <benchmark/benchmark.h>

#include <memory>

#include "ipu/runtime/diagnostic.hpp"
#include "ipu/runtime/host_run.hpp"
#include "ipu/runtime/summary.hpp"
#include "ipu/sim/chip.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"
#include "run_fixtures.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace ipu;

constexpr std::uint32_t kTiles = 1472;

// Load, startup rendezvous, "initialize", three "graph" invocations, the
// completion checks: a fresh chip each time.
void BM_GeneratedGraphFullChip(benchmark::State& state) {
  const package::Application app = test::graph_application(kTiles);
  const std::string chip = test::graph_chip(app, test::graph_completes(app), false);
  const test::Bytes bootloader = test::bootloader_elf();
  const test::Bytes configuration = test::configuration_image({});
  const test::Bytes input = test::graph_input();
  for (auto _ : state) {
    state.PauseTiming();
    auto sim = std::make_unique<test::SimChip>(chip);
    state.ResumeTiming();
    auto output = runtime::run_host_with_options(app, {sim->device_path(), bootloader, configuration}, input, {});
    if (!output) state.SkipWithError(output.error().message().c_str());
    state.PauseTiming();
    sim.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GeneratedGraphFullChip)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full chip whose supervisors all run except every 100th, trapped on an
// invalid address, and whose tile 3 has a trapped worker.
struct FullChip {
  FullChip() : sim(R"({"power_on": {"tiles": 1472}})") {
    std::vector<test::TileLayout> layouts;
    for (std::uint32_t t = 0; t < kTiles; ++t) layouts.push_back({t, 0x4c010, {}});
    app = test::make_application(layouts);
    sim::Chip& chip = sim.chip();
    for (std::uint16_t t = 0; t < kTiles; ++t) {
      sim::Context c;
      c.active = true;
      c.trapped = t % 100 == 0;
      c.status = c.trapped ? 0x80 : 0;
      chip.set_context(t, 0, c);
    }
    sim::Context worker;
    worker.active = worker.trapped = true;
    worker.status = 0x60;
    chip.set_context(3, 1, worker);
  }
  test::SimChip sim;
  package::Application app;
};

void BM_SupervisorStateSummaryFullChip(benchmark::State& state) {
  FullChip chip;
  driver::Device& device = chip.sim.device();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::supervisor_state_summary(device, chip.app));
}
BENCHMARK(BM_SupervisorStateSummaryFullChip)->Unit(benchmark::kMicrosecond);

void BM_DeviceStateSummaryFullChip(benchmark::State& state) {
  FullChip chip;
  driver::Device& device = chip.sim.device();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::device_state_summary(device, chip.app));
}
BENCHMARK(BM_DeviceStateSummaryFullChip)->Unit(benchmark::kMicrosecond);

void BM_DiagnosticSnapshotFullChip(benchmark::State& state) {
  FullChip chip;
  driver::Device& device = chip.sim.device();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::take_diagnostic_snapshot(device, chip.app));
}
BENCHMARK(BM_DiagnosticSnapshotFullChip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
