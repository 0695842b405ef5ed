// The data object of the HTML report and the profile-render command.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ipu/profile/render.hpp"
#include "profile_writer.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace ipu::test {
namespace {

using profile::CycleProfile;
using profile::Sample;
using profile::Step;

// Writes `p`, reads it back through the real reader.
class Render : public ::testing::Test {
 protected:
  ipu::profile::ProfileReport read(const CycleProfile& p) {
    auto path = dir_ / "p.bin";
    profile::write(path, profile::encode(p));
    int fd = ::open(path.c_str(), O_RDONLY);
    auto report = ipu::profile::ProfileReport::read(fd);
    EXPECT_TRUE(report.has_value());
    return *report;
  }
  std::string data(const CycleProfile& p) { return ipu::profile::profile_data_json(read(p)); }
  TempDir dir_;
};

TEST_F(Render, DataObjectInternsInFirstUseOrder) {
  CycleProfile p;
  p.clock_hz = 1'330'000'000;
  Step matmul{.phase = 2, .epoch = 1, .kind = 1, .operation = "mm", .kernel = "MatMul", .metadata = {{"layer", "0"}, {"part", "a"}}};
  Step reordered = matmul;
  reordered.metadata = {{"part", "a"}, {"layer", "0"}};
  Step sync{.phase = 3, .kind = 2, .operation = "sync"};
  Step other_value = sync;
  other_value.step_value = 99;  // not part of the page's step key
  p.tiles = {
      {7, {Sample{1000, 1400, matmul}, Sample{1500, 1600, sync}}},
      {3, {Sample{10, 410, matmul}, Sample{410, 420, reordered}, Sample{420, 425, other_value}}},
      {9, {}},
  };
  EXPECT_EQ(data(p),
            "{\"clockHz\":1330000000,"
            "\"metadata\":[0,1,2,3,2,3,0,1],"
            "\"metadataSets\":[[0,2],[4,0],[4,2]],"
            "\"sampleCount\":5,"
            "\"steps\":[[2,1,4,5,0,1],[3,0,6,7,1,2],[2,1,4,5,2,1]],"
            "\"strings\":[\"layer\",\"0\",\"part\",\"a\",\"mm\",\"MatMul\",\"sync\",\"\"],"
            "\"tileCount\":3,"
            "\"tiles\":[{\"physicalTile\":7,\"samples\":[[0,0,400],[1,500,100]]},"
            "{\"physicalTile\":3,\"samples\":[[0,0,400],[2,400,10],[1,410,5]]},"
            "{\"physicalTile\":9,\"samples\":[]}]}");
}

TEST_F(Render, FirstStringIsTheFirstOperationWithoutMetadata) {
  CycleProfile p;
  p.tiles = {{0, {Sample{5, 4, Step{.kind = 0, .operation = "exchange \"x\"\n"}}}}};  // wraps: 0xffffffff
  EXPECT_EQ(data(p),
            "{\"clockHz\":1000000000,\"metadata\":[],\"metadataSets\":[[0,0]],\"sampleCount\":1,"
            "\"steps\":[[0,0,0,1,0,0]],\"strings\":[\"exchange \\\"x\\\"\\n\",\"\"],\"tileCount\":1,"
            "\"tiles\":[{\"physicalTile\":0,\"samples\":[[0,0,4294967295]]}]}");
  EXPECT_EQ(ipu::profile::profile_data_json(ipu::profile::ProfileReport{}),
            "{\"clockHz\":0,\"metadata\":[],\"metadataSets\":[],\"sampleCount\":0,\"steps\":[],\"strings\":[],"
            "\"tileCount\":0,\"tiles\":[]}");
}

// The profile of DataObjectInternsInFirstUseOrder.
CycleProfile interning_profile() {
  CycleProfile p;
  p.clock_hz = 1'330'000'000;
  Step matmul{.phase = 2, .epoch = 1, .kind = 1, .operation = "mm", .kernel = "MatMul", .metadata = {{"layer", "0"}, {"part", "a"}}};
  Step reordered = matmul;
  reordered.metadata = {{"part", "a"}, {"layer", "0"}};
  Step sync{.phase = 3, .kind = 2, .operation = "sync"};
  Step other_value = sync;
  other_value.step_value = 99;
  p.tiles = {
      {7, {Sample{1000, 1400, matmul}, Sample{1500, 1600, sync}}},
      {3, {Sample{10, 410, matmul}, Sample{410, 420, reordered}, Sample{420, 425, other_value}}},
      {9, {}},
  };
  return p;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string decode_base64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto at = alphabet.find(c);
    EXPECT_NE(at, std::string::npos) << "not base64: " << c;
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

TEST_F(Render, BinaryTablesUseDifferencesAndLeb128) {
  // The tables refer to the report's texts, so the report outlives them.
  const auto report = read(interning_profile());
  const auto tables = ipu::profile::build_report_tables(report);
  EXPECT_EQ(ipu::profile::report_data_binary(tables),
            bytes({8, 5, 1, 4, 1, 2, 6, 4, 0}) + "layer0partammMatMulsync" +
                bytes({8, 0, 1, 2, 3, 2, 3, 0, 1,                         // metadata
                       3, 0, 2, 4, 0, 4, 2,                               // sets
                       3, 2, 1, 4, 5, 0, 1, 3, 0, 6, 7, 1, 2, 2, 1, 4, 5, 2, 1,  // steps
                       3,                                                 // tiles
                       7, 2, 0, 0, 0x90, 0x03, 2, 200, 0x01, 100,
                       3, 3, 0, 0, 0x90, 0x03, 4, 0, 10, 1, 0, 5,
                       9, 0}));

  // A wrapped duration, an overlap (negative gap) and a step number going
  // back.
  CycleProfile p;
  Step a{.operation = "a"}, b{.operation = "b"};
  p.tiles = {{0, {Sample{5, 4, a}, Sample{5, 105, b}, Sample{55, 60, a}}}};
  EXPECT_EQ(ipu::profile::report_data_binary(ipu::profile::build_report_tables(read(p))),
            bytes({3, 1, 0, 1}) + "ab" +
                bytes({0,                                    // metadata
                       1, 0, 0,                              // sets
                       2, 0, 0, 0, 1, 0, 1, 0, 0, 2, 1, 0, 1,  // steps
                       1, 0, 3,                              // one tile of three samples
                       0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f,   // offset 0, duration 2^32-1
                       2, 0xfd, 0xff, 0xff, 0xff, 0x1f, 100, // offset 0 after an end at 2^32-1
                       1, 99, 5}));                          // offset 50 after an end at 100
}

TEST_F(Render, PageCarriesTheDataAsBase64Elements) {
  const auto report = read(interning_profile());
  const std::string expected = ipu::profile::report_data_binary(ipu::profile::build_report_tables(report));
  const auto tmpl = ipu::profile::report_template();
  auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(tmpl, "__PROFILE_JSON__"), 1u);
  EXPECT_EQ(count(tmpl, "<!--profile-data-->"), 1u);
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4}}) {  // one element; elements of 3 bytes
    ipu::profile::RenderLimits limits;
    limits.chunk_bytes = chunk;
    auto page = ipu::profile::render_profile_html(report, limits);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(count(*page, "__PROFILE_JSON__"), 0u);
    // The elements, in order, hold one zlib stream of the tables.
    const std::string_view open = "<script type=\"application/octet-stream\" class=\"profile-data\">";
    std::string packed;
    std::size_t chunks = 0;
    for (auto at = page->find(open); at != std::string::npos; at = page->find(open, at + 1), ++chunks) {
      const auto from = at + open.size();
      const std::string part = decode_base64(std::string_view(*page).substr(from, page->find("</script>", from) - from));
      EXPECT_LE(part.size(), std::max<std::size_t>(3, chunk / 3 * 3));
      packed += part;
    }
    EXPECT_EQ(chunks == 1, chunk > packed.size());
    EXPECT_EQ(count(*page, "</script>"), count(tmpl, "</script>") + chunks);
    EXPECT_NE(page->find("const DATA = {\"clockHz\":1330000000,\"dataBytes\":" + std::to_string(expected.size()) +
                         ",\"dataChunks\":" + std::to_string(chunks) + ",\"dataEncoding\":\"deflate\",\"packedBytes\":" +
                         std::to_string(packed.size()) + ",\"sampleCount\":5,\"tileCount\":3};"),
              std::string::npos);
    std::string inflated(expected.size(), '\0');
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                         packed.size()),
              Z_OK);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(inflated, expected);
    EXPECT_NE(page->find("<title>IPU Profile</title>"), std::string::npos);
    for (const char* external : {"src=\"http", "href=\"http", "@import", "url(", "<link"}) {
      EXPECT_EQ(page->find(external), std::string::npos) << external;
    }
  }
  // Texts travel as bytes: nothing in them can end the script.
  CycleProfile hostile;
  hostile.tiles = {{0, {Sample{0, 10, Step{.operation = "</script><script>alert(1)</script> & more", .metadata = {{"a<b", "c>d"}}}}}}};
  auto page = ipu::profile::render_profile_html(read(hostile));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->find("alert"), std::string::npos);
  EXPECT_EQ(count(*page, "</script>"), count(tmpl, "</script>") + 1);
}

