// Writes the inputs of the load demo into DIR: a package of TILES tiles
// (app.ipupkg), a bootloader executable (bootloader.elf), a configuration
// image (config.bin), and each tile's expected memory image
// (images/tile-T.bin, starting at 0x4c010).
//
//   make-load-inputs DIR [TILES [DATA_BYTES]]
//
// DATA_BYTES sets how many bytes of its own data each tile has after the
// shared code (the fixture's default when absent).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: make-load-inputs DIR [TILES [DATA_BYTES]]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const auto tiles = static_cast<std::uint32_t>(argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : 1472);
  const ipu::package::Application app =
      argc == 4 ? ipu::test::loadable_application(tiles, 600, std::strtoul(argv[3], nullptr, 10))
                : ipu::test::loadable_application(tiles);
  ipu::test::write_load_inputs(dir, app);
  std::filesystem::create_directories(dir / "images");
  for (const auto& tile : app.tiles) {
    auto image = app.tile_image(tile.physical_tile);
    const auto path = dir / "images" / ("tile-" + std::to_string(tile.physical_tile) + ".bin");
    if (!image || !ipu::support::write_file(path, *image)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  std::printf("wrote %u tiles to %s\n", tiles, dir.c_str());
  return 0;
}
