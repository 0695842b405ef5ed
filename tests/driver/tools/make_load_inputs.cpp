// Writes the inputs of the load demo into DIR (created when missing): a
// package of TILES tiles (app.ipupkg), a bootloader executable
// (bootloader.elf), a configuration image (config.bin), and each tile's
// expected memory image (images/tile-T.bin, starting at 0x4c010).
//
//   make-load-inputs DIR [TILES [DATA_BYTES]]
//
// DATA_BYTES sets how many bytes of its own data each tile has after the
// shared code (the fixture's default when absent).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"

namespace {

constexpr const char* kUsage =
    "usage: make-load-inputs DIR [TILES [DATA_BYTES]]\n"
    "Writes app.ipupkg, bootloader.elf, config.bin and images/tile-T.bin into DIR\n"
    "(created when missing). TILES is 1 to 1472 [default: 1472]; DATA_BYTES is each\n"
    "tile's own data after the shared code [default: the fixture's].\n";

int usage_error(const char* message) {
  std::fprintf(stderr, "make-load-inputs: %s\n%s", message, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2 || argc > 4) return usage_error("expected DIR, an optional TILES and an optional DATA_BYTES");
  if (argv[1][0] == '-' || argv[1][0] == '\0') return usage_error("DIR must be a folder name");
  const std::filesystem::path dir = argv[1];
  unsigned long tiles = 1472;
  if (argc >= 3) {
    char* end = nullptr;
    tiles = std::strtoul(argv[2], &end, 10);
    if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' || tiles < 1 || tiles > 1472) {
      return usage_error("TILES must be a number from 1 to 1472");
    }
  }
  unsigned long data_bytes = 0;
  if (argc == 4) {
    char* end = nullptr;
    data_bytes = std::strtoul(argv[3], &end, 10);
    if (argv[3][0] < '0' || argv[3][0] > '9' || *end != '\0' || data_bytes > (1ul << 20)) {
      return usage_error("DATA_BYTES must be a number from 0 to 1048576");
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(dir / "images", ec);
  if (ec) {
    std::fprintf(stderr, "make-load-inputs: cannot create %s: %s\n", (dir / "images").c_str(), ec.message().c_str());
    return 1;
  }
  const ipu::package::Application app =
      argc == 4 ? ipu::test::loadable_application(static_cast<std::uint32_t>(tiles), 600, data_bytes)
                : ipu::test::loadable_application(static_cast<std::uint32_t>(tiles));
  if (!ipu::test::try_write_load_inputs(dir, app)) {
    std::fprintf(stderr, "make-load-inputs: cannot write the load inputs to %s\n", dir.c_str());
    return 1;
  }
  for (const auto& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
    const auto path = dir / "images" / ("tile-" + std::to_string(tile.physical_tile) + ".bin");
    if (!image || !ipu::support::write_file(path, *image)) {
      std::fprintf(stderr, "make-load-inputs: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("wrote %lu tiles to %s\n", tiles, dir.c_str());
  return 0;
}