TEST_F(Render, OversizedReportsFailBeforeAnythingIsBuilt) {
  const auto report = read(interning_profile());
  ipu::profile::RenderLimits few;
  few.max_samples = 4;
  auto samples = ipu::profile::render_profile_html(report, few);
  ASSERT_FALSE(samples.has_value());
  EXPECT_EQ(samples.error().message(), "cannot serialize the profile data: the profile has 5 samples; a report holds at most 4");
  ipu::profile::RenderLimits small;
  small.max_browser_bytes = 1000;
  auto memory = ipu::profile::render_profile_html(report, small);
  ASSERT_FALSE(memory.has_value());
  const std::string message = memory.error().message();
  EXPECT_TRUE(message.starts_with("cannot serialize the profile data: the report would need about ")) << message;
  EXPECT_TRUE(message.ends_with(
      " MiB of browser memory (5 samples, 3 distinct steps, 8 distinct texts); a report may use at most 1 MiB"))
      << message;
}

TEST_F(Render, CommandWritesThePageAndItsSummary) {
  CycleProfile p;
  p.tiles = {{1, {Sample{0, 1, Step{.operation = "a"}}}}, {2, {}}, {3, {}}};
  auto input = (dir_ / "in.bin").string();
  profile::write(input, profile::encode(p));
  auto output = (dir_ / "report.html").string();
  auto r = run_cli({"profile-render", input, "-o", output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), std::vector<std::string>{"profile=" + input + " tiles=3 output=" + output});
  std::ifstream in(output);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), *ipu::profile::render_profile_html(read(p)));

  auto unwritable = run_cli({"profile-render", input, "--output", (dir_ / "missing" / "r.html").string()});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(result_lines(unwritable.out), std::vector<std::string>{});

  CycleProfile bad;
  bad.version = 7;
  profile::write(input, profile::encode(bad));
  auto unreadable = run_cli({"profile-render", input, "-o", output});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: invalid package: unsupported profile schema version 7\n");
  EXPECT_EQ(result_lines(unreadable.out), std::vector<std::string>{});
}

}  // namespace
}  // namespace ipu::test
