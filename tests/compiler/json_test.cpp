/*
 * Pins down the JSON text of compiler records: object keys are in alphabetical order, an absent
 * optional is written as null, and variants are written either as a bare name or as an object with
 * a single key holding the payload. It also compiles the standard encoder twice to show that the
 * schedule document has sorted keys, tile maps keyed by the tile number as text, and text that is
 * the same on every run.
 */
#include "ipu/compiler/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ipu/compiler/encoder.hpp"

namespace {

using namespace ipu::compiler;

TEST(JsonForm, RecordsHaveAlphabeticalKeys) {
  // The hex addresses appear as decimal numbers in the text: 0x58000 is written as 360448.
  EXPECT_EQ(Json(Layout{7, {0, 1}, Sharding::Columns, 16}).dump(),
            R"({"alignment":16,"sharding":"Columns","tensor":7,"tiles":[0,1]})");
  EXPECT_EQ(Json(Allocation{3, 2, 0x58000, 1024, 0, 5, AllocationKind::Home{}}).dump(),
            R"({"address":360448,"kind":"Home","live_from":0,"live_until":5,"size":1024,"tensor":3,"tile":2})");
  // A transfer with no staging address still emits the key, with the value null.
  EXPECT_EQ(Json(Transfer{0, 4, 13, 1024, std::nullopt}).dump(),
            R"({"bytes":1024,"destination_tile":4,"source_tile":0,"staging_address":null,"tensor":13})");
  EXPECT_EQ(Json(Transfer{0, 4, 13, 8, 0x50010}).dump(),
            R"({"bytes":8,"destination_tile":4,"source_tile":0,"staging_address":327696,"tensor":13})");
}

TEST(JsonForm, VariantsAreNamesOrSingleKeyObjects) {
  EXPECT_EQ(Json(AllocationKind(AllocationKind::HomeAlias{3})).dump(), R"({"HomeAlias":{"source":3}})");
  EXPECT_EQ(Json(AllocationKind(AllocationKind::ExchangeStaging{7})).dump(), R"({"ExchangeStaging":{"phase":7}})");
  // A variant without data becomes a bare string. One with data becomes a single-key object whose
  // inner keys are again alphabetical.
  EXPECT_EQ(Json(KernelAbi(KernelAbi::Generic{})).dump(), R"("Generic")");
  EXPECT_EQ(Json(KernelAbi(KernelAbi::Pace{{1, 2, 3}, {4, 5, 6}, false})).dump(),
            R"({"Pace":{"access_tail_bytes":[4,5,6],"interleaved_right":false,"operand_bytes":[1,2,3]}})");
  for (auto [sharding, name] : {std::pair{Sharding::Replicated, "Replicated"}, std::pair{Sharding::Rows, "Rows"},
                                std::pair{Sharding::Columns, "Columns"}, std::pair{Sharding::Heads, "Heads"}}) {
    EXPECT_EQ(Json(sharding), name);
  }

  // The shared key and command are held by shared_ptr to const, and the dump follows the pointer
  // to write their contents inline.
  auto key = std::make_shared<const SpecializationKey>(SpecializationKey{"matmul", {32, 64}, 6, "tail", 16, {}});
  auto command = std::make_shared<const KernelCommand>(KernelCommand{5, 8, {7, 1}, {}, key, {}});
  // dump(2) pretty-prints with two-space indentation. Empty vectors and maps still appear, as []
  // and {}.
  EXPECT_EQ(Json(Phase(Phase::Compute{8, {command}})).dump(2),
            R"({
  "Compute": {
    "commands": [
      {
        "arguments": [],
        "inputs": [
          7,
          1
        ],
        "metadata": {},
        "output": 8,
        "specialization": {
          "abi": "Generic",
          "alignment": 16,
          "operation": "matmul",
          "role": "tail",
          "shape": [
            32,
            64
          ],
          "worker_count": 6
        },
        "tile": 5
      }
    ],
    "op": 8
  }
})");
  EXPECT_EQ(
      Json(Phase(Phase::Exchange{{Transfer{1, 2, 3, 4, std::nullopt}}})).dump(),
      R"({"Exchange":{"transfers":[{"bytes":4,"destination_tile":2,"source_tile":1,"staging_address":null,"tensor":3}]}})");
}

TEST(JsonForm, ScheduleKeysAndTileMapsOrderAsText) {
  auto graph = encoder_graph(EncoderDimensions::standard());
  ASSERT_TRUE(graph);
  auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule);
  // The schedule converts to a Json object whose items() yield keys in sorted order, so the
  // expected list is alphabetical.
  const Json j = *schedule;
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"allocations", "layouts", "peak_sram", "phases", "tile_count"}));
  EXPECT_EQ(j["tile_count"], 64);
  EXPECT_EQ(j["allocations"].size(), 388U);
  EXPECT_EQ(j["phases"][7]["Exchange"]["transfers"].size(), 4U);

  std::vector<std::string> tiles;
  // peak_sram is keyed by tile number as a string and sorted as text, so "10" and "11" come before
  // "2".
  for (const auto& item : j["peak_sram"].items()) tiles.push_back(item.key());
  ASSERT_EQ(tiles.size(), 64U);
  EXPECT_EQ(std::vector<std::string>(tiles.begin(), tiles.begin() + 4),
            (std::vector<std::string>{"0", "1", "10", "11"}));
  const auto pos = [&](const char* tile) { return std::find(tiles.begin(), tiles.end(), tile) - tiles.begin(); };
  EXPECT_LT(pos("10"), pos("2"));
  EXPECT_EQ(j["peak_sram"]["0"], 41984);

  // The text of the document is stable from run to run.
  auto again = compile(*graph, CompilerOptions{});
  // A second compile of the same graph must give byte-identical pretty-printed text.
  ASSERT_TRUE(again);
  EXPECT_EQ(Json(*again).dump(2), j.dump(2));
}

TEST(JsonForm, TileMapWithStructuredValues) {
  const std::map<TileId, std::vector<std::uint32_t>> rows{{2, {1, 2}}, {10, {}}};
  // tile_map_json sorts by the text of the tile key ("10" before "2"), keeps empty values, and
  // maps an empty map to {}.
  EXPECT_EQ(tile_map_json(rows).dump(), R"({"10":[],"2":[1,2]})");
  EXPECT_EQ(tile_map_json(std::map<TileId, int>{}).dump(), "{}");
}

}  // namespace
