// The simulated chip's configuration file (sim.json).

#include "fuzz_support.hpp"
#include "ipu/sim/config.hpp"

namespace {

// Six JSON seeds, each reaching one part of the configuration: power-on registers with trace and
// an empty rule list, SRAM words on a tile, contexts, plain register pairs, a load rule with
// match, action, skip and times, and timing.
ipu::fuzz::Seeds seeds() {
  using ipu::fuzz::bytes_of;
  return {
      {"registers", bytes_of(R"({"power_on": {"registers": {"0x2000": 17}}, "trace": true, "rules": []})")},
      {"sram", bytes_of(R"({"power_on": {"tiles": 16, "sram": [{"tile": 1, "address": "0x60000", "words": [1, 2]}]}})")},
      {"contexts", bytes_of(R"({"power_on": {"contexts": [{"tile": 1, "context": 0}]}})")},
      {"plain", bytes_of(R"({"plain_registers": [["0x100", "0x200"]], "power_on": {"tiles": 8}})")},
      {"rules", bytes_of(R"({"rules": [{"event": "load", "match": {"offset": "0x2000"}, "action": {"read": 99},)"
                         R"( "skip": 1, "times": 2}]})")},
      {"timing", bytes_of(R"({"timing": {"load_ns": 5}})")},
  };
}

}  // namespace

// When STROVAN_FUZZ_WRITE_SEEDS names a folder, the seeds are written there and the process exits
// before any input is run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

// The result is dropped, so only a crash or a sanitizer report fails a run; every input is parsed
// against the same scratch folder, made on the first call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ipu::sim::parse_config(std::string_view(reinterpret_cast<const char*>(data), size),
                               ipu::fuzz::scratch_folder());
  return 0;
}
