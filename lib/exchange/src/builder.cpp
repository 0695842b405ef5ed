/*
 * Assembles the fixed tile programs for point-to-point and multicast exchanges on a Topology, and
 * patches finished rows with a sender tile or a memory address. Both planners first check their
 * inputs and then derive cycle offsets from time_to_mux. They build one sender row (entry,
 * optional delay, sends, padding, return) and one receiver row per destination through RowWriter,
 * sharing append_sends and append_receive_body. A point-to-point receiver row starts with a patch
 * index that finalize_point_receiver consumes when it fills in the sender's physical tile. The two
 * address patchers rewrite the first matching word of a row already built.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ipu/exchange/builder.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/log.hpp"

namespace ipu::exchange {

namespace {

// Log target shared by both debug messages below.
constexpr const char* kTarget = "ipu_exchange";

// Appends words to a nine-word row.
class RowWriter {
 public:
  // No bound check here: the rows built in this file hold at most seven words (a point-to-point
  // receiver), which stays inside the nine-word row.
  RowWriter& operator<<(Word w) {
    row_[size_++] = w;
    return *this;
  }
  Row row() const { return row_; }

 private:
  // Value-initialised, so slots never written stay zero in the returned row.
  Row row_{};
  std::size_t size_ = 0;
};

// Bits 6 and up of a physical tile; on a C600 this is the row 0-22.
std::uint32_t tile_row(std::uint16_t physical) { return physical / 64u; }

// The send words of `count` words: one send of up to 64 words, then a long
// send of the rest in direction `rest_direction`.
void append_sends(RowWriter& out, std::uint32_t count, std::uint32_t first_direction,
                  std::uint32_t rest_direction) {
  // For count 100 this emits a 64-word send in first_direction and a 36-word long send in
  // rest_direction; counts up to 64 need only the first word.
  out << send_word(std::min<std::uint32_t>(count, 64), first_direction);
  if (count >= 65) out << long_send_word(count - 64, rest_direction);
}

// The receiver program after its first XPIC word: select, store into the
// staging buffer, and wait for the last word.
void append_receive_body(RowWriter& out, std::uint32_t count, std::uint16_t receiver, Word pic_flags) {
  const std::uint32_t r = tile_row(receiver);
  // Three shapes by count, each three words. For count 10 on row 3: XPIC argument 9, PIC 2*3+51-10
  // = 47, delay 15.
  if (count <= 51) {
    out << xpic_word(count - 1, kReceiveSelector) << (pic_word(2 * r + 51 - count) | pic_flags)
        << delay_word(count + 5);
  } else if (count == 52) {
    // For exactly 52 words the PIC value comes from (row + 25) mod 64 and the XPIC argument is 0;
    // on row 3 that is PIC 56.
    out << (pic_word(2 * ((r + 25) % 64)) | pic_flags) << xpic_word(0, kReceiveSelector) << delay_word(57);
  } else {
    // Above 52 the PIC value stays at 2*row+51 and the XPIC argument is count-53, so count 100 on
    // row 3 gives PIC 57, XPIC 47 and delay 57.
    out << (pic_word(2 * r + 51) | pic_flags) << xpic_word(count - 53, kReceiveSelector) << delay_word(57);
  }
}

std::expected<void, ExchangeError> check_count(std::uint32_t count) {
  // Zero is rejected as well, which keeps count-1 in append_receive_body from wrapping.
  if (count < 1 || count > kMaxCount) return std::unexpected(ExchangeError::count(count));
  return {};
}

}  // namespace

std::expected<PointToPointPlan, ExchangeError> Topology::point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                        std::uint32_t count) const {
  // Because of this order, sender == receiver is reported as DuplicateTile even when both are out
  // of range.
  if (auto ok = check_count(count); !ok) return std::unexpected(ok.error());
  if (sender == receiver) return std::unexpected(ExchangeError::duplicate_tile());
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  if (receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));

  const std::uint16_t s = physical(sender);
  const std::uint16_t r = physical(receiver);
  // g is when the sender's data would arrive if sent at once; the sender waits 112 - g cycles,
  // which requires g <= 112.
  const std::int64_t g = time_to_mux(s, r);
  constexpr auto arrival = static_cast<std::int64_t>(kPointArrivalCycle);
  if (g > arrival) return std::unexpected(ExchangeError::schedule("sender delay"));
  const std::uint32_t d = direction(s, r);

  PointToPointPlan plan;
  RowWriter send;
  send << kEntryWord;
  // For g = 40 the sender waits 72 cycles; for g = 112 it sends at once.
  if (g != arrival) send << delay_word(static_cast<std::uint32_t>(arrival - g));
  append_sends(send, count, d, d);
  // Pad short transfers so the program lasts at least the minimum.
  const std::int64_t tail = g - static_cast<std::int64_t>(count) - (arrival - static_cast<std::int64_t>(kMinSenderCycles));
  // tail is 6 minus the cycles already spent (112 - g waiting plus count sending): g = 112 and
  // count 1 add a 5-cycle delay, while g = 100 and count 1 give a negative tail and nothing is
  // added.
  if (tail > 0) send << delay_word(static_cast<std::uint32_t>(tail));
  send << kReturnWord;
  plan.sender = send.row();

  RowWriter recv;
  // Word 0 is the patch index 1 that finalize_point_receiver reads. Once it drops word 0, the XPIC
  // word at position 1 gets the sender's tile in its low 13 bits, left as 0 here.
  recv << Word{1} << kEntryWord << xpic_word(kPointArrivalCycle, 0);
  append_receive_body(recv, count, r, 0);
  recv << kReturnWord;
  plan.receiver = recv.row();

  IPU_DEBUG(kTarget, "assembled point-to-point exchange", {"sender_logical", sender}, {"receiver_logical", receiver},
            {"count", count});
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender,
                                                                std::span<const std::uint16_t> receivers,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  if (auto ok = check_count(count); !ok) return std::unexpected(ok.error());
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  if (receivers.empty()) return std::unexpected(ExchangeError::receiver_set());
  // One flag per logical tile, with the sender marked first, so a receiver equal to the sender or
  // repeated fails the same ReceiverSet check as one out of range.
  std::vector<bool> seen(tile_count(), false);
  seen[sender] = true;
  for (std::uint16_t receiver : receivers) {
    if (receiver >= tile_count() || seen[receiver]) return std::unexpected(ExchangeError::receiver_set());
    seen[receiver] = true;
  }

  const std::uint16_t s = physical(sender);
  std::vector<std::int32_t> times(receivers.size());
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    times[k] = time_to_mux(s, physical(receivers[k]));
    earliest = std::min(earliest, times[k]);
  }
  // lead pushes the start until every receiver's offset is non-negative: with a smallest
  // time_to_mux of -78 and schedule_offset 10, start is 88.
  const auto lead = static_cast<std::uint32_t>(std::max<std::int32_t>(0, -earliest));
  std::uint32_t start = 0;
  if (__builtin_add_overflow(schedule_offset, lead, &start) || start >= kCycleLimit) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  // A single receiver is sent to in its own direction; several use both directions for every send
  // word.
  const std::uint32_t d = receivers.size() == 1 ? direction(s, physical(receivers[0])) : kDirectionBoth;

  MulticastPlan plan;
  RowWriter send;
  send << kEntryWord;
  if (start > 0) send << delay_word(start);
  append_sends(send, count, d, kDirectionBoth);
  // Pads to 6 cycles counting the start delay: start 0 and count 2 add a 4-cycle delay.
  if (count + start < kMinSenderCycles) send << delay_word(kMinSenderCycles - count - start);
  send << kReturnWord;
  plan.sender = send.row();

  plan.receivers.reserve(receivers.size());
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    // start >= -times[k], so arrival is never negative; with times[k] = -78 and start 88 it is 10.
    const std::int64_t arrival = static_cast<std::int64_t>(times[k]) + start;
    // Checked per receiver inside the loop, so one late receiver fails the whole plan.
    if (arrival > static_cast<std::int64_t>(kCycleLimit - 1)) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    const std::uint16_t r = physical(receivers[k]);
    RowWriter recv;
    // Unlike the point-to-point receiver, the XPIC word already carries the sender's physical tile
    // (13 bits) beside the arrival cycle.
    recv << kEntryWord << xpic_word(static_cast<std::uint32_t>(arrival), s & 0x1FFFu);
    if (count == 1) {
      // One word skips the select XPIC and uses PIC 2*row+51 with a 6-cycle wait, where the shared
      // body would give XPIC 0, PIC 2*row+50 and delay 6.
      recv << (pic_word(2 * tile_row(r) + 51) | kPicAbsoluteFlags) << delay_word(6);
    } else {
      append_receive_body(recv, count, r, kPicAbsoluteFlags);
    }
    recv << kReturnWord;
    plan.receivers.push_back(recv.row());
  }

  IPU_DEBUG(kTarget, "assembled multicast exchange", {"sender_logical", sender},
            {"receiver_logical", log::display(fmt::format("[{}]", fmt::join(receivers, ", ")))}, {"count", count},
            {"schedule_offset", schedule_offset});
  return plan;
}

std::expected<Row, ExchangeError> finalize_point_receiver(const Row& receiver, std::uint16_t sender_physical) {
  const Word index = receiver[0];
  // The index must point into the eight words copied below, and sender_physical must fit the
  // 13-bit field it replaces.
  if (index >= kRowWords - 1 || sender_physical >= 8192) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row program{};
  // Drops word 0 so the program starts with the entry word; the last slot stays zero.
  std::copy(receiver.begin() + 1, receiver.end(), program.begin());
  program[index] = (program[index] & ~Word{0x1FFF}) | sender_physical;
  return program;
}

std::expected<Row, ExchangeError> patch_sender_address(const Row& program, std::uint32_t address) {
  // Send words hold bits 2-19 of the address; anything beyond cannot be encoded.
  if (address % 4 != 0 || address >= 0x100000) return std::unexpected(ExchangeError::address(address));
  auto send = std::find_if(program.begin(), program.end(),
                           [](Word w) { return (w & 0xF8000000u) == 0x78000000u; });
  if (send == program.end()) return std::unexpected(ExchangeError::address(address));
  Row patched = program;
  Word& w = patched[static_cast<std::size_t>(send - program.begin())];
  // Keeps bits 0-2 and 21-30 and clears bits 3-20 and 31, then places address bits 2-19 at bits
  // 3-20: address 0x100 adds 0x200.
  w = (w & 0x7FE00007u) + ((address & 0xFFFFCu) << 1);
  return patched;
}

std::expected<Row, ExchangeError> patch_receiver_address(const Row& program, std::uint32_t address) {
  constexpr std::uint32_t kStagingBase = 0x50000;
  constexpr std::uint32_t kStagingLast = 0x57FFC;
  // The window is 0x8000 bytes, so (address - 0x50000) / 4 fits in 13 bits (0 to 0x1FFF).
  if (address % 4 != 0 || address < kStagingBase || address > kStagingLast) {
    return std::unexpected(ExchangeError::address(address));
  }
  auto pic = std::find_if(program.begin(), program.end(), [](Word w) { return word_kind(w) == WordKind::Pic; });
  if (pic == program.end()) return std::unexpected(ExchangeError::address(address));
  Row patched = program;
  Word& w = patched[static_cast<std::size_t>(pic - program.begin())];
  // The mask clears bits 0-12, 14 and 16 before the flags and word offset are added; address
  // 0x50010 stores offset 4.
  w = (w & 0xFFFEA000u) + kPicAbsoluteFlags + (address - kStagingBase) / 4;
  return patched;
}

}  // namespace ipu::exchange
