/*
 * Checks the C600 topology: it has 1472 tiles, fixed logical-to-physical pairs, and a mapping that
 * is a permutation. It also checks `time_to_mux` values for known pairs and across every ordered
 * pair of tiles, and that `direction` only gives 1 or 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ipu/exchange/topology.hpp"

namespace ex = ipu::exchange;

TEST(C600Topology, MapsLogicalTilesAlongSnakedColumns) {
  const auto topo = ex::Topology::c600();
  ASSERT_EQ(topo.tile_count(), 1472u);
  // The expected values show the order. Logical tiles alternate between physical n and n + 2 and
  // then advance by 64. At logical 46 and 47 the pairs swap to 1409 and 1411, and logical 90
  // restarts at physical 1.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0},       {1, 2},       {2, 64},      {3, 66},   {4, 128}, {5, 130}, {44, 1408},
      {45, 1410},   {46, 1409},   {47, 1411},   {90, 1},   {91, 3},  {92, 4},  {1471, 63},
  };
  for (auto [logical, physical] : cases) EXPECT_EQ(topo.physical(logical), physical) << logical;
}

TEST(C600Topology, IsAPermutationOfAllTiles) {
  const auto topo = ex::Topology::c600();
  // After sorting, checking `sorted[i] == i` proves that each physical id from 0 to the tile count
  // minus 1 appears exactly once.
  std::vector<std::uint16_t> sorted(topo.physical_tiles().begin(), topo.physical_tiles().end());
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
}

TEST(TimeToMux, MatchesKnownPairs) {
  const auto topo = ex::Topology::c600();
  struct Case {
    std::uint16_t from, to;
    std::int32_t cycles;
  };
  // `time_to_mux` is signed, and several pairs give negative values.
  const Case cases[] = {{0, 1, -28}, {700, 5, 81}, {780, 0, 112}, {90, 136, -78},
                        {0, 8, -37}, {0, 16, -45}, {0, 24, -53}};
  for (auto c : cases) {
    EXPECT_EQ(ex::time_to_mux(topo.physical(c.from), topo.physical(c.to)), c.cycles) << c.from << "->" << c.to;
  }
  EXPECT_EQ(ex::direction(topo.physical(0), topo.physical(1)), 1u);
}

// Every ordered pair of distinct tiles: the fabric model stays within its
// range of -78 ... 112, reaches both ends, and the direction is always 1 or 2.
TEST(TimeToMux, WholeChipRange) {
  const auto topo = ex::Topology::c600();
  std::int32_t lo = 1000, hi = -1000;
  std::size_t bad_direction = 0;
  // This covers 1472 × 1471 ordered pairs. `lo` and `hi` start outside the expected range, so the
  // first value replaces both.
  for (int s = 0; s < 1472; ++s) {
    for (int r = 0; r < 1472; ++r) {
      if (s == r) continue;
      const auto ps = topo.physical(static_cast<std::uint16_t>(s));
      const auto pr = topo.physical(static_cast<std::uint16_t>(r));
      const std::int32_t t = ex::time_to_mux(ps, pr);
      lo = std::min(lo, t);
      hi = std::max(hi, t);
      const auto d = ex::direction(ps, pr);
      if (d != 1 && d != 2) ++bad_direction;
    }
  }
  EXPECT_EQ(lo, -78);
  EXPECT_EQ(hi, 112);
  EXPECT_EQ(bad_direction, 0u);
}
