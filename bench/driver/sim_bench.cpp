// Costs of the simulated chip: powering on and persisting a full C600 chip,
// reopening it, and reading tile memory through the debug interface.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/sim/chip.hpp"
#include "temp_dir.hpp"

namespace {

constexpr std::uint16_t kTiles = 1472;

// Writes an image of `bytes` to every tile of a fresh chip and closes it.
void load_full_chip(const std::filesystem::path& dir, std::size_t bytes) {
  std::vector<std::uint8_t> image(bytes);
  for (std::size_t i = 0; i < bytes; ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto chip = ipu::sim::Chip::open(dir);
  for (std::uint16_t t = 0; t < kTiles; ++t) {
    image[0] = static_cast<std::uint8_t>(t);
    (void)(*chip)->write_sram(t, 0x4C000, image);
  }
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Full chip, every tile given an image of state.range(0) KiB, then closed.
void BM_LoadFullChip(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ipu::test::TempDir>();
    state.ResumeTiming();
    load_full_chip(dir->path(), bytes);
    state.PauseTiming();
    struct stat st {};
    ::stat((dir->path() / "chip.bin").c_str(), &st);
    state.counters["disk_MiB"] = static_cast<double>(st.st_blocks) * 512 / (1 << 20);
    dir.reset();  // removing the state file is not part of the load
    state.ResumeTiming();
  }
  state.counters["max_rss_MiB"] = static_cast<double>(max_rss_kib()) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes * kTiles));
}
BENCHMARK(BM_LoadFullChip)->Arg(100)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);

// Opening a loaded full chip and reading one word of every tile.
void BM_OpenLoadedChip(benchmark::State& state) {
  ipu::test::TempDir dir;
  load_full_chip(dir.path(), 100 * 1024);
  for (auto _ : state) {
    auto chip = ipu::sim::Chip::open(dir.path());
    std::uint32_t sum = 0;
    for (std::uint16_t t = 0; t < kTiles; ++t) sum += (*chip)->sram_word(t, 0x4C000);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_OpenLoadedChip)->Unit(benchmark::kMillisecond);

// Tile memory reads through the TDI on an idle worker (what
// device-read-memory does), words per second.
void BM_ReadTileWords(benchmark::State& state) {
  ipu::test::TempDir dir;
  auto chip = ipu::sim::Chip::open(dir.path());
  auto device = ipu::driver::Device::attach(std::move(*chip), "sim");
  const auto words = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto r = device->read_tile_words_from_inactive_context(5, 1, 0x4C000, words);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * words));
}
BENCHMARK(BM_ReadTileWords)->Arg(4096)->Arg(159744)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
