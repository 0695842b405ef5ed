/*
 * Tests how a Schedule's exchange phases are lowered into per-tile fabric programs for the c600
 * topology. Helpers build allocations, transfers and one-phase schedules, and point_rows rebuilds
 * the rows that the exchange builder API should give for a plain transfer. Each test compares the
 * lowered groups, which are ordered into colour epochs, with these rows. It also checks that every
 * tile's program lasts the phase horizon, and, through expect_data_meets_receivers, that each send
 * reaches each receiver's multiplexer at the cycle the topology predicts. Further cases cover
 * chunking, relays from staging buffers, error messages and causes, the debug log events, and the
 * JSON form of the result.
 */
#include "ipu/compiler/lowering.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "ipu/exchange/builder.hpp"
#include "ipu/support/log.hpp"

namespace {

using namespace ipu::compiler;
namespace ex = ipu::exchange;

// The topology is built once on first use and shared by every test, because point_rows and the
// lowering must use the same instance.
const ex::Topology& c600() {
  static const ex::Topology topology = ex::Topology::c600();
  return topology;
}

// By default a home holds 1024 bytes and stays live from phase 0 to phase 100, which covers every
// phase these schedules use.
Allocation home(TensorId tensor, TileId tile, std::uint32_t address, std::uint32_t size = 1024,
                PhaseIndex live_from = 0, PhaseIndex live_until = 100) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// A staging buffer is tagged with the phase that fills it. Unless live_until is given, it lives
// only for [phase, phase + 1).
Allocation staging(TensorId tensor, TileId tile, PhaseIndex phase, std::uint32_t address = 0x50000,
                   std::uint32_t size = 1024, std::optional<PhaseIndex> live_until = std::nullopt) {
  return Allocation{tensor, tile, address, size, phase, live_until.value_or(phase + 1),
                    AllocationKind::ExchangeStaging{phase}};
}

// Leaving address empty makes the lowering look up the destination's staging allocation. Giving
// one bypasses that lookup.
Transfer move(TileId from, TileId to, TensorId tensor, std::uint32_t bytes = 1024,
              std::optional<std::uint32_t> address = std::nullopt) {
  return Transfer{from, to, tensor, bytes, address};
}

// A schedule whose only phase exchanges `transfers`.
Schedule one_exchange(std::vector<Transfer> transfers, AllocationStore allocations, TileId tile_count = 1472) {
  Schedule s;
  s.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  s.allocations = std::move(allocations);
  s.tile_count = tile_count;
  return s;
}

// This expects exactly one lowered phase. Otherwise it returns an empty phase so that later
// assertions fail instead of indexing into nothing.
LoweredExchangePhase lower_one(const Schedule& s) {
  auto lowered = s.lower_exchanges(c600());
  EXPECT_TRUE(lowered) << lowered.error().message();
  if (!lowered || lowered->size() != 1) return {};
  return std::move(lowered->front());
}

// A failed row counts as a test failure and is replaced by an empty Row, so the comparisons that
// follow fail as well.
ex::Row unwrap(std::expected<ex::Row, ex::ExchangeError> row) {
  EXPECT_TRUE(row) << row.error().message();
  return row.value_or(ex::Row{});
}

// The duration of a word sequence, or 0 if the planner rejects it.
std::uint32_t cycles(std::span<const ex::Word> words) { return ex::plan_event_cycles(words).value_or(0); }

// The programs a point-to-point exchange at offset 0 must produce.
std::pair<ex::Row, ex::Row> point_rows(TileId from, TileId to, std::uint32_t words, std::uint32_t source,
                                       std::uint32_t destination) {
  // The plan is made for a number of 4-byte words. The sender gets the source address patched in,
  // and the receiver is first finalized for the sender's physical tile and then patched with the
  // destination address.
  auto plan = c600().point_to_point(from, to, words);
  EXPECT_TRUE(plan);
  const ex::Row sender = unwrap(ex::patch_sender_address(plan->sender, source));
  const ex::Row receiver =
      unwrap(ex::patch_receiver_address(unwrap(ex::finalize_point_receiver(plan->receiver, c600().physical(from))),
                                        destination));
  return {sender, receiver};
}

// Walks the composed program of every tile of a phase and checks the fabric
// timing end to end: for each group, in lowering order, the sender's send
// word starts at cycle S, and each destination selects that sender on its
// receive multiplexer (a tile-selecting XPIC) exactly at S + time_to_mux.
void expect_data_meets_receivers(const LoweredExchangePhase& phase) {
  // Only single-epoch phases are handled. Each tile's program is walked word by word while cycles
  // are summed, recording the start cycle of every send and every multiplexer selection that is
  // not the plain receive selector.
  ASSERT_EQ(phase.epochs.size(), 1U);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  struct Events {
    std::vector<std::uint32_t> sends;                                  // start cycles
    std::vector<std::pair<std::uint32_t, std::uint32_t>> selections;  // (cycle, selected tile)
    std::size_t next_send = 0, next_selection = 0;
  };
  std::map<TileId, Events> events;
  for (const auto& [tile, program] : epoch.tile_rows) {
    std::uint32_t cycle = 0;
    for (ex::Word w : program) {
      const auto kind = ex::word_kind(w);
      if (kind == ex::WordKind::Send) events[tile].sends.push_back(cycle);
      if (kind == ex::WordKind::Xpic && (w & 0x1FFF) != ex::kReceiveSelector) {
        // The selection takes effect at the current cycle plus the field read from bits 14 and up.
        // The selected tile is the low field, which is compared later with the physical source
        // tile.
        events[tile].selections.emplace_back(cycle + ((w >> 14) & 0xFFF), w & 0x1FFF);
      }
      cycle += ex::word_cycles(w);
    }
    // Every tile's program, whatever it does, must take exactly the phase's estimated cycles.
    EXPECT_EQ(cycle, phase.cost.estimated_cycles) << "tile " << tile;
  }
  // Groups are matched to events in lowering order, each consuming the next unused send on its
  // source tile and the next unused selection on each destination. This pairing is only valid
  // because the lowering emits groups in the order their words appear in each program.
  for (const LoweredExchangeGroup& g : epoch.groups) {
    Events& from = events[g.source_tile];
    ASSERT_LT(from.next_send, from.sends.size()) << "tile " << g.source_tile;
    const std::uint32_t sent = from.sends[from.next_send++];
    const std::uint16_t s = c600().physical(g.source_tile);
    for (TileId d : g.destination_tiles) {
      Events& to = events[d];
      ASSERT_LT(to.next_selection, to.selections.size()) << "tile " << d;
      const auto [cycle, selected] = to.selections[to.next_selection++];
      EXPECT_EQ(selected, s) << g.source_tile << " -> " << d;
      // Both sides are widened to 64-bit signed values so that the sum with time_to_mux cannot
      // wrap before the comparison.
      EXPECT_EQ(static_cast<std::int64_t>(cycle),
                static_cast<std::int64_t>(sent) + ex::time_to_mux(s, c600().physical(d)))
          << g.source_tile << " -> " << d;
    }
  }
}

TEST(LowerExchanges, TransfersSharingNoTileArePointToPointInOneEpoch) {
  // Eight transfers between sixteen tiles spread over the chip, so that the
  // rows have different lengths before they are composed.
  std::vector<Transfer> transfers;
  AllocationStore allocations;
  // Sources are tiles 0, 180 and so on up to 1260, and destinations run from 1471 down to 792, so
  // no tile is used twice. The sizes range from 64 to 512 bytes, which gives receive rows of
  // different lengths.
  for (TileId i = 0; i < 8; ++i) {
    const auto from = static_cast<TileId>(i * 180);
    const auto to = static_cast<TileId>(1471 - i * 97);
    transfers.push_back(move(from, to, i, 64 * (i + 1)));
    allocations.push_back(home(i, from, 0x58000 + 0x400 * i));
    allocations.push_back(staging(i, to, 0, 0x50000 + 0x100 * i));
  }
  const LoweredExchangePhase phase = lower_one(one_exchange(transfers, allocations));
  EXPECT_EQ(phase.phase, 0U);
  ASSERT_EQ(phase.epochs.size(), 1U);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  ASSERT_EQ(epoch.groups.size(), 8U);
  std::set<std::uint32_t> row_lengths;
  std::uint64_t horizon = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const Transfer& t = transfers[i];
    const LoweredExchangeGroup& g = epoch.groups[i];
    EXPECT_EQ(g.source_tile, t.source_tile);
    EXPECT_EQ(g.destination_tiles, std::vector<TileId>{t.destination_tile});
    EXPECT_EQ(g.tensor, t.tensor);
    EXPECT_EQ(g.bytes, t.bytes);
    EXPECT_EQ(g.addressing, ExchangeAddressing::Absolute);
    // Each expected row pair is built independently at offset 0, because no group has to wait for
    // another.
    const auto [sender, receiver] =
        point_rows(t.source_tile, t.destination_tile, t.bytes / 4, 0x58000 + 0x400 * i, 0x50000 + 0x100 * i);
    EXPECT_EQ(g.sender, sender) << i;
    EXPECT_EQ(g.receivers, std::vector<ex::Row>{receiver}) << i;
    row_lengths.insert(cycles(receiver));
    horizon = std::max<std::uint64_t>({horizon, cycles(sender), cycles(receiver)});
  }
  // More than one distinct receive-row length shows that composing the programs had to pad the
  // shorter ones up to the horizon.
  EXPECT_GT(row_lengths.size(), 1U);

