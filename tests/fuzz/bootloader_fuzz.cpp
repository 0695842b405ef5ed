// Bootloader ELF files as the loader takes them, on the simulated chip.

#include "fuzz_support.hpp"
#include "ipu/driver/loader.hpp"
#include "loader_fixtures.hpp"
#include "sim_device.hpp"

namespace {

// Seeds cover two bootloader sizes, a big-endian executable, and a note segment placed before a
// load segment.
ipu::fuzz::Seeds seeds() {
  using ipu::test::ProgramSegment;
  return {{"one-kib", ipu::test::bootloader_elf(1024)},
          {"small", ipu::test::bootloader_elf(100)},
          {"big-endian", ipu::test::executable_elf({ProgramSegment{.bytes = ipu::fuzz::Bytes(64, 5)}}, true)},
          {"note-and-load", ipu::test::executable_elf({ProgramSegment{.type = ipu::test::kPtNote, .bytes = {1, 2}},
                                                       ProgramSegment{.bytes = ipu::fuzz::Bytes(2048, 0)}})}};
}

}  // namespace

// Runs once before any input; seed files are written only when the harness asks for them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

// The result is discarded, so accepting or rejecting the bytes both end the run normally.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ipu::driver::Loader::create(ipu::fuzz::initialised_device(), {data, size});
  return 0;
}
