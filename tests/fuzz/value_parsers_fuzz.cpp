// The command line's value parsers, each over the whole input as text.

#include "fuzz_support.hpp"
#include "value_parsers.hpp"

namespace {

// The seeds cover the shapes the parsers accept: hex and decimal integers, name=value pairs, the
// colon-separated memory read form and a negative number.
ipu::fuzz::Seeds seeds() {
  using ipu::fuzz::bytes_of;
  return {{"hex", bytes_of("0x4c010")},           {"decimal", bytes_of("1471")},
          {"symbol", bytes_of("main=0x4c000")},   {"named-path", bytes_of("input=/tmp/in.bin")},
          {"memory-read", bytes_of("3:0x4c000:16:/tmp/out.bin")}, {"filter", bytes_of("layer=dense")},
          {"negative", bytes_of("-12")}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

// Every parser gets the same full text and its result is dropped, so only a crash or a sanitizer
// report fails a run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipu::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same text is tried in bases 2, 10 and 16, with the same other arguments each time.
  for (unsigned radix : {2u, 10u, 16u}) (void)parse_integer_text(text, radix, true, 128);
  (void)parse_u32(text);
  (void)parse_decimal_u16(text);
  (void)parse_ranged(text, 0xffff);
  (void)parse_count(text);
  (void)parse_symbol(text);
  (void)parse_named_path(text);
  (void)parse_memory_read(text);
  (void)parse_metadata_filter(text);
  return 0;
}
