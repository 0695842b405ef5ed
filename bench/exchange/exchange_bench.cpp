// Throughput of the exchange code generator over a whole C600 chip.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu/exchange/topology.hpp"

namespace ex = ipu::exchange;

namespace {

void BM_C600Topology(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ex::Topology::c600());
}
BENCHMARK(BM_C600Topology);

// time_to_mux and direction over every ordered pair of distinct tiles.
void BM_TimeToMuxAllPairs(benchmark::State& state) {
  const auto chip = ex::Topology::c600();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::uint16_t s = 0; s < ex::kC600Tiles; ++s) {
      for (std::uint16_t r = 0; r < ex::kC600Tiles; ++r) {
        if (s == r) continue;
        sum += ex::time_to_mux(chip.physical(s), chip.physical(r)) + ex::direction(chip.physical(s), chip.physical(r));
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1472 * 1471);
}
BENCHMARK(BM_TimeToMuxAllPairs)->Unit(benchmark::kMillisecond);

// Point-to-point plans from tile 0 to every other tile, finalised and patched.
void BM_PointToPointFromOneTile(benchmark::State& state) {
  const auto chip = ex::Topology::c600();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    for (std::uint16_t r = 1; r < ex::kC600Tiles; ++r) {
      auto plan = chip.point_to_point(0, r, count);
      auto receiver = ex::finalize_point_receiver(plan->receiver, chip.physical(0));
      benchmark::DoNotOptimize(ex::patch_sender_address(plan->sender, 0x4c000));
      benchmark::DoNotOptimize(ex::patch_receiver_address(*receiver, 0x50000));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1471);
}
BENCHMARK(BM_PointToPointFromOneTile)->Arg(1)->Arg(4148)->Unit(benchmark::kMicrosecond);

// One multicast from tile 0 to all 1471 other tiles.
void BM_MulticastWholeChip(benchmark::State& state) {
  const auto chip = ex::Topology::c600();
  std::vector<std::uint16_t> receivers;
  for (std::uint16_t r = 1; r < ex::kC600Tiles; ++r) receivers.push_back(r);
  for (auto _ : state) benchmark::DoNotOptimize(chip.multicast(0, receivers, 4148, 0));
  state.SetItemsProcessed(state.iterations() * 1471);
}
BENCHMARK(BM_MulticastWholeChip)->Unit(benchmark::kMicrosecond);

// One exchange phase over the whole chip, lowered as the compiler does:
// 368 groups (tile 4i sends 256 words to tiles 4i+1 ... 4i+3), each built,
// offset into a second epoch, patched and merged into per-tile builders,
// then every tile's program is closed at the common horizon.
void BM_WholeChipPhase(benchmark::State& state) {
  const auto chip = ex::Topology::c600();
  for (auto _ : state) {
    std::vector<ex::PlanProgramBuilder> builders(ex::kC600Tiles);
    std::uint32_t horizon = 0;
    for (int epoch = 0; epoch < 2; ++epoch) {
      const std::uint32_t offset = horizon == 0 ? 0 : horizon + 1;
      for (std::uint16_t g = 0; g < ex::kC600Tiles / 4; ++g) {
        const std::uint16_t base = static_cast<std::uint16_t>(4 * g);
        const std::uint16_t sender = epoch == 0 ? base : static_cast<std::uint16_t>(base + 3);
        std::vector<std::uint16_t> receivers;
        for (std::uint16_t k = 0; k < 4; ++k) {
          if (base + k != sender) receivers.push_back(static_cast<std::uint16_t>(base + k));
        }
        auto plan = chip.multicast(sender, receivers, 256, 0);
        auto sent = ex::offset_plan(plan->sender, offset);
        auto patched = ex::patch_sender_address(*sent, 0x60000);
        std::uint32_t end = *ex::plan_event_cycles(*patched);
        bool ok = builders[sender].append_scheduled_row(*patched).has_value();
        for (std::size_t k = 0; k < receivers.size(); ++k) {
          auto row = ex::patch_receiver_address(*ex::offset_plan(plan->receivers[k], offset), 0x50000);
          end = std::max(end, *ex::plan_event_cycles(*row));
          ok = ok && builders[receivers[k]].append_scheduled_row(*row).has_value();
        }
        horizon = std::max(horizon, end);
        if (!ok) {
          state.SkipWithError("row did not merge");
          return;
        }
      }
    }
    std::size_t words = 0;
    for (auto& b : builders) words += std::move(b).finish(horizon)->size();
    benchmark::DoNotOptimize(words);
  }
  state.SetItemsProcessed(state.iterations() * 2 * 368);
}
BENCHMARK(BM_WholeChipPhase)->Unit(benchmark::kMicrosecond);

}  // namespace
