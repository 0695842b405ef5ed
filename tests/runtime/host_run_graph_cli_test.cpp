// host-run in generated-graph mode end to end on the simulated chip: the
// device serves "initialize" and three "graph" invocations, then reaches
// its completion point at the host's final acknowledgement.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "run_fixtures.hpp"
#include "run_folder.hpp"

using namespace ipu;
using package::Binding;
using package::HostCall;
using package::HostSlice;
using package::RegionSlice;
using test::RunFolder;
using Lines = std::vector<std::string>;

namespace {

// The exact input size the graph package expects; the failure case with one byte less reports 75
// against 76.
constexpr std::size_t kInputBytes = test::kGraphInputBytes;

package::Application graph_application(bool completion_binding = true) {
  // With completion_binding false the package lacks its runtime completion binding, and host-run
  // rejects it before running.
  return test::graph_application(64, completion_binding);
}

// Wraps a checkpoint body so that it applies at the final acknowledgement of the default graph
// application.
std::string at_final(const std::string& body) { return test::at_final_acknowledgement(graph_application(), body); }
// The checkpoint under which the device stores completion and reaches its completion point, the
// default for graph_chip.
const std::string kCompletes = test::graph_completes(graph_application());

std::string graph_chip(const package::Application& app, const std::string& checkpoint = kCompletes) {
  return test::graph_chip(app, checkpoint);
}

test::Bytes expected_output() { return test::graph_expected_output(); }
using test::graph_input;

std::string hex(const test::Bytes& bytes) { return support::hex_lower(bytes); }
// A file that cannot be read yields "missing", which never equals a hex string and so fails the
// comparison.
std::string file_hex(const std::filesystem::path& path) {
  auto bytes = support::read_file(path);
  return bytes ? hex(*bytes) : "missing";
}

// The folder is held by pointer so it stays alive in the returned run, and its files and trace can
// be checked afterwards.
struct GraphRun {
  std::unique_ptr<RunFolder> folder;
  test::CliResult result;
};

// Writes input.bin with input_size bytes and passes --input and --output for "graph", then any
// extra arguments, then the single call name "graph" last.
GraphRun run_graph(const package::Application& app, const std::string& chip, std::vector<std::string> extra = {},
                   std::size_t input_size = kInputBytes, const test::CliOptions& options = {}) {
  GraphRun run{std::make_unique<RunFolder>(app, chip), {}};
  (void)support::write_file(run.folder->path("input.bin"), graph_input(input_size));
  std::vector<std::string> args = {"--input", "graph=" + run.folder->path("input.bin").string(), "--output",
                                   "graph=" + run.folder->path("output.bin").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("graph");
  run.result = run.folder->run("host-run", args, options);
  return run;
}

// Keeps, in their original order, the lines that contain the text.
Lines matching(const Lines& lines, const std::string& text) {
  Lines out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [&](const std::string& l) { return l.find(text) != std::string::npos; });
  return out;
}

// The 16 running tiles the supervisor summary lists when every supervisor
// but `except` runs; `tile0` replaces the entry of tile 0.
std::string active_contexts(std::uint32_t except = 64, const std::string& tile0 = "") {
  std::vector<std::string> items;
  // Walks tile numbers from 0, skipping except, until there are 16 entries: by default tiles 0 to
  // 15; with except 5, tiles 0 to 4 and 6 to 16. A non-empty tile0 replaces tile 0's entry.
  for (std::uint32_t t = 0; items.size() < 16; ++t) {
    if (t == except) continue;
    items.push_back(t == 0 && !tile0.empty() ? tile0 : fmt::format("\"{}:[1, 0, 0, 0, 0, 0, 0]/[]\"", t));
  }
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// A text as the text log line shows it inside a quoted field value.
std::string escaped(const std::string& text) {
  std::string out;
  // Only double quotes get a backslash; every other character, including a backslash, is copied
  // unchanged.
  for (char c : text) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out;
}

// The milestone entry shown for each of tiles 0 to 7 in every supervisor summary these tests
// expect.
const std::string kNoMilestone = "error(invalid device data: invalid tile memory address 0x4)";
std::string milestones() {
  std::vector<std::string> items;
  for (int t = 0; t < 8; ++t) items.push_back(fmt::format("\"{}:{}\"", t, kNoMilestone));
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// The HSP timeout text shared by every case in which the device stalls at a synchronisation.
const std::string kTimeout1 = "device timeout: HSP register 0x3030: expected 0, observed 1";

}  // namespace

// The result line counts two host calls, but four completions are logged: "initialize" with the 40
// resident bytes, then three "graph" invocations of 12 input and 12 output bytes each.
TEST(HostRunGraphCli, RunsTheGeneratedGraph) {
  const package::Application app = graph_application();
  auto run = run_graph(app, graph_chip(app));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(test::result_lines(run.result.out), Lines{"hostCalls=2 directHostRun=PASS"});
  EXPECT_EQ(file_hex(run.folder->path("output.bin")), hex(expected_output()));
  EXPECT_EQ(run.folder->host_errors(), Lines{});

  const Lines completed = matching(test::log_lines(run.result.out), "completed generated host call");
  ASSERT_EQ(completed.size(), 4u);
  EXPECT_TRUE(completed[0].starts_with(
      " INFO command{command=\"host-run\"}: completed generated host call call=\"initialize\" input_bytes=40 "
      "elapsed_ms="))
      << completed[0];
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(completed[1 + i].starts_with(
        fmt::format(" INFO command{{command=\"host-run\"}}: completed generated host call call=\"graph\" "
                    "invocation={} input_bytes=12 output_bytes=12 elapsed_ms=",
                    i)))
        << completed[1 + i];
  }
  // The summaries are read only when their DEBUG events are enabled.
  EXPECT_EQ(matching(test::log_lines(run.result.out), "host exchange supervisor states"), Lines{});

  // The configuration write follows the load in this mode.
  const Lines trace = run.folder->trace_lines();
  // Gives the position of the first trace line containing the text, or the trace's size when none
  // does, because find_if returns end.
  auto index = [&](const std::string& text) {
    return std::find_if(trace.begin(), trace.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }) -
           trace.begin();
  };
  // The configuration register store must come after the gs1 store of the load.
  EXPECT_GT(index(" store 0x04000 register <- 0x00001234"), index(" store 0x0302c gs1 <- 0x00000003"));
}

