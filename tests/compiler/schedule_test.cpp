/*
 * Compiles graphs through the compiler entry point and checks the schedule that results: its
 * ordered compute and exchange phases, the transfers in each exchange, per-tile SRAM allocations
 * with their lifetimes, kernel commands and progress logging. Most tests compile the standard
 * encoder graph or a small hand-built graph. Others call plan_memory or validate_transfers
 * directly on hand-made phases and transfers. Expected failures are matched on their full error
 * message, which also fixes which check fails first when several could.
 */
#include "ipu/compiler/schedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "ipu/support/log.hpp"

namespace {

using namespace ipu::compiler;

// Starts from default options and changes only the tile count, so every other setting, the SRAM
// regions included, keeps its default.
CompilerOptions with_tiles(std::uint16_t tiles) {
  CompilerOptions options;
  options.tiles = tiles;
  return options;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void; a failed build or compile is still reported before the dereference.
Schedule compile_encoder(std::uint16_t tiles) {
  auto graph = encoder_graph(EncoderDimensions::standard());
  EXPECT_TRUE(graph);
  auto schedule = compile(*graph, with_tiles(tiles));
  EXPECT_TRUE(schedule) << schedule.error().message();
  return std::move(*schedule);
}

// Builds the expected transfers when destinations to_first through to_first + count - 1 each
// receive one piece from source tile (destination mod source_modulus) + from_first; for example,
// transfers(0, 4, 4, 13, 1024, 4) sends tensor 13 from tiles 0, 1, 2 and 3 to tiles 4, 5, 6 and 7,
// 1024 bytes each, with no explicit staging address.
std::vector<Transfer> transfers(TileId from_first, TileId to_first, std::size_t count, TensorId tensor,
                                std::uint32_t bytes, std::size_t source_modulus) {
  std::vector<Transfer> list;
  for (std::size_t j = 0; j < count; ++j) {
    list.push_back(Transfer{static_cast<TileId>((to_first + j) % source_modulus + from_first),
                            static_cast<TileId>(to_first + j), tensor, bytes, std::nullopt});
  }
  return list;
}

// The 15 compute phases, one per operation, plus two inserted exchanges give 17 phases.
TEST(CompileEncoder, PhasesTransfersAllocationsAndPeak) {
  const Schedule s = compile_encoder(64);
  EXPECT_EQ(s.tile_count, 64);
  ASSERT_EQ(s.layouts.size(), 22U);
  ASSERT_EQ(s.phases.size(), 17U);

  // Every operation has a compute phase, in order; exchanges precede 8 and 13.
  OpIndex next_op = 0;
  for (PhaseIndex p = 0; p < s.phases.size(); ++p) {
    // The exchanges at 7 and 12 shift later operations, so operation 7 runs in phase 8 and
    // operation 11 runs in phase 13.
    if (p == 7 || p == 12) {
      EXPECT_TRUE(s.phases[p].is_exchange()) << p;
      continue;
    }
    ASSERT_TRUE(s.phases[p].is_compute()) << p;
    EXPECT_EQ(s.phases[p].compute()->op, next_op++) << p;
  }
  EXPECT_EQ(next_op, 15U);
  // attention_softmax (13): tiles 0-3 to 4-7.
  EXPECT_EQ(s.phases[7].exchange()->transfers, transfers(0, 4, 4, 13, 1024, 4));
  // norm2 (17): tile j mod 8 to tile j for j = 8 ... 31.
  EXPECT_EQ(s.phases[12].exchange()->transfers, transfers(0, 8, 24, 17, 1024, 8));

  // Homes lie at or above 0x58000, while every staging buffer sits at 0x50000 and lives exactly
  // from its exchange phase to the next phase. This lets buffers on one tile in different
  // exchanges share the address.
  std::size_t homes = 0;
  std::size_t staging = 0;
  for (const Allocation& a : s.allocations) {
    EXPECT_EQ(a.size, 1024U);
    if (a.kind.is<AllocationKind::Home>()) {
      ++homes;
      EXPECT_GE(a.address, 0x58000U);
    } else {
      ++staging;
      const auto* kind = a.kind.get_if<AllocationKind::ExchangeStaging>();
      ASSERT_NE(kind, nullptr);
      EXPECT_TRUE(kind->phase == 7 || kind->phase == 12);
      EXPECT_EQ(a.live_from, kind->phase);
      EXPECT_EQ(a.live_until, kind->phase + 1);
      EXPECT_EQ(a.address, 0x50000U);
    }
  }
  // The 28 staging buffers match the 4 + 24 transfers of the two exchanges, one per destination;
  // together with 360 homes they total 388.
  EXPECT_EQ(s.allocations.size(), 388U);
  EXPECT_EQ(homes, 360U);
  EXPECT_EQ(staging, 28U);
  // Homes come first, then the staging buffers in phase and transfer order.
  EXPECT_TRUE(s.allocations[359].kind.is<AllocationKind::Home>());
  // Fields run tensor, tile, address, size, live_from, live_until, kind. The first staging buffer
  // serves the first transfer of phase 7 (tensor 13 to tile 4); the last serves tile 31, the final
  // destination of phase 12.
  EXPECT_EQ(s.allocations[360], (Allocation{13, 4, 0x50000, 1024, 7, 8, AllocationKind::ExchangeStaging{7}}));
  EXPECT_EQ(s.allocations[387], (Allocation{17, 31, 0x50000, 1024, 12, 13, AllocationKind::ExchangeStaging{12}}));

  // The schedule peak equals the largest per-tile peak; only tiles 0-7 reach it, and peak_sram has
  // one entry for each of the 64 tiles.
  EXPECT_EQ(s.peak_bytes(), 41984U);
  ASSERT_EQ(s.peak_sram.size(), 64U);
  for (const auto& [tile, peak] : s.peak_sram) {
    if (tile < 8) {
      EXPECT_EQ(peak, 41984U) << tile;
    } else {
      EXPECT_LT(peak, 41984U) << tile;
    }
  }
}

// With one tile every operand is already local, so there is no exchange phase and no staging
// buffer, only the 22 home allocations, one per tensor.
TEST(CompileEncoder, OneTileHasNoExchange) {
  const Schedule s = compile_encoder(1);
  EXPECT_EQ(s.phases.size(), 15U);
  for (const Phase& phase : s.phases) EXPECT_TRUE(phase.is_compute());
  EXPECT_EQ(s.allocations.size(), 22U);
  EXPECT_EQ(s.peak_bytes(), 294912U);
  EXPECT_EQ(s.peak_sram.size(), 1U);
  EXPECT_EQ(s.tile_count, 1);
}

// Compiling for 1472 tiles gives the same JSON as 64 tiles once tile_count is overwritten, so
// layouts, phases and allocations use none of the extra tiles.
TEST(CompileEncoder, WholeChipMatchesTheDefaultExceptTheTileCount) {
  Json a = compile_encoder(64);
  Json b = compile_encoder(1472);
  EXPECT_EQ(b["tile_count"], 1472);
  b["tile_count"] = 64;
  EXPECT_EQ(a, b);
}

// A zero tile count is reported only after an output is marked, which shows that graph validation
// runs before the options check.
TEST(Compile, ReportsTheFirstFailingStep) {
  Graph g;
  const TensorId x = g.tensor("x", {2, 4}, TensorKind::Input);
  auto out = g.gelu("out", x);
  ASSERT_TRUE(out);
  // Validation comes before the options.
  auto no_outputs = compile(g, with_tiles(0));
  ASSERT_FALSE(no_outputs);
  EXPECT_EQ(no_outputs.error().message(), "invalid graph: graph has no outputs");
  g.mark_output(*out);
  auto bad_options = compile(g, with_tiles(0));
  ASSERT_FALSE(bad_options);
  EXPECT_EQ(bad_options.error().message(), "invalid graph: invalid compiler options");

  // A tensor too large for any tile is rejected, never shrunk by overflow.
  Graph huge;
  // The element count 2^32 * 2^32 overflows 64 bits; the reported size is the saturated maximum
  // 18446744073709551615, so allocation fails instead of wrapping to a small size that might fit.
  const TensorId big = huge.tensor("big", {std::size_t{1} << 32, std::size_t{1} << 32}, TensorKind::Input);
  huge.mark_output(*huge.gelu("out", big));
  auto too_big = compile(huge, with_tiles(1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            "SRAM allocation failed: tile 0 has no arena for 18446744073709551615 bytes allocating big");

  // The 32-byte home region fits x {2, 4} (8 elements, 32 bytes) but not out as well, because both
  // are live in phase 0.
  CompilerOptions tiny;
  tiny.home_regions = {{0x58000, 0x58020}};
  auto no_room = compile(g, tiny);
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().message(), "SRAM allocation failed: tile 0 has no arena for 32 bytes allocating out");
}

// Each case compiles one gelu whose output shape may split across tiles differently from its
// input; an exchange phase comes before the compute only when some output tile lacks its input
// piece.
TEST(Compile, TransfersFollowTheOutputLayout) {
  struct Case {
    const char* what;
    Shape input_shape;
    TensorKind input_kind;
    Shape output_shape;
    std::vector<Transfer> expected;  // tensor 0 moved
  };
  // The {4, 256} input sits on tiles 0-3 and is sent cyclically to output tiles 4-7; the {3, 100}
  // input sits on two tiles, so tiles 2-7 each get 600 bytes from tile (destination mod 2).
  const Case cases[] = {
      {"same layout", {32, 64}, TensorKind::Input, {32, 64}, {}},
      {"more input tiles than output tiles", {64, 256}, TensorKind::Weight, {32, 256}, {}},
      {"fewer input tiles repeat cyclically", {4, 256}, TensorKind::Input, {8, 256}, transfers(0, 4, 4, 0, 1024, 4)},
      {"uneven pieces round up", {3, 100}, TensorKind::Input, {8, 256}, transfers(0, 2, 6, 0, 600, 2)},
  };
  for (const auto& c : cases) {
    Graph g;
    const TensorId x = g.tensor("x", c.input_shape, c.input_kind);
    auto out = g.op("out", OpKind::Gelu{}, {x}, c.output_shape);
    ASSERT_TRUE(out);
    g.mark_output(*out);
    auto s = compile(g, CompilerOptions{});
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    if (c.expected.empty()) {
      ASSERT_EQ(s->phases.size(), 1U) << c.what;
    } else {
      ASSERT_EQ(s->phases.size(), 2U) << c.what;
      EXPECT_EQ(s->phases[0].exchange()->transfers, c.expected) << c.what;
    }
    EXPECT_TRUE(s->phases.back().is_compute()) << c.what;
  }
}

// Adding x to itself over 8 output tiles sends x twice to each destination in one exchange; op
// accepts the graph, and transfer validation rejects the schedule.
TEST(Compile, AnOperandUsedTwiceIsSentTwiceAndRejected) {
  Graph g;
  const TensorId x = g.tensor("x", {256}, TensorKind::Input);
  auto out = g.op("twice", OpKind::Add{}, {x, x}, {8, 256});
  ASSERT_TRUE(out);
  g.mark_output(*out);
  auto s = compile(g, CompilerOptions{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid graph: multiple sends target one tensor region in an epoch");
}

// Expects one command per output tile in tile order. The worker count rises from 1 to 6 between 95
// and 96 elements, and only the last tile's command has the tail role.
TEST(Compile, KernelCommands) {
  struct Case {
    Shape shape;
    std::size_t tiles;
    std::uint8_t workers;
  };
  for (const Case& c : {Case{{95}, 1, 1}, Case{{96}, 1, 6}, Case{{8, 256}, 8, 6}}) {
    Graph g;
    const TensorId x = g.tensor("x", c.shape, TensorKind::Input);
    const TensorId y = g.tensor("y", c.shape, TensorKind::Input);
    auto out = g.binary("sum", OpKind::Mul{}, x, y);
    ASSERT_TRUE(out);
    g.mark_output(*out);
    auto s = compile(g, CompilerOptions{});
    ASSERT_TRUE(s);
    ASSERT_EQ(s->phases.size(), 1U);
    const auto& commands = s->phases[0].compute()->commands;
    ASSERT_EQ(commands.size(), c.tiles);
    for (std::size_t i = 0; i < c.tiles; ++i) {
      const KernelCommand& command = *commands[i];
      EXPECT_EQ(command.tile, i);
      EXPECT_EQ(command.output, *out);
      EXPECT_EQ(command.inputs, (std::vector<TensorId>{x, y}));
      EXPECT_TRUE(command.arguments.empty());
      EXPECT_TRUE(command.metadata.empty());
      const SpecializationKey& key = *command.specialization;
      EXPECT_EQ(key.operation, "mul");
      EXPECT_EQ(key.shape, c.shape);
      EXPECT_EQ(key.worker_count, c.workers);
      EXPECT_EQ(key.role, i + 1 == c.tiles ? "tail" : "body");
      EXPECT_EQ(key.alignment, 16U);
      EXPECT_EQ(key.abi, KernelAbi(KernelAbi::Generic{}));
    }
  }
}

// Lifetimes are half-open [live_from, live_until). unread is read by no phase ([0, 0)) and shares
// 0x58000 with x, and out (from phase 1) reuses it after x ends at 1. h, live [0, 2), goes after w
// at 0x58020 + 64 = 0x58060.
TEST(PlanMemory, LifetimesDecideWhichPiecesShareAddresses) {
  Graph g;
  const TensorId x = g.tensor("x", {2, 4}, TensorKind::Input);
  const TensorId w = g.tensor("w", {4, 4}, TensorKind::Weight);
  const TensorId unread = g.tensor("unread", {4}, TensorKind::Input);
  auto h = g.matmul("h", x, w);
  auto out = g.gelu("out", *h);
  g.mark_output(*out);
  auto s = compile(g, CompilerOptions{});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->phases.size(), 2U);
  const Allocation expected[] = {
      {x, 0, 0x58000, 32, 0, 1, AllocationKind::Home{}},      {w, 0, 0x58020, 64, 0, 1, AllocationKind::Home{}},
      {unread, 0, 0x58000, 16, 0, 0, AllocationKind::Home{}}, {*h, 0, 0x58060, 32, 0, 2, AllocationKind::Home{}},
      {*out, 0, 0x58000, 32, 1, 2, AllocationKind::Home{}},
  };
  EXPECT_EQ(s->allocations, std::vector<Allocation>(std::begin(expected), std::end(expected)));
  // 0x8080 is the end of h, 0x58060 + 0x20 = 0x58080, minus 0x50000.
  EXPECT_EQ(s->peak_sram, (std::map<TileId, std::uint32_t>{{0, 0x8080}}));
}

// Thirteen tensors of 4 elements, 16 bytes each, with tensor 12 the only output.
TEST(PlanMemory, OneStagingBufferPerTensorAndDestination) {
  Graph g;
  for (int i = 0; i < 13; ++i) g.tensor("t" + std::to_string(i), {4}, TensorKind::Input);
  g.mark_output(12);
  const CompilerOptions options;
  std::vector<Layout> layouts;
  for (const Tensor& t : g.tensors) layouts.push_back(choose_layout(t, options.tiles));
  // Phase 0 sends tensor 12 to tile 1 twice and tensor 3 to tile 2; phase 1 sends tensor 12 to
  // tile 1 again.
  const std::vector<Phase> phases{
      Phase::Exchange{{{0, 1, 12, 10, std::nullopt}, {2, 1, 12, 10, std::nullopt}, {0, 2, 3, 8, std::nullopt}}},
      Phase::Exchange{{{0, 1, 12, 10, std::nullopt}}},
  };
  auto store = plan_memory(g, layouts, phases, options);
  ASSERT_TRUE(store);
  // There are 13 homes plus 3 staging buffers. The two phase-0 sends of tensor 12 to tile 1 share
  // one buffer, and the phase-1 send gets its own. Each buffer takes the tensor's 16 bytes, not
  // the 10 or 8 bytes transferred.
  ASSERT_EQ(store->size(), 16U);
  EXPECT_EQ((*store)[13], (Allocation{12, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}}));
  EXPECT_EQ((*store)[14], (Allocation{3, 2, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}}));
  EXPECT_EQ((*store)[15], (Allocation{12, 1, 0x50000, 16, 1, 2, AllocationKind::ExchangeStaging{1}}));
  // Transferred tensors stay live through their exchange phase; the output
  // through the last phase; the others are read by no phase.
  EXPECT_EQ((*store)[3].live_until, 1U);
  EXPECT_EQ((*store)[12].live_until, 2U);
  EXPECT_EQ((*store)[5].live_until, 0U);

  // An 8-byte staging region cannot hold a 16-byte buffer, so planning fails at the first staging
  // allocation, tensor 12 on tile 1.
  CompilerOptions small = options;
  small.staging_region = {0x50000, 0x50008};
  auto failed = plan_memory(g, layouts, phases, small);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "SRAM allocation failed: tile 1 has no arena for 16 bytes allocating tensor 12 exchange staging");
}

