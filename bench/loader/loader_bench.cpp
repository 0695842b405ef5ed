// Loading a full C600 chip (1472 tiles, 23 batches) on the simulated chip,
// next to the floor of the same work: zero-filling the transport for every
// batch, copying the framed tile bytes into it and filling the sentinel.
// Each benchmark reports its own peak resident memory (the high-water mark
// is reset before it runs).

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/sim/chip.hpp"
#include "loader_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using ipu::package::Application;
namespace loader = ipu::driver::loader;

constexpr std::uint32_t kTiles = 1472;

// Per-tile data of `range` bytes after a 600-byte shared code segment.
const Application& application(std::int64_t data_bytes) {
  static std::map<std::int64_t, Application> apps;
  auto it = apps.find(data_bytes);
  if (it == apps.end()) {
    it = apps.emplace(data_bytes, ipu::test::loadable_application(kTiles, 600, static_cast<std::size_t>(data_bytes)))
             .first;
  }
  return it->second;
}

void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(std::string_view(key).size())) / 1024;
  }
  return 0;
}

// Peak resident memory since the last reset, and its growth over the
// resident memory at the reset (what the measured work added).
void report_memory(benchmark::State& state, double resident_at_reset) {
  const double peak = status_mib("VmHWM:");
  state.counters["peak_MiB"] = peak;
  state.counters["added_MiB"] = peak - resident_at_reset;
}

// The loader on a freshly powered-on chip (the chip state file is created
// outside the timing).
void BM_LoadFullChip(benchmark::State& state) {
  const Application& app = application(state.range(0));
  const auto bootloader = ipu::test::bootloader_elf();
  reset_peak_memory();
  const double resident = status_mib("VmRSS:");
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ipu::test::TempDir>();
    std::optional<ipu::driver::Device> device;
    device.emplace(std::move(ipu::driver::Device::open("sim:" + dir->path().string()).value()));
    (void)device->initialize();
    auto loader = ipu::driver::Loader::create(*device, bootloader);
    state.ResumeTiming();
    auto r = loader->load(app, 0);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    device.reset();
    dir.reset();
    state.ResumeTiming();
  }
  report_memory(state, resident);
  state.counters["image_KiB"] = static_cast<double>(app.tile_image(0)->size()) / 1024;
}
BENCHMARK(BM_LoadFullChip)->Arg(200)->Arg(100 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same transport bytes, zero-filled and copied, without
// framing, tile images, a device or a chip behind them. With a second
// argument of 1 the payload of every tile is also written once into a
// simulated chip's tile memory (the copy the simulated device makes).
void BM_TransportFloor(benchmark::State& state) {
  const bool device_copy = state.range(1) != 0;
  const Application& app = application(state.range(0));
  // The framed bytes of every tile, prepared outside the timing.
  std::vector<std::vector<std::uint8_t>> framed;
  for (const auto& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile).value();
    image.resize(std::max(image.size(), loader::kMinImageBytes));
    framed.push_back(ipu::driver::frame_tile(tile.physical_tile, image).value());
  }
  reset_peak_memory();
  const double resident = status_mib("VmRSS:");
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<ipu::test::TempDir> dir;
    std::unique_ptr<ipu::sim::Chip> chip;
    if (device_copy) {
      dir = std::make_unique<ipu::test::TempDir>();
      chip = std::move(ipu::sim::Chip::open(dir->path()).value());
    }
    state.ResumeTiming();
    auto transport = ipu::driver::HostBuffer::create(loader::kTransportBytes);
    std::uint8_t* base = transport->data();
    for (std::size_t b = 0; b < kTiles / loader::kTilesPerBatch; ++b) {
      std::memset(base, 0, loader::kTransportBytes);
      std::size_t cursor = loader::kDescriptorArea;
      for (std::size_t i = 0; i < loader::kTilesPerBatch; ++i) {
        const auto& f = framed[b * loader::kTilesPerBatch + i];
        std::memcpy(base + cursor, f.data(), f.size());
        if (chip) {
          (void)chip->write_sram(static_cast<std::uint16_t>(b * loader::kTilesPerBatch + i), 0x4c010,
                                 std::span(base + cursor, f.size() / 1024 * 992));
        }
        cursor += f.size();
      }
      benchmark::ClobberMemory();
    }
    std::memset(base, 0xFF, loader::kTransportBytes);
    benchmark::ClobberMemory();
    state.PauseTiming();
    chip.reset();
    dir.reset();
    state.ResumeTiming();
  }
  report_memory(state, resident);
}
BENCHMARK(BM_TransportFloor)
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({100 * 1024, 0})
    ->Args({100 * 1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
