// Scale benchmark of profile-query: generates a cycle profile (by default
// 10 million samples over 1472 tiles), then measures in separate processes
// the floor (reading the message and summing durations, nothing else) and
// the real `strovan-cli profile-query` on the same file, each with its wall
// time and peak resident memory.
//
//   profile_bench [--samples N] [--tiles N] [--dir DIR] [--keep]
//   profile_bench generate FILE SAMPLES TILES
//   profile_bench floor FILE

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cycle_profile.capnp.h"

namespace {

namespace schema = ipu::profile::schema;

int generate(const char* path, std::uint64_t total, std::uint32_t tile_count) {
  static const char* kKernels[] = {"MatMulPartial_f32_4x4", "SoftmaxRow_f32",  "LayerNormStats_f32",
                                   "GeluApprox_f32",        "AddBias_f32",     "ReduceAdd_f32_v2",
                                   "TransposeBlock_16x16",  "ScaleMask_f32"};
  static const char* kOps[] = {"attention/qk_matmul", "attention/softmax", "attention/av_matmul", "ffn/up_proj",
                               "ffn/gelu",            "ffn/down_proj",     "norm/layernorm",      "residual/add"};
  capnp::MallocMessageBuilder message(1 << 20, capnp::AllocationStrategy::GROW_HEURISTICALLY);
  auto root = message.initRoot<schema::Profile>();
  root.setVersion(3);
  root.setClockHz(1'850'000'000);
  auto tiles = root.initTiles(tile_count);
  std::vector<std::string> layers;
  for (int l = 0; l < 24; ++l) layers.push_back(std::to_string(l));
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    std::uint64_t n = total / tile_count + (t < total % tile_count ? 1 : 0);
    tiles[t].setPhysicalTile(t);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(n));
    std::uint32_t cycle = 1000 + t * 37;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto s = samples[static_cast<unsigned>(i)];
      std::uint32_t phase = static_cast<std::uint32_t>(i / 3);
      std::uint32_t kind = i % 3 == 0 ? 1 : i % 3 == 1 ? 0 : 2;  // compute, exchange, sync
      std::uint32_t op = phase % 8;
      std::uint32_t duration = kind == 1 ? 200 + (phase * 7 + t) % 300 : kind == 0 ? 40 + (t % 50) : 12;
      s.setStartCycle(cycle);
      s.setEndCycle(cycle + duration);
      cycle += duration + (t + static_cast<std::uint32_t>(i)) % 5;
      auto step = s.initStep();
      step.setId(phase);
      step.setPhase(phase);
      step.setEpoch(phase / 1000);
      step.setKind(static_cast<schema::StepKind>(kind));
      step.setOperation(kOps[op]);
      if (kind == 1) {
        step.setKernel(kKernels[op]);
        auto m = step.initMetadata(1);
        m[0].setName("layer");
        m[0].setValue(layers[(phase / 8) % 24]);
      }
    }
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  capnp::writeMessageToFd(fd, message);
  ::close(fd);
  return 0;
}

// The floor: read the message and sum the durations, touching nothing else.
// `mapped` reads the file in place through a mapping, as the reader does for
// regular files; otherwise the message is read as a stream.
int floor(const char* path, bool mapped) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  options.nestingLimit = 64;
  std::uint64_t sum = 0, count = 0;
  auto walk = [&](capnp::MessageReader& message) {
    for (auto tile : message.getRoot<schema::Profile>().getTiles()) {
      for (auto s : tile.getSamples()) {
        sum += static_cast<std::uint32_t>(s.getEndCycle() - s.getStartCycle());
        ++count;
      }
    }
  };
  if (mapped) {
    struct stat st{};
    ::fstat(fd, &st);
    auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return 1;
    ::madvise(map, size, MADV_SEQUENTIAL);
    {
      capnp::FlatArrayMessageReader message(
          kj::ArrayPtr<const capnp::word>(static_cast<const capnp::word*>(map), size / 8), options);
      walk(message);
    }
    ::munmap(map, size);
  } else {
    capnp::StreamFdMessageReader message(fd, options);
    walk(message);
  }
  ::close(fd);
  std::printf("floor: samples=%llu durationSum=%llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(sum));
  return 0;
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

Run run(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
    setenv("STROVAN_LOG", "off", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "generate" && args.size() == 4) {
    return generate(args[1].c_str(), std::stoull(args[2]), static_cast<std::uint32_t>(std::stoul(args[3])));
  }
  if (!args.empty() && args[0] == "floor" && args.size() == 2) return floor(args[1].c_str(), false);
  if (!args.empty() && args[0] == "floor-mapped" && args.size() == 2) return floor(args[1].c_str(), true);

  std::uint64_t samples = 10'000'000;
  std::uint32_t tiles = 1472;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  bool keep = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--samples" && i + 1 < args.size()) samples = std::stoull(args[++i]);
    else if (args[i] == "--tiles" && i + 1 < args.size()) tiles = static_cast<std::uint32_t>(std::stoul(args[++i]));
    else if (args[i] == "--dir" && i + 1 < args.size()) dir = args[++i];
    else if (args[i] == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: profile_bench [--samples N] [--tiles N] [--dir DIR] [--keep]\n");
      return 2;
    }
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string file = (dir / fmt::format("profile-bench-{}-{}.bin", samples, tiles)).string();
  auto gen = run({self, "generate", file, std::to_string(samples), std::to_string(tiles)}, false);
  if (gen.status != 0) return 1;
  const double file_mib = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
  fmt::print("profile: {} samples over {} tiles, {:.1f} MiB (generated in {:.2f} s)\n", samples, tiles, file_mib,
             gen.seconds);
  run({self, "floor", file}, true);  // warms the page cache
  auto stream_floor = run({self, "floor", file}, true);
  auto mapped_floor = run({self, "floor-mapped", file}, true);
  const Run& floor_run = stream_floor.seconds < mapped_floor.seconds ? stream_floor : mapped_floor;
  fmt::print("{:<44} {:>8} {:>11} {:>10} {:>12}\n", "run", "time s", "peak MiB", "x floor", "peak/file");
  auto line = [&](const std::string& name, const Run& r) {
    fmt::print("{:<44} {:>8.2f} {:>11.1f} {:>10.2f} {:>12.2f}{}\n", name, r.seconds, r.peak_mib,
               r.seconds / floor_run.seconds, r.peak_mib / file_mib, r.status == 0 ? "" : " FAILED");
  };
  line("floor, stream read: sum durations", stream_floor);
  line("floor, mapped file: sum durations", mapped_floor);
  const std::vector<std::vector<std::string>> queries = {
      {"profile-query", file},
      {"profile-query", file, "--group-by", "phase", "--samples", "10", "--json"},
      {"profile-query", file, "--group-by", "metadata", "--metadata-key", "layer", "--kind", "compute"},
      {"profile-inspect", file},
  };
  for (const auto& q : queries) {
    std::vector<std::string> argv = {STROVAN_CLI_PATH};
    argv.insert(argv.end(), q.begin(), q.end());
    std::string name;
    for (std::size_t i = 0; i < q.size(); ++i) name += (i == 1 ? std::string(" FILE") : (i ? " " : "") + q[i]);
    line(name, run(argv, true));
  }
  if (!keep) std::filesystem::remove(file);
  return 0;
}
