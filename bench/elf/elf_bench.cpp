// Linker and inspection throughput on generated objects.
//   elf_bench --benchmark_filter=Link
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "ipu/elf/link.hpp"
#include "ipu/elf/object.hpp"
#include "ipu/elf/toolchain.hpp"
#include "ipu/support/io.hpp"
#include "ipu/test/elf_writer.hpp"

using namespace ipu::test::elf;
namespace elf = ipu::elf;

namespace {

// Narrows the 32-bit section index the writer returns to the 16 bits that the symbol calls below
// take.
std::uint16_t idx(std::uint32_t s) { return static_cast<std::uint16_t>(s); }

// Object i defines f{i} in .text (code_bytes) and d{i} in .data (data_bytes),
// calls f{i+1} and refers to d{i} with `relocations` relocations in all,
// and carries one unreachable section.
Bytes chain_object(int i, int count, std::uint32_t code_bytes, std::uint32_t data_bytes, int relocations) {
  ObjectWriter w;
  auto text = w.text(".text", Bytes(code_bytes, 0x5a));
  auto data = w.data(".data", Bytes(data_bytes, 0xa5), 8);
  auto dead = w.text(".text.dead", Bytes(64, 0));
  w.symbol("f" + std::to_string(i), idx(text));
  w.symbol({"d" + std::to_string(i), idx(data), 0, data_bytes, kObject, kGlobal});
  w.symbol("dead" + std::to_string(i), idx(dead));
  // Only the last object (i == count - 1) has no successor; `next` stays 0 there, and the loop
  // then aims every relocation at the data section symbol.
  auto next = i + 1 < count ? w.undefined("f" + std::to_string(i + 1)) : 0;
  auto local = w.section_symbol(idx(data));
  for (int r = 0; r < relocations; ++r) {
    // Relocation offsets step through the code 4 bytes at a time and wrap. With code_bytes 512, r
    // = 128 lands back on offset 0, so later relocations reuse earlier offsets.
    const auto offset = static_cast<std::uint32_t>((r * 4) % code_bytes);
    // Even-numbered relocations call the next function and odd-numbered ones refer to the data.
    // With 64 relocations that gives 32 of each, except in the last object, where all 64 go to the
    // data.
    if (next != 0 && r % 2 == 0) {
      w.rela(text, offset, next, 4);
    } else {
      // The addend walks the data in 4-byte steps modulo data_bytes. With data_bytes 128 it
      // repeats every 32 relocations.
      w.rela(text, offset, local, 4, static_cast<std::int32_t>((r * 4) % data_bytes));
    }
  }
  return w.build();
}

// The objects form a call chain f0 -> f1 -> ... -> f{count-1}, so following calls from f0 reaches
// every object's .text.
std::vector<Bytes> chain(int count, std::uint32_t code_bytes, std::uint32_t data_bytes, int relocations) {
  std::vector<Bytes> objects;
  for (int i = 0; i < count; ++i) objects.push_back(chain_object(i, count, code_bytes, data_bytes, relocations));
  return objects;
}

// Throughput is counted in input object bytes: the summed object sizes times the iteration count.
void report(benchmark::State& state, const std::vector<Bytes>& objects) {
  std::size_t bytes = 0;
  for (const auto& o : objects) bytes += o.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["objects"] = static_cast<double>(objects.size());
}

// Many small objects: symbol maps, reachability and relocation dominate.
void BM_LinkManyObjects(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // Each object has 512 bytes of code, 128 bytes of data and 64 relocations, so per-object symbol
  // and relocation work outweighs copying.
  const auto objects = chain(count, 512, 128, 64);
  elf::LinkOptions options;
  // f0 heads the chain. Starting from it reaches every object, while each .text.dead section is
  // referenced by nothing.
  options.entry = "f0";
  for (auto _ : state) {
    auto image = elf::link(objects, options);
    if (!image) state.SkipWithError(image.error().message().c_str());
    benchmark::DoNotOptimize(image);
  }
  report(state, objects);
}
BENCHMARK(BM_LinkManyObjects)->Arg(16)->Arg(256)->Arg(1472)->Unit(benchmark::kMillisecond);

// A few objects with large sections: copying dominates.
void BM_LinkLargeSections(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  // Four objects whose code and data are each `size` bytes, so section bytes dwarf the 1024
  // relocations per object.
  const auto objects = chain(4, size, size, 1024);
  elf::LinkOptions options;
  options.entry = "f0";
  for (auto _ : state) {
    auto image = elf::link(objects, options);
    if (!image) state.SkipWithError(image.error().message().c_str());
    benchmark::DoNotOptimize(image);
  }
  report(state, objects);
}
BENCHMARK(BM_LinkLargeSections)->Arg(64 << 10)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// One object with many symbols and relocations.
void BM_InspectObject(benchmark::State& state) {
  const int symbols = static_cast<int>(state.range(0));
  ObjectWriter w;
  auto text = w.text(".text", Bytes(static_cast<std::size_t>(symbols) * 4, 0));
  for (int i = 0; i < symbols; ++i) {
    // Every third symbol is undefined and the rest are defined at offset i * 4. The names count
    // down from `symbols`, so they are not created in name order.
    auto s = i % 3 == 0 ? w.undefined("ext_" + std::to_string(symbols - i))
                        : w.symbol("sym_" + std::to_string(symbols - i), idx(text), static_cast<std::uint32_t>(i * 4));
    // The relocation type cycles through 1 to 17, one relocation per 4-byte slot of .text.
    w.rela(text, static_cast<std::uint32_t>(i * 4), s, 1 + i % 17);
  }
  const Bytes object = w.build();
  for (auto _ : state) {
    auto summary = elf::inspect_object(object);
    if (!summary) state.SkipWithError(summary.error().message().c_str());
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object.size()));
}
BENCHMARK(BM_InspectObject)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The cache key of a source: one read and hash of the source, two path
// resolutions and stats of the tools.
void BM_CacheKey(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps concurrent runs from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("strovan-elf-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "bin");
  // Stub scripts stand in as the two tools under bin, so from_sdk can resolve and stat them.
  for (const char* tool : {"popc", "pop-objdump"}) (void)ipu::support::write_file(dir / "bin" / tool, std::string_view("#!/bin/sh\n"));
  const std::string source(static_cast<std::size_t>(state.range(0)), 'x');
  (void)ipu::support::write_file(dir / "kernel.cpp", source);
  const auto toolchain = elf::Toolchain::from_sdk(dir);
  const std::vector<std::string> flags{"-O3", "-DN=4"};
  for (auto _ : state) {
    auto key = toolchain.cache_key(dir / "kernel.cpp", flags);
    benchmark::DoNotOptimize(key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
  // The folder is removed only after timing, so cleanup is not measured.
  fs::remove_all(dir);
}
BENCHMARK(BM_CacheKey)->Arg(16 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

// Google Benchmark's macro supplies main, which parses the benchmark flags such as
// --benchmark_filter.
BENCHMARK_MAIN();
