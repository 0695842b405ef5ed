// Writes small Colossus objects for trying the object commands by hand:
//   start.o   entry "start": calls "scale" and addresses its own data
//   util.o    defines "scale"; holds a section nothing uses
//   kernel.o  what a stand-in kernel compiler can hand out
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ipu/test/elf_writer.hpp"

using namespace ipu::test::elf;

namespace {

// Narrows a section index returned by the writer to the 16-bit section field of a symbol; here the
// indices are 1 to 3.
std::uint16_t idx(std::uint32_t section) { return static_cast<std::uint16_t>(section); }

// Truncates any existing file, and the directory must already exist. The result is the stream
// state after the write, so both a failed open and a failed write give false.
bool save(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

Bytes start_object() {
  ObjectWriter w;
  auto text = w.text(".text", words({0x00000000, 0x40000000, 0xa0000000}));
  auto data = w.data(".data", words({1, 2, 3, 4}), 8);
  auto bss = w.bss(".bss", 64, 16);
  w.symbol("start", idx(text));
  w.symbol({"table", idx(data), 0, 16, kObject, kLocal});
  w.symbol({"scratch", idx(bss), 0, 64, kObject, kGlobal});
  // Each relocation names its symbol by the table index the writer returned. The second one is
  // against the data section's own symbol, with addend 4.
  w.rela(text, 0, w.undefined("scale"), 4);
  w.rela(text, 4, w.section_symbol(idx(data)), 9, 4);
  w.rela(text, 8, w.section_symbol(idx(bss)), 7);
  return w.build();
}

Bytes util_object() {
  ObjectWriter w;
  auto text = w.text(".text", words({0x0badc0de, 0}));
  auto unused = w.text(".text.unused", words({0}));
  w.symbol("scale", idx(text));
  w.symbol("unused", idx(unused));
  w.rela(text, 4, w.undefined("scratch"), 4);
  // The section nothing uses is relocated against a name that no object defines.
  w.rela(unused, 0, w.undefined("never_defined"), 4);
  return w.build();
}

Bytes kernel_object() {
  ObjectWriter w;
  auto text = w.text(".text", words({0, 0}));
  w.symbol("kernel_main", idx(text));
  w.rela(text, 0, w.undefined("expf"), 4);
  // One RELA and one REL relocation on the same section, so build emits both .rela.text and
  // .rel.text.
  w.rel(text, 4, w.undefined("vertex_state"), 1);
  return w.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // The || chain stops at the first failed save, so the later objects are not written.
  if (!save(dir / "start.o", start_object()) || !save(dir / "util.o", util_object()) ||
      !save(dir / "kernel.o", kernel_object())) {
    std::fprintf(stderr, "cannot write the objects into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
