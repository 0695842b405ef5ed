// host-run in direct mode end to end: a legacy IPUIMG image imported with a
// host manifest, loaded onto the simulated chip, its host calls fed from
// files through the host pages and their outputs written back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"
#include "run_fixtures.hpp"
#include "run_folder.hpp"

using namespace ipu;
using test::RunFolder;
using Lines = std::vector<std::string>;

namespace {

// The chip folder and the imported package; `behaviours` come before the
// device's host exchange.
class ImportedRun {
 public:
  explicit ImportedRun(const std::string& behaviours = "", const std::string& rules = "[]") {
    // The package the loader fixtures write is replaced by the import.
    folder_ = std::make_unique<RunFolder>(test::single_tile_application(), "{}");
    EXPECT_TRUE(support::write_file(path("app.ipuimg"), test::legacy_image()));
    EXPECT_TRUE(support::write_file(path("host.manifest"), test::legacy_manifest()));
    auto r = test::run_cli({"package-import-ipuimg", path("app.ipuimg").string(), path("host.manifest").string(),
                            "--output", path("app.ipupkg").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The manifest describes the fixtures' host exchange.
    auto app = test::read_package(path("app.ipupkg"));
    EXPECT_TRUE(app);
    exchange_ = app->host_exchange;
    EXPECT_EQ(exchange_, test::legacy_host_exchange());
    EXPECT_TRUE(support::write_file(
        folder_->chip() / "sim.json",
        fmt::format(R"({{"strict": true, "trace": true, "power_on": {{"tiles": 64}}, "rules": {}, "device_program": {{"application": [{}{}]}}}})",
                    rules, behaviours.empty() ? "" : behaviours + ", ",
                    test::host_exchange_behaviour(exchange_, "complement"))));
  }

  std::filesystem::path path(const std::string& name) const { return folder_->path(name); }
  const RunFolder& folder() const { return *folder_; }

  test::CliResult host_run(const std::vector<std::string>& args) const { return folder_->run("host-run", args); }

  // Writes `size` input bytes starting at `first` to `name`.
  std::string input(const std::string& name, std::size_t size, std::uint8_t first) const {
    test::Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    EXPECT_TRUE(support::write_file(path(name), bytes));
    return path(name).string();
  }

 private:
  std::unique_ptr<RunFolder> folder_;
  package::HostExchange exchange_;
};

test::Bytes read(const std::filesystem::path& path) { return support::read_file(path).value_or(test::Bytes{}); }

test::Bytes counting(std::size_t size, std::uint8_t first) {
  test::Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

}  // namespace

TEST(HostRunDirectCli, ImportedPackageMovesFilesThroughThePages) {
  ImportedRun run;
  const std::string load_input = run.input("load.bin", 64, 0);
  const std::string step_input = run.input("step.bin", 128, 100);
  run.input("wrong.bin", 3, 0);
  auto r = run.host_run({"--input", "load=" + load_input, "--input", "step=" + run.path("wrong.bin").string(),
                         "--input", "step=" + step_input, "--output", "step=" + run.path("step.out").string(),
                         "--output", "status=" + run.path("status.out").string(), "--read-memory",
                         "7:0x4c010:2=" + run.path("tile7.bin").string(), "load", "step", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::result_lines(r.out), Lines{"hostCalls=3 directHostRun=PASS"});
  // The device complemented every byte: "step" from both of its input
  // slices, "status" (no input) from the output offsets.
  EXPECT_EQ(read(run.path("step.out")), test::transformed(counting(128, 100), 128, "complement"));
  EXPECT_EQ(read(run.path("status.out")), test::transformed({}, 16, "complement"));
  // "load" has no output and needs no --output; the memory read saw tile
  // 7's image: its patched first word, then the template.
  EXPECT_FALSE(std::filesystem::exists(run.path("load.out")));
  const test::Bytes template_bytes = test::pattern_bytes(1024, 5);
  test::Bytes tile7 = {7, 0xAA, 0xBB, 0xCC};
  tile7.insert(tile7.end(), template_bytes.begin() + 4, template_bytes.begin() + 8);
  EXPECT_EQ(read(run.path("tile7.bin")), tile7);
  EXPECT_EQ(run.folder().host_errors(), Lines{});
  // The memory read ran while the session still held its pages.
  const Lines trace = run.folder().trace_lines();
  std::size_t last_read = 0, last_detach = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].find("tile 7 tdi-data") != std::string::npos) last_read = i;
    if (trace[i].find("detach-host-buffer id=") != std::string::npos) last_detach = i;
  }
  EXPECT_GT(last_read, 0u);
  EXPECT_LT(last_read, last_detach);
}

TEST(HostRunDirectCli, Failures) {
  struct Case {
    const char* what;
    std::string behaviours;
    std::string rules;
    std::vector<std::string> calls;
    std::string step_input;  // file name under the folder
    std::string err;
    bool status_written;  // the output of the call before the failing one
  };
  const std::string no_trap = "context0=[0, 64, 0, 0], read_errors=0, supervisor_exceptions=[]";
  const Case cases[] = {
      {"the second call stalls with two tiles trapped",
       R"({"kind": "checkpoint", "at_sync": 3, "stall": true, "contexts": [
           {"tile": 5, "context": 0, "state": 3, "exception": "TEXCPT_INVALID_ADDR", "pc": "0x4c2a4"},
           {"tile": 6, "context": 0, "state": 3, "pc": "0x4c400"}]})",
       R"([{"event": "tdi", "match": {"tile": 6, "instruction": "0x41000001"}, "action": "stuck"}])",
       {"status", "step"}, "step.bin",
       "Error: device timeout: host call step phase 0/2: device timeout: HSP register 0x3030: expected 0, observed 1; "
       "device state: context0=[0, 62, 0, 2], read_errors=0, supervisor_exceptions=[\"5:Ok(InvalidMemoryAddress)@"
       "Ok(311972)\", \"6:Err(Timeout(\\\"TDI instruction\\\"))@Ok(312320)\"]\n",
       true},
      {"the second call's input is missing", "", "[]", {"status", "step"}, "missing.bin",
       "Error: read --input step=STEP_PATH\n\nCaused by:\n    No such file or directory (os error 2)\n", true},
      {"an input of the wrong length", "", "[]", {"status", "step"}, "short.bin",
       "Error: invalid device data: step expects 128 bytes; device state: " + no_trap + "\n", true},
      {"an unknown call", "", "[]", {"status", "nope"}, "step.bin",
       "Error: invalid device data: unknown host call nope; device state: " + no_trap + "\n", true},
      {"an output without --output", "", "[]", {"load", "step"}, "step.bin",
       "Error: call step produced 128 bytes without --output\n", false},
  };
  for (const Case& c : cases) {
    ImportedRun run(c.behaviours, c.rules);
    run.input("step.bin", 128, 0);
    run.input("short.bin", 100, 0);
    run.input("load.bin", 64, 0);
    std::vector<std::string> args = {"--input", "load=" + run.path("load.bin").string(), "--input",
                                     "step=" + run.path(c.step_input).string(), "--output",
                                     "status=" + run.path("status.out").string()};
    args.insert(args.end(), c.calls.begin(), c.calls.end());
    auto r = run.host_run(args);
    EXPECT_EQ(r.status, 1) << c.what;
    // The report names the input file that could not be read.
    std::string err = c.err;
    if (auto at = err.find("STEP_PATH"); at != std::string::npos) err.replace(at, 9, run.path(c.step_input).string());
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_EQ(test::result_lines(r.out), Lines{}) << c.what;
    // The call before the failing one had its output written at once.
    EXPECT_EQ(std::filesystem::exists(run.path("status.out")), c.status_written) << c.what;
    if (c.status_written) {
      EXPECT_EQ(read(run.path("status.out")), test::transformed({}, 16, "complement")) << c.what;
    }
  }
}
