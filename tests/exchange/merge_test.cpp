#include <gtest/gtest.h>

#include <vector>

#include "ipu/exchange/builder.hpp"
#include "ipu/exchange/topology.hpp"

namespace ex = ipu::exchange;
using ex::ExchangeError;
using ex::Program;
using ex::Row;

namespace {

constexpr ex::Word kEntry = 0x41800003, kReturn = 0x43A00000;

Row row(std::initializer_list<ex::Word> body) {
  Row r{};
  std::size_t i = 0;
  r[i++] = kEntry;
  for (ex::Word w : body) r[i++] = w;
  r[i] = kReturn;
  return r;
}

ExchangeError schedule(const char* reason) { return ExchangeError::schedule(reason); }

}  // namespace

TEST(PlanProgramBuilder, StartsWithEntryAndFinishesAtHorizon) {
  ex::PlanProgramBuilder b;
  EXPECT_EQ(b.words(), Program{kEntry});
  EXPECT_EQ(b.horizon(), 0u);
  EXPECT_EQ(b.finish(0), (Program{kEntry, kReturn}));
  EXPECT_EQ(b.finish(10), (Program{kEntry, ex::delay_word(10), kReturn}));
}

TEST(PlanProgramBuilder, LaterRowsKeepTheirAbsoluteCycles) {
  ex::PlanProgramBuilder b;
  // First row: wait 10, send 4 words -> horizon 14; appended unchanged.
  ASSERT_TRUE(b.append_scheduled_row(row({ex::delay_word(10), ex::send_word(4, 1)})));
  EXPECT_EQ(b.horizon(), 14u);
  // A row whose first event is a delay of 20 now waits only 6 more cycles.
  ASSERT_TRUE(b.append_scheduled_row(row({ex::delay_word(20), ex::send_word(1, 2)})));
  EXPECT_EQ(b.horizon(), 21u);
  // An XPIC timed at cycle 30 (c = 29) keeps that cycle: c becomes 8.
  ASSERT_TRUE(b.append_scheduled_row(row({ex::xpic_word(29, 7), 0, ex::delay_word(3)})));
  EXPECT_EQ(b.horizon(), 33u);
  // A PIC first event likewise: c = 40 advanced by 33 -> 7; its flags stay.
  ASSERT_TRUE(b.append_scheduled_row(row({0x12345678, ex::pic_word(40) | 0x14000 | 0x10})));
  EXPECT_EQ(b.horizon(), 41u);
  EXPECT_EQ(b.words(), (Program{kEntry, ex::delay_word(10), ex::send_word(4, 1), ex::delay_word(6),
                                ex::send_word(1, 2), ex::xpic_word(8, 7), 0, ex::delay_word(3), 0x12345678,
                                ex::pic_word(7) | 0x14000 | 0x10}));
  EXPECT_EQ(ex::plan_event_cycles(b.words()), b.horizon());
  // finish at the horizon appends only the return word.
  auto same = b.finish(41);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->back(), kReturn);
  EXPECT_EQ(same->size(), b.words().size() + 1);
  EXPECT_EQ(b.finish(40).error(), schedule("plan horizon precedes tile events"));
  auto moved = std::move(b).finish(50);
  ASSERT_TRUE(moved);
  EXPECT_EQ(ex::plan_event_cycles(*moved), 50u);
}

TEST(PlanProgramBuilder, LowerAndMergeTwoEpochsOnOneTile) {
  // Tile 1 receives from tile 0, then forwards to tile 2 one cycle after the
  // first epoch ends.
  const auto chip = ex::Topology::c600();
  auto first = chip.point_to_point(0, 1, 8);
  ASSERT_TRUE(first);
  auto receiver = ex::finalize_point_receiver(first->receiver, chip.physical(0));
  ASSERT_TRUE(receiver);
  ex::PlanProgramBuilder tile1;
  ASSERT_TRUE(tile1.append_scheduled_row(*receiver));
  const std::uint32_t h = *ex::plan_event_cycles(*receiver);

  auto second = chip.multicast(1, std::vector<std::uint16_t>{2}, 8, 0);
  ASSERT_TRUE(second);
  auto sender = ex::offset_plan(second->sender, h + 1);
  ASSERT_TRUE(sender);
  ASSERT_TRUE(tile1.append_scheduled_row(*sender));
  EXPECT_EQ(tile1.horizon(), *ex::plan_event_cycles(*sender));
  // Without the offset the second row would start before the first ended.
  ex::PlanProgramBuilder again;
  ASSERT_TRUE(again.append_scheduled_row(*receiver));
  EXPECT_EQ(again.append_scheduled_row(second->sender).error(), schedule("overlapping tile exchange roles"));
  EXPECT_EQ(again.words().size(), 1 + 4u);  // unchanged by the failure
}

