/*
 * Runs the encoder-plan command and checks its one-line summary, the JSON plan file it writes and
 * its failures. Each run gets a fresh TempDir as working directory, so the relative output path
 * plan.json lands there and is removed afterward. The file is checked byte for byte against a
 * second run, against its own re-serialisation, and against runs with other tile counts, and
 * failing runs must leave no file behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::test::result_lines;
using ipu::test::run_cli;
using ipu::test::TempDir;

// Reads in binary mode so the bytes, including the absent final newline, are compared exactly.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs encoder-plan in `dir` with the output "plan.json" and extra arguments.
ipu::test::CliResult plan(const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"encoder-plan", "-o", "plan.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  ipu::test::CliOptions options;
  options.working_directory = dir.path().string();
  return run_cli(args, options);
}

TEST(EncoderPlanCommand, WritesTheScheduleWithItsLoweredExchanges) {
  TempDir dir;
  const auto result = plan(dir);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result_lines(result.out),
            std::vector<std::string>{"ops=15 tensors=22 phases=17 allocations=388 tiles=64 exchangeLaunches=2 "
                                     "exchangeCycles=776 output=plan.json"});

  const std::string text = read_text(dir / "plan.json");
  ASSERT_FALSE(text.empty());
  // The first 17 characters pin that "exchange" is the first key and that the file uses two-space
  // indentation.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"exchange\": [");
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\n  \"exchange\": ["), text.find("\n  \"schedule\": {"));
  // Tile-keyed maps are ordered as text.
  const auto peak = text.find("\"peak_sram\": {");
  ASSERT_NE(peak, std::string::npos);
  // As text "10" sorts before "2", so ordering the tiles as numbers would fail this check.
  EXPECT_LT(text.find("\"10\": ", peak), text.find("\"2\": ", peak));

  const auto document = nlohmann::json::parse(text);
  // Parsing and dumping with indent 2 gives back the exact file, so its layout and sorted key
  // order are those of nlohmann::json's default object.
  EXPECT_EQ(document.dump(2), text);
  const auto& exchange = document["exchange"];
  ASSERT_EQ(exchange.size(), 2U);
  // One row per exchange phase: phase index, estimated cycles, payload words, tile rows, groups
  // and receivers per group; 432 + 344 = 776 matches exchangeCycles in the summary line.
  const struct {
    int phase;
    int cycles;
    int payload;
    std::size_t tiles;
    std::size_t groups;
    std::size_t receivers;
  } expected[] = {{7, 432, 1024, 8, 4, 1}, {12, 344, 2048, 32, 8, 3}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& phase = exchange[i];
    const auto& e = expected[i];
    EXPECT_EQ(phase["phase"], e.phase);
    const nlohmann::json cost{{"estimated_cycles", e.cycles}, {"launches", 1}, {"payload_words", e.payload}};
    EXPECT_EQ(phase["cost"], cost);
    ASSERT_EQ(phase["epochs"].size(), 1U);
    const auto& epoch = phase["epochs"][0];
    EXPECT_EQ(epoch["cost"], cost);
    EXPECT_EQ(epoch["tile_rows"].size(), e.tiles);
    ASSERT_EQ(epoch["groups"].size(), e.groups);
    for (const auto& group : epoch["groups"]) {
      EXPECT_EQ(group["addressing"], "Absolute");
      EXPECT_EQ(group["bytes"], 1024);
      EXPECT_EQ(group["destination_tiles"].size(), e.receivers);
      EXPECT_EQ(group["receivers"].size(), e.receivers);
      EXPECT_EQ(group["sender"].size(), 9U);
    }
  }
  const auto& schedule = document["schedule"];
  EXPECT_EQ(schedule["tile_count"], 64);
  EXPECT_EQ(schedule["phases"].size(), 17U);
  EXPECT_EQ(schedule["allocations"].size(), 388U);

  // The same run gives the same bytes.
  TempDir again;
  ASSERT_EQ(plan(again).status, 0);
  EXPECT_EQ(read_text(again / "plan.json"), text);
}

TEST(EncoderPlanCommand, TileCounts) {
  TempDir standard;
  ASSERT_EQ(plan(standard).status, 0);
  auto standard_document = nlohmann::json::parse(read_text(standard / "plan.json"));

  // A whole chip gives the same plan; only the tile count differs.
  TempDir chip;
  const auto whole = plan(chip, {"--tiles", "1472"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(result_lines(whole.out),
            std::vector<std::string>{"ops=15 tensors=22 phases=17 allocations=388 tiles=1472 exchangeLaunches=2 "
                                     "exchangeCycles=776 output=plan.json"});
  auto chip_document = nlohmann::json::parse(read_text(chip / "plan.json"));
  EXPECT_EQ(chip_document["schedule"]["tile_count"], 1472);
  // Resetting the tile count to 64 must make the whole document equal, so nothing else in the plan
  // changes between 64 and 1472 tiles.
  chip_document["schedule"]["tile_count"] = 64;
  EXPECT_EQ(chip_document, standard_document);

  // One tile moves nothing.
  TempDir single;
  const auto one = plan(single, {"--tiles", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  // Without exchange the counts fall to 15 phases and 22 allocations, the same as the 15 ops and
  // 22 tensors.
  EXPECT_EQ(result_lines(one.out),
            std::vector<std::string>{"ops=15 tensors=22 phases=15 allocations=22 tiles=1 exchangeLaunches=0 "
                                     "exchangeCycles=0 output=plan.json"});
  const std::string text = read_text(single / "plan.json");
  EXPECT_EQ(text.substr(0, 20), "{\n  \"exchange\": [],\n");
}

TEST(EncoderPlanCommand, FailuresWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // 1473 is one more than the 1472 accepted above, and 0 is rejected as an option value.
  const Case cases[] = {
      {{"--tiles", "1473"}, "Error: invalid graph: exchange topology has too few tiles\n", 1},
      {{"--tiles", "0"}, "Error: invalid graph: invalid compiler options\n", 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto result = plan(dir, c.args);
    // c.args[1] is the tile count, streamed so a failure names its case.
    EXPECT_EQ(result.status, c.status) << c.args[1];
    EXPECT_EQ(result.err, c.err) << c.args[1];
    EXPECT_TRUE(result_lines(result.out).empty()) << c.args[1];
    EXPECT_FALSE(fs::exists(dir / "plan.json")) << c.args[1];
  }

  TempDir dir;
  ipu::test::CliOptions options;
  options.working_directory = dir.path().string();
  // The output path lies in a subdirectory that does not exist; the OS error text reaches stderr
  // unchanged with status 1.
  const auto unwritable = run_cli({"encoder-plan", "--output", "missing/plan.json"}, options);
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_TRUE(result_lines(unwritable.out).empty());

  // Without an output path the command is a usage error with status 2, and the directory stays
  // empty.
  const auto no_output = run_cli({"encoder-plan"}, options);
  EXPECT_EQ(no_output.status, 2);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