TEST(HostRunGraphCli, LogsTheDeviceSummariesAtDebug) {
  const package::Application app = graph_application();
  test::CliOptions options;
  // Enables debug for ipu_runtime only, which is what makes the two summary events below appear.
  options.env["STROVAN_LOG"] = "info,ipu_runtime=debug";
  auto run = run_graph(app, graph_chip(app), {}, kInputBytes, options);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  const Lines logs = test::log_lines(run.result.out);
  // After the completion point: tile 5 stopped, the others running.
  EXPECT_EQ(matching(logs, "host exchange supervisor states"),
            Lines{"DEBUG command{command=\"host-run\"}: host exchange supervisor states states=\"0=0 [], "
                  "1=63 [0, 1, 2, 3, 4, 6, 7, 8], 2=0 [], 3=1 [5], errors=0, supervisor_exceptions=" +
                  escaped("[\"5:TEXCPT_NONE@0x4c400\"]") + ", active_contexts=" + escaped(active_contexts(5)) +
                  ", milestones=" + escaped(milestones()) + "\""});
  // Each source shows name@tile:address=word; only the runtime completion word at tile 5, 0x50100,
  // is 1 after completion.
  EXPECT_EQ(matching(logs, "host exchange device sources"),
            Lines{"DEBUG command{command=\"host-run\"}: host exchange device sources sources=\"x@0:0x50000=0x00000000, "
                  "x@1:0x50000=0x00000000, y@3:0x50000=0x00000000, runtime-completion@5:0x50100=0x00000001\""});
}