TEST(PlanProgramBuilder, Failures) {
  struct Case {
    Row second;
    ExchangeError error;
  };
  // Each case appends a first row (delay 10 + XPIC c=4: horizon 15) and then
  // the second.
  const Case cases[] = {
      {{0, kReturn, 0, 0, 0, 0, 0, 0, 0}, schedule("exchange row entry")},
      {{kEntry, 1, 2, 3, 4, 5, 6, 7, 8}, schedule("exchange row return")},
      {row({}), schedule("exchange row has no timed event")},
      {row({0, 0x12345678}), schedule("exchange row has no timed event")},
      {row({ex::delay_word(15)}), schedule("overlapping tile exchange roles")},
      {row({ex::delay_word(14)}), schedule("overlapping tile exchange roles")},
      {row({ex::xpic_word(14, 0)}), schedule("overlapping tile exchange roles")},
      {row({ex::pic_word(14)}), schedule("overlapping tile exchange roles")},
      {row({ex::send_word(15, 1)}), schedule("overlapping tile exchange roles")},
      {row({ex::send_word(16, 1)}), schedule("first scheduled event is not a delay")},
      {row({ex::long_send_word(100, 3)}), schedule("first scheduled event is not a delay")},
  };
  for (const auto& c : cases) {
    ex::PlanProgramBuilder b;
    ASSERT_TRUE(b.append_scheduled_row(row({ex::delay_word(10), ex::xpic_word(4, 0)})));
    const Program before = b.words();
    auto r = b.append_scheduled_row(c.second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
    EXPECT_EQ(b.words(), before);
    EXPECT_EQ(b.horizon(), 15u);
  }
  // The boundary cases just past the overlap succeed.
  for (ex::Word first : {ex::delay_word(16), ex::xpic_word(15, 0), ex::pic_word(15)}) {
    ex::PlanProgramBuilder b;
    ASSERT_TRUE(b.append_scheduled_row(row({ex::delay_word(10), ex::xpic_word(4, 0)})));
    ASSERT_TRUE(b.append_scheduled_row(row({first})));
    EXPECT_EQ(b.horizon(), 16u);
  }
}

TEST(PlanProgramBuilder, EmptyRowsAndEmptyBuilders) {
  ex::PlanProgramBuilder b;
  ASSERT_TRUE(b.append_scheduled_row(row({})));  // nothing happens at horizon 0
  EXPECT_EQ(b.words(), Program{kEntry});
  // A row made of untimed words only is appended as is at horizon 0.
  ASSERT_TRUE(b.append_scheduled_row(row({0})));
  EXPECT_EQ(b.words(), (Program{kEntry, 0}));
  EXPECT_EQ(b.horizon(), 0u);
  // A row of a send first is fine at horizon 0.
  ASSERT_TRUE(b.append_scheduled_row(row({ex::send_word(2, 1)})));
  EXPECT_EQ(b.horizon(), 2u);
}

TEST(PlanProgramBuilder, LongFinishTakesSeveralDelays) {
  // A gap longer than one delay word is covered by several.
  ex::PlanProgramBuilder empty;
  auto program = empty.finish(0x80000 * 2 + 3);
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, (Program{kEntry, 0x40A7FFFF, 0x40A7FFFF, ex::delay_word(3), kReturn}));
  EXPECT_EQ(ex::plan_event_cycles(*program), 0x80000u * 2 + 3);
}
