// The data object of the HTML report and the profile-render command.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <zlib.h>

#include <array>
#include <fstream>
#include <map>
#include <tuple>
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
  // Writes p to p.bin in the temp directory, replacing any earlier one, and reads it back through
  // ProfileReport::read on a raw descriptor. The expectation flags a read that fails.
  ipu::profile::ProfileReport read(const CycleProfile& p) {
    auto path = dir_ / "p.bin";
    profile::write(path, profile::encode(p));
    int fd = ::open(path.c_str(), O_RDONLY);
    auto report = ipu::profile::ProfileReport::read(fd);
    EXPECT_TRUE(report.has_value());
    return *report;
  }
  // The report's data object as one JSON text.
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
  // Tile 7 starts at 1000 and tile 3 at 10, so offsets count from those starts; tile 9 has no
  // samples.
  p.tiles = {
      {7, {Sample{1000, 1400, matmul}, Sample{1500, 1600, sync}}},
      {3, {Sample{10, 410, matmul}, Sample{410, 420, reordered}, Sample{420, 425, other_value}}},
      {9, {}},
  };
  // Texts get numbers on first use, per sample: metadata names and values pair by pair, then
  // operation, then kernel. A set is a start and a pair count into the flat metadata list; the
  // reordered pairs make a third set [4,2] since order counts, and the empty set is [4,0]. A step
  // is phase, epoch, operation, kernel, set, kind, and other_value reuses step 1. A sample is
  // step, offset, duration.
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
  // With no metadata, the operation is text 0 and the empty kernel text 1. The empty set [0,0]
  // exists because a sample uses it. The clock left unset reads back as 1000000000.
  EXPECT_EQ(data(p),
            "{\"clockHz\":1000000000,\"metadata\":[],\"metadataSets\":[[0,0]],\"sampleCount\":1,"
            "\"steps\":[[0,0,0,1,0,0]],\"strings\":[\"exchange \\\"x\\\"\\n\",\"\"],\"tileCount\":1,"
            "\"tiles\":[{\"physicalTile\":0,\"samples\":[[0,0,4294967295]]}]}");
  // A default report has clock 0 and no tables at all, not even an empty metadata set.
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

// Each int becomes one byte, so values 128-255 can be written as plain numbers.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Decodes standard base64: each character adds 6 bits, and whenever 8 or more are pending the top
// 8 of them become a byte. The first '=' ends the input. Four characters give 24 bits, so three
// bytes.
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
  // Table references cost 0 for the next new entry, 2n+1 for entry n.
  const auto report = read(interning_profile());
  const auto tables = ipu::profile::build_report_tables(report);
  // Before the raw text come the text count and, per text, its shared-prefix and suffix lengths;
  // the suffixes then follow as one run. An offset or duration of 400 passes 127 and so takes two
  // LEB128 bytes.
  EXPECT_EQ(ipu::profile::report_data_binary(tables),
            bytes({8, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 4, 1, 2, 6, 4, 0}) + "layer0partammMatMulsync" +
                bytes({8, 0, 0, 0, 0, 5, 7, 1, 3,                          // metadata
                       3, 0, 2, 0, 0, 0, 2,                                // sets
                       3, 4, 2, 8, 10, 0, 1, 2, 1, 2, 2, 0, 2, 1, 2, 9, 11, 0, 1,  // steps
                       3,                                                  // tiles
                       7, 2, 0, 0, 0x90, 0x03, 2, 200, 0x01, 100,
                       3, 3, 0, 0, 0x90, 0x03, 4, 0, 10, 1, 0, 5,
                       9, 0}));

  // A wrapped duration, an overlap (negative gap) and a step number going
  // back.
  CycleProfile p;
  Step a{.operation = "a"}, b{.operation = "b"};
  p.tiles = {{0, {Sample{5, 4, a}, Sample{5, 105, b}, Sample{55, 60, a}}}};
  // LEB128 spends as many 7-bit groups as a value needs, so a 2^32-1 duration takes five bytes.
  EXPECT_EQ(ipu::profile::report_data_binary(ipu::profile::build_report_tables(read(p))),
            bytes({3, 0, 0, 0, 1, 0, 1}) + "ab" +
                bytes({0,                                    // metadata
                       1, 0, 0,                              // sets
                       2, 0, 0, 0, 2, 0, 1, 0, 0, 2, 3, 1, 1,  // steps
                       1, 0, 3,                              // one tile of three samples
                       0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f,   // offset 0, duration 2^32-1
                       2, 0xfd, 0xff, 0xff, 0xff, 0x1f, 100, // offset 0 after an end at 2^32-1
                       1, 99, 5}));                          // offset 50 after an end at 100

  // Texts are front-coded by bytes, also inside a UTF-8 character.
  ipu::profile::ReportTables texts;
  // call.11 shares 6 bytes with call.10 and adds 1, and call.2 shares 5. The second ma text shares
  // three bytes with the first, ending inside its accented letter, and adds one byte. m shares 1
  // and adds nothing, so the suffixes run together as the literal below.
  for (std::string_view t : {"call.10", "call.11", "call.2", "ma\xc3\xa9", "ma\xc3\xa8", "m"}) {
    texts.strings.intern_string(t);
  }
  // With no samples, the four table counts are all zero.
  EXPECT_EQ(ipu::profile::report_data_binary(texts),
            bytes({6, 0, 6, 5, 0, 3, 1, 7, 1, 1, 4, 1, 0}) + "call.1012ma\xc3\xa9\xa8" + bytes({0, 0, 0, 0}));
}

