#pragma once
// Programs of single transfers, address patching, and the merge of several
// rows of one tile into the tile's program for an exchange.

#include <cstdint>
#include <expected>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/program.hpp"

namespace ipu::exchange {

// Programs of one point-to-point transfer. `receiver` is a template:
// word 0 is the patch index (always 1) and words 1-8 are the receiver
// program, whose word at the patch index still lacks the sender's physical
// tile; `finalize_point_receiver` completes it.
struct PointToPointPlan {
  Row sender{};
  Row receiver{};
  friend bool operator==(const PointToPointPlan&, const PointToPointPlan&) = default;
};

// Programs of one multicast: the sender's and one per receiver, in the order
// in which the receivers were given.
struct MulticastPlan {
  Row sender{};
  std::vector<Row> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// Completes the receiver template of a point-to-point plan for the sender's
// physical tile: the word at the patch index gets the tile in its low 13
// bits, and the eight program words are followed by one zero word.
// Fails with Schedule "point receiver patch index" when the patch index is
// not below 8 or the tile not below 8192.
std::expected<Row, ExchangeError> finalize_point_receiver(const Row& receiver, std::uint16_t sender_physical);

// Writes a source address into the program's first send word (bits 3-20
// hold bits 2-19 of the address). Fails with Address(address) when the
// address is not a multiple of 4, does not fit those bits (0x100000 or
// above), or the program has no send word.
std::expected<Row, ExchangeError> patch_sender_address(const Row& program, std::uint32_t address);

// Writes a staging address (multiple of 4 in 0x50000 ... 0x57ffc) into the
// program's first PIC word as a word offset from 0x50000 and sets its
// absolute-address flags. Fails with Address(address) otherwise or when the
// program has no PIC word.
std::expected<Row, ExchangeError> patch_receiver_address(const Row& program, std::uint32_t address);

// Merges nine-word rows for one tile along the exchange's common time line.
// Every row is timed from cycle 0 of the exchange; appending shortens the
// row's first timed event by the cycles already taken (the horizon) so that
// it keeps its absolute cycle.
class PlanProgramBuilder {
 public:
  // Appends the body of `row` (the words between its entry and return
  // words). Schedule reasons: "exchange row entry", "exchange row return",
  // "exchange row has no timed event", "overlapping tile exchange roles",
  // "XPIC delay advance overflow", "PIC delay advance overflow",
  // "first scheduled event is not a delay", "plan event horizon overflow".
  // On failure the builder is unchanged.
  std::expected<void, ExchangeError> append_scheduled_row(const Row& row);

  // The tile's final program: the words so far, a delay up to `end_cycle`
  // when it lies beyond the horizon (as several delay words when the gap is
  // longer than one delay word can wait), and the return word. Fails with
  // Schedule "plan horizon precedes tile events" when `end_cycle` is below
  // the horizon.
  std::expected<Program, ExchangeError> finish(std::uint32_t end_cycle) const&;
  std::expected<Program, ExchangeError> finish(std::uint32_t end_cycle) &&;

  // The program so far, starting with the entry word.
  const Program& words() const { return words_; }
  // Total cycles of words().
  std::uint32_t horizon() const { return horizon_; }

 private:
  Program words_{kEntryWord};
  std::uint32_t horizon_ = 0;
};

}  // namespace ipu::exchange
