/*
 * Tests the SRAM planning layer. CompilerOptions holds the tile count, the staging window and the
 * home regions, and validate() rejects bad settings with a single message. choose_layout splits a
 * tensor into pieces across the first tiles. allocate_region places pieces first-fit over
 * half-open lifetimes and records each placement in both a store and per-tile lists.
 * AllocationIndex is built over a finished store and answers which allocations belong to a tensor
 * and where it lives on a tile at a phase. The Planner helper keeps one store and one per-tile
 * list across calls, so the order of placements decides the addresses.
 */
#include "ipu/compiler/layout.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace ipu::compiler;

// The defaults put the staging window at [0x50000, 0x58000) and two home regions after it, leaving
// a gap at [0x80000, 0x88000).
TEST(CompilerOptions, DefaultsAreValid) {
  const CompilerOptions options;
  EXPECT_EQ(options.tiles, 64);
  EXPECT_EQ(options.staging_region, (SramRegion{0x50000, 0x58000}));
  EXPECT_EQ(options.home_regions, (std::vector<SramRegion>{{0x58000, 0x80000}, {0x88000, 0xE0000}}));
  EXPECT_TRUE(options.validate());
}

// The rules these cases require are as follows. There must be at least one tile, and 1472 is
// accepted. The staging window must lie inside [0x50000, 0x58000] and be non-empty. There must be
// at least one home region, each one non-empty, in increasing order, and not overlapping, though
// touching is allowed. The first home region must start at or after the end of the staging window.
// Every failure gives the same message.
TEST(CompilerOptions, ValidationRules) {
  struct Case {
    const char* what;
    std::function<void(CompilerOptions&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"tiles 0", [](CompilerOptions& o) { o.tiles = 0; }, false},
      {"tiles 1472", [](CompilerOptions& o) { o.tiles = 1472; }, true},
      {"staging past 0x58000",
       [](CompilerOptions& o) {
         o.staging_region = {0x50000, 0x58001};
       },
       false},
      {"staging below 0x50000",
       [](CompilerOptions& o) {
         o.staging_region = {0x4FFF0, 0x50010};
       },
       false},
      {"empty staging",
       [](CompilerOptions& o) {
         o.staging_region = {0x51000, 0x51000};
       },
       false},
      {"smaller staging",
       [](CompilerOptions& o) {
         o.staging_region = {0x51000, 0x52000};
       },
       true},
      {"no home regions", [](CompilerOptions& o) { o.home_regions.clear(); }, false},
      {"empty home region",
       [](CompilerOptions& o) {
         o.home_regions = {{0x60000, 0x60000}};
       },
       false},
      {"overlapping home regions",
       [](CompilerOptions& o) {
         o.home_regions = {{0x58000, 0x80000}, {0x7F000, 0xE0000}};
       },
       false},
      {"decreasing home regions",
       [](CompilerOptions& o) {
         o.home_regions = {{0x88000, 0xE0000}, {0x58000, 0x80000}};
       },
       false},
      {"touching home regions",
       [](CompilerOptions& o) {
         o.home_regions = {{0x58000, 0x80000}, {0x80000, 0xE0000}};
       },
       true},
      {"home below staging end",
       [](CompilerOptions& o) {
         // 0x57000 is below the default staging end of 0x58000. The next case moves the staging
         // end down to 0x54000, and then a home starting there is accepted.
         o.home_regions = {{0x57000, 0x80000}};
       },
       false},
      {"home below staging end after smaller staging",
       [](CompilerOptions& o) {
         o.staging_region = {0x50000, 0x54000};
         o.home_regions = {{0x54000, 0x80000}};
       },
       true},
  };
  for (const auto& c : cases) {
    CompilerOptions options;
    c.change(options);
    auto result = options.validate();
    EXPECT_EQ(result.has_value(), c.valid) << c.what;
    if (!result) {
      EXPECT_EQ(result.error().message(), "invalid graph: invalid compiler options") << c.what;
    }
  }
}

