/*
 * Builds the input files of the load tests from their byte formats. Writer appends integers to a
 * byte vector in a chosen byte order; executable_elf uses it to lay out an ELF32 header, then the
 * program headers, then each segment's bytes, while configuration_image writes IPUCFG1 records
 * little-endian by hand. loadable_application adds a "main" entry point to a chip application,
 * host_exchange_behaviour renders a simulator behaviour as JSON, and transformed computes the
 * bytes that behaviour returns. write_load_inputs writes package, bootloader and configuration
 * under the fixed names the load tests pass on the command line.
 */
#include "loader_fixtures.hpp"

#include <cstdlib>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ipu/support/io.hpp"
#include "package_fixtures.hpp"

namespace ipu::test {

namespace {

// Appends to the public out vector, which executable_elf also extends directly with raw segment
// bytes.
class Writer {
 public:
  explicit Writer(bool big_endian) : big_(big_endian) {}
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  Bytes out;

 private:
  // Emits the low n bytes of v: u16(0xF8) gives F8 00 little-endian and 00 F8 big-endian.
  void put(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  bool big_;
};

}  // namespace

Bytes executable_elf(const std::vector<ProgramSegment>& segments, bool big_endian) {
  // The sizes of an ELF32 file header and of one program header.
  constexpr std::uint32_t kHeader = 52, kPhdr = 32;
  Writer w(big_endian);
  for (std::uint8_t b : {0x7F, 0x45, 0x4C, 0x46}) w.u8(b);  // \x7fELF
  w.u8(1);                     // ELFCLASS32
  w.u8(big_endian ? 2 : 1);    // data encoding
  w.u8(1);                     // EV_CURRENT
  // Pads the identification field to its 16 bytes.
  for (int i = 0; i < 9; ++i) w.u8(0);
  w.u16(2);                    // ET_EXEC
  w.u16(0xF8);                 // Colossus
  // e_version, followed by the entry, the program header offset, the section header offset and the
  // flags.
  w.u32(1);
  w.u32(0x4C000);              // entry
  w.u32(kHeader);              // program headers right after the header
  w.u32(0);                    // no section headers
  w.u32(0);
  w.u16(kHeader);
  w.u16(kPhdr);
  w.u16(static_cast<std::uint16_t>(segments.size()));
  // e_shentsize, the size of an ELF32 section header; the section count and string index after it
  // stay zero.
  w.u16(40);
  w.u16(0);
  w.u16(0);
  // Segment data starts right after the last program header: with two segments at 52 + 2 × 32 =
  // 116.
  std::uint32_t offset = kHeader + kPhdr * static_cast<std::uint32_t>(segments.size());
  for (const ProgramSegment& s : segments) {
    const auto size = static_cast<std::uint32_t>(s.bytes.size());
    // p_type, p_offset, then the address as both p_vaddr and p_paddr, the sizes, flags 7 (read,
    // write, execute) and alignment 4.
    w.u32(s.type);
    w.u32(offset);
    w.u32(s.address);
    w.u32(s.address);
    w.u32(s.claimed_file_size != 0 ? s.claimed_file_size : size);
    w.u32(s.memory_size != 0 ? s.memory_size : size);
    w.u32(7);
    w.u32(4);
    // The offset advances by the bytes actually stored, not by a claimed size, so later segments
    // stay at the offsets their headers give.
    offset += size;
  }
  // Data follows in header order, so each segment lands at the offset recorded for it.
  for (const ProgramSegment& s : segments) w.out.insert(w.out.end(), s.bytes.begin(), s.bytes.end());
  return w.out;
}

Bytes bootloader_elf(std::size_t size, bool zero) {
  // Seed 42 is the pattern the loader tests compare against the tile word at 0x4c000.
  Bytes code = zero ? Bytes(size, 0) : pattern_bytes(size, 42);
  return executable_elf({ProgramSegment{kPtLoad, 0x4C000, std::move(code)}});
}

Bytes configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  // Eight-byte magic, then the record count and each offset/value pair as little-endian 32-bit
  // words whatever the host; one record makes 20 bytes.
  Bytes out = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(records.size()));
  for (auto [o, v] : records) put(o), put(v);
  return out;
}

package::Application loadable_application(std::uint32_t tiles, std::size_t code_bytes, std::size_t data_bytes,
                                           std::uint32_t external_syncs) {
  package::Application app = chip_application(tiles, code_bytes, data_bytes);
  // Replaces whatever entry points chip_application set with this single one.
  app.entry_points = {package::EntryPoint{"main", 0x4C010, external_syncs}};
  return app;
}

std::string host_exchange_behaviour(const package::HostExchange& exchange, const std::string& transform) {
  using nlohmann::ordered_json;
  auto slices = [](const std::vector<package::HostSlice>& list) {
    ordered_json out = ordered_json::array();
    for (const auto& s : list) {
      out.push_back({{"page", s.page}, {"page_offset", s.page_offset}, {"host_offset", s.host_offset}, {"size", s.size}});
    }
    return out;
  };
  // ordered_json keeps keys in insertion order, so the dumped text is the same on every run.
  ordered_json j = {{"kind", "host-exchange"}, {"transform", transform}};
  j["pages"] = ordered_json::array();
  for (const auto& p : exchange.pages) j["pages"].push_back({{"id", p.id}, {"size", p.size}});
  j["page_table"] = exchange.page_table;
  j["command_page"] = exchange.command_page;
  j["command_offset"] = exchange.command_offset;
  j["calls"] = ordered_json::array();
  for (const auto& c : exchange.calls) {
    j["calls"].push_back({{"name", c.name},
                          {"command", c.command},
                          {"phases", c.phases},
                          {"inputs", slices(c.inputs)},
                          {"outputs", slices(c.outputs)},
                          {"input_batch_ends", c.input_batch_ends},
                          {"output_batch_ends", c.output_batch_ends}});
  }
  return j.dump();
}

Bytes transformed(std::span<const std::uint8_t> input, std::size_t output_length, const std::string& transform) {
  Bytes out(output_length);
  for (std::size_t o = 0; o < output_length; ++o) {
    // An empty input yields the byte index, wrapping at 256; otherwise the input repeats, so 3
    // input bytes for 5 outputs use indices 0, 1, 2, 0, 1.
    const std::uint8_t source = input.empty() ? static_cast<std::uint8_t>(o) : input[o % input.size()];
    // Any transform name other than "echo" or "complement" increments, with 0xFF wrapping to 0x00.
    out[o] = transform == "echo"         ? source
             : transform == "complement" ? static_cast<std::uint8_t>(~source)
                                         : static_cast<std::uint8_t>(source + 1);
  }
  return out;
}

bool try_write_load_inputs(const std::filesystem::path& dir, const package::Application& app) {
  // Each later write runs only if the previous one succeeded, so a failure leaves the remaining
  // files unwritten.
  bool ok = write_package(app, dir / "app.ipupkg").has_value();
  ok = ok && support::write_file(dir / "bootloader.elf", bootloader_elf()).has_value();
  // The same two configuration records for every load test.
  return ok && support::write_file(dir / "config.bin", configuration_image({{0x2000, 0x11}, {0x302C, 5}})).has_value();
}

void write_load_inputs(const std::filesystem::path& dir, const package::Application& app) {
  if (!try_write_load_inputs(dir, app)) {
    std::fprintf(stderr, "cannot write load inputs to %s\n", dir.c_str());
    // Aborting stops set-up at once instead of letting tests run without their inputs.
    std::abort();
  }
}

}  // namespace ipu::test
