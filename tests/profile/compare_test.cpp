// Comparing a profile with a baseline (profile-query --baseline and its
// gate) and the Trace Event Format export, run as a user would.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile_writer.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace ipu::test {
namespace {

using profile::CycleProfile;
using profile::Sample;
using profile::Step;
using profile::Tile;
using Lines = std::vector<std::string>;

// The JSON document among the log lines of standard output.
nlohmann::json json_of(const std::string& out) {
  // result_lines keeps only the result lines. They are joined again with newlines and parsed, and
  // parsing throws if they are not a single JSON document.
  std::string text;
  for (const auto& line : result_lines(out)) text += line + "\n";
  return nlohmann::json::parse(text);
}

Sample run_of(std::uint32_t start, std::uint32_t end, std::string kernel, std::uint32_t phase) {
  // Designated initialisers run in order, so operation is built from kernel before kernel is moved
  // from. Swapping these two fields would leave operation as "op ".
  return Sample{start, end, Step{.phase = phase, .operation = "op " + kernel, .kernel = std::move(kernel)}};
}

// Worked out by hand, grouping by kernel: A takes 100 cycles in the baseline
// and 150 now (+50, 1.5x), B 200 then 100 (-100, 0.5x), C 50 then nothing
// (gone), D nothing then 30 (new).
class Baseline : public ::testing::Test {
 protected:
  // Each sample gets its own phase, so each kernel's phase cycles equal its single sample length.
  void SetUp() override {
    CycleProfile base;
    base.clock_hz = 1'000'000'000;
    base.tiles = {Tile{0, {run_of(0, 100, "A", 1), run_of(100, 300, "B", 2), run_of(300, 350, "C", 3)}}};
    // The copy keeps base.clock_hz, so both profiles run at 1 GHz.
    CycleProfile now = base;
    now.tiles = {Tile{0, {run_of(0, 150, "A", 1), run_of(150, 250, "B", 2), run_of(250, 280, "D", 3)}}};
    base_ = write("base.bin", base);
    now_ = write("now.bin", now);
    // The clock is changed only after now_ is written, so only now2.bin runs at 2 GHz with the
    // same cycle counts.
    now.clock_hz = 2'000'000'000;
    now_fast_clock_ = write("now2.bin", now);
  }
  std::string write(const std::string& name, const CycleProfile& p) {
    auto path = (dir_ / name).string();
    profile::write(path, profile::encode(p));
    return path;
  }
  TempDir dir_;
  std::string base_, now_, now_fast_clock_;
};

TEST_F(Baseline, GroupsAreComparedAndSortedByTheDifferenceOfPhaseCycles) {
  // Rows are ordered by the size of the phase-cycle difference, largest first: B 100, then A 50
  // and C 50, then D 30.
  auto r = run_cli({"profile-query", now_, "--baseline", base_});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each group has one sample, so its mean and p95 equal its phase cycles.
  EXPECT_EQ(result_lines(r.out),
            (Lines{"tiles=1 samples=3/3 baselineTiles=1 baselineSamples=3/3 clockHz=1000000000 "
                   "baselineClockHz=1000000000 unit=cycles",
                   "name\tstatus\tbasePhaseCycles\tphaseCycles\tdiffPhaseCycles\tratioPhase\tbaseWorkCycles\t"
                   "workCycles\tdiffWorkCycles\tratioWork\tbaseMean\tmean\tdiffMean\tratioMean\tbaseP95\tp95\t"
                   "diffP95\tratioP95",
                   "B\tboth\t200\t100\t-100\t0.500\t200\t100\t-100\t0.500\t200.00\t100.00\t-100.00\t0.500\t200\t100\t"
                   "-100\t0.500",
                   // A and C differ by 50 each: by name.
                   "A\tboth\t100\t150\t+50\t1.500\t100\t150\t+50\t1.500\t100.00\t150.00\t+50.00\t1.500\t100\t150\t"
                   "+50\t1.500",
                   "C\tgone\t50\t-\t-50\t-\t50\t-\t-50\t-\t50.00\t-\t-50.00\t-\t50\t-\t-50\t-",
                   "D\tnew\t-\t30\t+30\t-\t-\t30\t+30\t-\t-\t30.00\t+30.00\t-\t-\t30\t+30\t-"}));
  EXPECT_EQ(r.err, "");

  auto limited = run_cli({"profile-query", now_, "--baseline", base_, "--limit", "1"});
  // With --limit 1, only the summary, the header and one group row remain.
  EXPECT_EQ(result_lines(limited.out).size(), 3u);

  auto json = run_cli({"profile-query", now_, "--baseline", base_, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = json_of(json.out);
  EXPECT_EQ(doc["unit"], "cycles");
  ASSERT_EQ(doc["groups"].size(), 4u);
  EXPECT_EQ(doc["groups"][0]["name"], "B");
  EXPECT_EQ(doc["groups"][0]["phase"]["baseline"], 200);
  EXPECT_EQ(doc["groups"][0]["phase"]["current"], 100);
  EXPECT_EQ(doc["groups"][0]["phase"]["difference"], -100);
  // B's ratio is 100 / 200; groups[1] below is A, whose ratio is 150 / 100.
  EXPECT_EQ(doc["groups"][0]["phase"]["ratio"], 0.5);
  EXPECT_EQ(doc["groups"][1]["mean"]["ratio"], 1.5);
  EXPECT_EQ(doc["groups"][2]["status"], "gone");
  // A missing side is null, while the difference is still given as a signed number.
  EXPECT_TRUE(doc["groups"][2]["work"]["current"].is_null());
  EXPECT_EQ(doc["groups"][3]["status"], "new");
  EXPECT_TRUE(doc["groups"][3]["p95"]["baseline"].is_null());
  EXPECT_EQ(doc["groups"][3]["p95"]["difference"], 30);
  // Without gate options, the document has no verdict.
  EXPECT_FALSE(doc.contains("verdict"));
}

TEST_F(Baseline, DifferentClocksCompareInTime) {
  // 150 cycles at 2 GHz (75 ns) is faster than 100 cycles at 1 GHz.
  auto r = run_cli({"profile-query", now_fast_clock_, "--baseline", base_});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = result_lines(r.out);
  // The output has the summary, the header and four group rows.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].ends_with(" clockHz=2000000000 baselineClockHz=1000000000 unit=ms")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("name\tstatus\tbasePhaseMs\tphaseMs\tdiffPhaseMs\tratioPhase\t")) << lines[1];
  EXPECT_EQ(lines[4],
            "A\tboth\t0.000100\t0.000075\t-0.000025\t0.750\t0.000100\t0.000075\t-0.000025\t0.750\t0.000100\t0.000075\t"
            "-0.000025\t0.750\t0.000100\t0.000075\t-0.000025\t0.750");
  auto json = run_cli({"profile-query", now_fast_clock_, "--baseline", base_, "--json"});
  EXPECT_EQ(json_of(json.out)["unit"], "milliseconds");
}

TEST_F(Baseline, TheGateFailsOnTheWorstGroupAboveItsThresholds) {
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string verdict;
    std::string err;
  };
  const Case cases[] = {
      // A grew 50 % by 50 cycles; D is new but only 30 cycles.
      {{"--fail-if-slower", "10", "--min-cycles", "40"}, 1,
       "slower=FAIL worstGroup=\"A\" growthPercent=50.00 limitPercent=10 minCycles=40",
       "Error: group \"A\" is slower than in the baseline: phase cycles grew by more than 10%\n"},
      {{"--fail-if-slower", "50", "--min-cycles", "40"}, 0,
       "slower=PASS worstGroup=\"A\" growthPercent=50.00 limitPercent=50 minCycles=40", ""},
      // A new group counts as slower without limit once it is large enough.
      {{"--fail-if-slower", "1000", "--min-cycles", "30"}, 1,
       "slower=FAIL worstGroup=\"D\" growthPercent=new limitPercent=1000 minCycles=30",
       "Error: group \"D\" is slower than in the baseline: phase cycles grew by more than 1000%\n"},
      // The default minimum keeps tiny groups from tripping the gate.
      {{"--fail-if-slower", "0"}, 0, "slower=PASS worstGroup=- growthPercent=- limitPercent=0 minCycles=1000", ""},
  };
  // Each case is a separate run. The verdict is always the last result line, and any failure
  // message goes to standard error only.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"profile-query", now_, "--baseline", base_};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run_cli(args);
    EXPECT_EQ(r.status, c.status) << c.verdict;
    EXPECT_EQ(result_lines(r.out).back(), c.verdict);
    EXPECT_EQ(r.err, c.err);
  }
  // In JSON the gate gives the same exit status and reports its verdict as an object.
  auto json = run_cli({"profile-query", now_, "--baseline", base_, "--json", "--fail-if-slower", "10", "--min-cycles",
                       "40"});
  EXPECT_EQ(json.status, 1);
  const auto verdict = json_of(json.out)["verdict"];
  EXPECT_EQ(verdict["slower"], true);
  EXPECT_EQ(verdict["worstGroup"], "A");
  EXPECT_EQ(verdict["growthPercent"], 50.0);

  // The gate needs something to compare against.
  auto alone = run_cli({"profile-query", now_, "--fail-if-slower", "10"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.err, "Error: --fail-if-slower requires --baseline BASE\n");
  // An unreadable baseline is reported with a "Caused by" chain whose detail varies.
  auto missing = run_cli({"profile-query", now_, "--baseline", (dir_ / "absent.bin").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: cannot open the baseline profile\n\nCaused by:\n    ")) << missing.err;
}

std::string slurp(const std::filesystem::path& path) {
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TraceEventExport, OneProcessPerChipOneThreadPerTileOneEventPerSample) {
  TempDir dir;
  CycleProfile p;
  p.clock_hz = 2'000'000'000;
  // Tile 5 appears as process 0 and tile 1473 as process 1, as asserted below. The operation name
  // with markup must come through unchanged.
  p.tiles = {
      Tile{5,
           {Sample{1000, 1500, Step{.phase = 3, .epoch = 1, .kind = 1, .operation = "mm</script>", .kernel = "K",
                                    .metadata = {{"layer", "1"}}}},
            Sample{1500, 1600, Step{.phase = 4, .kind = 0, .operation = "x"}}}},
      Tile{1473, {Sample{0, 2000, Step{.phase = 4, .kind = 2, .operation = "sync"}}}},
  };
  const auto profile_path = (dir / "p.bin").string();
  profile::write(profile_path, profile::encode(p));
  const auto out = dir / "trace.json";
  {
    // The existing file checks that a good render overwrites it and that a failed render later
    // leaves the good output in place.
    std::ofstream old(out);
    old << "previous content";
  }
  auto r = run_cli({"profile-render", profile_path, "--format", "trace-event", "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result_lines(r.out),
            Lines{"profile=" + profile_path + " tiles=2 samples=3 output=" + out.string() + " format=trace-event"});
  const auto doc = nlohmann::json::parse(slurp(out));
  EXPECT_EQ(doc["otherData"]["clockHz"], 2000000000u);
  std::vector<nlohmann::json> complete, names;
  // Events with ph "X" are the samples; the rest are naming and sort-order events.
  for (const auto& e : doc["traceEvents"]) (e["ph"] == "X" ? complete : names).push_back(e);
  ASSERT_EQ(complete.size(), 3u);
  // 500 cycles at 2 GHz are 0.25 microseconds; offsets count from each
  // tile's first sample.
  EXPECT_EQ(complete[0]["name"], "mm</script>");
  EXPECT_EQ(complete[0]["cat"], "compute");
  // Tile 5's first sample starts at cycle 1000, which becomes time 0.
  EXPECT_EQ(complete[0]["ts"], 0.0);
  EXPECT_EQ(complete[0]["dur"], 0.25);
  EXPECT_EQ(complete[0]["pid"], 0);
  EXPECT_EQ(complete[0]["tid"], 5);
  EXPECT_EQ(complete[0]["args"]["kernel"], "K");
  EXPECT_EQ(complete[0]["args"]["phase"], 3);
  EXPECT_EQ(complete[0]["args"]["epoch"], 1);
  EXPECT_EQ(complete[0]["args"]["metadata"], nlohmann::json::parse(R"([{"name":"layer","value":"1"}])"));
  // The second sample starts 500 cycles later, at 0.25 µs, and lasts 100 cycles, which is 0.05 µs.
  EXPECT_EQ(complete[1]["ts"], 0.25);
  EXPECT_EQ(complete[1]["dur"], 0.05);
  // The kinds map as asserted: 1 is compute, 0 is exchange and 2 is synchronization.
  EXPECT_EQ(complete[1]["cat"], "exchange");
  EXPECT_EQ(complete[2]["pid"], 1);
  EXPECT_EQ(complete[2]["tid"], 1473);
  // 2000 cycles at 2 GHz is 1 µs.
  EXPECT_EQ(complete[2]["dur"], 1.0);
  EXPECT_EQ(complete[2]["cat"], "synchronization");
  std::vector<std::string> labels;
  for (const auto& e : names) {
    // Sort-index events are skipped; the remaining name events label each process and then its
    // threads, in order.
    if (e["name"] != "thread_sort_index") labels.push_back(e["args"]["name"]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"chip 0", "tile 5", "chip 1", "tile 1473"}));

  // A profile that cannot be read leaves the previous output alone and no
  // partial file beside it.
  auto bytes = profile::encode(p);
  // Dropping the last 16 bytes makes decoding fail.
  bytes.resize(bytes.size() - 16);
  profile::write(profile_path, bytes);
  auto bad = run_cli({"profile-render", profile_path, "--format", "trace-event", "-o", out.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: Cap'n Proto error: ")) << bad.err;
  // Only p.bin and trace.json remain, with no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
  // The file still holds the JSON from the first successful render.
  EXPECT_TRUE(slurp(out).starts_with("{\"traceEvents\":["));
}

}  // namespace
}  // namespace ipu::test
