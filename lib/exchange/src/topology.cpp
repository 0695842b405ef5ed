/*
 * Builds the C600 logical-to-physical tile table and computes fabric timing in closed form from
 * fields of the physical tile number. time_to_mux and direction both use east_west, the signed
 * distance between folded column groups plus a receive term; direction uses only its sign.
 */
#include "ipu/exchange/topology.hpp"

#include <cstdlib>

namespace ipu::exchange {

namespace {

constexpr std::int32_t bit(std::uint32_t t, int n) { return static_cast<std::int32_t>((t >> n) & 1u); }
constexpr std::int32_t group(std::uint32_t t) { return static_cast<std::int32_t>((t / 4) % 16); }
constexpr std::int32_t top(std::uint32_t t) { return group(t) / 8; }
// Mirrors groups 8-15 onto 7-0, so groups 9 and 6 both fold to 6.
constexpr std::int32_t fold(std::uint32_t t) { return group(t) < 8 ? group(t) : 15 - group(t); }
constexpr std::int32_t row(std::uint32_t t) { return static_cast<std::int32_t>((t / 64) % 32); }

// Receive-side term: depends on which tile of the pair the receiver is and on
// whether its column parity matches its half of the chip.
constexpr std::int32_t receive_term(std::uint32_t r) {
  const bool matches = top(r) == bit(r, 0);
  if (bit(r, 1) == 0) return matches ? 1 : 5;
  return matches ? 2 : 4;
}

constexpr std::int32_t east_west(std::uint32_t s, std::uint32_t r) {
  const std::int32_t x = fold(r) - (fold(s) + (bit(s, 0) ^ top(s)));
  return 6 * x + receive_term(r);
}

}  // namespace

Topology Topology::c600() {
  std::vector<std::uint16_t> physical(kC600Tiles);
  for (std::uint32_t logical = 0; logical < kC600Tiles; ++logical) {
    const std::uint32_t pair = logical / 2;
    const std::uint32_t column = pair / 23;
    const std::uint32_t r = pair % 23;
    // Odd columns run downward: logical 47 is pair 23, column 1, row 22, so physical 22*64 + 0 + 2
    // + 1 = 1411.
    const std::uint32_t tile_row = column % 2 == 0 ? r : 22 - r;
    physical[logical] =
        static_cast<std::uint16_t>(tile_row * 64 + (column / 2) * 4 + (logical % 2) * 2 + column % 2);
  }
  return Topology(std::move(physical));
}

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  const std::uint32_t s = sender;
  const std::uint32_t r = receiver;
  const std::int32_t g = group(s) % 8;
  // Bit 5 is the top bit of the group, so the path 16 - g is taken when sender and receiver lie in
  // different halves.
  const std::int32_t path = ((s ^ r) >> 5) & 1u ? 16 - g : g + 1;
  // For s = 0 and r = 1: path 1 and east_west 5 (x 0, receive_term 5), giving 3 + 1 + 5 - 34 =
  // -25.
  return 3 + 8 * top(s) - group(r) + path + 4 * fold(s) - 4 * fold(r) + 2 * (row(s) - row(r)) +
         std::abs(east_west(s, r)) - 34;
}

std::uint32_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return east_west(sender, receiver) > 0 ? 1 : 2;
}

}  // namespace ipu::exchange
