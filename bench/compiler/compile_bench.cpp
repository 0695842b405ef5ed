// Compilation of the encoder graph: layouts, phases, memory planning, the
// exchange lowering and the JSON form of the plan, at the default tile count
// and on a whole chip; and the lowering of one exchange phase that uses every
// tile of the chip.

#include <benchmark/benchmark.h>

#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"

namespace {

using namespace ipu::compiler;

void BM_CompileEncoder(benchmark::State& state) {
  const auto graph = encoder_graph(EncoderDimensions::standard());
  CompilerOptions options;
  options.tiles = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    auto schedule = compile(*graph, options);
    if (!schedule) state.SkipWithError("compile failed");
    benchmark::DoNotOptimize(schedule);
  }
}
BENCHMARK(BM_CompileEncoder)->Arg(64)->Arg(1472)->Unit(benchmark::kMicrosecond);

void BM_ScheduleJson(benchmark::State& state) {
  const auto graph = encoder_graph(EncoderDimensions::standard());
  CompilerOptions options;
  options.tiles = static_cast<std::uint16_t>(state.range(0));
  const auto schedule = compile(*graph, options);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = Json(*schedule).dump(2);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScheduleJson)->Arg(64)->Arg(1472)->Unit(benchmark::kMicrosecond);

void BM_LowerEncoder(benchmark::State& state) {
  const auto graph = encoder_graph(EncoderDimensions::standard());
  CompilerOptions options;
  options.tiles = static_cast<std::uint16_t>(state.range(0));
  const auto schedule = compile(*graph, options);
  const auto topology = ipu::exchange::Topology::c600();
  for (auto _ : state) {
    auto lowered = schedule->lower_exchanges(topology);
    if (!lowered) state.SkipWithError("lowering failed");
    benchmark::DoNotOptimize(lowered);
  }
}
BENCHMARK(BM_LowerEncoder)->Arg(64)->Arg(1472)->Unit(benchmark::kMicrosecond);

// The whole encoder-plan command without the file write: compile, lower and
// the document text.
void BM_EncoderPlan(benchmark::State& state) {
  const auto graph = encoder_graph(EncoderDimensions::standard());
  CompilerOptions options;
  options.tiles = static_cast<std::uint16_t>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto topology = ipu::exchange::Topology::c600();
    auto schedule = compile(*graph, options);
    auto lowered = schedule->lower_exchanges(topology);
    if (!lowered) state.SkipWithError("lowering failed");
    const std::string text = plan_document(*schedule, *lowered).dump(2);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncoderPlan)->Arg(64)->Arg(1472)->Unit(benchmark::kMicrosecond);

// One exchange phase over the whole chip: tile i multicasts its piece of
// tensor i to tiles i + 1 and i + 7 (modulo 1472), so every tile sends once
// and receives twice and the groups need several epochs.
void BM_LowerWholeChipPhase(benchmark::State& state) {
  constexpr std::uint16_t kTiles = 1472;
  const auto bytes = static_cast<std::uint32_t>(state.range(0));
  Schedule schedule;
  schedule.tile_count = kTiles;
  std::vector<Transfer> transfers;
  for (std::uint16_t i = 0; i < kTiles; ++i) {
    schedule.allocations.push_back(Allocation{i, i, 0x58000, bytes, 0, 1, AllocationKind::Home{}});
  }
  for (std::uint16_t i = 0; i < kTiles; ++i) {
    for (std::uint16_t step : {1, 7}) {
      const auto to = static_cast<std::uint16_t>((i + step) % kTiles);
      transfers.push_back(Transfer{i, to, i, bytes, std::nullopt});
      const std::uint32_t address = step == 1 ? 0x50000 : 0x50000 + (bytes + 15) / 16 * 16;
      schedule.allocations.push_back(Allocation{i, to, address, bytes, 0, 1, AllocationKind::ExchangeStaging{0}});
    }
  }
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  const auto topology = ipu::exchange::Topology::c600();
  std::size_t groups = 0;
  std::uint64_t cycles = 0;
  for (auto _ : state) {
    auto lowered = schedule.lower_exchanges(topology);
    if (!lowered) {
      state.SkipWithError(lowered.error().message().c_str());
      break;
    }
    groups = lowered->front().epochs.front().groups.size();
    cycles = lowered->front().cost.estimated_cycles;
    benchmark::DoNotOptimize(lowered);
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["cycles"] = static_cast<double>(cycles);
}
BENCHMARK(BM_LowerWholeChipPhase)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_EncoderReference(benchmark::State& state) {
  const auto d = EncoderDimensions::standard();
  const auto weights = EncoderWeights::deterministic(d);
  const auto input = encoder_reference_input(d.sequence * d.hidden);
  for (auto _ : state) {
    auto output = encoder_reference(d, input, weights);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_EncoderReference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
