// Scale benchmark of the profile commands. For each profile mix and size it
// generates a cycle profile, then runs, interleaved and repeated, the floor
// (a pass over the mapped file that sums the sample durations, nothing else)
// and the `strovan-cli` profile commands on the same file, each in its own
// process. It prints per command the minimum and median wall time, their
// ratios to the floor's minimum and median, the peak anonymous memory
// (RssAnon, sampled while the process runs; file-backed pages of a mapping
// are not in it) and the peak total resident memory, and finally how the
// times grow from the smallest to the largest size of each mix.
//
// Mixes:
//   fixture    8 operations, one metadata entry on every third sample
//   realistic  290 operations, about 1.5 metadata entries per sample, some
//              values differing per tile, some tiles idle in some phases
//   unique     realistic plus a metadata value unique to every sample
//
//   profile_bench [--samples N[,N...]] [--mix NAME[,NAME...]] [--rounds R]
//                 [--tiles N] [--dir DIR] [--cli PATH] [--keep]
//                 [--commands NAME[,NAME...]]
//
// Commands: query, query-phase-json, inspect, render (the default set),
// trace-event (profile-render --format trace-event), baseline (profile-query
// of the file against itself as baseline).
//   profile_bench generate [MIX] FILE SAMPLES TILES   (MIX: fixture by default)
//   profile_bench floor FILE
//
// The strovan-cli used is the one next to this program unless --cli names
// another.

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cycle_profile.capnp.h"

