// The profile query engine and the profile-query command.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ipu/profile/query.hpp"
#include "profile_writer.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace ipu::profile {
namespace {

using Lines = std::vector<std::string>;

// Samples built in memory; their steps live as long as the test program.
CycleSample S(std::uint32_t start, std::uint32_t end, std::string_view kernel = "k", std::uint32_t phase = 0,
              StepKind kind = StepKind::Compute, std::string_view operation = "op",
              std::span<const ProfileMetadata> metadata = {}, std::uint32_t epoch = 0) {
  // A deque keeps each element at its address as more are appended, so the step pointer given to
  // an earlier sample stays valid; the static storage lets samples from every test point into it.
  static std::deque<ProfileStep> steps;
  ProfileStep& step = steps.emplace_back();
  step.kernel = kernel;
  step.phase = phase;
  step.epoch = epoch;
  step.kind = kind;
  step.operation = operation;
  step.metadata = metadata;
  return CycleSample{&step, start, end};
}

// The default clock of 1 MHz makes 1,000 cycles one millisecond, so 200 cycles read as 0.2 ms.
ProfileReport report(std::vector<TileProfile> tiles, std::uint64_t clock = 1'000'000) {
  ProfileReport r;
  r.tiles = std::move(tiles);
  r.clock_hz = clock;
  return r;
}

// Group names in the order the query returned them, so a test can check both sorting and which
// groups exist.
std::vector<std::string> names(const QueryReport& r) {
  std::vector<std::string> out;
  for (const auto& g : r.groups) out.push_back(g.name);
  return out;
}

TEST(Query, UnionOfIntervalsPerPhase) {
  // Intervals 0-100, 50-150 and 200-250 on three tiles: union 200, work 250.
  auto r = query(report({{1, {S(1000, 1100)}}, {2, {S(0, 0), S(50, 150)}}, {3, {S(7, 7), S(207, 257)}}}), {});
  ASSERT_EQ(r.groups.size(), 1u);
  const auto& g = r.groups[0];
  // Offsets count from each tile's first start: tile 1 gives 0-100, tile 2 gives 0-0 and 50-150,
  // tile 3 gives 0-0 and 200-250; the two zero-length samples still count.
  EXPECT_EQ(g.sample_count, 5u);
  EXPECT_EQ(g.tile_count, 3u);
  EXPECT_EQ(g.phase_count, 1u);
  EXPECT_EQ(g.phase_cycles, 200u);
  EXPECT_EQ(g.work_cycles, 250u);
  // Work over union: 250 / 200 = 1.25 tiles busy on average.
  EXPECT_DOUBLE_EQ(g.average_active_tiles, 1.25);
  // Work over sample count: 250 / 5 = 50, with the zero-length samples included.
  EXPECT_DOUBLE_EQ(g.mean_cycles, 50.0);
  EXPECT_DOUBLE_EQ(g.phase_ms, 0.2);
  EXPECT_EQ(g.first_offset, 0u);
  EXPECT_EQ(g.last_offset, 250u);

  // The input is unsorted. 0-10 and 10-20 touch and merge into 0-20, and 25-40 adds 15. The empty
  // 30-30 and the nested 26-27 add nothing, so the union is 20 + 15 = 35.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> touching = {{10, 20}, {0, 10}, {30, 30}, {25, 40}, {26, 27}};
  EXPECT_EQ(union_length(touching), 35u);
  // Long lists take the radix path; the union is the same.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> many;
  // 7919 shares no factor with 10000, so (i * 7919) % 10000 visits each k in 0..9999 once, in
  // scrambled order. Each interval 3k to 3k+2 is 2 long with a gap after it, so the union is 10000
  // * 2.
  for (std::uint64_t i = 0; i < 10000; ++i) many.emplace_back((i * 7919) % 10000 * 3, (i * 7919) % 10000 * 3 + 2);
  EXPECT_EQ(union_length(many), 20000u);
}

TEST(Query, PhasesAreUnitedSeparately) {
  // Tile 0's last sample differs from the one before it only by epoch 1, so the phases are 1/0,
  // 2/0 and 2/1.
  auto r = query(report({{0, {S(0, 100, "k", 1), S(100, 150, "k", 2), S(150, 160, "k", 2, StepKind::Compute, "op", {}, 1)}},
                         {1, {S(0, 100, "k", 1)}}}),
                 {});
  EXPECT_EQ(r.groups[0].phase_count, 3u);
  // Per-phase unions: phase 1 on both tiles covers 0-100 once (100), phase 2/0 adds 50 and phase
  // 2/1 adds 10.
  EXPECT_EQ(r.groups[0].phase_cycles, 160u);
}

TEST(Query, AtLeavesNoEmptyGroupsOrPhases) {
  // The step of "b" in phase 3 is looked at but none of its samples is
  // active at 5; the group "c" has no active sample at all.
  auto r = query(report({{0, {S(0, 10, "b", 2), S(10, 20, "b", 3), S(20, 30, "c")}}, {1, {S(0, 3, "b", 3)}}}),
                 Query{.at = 5});
  // Only tile 0's phase 2 sample (0-10) covers offset 5; tile 1's 0-3 ends before it.
  ASSERT_EQ(names(r), Lines{"b"});
  EXPECT_EQ(r.groups[0].phase_count, 1u);
  EXPECT_EQ(r.groups[0].sample_count, 1u);
}

TEST(Query, PercentileRanks) {
  std::vector<CycleSample> samples;
  std::uint32_t t = 0;
  // Durations 10 to 100 in shuffled order, laid end to end on one tile so none overlap.
  for (std::uint32_t d : {70u, 10u, 100u, 40u, 20u, 90u, 30u, 60u, 50u, 80u}) {
    samples.push_back(S(t, t + d));
    t += d;
  }
  // Both expectations match the zero-based index floor((n - 1) * p) into the sorted durations: 4
  // for p50 and 8 for p95 of ten.
  auto g = query(report({{0, samples}}), {}).groups.at(0);
  EXPECT_EQ(g.p50_cycles, 50u);  // fifth smallest
  EXPECT_EQ(g.p95_cycles, 90u);  // ninth smallest
  EXPECT_EQ(g.maximum_cycles, 100u);
  // With one sample of 3 cycles, each percentile is that sample.
  auto one = query(report({{0, {S(5, 8)}}}), {}).groups.at(0);
  EXPECT_EQ(one.p50_cycles, 3u);
  EXPECT_EQ(one.p95_cycles, 3u);
}

TEST(Query, FiltersKeepTheUnfilteredFigures) {
  static const ProfileMetadata empty_value[] = {{"layer", ""}};
  static const ProfileMetadata layer1[] = {{"x", "1"}, {"layer", "1"}};
  // Tile 4 starts at 100, so its samples sit at offsets 0-50 (a) and 50-100 (b). Tile 9's sit at
  // 0-30 (no kernel) and 30-130 (b), which gives a span of 130.
  auto rep = report({{4, {S(100, 150, "a", 1, StepKind::Exchange), S(150, 200, "b", 2, StepKind::Compute, "matmul", layer1)}},
                     {9, {S(0, 30, "", 1, StepKind::Compute, "add", empty_value), S(30, 130, "b", 3, StepKind::Idle)}}});
  struct Case {
    std::string name;
    Query q;
    std::uint64_t matched;
  };
  // Builds a Query from its defaults with only the fields that f sets.
  auto with = [](auto f) {
    Query q;
    f(q);
    return q;
  };
  // The at cases show that a sample is active from its start up to but not including its end. At
  // 50, tile 4's 0-50 is out and its 50-100 is in, plus tile 9's 30-130. Tile 12 matches nothing,
  // so only tile 9 counts. A metadata value of {} accepts any value, while "" accepts only an
  // empty one. Every listed pair must match.
  const Case cases[] = {
      {"none", {}, 4},
      {"kind compute (stored 1)", with([](Query& q) { q.kind = StepKind::Compute; }), 2},
      {"kind exchange (stored 0)", with([](Query& q) { q.kind = StepKind::Exchange; }), 1},
      {"kernel", with([](Query& q) { q.kernel = "b"; }), 2},
      {"empty kernel", with([](Query& q) { q.kernel = ""; }), 1},
      {"contains", with([](Query& q) { q.operation_contains = "mat"; }), 1},
      {"contains is case-sensitive", with([](Query& q) { q.operation_contains = "MAT"; }), 0},
      {"empty contains", with([](Query& q) { q.operation_contains = ""; }), 4},
      {"tiles", with([](Query& q) { q.tiles = {9, 12}; }), 2},
      {"phases", with([](Query& q) { q.phases = {1, 3}; }), 3},
      {"at the start of a sample", with([](Query& q) { q.at = 50; }), 2},
      {"at the end of a sample", with([](Query& q) { q.at = 30; }), 2},
      {"at the very end", with([](Query& q) { q.at = 100; }), 1},
      {"metadata name with any value", with([](Query& q) { q.metadata = {{"layer", {}}}; }), 2},
      {"metadata empty value", with([](Query& q) { q.metadata = {{"layer", ""}}; }), 1},
      {"metadata both", with([](Query& q) { q.metadata = {{"layer", "1"}, {"x", {}}}; }), 1},
      {"metadata none", with([](Query& q) { q.metadata = {{"layer", "1"}, {"y", {}}}; }), 0},
  };
  for (const auto& c : cases) {
    auto r = query(rep, c.q);
    EXPECT_EQ(r.matched_sample_count, c.matched) << c.name;
    // The report-wide figures ignore the filter: each case still sees all 4 samples, both tiles
    // and the 130-cycle span.
    EXPECT_EQ(r.sample_count, 4u) << c.name;
    EXPECT_EQ(r.tile_count, 2u) << c.name;
    EXPECT_EQ(r.profile_span_cycles, 130u) << c.name;
  }
}

TEST(Query, GroupLabelsAndDimensions) {
  static const ProfileMetadata m1[] = {{"layer", "1"}, {"layer", "2"}};
  static const ProfileMetadata m2[] = {{"other", "z"}};
  // Sample 1 has two layer entries. Sample 2 has no kernel and no layer, and it is longer (20
  // against 10 cycles), so its group leads under the default sort.
  auto rep = report({{4, {S(0, 10, "kern", 3, StepKind::Exchange, "a", m1, 2), S(10, 30, "", 1, StepKind::Idle, "b", m2)}}});
  struct Case {
    GroupBy by;
    Lines names;
    std::map<std::string, std::string> first_dimensions;
  };
  // A metadata group takes the first value its name has, "1" and not "2", and samples without the
  // name share "(missing)". Phase labels read phase/epoch.
  const Case cases[] = {
      {GroupBy::Kind, {"idle", "exchange"}, {}},
      {GroupBy::Kernel, {"(no kernel)", "kern"}, {}},
      {GroupBy::Operation, {"b", "a"}, {}},
      {GroupBy::Phase, {"phase 1/0", "phase 3/2"}, {{"epoch", "0"}, {"phase", "1"}}},
      {GroupBy::Tile, {"tile 4"}, {{"physicalTile", "4"}}},
      {GroupBy::Metadata, {"(missing)", "1"}, {{"metadataKey", "layer"}, {"metadataValue", "(missing)"}}},
  };
  for (const auto& c : cases) {
    Query q;
    q.group_by = c.by;
    q.metadata_key = "layer";
    auto r = query(rep, q);
    EXPECT_EQ(names(r), c.names);
    EXPECT_EQ(r.groups.at(0).dimensions, c.first_dimensions);
  }
  Query q;
  q.group_by = GroupBy::Metadata;
  q.metadata_key = "nobody";
  // A key that no sample has puts every sample into one (missing) group.
  EXPECT_EQ(names(query(rep, q)), Lines{"(missing)"});
}

TEST(Query, SortingTiesAndLimits) {
  // b and c have equal phase cycles: c starts earlier. d and e tie on both.
  auto rep = report({{0, {S(0, 50, "a"), S(50, 60, "c"), S(60, 70, "b"), S(70, 75, "e"), S(70, 75, "d")}},
                     {1, {S(0, 10, "a")}}});
  auto sorted = [&](SortBy by, std::optional<std::uint64_t> limit = {}) {
    Query q;
    q.sort_by = by;
    q.limit = limit;
    return names(query(rep, q));
  };
  // a leads with 50 cycles. c and b both have 10, and c starts at 50 before b at 60. d and e both
  // have 5 cycles from 70, which leaves name order.
  EXPECT_EQ(sorted(SortBy::PhaseCycles), (Lines{"a", "c", "b", "d", "e"}));
  // Every group but a has one sample, and the ties fall back to the same order.
  EXPECT_EQ(sorted(SortBy::Samples), (Lines{"a", "c", "b", "d", "e"}));
  EXPECT_EQ(sorted(SortBy::Name), (Lines{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(sorted(SortBy::PhaseCycles, 2), (Lines{"a", "c"}));
  // A limit above the five groups changes nothing.
  EXPECT_EQ(sorted(SortBy::PhaseCycles, 9), sorted(SortBy::PhaseCycles));
  auto a = query(rep, {}).groups[0];
  // Work adds both a samples, 50 + 10, while the phase union counts the overlapping 0-10 only
  // once.
  EXPECT_EQ(a.work_cycles, 60u);
  EXPECT_EQ(a.phase_cycles, 50u);
}

TEST(Query, LongestSamples) {
  static const ProfileMetadata m[] = {{"n", "v"}};
  // Three samples last 30 cycles: tile 3's z at offset 0 (its tile starts at 5), tile 5's w at 0
  // and tile 7's y at 10. The expected order 3, 5, 7 is not the report's tile order 7, 3, 5.
  auto rep = report({{7, {S(0, 10, "x"), S(10, 40, "y", 2, StepKind::Exchange, "op2", m)}},
                     {3, {S(5, 35, "z"), S(35, 36, "z")}},
                     {5, {S(0, 30, "w")}}});
  Query q;
  q.samples = 3;
  auto r = query(rep, q);
  ASSERT_EQ(r.samples.size(), 3u);
  EXPECT_EQ(r.samples[0].physical_tile, 3u);
  EXPECT_EQ(r.samples[1].physical_tile, 5u);
  EXPECT_EQ(r.samples[2].physical_tile, 7u);
  EXPECT_EQ(r.samples[2].offset, 10u);
  EXPECT_EQ(r.samples[2].operation, "op2");
  EXPECT_EQ(r.samples[2].kind, StepKind::Exchange);
  ASSERT_EQ(r.samples[2].metadata.size(), 1u);
  EXPECT_EQ(r.samples[2].metadata[0].value, "v");
  q.samples = 100;
  // Asking for more than the 5 samples returns all of them; 0 returns none.
  EXPECT_EQ(query(rep, q).samples.size(), 5u);
  q.samples = 0;
  EXPECT_TRUE(query(rep, q).samples.empty());
  // Many equal candidates: the bounded selection keeps file order among equals.
  std::vector<CycleSample> same;
  // Phases 0, 1, 2, ... tell the equal 1-cycle samples apart in the result.
  for (std::uint32_t i = 0; i < 5000; ++i) same.push_back(S(0, 1, "k", i));
  q.samples = 3;
  auto r2 = query(report({{0, same}}), q);
  EXPECT_EQ(r2.samples[0].phase, 0u);
  EXPECT_EQ(r2.samples[2].phase, 2u);
}

TEST(Query, EmptyProfileAndZeroClock) {
  // A tile with no samples still counts toward tileCount. With no samples there are no groups and
  // the span is 0.
  auto r = query(report({{0, {}}}, 0), {});
  EXPECT_TRUE(r.groups.empty());
  EXPECT_EQ(r.sample_count, 0u);
  EXPECT_EQ(to_json(r),
            "{\n  \"clockHz\": 0,\n  \"tileCount\": 1,\n  \"sampleCount\": 0,\n  \"matchedSampleCount\": 0,\n"
            "  \"profileSpanCycles\": 0,\n  \"profileSpanMs\": 0.0,\n  \"atOffset\": null,\n  \"groups\": [],\n"
            "  \"samples\": []\n}");
  // The text form writes at=- when no at offset is given, and it writes the column header even
  // with no group rows.
  EXPECT_EQ(to_text_lines(r), (Lines{"tiles=1 samples=0/0 spanCycles=0 spanMs=0.000000 clockHz=0 at=-",
                                     "name\tphases\ttiles\tsamples\tphaseCycles\tphaseMs\tworkCycles\tavgActiveTiles\tmean\tp50\tp95\tmax"}));
  auto zero_clock = query(report({{0, {S(0, 10)}}}, 0), {});
  EXPECT_EQ(zero_clock.groups[0].phase_ms, 0.0);
  auto zero_length = query(report({{0, {S(4, 4)}}}), {});
  // A lone zero-length sample has 0 phase cycles, and the average is then 0 rather than work
  // divided by 0.
  EXPECT_EQ(zero_length.groups[0].average_active_tiles, 0.0);
}

}  // namespace
}  // namespace ipu::profile

namespace ipu::test {
namespace {

TEST(ProfileQueryCommand, TextAndJson) {
  TempDir dir;
  profile::CycleProfile p;
  p.clock_hz = 1'330'000'000;
  using profile::Sample;
  using profile::Step;
  p.tiles = {
      {12, {Sample{1000, 1100, Step{.phase = 2, .epoch = 1, .operation = "mm \"q\"", .kernel = "Mat\tMul", .metadata = {{"layer", "0"}}}},
            Sample{1100, 1101, Step{.phase = 3, .kind = 0, .operation = "x"}}}},
      {13, {Sample{50, 150, Step{.phase = 2, .epoch = 1, .operation = "mm \"q\"", .kernel = "Mat\tMul", .metadata = {{"layer", "0"}}}}}},
  };
  auto path = (dir / "p.bin").string();
  profile::write(path, profile::encode(p));

  // At offset 0, only the two mm samples are active: tile 12's 1000-1100 and tile 13's 50-150,
  // both at offsets 0-100. So 2 of 3 match.
  auto text = run_cli({"profile-query", path, "--samples", "2", "--at", "0"});
  ASSERT_EQ(text.status, 0) << text.err;
  // spanMs = 101 / 1.33e9 s = 0.0000759 ms, printed to six places, and phaseMs = 100 / 1.33e9 s.
  // The two samples overlap, so work 200 over phase 100 gives 2.00 active tiles. Sample lines
  // quote the texts and escape their tab and quotes.
  EXPECT_EQ(result_lines(text.out),
            (std::vector<std::string>{
                "tiles=2 samples=2/3 spanCycles=101 spanMs=0.000076 clockHz=1330000000 at=0",
                "name\tphases\ttiles\tsamples\tphaseCycles\tphaseMs\tworkCycles\tavgActiveTiles\tmean\tp50\tp95\tmax",
                "Mat\tMul\t1\t2\t2\t100\t0.000075\t200\t2.00\t100.00\t100\t100\t100",
                "sample tile=12 offset=0 duration=100 phase=2/1 kind=compute kernel=\"Mat\\tMul\" operation=\"mm \\\"q\\\"\" "
                "metadata=[{\"name\":\"layer\",\"value\":\"0\"}]",
                "sample tile=13 offset=0 duration=100 phase=2/1 kind=compute kernel=\"Mat\\tMul\" operation=\"mm \\\"q\\\"\" "
                "metadata=[{\"name\":\"layer\",\"value\":\"0\"}]"}));

  // Only tile 12's 1100-1101 sample has kind 0, written as exchange: phase 3, epoch 0, at offset
  // 100. The report-wide counts stay at 3 samples and 2 tiles.
  auto json = run_cli({"profile-query", path, "--json", "--group-by", "phase", "--samples", "1", "--kind", "exchange"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(result_lines(json.out), (std::vector<std::string>{
      "{", "  \"clockHz\": 1330000000,", "  \"tileCount\": 2,", "  \"sampleCount\": 3,",
      "  \"matchedSampleCount\": 1,", "  \"profileSpanCycles\": 101,", "  \"profileSpanMs\": 0.00007593984962406014,",
      "  \"atOffset\": null,", "  \"groups\": [", "    {", "      \"name\": \"phase 3/0\",",
      "      \"dimensions\": {", "        \"epoch\": \"0\",", "        \"phase\": \"3\"", "      },",
      "      \"sampleCount\": 1,", "      \"tileCount\": 1,", "      \"phaseCount\": 1,", "      \"phaseCycles\": 1,",
      "      \"phaseMs\": 7.518796992481203e-7,", "      \"workCycles\": 1,", "      \"averageActiveTiles\": 1.0,",
      "      \"meanCycles\": 1.0,", "      \"p50Cycles\": 1,", "      \"p95Cycles\": 1,", "      \"maximumCycles\": 1,",
      "      \"firstOffset\": 100,", "      \"lastOffset\": 101", "    }", "  ],", "  \"samples\": [", "    {",
      "      \"physicalTile\": 12,", "      \"offset\": 100,", "      \"duration\": 1,", "      \"phase\": 3,",
      "      \"epoch\": 0,", "      \"kind\": \"exchange\",", "      \"operation\": \"x\",", "      \"kernel\": \"\",",
      "      \"metadata\": []", "    }", "  ]", "}"}));

  // The file does not exist, yet the error is about the missing key, so option checks run before
  // the profile is read.
  auto missing_key = run_cli({"profile-query", (dir / "absent").string(), "--group-by", "metadata"});
  EXPECT_EQ(missing_key.status, 1);
  EXPECT_EQ(missing_key.err, "Error: --group-by metadata requires --metadata-key NAME\n");
  // --limit 0 keeps every group.
  auto all = run_cli({"profile-query", path, "--group-by", "operation", "--limit", "0"});
  EXPECT_EQ(result_lines(all.out).size(), 4u);
  auto one = run_cli({"profile-query", path, "--group-by", "operation", "--limit", "1"});
  EXPECT_EQ(result_lines(one.out).size(), 3u);
}

}  // namespace
}  // namespace ipu::test
