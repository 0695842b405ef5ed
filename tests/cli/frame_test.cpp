// The program as a user runs it: exit statuses, where text goes, the error
// report and the log environment.

#include <gtest/gtest.h>

#include "run_cli.hpp"

using ipu::test::run_cli;

// The lines are rejected while parsing: no subcommand, an unknown one, missing positionals, and a
// base with an uppercase 0X prefix. None may write to standard output.
TEST(Frame, UsageErrorsExitTwoWithNothingOnStdout) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"no-such-command"}, {"exchange-plan", "0"}, {"object-link", "--base", "0X4c000", "a", "-o", "x"}};
  for (const auto& args : lines) {
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(Frame, HelpAndVersionExitZero) {
  auto v = run_cli({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "strovan-cli 0.1.0\n");
  // Subcommand help goes to standard output and shows the SENDER positional.
  auto h = run_cli({"help", "exchange-plan"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("<SENDER>"), std::string::npos);
}

TEST(Frame, FailedCommandReportsOnStderr) {
  // Reading a file that does not exist fails in every build of the program.
  auto r = run_cli({"profile-inspect", "/nonexistent/profile.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // Timestamps are compared as TIME, and the start line must open standard output.
  auto lines = ipu::test::strip_timestamps(r.out);
  EXPECT_EQ(lines.find("TIME  INFO command{command=\"profile-inspect\"}: starting command\n"), 0u) << r.out;
  EXPECT_EQ(r.out.find("command completed"), std::string::npos);
}

TEST(Frame, LogEnvironment) {
  // json expects stdout to open with a JSON timestamp field, colour expects an ESC byte on stdout,
  // and any_line expects any log output at all.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool json;
    bool colour;
    bool any_line;
  };
  // Only the exact lowercase "json" selects JSON. A filter that names only ipu_driver hides the
  // command's own lines, while a malformed filter still leaves lines.
  const Case cases[] = {
      {{{"IPU_LOG_FORMAT", "json"}}, true, false, true},
      {{{"IPU_LOG_FORMAT", "JSON"}}, false, false, true},
      {{{"IPU_LOG_FORMAT", " json"}}, false, false, true},
      {{{"IPU_LOG_FORMAT", "json"}, {"NO_COLOR", std::nullopt}}, true, false, true},
      {{{"NO_COLOR", std::nullopt}}, false, true, true},
      {{{"NO_COLOR", ""}}, false, true, true},
      {{{"STROVAN_LOG", "ipu_driver=debug"}}, false, false, false},
      {{{"STROVAN_LOG", "not=a=filter"}}, false, false, true},
      // Set but empty counts as unset: the default filter.
      {{{"STROVAN_LOG", ""}}, false, false, true},
  };
  for (const auto& c : cases) {
    auto r = run_cli({"profile-inspect", "/nonexistent/profile.bin"}, {.env = c.env});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.starts_with("{\"timestamp\":"), c.json) << r.out;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colour) << r.out;
    EXPECT_EQ(!r.out.empty(), c.any_line) << r.out;
  }
}

TEST(Frame, QuietLeavesOnlyResultsAndErrors) {
  // These are the printed programs for one word from tile 0 to tile 1. They are results, so -q
  // keeps them.
  const std::string programs =
      "sender 0: 0x41800003 0x40a0008b 0x78000001 0x43a00000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000\n"
      "receiver 1: 0x00000001 0x41800003 0x641c0000 0x64000640 0x61900000 0x40a00005 0x43a00000 0x00000000 "
      "0x00000000\n";
  // Quiet overrides a trace filter and the JSON format alike.
  for (const auto& env : std::vector<std::map<std::string, std::optional<std::string>>>{
           {}, {{"STROVAN_LOG", "trace"}}, {{"IPU_LOG_FORMAT", "json"}}}) {
    for (const char* flag : {"-q", "--quiet"}) {
      auto r = run_cli({"exchange-plan", flag, "0", "1", "1"}, {.env = env});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, programs);
      EXPECT_EQ(r.err, "");
    }
  }
  // Without -q the same command logs its start on standard output.
  auto loud = run_cli({"exchange-plan", "0", "1", "1"});
  EXPECT_NE(loud.out.find("starting command"), std::string::npos);
  // A failure still reports on standard error.
  auto failed = run_cli({"profile-inspect", "/nonexistent/profile.bin", "-q"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
}