namespace {

namespace schema = ipu::profile::schema;

// Wraps a std::string as a Cap'n Proto text reader without copying, so the string must outlive the
// call it is passed to; the setters below copy the text into the message.
capnp::Text::Reader text(const std::string& s) { return {s.data(), s.size()}; }

// Builds the whole profile in memory and writes it to `path` in one go. Returns 2 for an unknown
// mix, 1 if the file cannot be opened, and 0 otherwise.
int generate(const std::string& mix, const char* path, std::uint64_t total, std::uint32_t tile_count) {
  const bool fixture = mix == "fixture";
  const bool unique = mix == "unique";
  if (!fixture && !unique && mix != "realistic") {
    std::fprintf(stderr, "unknown mix %s\n", mix.c_str());
    return 2;
  }
  // In the fixture mix, operation k and kernel k belong together, because both lists are indexed
  // by the same `op`.
  static const char* kFixtureKernels[] = {"MatMulPartial_f32_4x4", "SoftmaxRow_f32",  "LayerNormStats_f32",
                                          "GeluApprox_f32",        "AddBias_f32",     "ReduceAdd_f32_v2",
                                          "TransposeBlock_16x16",  "ScaleMask_f32"};
  static const char* kFixtureOps[] = {"attention/qk_matmul", "attention/softmax", "attention/av_matmul",
                                      "ffn/up_proj",         "ffn/gelu",          "ffn/down_proj",
                                      "norm/layernorm",      "residual/add"};
  // kStages and kStageKernels run in parallel: stage s runs kernel s.
  static const char* kStages[] = {"attention/qkv_matmul", "attention/qk_matmul", "attention/softmax",
                                  "attention/av_matmul",  "attention/out_proj",  "residual/add_0",
                                  "norm/layernorm_0",     "ffn/up_proj",         "ffn/gelu",
                                  "ffn/down_proj",        "residual/add_1",      "norm/layernorm_1"};
  static const char* kStageKernels[] = {"MatMulPartial<float,16,8>", "MatMulPartial<float,4,4>", "SoftmaxRow<float>",
                                        "MatMulPartial<float,4,4>",  "MatMulPartial<float,16,8>", "AddInPlace<float>",
                                        "LayerNormStats<float>",     "MatMulPartial<float,16,8>", "GeluApprox<float>",
                                        "MatMulPartial<float,16,8>", "AddInPlace<float>",        "LayerNormStats<float>"};
  static const char* kShapes[] = {"[64,64]",   "[64,256]", "[256,64]",  "[16,64,64]", "[128]",    "[64]",
                                  "[512,64]",  "[64,512]", "[8,64,64]", "[32,32]",    "[256]",    "[1024]",
                                  "[4,16,16]", "[2,2,64]", "[16,16]",   "[64,1]"};
  std::vector<std::string> ops, kernels;
  if (fixture) {
    ops.assign(std::begin(kFixtureOps), std::end(kFixtureOps));
    kernels.assign(std::begin(kFixtureKernels), std::end(kFixtureKernels));
  } else {
    // 24 layers of 12 stages, plus the embedding and the output.
    for (int l = 0; l < 24; ++l) {
      for (int s = 0; s < 12; ++s) {
        ops.push_back(fmt::format("encoder/layer{:02}/{}", l, kStages[s]));
        kernels.push_back(kStageKernels[s]);
      }
    }
    ops.push_back("embedding/lookup");
    kernels.push_back("EmbeddingGather<float>");
    ops.push_back("output/logits");
    kernels.push_back("MatMulPartial<float,16,8>");
  }
  // The strings "0" to "1023" are built once. Metadata entries point at them rather than holding
  // copies, and every index used below stays under 1024.
  std::vector<std::string> numbers;
  for (int i = 0; i < 1024; ++i) numbers.push_back(std::to_string(i));

  capnp::MallocMessageBuilder message(1 << 20, capnp::AllocationStrategy::GROW_HEURISTICALLY);
  auto root = message.initRoot<schema::Profile>();
  root.setVersion(3);
  root.setClockHz(1'850'000'000);
  auto tiles = root.initTiles(tile_count);
  std::uint64_t serial = 0;
  const std::string layer = "layer", shape = "shape", vertices = "vertices", bytes = "bytes", sample = "sample";
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    // Spreads `total` samples as evenly as possible, and the first total % tile_count tiles take
    // one extra. For example, 10 samples over 4 tiles gives 3, 3, 2, 2.
    std::uint64_t n = total / tile_count + (t < total % tile_count ? 1 : 0);
    tiles[t].setPhysicalTile(t);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(n));
    // Each tile starts 37 cycles after the previous one, so tiles are not in lockstep.
    std::uint32_t cycle = 1000 + t * 37;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto s = samples[static_cast<unsigned>(i)];
      // Every three consecutive samples form one phase, in the order compute (kind 1), exchange
      // (kind 0) and sync (kind 2).
      const auto phase = static_cast<std::uint32_t>(i / 3);
      std::uint32_t kind = i % 3 == 0 ? 1 : i % 3 == 1 ? 0 : 2;  // compute, exchange, sync
      const std::uint32_t op = phase % static_cast<std::uint32_t>(ops.size());
      // The duration is fixed before a compute sample may turn into kind 3, so such a sample keeps
      // its compute duration. Compute takes 200 to 499 cycles, exchange 40 to 89, and sync 12. For
      // example, tile 0 in phase 0 gives (0 + 0) % 11 == 0, so its first sample becomes kind 3.
      std::uint32_t duration = kind == 1 ? 200 + (phase * 7 + t) % 300 : kind == 0 ? 40 + (t % 50) : 12;
      // Realistic profiles: some tiles have no work in some compute phases.
      if (!fixture && kind == 1 && (t * 13 + phase) % 11 == 0) kind = 3;
      s.setStartCycle(cycle);
      s.setEndCycle(cycle + duration);
      // Adds a gap of 0 to 4 cycles before the next sample starts.
      cycle += duration + (t + static_cast<std::uint32_t>(i)) % 5;
      auto step = s.initStep();
      step.setId(phase);
      step.setPhase(phase);
      // The epoch moves up by one every 1000 phases.
      step.setEpoch(phase / 1000);
      step.setKind(static_cast<schema::StepKind>(kind));
      step.setOperation(text(ops[op]));
      // The layer value changes every 8 phases (fixture) or every 12 phases (other mixes) and
      // wraps after 24. For example, realistic phase 30 gives 30 / 12 = 2, so the value is "2".
      const std::string& layer_value = numbers[(phase / (fixture ? 8 : 12)) % 24];
      if (fixture) {
        if (kind == 1) {
          step.setKernel(text(kernels[op]));
          auto m = step.initMetadata(1);
          m[0].setName(text(layer));
          m[0].setValue(text(layer_value));
        }
        continue;
      }
      // About 1.5 entries per sample: compute 2 or 3, exchange 2, others 0
      // (plus the unique entry of the unique mix).
      std::vector<std::pair<const std::string*, const std::string*>> entries;
      // This is a local copy and not a reference, because `entries` stores its address for the
      // rest of this iteration. The shape changes every 92 tiles, so 1472 tiles fall into 16 shape
      // groups per operation.
      const std::string shape_value = kShapes[(op + t / 92) % 16];
      if (kind == 1) {
        step.setKernel(text(kernels[op]));
        entries.emplace_back(&layer, &layer_value);
        entries.emplace_back(&shape, &shape_value);
        // Compute samples carry 2 entries on odd phases and 3 on even ones, 2.5 on average.
        // Exchange carries 2 and sync 0, so a phase averages (2.5 + 2 + 0) / 3 = 1.5 entries per
        // sample.
        if (phase % 2 == 0) entries.emplace_back(&vertices, &numbers[(phase + t) % 64]);
      } else if (kind == 0) {
        entries.emplace_back(&layer, &layer_value);
        // The largest index reached is 63 * 16 = 1008.
        entries.emplace_back(&bytes, &numbers[(t % 64) * 16]);
      }
      // The serial counts every non-fixture sample across all tiles, so each value is unique
      // within the file. It advances even when the mix is not unique.
      const std::string serial_value = std::to_string(serial++);
      if (unique) entries.emplace_back(&sample, &serial_value);
      // A sample with no entries gets no metadata list at all.
      if (!entries.empty()) {
        auto m = step.initMetadata(static_cast<unsigned>(entries.size()));
        for (unsigned e = 0; e < entries.size(); ++e) {
          m[e].setName(text(*entries[e].first));
          m[e].setValue(text(*entries[e].second));
        }
      }
    }
  }
  // Opening with O_TRUNC replaces any earlier file at the same path.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  capnp::writeMessageToFd(fd, message);
  ::close(fd);
  return 0;
}

