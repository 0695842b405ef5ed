// Writing and reading a full-chip package, next to the bare cost of the same
// zstd compression and SHA-256 hashing on the same bytes.
//
//   package_bench                       Google Benchmark run (MiB/s of unique raw bytes)
//   package_bench --elf-floor DIR      floor of assembling an ELF directory:
//                                       reading its files, hashing (SHA-256)
//                                       and compressing the unique segment
//                                       bytes bare, next to the
//                                       same assembly and write in process
//   package_bench --memory write|write-releasing|write-distinct|read|read-on-demand PATH
//                                       peak resident memory of one write or read
//   package_bench --import-ratios [RUNS]  importing a legacy IPUIMG image of
//                                       1472 tiles with 368 distinct patch areas
//                                       (read, build, check, write), alternating
//                                       with its floor (read the file; per
//                                       distinct image the template copied and
//                                       patched, CRC-32, SHA-256 and zstd bare)
//   package_bench --read-ratios [RUNS]  reading a package (blobs kept stored) in
//                                       three mixes, alternating with its floor
//                                       (read the file, decompress and hash each
//                                       blob bare); min and median ratios

#include <benchmark/benchmark.h>
#include <zstd.h>
#include <array>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "ipu/package/application.hpp"
#include "ipu/package/elf_directory.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/text.hpp"
#include "package_read_floor.hpp"

namespace {

using ipu::package::Application;
using ipu::package::Bytes;

constexpr std::uint32_t kTiles = 1472;

// Code-like bytes: 32-bit words drawn from a small set of opcodes with
// varying operands, which zstd shrinks to roughly half, as it does real code.
Bytes code_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::uint32_t word = ((x & 0x1f) << 24) | ((x >> 8) & ((x & 0x100) ? 0xff : 0xfff));
    std::memcpy(out.data() + i, &word, 4);
  }
  return out;
}

// Initialised data: a tile-specific header and sparse values in zeros.
Bytes data_bytes(std::size_t size, std::uint32_t tile) {
  Bytes out(size);
  Bytes head = code_bytes(512, tile + 1000);
  std::memcpy(out.data(), head.data(), std::min(size, head.size()));
  for (std::size_t k = 512; k + 4 <= size; k += 48) {
    std::uint32_t v = tile * 31 + static_cast<std::uint32_t>(k);
    std::memcpy(out.data() + k, &v, 4);
  }
  return out;
}

// The full chip: every tile runs the same 64 KiB of code and has 4 KiB of
// its own data. With `distinct_code` every tile has its own code instead,
// which makes a package of about 100 MiB.
Application chip(bool distinct_code) {
  Application app;
  constexpr std::uint32_t code_size = 64 * 1024, data_size = 4 * 1024;
  std::uint64_t shared = distinct_code ? 0 : app.add_blob(code_bytes(code_size, 1));
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    std::uint64_t code = distinct_code ? app.add_blob(code_bytes(code_size, t + 1)) : shared;
    std::uint64_t data = app.add_blob(data_bytes(data_size, t));
    app.tiles.push_back(ipu::package::TileImage{
        t, 0x4c010, 0, 0,
        {ipu::package::Segment{0x4c010, code_size, code, 0, code_size, 7},
         ipu::package::Segment{0x4c010 + code_size, data_size + 256, data, 0, data_size, 7}}});
  }
  app.entry_points.push_back({"main", 0, 1});
  return app;
}

std::size_t unique_bytes(const Application& app) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < app.blobs.size(); ++i) n += app.blob_size(i);
  return n;
}

std::filesystem::path scratch_path() {
  return std::filesystem::temp_directory_path() / ("package_bench_" + std::to_string(::getpid()) + ".ipupkg");
}

const Application& chip_cached(bool distinct) {
  static Application shared = chip(false);
  static Application distinct_app = chip(true);
  return distinct ? distinct_app : shared;
}

