// Tile ELF objects: inspection, then a link of the object on its own and
// with a fixed second object that defines and needs symbols.

#include "fuzz_support.hpp"
#include "ipu/elf/link.hpp"
#include "ipu/elf/object.hpp"
#include "ipu/test/elf_writer.hpp"

namespace {

using namespace ipu::test::elf;

Bytes kernel_object() {
  ObjectWriter w;
  auto text = w.text(".text", words({0, 0, 0}));
  auto data = w.data(".data", words({0x3f800000}));
  w.symbol("main", static_cast<std::uint16_t>(text));
  w.symbol("scale", static_cast<std::uint16_t>(data), 0, kObject);
  auto expf = w.undefined("expf");
  w.rela(text, 0, expf, 4);
  w.bss(".bss", 16);
  return w.build();
}

Bytes helper_object() {
  ObjectWriter w;
  auto text = w.text(".text.expf", words({1, 2}));
  w.symbol("expf", static_cast<std::uint16_t>(text));
  auto local = w.section_symbol(static_cast<std::uint16_t>(text));
  w.rel(text, 4, local, 1);
  w.section({.name = ".rodata.z", .type = kProgbits, .flags = kAlloc, .data = Bytes(64, 0), .compress = true});
  return w.build();
}

ipu::fuzz::Seeds seeds() { return {{"kernel", kernel_object()}, {"helper", helper_object()}}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> object(data, data + size);
  auto summary = ipu::elf::inspect_object(object);
  if (summary) (void)ipu::elf::to_json(*summary);
  static const std::vector<std::uint8_t> helper = helper_object();
  ipu::elf::LinkOptions options;
  options.entry = "main";
  // Tile memory: an image is as long as the sections placed in it, so a
  // section claiming gigabytes is refused by placement rather than built.
  options.regions = {{0x4c000, 0xe8000}};
  const std::vector<std::vector<std::uint8_t>> alone{object};
  (void)ipu::elf::link(alone, options);
  const std::vector<std::vector<std::uint8_t>> pair{object, helper};
  options.regions = {{0x4c000, 0x4d000}, {0x60000, 0x60100}, {0x70000, 0xe8000}};
  options.symbols = {{"scale", 0x70000}};
  (void)ipu::elf::link(pair, options);
  return 0;
}
