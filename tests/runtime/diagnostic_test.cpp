// The diagnostic run's plan and its time-out snapshot.

#include <gtest/gtest.h>

#include "ipu/runtime/diagnostic.hpp"
#include "package_fixtures.hpp"
#include "sim_fixture.hpp"

using namespace ipu;
using package::Binding;
using package::RegionSlice;
using test::SimChip;

// plan_diagnostic checks for an entry point before it looks up the binding. It searches only the
// outputs for the binding, so an input with the same name still counts as unknown.
TEST(DiagnosticPlan, ChecksThePackageAndSelectsSlices) {
  package::Application app = test::single_tile_application();
  EXPECT_EQ(runtime::plan_diagnostic(app, "values", {}).error().message(), "package has no entry point");
  app.entry_points = {{"main", 0, 0}, {"other", 0, 3}};
  EXPECT_EQ(runtime::plan_diagnostic(app, "values", {}).error().message(), "unknown output binding values");
  // Inputs and weights are not diagnostic bindings.
  app.inputs = {Binding{"values", "u32", {}, {}}};
  EXPECT_EQ(runtime::plan_diagnostic(app, "values", {}).error().message(), "unknown output binding values");

  app.outputs = {Binding{"out", "u32", {3}, {{0, 0x50000, 0, 4}, {0, 0x50004, 4, 4}, {0, 0x50008, 8, 4}}}};
  auto all = runtime::plan_diagnostic(app, "out", {});
  ASSERT_TRUE(all);
  // Of the two entry points, the plan takes "main", the first one listed.
  EXPECT_EQ(all->entry->name, "main");
  // With no slices chosen, the plan lists every slice index of the binding in order.
  EXPECT_EQ(all->slices, (std::vector<std::uint64_t>{0, 1, 2}));
  const std::vector<std::uint64_t> chosen = {2, 0, 2, 5};
  // Chosen slices are kept as given, including the repeated 2 and the 5 past the binding's three
  // slices.
  EXPECT_EQ(runtime::plan_diagnostic(app, "out", chosen)->slices, chosen);
}

TEST(DiagnosticWord, Line) {
  EXPECT_EQ(runtime::format_diagnostic_word({"out", 2, 1471, 4294967295u}),
            "binding=out slice=2 physicalTile=1471 value=4294967295");
}

TEST(DiagnosticSnapshot, CountsContextStatesAndRecordsStoppedContexts) {
  // Tile 0: supervisor trapped. Tile 2: supervisor running, worker 1 trapped
  // on an invalid address. Tile 32: supervisor stopped and idle, worker 1
  // running. Tile 53: worker 1 stopped and idle. Tile 63 idle.
  SimChip sim(R"({"power_on": {"tiles": 64, "contexts": [
    {"tile": 0, "context": 0, "state": 3, "pc": 1536},
    {"tile": 2, "context": 0, "state": 1},
    {"tile": 2, "context": 1, "state": 3, "status": "0x83", "pc": 4672, "m": {"1": 4, "15": 9}},
    {"tile": 32, "context": 0, "state": 2, "pc": 77},
    {"tile": 32, "context": 1, "state": 1},
    {"tile": 53, "context": 1, "state": 2, "pc": 5, "m": {"1": 6, "15": 7}},
    {"tile": 1, "context": 6, "state": 1}
  ]}})");
  // The package's tiles: 0, 1, 2 (the snapshot's tiles 32, 53 and 63 are
  // examined whatever the package holds).
  const package::Application app = test::make_application({{0, 0x4c010, {}}, {1, 0x4c010, {}}, {2, 0x4c010, {}}});
  auto snapshot = runtime::take_diagnostic_snapshot(sim.device(), app);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // There is one row per context 0 to 6, each counting states 0 to 3 over the package's tiles 0, 1
  // and 2 only. Context 0 has tile 0 in state 3, tile 1 in state 0 and tile 2 in state 1, giving
  // [1, 1, 0, 1]. Context 6 has only tile 1 in state 1, giving [2, 1, 0, 0].
  EXPECT_EQ(snapshot->states_text(),
            "[[1, 1, 0, 1], [2, 0, 0, 1], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [3, 0, 0, 0], [2, 1, 0, 0]]");
  // Only contexts in state 2 or 3 are recorded, including those on tiles 32 and 53. Running
  // contexts such as tile 2's supervisor and tile 32's worker 1 are left out. The last two fields
  // are the context's m1 and m15.
  EXPECT_EQ(snapshot->contexts_text(), "[(0, 0, 0, 1536, 0, 0), (2, 1, 8, 4672, 4, 9), (32, 0, 0, 77, 0, 0), "
                                       "(53, 1, 0, 5, 6, 7)]");
  EXPECT_TRUE(sim.host_errors().empty());
}

// The rule makes tile 2 context 1's TDI read stuck. The snapshot then fails with that read's
// time-out rather than returning partial counts.
TEST(DiagnosticSnapshot, FirstFailedReadIsTheResult) {
  SimChip sim(R"({"power_on": {"tiles": 64, "contexts": [
    {"tile": 2, "context": 1, "state": 3, "status": "0x83"}]},
    "rules": [{"event": "tdi", "match": {"tile": 2, "context": 1, "instruction": "0x43f08070"}, "action": "stuck"}]})");
  const package::Application app = test::make_application({{0, 0x4c010, {}}});
  auto snapshot = runtime::take_diagnostic_snapshot(sim.device(), app);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message(), "device timeout: TDI instruction");

  // A package tile without a control block fails the counting.
  const package::Application far = test::make_application({{5120, 0x4c010, {}}});
  EXPECT_EQ(runtime::take_diagnostic_snapshot(sim.device(), far).error().message(),
            "invalid device data: configuration offset 0x80000");
}