  // Every tile's program lasts exactly the phase's horizon.
  ASSERT_EQ(epoch.tile_rows.size(), 16U);
  for (const auto& [tile, program] : epoch.tile_rows) {
    EXPECT_EQ(program.front(), ex::kEntryWord) << tile;
    EXPECT_EQ(program.back(), ex::kReturnWord) << tile;
    EXPECT_EQ(cycles(program), horizon) << tile;
  }
  // There is one launch, and the horizon is the longest single row. The payload is the sum of 64 ×
  // (i + 1) for i from 0 to 7, which is 2304 bytes or 576 words.
  const ExchangeCost cost{1, horizon, 2304 / 4};
  EXPECT_EQ(epoch.cost, cost);
  EXPECT_EQ(phase.cost, cost);
}

TEST(LowerExchanges, OneChunkForSeveralTilesIsOneMulticastWithSortedDestinations) {
  // The two transfers share source, tensor and size, so they merge into one group. The
  // destinations come out sorted as 5, 9 even though they were listed as 9, 5.
  const Schedule s = one_exchange({move(3, 9, 0, 256), move(3, 5, 0, 256)},
                                  {home(0, 3, 0x58100), staging(0, 9, 0, 0x50200), staging(0, 5, 0, 0x50000)});
  const LoweredExchangePhase phase = lower_one(s);
  ASSERT_EQ(phase.epochs.size(), 1U);
  ASSERT_EQ(phase.epochs[0].groups.size(), 1U);
  const LoweredExchangeGroup& g = phase.epochs[0].groups[0];
  EXPECT_EQ(g.destination_tiles, (std::vector<TileId>{5, 9}));

  const std::uint16_t receivers[] = {5, 9};
  // 256 bytes are 64 words, and the multicast receivers are given in sorted order: tile 5 first,
  // then tile 9.
  auto plan = c600().multicast(3, receivers, 64, 0);
  ASSERT_TRUE(plan);
  EXPECT_EQ(g.sender, unwrap(ex::patch_sender_address(plan->sender, 0x58100)));
  // Each receiver keeps its own staging address after the sort.
  EXPECT_EQ(g.receivers, (std::vector<ex::Row>{unwrap(ex::patch_receiver_address(plan->receivers[0], 0x50000)),
                                               unwrap(ex::patch_receiver_address(plan->receivers[1], 0x50200))}));
  EXPECT_EQ(phase.cost.payload_words, 64U);
  // The programs cover tile 3 and the two destinations.
  EXPECT_EQ(phase.epochs[0].tile_rows.size(), 3U);
}

