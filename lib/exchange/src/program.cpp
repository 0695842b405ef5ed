/*
 * Sums the cycles of a word sequence, which merge code uses as its event horizon, and shifts a
 * whole row later by inserting a start delay.
 */
#include "ipu/exchange/program.hpp"

#include <algorithm>

namespace ipu::exchange {

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const Word> words) {
  std::uint32_t total = 0;
  for (Word w : words) {
    // Fails instead of wrapping around.
    if (__builtin_add_overflow(total, word_cycles(w), &total)) {
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    }
  }
  return total;
}

std::expected<Row, ExchangeError> offset_plan(const Row& program, std::uint32_t offset) {
  // A zero offset returns the row unchanged, without checking its entry or return word.
  if (offset == 0) return program;
  if (program[0] != kEntryWord) return std::unexpected(ExchangeError::schedule("plan offset entry"));
  // The delay takes one word, so the return word must move from at most
  // word 7 to word 8.
  const auto first = program.begin() + 1;
  const auto last = program.begin() + (kRowWords - 1);
  const auto ret = std::find(first, last, kReturnWord);
  if (ret == last) {
    // A return already in the last slot leaves no room for the delay word, so it counts as a range
    // error rather than a missing return.
    if (program[kRowWords - 1] == kReturnWord) return std::unexpected(ExchangeError::schedule("plan offset range"));
    return std::unexpected(ExchangeError::schedule("plan offset return"));
  }
  if (offset > kMaxDelay) return std::unexpected(ExchangeError::schedule("plan offset range"));
  Row shifted = program;
  const auto i = static_cast<std::size_t>(ret - program.begin());
  // Copies words 1 through the return up one slot, reading from the original row: a return at word
  // 5 lands at word 6, and word 1 becomes the delay.
  for (std::size_t k = i; k >= 1; --k) shifted[k + 1] = program[k];
  shifted[1] = delay_word(offset);
  return shifted;
}

}  // namespace ipu::exchange
