// Writes the inputs of the run commands' demo into DIR, one folder per run,
// each with a chip folder (chip/sim.json) whose device program plays the
// application:
//
//   graph/       a generated host graph of TILES tiles: app.ipupkg,
//                bootloader.elf, config.bin, input.bin and the output the
//                device makes of it, expected.bin
//   direct/      a legacy image and its host manifest (app.ipuimg,
//                host.manifest) for package-import-ipuimg, bootloader.elf,
//                config.bin, load.bin, step.bin and expected-step.bin
//   diagnostic/  a 64-tile diagnostic application
//   output/      a 64-tile output application with 9 external syncs
//
//   make-run-inputs DIR [TILES]
//
// DIR and its folders are created when missing.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>

#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "run_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ipu;

constexpr const char* kUsage =
    "usage: make-run-inputs DIR [TILES]\n"
    "Writes the inputs of the run commands into DIR/graph, DIR/direct, DIR/diagnostic\n"
    "and DIR/output (created when missing). TILES, the tiles of the generated graph,\n"
    "is 1 to 1472 [default: 1472].\n";

int usage_error(const char* message) {
  std::fprintf(stderr, "make-run-inputs: %s\n%s", message, kUsage);
  return 2;
}

void write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (!support::write_file(path, bytes)) {
    std::fprintf(stderr, "make-run-inputs: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void make_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    std::fprintf(stderr, "make-run-inputs: cannot create %s: %s\n", path.c_str(), ec.message().c_str());
    std::exit(1);
  }
}

void write(const fs::path& path, std::string_view text) {
  write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The load inputs of `app` and a chip folder with `sim_json`.
void run_folder(const fs::path& dir, const package::Application& app, const std::string& sim_json) {
  make_folder(dir / "chip");
  if (!test::try_write_load_inputs(dir, app)) {
    std::fprintf(stderr, "make-run-inputs: cannot write the load inputs to %s\n", dir.c_str());
    std::exit(1);
  }
  write(dir / "chip" / "sim.json", sim_json);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2 || argc > 3) return usage_error("expected DIR and an optional TILES");
  if (argv[1][0] == '-' || argv[1][0] == '\0') return usage_error("DIR must be a folder name");
  const fs::path dir = argv[1];
  unsigned long tile_count = 1472;
  if (argc == 3) {
    char* end = nullptr;
    tile_count = std::strtoul(argv[2], &end, 10);
    if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' || tile_count < 1 || tile_count > 1472) {
      return usage_error("TILES must be a number from 1 to 1472");
    }
  }
  const auto tiles = static_cast<std::uint32_t>(tile_count);
  make_folder(dir);

  const package::Application graph = test::graph_application(tiles);
  run_folder(dir / "graph", graph, test::graph_chip(graph, test::graph_completes(graph), false));
  write(dir / "graph" / "input.bin", test::graph_input());
  write(dir / "graph" / "expected.bin", test::graph_expected_output());

  // The direct run's package comes from the legacy image; the other load
  // inputs are the usual ones.
  const fs::path direct = dir / "direct";
  run_folder(direct, test::loadable_application(64),
             R"({"power_on": {"tiles": 64}, "device_program": {"application": [)" +
                 test::host_exchange_behaviour(test::legacy_host_exchange(), "complement") + "]}}");
  fs::remove(direct / "app.ipupkg");
  write(direct / "app.ipuimg", test::legacy_image());
  write(direct / "host.manifest", test::legacy_manifest());
  test::Bytes load(64), step(128);
  std::iota(load.begin(), load.end(), 0);
  std::iota(step.begin(), step.end(), 100);
  write(direct / "load.bin", load);
  write(direct / "step.bin", step);
  write(direct / "expected-step.bin", test::transformed(step, 128, "complement"));

  run_folder(dir / "diagnostic", test::diagnostic_application(), test::diagnostic_chip());
  run_folder(dir / "output", test::output_application(9), test::output_chip(9));
  std::printf("wrote the run inputs (%u-tile generated graph) to %s\n", tiles, dir.c_str());
  return 0;
}
