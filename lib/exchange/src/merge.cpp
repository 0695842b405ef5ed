#include <algorithm>

#include "ipu/exchange/builder.hpp"

namespace ipu::exchange {

namespace {

std::unexpected<ExchangeError> schedule_error(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

// Shortens the first timed word of a row by `horizon` cycles, so that the
// event it times keeps its absolute cycle once the row runs after `horizon`
// cycles of earlier work.
std::expected<Word, ExchangeError> advance_first_event(Word word, std::uint32_t horizon) {
  const std::uint32_t cycles = word_cycles(word);
  if (word_kind(word) == WordKind::Delay) {
    if (cycles - 1 < horizon) return schedule_error("overlapping tile exchange roles");
    return delay_word(cycles - horizon);
  }
  if (cycles <= horizon) return schedule_error("overlapping tile exchange roles");
  const std::uint32_t field = cycles - horizon - 1;
  switch (word_kind(word)) {
    case WordKind::Xpic:
      if (field >= 4096) return schedule_error("XPIC delay advance overflow");
      return (word & ~(Word{0xFFF} << 14)) | (field << 14);
    case WordKind::Pic:
      if (field >= 128) return schedule_error("PIC delay advance overflow");
      return (word & ~(Word{0x7F} << 19)) | (field << 19);
    default: return schedule_error("first scheduled event is not a delay");
  }
}

}  // namespace

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != kEntryWord) return schedule_error("exchange row entry");
  const auto body_begin = row.begin() + 1;
  const auto body_end = std::find(body_begin, row.end(), kReturnWord);
  if (body_end == row.end()) return schedule_error("exchange row return");
  if (body_begin == body_end) {
    if (horizon_ == 0) return {};
    return schedule_error("exchange row has no timed event");
  }

  Row body{};
  const auto length = static_cast<std::size_t>(body_end - body_begin);
  std::copy(body_begin, body_end, body.begin());
  if (horizon_ != 0) {
    const auto timed =
        std::find_if(body.begin(), body.begin() + length, [](Word w) { return is_timed(word_kind(w)); });
    if (timed == body.begin() + length) return schedule_error("exchange row has no timed event");
    auto advanced = advance_first_event(*timed, horizon_);
    if (!advanced) return std::unexpected(advanced.error());
    *timed = *advanced;
  }

  // The horizon is the total over all words; adding the body's cycles to the
  // previous total overflows exactly when the full sum does.
  auto body_cycles = plan_event_cycles(std::span<const Word>(body.data(), length));
  if (!body_cycles) return std::unexpected(body_cycles.error());
  std::uint32_t horizon = 0;
  if (__builtin_add_overflow(horizon_, *body_cycles, &horizon)) return schedule_error("plan event horizon overflow");

  words_.insert(words_.end(), body.begin(), body.begin() + length);
  horizon_ = horizon;
  return {};
}

namespace {

// Appends the wait up to `end_cycle` and the return word; end_cycle >= horizon.
Program close_program(Program words, std::uint32_t horizon, std::uint32_t end_cycle) {
  // One delay word waits at most kMaxDelay cycles; longer gaps take several.
  std::uint32_t gap = end_cycle - horizon;
  while (gap > 0) {
    const std::uint32_t step = std::min(gap, kMaxDelay);
    words.push_back(delay_word(step));
    gap -= step;
  }
  words.push_back(kReturnWord);
  return words;
}

}  // namespace

std::expected<Program, ExchangeError> PlanProgramBuilder::finish(std::uint32_t end_cycle) const& {
  if (end_cycle < horizon_) return schedule_error("plan horizon precedes tile events");
  return close_program(words_, horizon_, end_cycle);
}

std::expected<Program, ExchangeError> PlanProgramBuilder::finish(std::uint32_t end_cycle) && {
  if (end_cycle < horizon_) return schedule_error("plan horizon precedes tile events");
  return close_program(std::move(words_), horizon_, end_cycle);
}

}  // namespace ipu::exchange
