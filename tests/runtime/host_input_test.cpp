// Host data of the generated host graph: binding sizes, the input layout of
// windows and resident part, and call ranges.

#include <gtest/gtest.h>

#include <numeric>

#include "ipu/runtime/host_input.hpp"
#include "ipu/runtime/output_run.hpp"
#include "package_fixtures.hpp"

using namespace ipu;
using package::Binding;
using package::HostCall;
using package::HostSlice;
using package::RegionSlice;
using runtime::RuntimeError;

namespace {

// Largest 64-bit value, used to put slice ends and sums right at or just past the 64-bit limit.
constexpr std::uint64_t kMax = UINT64_MAX;

// Builds an f32 binding with one RegionSlice per (offset, size) pair, the first two slice fields
// fixed at 0 and 0x4c000; an empty list gives a binding with no slices.
Binding binding(std::string name, std::vector<std::pair<std::uint64_t, std::uint64_t>> offset_size) {
  Binding b{std::move(name), "f32", {}, {}};
  for (auto [offset, size] : offset_size) b.slices.push_back(RegionSlice{0, 0x4c000, offset, size});
  return b;
}

}  // namespace

// Each binding contributes the furthest end (offset plus size) among its slices, and the bindings'
// extents are added: 12 for "a" plus 4 + 36 = 40 for "b" gives 52. kMax - 1 + 1 still fits as
// kMax, while kMax + 1 overflows inside one binding, and kMax plus a second binding's 1 overflows
// the sum with its own message.
TEST(BindingsSize, SumsTheLargestEndOfEachBinding) {
  struct Case {
    const char* what;
    std::vector<Binding> bindings;
    std::string expected;  // size or message
  };
  const std::vector<Case> cases = {
      {"no bindings", {}, "0"},
      {"a binding without slices", {binding("a", {})}, "0"},
      // Slices out of order and with a gap: the extent is the furthest end.
      {"furthest end", {binding("a", {{8, 4}, {0, 4}, {20, 2}})}, "22"},
      {"two bindings", {binding("a", {{0, 12}}), binding("b", {{4, 36}})}, "52"},
      {"slice end overflows", {binding("a", {{kMax, 1}})}, "host binding size overflow"},
      {"largest end", {binding("a", {{kMax - 1, 1}})}, std::to_string(kMax)},
      {"sum overflows", {binding("a", {{kMax - 1, 1}}), binding("b", {{0, 1}})}, "binding set size overflow"},
  };
  // A success is compared as its decimal text and a failure as its message, so one string column
  // holds both outcomes.
  for (const Case& c : cases) {
    auto r = runtime::bindings_size(c.bindings);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expected) << c.what;
  }
}

// The inputs' extents form one invocation's window, 8 + 4 = 12 bytes; three invocations take 36
// bytes, and the 40-byte weight follows as the resident part, for 76 in all.
TEST(GraphInputLayout, ThreeInvocationsOfTwelveBytesAndFortyResident) {
  package::Application app = test::single_tile_application();
  app.inputs = {binding("x", {{0, 8}}), binding("mask", {{0, 4}})};
  app.weights = {binding("w", {{0, 40}})};
  // The fourth value is the invocation count, which the overflow test later changes through
  // graph.invocations.
  HostCall graph{"graph", 1, 2, 3, {}, {}, {}, {}};
  auto layout = runtime::graph_input_layout(app, graph);
  ASSERT_TRUE(layout) << layout.error().message();
  EXPECT_EQ(layout->total_bytes, 76u);
  // check accepts only the exact total; one byte fewer or one byte more gives the same message.
  EXPECT_TRUE(layout->check(76));
  EXPECT_EQ(layout->check(75).error().message(),
            "application expects 76 input bytes (3 invocations of 12 bytes, 40 resident), got 75");
  EXPECT_EQ(layout->check(77).error().message(),
            "application expects 76 input bytes (3 invocations of 12 bytes, 40 resident), got 77");

  // iota makes every byte equal its own offset, so front() shows where a span starts: window 2
  // starts at 2 * 12 = 24, and the resident part starts after the three windows at 36.
  std::vector<std::uint8_t> input(76);
  std::iota(input.begin(), input.end(), 0);
  EXPECT_EQ(layout->window(input, 2).front(), 24);
  EXPECT_EQ(layout->window(input, 2).size(), 12u);
  EXPECT_EQ(layout->resident(input).front(), 36);
  EXPECT_EQ(layout->resident(input).size(), 40u);
}

// Four invocations of 1<<62 bytes reach 1<<64 and overflow the batched part; with two invocations
// the batch is 1<<63, and adding a 1<<63 weight overflows the total; a weight slice ending past
// kMax fails earlier, in the binding size itself.
TEST(GraphInputLayout, OverflowsAreReported) {
  package::Application app = test::single_tile_application();
  app.inputs = {binding("x", {{0, 1ULL << 62}})};
  HostCall graph{"graph", 1, 2, 4, {}, {}, {}, {}};
  EXPECT_EQ(runtime::graph_input_layout(app, graph).error().message(), "batched host input size overflow");

  graph.invocations = 2;
  app.weights = {binding("w", {{0, 1ULL << 63}})};
  EXPECT_EQ(runtime::graph_input_layout(app, graph).error().message(), "host input size overflow");

  app.weights = {binding("w", {{kMax, 1}})};
  EXPECT_EQ(runtime::graph_input_layout(app, graph).error().message(), "host binding size overflow");
}

