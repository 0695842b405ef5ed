// Cycle and memory profiles: the readers (the fast cycle reader checked
// against the library's accessors), then every grouping of the query
// with its text and JSON forms, and the HTML report.

#include "fuzz_support.hpp"
#include "ipu/profile/profile.hpp"
#include "ipu/profile/query.hpp"
#include "ipu/profile/render.hpp"
#include "ipu/profile/scan.hpp"
#include "profile_writer.hpp"

namespace {

namespace writer = ipu::test::profile;

ipu::fuzz::Seeds seeds() {
  writer::Step compute{.phase = 1, .epoch = 0, .kind = 1, .operation = "matmul/1", .kernel = "Vertex<float>",
                       .metadata = {{"layer", "dense"}, {"unit", "a"}}};
  writer::Step exchange{.phase = 2, .epoch = 1, .kind = 0, .operation = "exchange", .kernel = ""};
  writer::CycleProfile cycles;
  cycles.tiles = {{0, {{10, 90, compute}, {90, 140, exchange}}}, {5, {{12, 80, compute}}}};
  writer::MemoryProfile memory;
  memory.tiles = {{0, 0, {{0x4c000, 128, 7, 0, 10, "code", "main"}, {0x4d000, 64, std::nullopt, 2, ~0ull, "data", "x"}}},
                  {1, 5, {}}};
  return {{"cycles", writer::encode(cycles)},
          {"cycles-far", writer::encode(cycles, 8)},
          {"memory", writer::encode(memory)},
          {"empty-root", writer::empty_root_message()}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ipu::fuzz::write_seeds_when_asked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipu::profile;
  {
    // The reader that decodes the words itself (with and without a second
    // thread) and the library's accessors must see the same samples and the
    // same failure.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::string library = writer::scan_transcript(bytes, ScanReader::Library);
    if (writer::scan_transcript(bytes, ScanReader::Fast) != library ||
        writer::scan_transcript(bytes, ScanReader::TwoThreads) != library) {
      __builtin_trap();
    }
  }
  if (int fd = ipu::fuzz::memory_file({data, size}); fd >= 0) {
    auto report = ProfileReport::read(fd);
    if (report) {
      for (GroupBy group : {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Phase, GroupBy::Tile,
                            GroupBy::Metadata}) {
        Query q;
        q.group_by = group;
        q.samples = 3;
        q.metadata_key = "layer";
        q.sort_by = group == GroupBy::Tile ? SortBy::Name : SortBy::MaximumCycles;
        QueryReport result = query(*report, q);
        (void)to_json(result);
        (void)to_text_lines(result);
      }
      Query at;
      at.at = 50;
      at.metadata = {{"unit", std::string("a")}};
      at.kernel = "Vertex<float>";
      (void)to_text_lines(query(*report, at));
      (void)render_profile_html(*report);
    }
  }
  if (int fd = ipu::fuzz::memory_file({data, size}); fd >= 0) (void)MemoryProfile::read(fd);
  return 0;
}
