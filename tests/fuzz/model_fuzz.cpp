// Turns fuzz bytes into a valid application (tiles, segments, contents) so
// that the run gets past the digests: write, read back, and load it on the
// simulated chip; the chip's memory must then hold every tile image.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/support/file_handle.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"
#include "sim_device.hpp"

namespace {

// The loader takes whole batches of 64 tiles: every tile of the chip gets
// one of up to three fuzzed layouts (segments, contents, zero tails, gaps).
constexpr std::uint32_t kTiles = 64;

ipu::package::Application application_from(FuzzedDataProvider& in) {
  std::vector<std::vector<ipu::test::SegmentLayout>> layouts(in.ConsumeIntegralInRange<std::size_t>(1, 3));
  for (auto& layout : layouts) {
    std::uint32_t address = 0x4c010;
    const int segments = in.ConsumeIntegralInRange<int>(1, 3);
    for (int s = 0; s < segments; ++s) {
      const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(1, 2048);
      ipu::fuzz::Bytes bytes = in.ConsumeBytes<std::uint8_t>(length);
      if (bytes.empty()) bytes.push_back(0);
      const std::uint32_t tail = 4 * in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
      const std::uint32_t memory_size = static_cast<std::uint32_t>(bytes.size()) + tail;
      layout.push_back({address, std::move(bytes), memory_size});
      address += (memory_size + 4 * in.ConsumeIntegralInRange<std::uint32_t>(0, 16) + 3) & ~3u;
    }
  }
  std::vector<ipu::test::TileLayout> tiles;
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    const std::size_t pick = in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange<std::size_t>(0, layouts.size() - 1)
                                                      : t % layouts.size();
    tiles.push_back({t, 0x4c010, layouts[pick]});
  }
  return ipu::test::make_application(tiles);
}

ipu::fuzz::Bytes encode(const ipu::package::Application& app) {
  int fd = ipu::fuzz::memory_file({});
  if (fd < 0) std::abort();
  int keep = ::dup(fd);
  if (!app.write(ipu::support::FileHandle(fd))) std::abort();
  ipu::fuzz::Bytes bytes = ipu::fuzz::read_back(keep);
  ::close(keep);
  return bytes;
}

ipu::fuzz::Seeds seeds() {
  ipu::fuzz::Seeds out;
  for (int n = 0; n < 4; ++n) {
    ipu::fuzz::Bytes bytes(64 + 200 * n);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * (n + 3) + n);
    out.push_back({"pattern-" + std::to_string(n), bytes});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const ipu::package::Application built = application_from(in);
  if (!built.validate()) return 0;  // a layout the generator did not mean to make
  auto app = ipu::package::Application::read_bytes(encode(built));
  if (!app) std::abort();

  static const ipu::fuzz::Bytes bootloader = ipu::test::bootloader_elf(1024, true);
  ipu::driver::Device& device = ipu::fuzz::initialised_device();
  auto loader = ipu::driver::Loader::create(device, bootloader);
  if (!loader) std::abort();
  if (auto loaded = loader->load(*app, 0); !loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().message().c_str());
    std::abort();
  }
  for (const auto& tile : app->tiles) {
    auto image = app->tile_image(tile.physical_tile);
    if (!image) std::abort();
    ipu::fuzz::Bytes sram(image->size());
    if (!ipu::fuzz::sim_chip().chip().read_sram(static_cast<std::uint16_t>(tile.physical_tile), 0x4c010, sram)) {
      std::abort();
    }
    if (sram != *image) std::abort();
  }
  return 0;
}