void BM_Write(benchmark::State& state) {
  const Application& app = chip_cached(state.range(0) != 0);
  auto path = scratch_path();
  for (auto _ : state) {
    auto file = ipu::support::FileHandle::create(path);
    auto result = app.write(std::move(*file));
    if (!result) state.SkipWithError(result.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unique_bytes(app)));
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  state.counters["raw_MiB"] = static_cast<double>(unique_bytes(app)) / (1 << 20);
  std::filesystem::remove(path);
}

void BM_Read(benchmark::State& state) {
  const Application& app = chip_cached(state.range(0) != 0);
  auto path = scratch_path();
  (void)app.write(std::move(*ipu::support::FileHandle::create(path)));
  for (auto _ : state) {
    auto back = Application::read(std::move(*ipu::support::FileHandle::open_read(path)));
    if (!back) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unique_bytes(app)));
  std::filesystem::remove(path);
}

// The floor of a write: zstd level 3 over every blob, one shot each.
void BM_BareCompress(benchmark::State& state) {
  const Application& app = chip_cached(state.range(0) != 0);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(64 * 1024));
  for (auto _ : state) {
    for (const auto& blob : app.blobs) {
      std::size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), blob.data.data(), blob.data.size(), 3);
      benchmark::DoNotOptimize(n);
    }
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unique_bytes(app)));
}

// The floor of a read: decompress every compressed blob and hash every blob.
void BM_BareDecompressAndHash(benchmark::State& state) {
  const Application& app = chip_cached(state.range(0) != 0);
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<Bytes> frames;
  for (const auto& blob : app.blobs) {
    Bytes frame(ZSTD_compressBound(blob.data.size()));
    frame.resize(ZSTD_compressCCtx(cctx, frame.data(), frame.size(), blob.data.data(), blob.data.size(), 3));
    frames.push_back(frame.size() < blob.data.size() ? std::move(frame) : Bytes{});
  }
  Bytes out(64 * 1024);
  for (auto _ : state) {
    for (std::size_t i = 0; i < app.blobs.size(); ++i) {
      const Bytes& raw = app.blobs[i].data;
      if (!frames[i].empty()) {
        std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), raw.size(), frames[i].data(), frames[i].size());
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(ipu::support::sha256(std::span(out.data(), raw.size())));
      } else {
        benchmark::DoNotOptimize(ipu::support::sha256(raw));
      }
    }
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unique_bytes(app)));
}

void BM_BareSha256(benchmark::State& state) {
  const Application& app = chip_cached(state.range(0) != 0);
  for (auto _ : state) {
    for (const auto& blob : app.blobs) benchmark::DoNotOptimize(ipu::support::sha256(blob.data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * unique_bytes(app)));
}

// Argument 0: shared code (about 6 MiB unique); 1: distinct code (about 98 MiB).
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareCompress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareDecompressAndHash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareSha256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Peak resident memory (since start or the last reset), in KiB.
long peak_kib() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib;
}

// Resident memory now, in KiB.
long current_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Application mix(std::size_t code_size, std::size_t data_size);

