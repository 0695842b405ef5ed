// Loading a full C600 chip (1472 tiles, 23 batches) on the simulated chip,
// next to the floor of the same work: copying the framed tile bytes into the
// transport (zeroing only what the previous batch left beyond this one's
// end), writing each tile's payload into a state file with pwrite, and
// filling the sentinel. Each benchmark reports its own peak resident memory
// (the high-water mark is reset before it runs).
//
//   loader_bench                  Google Benchmark run
//   loader_bench --ratios [RUNS] [MIX]  the load and its floor alternating in
//                                 three mixes (or the mixes whose name holds
//                                 MIX); min and median ratios
//   loader_bench --command-ratios [RUNS] [MIX]  what the load command does
//                                 (read the package file, open a chip in a
//                                 fresh folder, load, close it) alternating
//                                 with its floor (the package read floor, then
//                                 the transport floor writing into a new state
//                                 file of the chip's size); min and median

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/sim/chip.hpp"
#include "ipu/support/file_handle.hpp"
#include "loader_fixtures.hpp"
#include "package_read_floor.hpp"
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

// Every tile's image, padded as the loader pads it.
std::vector<std::vector<std::uint8_t>> tile_images(const Application& app) {
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile).value();
    image.resize(std::max(image.size(), loader::kMinImageBytes));
    images.push_back(std::move(image));
  }
  return images;
}

// The framed bytes of every tile, as the loader puts them into the transport.
std::vector<std::vector<std::uint8_t>> framed_tiles(const Application& app,
                                                    const std::vector<std::vector<std::uint8_t>>& images) {
  std::vector<std::vector<std::uint8_t>> framed;
  for (std::size_t t = 0; t < images.size(); ++t) {
    framed.push_back(ipu::driver::frame_tile(app.tiles[t].physical_tile, images[t]).value());
  }
  return framed;
}

// The floor's work on a mapped transport: per batch the descriptor area and
// the stale tail zeroed, the framed bytes copied, and with `state_fd` each
// tile's payload written into tile memory's place in a state file.
void floor_work(std::uint8_t* base, const std::vector<std::vector<std::uint8_t>>& framed,
                const std::vector<std::vector<std::uint8_t>>& images, int state_fd) {
  std::size_t dirty = 0;
  for (std::size_t b = 0; b < kTiles / loader::kTilesPerBatch; ++b) {
    std::memset(base, 0, loader::kDescriptorArea);
    std::size_t cursor = loader::kDescriptorArea;
    for (std::size_t i = 0; i < loader::kTilesPerBatch; ++i) {
      const std::size_t t = b * loader::kTilesPerBatch + i;
      const auto& f = framed[t];
      std::memcpy(base + cursor, f.data(), f.size());
      if (state_fd >= 0) {
        // The tile's image in one call: the least a device that keeps its
        // memory in a file can do.
        const auto& image = images[t];
        (void)::pwrite(state_fd, image.data(), image.size(), static_cast<off_t>(t * 0x9c000));
      }
      cursor += f.size();
    }
    if (dirty > cursor) std::memset(base + cursor, 0, dirty - cursor);
    dirty = cursor;
    benchmark::ClobberMemory();
  }
  std::memset(base, 0xFF, loader::kTransportBytes);
  benchmark::ClobberMemory();
}

// The floor: the same transport bytes without framing, tile images, a
// device or a chip behind them. With a second argument of 1 the payload of
// every tile is also written into a state file.
void BM_TransportFloor(benchmark::State& state) {
  const bool device_copy = state.range(1) != 0;
  const Application& app = application(state.range(0));
  const auto images = tile_images(app);
  const auto framed = framed_tiles(app, images);
  ipu::test::TempDir dir;
  const int fd = device_copy ? ::open((dir.path() / "state").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600) : -1;
  reset_peak_memory();
  const double resident = status_mib("VmRSS:");
  for (auto _ : state) {
    auto transport = ipu::driver::HostBuffer::create(loader::kTransportBytes);
    floor_work(transport->data(), framed, images, fd);
  }
  if (fd >= 0) ::close(fd);
  report_memory(state, resident);
}
BENCHMARK(BM_TransportFloor)
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({100 * 1024, 0})
    ->Args({100 * 1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Min and median of each side and of the per-pair ratios project / floor.
void print_ratios(const char* name, const std::vector<double>& project, const std::vector<double>& floor) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < project.size(); ++i) ratio.push_back(project[i] / floor[i]);
  std::printf("%-24s load ms min %.1f median %.1f | floor ms min %.1f median %.1f | ratio min %.3f median %.3f\n", name,
              *std::min_element(project.begin(), project.end()), median(project),
              *std::min_element(floor.begin(), floor.end()), median(floor), *std::min_element(ratio.begin(), ratio.end()),
              median(ratio));
}