// Transfers must join different tiles and carry bytes. An explicit staging address must be word
// aligned and must not run past 2^32. On one tile, no two transfers may target one tensor or have
// overlapping explicit regions.
TEST(ValidateTransfers, Cases) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    std::string error;  // empty: accepted
  };
  // Each transfer comes from tile 9 and has an explicit staging address.
  const auto explicit_at = [](TileId destination, TensorId tensor, std::uint32_t address, std::uint32_t bytes) {
    return Transfer{9, destination, tensor, bytes, address};
  };
  // 0xFFFFFFF0 + 0x20 = 0x100000010 exceeds 32 bits. In the overlapping case, [0x5000C, 0x50020)
  // cuts into [0x50000, 0x50010), while the adjacent pair only touches at 0x50010.
  const Case cases[] = {
      {"empty", {}, ""},
      {"to itself", {{3, 3, 0, 4, std::nullopt}}, "invalid graph: invalid exchange transfer"},
      {"no bytes", {{3, 4, 0, 0, std::nullopt}}, "invalid graph: invalid exchange transfer"},
      {"unaligned staging",
       {explicit_at(1, 0, 0x50002, 4)},
       "invalid graph: exchange staging address is not word aligned"},
      {"staging past 4 GiB",
       {explicit_at(1, 0, 0xFFFFFFF0, 0x20)},
       "SRAM allocation failed: exchange staging address overflow"},
      {"two sends of one tensor to one tile",
       {{0, 1, 5, 4, std::nullopt}, {2, 1, 5, 4, std::nullopt}},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"adjacent regions", {explicit_at(1, 0, 0x50000, 0x10), explicit_at(1, 1, 0x50010, 0x10)}, ""},
      {"overlapping regions",
       {explicit_at(1, 0, 0x5000C, 0x14), explicit_at(1, 1, 0x50000, 0x10)},
       "SRAM allocation failed: direct exchange staging regions overlap on one tile"},
      {"same region on different tiles", {explicit_at(1, 0, 0x50000, 0x10), explicit_at(2, 0, 0x50000, 0x10)}, ""},
      // Per-transfer checks run before the overlap check.
      {"overlap and a later bad transfer",
       {explicit_at(1, 0, 0x50000, 0x10), explicit_at(1, 1, 0x50000, 0x10), {4, 4, 0, 4, std::nullopt}},
       "invalid graph: invalid exchange transfer"},
  };
  for (const auto& c : cases) {
    auto result = validate_transfers(c.transfers);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
    }
  }
}