// A call's input length is the furthest end of its input slices, the third field plus the fourth:
// 8 + 4 = 12 beats 0 + 6. The output slice gives 2 + 30 = 32. call_input returns the first 12
// bytes and fails when fewer are given.
TEST(CallInput, TakesTheCallsRangeFromTheFront) {
  HostCall call{"graph", 1, 2, 1, {HostSlice{1, 0, 8, 4}, HostSlice{1, 16, 0, 6}}, {HostSlice{1, 64, 2, 30}}, {}, {}};
  EXPECT_EQ(runtime::call_input_length(call), 12u);
  EXPECT_EQ(runtime::call_output_length(call), 32u);

  const std::vector<std::uint8_t> bytes(16, 1);
  auto input = runtime::call_input(call, bytes);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->size(), 12u);
  EXPECT_EQ(runtime::call_input(call, std::span(bytes).first(11)).error().message(),
            "host input is shorter than generated call range");

  // Without input slices the call takes nothing; an overflowing range takes
  // more than any input holds.
  HostCall empty{"initialize", 2, 2, 1, {}, {}, {}, {}};
  EXPECT_EQ(runtime::call_input(empty, bytes)->size(), 0u);
  // kMax + 2 overflows, and the length comes out as kMax, so no real input is long enough and
  // call_input fails.
  HostCall huge{"graph", 1, 2, 1, {HostSlice{1, 0, kMax, 2}}, {}, {}, {}};
  EXPECT_EQ(runtime::call_input_length(huge), kMax);
  EXPECT_FALSE(runtime::call_input(huge, bytes));
}

// A window of (page_size, offset, size) passes only when it is non-empty and offset + size fits in
// the page: 4092 + 4 = 4096 passes, 4093 + 4 does not. A zero size, a zero page and a kMax size
// without wrapping all fail.
TEST(OutputWindow, MustLieInsideThePage) {
  struct Case {
    std::uint64_t page_size, offset, size;
    bool ok;
  };
  const Case cases[] = {
      {4096, 0x40, 4, true},    {4096, 4092, 4, true},  {4096, 0, 4096, true}, {4096, 4096, 4, false},
      {4096, 4093, 4, false},   {4096, 0x40, 0, false}, {4096, 4097, 1, false}, {0, 0, 1, false},
      {4096, 0, kMax, false},   {0xFFFFFFFF, 0, 4, true},
  };
  for (const Case& c : cases) {
    auto r = runtime::check_output_window({c.page_size, c.offset, c.size});
    EXPECT_EQ(bool(r), c.ok) << c.page_size << " " << c.offset << " " << c.size;
    if (!r) {
      EXPECT_EQ(r.error().message(), "output slice is outside the attached host page");
    }
  }
  // A page of 0xFFFFFFFF bytes is accepted, but one of 0x100000000 fails with a different message,
  // before the window itself is checked.
  EXPECT_EQ(runtime::check_output_window({0x100000000, 0, 4}).error().message(),
            "invalid device data: host buffer too large");
}

// For seven syncs, the first entry has no index and zero credits, and six one-credit entries
// follow with indices 0 to 5. For 100, the first entry takes 93 credits, and kFirstOutputSync plus
// all credits adds up to exactly 100. Fewer than seven syncs, zero included, fail.
TEST(OutputSyncs, HandTheDeviceExactlyItsExternalSyncs) {
  using runtime::OutputSync;
  auto seven = runtime::output_syncs(7);
  ASSERT_TRUE(seven);
  const std::vector<OutputSync> expected = {{0, std::nullopt}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}};
  EXPECT_EQ(*seven, expected);

  auto many = runtime::output_syncs(100);
  ASSERT_TRUE(many);
  std::uint64_t credits = runtime::kFirstOutputSync;
  for (const OutputSync& s : *many) credits += s.credits;
  EXPECT_EQ(credits, 100u);
  EXPECT_EQ(many->front().credits, 93u);

  EXPECT_EQ(runtime::output_syncs(6).error().message(), "entry point has too few output phases");
  EXPECT_EQ(runtime::output_syncs(0).error().message(), "entry point has too few output phases");
}

// Without a name the first listed entry point is chosen; an empty list or an unknown name fails.
// The third field of each entry is external_syncs.
TEST(EntryPointChoice, NamedOrFirst) {
  package::Application app = test::single_tile_application();
  EXPECT_EQ(runtime::choose_entry_point(app, std::nullopt).error().message(), "package has no entry point");
  EXPECT_EQ(runtime::choose_entry_point(app, "main").error().message(), "unknown entry point main");
  app.entry_points = {{"main", 0, 7}, {"other", 0, 9}};
  EXPECT_EQ((*runtime::choose_entry_point(app, std::nullopt))->name, "main");
  EXPECT_EQ((*runtime::choose_entry_point(app, "other"))->external_syncs, 9u);
}