// One write or one read, each in a process of its own: peak resident memory
// above what the process held before, against the unique raw bytes.
//   write            the distinct-code chip (about 98 MiB unique) written by
//                    a caller that keeps the model
//   write-releasing  the same written by a caller that is done with the
//                    model (as the assembling commands are)
//   write-distinct   writes the distinct-image chip (600 KiB of each tile's
//                    own data, about 883 MiB unique) for the reads below
//   read             every blob held
//   read-on-demand   blobs kept stored, every tile image made once; checked
//                    against file size + largest blob + 64 MiB
int measure_memory(const std::string& what, const std::filesystem::path& path) {
  long before = current_kib();
  if (what == "write" || what == "write-releasing" || what == "write-distinct") {
    Application app = what == "write-distinct" ? mix(4 * 1024, 600 * 1024) : chip(true);
    long unique = static_cast<long>(unique_bytes(app) / 1024);
    long model = current_kib() - before;
    auto file = ipu::support::FileHandle::create(path);
    if (!file) return 1;
    auto written = what == "write" ? app.write(std::move(*file)) : std::move(app).write_releasing(std::move(*file));
    if (!written) return 1;
    long peak = peak_kib() - before;
    std::printf("%s: unique raw %ld KiB, model %ld KiB, peak %ld KiB (%.2fx unique raw)\n", what.c_str(), unique,
                model, peak, static_cast<double>(peak) / unique);
    return 0;
  }
  auto file = ipu::support::FileHandle::open_read(path);
  if (!file) return 1;
  const bool on_demand = what == "read-on-demand";
  auto back = on_demand ? Application::read_on_demand(std::move(*file)) : Application::read(std::move(*file));
  if (!back) return 1;
  long unique = 0, largest = 0;
  for (std::size_t i = 0; i < back->blobs.size(); ++i) {
    unique += static_cast<long>(back->blob_size(i) / 1024);
    largest = std::max(largest, static_cast<long>(back->blob_size(i) / 1024));
  }
  if (on_demand) {
    // Every tile's image made once, as extraction or a load needs them.
    for (const auto& tile : back->tiles) benchmark::DoNotOptimize(back->tile_image(tile.physical_tile));
  }
  long peak = peak_kib() - before;
  const long file_kib = static_cast<long>(std::filesystem::file_size(path) / 1024);
  std::printf("%s: unique raw %ld KiB, file %ld KiB, peak %ld KiB (%.2fx unique raw)\n", what.c_str(), unique,
              file_kib, peak, static_cast<double>(peak) / unique);
  if (on_demand) {
    const long bound = file_kib + largest + 64 * 1024;
    std::printf("%s: bound file + largest blob + 64 MiB = %ld KiB, peak %s it by %ld KiB\n", what.c_str(), bound,
                peak <= bound ? "is below" : "EXCEEDS", std::labs(bound - peak));
  }
  return 0;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Prints the min and median of per-pair ratios project / floor.
void print_ratios(const char* what, std::vector<double> project, std::vector<double> floor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < project.size(); ++i) ratios.push_back(project[i] / floor[i]);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("%-28s project ms min %.1f median %.1f | floor ms min %.1f median %.1f | ratio min %.3f median %.3f\n",
              what, *std::min_element(project.begin(), project.end()), median(project),
              *std::min_element(floor.begin(), floor.end()), median(floor),
              *std::min_element(ratios.begin(), ratios.end()), median(ratios));
}