// The tables by the rule, the plain way: per sample in file order, its
// texts (names and values pair by pair, operation, kernel), its metadata set
// and its step key get numbers on first use.
ipu::profile::ReportTables tables_by_rule(const CycleProfile& p) {
  ipu::profile::ReportTables t;
  // Sets are keyed by the flattened name/value list, so the same pairs in another order make a new
  // set.
  std::map<std::vector<std::uint32_t>, std::uint32_t> sets;
  // The step key holds exactly the six fields the tables store. step_value is not among them, so
  // steps that differ only in it share a number.
  std::map<std::array<std::uint32_t, 6>, std::uint32_t> steps;
  for (const auto& tile : p.tiles) {
    auto& out = t.tiles.emplace_back();
    out.physical_tile = tile.physical_tile;
    for (const auto& s : tile.samples) {
      std::vector<std::uint32_t> pairs;
      for (const auto& [name, value] : s.step.metadata) {
        // Interning pair by pair, then operation, then kernel, fixes the text numbers that the
        // file reader must reproduce.
        pairs.push_back(t.strings.intern_string(name));
        pairs.push_back(t.strings.intern_string(value));
      }
      const std::uint32_t operation = t.strings.intern_string(s.step.operation);
      const std::uint32_t kernel = t.strings.intern_string(s.step.kernel);
      // try_emplace offers the next free number. It is taken only for a list not seen before, and
      // set->second is the number either way.
      auto [set, new_set] = sets.try_emplace(pairs, static_cast<std::uint32_t>(t.metadata_sets.size()));
      if (new_set) {
        // A set is its start in the flat metadata list plus its pair count, so an empty set starts
        // at the list's current end.
        t.metadata_sets.push_back({static_cast<std::uint32_t>(t.metadata.size()), static_cast<std::uint32_t>(pairs.size() / 2)});
        t.metadata.insert(t.metadata.end(), pairs.begin(), pairs.end());
      }
      const std::array<std::uint32_t, 6> key{s.step.phase, s.step.epoch, operation, kernel, set->second, s.step.kind};
      auto [step, new_step] = steps.try_emplace(key, static_cast<std::uint32_t>(t.steps.size()));
      if (new_step) t.steps.push_back(key);
      // Offsets count from the tile's first start. An end before its start wraps, as the 5-4
      // sample's duration of 4294967295 shows.
      out.samples.push_back({step->second, s.start - tile.samples.front().start, s.end - s.start});
    }
  }
  return t;
}

