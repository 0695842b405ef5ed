/*
 * Runs the `exchange-plan` command through `run_cli` and checks its exit status, standard output,
 * standard error and any `--output` file. Each successful run is compared word for word against
 * the sender and receiver programs for tile 0 to tile 1 with count 1. Failure cases check that the
 * error text reaches standard error and that no output file is left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "run_cli.hpp"
#include "temp_dir.hpp"

using ipu::test::run_cli;
using ipu::test::TempDir;

namespace {

// Exact expected bytes for `exchange-plan 0 1 1`, including both trailing newlines; both the quiet
// stdout test and the output-file test compare against it.
const char* kZeroToOne =
    "sender 0: 0x41800003 0x40a0008b 0x78000001 0x43a00000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000\n"
    "receiver 1: 0x00000001 0x41800003 0x641c0000 0x64000640 0x61900000 0x40a00005 0x43a00000 0x00000000 "
    "0x00000000\n";

// Reads the whole file in binary mode, so the comparison sees every byte, including any leftover
// tail of earlier contents.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(ExchangePlanCli, PrintsBothProgramsToStandardOutput) {
  auto r = run_cli({"exchange-plan", "0", "1", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ipu::test::result_lines(r.out),
            (std::vector<std::string>{
                "sender 0: 0x41800003 0x40a0008b 0x78000001 0x43a00000 0x00000000 0x00000000 0x00000000 "
                "0x00000000 0x00000000",
                "receiver 1: 0x00000001 0x41800003 0x641c0000 0x64000640 0x61900000 0x40a00005 0x43a00000 "
                "0x00000000 0x00000000"}));
  // A successful run writes nothing to standard error.
  EXPECT_EQ(r.err, "");
  // With logging off, standard output is exactly the two lines.
  auto quiet = run_cli({"exchange-plan", "0", "1", "1"}, {.env = {{"STROVAN_LOG", "off"}}});
  EXPECT_EQ(quiet.out, kZeroToOne);
}

TEST(ExchangePlanCli, WritesOutputFileAndSummary) {
  TempDir dir;
  const auto out = dir / "plan.txt";
  {
    // The old file holds about 480 bytes, far more than the new text, so a write that did not
    // truncate would leave trailing bytes and fail the exact comparison below.
    std::ofstream old(out);
    old << "previous contents that are longer than the new text, to be replaced entirely\n"
        << std::string(400, 'x');
  }
  // With `--output` the program lines go to the file, and standard output carries only one summary
  // line naming the endpoints, the count and the path.
  auto r = run_cli({"exchange-plan", "0", "1", "1", "--output", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ipu::test::result_lines(r.out),
            std::vector<std::string>{"sender=0 receiver=1 count=1 output=" + out.string()});
  EXPECT_EQ(read(out), kZeroToOne);
}

TEST(ExchangePlanCli, DebugEventShowsTheTransfer) {
  // The filter keeps info level in general but raises `ipu_exchange` to debug. The expected event
  // is searched for in standard output, inside the span of the `exchange-plan` command.
  auto r = run_cli({"exchange-plan", "780", "0", "100"}, {.env = {{"STROVAN_LOG", "info,ipu_exchange=debug"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" DEBUG command{command=\"exchange-plan\"}: assembled point-to-point exchange "
                       "sender_logical=780 receiver_logical=0 count=100\n"),
            std::string::npos)
      << r.out;
}

TEST(ExchangePlanCli, FailuresWriteNoFile) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Count 0 and count 4149 lie just outside 1..=4148, "3 3" repeats one tile, and 1472 is one past
  // the last logical tile.
  const Case cases[] = {
      {{"0", "1", "0"}, "Error: exchange count 0 is outside 1..=4148\n"},
      {{"0", "1", "4149"}, "Error: exchange count 4149 is outside 1..=4148\n"},
      {{"3", "3", "1"}, "Error: exchange endpoints must be distinct\n"},
      {{"0", "1472", "1"}, "Error: logical tile 1472 is out of range\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so the existence check cannot see a file left by another
    // case.
    TempDir dir;
    const auto out = dir / "plan.txt";
    std::vector<std::string> args{"exchange-plan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--output", out.string()});
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_TRUE(ipu::test::result_lines(r.out).empty()) << r.out;
    // Validation must fail before the output file is created.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  TempDir dir;
  // The parent directory does not exist, so opening the output fails and the operating system's
  // error text is reported with exit status 1.
  auto r = run_cli({"exchange-plan", "0", "1", "1", "--output", (dir / "missing" / "plan.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
}
