// run-diagnostic end to end on the simulated chip: an application that
// stores its diagnostic words and completion word, then stops its
// coordinator tile; and applications that never get there.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "loader_fixtures.hpp"
#include "run_fixtures.hpp"
#include "run_folder.hpp"

using namespace ipu;
using package::Binding;
using package::RegionSlice;
using test::RunFolder;
using Lines = std::vector<std::string>;

namespace {

package::Application diagnostic_application(std::uint32_t external_syncs = 2, bool completion = true) {
  // Passes 64 tiles so the application matches the 64 tiles diagnostic_chip powers on by default.
  return test::diagnostic_application(64, external_syncs, completion);
}
using test::diagnostic_chip;

// An application that never completes: tile 0's supervisor and tile 2's
// worker 1 trap.
const char* kStuckChip = R"({"trace": true, "power_on": {"tiles": 64},
  "device_program": {"application": [{"kind": "checkpoint", "delay_us": 50, "contexts": [
    {"tile": 0, "context": 0, "state": 3, "pc": 1536},
    {"tile": 2, "context": 1, "state": 3, "exception": "TEXCPT_INVALID_ADDR", "pc": 4672, "m": {"1": 4}}]}]}})";

// For example, line("values", 0, 2, 11) gives "binding=values slice=0 physicalTile=2 value=11",
// the word diagnostic_chip stores on tile 2.
std::string line(const std::string& binding, int slice, int tile, std::uint32_t value) {
  return fmt::format("binding={} slice={} physicalTile={} value={}", binding, slice, tile, value);
}

// Virtual nanoseconds of a trace line.
std::uint64_t trace_time(const std::string& line) { return std::stoull(line); }

}  // namespace

// Slices print in the order given, repeats included, and 4294967295 is the 0xffffffff word on tile
// 4. Lines printed before an error still appear: slice 1 before the bad index 5, and mixed's
// one-word first slice before its 8-byte second slice fails.
TEST(RunDiagnosticCli, PrintsTheSelectedWords) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Lines lines;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"every slice", {"values"}, {line("values", 0, 2, 11), line("values", 1, 3, 22), line("values", 2, 4, 4294967295)}},
      {"slices in the order given",
       {"values", "--slice", "2", "--slice", "0", "--slice", "2"},
       {line("values", 2, 4, 4294967295), line("values", 0, 2, 11), line("values", 2, 4, 4294967295)}},
      {"an index past the slices", {"values", "--slice", "1", "--slice", "5"}, {line("values", 1, 3, 22)},
       "Error: binding slice 5 is out of range\n"},
      {"a slice of two words", {"mixed"}, {line("mixed", 0, 2, 7)},
       "Error: diagnostic binding slices must contain one u32\n"},
  };
  // A fresh folder per case, so each run starts with an unpowered chip and no earlier trace or
  // host errors.
  for (const Case& c : cases) {
    RunFolder run(diagnostic_application(), diagnostic_chip());
    auto r = run.run("run-diagnostic", c.args);
    // Exit status 0 exactly when no error text is expected, otherwise 1.
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(test::result_lines(r.out), c.lines) << c.what;
    EXPECT_EQ(run.host_errors(), Lines{}) << c.what;
  }
}

