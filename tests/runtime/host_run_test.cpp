// The runtime library's entry points in process: mode selection, the
// generated graph with acknowledgement jitter, and the completion hook.

#include <gtest/gtest.h>

#include "ipu/runtime/host_run.hpp"
#include "ipu/sim/chip.hpp"
#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"
#include "run_fixtures.hpp"
#include "sim_fixture.hpp"

using namespace ipu;
using package::HostCall;
using Lines = std::vector<std::string>;

// Generated mode is chosen only when the requested calls are exactly one "graph" and the package's
// calls are "graph" alone or "initialize" then "graph"; a repeated "graph", another requested
// call, an extra package call or a missing "graph" all give direct mode.
TEST(GeneratedGraphMode, OnlyGraphOfAGraphPackage) {
  // Builds a package whose host exchange lists the given call names, each with empty slice lists.
  auto with_calls = [](std::vector<std::string> names) {
    package::Application app = test::single_tile_application();
    for (const auto& n : names) app.host_exchange.calls.push_back(HostCall{n, 1, 2, 1, {}, {}, {}, {}});
    return app;
  };
  struct Case {
    std::vector<std::string> package_calls;
    std::vector<std::string> calls;
    bool generated;
  };
  const Case cases[] = {
      {{"initialize", "graph"}, {"graph"}, true},
      {{"graph"}, {"graph"}, true},
      {{"initialize", "graph"}, {"graph", "graph"}, false},
      {{"initialize", "graph"}, {"initialize"}, false},
      {{"initialize", "graph", "step"}, {"graph"}, false},
      {{"initialize"}, {"graph"}, false},
      {{}, {"graph"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime::generated_graph_mode(with_calls(c.package_calls), c.calls), c.generated)
        << c.package_calls.size() << " " << c.calls.size();
  }
}

// The chip is configured to complete the generated graph. The bootloader and configuration images
// are rebuilt in SetUp, so a test can replace bootloader_ before files() is called.
class GeneratedGraph : public ::testing::Test {
 protected:
  GeneratedGraph()
      : app_(test::graph_application()), sim_(test::graph_chip(app_, test::graph_completes(app_), false)) {}
  void SetUp() override {
    bootloader_ = test::bootloader_elf();
    configuration_ = test::configuration_image({});
  }
  // Reads the members at call time, so a bootloader_ or configuration_ changed by a test is the
  // one sent to the device.
  runtime::DeviceFiles files() const { return {sim_.device_path(), bootloader_, configuration_}; }

  package::Application app_;
  test::SimChip sim_;
  test::Bytes bootloader_;
  test::Bytes configuration_;
};

TEST_F(GeneratedGraph, AcknowledgementJitterDelaysTheHostsWrites) {
  test::LogCapture log;
  runtime::HostRunOptions options;
  // Seed 7 with a maximum delay of 50 microseconds; the log line below must report both values.
  options.jitter = runtime::AcknowledgementJitter{7, 50};
  auto output = runtime::run_host_with_options(app_, files(), test::graph_input(), options);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, test::graph_expected_output());
  const Lines enabled = log.matching("enabling host acknowledgement jitter");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_TRUE(enabled[0].ends_with("enabling host acknowledgement jitter seed=7 max_delay_us=50")) << enabled[0];
  // Every host synchronisation write of the session waited first: the
  // rendezvous (2), initialize (2), three graph invocations (12).
  EXPECT_EQ(log.matching("delaying host synchronization write").size(), 16u);
}

TEST_F(GeneratedGraph, CompletionHookRunsAfterThePagesAreDetached) {
  int calls = 0;
  // The hook must see both host buffers detached and the completion word at tile 5 already set to
  // 1; its error is returned unchanged as the run's result.
  auto hook = [&](driver::Device& device) -> runtime::Result<void> {
    ++calls;
    auto& chip = dynamic_cast<sim::Chip&>(device.backend());
    EXPECT_FALSE(chip.host_buffer_attached(1));
    EXPECT_FALSE(chip.host_buffer_attached(2));
    auto word = device.read_tile_word(5, 0x50100);
    EXPECT_TRUE(word && *word == 1);
    return std::unexpected(runtime::RuntimeError("hook failed", {"because"}));
  };
  auto output = runtime::run_host_impl(app_, files(), test::graph_input(), {}, hook);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), runtime::RuntimeError("hook failed", {"because"}));
}

TEST_F(GeneratedGraph, DriverFailuresKeepTheirText) {
  // A bootloader without its segment fails the load.
  bootloader_ = test::executable_elf({test::ProgramSegment{test::kPtLoad, 0x50000, test::Bytes(64, 1)}});
  auto output = runtime::run_host_with_options(app_, files(), test::graph_input(), {});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "invalid device data: missing bootloader segment");
}

TEST_F(GeneratedGraph, NeedsAGraphCall) {
  // The library's own check (host-run only chooses this mode for packages
  // with a "graph" call), made once the session has started.
  app_.host_exchange.calls[1].name = "other";
  sim_.write_config(test::graph_chip(app_, "", false));
  auto output = runtime::run_host_with_options(app_, files(), test::graph_input(), {});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "application has no generated graph call");
}