struct Mix {
  const char* name;
  std::size_t code, data;
};
constexpr Mix kMixes[] = {{"load shared code", 64 * 1024, 16},
                          {"load demo mix", 16 * 1024, 1024},
                          {"load distinct 600 KiB", 600, 600 * 1024}};

// A mix's application, with each tile's image and framed bytes for the floor.
struct MixInputs {
  Application app;
  std::vector<std::vector<std::uint8_t>> images, framed;

  explicit MixInputs(const Mix& m) : app(ipu::test::loadable_application(kTiles, m.code, m.data)) {
    images = tile_images(app);
    framed = framed_tiles(app, images);
  }
};

// The load on a reused chip folder and its floor (with the state file),
// alternating, in three mixes.
int ratios(int runs, std::string_view only) {
  const auto bootloader = ipu::test::bootloader_elf();
  for (const Mix& m : kMixes) {
    if (std::string_view(m.name).find(only) == std::string_view::npos) continue;
    const MixInputs in(m);
    const auto& [app, images, framed] = in;
    ipu::test::TempDir chip_dir, floor_dir;
    const int fd = ::open((floor_dir.path() / "state").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<double> project, floor;
    for (int run = 0; run < runs; ++run) {
      {
        auto device = ipu::driver::Device::open("sim:" + chip_dir.path().string());
        if (!device || !device->initialize()) return 1;
        auto loader = ipu::driver::Loader::create(*device, bootloader);
        const auto start = std::chrono::steady_clock::now();
        if (!loader->load(app, 0)) return 1;
        project.push_back(milliseconds_since(start));
      }
      // The transport is released inside the timing, as the loader releases
      // its own.
      const auto start = std::chrono::steady_clock::now();
      {
        auto transport = ipu::driver::HostBuffer::create(loader::kTransportBytes);
        floor_work(transport->data(), framed, images, fd);
      }
      floor.push_back(milliseconds_since(start));
    }
    ::close(fd);
    print_ratios(m.name, project, floor);
  }
  return 0;
}

// One load as the load command does it, from the package file to the
// chip's state closed in `chip_dir`.
bool load_command(const std::filesystem::path& package, const std::filesystem::path& chip_dir,
                  const std::vector<std::uint8_t>& bootloader) {
  auto file = ipu::support::FileHandle::open_read(package);
  if (!file) return false;
  auto app = Application::read_on_demand(std::move(*file));
  if (!app) return false;
  auto device = ipu::driver::Device::open("sim:" + chip_dir.string());
  if (!device || !device->initialize()) return false;
  auto loader = ipu::driver::Loader::create(*device, bootloader);
  return loader && loader->load(*app, 0);
}

// The load command and its floor, each in a fresh folder, alternating.
int command_ratios(int runs, std::string_view only) {
  const auto bootloader = ipu::test::bootloader_elf();
  for (const Mix& m : kMixes) {
    if (std::string_view(m.name).find(only) == std::string_view::npos) continue;
    const MixInputs in(m);
    const auto& [app, images, framed] = in;
    ipu::test::TempDir package_dir;
    const auto package = package_dir / "app.pkg";
    if (!app.write(std::move(*ipu::support::FileHandle::create(package)))) return 1;
    ipu::bench::PackageReadFloor read_floor(app);
    // One load outside the timing warms the caches and gives the state's size.
    std::uintmax_t state_size = 0;
    {
      ipu::test::TempDir chip_dir;
      if (!load_command(package, chip_dir.path(), bootloader)) return 1;
      state_size = std::filesystem::file_size(chip_dir / "chip.bin");
    }
    std::vector<double> project, floor;
    for (int run = 0; run < runs; ++run) {
      {
        ipu::test::TempDir chip_dir;
        const auto start = std::chrono::steady_clock::now();
        if (!load_command(package, chip_dir.path(), bootloader)) return 1;
        project.push_back(milliseconds_since(start));
      }
      ipu::test::TempDir floor_dir;
      const auto start = std::chrono::steady_clock::now();
      if (!read_floor.run(package)) return 1;
      const int fd = ::open((floor_dir / "state").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(state_size)) != 0) return 1;
      {
        auto transport = ipu::driver::HostBuffer::create(loader::kTransportBytes);
        floor_work(transport->data(), framed, images, fd);
      }
      ::close(fd);
      floor.push_back(milliseconds_since(start));
    }
    print_ratios(m.name, project, floor);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--ratios") {
    return ratios(argc >= 3 ? std::atoi(argv[2]) : 7, argc >= 4 ? argv[3] : "");
  }
  if (argc >= 2 && std::string(argv[1]) == "--command-ratios") {
    return command_ratios(argc >= 3 ? std::atoi(argv[2]) : 7, argc >= 4 ? argv[3] : "");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
