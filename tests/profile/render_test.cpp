// The data object of the HTML report and the profile-render command.

#include <gtest/gtest.h>

#include <fcntl.h>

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

TEST_F(Render, PageEmbedsTheDataSafely) {
  CycleProfile p;
  p.tiles = {{0, {Sample{0, 10, Step{.operation = "</script><script>alert(1)</script> & more", .metadata = {{"a<b", "c>d"}}}}}}};
  auto page = ipu::profile::render_profile_html(read(p));
  ASSERT_TRUE(page.has_value());
  const auto tmpl = ipu::profile::report_template();
  auto count = [](std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(tmpl, "__PROFILE_JSON__"), 1u);
  EXPECT_EQ(count(*page, "__PROFILE_JSON__"), 0u);
  EXPECT_EQ(count(*page, "</script>"), count(tmpl, "</script>"));
  EXPECT_NE(page->find("\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e \\u0026 more\""),
            std::string::npos);
  EXPECT_NE(page->find("\"a\\u003cb\",\"c\\u003ed\""), std::string::npos);
  EXPECT_NE(page->find("<title>IPU Profile</title>"), std::string::npos);
  // Self-contained: nothing is loaded from elsewhere.
  for (const char* external : {"src=\"http", "href=\"http", "@import", "url(", "<link"}) {
    EXPECT_EQ(page->find(external), std::string::npos) << external;
  }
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