// Every case must exit with status 1 and print exactly its stderr text, no result line and no
// output.bin, so the output file is written only when the whole run succeeds.
TEST(HostRunGraphCli, Failures) {
  struct Case {
    const char* what;
    bool completion_binding;
    std::string checkpoint;
    std::size_t input_size;
    std::string err;
  };
  // The supervisor summary while all 64 supervisors still run, appended to every failure that
  // happens before completion.
  const std::string states_all_running = fmt::format(
      "supervisor states: 0=0 [], 1=64 [0, 1, 2, 3, 4, 5, 6, 7], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], "
      "active_contexts={}, milestones={}",
      active_contexts(), milestones());
  // The device outputs with every word zero, including the completion word at tile 5, 0x50100.
  const std::string outputs_zero =
      "device outputs: x@0:0x50000=0x00000000, x@1:0x50000=0x00000000, y@3:0x50000=0x00000000, "
      "runtime-completion@5:0x50100=0x00000000";
  // A completion word of 2 counts as not stored, the same as trapping before any store. The phase
  // counts in the timeout messages differ: 0/2 for initialize and 1/4 for the graph.
  const Case cases[] = {
      {"input one byte short", true, kCompletes, kInputBytes - 1,
       "Error: application expects 76 input bytes (3 invocations of 12 bytes, 40 resident), got 75\n"},
      {"no runtime completion binding", false, "", kInputBytes,
       "Error: application has no runtime completion binding\n"},
      {"completion word 2", true,
       at_final(R"("sram": [{"tile": 5, "address": "0x50100", "words": [2]}], "contexts": [{"tile": 5, "context": 0, "state": 3}])"),
       kInputBytes, "Error: host graph reached its completion trap before storing completion\n"},
      {"trap before the store", true, at_final(R"("contexts": [{"tile": 5, "context": 0, "state": 3}])"), kInputBytes,
       "Error: host graph reached its completion trap before storing completion\n"},
      {"final acknowledgement never consumed", true, at_final(R"("stall": true)"), kInputBytes,
       "Error: host graph did not consume its final acknowledgement\n"},
      {"never completes", true, "", kInputBytes,
       fmt::format("Error: host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); {}; {}\n", states_all_running,
                   outputs_zero)},
      {"stalls at the startup rendezvous", true, R"({"kind": "checkpoint", "at_sync": 0, "stall": true})", kInputBytes,
       fmt::format("Error: generated host startup rendezvous: {}; {}; {}\n", kTimeout1, states_all_running,
                   outputs_zero)},
      {"stalls in initialize", true, R"({"kind": "checkpoint", "at_sync": 1, "stall": true})", kInputBytes,
       fmt::format("Error: generated host call initialize: device timeout: host call initialize phase 0/2: {}; {}; {}\n",
                   kTimeout1, states_all_running, outputs_zero)},
      {"traps in the second graph invocation", true,
       R"({"kind": "checkpoint", "at_sync": 8, "stall": true, "contexts": [
          {"tile": 5, "context": 0, "state": 3, "exception": "TEXCPT_INVALID_ADDR", "pc": "0x4c2a4",
           "m": {"2": "0x4c000", "3": "0xe8000"}},
          {"tile": 0, "context": 2, "state": 3, "exception": "TEXCPT_FP", "pc": "0x4c500"}]})",
       kInputBytes,
       fmt::format("Error: generated host call graph: device timeout: host call graph phase 1/4: {}; supervisor "
                   "states: 0=0 [], 1=63 [0, 1, 2, 3, 4, 6, 7, 8], 2=0 [], 3=1 [5], errors=0, "
                   "supervisor_exceptions=[\"5:TEXCPT_INVALID_ADDR@0x4c2a4[m2=0x4c000,m3=0xe8000,m4=0x0,m5=0x0,"
                   "m10=0x0,m11=0x0,m15=0x0]\"], active_contexts={}, milestones={}; {}\n",
                   kTimeout1, active_contexts(5, R"("0:[1, 0, 3, 0, 0, 0, 0]/[\"c2:TEXCPT_FP@0x4c500\"]")"),
                   milestones(), outputs_zero)},
  };
  for (const Case& c : cases) {
    const package::Application app = graph_application(c.completion_binding);
    auto run = run_graph(app, graph_chip(app, c.checkpoint), {}, c.input_size);
    EXPECT_EQ(run.result.status, 1) << c.what;
    EXPECT_EQ(run.result.err, c.err) << c.what;
    EXPECT_EQ(test::result_lines(run.result.out), Lines{}) << c.what;
    // No case leaves output.bin behind, even when earlier invocations ran.
    EXPECT_FALSE(std::filesystem::exists(run.folder->path("output.bin"))) << c.what;
  }
}

