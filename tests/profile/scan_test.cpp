// Reading cycle profiles in one pass: the aggregating readers agree with the
// readers that keep every sample, whatever the tiles share.

#include <gtest/gtest.h>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "cycle_profile.capnp.h"
#include "ipu/profile/inspect.hpp"
#include "ipu/profile/profile.hpp"
#include "ipu/profile/query.hpp"
#include "profile_writer.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace ipu::test {
namespace {

using profile::CycleProfile;
using profile::Sample;
using profile::Step;
using profile::Tile;

// Tiles that mostly repeat one program, with the differences that defeat a
// reader which trusts the previous tile: another kernel or value at the same
// place, more or fewer metadata entries, longer and shorter tiles, an empty
// tile, and labels that collide with the placeholder group names.
CycleProfile mixed_profile() {
  auto program = [](std::uint32_t tile) {
    const std::string layer = std::to_string(tile % 3);
    std::vector<Sample> s = {
        {100, 300, Step{.phase = 1, .kind = 1, .operation = "enc/qk", .kernel = "MatMul", .metadata = {{"layer", layer}}}},
        {300, 340, Step{.phase = 1, .kind = 0, .operation = "enc/qk", .metadata = {{"layer", layer}, {"bytes", "64"}}}},
        {340, 352, Step{.phase = 2, .kind = 2, .operation = "sync"}},
        {352, 500, Step{.phase = 3, .epoch = 1, .kind = 1, .operation = "enc/softmax", .kernel = "(no kernel)",
                        .metadata = {{"layer", "(missing)"}}}},
        {500, 510, Step{.phase = 3, .epoch = 1, .kind = 3, .operation = "idle"}},
    };
    for (auto& x : s) {
      x.start += tile * 7;
      x.end += tile * 7 + tile % 4;
    }
    return s;
  };
  CycleProfile p;
  p.clock_hz = 1'600'000'000;
  for (std::uint32_t t = 0; t < 6; ++t) p.tiles.push_back(Tile{t + 10, program(t)});
  p.tiles[2].samples[0].step.kernel = "MatMulWide";
  p.tiles[2].samples[0].step.metadata.push_back({"part", "q"});
  p.tiles[3].samples[1].step.metadata.clear();
  p.tiles[3].samples.push_back({510, 900, Step{.phase = 4, .kind = 1, .operation = "enc/out", .kernel = "MatMul"}});
  p.tiles[4].samples.clear();
  p.tiles[5].samples.resize(2);
  p.tiles[5].samples[1].step.metadata[1].second = "128";
  return p;
}

// A copy of `bytes` in which the steps of the samples of `tile` listed in
// `sharing` refer to the step stored for the tile's first sample.
std::vector<std::uint8_t> share_first_step(std::vector<std::uint8_t> bytes, unsigned tile,
                                           const std::vector<unsigned>& sharing) {
  std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.data(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader message(kj::ArrayPtr<const capnp::word>(words.data(), words.size()));
  auto samples = message.getRoot<ipu::profile::schema::Profile>().getTiles()[tile].getSamples();
  auto data_of = [](auto reader) { return capnp::AnyStruct::Reader(reader).getDataSection().begin(); };
  const auto* base = reinterpret_cast<const kj::byte*>(words.data());
  const auto target = (data_of(samples[0].getStep()) - base) / 8;
  for (unsigned i : sharing) {
    // A sample is one data word followed by its step pointer.
    const auto pointer = (data_of(samples[i]) - base) / 8 + 1;
    const auto offset = static_cast<std::int32_t>(target - (pointer + 1));
    std::uint32_t low;
    std::memcpy(&low, bytes.data() + pointer * 8, 4);
    low = static_cast<std::uint32_t>(offset) << 2 | (low & 3);
    std::memcpy(bytes.data() + pointer * 8, &low, 4);
  }
  return bytes;
}

class ProfileScan : public ::testing::Test {
 protected:
  int open(const std::vector<std::uint8_t>& bytes) {
    auto path = dir_ / ("p" + std::to_string(files_++) + ".bin");
    profile::write(path, bytes);
    return ::open(path.c_str(), O_RDONLY);
  }
  TempDir dir_;
  int files_ = 0;
};

// The reader that decodes the words itself, alone or with a second thread
// reading ahead, and the library's accessors see the same samples, texts
// and failures: on written files (one segment, or many with far pointers),
// on every one-byte change of such a file, and where shared steps make a
// file reach the traversal limit (all stop at the same read).
TEST(ProfileReaders, FastReaderAgreesWithTheLibrary) {
  auto agree = [](const std::vector<std::uint8_t>& bytes, const std::string& what) {
    const std::string library = profile::scan_transcript(bytes, ipu::profile::ScanReader::Library);
    EXPECT_EQ(profile::scan_transcript(bytes, ipu::profile::ScanReader::Fast), library) << what;
    EXPECT_EQ(profile::scan_transcript(bytes, ipu::profile::ScanReader::TwoThreads), library) << what;
    return library;
  };
  CycleProfile p = mixed_profile();
  for (unsigned segment_words : {0u, 8u, 16u, 64u}) {
    const auto bytes = profile::encode(p, segment_words);
    const std::string whole = agree(bytes, "segments of " + std::to_string(segment_words));
    EXPECT_TRUE(whole.find("\ntiles 6 samples 23 ") != std::string::npos) << whole;
    agree(share_first_step(bytes, 0, {1, 2, 3}), "shared steps");
  }
  // Every byte of a small file with far pointers, spoilt in a few ways.
  CycleProfile small;
  small.tiles = {Tile{3, {{0, 9, Step{.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"n", "v"}}}},
                          {9, 12, Step{.kind = 2, .operation = "sync"}}}},
                 Tile{4, {{1, 8, Step{.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"n", "w"}}}}}}};
  for (unsigned segment_words : {0u, 8u}) {
    const auto bytes = profile::encode(small, segment_words);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      for (std::uint8_t value : {std::uint8_t(bytes[i] ^ 1), std::uint8_t(bytes[i] ^ 0x80), std::uint8_t(0xFF),
                                 std::uint8_t(0), std::uint8_t(bytes[i] + 8)}) {
        auto spoilt = bytes;
        spoilt[i] = value;
        agree(spoilt, "byte " + std::to_string(i) + " = " + std::to_string(value));
      }
    }
  }
  // One tile whose samples all refer to the first sample's step, which has
  // long texts: each read of it is charged again until the traversal limit
  // stops the scan. The padding moves where the limit falls, word by word.
  bool limited = false;
  for (unsigned pad = 0; pad < 48; ++pad) {
    CycleProfile shared;
    const Step step{.phase = 1, .operation = std::string(600, 'o'), .kernel = "k",
                    .metadata = {{"pad", std::string(pad * 8, 'p')}}};
    // Four tiles, so that the limit falls in a tile another thread may have
    // read ahead.
    for (unsigned t = 0; t < 4; ++t) {
      shared.tiles.push_back(Tile{t, std::vector<Sample>(50, Sample{0, 1, Step{}})});
      shared.tiles[t].samples[0].step = step;
    }
    std::vector<unsigned> sharing(49);
    for (unsigned i = 0; i < sharing.size(); ++i) sharing[i] = i + 1;
    auto bytes = profile::encode(shared, 1 << 16);
    for (unsigned t = 0; t < 4; ++t) bytes = share_first_step(bytes, t, sharing);
    const std::string out = agree(bytes, "pad " + std::to_string(pad));
    limited = limited || out.find("traversal limit") != std::string::npos;
  }
  EXPECT_TRUE(limited);
}

