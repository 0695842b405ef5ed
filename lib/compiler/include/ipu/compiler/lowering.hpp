#pragma once
// Exchange lowering: the exchange phases of a schedule as statically timed
// exchange programs, one per tile and phase, with a cost estimate.
//
// `Schedule::lower_exchanges` (declared in schedule.hpp) returns one
// `LoweredExchangePhase` per exchange phase, in phase order. For each phase
// it resolves the SRAM address of every piece sent and of the buffer that
// receives it, splits transfers into chunks of at most
// `kExchangeChunkBytes`, merges chunks that one sender multicasts, separates
// groups that share a tile into epochs by colouring, orders the epochs so
// that relayed data arrives before it is sent on, and merges every tile's
// rows into one program that lasts the whole phase.

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/program.hpp"
#include "ipu/exchange/topology.hpp"

namespace ipu::compiler {

// Largest chunk of one exchange: 4148 words.
inline constexpr std::uint32_t kExchangeChunkBytes = 16592;

// How a group's programs address tile memory. Lowered groups are always
// Absolute: the tile addresses are written into the instruction words.
enum class ExchangeAddressing : std::uint8_t { Relative, Absolute };

std::string_view addressing_name(ExchangeAddressing addressing);

struct ExchangeCost {
  // 1 for a phase with programs, 0 otherwise.
  std::uint32_t launches = 0;
  // The cycle at which the last program of the phase ends.
  std::uint64_t estimated_cycles = 0;
  // 32-bit words sent, each chunk counted once however many tiles receive it.
  std::uint64_t payload_words = 0;

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

// One chunk sent by one tile to one or more tiles, with its final programs
// (offset and with the addresses patched in).
struct LoweredExchangeGroup {
  TileId source_tile = 0;
  // Ascending when there is more than one.
  std::vector<TileId> destination_tiles;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  exchange::Row sender{};
  // One per destination, in the order of destination_tiles.
  std::vector<exchange::Row> receivers;

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

struct LoweredExchangeEpoch {
  // In the order in which they were lowered.
  std::vector<LoweredExchangeGroup> groups;
  // Every tile that sends or receives: its complete program for the phase.
  std::map<TileId, exchange::Program> tile_rows;
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

struct LoweredExchangePhase {
  // The phase's number in the schedule.
  PhaseIndex phase = 0;
  // One epoch holding the whole phase; empty for a phase without transfers.
  std::vector<LoweredExchangeEpoch> epochs;
  // Equal to the epoch's.
  ExchangeCost cost;

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

}  // namespace ipu::compiler