// A full chip whose tiles share `code_size` bytes of code and each have
// `data_size` bytes of their own data.
Application mix(std::size_t code_size, std::size_t data_size) {
  Application app;
  const std::uint64_t code = app.add_blob(code_bytes(code_size, 1));
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    ipu::package::TileImage tile{t, 0x4c010, 0, 0, {{0x4c010, static_cast<std::uint32_t>(code_size), code, 0,
                                                      static_cast<std::uint32_t>(code_size), 7}}};
    if (data_size > 0) {
      const std::uint64_t data = app.add_blob(data_bytes(data_size, t));
      tile.segments.push_back({static_cast<std::uint32_t>(0x4c010 + code_size), static_cast<std::uint32_t>(data_size),
                               data, 0, static_cast<std::uint32_t>(data_size), 7});
    }
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

// Reading a package, blobs kept stored (what the commands do), alternating
// with the floor: read the file, then decompress each stored blob with bare
// zstd into one buffer and hash it.
int read_ratios(int runs) {
  struct Mix {
    const char* name;
    std::size_t code, data;
  };
  for (const Mix& m : {Mix{"read shared code", 64 * 1024, 0}, Mix{"read demo mix", 16 * 1024, 1024},
                       Mix{"read distinct 600 KiB", 4 * 1024, 600 * 1024}}) {
    const Application app = mix(m.code, m.data);
    const auto path = scratch_path();
    if (!app.write(std::move(*ipu::support::FileHandle::create(path)))) return 1;
    ipu::bench::PackageReadFloor read_floor(app);
    std::vector<double> project, floor;
    for (int run = 0; run < runs; ++run) {
      auto start = std::chrono::steady_clock::now();
      auto back = Application::read_on_demand(std::move(*ipu::support::FileHandle::open_read(path)));
      if (!back) return 1;
      benchmark::DoNotOptimize(back);
      project.push_back(milliseconds_since(start));

      start = std::chrono::steady_clock::now();
      if (!read_floor.run(path)) return 1;
      floor.push_back(milliseconds_since(start));
    }
    std::filesystem::remove(path);
    print_ratios(m.name, project, floor);
  }
  return 0;
}

// A legacy IPUIMG image of `tiles` tiles over a 128 KiB template, with
// `areas` distinct patch areas (256 bytes at their own place), entry `e`
// using area e % areas.
Bytes legacy_image(std::uint32_t tiles, std::uint32_t areas) {
  auto put32 = [](Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes templ(0x20000);
  for (std::size_t i = 0; i < templ.size(); ++i) templ[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint64_t table_offset = 40, template_offset = table_offset + 16ull * tiles;
  std::uint64_t offset = template_offset + templ.size();
  Bytes patches;
  std::vector<std::array<std::uint64_t, 3>> entries;  // patch offset, length, checksum
  for (std::uint32_t k = 0; k < areas; ++k) {
    Bytes record;
    const std::uint32_t target = 0x100 + 64 * k;
    put32(record, target);
    put32(record, 256);
    for (int w = 0; w < 64; ++w) put32(record, k);
    Bytes image = templ;
    std::memcpy(image.data() + target, record.data() + 8, 256);
    entries.push_back({offset, record.size(), ::crc32_z(0, image.data(), image.size())});
    patches.insert(patches.end(), record.begin(), record.end());
    offset += record.size();
  }
  Bytes out{'I', 'P', 'U', 'I', 'M', 'G', '1', '\0'};
  for (std::uint32_t v : {1u, tiles, 0x4c010u, static_cast<std::uint32_t>(templ.size()), 0x4c010u,
                          static_cast<std::uint32_t>(::crc32_z(0, templ.data(), templ.size())), 0u, 0u}) {
    put32(out, v);
  }
  for (std::uint32_t e = 0; e < tiles; ++e) {
    const auto& [patch, length, checksum] = entries[e % areas];
    put32(out, static_cast<std::uint32_t>(patch));
    put32(out, static_cast<std::uint32_t>(patch >> 32));
    put32(out, static_cast<std::uint32_t>(length));
    put32(out, static_cast<std::uint32_t>(checksum));
  }
  out.insert(out.end(), templ.begin(), templ.end());
  out.insert(out.end(), patches.begin(), patches.end());
  return out;
}

// Importing a legacy image and writing the package (what the command does),
// alternating with the floor of its work on the distinct images.
int import_ratios(int runs) {
  constexpr std::uint32_t kAreas = 368;
  const Bytes image = legacy_image(kTiles, kAreas);
  auto path = scratch_path();
  path += ".ipuimg";
  {
    auto out = ipu::support::FileHandle::create(path);
    if (!out || ::write(out->fd(), image.data(), image.size()) != static_cast<ssize_t>(image.size())) return 1;
  }
  const auto package = scratch_path();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes tile, out;
  std::vector<double> project, floor;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    {
      auto bytes = ipu::support::read_file(path);
      auto app = Application::import_ipuimg(*bytes);
      if (!app || !std::move(*app).write_releasing(std::move(*ipu::support::FileHandle::create(package)))) return 1;
    }
    project.push_back(milliseconds_since(start));

    start = std::chrono::steady_clock::now();
    {
      auto bytes = ipu::support::read_file(path);
      const std::span<const std::uint8_t> file(*bytes);
      const std::size_t template_offset = 40 + 16 * kTiles, template_length = 0x20000;
      const auto templ = file.subspan(template_offset, template_length);
      benchmark::DoNotOptimize(::crc32_z(0, templ.data(), templ.size()));
      std::size_t cursor = template_offset + template_length;
      for (std::uint32_t k = 0; k < kAreas; ++k) {
        tile.assign(templ.begin(), templ.end());
        std::uint32_t target = 0, length = 0;
        std::memcpy(&target, file.data() + cursor, 4);
        std::memcpy(&length, file.data() + cursor + 4, 4);
        std::memcpy(tile.data() + target, file.data() + cursor + 8, length);
        cursor += 8 + length;
        benchmark::DoNotOptimize(::crc32_z(0, tile.data(), tile.size()));
        benchmark::DoNotOptimize(ipu::support::sha256(tile));
        out.resize(ZSTD_compressBound(tile.size()));
        benchmark::DoNotOptimize(ZSTD_compressCCtx(cctx, out.data(), out.size(), tile.data(), tile.size(), 3));
      }
    }
    floor.push_back(milliseconds_since(start));
  }
  ZSTD_freeCCtx(cctx);
  std::filesystem::remove(path);
  std::filesystem::remove(package);
  print_ratios("import 368 of 1472", project, floor);
  return 0;
}

int elf_floor(const std::filesystem::path& dir) {
  constexpr int kRuns = 7;
  const std::uint32_t tiles = ipu::package::C600_TILE_COUNT;
  // The unique segment contents, found untimed.
  auto reference = ipu::package::assemble_elf_directory(dir, tiles, 1);
  if (!reference) {
    std::fprintf(stderr, "%s\n", reference.error().message().c_str());
    return 1;
  }
  std::size_t unique = unique_bytes(*reference), file_bytes = 0;
  std::vector<double> floors, projects;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  Bytes out;
  for (int run = 0; run < kRuns; ++run) {
    auto start = std::chrono::steady_clock::now();
    file_bytes = 0;
    for (std::uint32_t t = 0; t < tiles; ++t) {
      auto bytes = ipu::support::read_file(dir / ("t_" + std::to_string(t) + ".elf"));
      if (!bytes) return 1;
      file_bytes += bytes->size();
      benchmark::DoNotOptimize(bytes->data());
    }
    const double read_ms = milliseconds_since(start);

    start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < reference->blobs.size(); ++i) {
      const auto raw = *reference->blob_bytes(i);
      benchmark::DoNotOptimize(ipu::support::sha256(raw));
      out.resize(ZSTD_compressBound(raw.size()));
      benchmark::DoNotOptimize(ZSTD_compressCCtx(cctx, out.data(), out.size(), raw.data(), raw.size(), 3));
    }
    floors.push_back(read_ms + milliseconds_since(start));

    start = std::chrono::steady_clock::now();
    auto app = ipu::package::assemble_elf_directory(dir, tiles, 1);
    auto path = scratch_path();
    // As the command does: the model goes once written.
    if (!app || !std::move(*app).write_releasing(std::move(*ipu::support::FileHandle::create(path)))) return 1;
    projects.push_back(milliseconds_since(start));
    std::filesystem::remove(path);
  }
  ZSTD_freeCCtx(cctx);
  std::printf("files %.1f MiB, unique segment bytes %.2f MiB in %zu blobs\n", file_bytes / 1048576.0,
              unique / 1048576.0, reference->blobs.size());
  print_ratios("assemble and write", projects, floors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory") return measure_memory(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--elf-floor") return elf_floor(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "--import-ratios") return import_ratios(argc == 3 ? std::atoi(argv[2]) : 7);
  if (argc >= 2 && std::string(argv[1]) == "--read-ratios") return read_ratios(argc == 3 ? std::atoi(argv[2]) : 7);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
