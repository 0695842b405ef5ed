// Compilation of the encoder graph: layouts, phases, memory planning and the
// JSON form of the schedule, at the default tile count and on a whole chip.

#include <benchmark/benchmark.h>

#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "ipu/compiler/schedule.hpp"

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