// Captures JSON log lines, compiles the encoder once successfully and once with zero tiles, then
// detaches the sink. With ipu_compiler at debug, the success yields three events and the failure
// only its start; the SRAM summary is logged at DEBUG.
TEST(Compile, LogsItsProgress) {
  namespace log = ipu::log;
  ASSERT_TRUE(log::install(log::Config{log::Format::Json, false, "info,ipu_compiler=debug"}));
  std::vector<nlohmann::json> events;
  log::set_sink([&](std::string_view line) { events.push_back(nlohmann::json::parse(line)); });
  compile_encoder(64);
  auto graph = encoder_graph(EncoderDimensions::standard());
  (void)compile(*graph, with_tiles(0));
  log::set_sink([](std::string_view) {});

  std::vector<nlohmann::json> fields;
  for (const auto& e : events) fields.push_back(e["fields"]);
  ASSERT_EQ(fields.size(), 4U);
  EXPECT_EQ(fields[0],
            (nlohmann::json{{"message", "compiling graph"}, {"operations", 15}, {"tensors", 22}, {"tiles", 64}}));
  EXPECT_EQ(fields[1], (nlohmann::json{{"message", "planned tile SRAM"}, {"peak_bytes", 41984}}));
  EXPECT_EQ(
      fields[2],
      (nlohmann::json{
          {"message", "graph compilation completed"}, {"phases", 17}, {"allocations", 388}, {"peak_bytes", 41984}}));
  EXPECT_EQ(events[1]["level"], "DEBUG");
  // A failed compilation logs only its start.
  EXPECT_EQ(fields[3]["message"], "compiling graph");
  EXPECT_EQ(fields[3]["tiles"], 0);
}

}  // namespace
