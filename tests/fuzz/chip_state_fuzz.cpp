// The simulated chip's persisted state (chip.bin), opened and used.

#include <fstream>

#include "fuzz_support.hpp"
#include "ipu/sim/chip.hpp"
#include "sim_fixture.hpp"

namespace {

// Produces a real chip.bin. It opens a simulated chip from the JSON config, either initialises the
// device or only opens the chip, closes the simulation, and only then reads the file.
ipu::fuzz::Bytes persisted_state(const std::string& config, bool use) {
  ipu::test::SimChip sim(config);
  if (use) {
    ipu::driver::Device& device = sim.device();
    (void)device.initialize();
  } else {
    (void)sim.chip();
  }
  sim.close();
  std::ifstream in(sim.dir() / "chip.bin", std::ios::binary);
  return ipu::fuzz::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Seeds are an untouched chip, an initialised one, and an initialised one with a preset register
// value.
ipu::fuzz::Seeds seeds() {
  return {{"fresh", persisted_state(R"({"power_on": {"tiles": 16}})", false)},
          {"initialised", persisted_state(R"({"power_on": {"tiles": 16}})", true)},
          {"registers", persisted_state(R"({"power_on": {"tiles": 4, "registers": {"0x2000": 17}}})", true)}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same scratch folder is reused for every input, and both files are truncated on each write.
  const std::filesystem::path& dir = ipu::fuzz::scratch_folder();
  {
    // The config is rewritten unchanged each time, so only chip.bin varies between inputs.
    std::ofstream out(dir / "sim.json", std::ios::trunc);
    out << R"({"power_on": {"tiles": 16}})";
  }
  {
    std::ofstream out(dir / "chip.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Malformed state makes `open` fail and the run end. Otherwise one 4-byte SRAM read from tile 1
  // at 0x4c000 uses the loaded state.
  auto chip = ipu::sim::Chip::open(dir);
  if (!chip) return 0;
  std::uint8_t word[4];
  (void)(*chip)->read_sram(1, 0x4c000, word);
  return 0;
}