// The piece count is the element count divided by 256 and rounded up, capped by the tile count.
// For example, {300, 256} has 76800 elements, which is 300 pieces, capped at 64. Piece i goes to
// tile i. The expected sharding is Replicated for rank 1 and Heads for rank 3. For rank 2 it is
// Columns for weights and Rows otherwise.
TEST(ChooseLayout, OnePiecePer256ElementsOnTheFirstTiles) {
  struct Case {
    Shape shape;
    TensorKind kind;
    std::uint16_t tiles;
    std::size_t pieces;
    Sharding sharding;
  };
  const Case cases[] = {
      {{32, 64}, TensorKind::Activation, 64, 8, Sharding::Rows},
      {{64, 64}, TensorKind::Weight, 64, 16, Sharding::Columns},
      {{64, 256}, TensorKind::Weight, 64, 64, Sharding::Columns},
      {{64, 256}, TensorKind::Weight, 1472, 64, Sharding::Columns},
      {{64, 256}, TensorKind::Weight, 1, 1, Sharding::Columns},
      {{300, 256}, TensorKind::Input, 64, 64, Sharding::Rows},
      {{257}, TensorKind::Weight, 64, 2, Sharding::Replicated},
      {{1}, TensorKind::Input, 64, 1, Sharding::Replicated},
      {{2, 2, 64}, TensorKind::Weight, 64, 1, Sharding::Heads},
      {{4, 8, 64}, TensorKind::Output, 64, 8, Sharding::Heads},
      // Large element and piece counts saturate instead of wrapping.
      {{65536, 512}, TensorKind::Input, 1472, 1472, Sharding::Rows},
      {{65536, 65536, 2}, TensorKind::Input, 1472, 1472, Sharding::Heads},
  };
  for (const auto& c : cases) {
    // The tensor id 3 is arbitrary and only checked to be copied into the layout. The producer is
    // empty because a layout does not look at it.
    const Tensor tensor{3, "t", c.shape, c.kind, std::nullopt};
    const Layout layout = choose_layout(tensor, c.tiles);
    EXPECT_EQ(layout.tensor, 3U);
    ASSERT_EQ(layout.tiles.size(), c.pieces);
    for (std::size_t i = 0; i < c.pieces; ++i) EXPECT_EQ(layout.tiles[i], i);
    EXPECT_EQ(layout.sharding, c.sharding);
    EXPECT_EQ(layout.alignment, 16U);
  }
}

// A store with its per-tile lists, placing in the default home regions.
struct Planner {
  AllocationStore store;
  TileAllocations per_tile;
  std::vector<SramRegion> regions = CompilerOptions{}.home_regions;

  // alignment and tensor default to 16 and 0. Every piece is a Home allocation labelled "piece",
  // and that label appears in the failure message.
  CompileResult<Allocation> place(TileId tile, std::uint32_t size, PhaseIndex from, PhaseIndex until,
                                  std::uint32_t alignment = 16, TensorId tensor = 0) {
    return allocate_region(store, per_tile, tensor, tile, size, from, until, alignment, AllocationKind::Home{}, regions,
                           "piece");
  }
};

// Lifetimes are half-open [from, until). The piece for 0..4 and the piece for 4..5 do not overlap,
// so the third reuses 0x58000, while 3..6 overlaps 0..4 and moves up by 1024 bytes (0x400) to
// 0x58400.
TEST(AllocateRegion, FirstFitOverLifetimes) {
  Planner p;
  auto first = p.place(0, 1024, 0, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address, 0x58000U);
  // Overlapping lifetime: placed after the first piece.
  auto second = p.place(0, 1024, 3, 6);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address, 0x58400U);
  // Disjoint lifetime: reuses the first addresses.
  auto third = p.place(0, 1024, 4, 5);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->address, 0x58000U);
  // Another tile is independent.
  auto other = p.place(1, 1024, 0, 6);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->address, 0x58000U);
  // Unaligned sizes push the next candidate to the next aligned address.
  auto odd = p.place(2, 10, 0, 1);
  auto next = p.place(2, 4, 0, 1);
  ASSERT_TRUE(odd && next);
  EXPECT_EQ(next->address, 0x58010U);
  // A lifetime ending at 0 overlaps nothing.
  auto unread = p.place(0, 2048, 0, 0);
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->address, 0x58000U);

  // Seven placements succeeded, and the store keeps them in call order. Entry 1 is the second
  // placement, on tile 0 with lifetime 3..6.
  ASSERT_EQ(p.store.size(), 7U);
  EXPECT_EQ(p.store[1], (Allocation{0, 0, 0x58400, 1024, 3, 6, AllocationKind::Home{}}));
}