// The floor: map the file and sum the durations, touching nothing else.
int floor(const char* path) {
  // Maps the file and walks every sample, reading only the start and end cycles, to give the least
  // work any command over this file could do. Returns 1 if opening or mapping fails.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  capnp::ReaderOptions options;
  // Lifting the traversal limit lets Cap'n Proto read messages far beyond its default read budget,
  // which large profiles need.
  options.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max();
  options.nestingLimit = 64;
  std::uint64_t sum = 0, count = 0;
  struct stat st{};
  ::fstat(fd, &st);
  auto size = static_cast<std::size_t>(st.st_size);
  // The mapping starts on a page boundary, which meets the word alignment that
  // FlatArrayMessageReader requires.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return 1;
  ::madvise(map, size, MADV_SEQUENTIAL);
  {
    capnp::FlatArrayMessageReader message(
        kj::ArrayPtr<const capnp::word>(static_cast<const capnp::word*>(map), size / 8), options);
    for (auto tile : message.getRoot<schema::Profile>().getTiles()) {
      for (auto s : tile.getSamples()) {
        // Truncating to 32 bits matches the 32-bit durations the generator writes.
        sum += static_cast<std::uint32_t>(s.getEndCycle() - s.getStartCycle());
        ++count;
      }
    }
  }
  ::munmap(map, size);
  ::close(fd);
  // Printing the sum and count keeps the loop's result observable.
  std::printf("floor: samples=%llu durationSum=%llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(sum));
  return 0;
}

// The measurements of one child process. `status` stays -1 unless the child exited normally.
struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system
  double peak_anon_mib = 0;   // sampled RssAnon
  double peak_total_mib = 0;  // ru_maxrss
  int status = -1;
};

