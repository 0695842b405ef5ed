// Writes full-chip cycle profiles for the report benchmark, in two mixes:
//
//   realistic  ~290 operations, ~40 kernels, 1.5 metadata entries per sample
//              on average; steps repeat across tiles (each phase runs on
//              every tile)
//   unique     the same, plus a per-sample "invocation" counter in the
//              metadata, so that no two samples share a step
//
//   report_profile_gen FILE SAMPLES TILES realistic|unique

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cycle_profile.capnp.h"

namespace {

namespace schema = ipu::profile::schema;

int generate(const char* path, std::uint64_t total, std::uint32_t tile_count, bool unique) {
  std::vector<std::string> ops, kernels, layers;
  static const char* kBlocks[] = {"attention", "ffn", "norm", "embedding", "residual"};
  static const char* kParts[] = {"qk_matmul", "softmax", "av_matmul", "up_proj",   "gelu",  "down_proj",
                                 "layernorm", "add",     "scale",     "transpose", "mask", "reduce"};
  for (int i = 0; i < 290; ++i) {
    ops.push_back(std::string(kBlocks[i % 5]) + "/layer" + std::to_string(i / 12 % 24) + "/" + kParts[i % 12] +
                  (i >= 240 ? "_tail" : ""));
  }
  for (int i = 0; i < 40; ++i) kernels.push_back("Vertex" + std::to_string(i) + "_f32_" + std::to_string(4 << (i % 4)));
  for (int l = 0; l < 24; ++l) layers.push_back(std::to_string(l));

  capnp::MallocMessageBuilder message(1 << 20, capnp::AllocationStrategy::GROW_HEURISTICALLY);
  auto root = message.initRoot<schema::Profile>();
  root.setVersion(3);
  root.setClockHz(1'850'000'000);
  auto tiles = root.initTiles(tile_count);
  std::uint64_t invocation = 0;
  for (std::uint32_t t = 0; t < tile_count; ++t) {
    const std::uint64_t n = total / tile_count + (t < total % tile_count ? 1 : 0);
    tiles[t].setPhysicalTile(t);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(n));
    std::uint32_t cycle = 1000 + t * 37;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto s = samples[static_cast<unsigned>(i)];
      const auto phase = static_cast<std::uint32_t>(i / 3);
      const std::uint32_t kind = i % 3 == 0 ? 1 : i % 3 == 1 ? 0 : 2;  // compute, exchange, sync
      const std::uint32_t op = (phase * 7) % 290;
      // Some tiles idle through part of a compute phase: load imbalance.
      const bool active = !(kind == 1 && (t + phase) % 23 == 0);
      const std::uint32_t duration =
          kind == 1 ? 150 + (phase * 13 + t * 3) % 900 : kind == 0 ? 40 + (t % 50) + phase % 30 : 12 + (t + phase) % 20;
      s.setStartCycle(cycle);
      s.setEndCycle(cycle + duration);
      cycle += duration + (t + static_cast<std::uint32_t>(i)) % 5;
      auto step = s.initStep();
      step.setId(phase);
      step.setPhase(phase);
      step.setEpoch(phase / 1000);
      step.setKind(static_cast<schema::StepKind>(kind));
      step.setOperation(ops[op]);
      // Entries: compute 2 (layer, vertex count; 3 when inactive), exchange
      // 1, synchronization 1; with the invocation counter one more each.
      const unsigned entries = (kind == 1 ? (active ? 2 : 3) : 1) + (unique ? 1 : 0);
      auto m = step.initMetadata(entries);
      unsigned e = 0;
      if (kind == 1) {
        step.setKernel(kernels[op % 40]);
        m[e].setName("layer");
        m[e++].setValue(layers[op / 12 % 24]);
        m[e].setName("vertices");
        m[e++].setValue(std::to_string(4 + op % 16));
        if (!active) {
          m[e].setName("active");
          m[e++].setValue("false");
        }
      } else if (kind == 0) {
        m[e].setName("bytes");
        m[e++].setValue(std::to_string(256 << (op % 6)));
      } else {
        m[e].setName("sync");
        m[e++].setValue(phase % 2 ? "internal" : "external");
      }
      if (unique) {
        m[e].setName("invocation");
        m[e++].setValue(std::to_string(invocation++));
      }
    }
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  capnp::writeMessageToFd(fd, message);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[4]) != "realistic" && std::string(argv[4]) != "unique")) {
    std::fprintf(stderr, "usage: report_profile_gen FILE SAMPLES TILES realistic|unique\n");
    return 2;
  }
  return generate(argv[1], std::stoull(argv[2]), static_cast<std::uint32_t>(std::stoul(argv[3])),
                  std::string(argv[4]) == "unique");
}
