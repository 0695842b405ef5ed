#pragma once
// Tile numbering of a chip and the cycle model of its exchange fabric.
//
// Logical tiles (0 ... n-1) are the compiler's numbering; physical tiles are
// the hardware's, and are what instruction words carry. A physical tile t has
//   bit 0      side   (column parity)
//   bit 1      half   (which tile of a tile pair)
//   bits 2-5   group  (column pair, 0-15)
//   bits 6-10  row    (0-22 on a C600)

#include <cstdint>
#include <expected>
#include <utility>
#include <span>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/builder.hpp"
#include "ipu/exchange/program.hpp"

namespace ipu::exchange {

// Tile count of a C600 chip.
inline constexpr std::uint16_t kC600Tiles = 1472;

// Fixed cycle at which point-to-point data reaches the receive multiplexer.
inline constexpr std::uint32_t kPointArrivalCycle = 112;
// Receive cycles and multicast start cycles stay below this.
inline constexpr std::uint32_t kCycleLimit = 4096;
// Every sender program lasts at least this many cycles.
inline constexpr std::uint32_t kMinSenderCycles = 6;

// Physical tile numbers indexed by logical tile number.
class Topology {
 public:
  Topology() = default;
  explicit Topology(std::vector<std::uint16_t> physical) : physical_(std::move(physical)) {}

  // The C600 chip: 1472 tiles. Logical tiles snake up one column of tile
  // pairs and down the next: pair = L / 2, column = pair / 23, r = pair % 23,
  // row = r (even column) or 22 - r (odd column), and
  // physical = row * 64 + (column / 2) * 4 + (L % 2) * 2 + column % 2.
  static Topology c600();

  std::size_t tile_count() const { return physical_.size(); }
  // Physical tile of `logical`; `logical` must be below tile_count().
  std::uint16_t physical(std::uint16_t logical) const { return physical_[logical]; }
  std::span<const std::uint16_t> physical_tiles() const { return physical_; }

  // Programs that move `count` words from logical tile `sender` to logical
  // tile `receiver`, the data reaching the receiver's multiplexer at cycle
  // 112. Checks, in order: Count (count outside 1..=4148), DuplicateTile
  // (sender == receiver), Tile (sender, then receiver, out of range).
  // Logs DEBUG "assembled point-to-point exchange".
  std::expected<PointToPointPlan, ExchangeError> point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                std::uint32_t count) const;

  // Programs that send `count` words from logical tile `sender` to every
  // tile of `receivers` at once, starting no earlier than `schedule_offset`
  // cycles (later when a receiver would otherwise need a negative wait).
  // Checks, in order: Count, Tile (sender), ReceiverSet (empty, a receiver
  // out of range, repeated, or equal to the sender), then the Schedule
  // reasons "multicast start cycle" and "multicast receive cycle".
  // The programs are complete: PIC words carry the absolute-address flags
  // and the receivers' XPIC words carry the sender's physical tile.
  // Logs DEBUG "assembled multicast exchange".
  std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender,
                                                        std::span<const std::uint16_t> receivers,
                                                        std::uint32_t count, std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  std::vector<std::uint16_t> physical_;
};

// Cycle offset, relative to a fixed reference, at which data sent by physical
// tile `sender` reaches the receive multiplexer of physical tile `receiver`.
// Between distinct C600 tiles it lies in -78 ... 112.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);

// Fabric direction from `sender` to `receiver` (physical tiles): 1 or 2.
std::uint32_t direction(std::uint16_t sender, std::uint16_t receiver);

}  // namespace ipu::exchange