// RssAnon of a running process in KiB, or -1.
long rss_anon_kib(pid_t pid) {
  // Returns -1 when the status file cannot be read or has no RssAnon line, for example once the
  // process has gone.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Runs `args` in a forked child and waits for it. The child's stdout goes to /dev/null and
// STROVAN_LOG is set to off. execv does no PATH search, so args[0] must be a path, and the child
// exits with 127 if exec fails.
Run run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    setenv("STROVAN_LOG", "off", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  long peak_anon = 0;
  // Polls every 500 µs without blocking and samples RssAnon between polls, so a peak shorter than
  // one interval can be missed.
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    peak_anon = std::max(peak_anon, rss_anon_kib(pid));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  Run r;
  // Wall time includes the fork and the final polling delay.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  r.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  r.peak_anon_mib = static_cast<double>(peak_anon) / 1024.0;
  // On Linux, ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  r.peak_total_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Splits on commas. An empty string gives no items, and "a,,b" gives an empty middle item.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Takes the vector by value so it can sort it. An even count averages the two middle values, for
// example {3, 1, 2, 4} gives 2.5, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Collects one command's results over all rounds. The peaks are maxima over the rounds, and
// `failed` stays set once any run exits nonzero.
struct Figures {
  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  double peak_anon_mib = 0;
  double peak_total_mib = 0;
  bool failed = false;
};

}  // namespace

// The "generate" and "floor" forms are the child entry points this program runs on itself, so that
// each measurement happens in a fresh process.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "generate" && args.size() == 5) {
    return generate(args[1], args[2].c_str(), std::stoull(args[3]), static_cast<std::uint32_t>(std::stoul(args[4])));
  }
  if (!args.empty() && args[0] == "generate" && args.size() == 4) {
    return generate("fixture", args[1].c_str(), std::stoull(args[2]), static_cast<std::uint32_t>(std::stoul(args[3])));
  }
  if (!args.empty() && args[0] == "floor" && args.size() == 2) return floor(args[1].c_str());

  // Default sizes of 1 and 10 million samples, each mix, and 1472 tiles.
  std::vector<std::uint64_t> sizes = {1'000'000, 10'000'000};
  std::vector<std::string> mixes = {"fixture", "realistic", "unique"};
  std::uint32_t tiles = 1472;
  int rounds = 5;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  // Resolves this program's own path, which is needed both to re-run itself and to find
  // strovan-cli next to it.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::string cli = (self.parent_path() / "strovan-cli").string();
  bool keep = false;
  std::vector<std::string> only;
  // Any unknown flag, or a flag missing its value, prints the usage and exits with 2. A number
  // that does not parse makes stoull or stoi throw.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool more = i + 1 < args.size();
    if (args[i] == "--samples" && more) {
      sizes.clear();
      for (const auto& s : split(args[++i])) sizes.push_back(std::stoull(s));
    } else if (args[i] == "--mix" && more) {
      mixes = split(args[++i]);
    } else if (args[i] == "--rounds" && more) {
      // At least one round is always run.
      rounds = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--tiles" && more) {
      tiles = static_cast<std::uint32_t>(std::stoul(args[++i]));
    } else if (args[i] == "--dir" && more) {
      dir = args[++i];
    } else if (args[i] == "--cli" && more) {
      cli = args[++i];
    } else if (args[i] == "--commands" && more) {
      only = split(args[++i]);
    } else if (args[i] == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: profile_bench [--samples N[,N...]] [--mix NAME[,NAME...]] [--rounds R] [--tiles N] "
                   "[--dir DIR] [--cli PATH] [--keep] [--commands NAME[,NAME...]]\n");
      return 2;
    }
  }

  struct Command {
    std::string name;
    std::vector<std::string> args;  // "FILE" and "OUT" stand for the paths
  };
  std::vector<Command> commands = {
      {"query", {"profile-query", "FILE"}},
      {"query-phase-json", {"profile-query", "FILE", "--group-by", "phase", "--samples", "10", "--json"}},
      {"inspect", {"profile-inspect", "FILE"}},
      {"render", {"profile-render", "FILE", "-o", "OUT"}},
      {"trace-event", {"profile-render", "FILE", "--format", "trace-event", "-o", "OUT"}},
      {"baseline", {"profile-query", "FILE", "--baseline", "FILE"}},
  };
  // trace-event and baseline run only when --commands names them.
  if (only.empty()) only = {"query", "query-phase-json", "inspect", "render"};
  // Names in --commands that match no command are dropped without any message.
  std::erase_if(commands, [&](const Command& c) { return std::find(only.begin(), only.end(), c.name) == only.end(); });
  // mix -> command -> size -> median seconds, for the growth summary.
  std::map<std::string, std::map<std::string, std::map<std::uint64_t, double>>> medians;
  // mix -> command -> size -> minimum CPU seconds: the growth of the work
  // itself, which a file that no longer fits the page cache does not blur.
  std::map<std::string, std::map<std::string, std::map<std::uint64_t, double>>> cpu_minimums;

  for (const auto& mix : mixes) {
    for (const auto size : sizes) {
      // The names include the mix, size and tile count, so runs kept with --keep do not overwrite
      // each other.
      const std::string file = (dir / fmt::format("profile-bench-{}-{}-{}.bin", mix, size, tiles)).string();
      const std::string out = (dir / fmt::format("profile-bench-{}-{}-{}.html", mix, size, tiles)).string();
      auto gen = run({self.string(), "generate", mix, file, std::to_string(size), std::to_string(tiles)});
      if (gen.status != 0) {
        std::fprintf(stderr, "generating %s failed\n", file.c_str());
        return 1;
      }
      const double file_mib = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
      fmt::print("\n{} mix: {} samples over {} tiles, {:.1f} MiB, {} rounds\n", mix, size, tiles, file_mib, rounds);
      // This floor run is not counted.
      run({self.string(), "floor", file});  // warms the page cache
      Figures floor_figures;
      std::vector<Figures> figures(commands.size());
      // Each command run comes right after its own floor run, so both see much the same machine
      // state. With 5 rounds and 4 commands, the floor runs 20 times and each command 5 times.
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
          auto f = run({self.string(), "floor", file});
          floor_figures.seconds.push_back(f.seconds);
          floor_figures.cpu_seconds.push_back(f.cpu_seconds);
          floor_figures.peak_anon_mib = std::max(floor_figures.peak_anon_mib, f.peak_anon_mib);
          floor_figures.peak_total_mib = std::max(floor_figures.peak_total_mib, f.peak_total_mib);
          std::vector<std::string> argv = {cli};
          // "FILE" and "OUT" are replaced by the real paths, so baseline gets the profile file
          // twice.
          for (const auto& a : commands[c].args) argv.push_back(a == "FILE" ? file : a == "OUT" ? out : a);
          auto m = run(argv);
          figures[c].seconds.push_back(m.seconds);
          figures[c].cpu_seconds.push_back(m.cpu_seconds);
          figures[c].peak_anon_mib = std::max(figures[c].peak_anon_mib, m.peak_anon_mib);
          figures[c].peak_total_mib = std::max(figures[c].peak_total_mib, m.peak_total_mib);
          figures[c].failed |= m.status != 0;
        }
      }
      const double floor_min = minimum(floor_figures.seconds), floor_median = median(floor_figures.seconds);
      const double cpu_floor_min = minimum(floor_figures.cpu_seconds);
      const double cpu_floor_median = median(floor_figures.cpu_seconds);
      // Wall time, and CPU time (user + system), which a loaded machine
      // disturbs less.
      fmt::print("{:<26} {:>7} {:>8} {:>6} {:>8} | {:>7} {:>7} {:>6} {:>8} | {:>9} {:>9} {:>9}\n", "run", "min s",
                 "median s", "x min", "x median", "cpu min", "cpu med", "x min", "x median", "anon MiB", "anon/file",
                 "total MiB");
      auto line = [&](const std::string& name, const Figures& f) {
        const double mn = minimum(f.seconds), md = median(f.seconds);
        const double cmn = minimum(f.cpu_seconds), cmd = median(f.cpu_seconds);
        // The wall-time ratios divide by the floor figures directly. The CPU ratios use at least 1
        // ms as the divisor, so a floor run with no CPU time recorded does not divide by zero.
        fmt::print("{:<26} {:>7.3f} {:>8.3f} {:>6.2f} {:>8.2f} | {:>7.3f} {:>7.3f} {:>6.2f} {:>8.2f} | {:>9.1f} {:>9.3f} "
                   "{:>9.1f}{}\n",
                   name, mn, md, mn / floor_min, md / floor_median, cmn, cmd, cmn / std::max(cpu_floor_min, 1e-3),
                   cmd / std::max(cpu_floor_median, 1e-3), f.peak_anon_mib, f.peak_anon_mib / file_mib,
                   f.peak_total_mib, f.failed ? " FAILED" : "");
      };
      line("floor (mapped, durations)", floor_figures);
      // The floor is recorded as well, so the growth summary also shows how the floor itself
      // scales.
      medians[mix]["floor"][size] = floor_median;
      cpu_minimums[mix]["floor"][size] = cpu_floor_min;
      for (std::size_t c = 0; c < commands.size(); ++c) {
        line(commands[c].name, figures[c]);
        medians[mix][commands[c].name][size] = median(figures[c].seconds);
        cpu_minimums[mix][commands[c].name][size] = minimum(figures[c].cpu_seconds);
      }
      if (!keep) {
        std::filesystem::remove(file);
        std::filesystem::remove(out);
      }
    }
  }
  // Compares only the smallest and largest sizes. With the defaults, that is 10x the samples, and
  // a ratio near 10 means the time grows linearly.
  if (sizes.size() > 1) {
    const auto small = *std::min_element(sizes.begin(), sizes.end());
    const auto large = *std::max_element(sizes.begin(), sizes.end());
    fmt::print("\ngrowth from {} to {} samples ({}x the samples): median time, minimum CPU time\n", small, large,
               static_cast<double>(large) / static_cast<double>(small));
    for (const auto& [mix, by_command] : medians) {
      for (const auto& [command, by_size] : by_command) {
        const auto& cpu = cpu_minimums[mix][command];
        // `at` finds every entry, because each mix and command was recorded at every size. The
        // small CPU figure is raised to at least 1 ms, as in the table.
        fmt::print("  {:<10} {:<26} {:>7.2f}x {:>7.2f}x\n", mix, command, by_size.at(large) / by_size.at(small),
                   cpu.at(large) / std::max(cpu.at(small), 1e-3));
      }
    }
  }
  // Failed command runs are only marked in the table and do not change the exit status.
  return 0;
}