TEST_F(ProfileScan, OnePassQueriesAgreeWithQueriesOverKeptSamples) {
  using ipu::profile::GroupBy;
  using ipu::profile::Query;
  using ipu::profile::SortBy;
  using ipu::profile::StepKind;
  const auto bytes = profile::encode(mixed_profile());
  auto q = [](auto&& change) {
    Query query;
    query.samples = 3;
    change(query);
    return query;
  };
  const std::vector<Query> queries = {
      q([](Query&) {}),
      q([](Query& x) { x.group_by = GroupBy::Operation; }),
      q([](Query& x) { x.group_by = GroupBy::Kind; x.sort_by = SortBy::Name; }),
      q([](Query& x) { x.group_by = GroupBy::Phase; x.samples = 0; }),
      q([](Query& x) { x.group_by = GroupBy::Tile; x.limit = 2; }),
      q([](Query& x) { x.group_by = GroupBy::Metadata; x.metadata_key = "layer"; }),
      q([](Query& x) { x.group_by = GroupBy::Metadata; x.metadata_key = "bytes"; x.sort_by = SortBy::Samples; }),
      q([](Query& x) { x.metadata = {{"layer", "1"}}; x.group_by = GroupBy::Tile; }),
      q([](Query& x) { x.metadata = {{"layer", std::nullopt}, {"bytes", "64"}}; }),
      q([](Query& x) { x.kernel = "MatMul"; x.group_by = GroupBy::Tile; }),
      q([](Query& x) { x.operation_contains = "enc/"; x.kind = StepKind::Compute; }),
      q([](Query& x) { x.at = 10; x.group_by = GroupBy::Phase; }),
      q([](Query& x) { x.tiles = {11, 13}; x.phases = {1, 4}; x.group_by = GroupBy::Operation; }),
  };
  auto report = ipu::profile::ProfileReport::read(open(bytes));
  ASSERT_TRUE(report.has_value()) << report.error().message();
  for (std::size_t i = 0; i < queries.size(); ++i) {
    auto scanned = ipu::profile::query_file(open(bytes), queries[i]);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    EXPECT_EQ(ipu::profile::to_json(*scanned), ipu::profile::to_json(ipu::profile::query(*report, queries[i])))
        << "query " << i;
  }
  auto summary = ipu::profile::summarize_operations_file(open(bytes));
  ASSERT_TRUE(summary.has_value());
  const auto kept = ipu::profile::summarize_operations(*report);
  ASSERT_EQ(summary->size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ((*summary)[i].operation, kept[i].operation);
    EXPECT_EQ((*summary)[i].cycles, kept[i].cycles);
    EXPECT_EQ((*summary)[i].phases, kept[i].phases);
    EXPECT_EQ((*summary)[i].maximum_phase_cycles, kept[i].maximum_phase_cycles);
  }
}