TEST_F(Render, TablesReadFromTheFileFollowTheNumberingRule) {
  // Tiles that mostly repeat the previous tile's steps, with values that
  // differ by tile, steps that come back in a later tile, texts shared
  // between a value and an operation, and tiles of different lengths.
  CycleProfile p;
  // Six tiles, numbered 100 down to 95.
  for (std::uint32_t t = 0; t < 6; ++t) {
    profile::Tile tile{.physical_tile = 100 - t};
    // Tile 3 is short with 7 samples; the others hold 40 + t.
    const std::uint32_t count = t == 3 ? 7 : 40 + t;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Phase changes every 2 samples and epoch every 20. Kind cycles through 0-3 and operations
      // through op0-op8, and every third sample has an empty kernel.
      Step step{.phase = i / 2, .epoch = i / 20, .kind = static_cast<std::uint16_t>(i % 4),
                .operation = "op" + std::to_string(i % 9), .kernel = i % 3 ? "k" : ""};
      if (i % 2 == 0) step.metadata.push_back({"layer", std::to_string(i / 10)});
      if (i % 5 == 0) step.metadata.push_back({"tile", std::to_string(t % 2)});
      // The alias values op0-op3 are also operation texts, so one text serves both roles.
      if (i % 7 == 0) step.metadata.push_back({"alias", "op" + std::to_string(i % 4)});
      // The long value depends on t % 3, so neighbouring tiles differ in it.
      if (i % 11 == 0) step.metadata.push_back({"long", std::string(20, static_cast<char>('a' + t % 3))});
      // Starts step by 10 and durations run 3-7, so samples on a tile never overlap.
      tile.samples.push_back({1000 * t + 10 * i, 1000 * t + 10 * i + 3 + i % 5, step});
    }
    p.tiles.push_back(tile);
  }
  auto path = dir_ / "p.bin";
  profile::write(path, profile::encode(p));
  // read_report_tables builds the tables straight from the descriptor, without going through a
  // ProfileReport.
  auto read = ipu::profile::read_report_tables(::open(path.c_str(), O_RDONLY));
  ASSERT_TRUE(read.has_value());
  const auto expected = tables_by_rule(p);
  EXPECT_EQ(read->strings.strings(), expected.strings.strings());
  EXPECT_EQ(read->metadata, expected.metadata);
  EXPECT_EQ(read->metadata_sets, expected.metadata_sets);
  EXPECT_EQ(read->steps, expected.steps);
  ASSERT_EQ(read->tiles.size(), expected.tiles.size());
  for (std::size_t t = 0; t < expected.tiles.size(); ++t) {
    EXPECT_EQ(read->tiles[t].physical_tile, expected.tiles[t].physical_tile);
    ASSERT_EQ(read->tiles[t].samples.size(), expected.tiles[t].samples.size());
    for (std::size_t i = 0; i < expected.tiles[t].samples.size(); ++i) {
      const auto& a = read->tiles[t].samples[i];
      const auto& b = expected.tiles[t].samples[i];
      EXPECT_EQ(std::tie(a.step, a.offset, a.duration), std::tie(b.step, b.offset, b.duration)) << t << " " << i;
    }
  }
  // Both routes must also serialize to the same bytes.
  EXPECT_EQ(ipu::profile::report_data_binary(*read),
            ipu::profile::report_data_binary(ipu::profile::build_report_tables(this->read(p))));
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
  // The template has exactly one header placeholder and one data marker to replace.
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
      // The byte limit per element is the chunk size rounded down to whole 3-byte groups, and at
      // least 3: 3 for chunk 4 and 1,048,575 for 2^20.
      EXPECT_LE(part.size(), std::max<std::size_t>(3, chunk / 3 * 3));
      packed += part;
    }
    // A single element means the whole deflated stream fit within one chunk.
    EXPECT_EQ(chunks == 1, chunk > packed.size());
    // The data adds one closing tag per element and no more.
    EXPECT_EQ(count(*page, "</script>"), count(tmpl, "</script>") + chunks);
    // Beside the clock and counts, the header gives the binary size, the element count, the
    // deflate encoding and the deflated size.
    EXPECT_NE(page->find("const DATA = {\"clockHz\":1330000000,\"dataBytes\":" + std::to_string(expected.size()) +
                         ",\"dataChunks\":" + std::to_string(chunks) + ",\"dataEncoding\":\"deflate\",\"packedBytes\":" +
                         std::to_string(packed.size()) + ",\"sampleCount\":5,\"tileCount\":3};"),
              std::string::npos);
    // uncompress needs an output buffer of known size, so the expected length is used and then
    // checked.
    std::string inflated(expected.size(), '\0');
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                         packed.size()),
              Z_OK);
    EXPECT_EQ(size, expected.size());
    EXPECT_EQ(inflated, expected);
    EXPECT_NE(page->find("<title>IPU Profile</title>"), std::string::npos);
    // No part of the page loads anything from elsewhere.
    for (const char* external : {"src=\"http", "href=\"http", "@import", "url(", "<link"}) {
      EXPECT_EQ(page->find(external), std::string::npos) << external;
    }
  }
  // Texts travel as bytes: nothing in them can end the script.
  CycleProfile hostile;
  hostile.tiles = {{0, {Sample{0, 10, Step{.operation = "</script><script>alert(1)</script> & more", .metadata = {{"a<b", "c>d"}}}}}}};
  auto page = ipu::profile::render_profile_html(read(hostile));
  ASSERT_TRUE(page.has_value());
  // The hostile text never appears in clear, since texts reach the page only deflated and
  // base64-coded.
  EXPECT_EQ(page->find("alert"), std::string::npos);
  // The small hostile report fits in one element, which adds the only extra closing tag.
  EXPECT_EQ(count(*page, "</script>"), count(tmpl, "</script>") + 1);
}