TEST(AllocateRegion, ContinuesInTheNextRegion) {
  Planner p;
  // This fills the first region (size 0x28000) except for its last 0x100 bytes, which start at
  // 0x7FF00.
  ASSERT_TRUE(p.place(0, 0x80000 - 0x58000 - 0x100, 0, 2));
  // 0x200 bytes do not fit in the 0x100-byte gap, so the search moves on to the second region and
  // places the piece at its start, 0x88000.
  auto spill = p.place(0, 0x200, 1, 3);
  ASSERT_TRUE(spill);
  EXPECT_EQ(spill->address, 0x88000U);
  // Still fits in the gap of the first region.
  auto small = p.place(0, 0x100, 1, 3);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->address, 0x7FF00U);
}

TEST(AllocateRegion, FailuresAddNothing) {
  Planner p;
  ASSERT_TRUE(p.place(5, 0x100, 0, 2));
  // 0x58001 bytes is one more than the larger default region (0x88000 to 0xE0000 is 0x58000
  // bytes), so no region can hold it. The error gives the size in decimal, 360449.
  auto too_big = p.place(5, 0x58001, 0, 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "SRAM allocation failed: tile 5 has no arena for 360449 bytes allocating piece");
  EXPECT_EQ(p.store.size(), 1U);
  // The failed placement left no trace on the tile.
  auto after = p.place(5, 0x100, 0, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->address, 0x58100U);

  // A region ending near the top of the 32-bit range makes the end address 0xFFFFF000 + 0x2000
  // wrap. This is reported as an address overflow, not as a lack of space, and again nothing is
  // added to the store.
  p.regions = {{0xFFFFF000, 0xFFFFFFFF}};
  auto overflow = p.place(6, 0x2000, 0, 1);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "SRAM allocation failed: address overflow");
  EXPECT_EQ(p.store.size(), 2U);
}

TEST(AllocationKind, DebugForm) {
  EXPECT_EQ(AllocationKind(AllocationKind::Home{}).debug(), "Home");
  EXPECT_EQ(AllocationKind(AllocationKind::HomeAlias{3}).debug(), "HomeAlias { source: 3 }");
  EXPECT_EQ(AllocationKind(AllocationKind::ExchangeStaging{5}).debug(), "ExchangeStaging { phase: 5 }");
}

Allocation home(TensorId tensor, TileId tile, std::uint32_t address, PhaseIndex from, PhaseIndex until) {
  return Allocation{tensor, tile, address, 64, from, until, AllocationKind::Home{}};
}

// The same five allocations are indexed with a tensor id at, just past, and far beyond 4096.
// dense_heads() is expected only for ids up to 4096, and an empty store also counts as dense. In
// every case a tensor's chain visits its allocations in store order (positions 0, 2, 4), and an id
// with no allocations yields an empty range.
TEST(AllocationIndex, ChainsRunInStoreOrderWithDenseOrHashedHeads) {
  for (TensorId big : {TensorId{4096}, TensorId{4097}, TensorId{1} << 40}) {
    const AllocationStore store{home(big, 0, 0x58000, 0, 1), home(2, 0, 0x58040, 0, 1), home(big, 1, 0x58000, 0, 1),
                                home(2, 3, 0x58000, 0, 1), home(big, 2, 0x58000, 0, 1)};
    const AllocationIndex index(store);
    EXPECT_EQ(index.dense_heads(), big <= 4096) << big;
    std::vector<std::size_t> positions;
    for (auto it = index.allocations_of(big).begin(); it != index.allocations_of(big).end(); ++it) {
      positions.push_back(it.position());
    }
    EXPECT_EQ(positions, (std::vector<std::size_t>{0, 2, 4}));
    std::vector<TileId> tiles;
    for (const Allocation& a : index.allocations_of(2)) tiles.push_back(a.tile);
    EXPECT_EQ(tiles, (std::vector<TileId>{0, 3}));
    EXPECT_EQ(index.allocations_of(7).begin(), index.allocations_of(7).end());
  }
  const AllocationStore empty;
  EXPECT_TRUE(AllocationIndex(empty).dense_heads());
  EXPECT_EQ(AllocationIndex(empty).allocations_of(0).begin(), AllocationIndex(empty).allocations_of(0).end());
}