TEST_F(ProfileScan, KeptSamplesReadAsWritten) {
  const auto p = mixed_profile();
  auto report = ipu::profile::ProfileReport::read(open(profile::encode(p)));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->tiles.size(), p.tiles.size());
  for (std::size_t t = 0; t < p.tiles.size(); ++t) {
    const auto& want = p.tiles[t];
    const auto& got = report->tiles[t];
    EXPECT_EQ(got.physical_tile, want.physical_tile);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    for (std::size_t i = 0; i < want.samples.size(); ++i) {
      const auto& w = want.samples[i];
      const auto& g = got.samples[i];
      EXPECT_EQ(g.start, w.start);
      EXPECT_EQ(g.end, w.end);
      EXPECT_EQ(g.phase(), w.step.phase);
      EXPECT_EQ(g.epoch(), w.step.epoch);
      EXPECT_EQ(static_cast<int>(g.kind()), w.step.kind);
      EXPECT_EQ(g.operation(), w.step.operation);
      EXPECT_EQ(g.kernel(), w.step.kernel);
      ASSERT_EQ(g.metadata().size(), w.step.metadata.size()) << t << "/" << i;
      for (std::size_t m = 0; m < w.step.metadata.size(); ++m) {
        EXPECT_EQ(g.metadata()[m].name, w.step.metadata[m].first);
        EXPECT_EQ(g.metadata()[m].value, w.step.metadata[m].second);
      }
    }
  }
  // Equal steps on different tiles are stored once.
  EXPECT_EQ(report->tiles[0].samples[2].step, report->tiles[1].samples[2].step);
  EXPECT_NE(report->tiles[0].samples[0].step, report->tiles[1].samples[0].step);  // layer differs
}