TEST_F(Render, OversizedReportsFailBeforeAnythingIsBuilt) {
  const auto report = read(interning_profile());
  ipu::profile::RenderLimits few;
  // The interned profile has 5 samples, one over this limit.
  few.max_samples = 4;
  auto samples = ipu::profile::render_profile_html(report, few);
  ASSERT_FALSE(samples.has_value());
  EXPECT_EQ(samples.error().message(), "cannot serialize the profile data: the profile has 5 samples; a report holds at most 4");
  ipu::profile::RenderLimits small;
  // 1000 bytes of browser memory is below the estimate for this report.
  small.max_browser_bytes = 1000;
  auto memory = ipu::profile::render_profile_html(report, small);
  ASSERT_FALSE(memory.has_value());
  const std::string message = memory.error().message();
  EXPECT_TRUE(message.starts_with("cannot serialize the profile data: the report would need about ")) << message;
  // The counts in the message match the tables: 5 samples, 3 steps and 8 texts.
  EXPECT_TRUE(message.ends_with(
      " MiB of browser memory (5 samples, 3 distinct steps, 8 distinct texts); a report may use at most 1 MiB"))
      << message;
}

TEST_F(Render, CommandWritesThePageAndItsSummary) {
  CycleProfile p;
  // Tiles 2 and 3 are empty but still count in the summary's tiles=3.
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
  // The file holds exactly the page that render_profile_html builds.
  EXPECT_EQ(written.str(), *ipu::profile::render_profile_html(read(p)));

  // --output is the long form of -o; the missing directory makes the write fail.
  auto unwritable = run_cli({"profile-render", input, "--output", (dir_ / "missing" / "r.html").string()});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
  // A failed command prints no summary.
  EXPECT_EQ(result_lines(unwritable.out), std::vector<std::string>{});

  CycleProfile bad;
  // The reader rejects schema version 7.
  bad.version = 7;
  profile::write(input, profile::encode(bad));
  auto unreadable = run_cli({"profile-render", input, "-o", output});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "Error: invalid package: unsupported profile schema version 7\n");
  EXPECT_EQ(result_lines(unreadable.out), std::vector<std::string>{});
}

