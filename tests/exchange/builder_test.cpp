/*
 * Tests the exchange program builders of the c600 topology: point-to-point and multicast plan
 * assembly, patching sender tiles and buffer addresses into finished rows, JSON output and debug
 * logging. Expected rows are compared word for word, either as literals or rebuilt with send_word,
 * pic_word, xpic_word, delay_word and long_send_word. plan_event_cycles checks the timing each row
 * implies. The failure tables pin down both the error reported and which check wins when several
 * apply. All tests share one lazily built topology.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ipu/exchange/json.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/log.hpp"

namespace ex = ipu::exchange;
using ex::ExchangeError;
using ex::Row;

namespace {

// The first and last program words of every sender row. A point-to-point receiver row has one
// patch-index word in front of them.
constexpr ex::Word kEntry = 0x41800003, kReturn = 0x43A00000;

// A function-local static, built once on first use and shared by every test.
const ex::Topology& chip() {
  static const ex::Topology topology = ex::Topology::c600();
  return topology;
}

}  // namespace

TEST(PointToPoint, OneWordToTheNeighbour) {
  auto plan = chip().point_to_point(0, 1, 1);
  ASSERT_TRUE(plan) << plan.error().message();
  // time_to_mux is -28: the sender waits 140 cycles; the receiver is in row 0.
  EXPECT_EQ(plan->sender, (Row{kEntry, 0x40a0008b, 0x78000001, kReturn, 0, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receiver, (Row{1, kEntry, 0x641c0000, 0x64000640, 0x61900000, 0x40a00005, kReturn, 0, 0}));
  EXPECT_EQ(ex::plan_event_cycles(plan->sender), 141u);
}

TEST(PointToPoint, LatestSenderHasNoLeadingDelayAndPadsToSixCycles) {
  auto plan = chip().point_to_point(780, 0, 1);
  ASSERT_TRUE(plan);
  const ex::Word send = ex::send_word(1, ex::direction(chip().physical(780), chip().physical(0)));
  EXPECT_EQ(plan->sender, (Row{kEntry, send, 0x40a00004, kReturn, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ex::plan_event_cycles(plan->sender), 6u);
}

// 100 words do not fit one send word, so the sender issues a send followed by a long send, and the
// row grows to five used words.
TEST(PointToPoint, LongTransfersSplitIntoSendAndLongSend) {
  auto plan = chip().point_to_point(0, 1, 100);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->sender, (Row{kEntry, 0x40a0008b, 0x7fe00001, 0x74600001, kReturn, 0, 0, 0, 0}));
  EXPECT_EQ(ex::plan_event_cycles(plan->sender), 240u);
}

// The receive body has three forms around the 52-word boundary.
TEST(PointToPoint, ReceiveBodyByCount) {
  struct Case {
    std::uint32_t count;
    std::array<ex::Word, 3> body;  // receiver words 3-5
  };
  // Receiver logical 1 is physical 2 (row 0); logical 3 is physical 66 (row 1).
  const Case cases[] = {
      {51, {ex::xpic_word(50, 0x640), ex::pic_word(0), ex::delay_word(56)}},
      {52, {ex::pic_word(50), ex::xpic_word(0, 0x640), ex::delay_word(57)}},
      {53, {ex::pic_word(51), ex::xpic_word(0, 0x640), ex::delay_word(57)}},
      {4148, {ex::pic_word(51), 0x67FFC640, ex::delay_word(57)}},
  };
  // Each count also checks that word 6 is still the return, so the body stays three words on both
  // sides of the boundary.
  for (const auto& c : cases) {
    auto plan = chip().point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan) << c.count;
    EXPECT_EQ((std::array<ex::Word, 3>{plan->receiver[3], plan->receiver[4], plan->receiver[5]}), c.body) << c.count;
    EXPECT_EQ(plan->receiver[6], kReturn);
  }
  // At 52 words a receiver in row 1 gets pic_word(52), where a row-0 receiver got pic_word(50).
  auto row1 = chip().point_to_point(0, 3, 52);
  ASSERT_TRUE(row1);
  EXPECT_EQ(row1->receiver[3], ex::pic_word(52));
}

TEST(PointToPoint, Failures) {
  struct Case {
    std::uint16_t sender, receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // The cases fix the order of the checks: count first, then sender equal to receiver (even for
  // out-of-range 1472), then range, with the sender's tile checked before the receiver's.
  const Case cases[] = {
      {0, 1, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {5, 5, 0, ExchangeError::count(0)},  // count is checked first
      {7, 7, 1, ExchangeError::duplicate_tile()},
      {1472, 1472, 1, ExchangeError::duplicate_tile()},
      {0, 1472, 1, ExchangeError::tile(1472)},
      {1500, 1472, 1, ExchangeError::tile(1500)},  // sender first
  };
  for (const auto& c : cases) {
    auto plan = chip().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error) << plan.error().debug();
  }
  // The bounds in the message match 4148 being accepted and 4149 rejected above.
  EXPECT_EQ(chip().point_to_point(0, 1, 0).error().message(), "exchange count 0 is outside 1..=4148");
}

TEST(Multicast, ThreeReceiversShareOneSend) {
  const std::vector<std::uint16_t> receivers{8, 16, 24};
  auto plan = chip().multicast(0, receivers, 256, 0);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->sender, (Row{kEntry, 0x40a00034, 0x7fe00003, 0x77e08003, kReturn, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 3u);
  EXPECT_EQ(plan->receivers[0], (Row{kEntry, 0x64040000, 0x61d94000, 0x6432c640, 0x40a00038, kReturn, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[1], (Row{kEntry, 0x64020000, 0x62194000, 0x6432c640, 0x40a00038, kReturn, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[2], (Row{kEntry, 0x64000000, 0x62594000, 0x6432c640, 0x40a00038, kReturn, 0, 0, 0}));
  // All three receivers take 338 cycles; only words 1 and 2 differ between them.
  for (const Row& r : plan->receivers) EXPECT_EQ(ex::plan_event_cycles(r), 338u);

  // A later schedule offset delays every program by the same amount.
  auto later = chip().multicast(0, receivers, 256, 10);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->sender[1], ex::delay_word(63));
  EXPECT_EQ(later->receivers[2][1], ex::xpic_word(10, 0));
}

TEST(Multicast, SingleReceiverAndSingleWord) {
  // One receiver: the first send goes in that receiver's direction, the long
  // send in both.
  const std::uint16_t one[] = {0};
  auto plan = chip().multicast(780, one, 100, 0);
  ASSERT_TRUE(plan);
  const std::uint32_t d = ex::direction(chip().physical(780), chip().physical(0));
  EXPECT_EQ(plan->sender, (Row{kEntry, ex::send_word(64, d), ex::long_send_word(36, 3), kReturn, 0, 0, 0, 0, 0}));

  // One word, no lead: the sender pads to six cycles; the receiver stores at
  // once and waits six cycles.
  auto single = chip().multicast(780, one, 1, 0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->sender, (Row{kEntry, ex::send_word(1, d), ex::delay_word(5), kReturn, 0, 0, 0, 0, 0}));
  const ex::Word from = chip().physical(780);
  EXPECT_EQ(single->receivers[0],
            (Row{kEntry, ex::xpic_word(112, from), ex::pic_word(51) | 0x14000, ex::delay_word(6), kReturn, 0, 0, 0, 0}));
}

TEST(Multicast, Failures) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count, offset;
    ExchangeError error;
  };
  const auto start = ExchangeError::schedule("multicast start cycle");
  // Receiver-set errors cover an empty set, a repeat, the sender itself (tile 0) and an
  // out-of-range tile. An offset of 4096 - 53 plus the lead of 53 reaches 4096 and fails, and
  // UINT32_MAX must fail rather than wrap around.
  const Case cases[] = {
      {0, {1}, 0, 0, ExchangeError::count(0)},
      {1472, {1}, 1, 0, ExchangeError::tile(1472)},
      {0, {}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 2, 1}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 0}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {0, {8, 16, 24}, 1, 4096 - 53, start},  // lead 53 reaches 4096
      {0, {8, 16, 24}, 1, std::numeric_limits<std::uint32_t>::max(), start},
      {780, {0}, 1, 4000, ExchangeError::schedule("multicast receive cycle")},  // 4000 + 112
  };
  for (const auto& c : cases) {
    auto plan = chip().multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error) << plan.error().debug();
  }
  // The limit is inclusive: a start or receive cycle of exactly 4095 passes.
  EXPECT_TRUE(chip().multicast(0, std::vector<std::uint16_t>{8, 16, 24}, 1, 4095 - 53));
  EXPECT_TRUE(chip().multicast(780, std::vector<std::uint16_t>{0}, 1, 4095 - 112));
}

TEST(FinalizePointReceiver, WritesSenderTileAtPatchIndex) {
  auto plan = chip().point_to_point(46, 1, 1);
  ASSERT_TRUE(plan);
  // Patch index 1 points at the word 0x641c0000, which sits at position 1 once the index word is
  // dropped. The sender's physical tile, 1409 for tile 46, is OR-ed into it.
  auto program = ex::finalize_point_receiver(plan->receiver, chip().physical(46));
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, (Row{kEntry, 0x641c0000 | 1409, 0x64000640, 0x61900000, 0x40a00005, kReturn, 0, 0, 0}));

  Row bad_index = plan->receiver;
  bad_index[0] = 8;
  const auto reason = ExchangeError::schedule("point receiver patch index");
  // Patch index 8 and tile 8192 are rejected while tile 8191 passes, so the tile must fit in 13
  // bits.
  EXPECT_EQ(ex::finalize_point_receiver(bad_index, 0).error(), reason);
  EXPECT_EQ(ex::finalize_point_receiver(plan->receiver, 8192).error(), reason);
  EXPECT_TRUE(ex::finalize_point_receiver(plan->receiver, 8191));
}

TEST(PatchAddresses, SenderAndReceiver) {
  auto plan = chip().point_to_point(0, 1, 1);
  ASSERT_TRUE(plan);
  auto sender = ex::patch_sender_address(plan->sender, 0x58000);
  ASSERT_TRUE(sender);
  // The send word takes the address shifted left by one: 0xFFFFC << 1 is 0x1FFFF8, and OR-ed into
  // 0x78000001 it gives 0x781FFFF9 below.
  EXPECT_EQ((*sender)[2], 0x78000001u | (0x58000u << 1));
  auto top = ex::patch_sender_address(plan->sender, 0xFFFFC);
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)[2], 0x781FFFF9u);

  auto receiver = ex::finalize_point_receiver(plan->receiver, 0);
  ASSERT_TRUE(receiver);
  auto patched = ex::patch_receiver_address(*receiver, 0x57FFC);
  ASSERT_TRUE(patched);
  // The receive word takes the address divided by four: 0x57FFC >> 2 is 0x15FFF, which is 0x14000
  // | 0x1FFF.
  EXPECT_EQ((*patched)[3], 0x61900000u | 0x14000 | 0x1FFF);
  auto base = ex::patch_receiver_address(*patched, 0x50000);  // re-patching replaces the offset
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)[3], 0x61914000u);
}

TEST(PatchAddresses, RejectsUnencodableAddresses) {
  auto plan = chip().point_to_point(0, 1, 1);
  ASSERT_TRUE(plan);
  const Row receiver = *ex::finalize_point_receiver(plan->receiver, 0);
  const Row no_words{kEntry, kReturn, 0, 0, 0, 0, 0, 0, 0};
  // 0x58000 and 0x4FFFC lie just outside the accepted range 0x50000 to 0x57FFC, and 0x50002 is not
  // word aligned. A row with no word to patch reports the same address error.
  for (std::uint32_t a : {0x58000u, 0x50002u, 0x4FFFCu}) {
    EXPECT_EQ(ex::patch_receiver_address(receiver, a).error(), ExchangeError::address(a));
  }
  EXPECT_EQ(ex::patch_receiver_address(no_words, 0x50000).error(), ExchangeError::address(0x50000));
  // Send words hold address bits 2-19 only.
  for (std::uint32_t a : {0x58002u, 0x100000u, 0x7FFFFCu}) {
    EXPECT_EQ(ex::patch_sender_address(plan->sender, a).error(), ExchangeError::address(a));
  }
  EXPECT_EQ(ex::patch_sender_address(no_words, 0x4c000).error(), ExchangeError::address(0x4c000));
}

TEST(ExchangeJson, PlansAsObjectsOfWordArrays) {
  auto plan = chip().point_to_point(0, 1, 1);
  ASSERT_TRUE(plan);
  nlohmann::json j = *plan;
  // nlohmann::json orders object keys, so "receiver" precedes "sender". Words appear in decimal:
  // 1098907651 is kEntry.
  EXPECT_EQ(j.dump(),
            R"({"receiver":[1,1098907651,1679556608,1677723200,1636827136,1084227589,1134559232,0,0],)"
            R"("sender":[1098907651,1084227723,2013265921,1134559232,0,0,0,0,0]})");
  auto multi = chip().multicast(0, std::vector<std::uint16_t>{8}, 1, 0);
  ASSERT_TRUE(multi);
  nlohmann::json m = *multi;
  EXPECT_EQ(m["receivers"].size(), 1u);
  EXPECT_EQ(m["sender"][0], kEntry);
}

TEST(ExchangeLogging, DebugEventsOfTheBuilders) {
  namespace log = ipu::log;
  // The filter enables debug output for ipu_exchange, and the sink collects each formatted line.
  log::install({.format = log::Format::Text, .color = false, .filter = "ipu_exchange=debug"});
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(chip().point_to_point(0, 1, 1));
  ASSERT_TRUE(chip().multicast(0, std::vector<std::uint16_t>{8, 16, 24}, 256, 0));
  // Only the two successful builds log, so exactly two lines are expected.
  ASSERT_FALSE(chip().multicast(0, std::vector<std::uint16_t>{}, 256, 0));  // failures log nothing
  // The sink is reset before the assertions so later logging no longer writes into lines, which
  // goes out of scope when the test ends.
  log::set_sink([](std::string_view) {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG assembled point-to-point exchange sender_logical=0 receiver_logical=1 count=1"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("DEBUG assembled multicast exchange sender_logical=0 receiver_logical=[8, 16, 24] "
                          "count=256 schedule_offset=0"),
            std::string::npos)
      << lines[1];
}