TEST_F(ProfileScan, StepsSharedInTheFileReadLikeCopies) {
  // Tile 0's later samples refer to the step of its first sample; the copy
  // written out in full gives the same answers.
  CycleProfile copies;
  const Step step{.phase = 5, .kind = 1, .operation = "shared", .kernel = "K", .metadata = {{"layer", "2"}}};
  copies.tiles = {Tile{0, {{0, 10, step}, {10, 30, Step{.operation = "other"}}, {30, 60, Step{.operation = "x"}}}},
                  Tile{1, {{0, 5, step}, {5, 9, step}, {9, 10, step}}}};
  auto written = copies;
  written.tiles[0].samples[1].step = step;
  written.tiles[0].samples[2].step = step;
  const auto shared = share_first_step(profile::encode(copies), 0, {1, 2});
  const auto plain = profile::encode(written);

  for (auto group : {ipu::profile::GroupBy::Kernel, ipu::profile::GroupBy::Metadata}) {
    ipu::profile::Query query;
    query.group_by = group;
    query.metadata_key = "layer";
    query.samples = 4;
    auto a = ipu::profile::query_file(open(shared), query);
    auto b = ipu::profile::query_file(open(plain), query);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(ipu::profile::to_json(*a), ipu::profile::to_json(*b));
  }
  auto report = ipu::profile::ProfileReport::read(open(shared));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->tiles[0].samples[2].operation(), "shared");
  EXPECT_EQ(report->tiles[0].samples[2].duration(), 30u);
  EXPECT_EQ(report->tiles[0].samples[1].step, report->tiles[1].samples[2].step);
}

TEST_F(ProfileScan, EveryCommandReportsTheFirstBadTextInFileOrder) {
  // The second tile repeats the first one's program but for one text, which
  // is not UTF-8: a reader that trusts the previous tile would miss it.
  auto two_tiles = [](auto&& spoil) {
    CycleProfile p;
    const Step step{.phase = 1, .operation = "op", .kernel = "kern", .metadata = {{"name", "value"}}};
    p.tiles = {Tile{0, {{0, 5, step}, {5, 7, step}}}, Tile{1, {{0, 5, step}, {5, 7, step}}}};
    spoil(p.tiles[1].samples[1].step);
    return profile::encode(p);
  };
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string detail;
  };
  const Case cases[] = {
      {two_tiles([](Step& s) { s.operation = "o\xff"; }), "invalid utf-8 sequence of 1 bytes from index 1"},
      {two_tiles([](Step& s) { s.kernel = "kern\xc3"; }), "incomplete utf-8 byte sequence from index 4"},
      {two_tiles([](Step& s) { s.metadata[0].first = "\xe2\x28"; }), "invalid utf-8 sequence of 1 bytes from index 0"},
      {two_tiles([](Step& s) { s.metadata[0].second = "valu\xe9"; }), "incomplete utf-8 byte sequence from index 4"},
      // Operation before kernel before metadata within one step.
      {two_tiles([](Step& s) {
         s.metadata[0].second = "\xff";
         s.kernel = "k\xff";
       }),
       "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    auto path = (dir_ / "bad.bin").string();
    profile::write(path, c.bytes);
    const std::string err = "Error: invalid UTF-8 text: " + c.detail + "\n\nCaused by:\n    " + c.detail + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"profile-inspect", path}, {"profile-query", path, "--samples", "1"},
          {"profile-render", path, "-o", (dir_ / "page.html").string()}}) {
      auto r = run_cli(args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << c.detail;
      EXPECT_EQ(r.err, err) << args[0];
      EXPECT_EQ(result_lines(r.out), std::vector<std::string>{}) << args[0];
    }
  }
}

}  // namespace
}  // namespace ipu::test