// Three bytes make 24 bits, written as four 6-bit characters. A last group of n bytes writes n + 1
// characters and '=' for the rest, so one byte becomes two characters and ==.
std::string encode_base64(std::string_view bytes) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? alphabet[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

// The page as a plain report writes it: the template, one element with the
// deflated tables at the data marker, the header in place of the placeholder.
std::string expected_plain_page(const ipu::profile::ProfileReport& report) {
  const auto tables = ipu::profile::build_report_tables(report);
  const std::string binary = ipu::profile::report_data_binary(tables);
  // compressBound gives a buffer large enough for any deflate output, and the size is trimmed
  // after.
  uLongf size = compressBound(binary.size());
  std::string packed(size, '\0');
  // The output uses deflate level 1. The page comparison below holds only if the page deflates the
  // same way.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(binary.data()),
                      binary.size(), 1),
            Z_OK);
  packed.resize(size);
  const std::string tmpl(ipu::profile::report_template());
  const auto marker = tmpl.find("<!--profile-data-->");
  const auto placeholder = tmpl.find("__PROFILE_JSON__");
  // 19 and 16 are the lengths of <!--profile-data--> and __PROFILE_JSON__. The marker is replaced
  // by the element and the placeholder by the header object.
  return tmpl.substr(0, marker) + "<script type=\"application/octet-stream\" class=\"profile-data\">" +
         encode_base64(packed) + "</script>\n" + tmpl.substr(marker + 19, placeholder - marker - 19) +
         "{\"clockHz\":" + std::to_string(tables.clock_hz) + ",\"dataBytes\":" + std::to_string(binary.size()) +
         ",\"dataChunks\":1,\"dataEncoding\":\"deflate\",\"packedBytes\":" + std::to_string(packed.size()) +
         ",\"sampleCount\":" + std::to_string(tables.sample_count) + ",\"tileCount\":" +
         std::to_string(tables.tiles.size()) + "}" + tmpl.substr(placeholder + 16);
}

TEST_F(Render, ComparisonViewIsAnAdditionToThePlainPage) {
  const auto report = read(interning_profile());
  CycleProfile base_profile;
  base_profile.clock_hz = 1'000'000'000;
  // The baseline also carries a hostile operation text.
  base_profile.tiles = {{3, {Sample{0, 50, Step{.operation = "</script><script>alert(1)</script>"}}}}};
  const auto baseline = read(base_profile);
  const std::string plain = expected_plain_page(report);
  auto page = ipu::profile::render_profile_html(report);
  ASSERT_TRUE(page.has_value());
  // Without a baseline, the page is exactly the hand-built one.
  EXPECT_EQ(*page, plain);

  const std::string figures = R"({"groups":[{"name":"</script><script>alert(2)</script> & co"}]})";
  auto compared = ipu::profile::render_comparison_html(report, baseline, figures);
  ASSERT_TRUE(compared.has_value()) << compared.error().message();
  // The plain page is kept whole around the inserted view: everything up to
  // and including its data elements, and everything after the data marker.
  const std::string tmpl(ipu::profile::report_template());
  const auto marker = tmpl.find("<!--profile-data-->");
  // The data elements' opening tags carry attributes, so the first "\n<script>" after the marker
  // ends them.
  const auto elements_end = plain.find("\n<script>", marker);
  EXPECT_TRUE(compared->starts_with(plain.substr(0, elements_end)));
  EXPECT_TRUE(compared->ends_with(plain.substr(elements_end)));
  // The view is exactly the extra length of the comparison page.
  const std::string view = compared->substr(elements_end, compared->size() - plain.size());
  EXPECT_EQ(view.find("__COMPARE_JSON__"), std::string::npos);
  EXPECT_EQ(view.find("<!--baseline-data-->"), std::string::npos);
  // Nothing in the texts ends a script: the view's own script and the
  // baseline's one element are all that close.
  std::size_t closes = 0;
  for (auto at = view.find("</script>"); at != std::string::npos; at = view.find("</script>", at + 1)) ++closes;
  EXPECT_EQ(closes, 2u);
  EXPECT_NE(view.find(R"("comparison":{"groups":[{"name":"\u003c/script\u003e\u003cscript\u003ealert(2)\u003c/script\u003e \u0026 co"}]})"),
            std::string::npos);
  // The baseline travels as its own elements, holding its tables.
  const std::string_view open = "<script type=\"application/octet-stream\" class=\"profile-baseline-data\">";
  const auto at = view.find(open);
  ASSERT_NE(at, std::string::npos);
  // There is exactly one baseline element, since the baseline is small.
  EXPECT_EQ(view.find(open, at + 1), std::string::npos);
  const auto from = at + open.size();
  const std::string packed = decode_base64(std::string_view(view).substr(from, view.find("</script>", from) - from));
  const std::string expected = ipu::profile::report_data_binary(ipu::profile::build_report_tables(baseline));
  std::string inflated(expected.size(), '\0');
  uLongf size = inflated.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                       packed.size()),
            Z_OK);
  EXPECT_EQ(inflated, expected);
  // The baseline header keeps its own 1 GHz clock beside the current profile's 1.33 GHz.
  EXPECT_NE(view.find("\"baseline\":{\"clockHz\":1000000000,\"dataBytes\":" + std::to_string(expected.size())),
            std::string::npos);
  EXPECT_NE(view.find(",\"current\":{\"clockHz\":1330000000,"), std::string::npos);

  ipu::profile::RenderLimits few;
  few.max_samples = 4;
  // With the roles swapped, the 5-sample report is the baseline and the limit still rejects it, so
  // the limits cover both profiles.
  EXPECT_FALSE(ipu::profile::render_comparison_html(baseline, report, figures, few).has_value());
}