TEST(HostRunGraphCli, HostDataOfThePackage) {
  struct Case {
    const char* what;
    void (*adjust)(package::Application&);
    std::string err;
  };
  // A weight offset of UINT64_MAX overflows the binding size; widening the graph call's first
  // input to 16 bytes makes its range longer than the 12-byte window that call_input is given.
  const Case cases[] = {
      {"a weight slice ending past 64 bits",
       [](package::Application& app) { app.weights[0].slices[0].offset = UINT64_MAX; },
       "Error: host binding size overflow\n"},
      {"a graph call reaching past its window",
       [](package::Application& app) { app.host_exchange.calls[1].inputs[0].size = 16; },
       "Error: host input is shorter than generated call range\n"},
  };
  for (const Case& c : cases) {
    package::Application app = graph_application();
    c.adjust(app);
    auto run = run_graph(app, graph_chip(app));
    EXPECT_EQ(run.result.status, 1) << c.what;
    EXPECT_EQ(run.result.err, c.err) << c.what;
  }
}

TEST(HostRunGraphCli, OutputNeedsAnOutputFile) {
  const package::Application app = graph_application();
  RunFolder folder(app, graph_chip(app));
  (void)support::write_file(folder.path("input.bin"), graph_input());
  auto r = folder.run("host-run", {"--input", "graph=" + folder.path("input.bin").string(), "graph"});
  EXPECT_EQ(r.status, 1);
  // The whole batched output, 3 invocations of 12 bytes, is 36 bytes, and it has nowhere to go
  // without --output.
  EXPECT_EQ(r.err, "Error: call graph produced 36 bytes without --output\n");
}

TEST(HostRunGraphCli, ReadsMemoryAfterTheGraphCompleted) {
  const package::Application app = graph_application();
  RunFolder folder(app, graph_chip(app));
  (void)support::write_file(folder.path("input.bin"), graph_input());
  auto r = folder.run("host-run", {"--input", "graph=" + folder.path("input.bin").string(), "--output",
                                   "graph=" + folder.path("out.bin").string(), "--read-memory",
                                   "5:0x50100:1=" + folder.path("completion.bin").string(), "--read-memory",
                                   "3:0x50000:2=" + folder.path("y.bin").string(), "graph"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The completion word 1 reads back in little-endian byte order; the y read covers two zero
  // words.
  EXPECT_EQ(file_hex(folder.path("completion.bin")), "01000000");
  EXPECT_EQ(file_hex(folder.path("y.bin")), "0000000000000000");
  // The session had detached its pages before the reads.
  const Lines trace = folder.trace_lines();
  // Gives the position of the last trace line containing the text, or -1 when none does.
  auto last = [&](const std::string& text) {
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (trace[i].find(text) != std::string::npos) at = static_cast<std::ptrdiff_t>(i);
    }
    return at;
  };
  // Host buffer 1 is detached before tile 5 is read, and each of the two --read-memory requests
  // logs one quiescent read.
  EXPECT_LT(last("detach-host-buffer id=1"), last("tile 5 tdi-data"));
  EXPECT_EQ(matching(test::log_lines(r.out), "read quiescent tile memory").size(), 2u);
}

TEST(HostRunGraphCli, GraphTwiceRunsInDirectMode) {
  // The same package: "graph graph" invokes "graph" twice with the whole
  // 12-byte input file, writing the output after each call.
  const package::Application app = graph_application();
  // An empty checkpoint string is passed because, in direct mode, the device serves the calls
  // without a generated-graph completion.
  RunFolder folder(app, graph_chip(app, ""));
  const test::Bytes input = graph_input(12);
  (void)support::write_file(folder.path("input.bin"), input);
  auto r = folder.run("host-run", {"--input", "graph=" + folder.path("input.bin").string(), "--output",
                                   "graph=" + folder.path("out.bin").string(), "graph", "graph"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::result_lines(r.out), Lines{"hostCalls=2 directHostRun=PASS"});
  // The output file holds the transformed 12-byte input, and no generated-call completions are
  // logged because two "graph" calls select direct mode.
  EXPECT_EQ(file_hex(folder.path("out.bin")), hex(test::transformed(input, 12)));
  EXPECT_EQ(matching(test::log_lines(r.out), "completed generated host call"), Lines{});
  EXPECT_EQ(folder.host_errors(), Lines{});
}