// For tensor 4 on tile 1, only Home and HomeAlias entries count; the staging entry and the tile-2
// home are ignored. At phase 3 only the alias [3,6) is live. At 5 the alias and the home [5,7) are
// both live but share 0x58100, so they agree. At 7 only [6,8) is live, and at 8 none is, which
// gives nullptr rather than an error.
TEST(AllocationIndex, LiveHome) {
  const AllocationStore store{
      Allocation{4, 1, 0x50000, 64, 0, 9, AllocationKind::ExchangeStaging{2}},
      home(4, 1, 0x58000, 0, 3),
      home(4, 2, 0x58000, 0, 9),
      Allocation{4, 1, 0x58100, 64, 3, 6, AllocationKind::HomeAlias{0}},
      home(4, 1, 0x58100, 5, 7),
      home(4, 1, 0x58200, 6, 8),
  };
  const AllocationIndex index(store);
  struct Case {
    PhaseIndex phase;
    // A zero address marks the phase as having no live home.
    std::uint32_t address;  // 0: no live home
  };
  for (const Case c :
       {Case{0, 0x58000}, Case{2, 0x58000}, Case{3, 0x58100}, Case{5, 0x58100}, Case{7, 0x58200}, Case{8, 0}}) {
    auto found = index.live_home(4, 1, c.phase);
    ASSERT_TRUE(found) << c.phase;
    if (c.address == 0) {
      EXPECT_EQ(*found, nullptr) << c.phase;
    } else {
      ASSERT_NE(*found, nullptr) << c.phase;
      EXPECT_EQ((*found)->address, c.address) << c.phase;
    }
  }
  // At phase 6 the alias has ended, but [5,7) at 0x58100 and [6,8) at 0x58200 are both live with
  // different addresses, so the lookup fails and names both addresses.
  auto ambiguous = index.live_home(4, 1, 6);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(),
            "SRAM allocation failed: tensor 4 has ambiguous live home addresses on tile 1 at phase 6: 0x58100 and "
            "0x58200");
  auto other_tensor = index.live_home(5, 1, 0);
  ASSERT_TRUE(other_tensor);
  EXPECT_EQ(*other_tensor, nullptr);
}

TEST(AllocationIndex, HomeLifetimes) {
  const AllocationStore store{
      Allocation{4, 1, 0x50000, 64, 2, 3, AllocationKind::ExchangeStaging{2}},
      home(4, 1, 0x58000, 0, 3),
      home(4, 2, 0x58000, 0, 9),
      Allocation{4, 1, 0x8a3c0, 64, 3, 6, AllocationKind::HomeAlias{3}},
  };
  const AllocationIndex index(store);
  // The string lists the home and alias entries of the tensor on that tile, in store order, as
  // address/from..until/kind, and skips staging entries. If there are none it prints "none".
  EXPECT_EQ(index.home_lifetimes(4, 1), "0x58000/0..3/Home,0x8a3c0/3..6/HomeAlias { source: 3 }");
  EXPECT_EQ(index.home_lifetimes(4, 7), "none");
  EXPECT_EQ(index.home_lifetimes(9, 1), "none");
}

}  // namespace
