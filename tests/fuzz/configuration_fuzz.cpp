// IPUCFG1 configuration images replayed into the simulated chip.

#include "fuzz_support.hpp"
#include "loader_fixtures.hpp"
#include "sim_device.hpp"

namespace {

// Seeds are an empty image and one with three register writes.
ipu::fuzz::Seeds seeds() {
  return {{"empty", ipu::test::configuration_image({})},
          {"registers", ipu::test::configuration_image({{0x2000, 17}, {0x302c, 1}, {0x7fffc, 0xffffffff}})}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

// The replay result is ignored; only the parsing and replay path is exercised.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ipu::fuzz::initialised_device().replay_configuration({data, size});
  return 0;
}