// Checks the lowering of the relay schedule below.
void relay_case(const Schedule& s) {
  // The schedule passed in has tile 1 forwarding tensor 0 to tile 2 after receiving it from tile
  // 0, while tiles 3 and 4 also send to tile 2. All four are point-to-point groups in a single
  // lowered epoch.
  const LoweredExchangePhase phase = lower_one(s);
  ASSERT_EQ(phase.epochs.size(), 1U);
  const auto& groups = phase.epochs[0].groups;
  ASSERT_EQ(groups.size(), 4U);
  // Epoch order: {0 -> 1, 3 -> 2}, {1 -> 2}, {4 -> 2}.
  const std::pair<TileId, TileId> expected[] = {{0, 1}, {3, 2}, {1, 2}, {4, 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(groups[i].source_tile, expected[i].first) << i;
    EXPECT_EQ(groups[i].destination_tiles, std::vector<TileId>{expected[i].second}) << i;
  }

  // The first epoch is point-to-point at offset 0.
  const auto [first_sender, first_receiver] = point_rows(0, 1, 256, 0x58000, 0x50000);
  EXPECT_EQ(groups[0].sender, first_sender);
  EXPECT_EQ(groups[0].receivers[0], first_receiver);
  // h1 is the end of the first colour class, the longest of its two sender and two receiver rows.
  const std::uint32_t h1 = std::max({cycles(groups[0].sender), cycles(groups[0].receivers[0]),
                                     cycles(groups[1].sender), cycles(groups[1].receivers[0])});

  // The relay starts at h + 1 and sends from tile 1's staging buffer.
  const std::uint16_t to_two[] = {2};
  auto relay = c600().multicast(1, to_two, 256, 0);
  ASSERT_TRUE(relay);
  // The relay is shifted to start at h1 + 1 and reads from tile 1's staging buffer at 0x50000. It
  // writes to tile 2's staging buffer for tensor 0 at 0x50400.
  EXPECT_EQ(groups[2].sender,
            unwrap(ex::patch_sender_address(unwrap(ex::offset_plan(relay->sender, h1 + 1)), 0x50000)));
  EXPECT_EQ(groups[2].receivers[0],
            unwrap(ex::patch_receiver_address(unwrap(ex::offset_plan(relay->receivers[0], h1 + 1)), 0x50400)));
  // After shifting, word 1 of the sender is the delay that holds it until h1 + 1. The fourth group
  // is likewise delayed until just after the third ends.
  EXPECT_EQ(groups[2].sender[1], ex::delay_word(h1 + 1));
  const std::uint32_t h2 = std::max(cycles(groups[2].sender), cycles(groups[2].receivers[0]));
  EXPECT_EQ(groups[3].sender[1], ex::delay_word(h2 + 1));

  // Tile 1 receives, then sends; every program ends at the phase's end.
  for (const auto& [tile, program] : phase.epochs[0].tile_rows) {
    EXPECT_EQ(cycles(program), phase.cost.estimated_cycles) << tile;
  }
  // The five programs are for tiles 0 to 4.
  EXPECT_EQ(phase.epochs[0].tile_rows.size(), 5U);
  expect_data_meets_receivers(phase);
  // The phase ends when the last group ends. The payload is four transfers of 1024 bytes, which is
  // 1024 words.
  EXPECT_EQ(phase.cost, (ExchangeCost{1, std::max(cycles(groups[3].sender), cycles(groups[3].receivers[0])), 1024}));
}

TEST(LowerExchanges, GroupsSharingATileGoToLaterEpochsAndRelaysWaitForTheirData) {
  // Tensor 0 reaches tile 1 in this phase and is sent on from tile 1's
  // staging buffer to tile 2, which also receives tensors 1 and 2. The relay
  // has the largest degree and is coloured first (epoch 0), but its data
  // arrives with the 0 -> 1 transfer (epoch 1), which therefore runs first.
  // A home of tensor 0 on tile 1 whose lifetime has ended changes nothing:
  // the relay still sends what arrives in this phase.
  for (const bool ended_home : {false, true}) {
    SCOPED_TRACE(ended_home ? "ended home on the relay tile" : "no home on the relay tile");
    AllocationStore allocations{home(0, 0, 0x58000), home(1, 3, 0x58400), home(2, 4, 0x58800),
                                staging(0, 1, 0, 0x50000), staging(0, 2, 0, 0x50400), staging(1, 2, 0, 0x50800),
                                staging(2, 2, 0, 0x50c00)};
    // A home whose lifetime is [0, 0) is never live, so the relay must still read tensor 0 from
    // the staging buffer filled in this phase.
    if (ended_home) allocations.push_back(home(0, 1, 0x5a000, 1024, 0, 0));
    relay_case(one_exchange({move(1, 2, 0), move(0, 1, 0), move(3, 2, 1), move(4, 2, 2)}, allocations));
  }
}

TEST(LowerExchanges, SplitsTransfersIntoChunksOfOneExchange) {
  // 16596 bytes is 4149 words, which the lowering splits into a head of 4148 words (16592 bytes)
  // and a tail of 1 word.
  const Schedule s =
      one_exchange({move(0, 1, 0, 16596)}, {home(0, 0, 0x60000, 16608), staging(0, 1, 0, 0x50000, 16608)});
  const LoweredExchangePhase phase = lower_one(s);
  ASSERT_EQ(phase.epochs.size(), 1U);
  const auto& groups = phase.epochs[0].groups;
  ASSERT_EQ(groups.size(), 2U);
  // The chunks share both tiles, so they run in two epochs. With equal
  // saturation, degree, source tile and tensor the later group (the 4-byte
  // tail, both addresses advanced by 16592) is coloured first.
  EXPECT_EQ(groups[0].bytes, 4U);
  EXPECT_EQ(groups[1].bytes, 16592U);
  // The tail starts 16592 bytes into both buffers. It is lowered first, at offset 0, and the head
  // then waits until h + 1.
  const auto [sender, receiver] = point_rows(0, 1, 1, 0x60000 + 16592, 0x50000 + 16592);
  EXPECT_EQ(groups[0].sender, sender);
  EXPECT_EQ(groups[0].receivers[0], receiver);
  const std::uint32_t h = std::max(cycles(sender), cycles(receiver));
  const std::uint16_t to_one[] = {1};
  auto head = c600().multicast(0, to_one, 4148, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(groups[1].sender, unwrap(ex::patch_sender_address(unwrap(ex::offset_plan(head->sender, h + 1)), 0x60000)));
  EXPECT_EQ(groups[1].receivers[0],
            unwrap(ex::patch_receiver_address(unwrap(ex::offset_plan(head->receivers[0], h + 1)), 0x50000)));
  // The payload still counts all 4149 words across both chunks.
  EXPECT_EQ(phase.cost.payload_words, 4149U);
}

TEST(LowerExchanges, SendsAStagedCopyThatIsStillLive) {
  // Tensor 0 arrives on tile 1 in phase 0 into a buffer that stays live
  // until phase 3; phase 2 sends it on from there, not from the buffer of
  // phase 2 (which would hold the data only if it arrived in phase 2).
  Schedule s;
  // Phase 0 delivers tensor 0 to tile 1, and phase 1 is compute, which is not lowered. In phase 2
  // tile 1 forwards the tensor to tile 2 while tile 3 sends another copy to tile 1.
  s.phases.emplace_back(Phase::Exchange{{move(0, 1, 0)}});
  s.phases.emplace_back(Phase::Compute{});
  s.phases.emplace_back(Phase::Exchange{{move(1, 2, 0), move(3, 1, 0)}});
  // Tile 1's phase-0 staging buffer at 0x50000 lives until phase 3, so it is still valid in phase
  // 2. The phase-2 buffer at 0x50400 is filled only by the transfer from tile 3.
  s.allocations = {home(0, 0, 0x58000), home(0, 3, 0x58000), staging(0, 1, 0, 0x50000, 1024, 3),
                   staging(0, 1, 2, 0x50400), staging(0, 2, 2, 0x50000)};
  s.tile_count = 4;
  auto lowered = s.lower_exchanges(c600());
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 2U);
  EXPECT_EQ((*lowered)[1].phase, 2U);
  const auto& groups = (*lowered)[1].epochs.at(0).groups;
  ASSERT_EQ(groups.size(), 2U);
  // The relay needs no earlier epoch, so it is coloured and lowered first.
  EXPECT_EQ(groups[0].source_tile, 1);
  // Both the send and the receive use 0x50000: the staged copy on tile 1 and the phase-2 staging
  // buffer on tile 2.
  EXPECT_EQ(groups[0].sender, point_rows(1, 2, 256, 0x50000, 0x50000).first);
}

TEST(LowerExchanges, Failures) {
  struct Case {
    const char* what;
    Schedule schedule;
    std::string message;
  };
  Schedule producer_without_home;
  {
    // The compute phase makes tile 5 the producer of tensor 0. Its home is live only for [0, 1),
    // so the exchange in phase 1 finds no source, and the error lists the homes and producers it
    // saw.
    auto key = std::make_shared<const SpecializationKey>(SpecializationKey{"matmul", {4}, 1, "tail", 16, {}});
    Phase::Compute compute{0, {std::make_shared<const KernelCommand>(KernelCommand{5, 0, {}, {}, key, {}})}};
    producer_without_home.phases = {compute, Phase::Exchange{{move(5, 6, 0)}}};
    producer_without_home.allocations = {home(0, 5, 0x58000, 1024, 0, 1), staging(0, 6, 1)};
    producer_without_home.tile_count = 8;
  }
  // Each case names its failure. The tile count 1473 is rejected while the default 1472 is
  // accepted. Two sends into tensor 0's region on tile 1 in one epoch are rejected. A staging
  // buffer tagged with phase 1 does not serve phase 0. A second chunk at 0xFFFFC000 + 16592 passes
  // 2^32 on either side. 6 bytes is not a multiple of 4. Tiles 1 and 2 relaying tensor 0 to each
  // other with no home is a dependency cycle.
  std::vector<Case> cases = {
      {"more tiles than the chip", one_exchange({move(0, 1, 0)}, {home(0, 0, 0x58000), staging(0, 1, 0)}, 1473),
       "invalid graph: exchange topology has too few tiles"},
      {"malformed phase", one_exchange({move(0, 1, 0), move(2, 1, 0)}, {home(0, 0, 0x58000), staging(0, 1, 0)}),
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"no source", std::move(producer_without_home),
       "SRAM allocation failed: missing source allocation for tensor 0 on tile 5 at phase 1; homes: "
       "0x58000/0..1/Home; producers: 0/matmul"},
      {"no staging buffer", one_exchange({move(0, 1, 0)}, {home(0, 0, 0x58000), staging(0, 1, 1)}),
       "SRAM allocation failed: missing staging address for tensor 0 on tile 1"},
      {"second chunk beyond 32 bits",
       one_exchange({move(0, 1, 0, 16596)}, {home(0, 0, 0xFFFFC000, 16608), staging(0, 1, 0, 0x50000, 16608)}),
       "SRAM allocation failed: split exchange source address overflow"},
      {"second chunk destination beyond 32 bits",
       one_exchange({move(0, 1, 0, 16596)}, {home(0, 0, 0x58000, 16608), staging(0, 1, 0, 0xFFFFC000, 16608)}),
       "SRAM allocation failed: split exchange destination address overflow"},
      {"not whole words", one_exchange({move(0, 1, 7, 6)}, {home(7, 0, 0x58000), staging(7, 1, 0)}),
       "invalid graph: tensor 7 exchange size is not whole words"},
      {"relay cycle", one_exchange({move(1, 2, 0), move(2, 1, 0)}, {staging(0, 1, 0), staging(0, 2, 0)}),
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 0 on tile 1, "
       "tensor 0 on tile 2"},
  };
  for (const Case& c : cases) {
    auto lowered = c.schedule.lower_exchanges(c600());
    ASSERT_FALSE(lowered) << c.what;
    EXPECT_EQ(lowered.error().message(), c.message) << c.what;
    // These failures are raised by the lowering itself rather than wrapped from the builder, so
    // they carry no causes.
    EXPECT_TRUE(lowered.error().causes().empty()) << c.what;
  }
}

TEST(LowerExchanges, BuilderFailuresAreExchangeErrorsWithTheirCause) {
  // An explicit receive buffer outside the staging window cannot be encoded.
  const Schedule s = one_exchange({move(0, 1, 0, 1024, 0x60000)}, {home(0, 0, 0x58000)});
  auto lowered = s.lower_exchanges(c600());
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().kind(), CompileError::Kind::Exchange);
  EXPECT_EQ(lowered.error().message(), "exchange lowering failed: tile address 0x60000 is not encodable");
  EXPECT_EQ(lowered.error().causes(), std::vector<std::string>{"tile address 0x60000 is not encodable"});
  EXPECT_EQ(lowered.error().debug(), "Exchange(Address(393216))");
}

