/*
 * Exercises the exchange word encoders against `word_cycles`, the summing of a program's cycles by
 * `plan_event_cycles` together with its 32-bit overflow error, and `offset_plan`. `offset_plan`
 * inserts one leading delay word after the entry word of a nine-word Row, moving the rest of the
 * row one place to the right.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ipu/exchange/program.hpp"

namespace ex = ipu::exchange;
using ex::Row;

namespace {
// Entry and return words mark the row's bounds and count zero cycles.
constexpr ex::Word kEntry = 0x41800003, kReturn = 0x43A00000;
}

TEST(ExchangeWords, CyclesOfEachKind) {
  struct Case {
    ex::Word word;
    std::uint32_t cycles;
  };
  // Delay words store one less than their cycle count: `delay_word(140)` has field 0x8B, which is
  // 139. PIC and XPIC words count c + 1 cycles.
  const Case cases[] = {
      {kEntry, 0},
      {kReturn, 0},
      {0x40A00000, 1},
      {0x40A7FFFF, 0x80000},
      {0x61900000, 51},                          // PIC c=50
      {0x641C0000, 113},                         // XPIC c=112
      {0x67FFC000, 4096},                        // XPIC c=4095
      {0x78000001, 1},                           // one-word send
      {0x7FE00001, 64},                          // 64-word send
      {0x70000000 | (63u << 21) | (63u << 14), 4096},
      {0x74600001, 36},                          // long send of 36 words
      {0x00000000, 0},
      {0x12345678, 0},
  };
  for (auto c : cases) EXPECT_EQ(ex::word_cycles(c.word), c.cycles) << std::hex << c.word;
}

TEST(ExchangeWords, EncodersRoundTripThroughCycles) {
  EXPECT_EQ(ex::delay_word(140), 0x40A0008Bu);
  EXPECT_EQ(ex::xpic_word(112, 0), 0x641C0000u);
  EXPECT_EQ(ex::pic_word(50), 0x61900000u);
  // The PIC field is 7 bits wide, so 178 wraps to 50 and encodes the same word as `pic_word(50)`.
  EXPECT_EQ(ex::pic_word(128 + 50), 0x61900000u);  // 7-bit field
  EXPECT_EQ(ex::send_word(64, 1), 0x7FE00001u);
  EXPECT_EQ(ex::long_send_word(36, 1), 0x74600001u);
  // Long sends round-trip their length on both sides of 64 and up to 4096.
  for (std::uint32_t n : {1u, 63u, 64u, 65u, 4084u, 4096u}) EXPECT_EQ(ex::word_cycles(ex::long_send_word(n, 3)), n);
}

TEST(PlanEventCycles, SumsWordsAndDetectsOverflow) {
  // 0x40A0001F is a 32-cycle delay (field 31 + 1) and the send adds 1, so the total is 33. Entry
  // and return add nothing.
  const std::vector<ex::Word> plan{kEntry, 0x40A0001F, 0x78000001, kReturn};
  EXPECT_EQ(ex::plan_event_cycles(plan), 33u);
  EXPECT_EQ(ex::plan_event_cycles({}), 0u);
  // 8192 maximal delays make exactly 2^32 cycles.
  std::vector<ex::Word> huge(8192, 0x40A7FFFF);
  auto overflow = ex::plan_event_cycles(huge);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "exchange schedule is not encodable: plan event horizon overflow");
  huge.pop_back();
  // Shortening the last delay by one cycle leaves exactly 2^32 − 1, the largest horizon that is
  // accepted.
  huge.push_back(0x40A7FFFE);
  EXPECT_EQ(ex::plan_event_cycles(huge), 0xFFFFFFFFu);
}

TEST(OffsetPlan, InsertsLeadingDelay) {
  const Row program{kEntry, 0x78000001, kReturn, 0, 0, 0, 0, 0, 0};
  // Offset 5 becomes `delay_word(5)`, which is 0x40A00004, placed right after the entry word; the
  // trailing zero padding absorbs the shift.
  EXPECT_EQ(ex::offset_plan(program, 5), (Row{kEntry, 0x40A00004, 0x78000001, kReturn, 0, 0, 0, 0, 0}));
  // 0x80000 is the longest offset one delay word covers; 0x80001 is rejected below as "plan offset
  // range".
  EXPECT_EQ(ex::offset_plan(program, 0x80000), (Row{kEntry, 0x40A7FFFF, 0x78000001, kReturn, 0, 0, 0, 0, 0}));
  // Return at word 7 moves to the last word.
  const Row full{kEntry, 1, 2, 3, 4, 5, 6, kReturn, 0};
  // Return sits at index 7, so the shift moves it to index 8, the last slot.
  EXPECT_EQ(ex::offset_plan(full, 1), (Row{kEntry, 0x40A00000, 1, 2, 3, 4, 5, 6, kReturn}));
  // Offset 0 returns any program unchanged, even one that could not be offset.
  const Row garbage{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A zero offset returns before any checks run.
  EXPECT_EQ(ex::offset_plan(garbage, 0), garbage);
}

TEST(OffsetPlan, Failures) {
  struct Case {
    Row program;
    std::uint32_t offset;
    const char* reason;
  };
  const Row ok{kEntry, 0x78000001, kReturn, 0, 0, 0, 0, 0, 0};
  // The fourth case already has its return word at index 8, which leaves no room for an inserted
  // word. The last case has no return word after the entry word.
  const Case cases[] = {
      {ok, 0x80001, "plan offset range"},
      {{0, 0x78000001, kReturn, 0, 0, 0, 0, 0, 0}, 5, "plan offset entry"},
      {{kEntry, 0x78000001, 0, 0, 0, 0, 0, 0, 0}, 5, "plan offset return"},
      {{kEntry, 1, 2, 3, 4, 5, 6, 7, kReturn}, 5, "plan offset range"},
      // The entry word at position 0 is not a return word.
      {{kEntry, 0, 0, 0, 0, 0, 0, 0, 0}, 5, "plan offset return"},
  };
  for (const auto& c : cases) {
    auto r = ex::offset_plan(c.program, c.offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ex::ExchangeError::schedule(c.reason)) << r.error().debug();
  }
}
