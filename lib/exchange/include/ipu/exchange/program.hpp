#pragma once
// Exchange instruction words, their cycle counts, and whole-program timing.
//
// A program is a list of 32-bit words that starts with the entry word and
// ends with the return word. The builders produce nine-word rows, zero-filled
// after the return word.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu/exchange/error.hpp"

namespace ipu::exchange {

using Word = std::uint32_t;
using Program = std::vector<Word>;

inline constexpr std::size_t kRowWords = 9;
// A nine-word program.
using Row = std::array<Word, kRowWords>;

inline constexpr Word kEntryWord = 0x41800003;
inline constexpr Word kReturnWord = 0x43A00000;

// Largest delay of one delay word, in cycles.
inline constexpr std::uint32_t kMaxDelay = 0x80000;

// Direction codes of send words: the two fabric directions and both at once.
inline constexpr std::uint32_t kDirectionBoth = 3;

// Selector of XPIC words in receive bodies.
inline constexpr std::uint32_t kReceiveSelector = 0x640;
// Flags of a PIC word that stores to an absolute staging address.
inline constexpr Word kPicAbsoluteFlags = 0x14000;

enum class WordKind : std::uint8_t { Entry, Return, Delay, Pic, Xpic, LongSend, Send, Other };

constexpr WordKind word_kind(Word word) {
  if (word == kEntryWord) return WordKind::Entry;
  if (word == kReturnWord) return WordKind::Return;
  if ((word & 0xFFF80000u) == 0x40A00000u) return WordKind::Delay;
  if ((word & 0xFC000000u) == 0x60000000u) return WordKind::Pic;
  if ((word & 0xFC000000u) == 0x64000000u) return WordKind::Xpic;
  if ((word & 0xF8000000u) == 0x70000000u) return WordKind::LongSend;
  if ((word & 0xF8000000u) == 0x78000000u) return WordKind::Send;
  return WordKind::Other;
}

// True for the words that consume cycles (delay, PIC, XPIC, long send, send).
constexpr bool is_timed(WordKind kind) {
  return kind == WordKind::Delay || kind == WordKind::Pic || kind == WordKind::Xpic || kind == WordKind::LongSend ||
         kind == WordKind::Send;
}

// Cycles one word consumes:
//   delay      bits 0-18 + 1          (1 ... 0x80000)
//   PIC        bits 19-25 + 1
//   XPIC       bits 14-25 + 1
//   long send  bits 21-26 + ((word >> 8) & 0xfc0) + 1
//   send       bits 21-26 + 1          (1 ... 64 words)
//   others     0
constexpr std::uint32_t word_cycles(Word word) {
  switch (word_kind(word)) {
    case WordKind::Delay: return (word & 0x7FFFFu) + 1;
    case WordKind::Pic: return ((word >> 19) & 0x7Fu) + 1;
    case WordKind::Xpic: return ((word >> 14) & 0xFFFu) + 1;
    case WordKind::LongSend: return ((word >> 21) & 0x3Fu) + ((word >> 8) & 0xFC0u) + 1;
    case WordKind::Send: return ((word >> 21) & 0x3Fu) + 1;
    default: return 0;
  }
}

// Delay of `cycles` cycles, 1 ... 0x80000.
constexpr Word delay_word(std::uint32_t cycles) { return 0x40A00000u | ((cycles - 1) & 0x7FFFFu); }

// XPIC with cycle field `c` (12 bits) and selector `selector` (13 bits: a
// sending physical tile or a fixed selector).
constexpr Word xpic_word(std::uint32_t c, std::uint32_t selector) {
  return 0x64000000u | ((c & 0xFFFu) << 14) | (selector & 0x1FFFu);
}

// PIC with cycle field `c` truncated to 7 bits; no flags, no offset.
constexpr Word pic_word(std::uint32_t c) { return 0x60000000u | ((c & 0x7Fu) << 19); }

// Send of `words` words (1 ... 64) in direction `direction` (1, 2 or 3),
// source address not yet set.
constexpr Word send_word(std::uint32_t words, std::uint32_t direction) {
  return 0x78000000u | (((words - 1) & 0x3Fu) << 21) | (direction & 7u);
}

// Long send of `words` words (1 ... 4096) in direction `direction`.
constexpr Word long_send_word(std::uint32_t words, std::uint32_t direction) {
  const std::uint32_t m = words - 1;
  return 0x70000000u | ((m & 0x3Fu) << 21) | (((m >> 6) & 0x3Fu) << 14) | (direction & 7u);
}

// Total cycles of `words`. Fails with Schedule "plan event horizon overflow"
// when the sum does not fit 32 bits.
std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const Word> words);

// The program with a leading delay of `offset` cycles after its entry word.
// An offset of 0 returns the program unchanged. Schedule reasons:
// "plan offset entry" (word 0 is not the entry word), "plan offset return"
// (no return word), "plan offset range" (offset above 0x80000, or the return
// word is word 8 and there is no room).
std::expected<Row, ExchangeError> offset_plan(const Row& program, std::uint32_t offset);

}  // namespace ipu::exchange