TEST(LowerExchanges, EncoderProgramsMeetTheFabricTiming) {
  // Tile counts with point-to-point phases, multicasts, and sources that
  // repeat cyclically over fewer tiles.
  auto graph = encoder_graph(EncoderDimensions::standard());
  ASSERT_TRUE(graph);
  // These tile counts are chosen because they produce point-to-point phases, multicasts, and
  // sources that repeat over fewer tiles.
  for (std::uint16_t tiles : {7, 13, 24, 64}) {
    SCOPED_TRACE(tiles);
    CompilerOptions options;
    options.tiles = tiles;
    auto schedule = compile(*graph, options);
    ASSERT_TRUE(schedule);
    auto lowered = schedule->lower_exchanges(c600());
    ASSERT_TRUE(lowered) << lowered.error().message();
    ASSERT_FALSE(lowered->empty());
    for (const LoweredExchangePhase& phase : *lowered) expect_data_meets_receivers(phase);
  }
}

TEST(LowerExchanges, EncoderPhases) {
  auto graph = encoder_graph(EncoderDimensions::standard());
  ASSERT_TRUE(graph);
  CompilerOptions options;
  auto schedule = compile(*graph, options);
  ASSERT_TRUE(schedule);

  namespace log = ipu::log;
  // Any logger left by another test is removed before installing a JSON logger with debug level
  // for the compiler. The sink is cleared before the logger is uninstalled again.
  log::uninstall();
  ASSERT_TRUE(log::install(log::Config{log::Format::Json, false, "info,ipu_compiler=debug"}));
  std::vector<nlohmann::json> events;
  log::set_sink([&](std::string_view line) { events.push_back(nlohmann::json::parse(line)); });
  auto lowered = schedule->lower_exchanges(c600());
  log::set_sink({});
  log::uninstall();
  ASSERT_TRUE(lowered) << lowered.error().message();

  // Only phases 7 and 12 of the compiled schedule are exchanges, and each lowers into one epoch.
  ASSERT_EQ(lowered->size(), 2U);
  const LoweredExchangePhase& attention = (*lowered)[0];
  const LoweredExchangePhase& ffn = (*lowered)[1];
  EXPECT_EQ(attention.phase, 7U);
  EXPECT_EQ(ffn.phase, 12U);
  EXPECT_EQ(attention.cost, (ExchangeCost{1, 432, 1024}));
  EXPECT_EQ(ffn.cost, (ExchangeCost{1, 344, 2048}));
  EXPECT_EQ(attention.epochs.at(0).tile_rows.size(), 8U);
  EXPECT_EQ(ffn.epochs.at(0).tile_rows.size(), 32U);
  for (const auto& g : attention.epochs[0].groups) {
    // In the attention exchange every group sends 1024 bytes from tile s to tile s + 4. In the
    // feed-forward exchange each of the 8 groups multicasts to s + 8, s + 16 and s + 24.
    EXPECT_EQ(g.destination_tiles, std::vector<TileId>{static_cast<TileId>(g.source_tile + 4)});
    EXPECT_EQ(g.bytes, 1024U);
  }
  ASSERT_EQ(ffn.epochs[0].groups.size(), 8U);
  for (const auto& g : ffn.epochs[0].groups) {
    const auto s = g.source_tile;
    EXPECT_EQ(g.destination_tiles,
              (std::vector<TileId>{static_cast<TileId>(s + 8), static_cast<TileId>(s + 16), static_cast<TileId>(s + 24)}));
  }

  // The debug events of every group and phase, then the summary.
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e["fields"]["message"]);
  // Events come in this order: one per attention group (4), the attention compose event, one per
  // feed-forward group (8), its compose event, and then the info-level summary. So events[4] is
  // the attention compose event and events[5] is the first feed-forward group.
  std::vector<std::string> expected(4, "lowered multicast rows");
  expected.push_back("composed exchange programs");
  expected.insert(expected.end(), 8, "lowered multicast rows");
  expected.push_back("composed exchange programs");
  expected.push_back("lowered exchange schedule");
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(events[5]["fields"]["destinations"], "[8, 16, 24]");
  EXPECT_EQ(events[5]["fields"]["destination_addresses"], "[0x50000, 0x50000, 0x50000]");
  EXPECT_EQ(events[5]["fields"]["sender"].get<std::string>().substr(0, 25), "[0x41800003, 0x40a00034, ");
  for (const char* field : {"source", "receivers"}) EXPECT_TRUE(events[5]["fields"].contains(field)) << field;
  // The horizon logged for the attention phase equals its estimated cycles of 432.
  EXPECT_EQ(events[4]["fields"]["horizon"], 432);
  EXPECT_EQ(events[4]["fields"]["tile_rows"].get<std::string>().substr(0, 17), "{0: [0x41800003, ");
  EXPECT_EQ(events.back()["level"], "INFO");
  // Two phases were lowered with two launches in total. Both missed the phase cache, because their
  // contents differ.
  EXPECT_EQ(events.back()["fields"], (nlohmann::json{{"message", "lowered exchange schedule"},
                                                     {"phases", 2},
                                                     {"launches", 2},
                                                     {"phase_cache_hits", 0},
                                                     {"phase_cache_misses", 2}}));
}