TEST_F(Render, CommandComparesWithABaseline) {
  CycleProfile p;
  p.tiles = {{1, {Sample{0, 300, Step{.operation = "a"}}, Sample{300, 400, Step{.operation = "b"}}}}};
  CycleProfile b;
  b.tiles = {{1, {Sample{0, 200, Step{.operation = "a"}}, Sample{200, 400, Step{.operation = "b"}}}}};
  const auto input = (dir_ / "in.bin").string(), base = (dir_ / "base.bin").string();
  profile::write(input, profile::encode(p));
  profile::write(base, profile::encode(b));
  const auto output = (dir_ / "report.html").string();
  // Operation a takes 300 cycles now against 200 in the baseline, and b takes 100 against 200.
  auto r = run_cli({"profile-render", input, "--baseline", base, "-o", output});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out), std::vector<std::string>{"profile=" + input + " tiles=1 output=" + output});
  std::ifstream in(output);
  std::stringstream written;
  written << in.rdbuf();
  const std::string page = written.str();
  EXPECT_NE(page.find("id=\"compare-section\""), std::string::npos);
  // The table's figures are the query comparison's, by operation.
  EXPECT_NE(page.find(R"("name": "a",)"), std::string::npos);
  // 300 - 200 for a and 100 - 200 for b.
  EXPECT_NE(page.find(R"("difference": 100,)"), std::string::npos);
  EXPECT_NE(page.find(R"("difference": -100,)"), std::string::npos);

  const auto missing = (dir_ / "missing.bin").string();
  const auto other = (dir_ / "other.html").string();
  auto no_base = run_cli({"profile-render", input, "--baseline", missing, "-o", other});
  EXPECT_EQ(no_base.status, 1);
  // A missing baseline fails before any output file is created.
  EXPECT_TRUE(no_base.err.starts_with("Error: cannot open the baseline profile\n")) << no_base.err;
  EXPECT_NE(no_base.err.find("No such file or directory (os error 2)"), std::string::npos) << no_base.err;
  EXPECT_EQ(result_lines(no_base.out), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(other));
  // --baseline with another format is rejected, again without creating output.
  auto trace = run_cli({"profile-render", input, "--baseline", base, "--format", "trace-event", "-o", other});
  EXPECT_EQ(trace.status, 1);
  EXPECT_EQ(trace.err, "Error: --baseline applies to the html format only\n");
  EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace ipu::test