// device_touched records whether chip.bin exists after the run. Errors found in the package alone
// leave the chip unpowered, while a missing completion binding or a coordinator that traps is only
// reported after the device was used.
TEST(RunDiagnosticCli, Failures) {
  struct Case {
    const char* what;
    package::Application (*app)();
    std::string chip;
    std::vector<std::string> args;
    std::string err;
    bool device_touched;
  };
  const Case cases[] = {
      {"no entry point",
       [] {
         auto app = diagnostic_application();
         app.entry_points.clear();
         return app;
       },
       diagnostic_chip(), {"values"}, "Error: package has no entry point\n", false},
      {"unknown binding", [] { return diagnostic_application(); }, diagnostic_chip(), {"nope"},
       "Error: unknown output binding nope\n", false},
      {"an input is no diagnostic binding",
       [] {
         auto app = diagnostic_application();
         // An input named x is still reported as an unknown output binding, so only outputs are
         // looked up.
         app.inputs.push_back(Binding{"x", "u32", {}, {}});
         return app;
       },
       diagnostic_chip(), {"x"}, "Error: unknown output binding x\n", false},
      {"no completion binding", [] { return diagnostic_application(2, false); }, diagnostic_chip(), {"values"},
       "Error: package has no completion binding\n", true},
      {"completion word never stored", [] { return diagnostic_application(); }, diagnostic_chip(""), {"values"},
       "Error: coordinator trapped before storing completion\n", true},
      {"coordinator stops at its first sync", [] { return diagnostic_application(); }, diagnostic_chip(),
       {"values", "--break-on-sync-tile", "1"}, "Error: coordinator trapped before storing completion\n", true},
  };
  for (const Case& c : cases) {
    // c.app is a function so each case builds its own Application.
    RunFolder run(c.app(), c.chip);
    auto r = run.run("run-diagnostic", c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(test::result_lines(r.out), Lines{}) << c.what;
    EXPECT_EQ(std::filesystem::exists(run.chip() / "chip.bin"), c.device_touched) << c.what;
    EXPECT_EQ(run.host_errors(), Lines{}) << c.what;
  }
}

TEST(RunDiagnosticCli, ReleasesWithTheEntryPointsSyncCredits) {
  for (std::uint32_t syncs : {0u, 2u}) {
    RunFolder run(diagnostic_application(syncs), diagnostic_chip());
    ASSERT_EQ(run.run("run-diagnostic", {"values", "--slice", "0"}).status, 0);
    // After the load: HSP control, the credits on GS2 (also 0), the release.
    Lines stores;
    for (const auto& l : run.trace_lines()) {
      // Collects every store to the three registers; the +1 drops the leading space so each entry
      // starts with "store".
      for (const char* reg : {" store 0x03044 ", " store 0x03030 ", " store 0x0302c "}) {
        if (l.find(reg) != std::string::npos) stores.push_back(l.substr(l.find(reg) + 1));
      }
    }
    // Earlier stores to these registers are ignored: only the last three are compared, so at least
    // three must exist.
    ASSERT_GE(stores.size(), 3u);
    EXPECT_EQ(Lines(stores.end() - 3, stores.end()),
              (Lines{"store 0x03044 hsp-control <- 0x00000800", fmt::format("store 0x03030 gs2 <- 0x{:08x}", syncs),
                     "store 0x0302c gs1 <- 0x00000001"}))
        << syncs;
  }
}

// kStuckChip never stores a completion word and traps two contexts. Each context_diagnostics tuple
// repeats the checkpoint's tile, context and pc (1536, 4672), and tile 2's m value 4 appears too.
TEST(RunDiagnosticCli, TimeOutLogsTheContextPicture) {
  RunFolder run(diagnostic_application(), kStuckChip);
  auto r = run.run("run-diagnostic", {"values"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: diagnostic completion timed out\n");
  EXPECT_EQ(test::result_lines(r.out), Lines{});
  Lines errors;
  // Only ERROR lines are compared, after log_lines has stripped timestamps and the TIME prefix.
  for (const auto& l : test::log_lines(r.out)) {
    if (l.starts_with("ERROR")) errors.push_back(l);
  }
  EXPECT_EQ(errors, Lines{"ERROR command{command=\"run-diagnostic\"}: diagnostic application did not complete "
                          "states=[[0, 63, 0, 1], [63, 0, 0, 1], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], "
                          "[64, 0, 0, 0], [64, 0, 0, 0]] context_diagnostics=[(0, 0, 0, 1536, 0, 0), "
                          "(2, 1, 8, 4672, 4, 0)] error=\"diagnostic completion timed out\""});
  EXPECT_EQ(run.host_errors(), Lines{});

  // The wait gave up 10 s of virtual time after the release: the snapshot's
  // first read (tile 0's context states) follows at once.
  std::uint64_t release = 0, snapshot = 0;
  // release takes the time of the last GS1 release store seen; snapshot takes the first tile 0
  // context-state load after a release.
  for (const auto& l : run.trace_lines()) {
    if (l.find(" store 0x0302c gs1 <- 0x00000001") != std::string::npos) release = trace_time(l);
    if (release != 0 && snapshot == 0 && l.find(" load 0x30000 tile 0 context-state") != std::string::npos) {
      snapshot = trace_time(l);
    }
  }
  ASSERT_NE(snapshot, 0u);
  // Trace times are virtual nanoseconds: 10'000'000'000 is 10 s, and the upper bound allows less
  // than 1 ms beyond it.
  EXPECT_GE(snapshot - release, 10'000'000'000u);
  EXPECT_LT(snapshot - release, 10'001'000'000u);
}