// A hand-built phase with one group and one that is left empty are dumped together. Keys are
// alphabetical at every level, and tile_rows is keyed by tile number as text. The empty phase
// still writes a zero cost and an empty epoch list, and a default group writes its addressing as
// "Absolute".
TEST(LowerExchanges, JsonForm) {
  LoweredExchangePhase phase;
  phase.phase = 3;
  LoweredExchangeEpoch epoch;
  LoweredExchangeGroup group;
  group.source_tile = 2;
  group.destination_tiles = {11};
  group.tensor = 4;
  group.bytes = 8;
  group.sender = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  group.receivers = {{9, 8, 7, 6, 5, 4, 3, 2, 1}};
  epoch.groups = {group};
  epoch.tile_rows = {{2, {1, 2}}, {11, {3}}};
  epoch.cost = ExchangeCost{1, 300, 2};
  phase.epochs = {epoch};
  phase.cost = epoch.cost;
  LoweredExchangePhase empty;
  empty.phase = 5;
  const std::string text = Json(std::vector<LoweredExchangePhase>{phase, empty}).dump();
  EXPECT_EQ(text,
            R"([{"cost":{"estimated_cycles":300,"launches":1,"payload_words":2},"epochs":[{"cost":{"estimated_cycles":300,)"
            R"("launches":1,"payload_words":2},"groups":[{"addressing":"Absolute","bytes":8,"destination_tiles":[11],)"
            R"("receivers":[[9,8,7,6,5,4,3,2,1]],"sender":[1,2,3,4,5,6,7,8,9],"source_tile":2,"tensor":4}],)"
            R"("tile_rows":{"11":[3],"2":[1,2]}}],"phase":3},)"
            R"({"cost":{"estimated_cycles":0,"launches":0,"payload_words":0},"epochs":[],"phase":5}])");
  EXPECT_EQ(Json(ExchangeAddressing::Relative), "Relative");
}

}  // namespace
