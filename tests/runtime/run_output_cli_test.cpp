// run-output end to end on the simulated chip: an output application fills
// its page at the first output phase and counts the GS2 credits it gets.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "run_fixtures.hpp"
#include "run_folder.hpp"

using namespace ipu;
using test::RunFolder;

namespace {

package::Application output_application(std::uint32_t syncs) { return test::output_application(syncs); }
std::string output_chip(std::uint32_t syncs, const std::string& offset = "0x40",
                        const std::string& words = R"(["0x44332211", "0x88776655"])", const std::string& extra = "") {
  return test::output_chip(syncs, offset, words, extra);
}

std::string file_hex(const std::filesystem::path& path) {
  auto bytes = support::read_file(path);
  return bytes ? support::hex_lower(*bytes) : "missing";
}

// The values the host stored to GS2, in order.
std::vector<std::string> gs2_stores(const RunFolder& run) {
  std::vector<std::string> out;
  for (const auto& line : run.trace_lines()) {
    const auto p = line.find(" store 0x03030 gs2 <- ");
    if (p != std::string::npos) out.push_back(line.substr(p + 22));
  }
  return out;
}

}  // namespace

TEST(RunOutputCli, CopiesTheWindowTheApplicationFilled) {
  struct Case {
    const char* what;
    std::uint32_t syncs;
    std::string chip;
    std::vector<std::string> args;
    std::string window;  // hexadecimal bytes of the output file
  };
  const Case cases[] = {
      {"defaults: bytes 64..67 of a 4096-byte page", 9, output_chip(9), {}, "11223344"},
      {"two words", 9, output_chip(9), {"--size", "8"}, "1122334455667788"},
      {"last word of the page", 7, output_chip(7, "4092", R"(["0xdeadbeef"])"),
       {"--page-offset", "4092", "--size", "4"}, "efbeadde"},
      {"a window the application never wrote", 9, output_chip(9, "0x40", "[]"), {"--size", "6"}, "000000000000"},
      {"larger page, window around the words", 12, output_chip(12, "0x1000"),
       {"--page-size", "8192", "--page-offset", "0xffe", "--size", "4"}, "00001122"},
  };
  for (const Case& c : cases) {
    RunFolder run(output_application(c.syncs), c.chip);
    std::vector<std::string> args = {"-o", run.path("window.bin").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.run("run-output", args);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.err;
    const std::string size = c.args.size() >= 2 ? c.args.back() : "4";
    EXPECT_EQ(test::result_lines(r.out),
              std::vector<std::string>{fmt::format("entry=main outputBytes={} output={} directOutput=EXPERIMENTAL",
                                                   size, run.path("window.bin").string())})
        << c.what;
    EXPECT_EQ(file_hex(run.path("window.bin")), c.window) << c.what;
    // The application received exactly its external syncs and saw nothing
    // else wrong.
    EXPECT_EQ(run.host_errors(), std::vector<std::string>{}) << c.what;
  }
}

TEST(RunOutputCli, HandsExactlyTheExternalSyncs) {
  for (std::uint32_t syncs : {7u, 9u}) {
    RunFolder run(output_application(syncs), output_chip(syncs));
    auto r = run.run("run-output", {"-o", run.path("w.bin").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The configuration replay clears GS2; after the release: 1 once both
    // pages are attached, the remaining credits (0 for 7 syncs), then the
    // six output phases.
    std::vector<std::string> expected = {"0x00000000", "0x00000001", fmt::format("0x{:08x}", syncs - 7)};
    expected.insert(expected.end(), 6, "0x00000001");
    EXPECT_EQ(gs2_stores(run), expected) << syncs;
  }
  // Buffer 1 before buffer 0, after the release; both detached at the end.
  RunFolder run(output_application(9), output_chip(9));
  ASSERT_EQ(run.run("run-output", {"-o", run.path("w.bin").string()}).status, 0);
  std::vector<std::string> buffers;
  for (const auto& line : run.trace_lines()) {
    for (const char* what : {"attach-host-buffer id=", "detach-host-buffer id="}) {
      const auto p = line.find(what);
      if (p != std::string::npos) buffers.push_back(line.substr(p, line.find(' ', p + 20) - p));
    }
  }
  EXPECT_EQ(buffers, (std::vector<std::string>{"attach-host-buffer id=0", "detach-host-buffer id=0",
                                               "attach-host-buffer id=1", "attach-host-buffer id=0",
                                               "detach-host-buffer id=0", "detach-host-buffer id=1"}));
}

TEST(RunOutputCli, Failures) {
  struct Case {
    const char* what;
    std::string chip;
    std::vector<std::string> args;
    std::string err;
    bool device_touched;
  };
  const std::string outside = "Error: output slice is outside the attached host page\n";
  const Case cases[] = {
      {"page offset past the last word", output_chip(9), {"--page-offset", "4093"}, outside, false},
      {"empty window", output_chip(9), {"--size", "0"}, outside, false},
      {"offset beyond the page", output_chip(9), {"--page-offset", "4097", "--size", "1"}, outside, false},
      {"unknown entry point", output_chip(9), {"--entry", "nope"}, "Error: unknown entry point nope\n", false},
      {"page the driver cannot attach", output_chip(9), {"--page-size", "4294967296"},
       "Error: invalid device data: host buffer too large\n", false},
      {"too few output phases", output_chip(9), {"--entry", "short"},
       "Error: entry point has too few output phases\n", true},
      {"the application stalls in output phase 3",
       output_chip(9, "0x40", "[1]", R"(, {"kind": "checkpoint", "at_sync": 6, "stall": true})"), {},
       "Error: host output phase 3\n\nCaused by:\n    device timeout: HSP register 0x3030: expected 0, observed 1\n",
       true},
  };
  for (const Case& c : cases) {
    RunFolder run(output_application(9), c.chip);
    std::vector<std::string> args = {"-o", run.path("w.bin").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.run("run-output", args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(test::result_lines(r.out), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(std::filesystem::exists(run.path("w.bin"))) << c.what;
    // Checks before the load path touch no device: the chip never powered on.
    EXPECT_EQ(std::filesystem::exists(run.chip() / "chip.bin"), c.device_touched) << c.what;
  }
}

TEST(RunOutputCli, PackageWithoutEntryPoints) {
  package::Application app = test::loadable_application(64);
  app.entry_points.clear();
  RunFolder run(app, output_chip(9));
  auto r = run.run("run-output", {"-o", run.path("w.bin").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: package has no entry point\n");
}

TEST(RunOutputCli, TheApplicationComplainsAboutMissingCredits) {
  // The package promises 9 syncs, the application needs 10: the host hands
  // 9 and succeeds, the device records that it was short-changed.
  RunFolder run(output_application(9), output_chip(10));
  auto r = run.run("run-output", {"-o", run.path("w.bin").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run.host_errors(), std::vector<std::string>{"output application received 9 of its 10 GS2 credits before "
                                                        "its output page was detached"});
}

TEST(RunOutputCli, TooFewOutputPhasesFailAfterTheFirstOutputSync) {
  RunFolder run(output_application(9), output_chip(9));
  auto r = run.run("run-output", {"-o", run.path("w.bin").string(), "--entry", "short"});
  ASSERT_EQ(r.status, 1);
  // Released, both pages attached, one credit handed and taken; nothing
  // more, and no detach requests after a failure.
  EXPECT_EQ(gs2_stores(run), (std::vector<std::string>{"0x00000000", "0x00000001"}));
  std::size_t attached = 0, detached = 0;
  for (const auto& line : run.trace_lines()) {
    attached += line.find("attach-host-buffer id=") != std::string::npos && line.find("detach") == std::string::npos;
    detached += line.find("detach-host-buffer id=1") != std::string::npos;
  }
  EXPECT_EQ(attached, 3u);  // the loader's transport, then pages 1 and 0
  EXPECT_EQ(detached, 0u);
  // The application expected 9 credits and says so when the device closes.
  EXPECT_EQ(run.host_errors(), std::vector<std::string>{"output application received 1 of its 9 GS2 credits before "
                                                        "its output page was detached"});
}
