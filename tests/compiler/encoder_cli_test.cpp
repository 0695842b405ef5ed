/*
 * Runs the encoder-reference command and checks that it prints exactly one summary line with fixed
 * values, identical across two runs, and that an extra argument is a usage error with status 2 and
 * no result line.
 */
#include <gtest/gtest.h>

#include <regex>

#include "run_cli.hpp"

namespace {

TEST(EncoderReferenceCommand, PrintsOneStableSummaryLine) {
  const auto first = ipu::test::run_cli({"encoder-reference"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const auto lines = ipu::test::result_lines(first.out);
  ASSERT_EQ(lines.size(), 1U) << first.out;
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(elements=2048 checksum=-?\d+\.\d{9} min=-?\d+\.\d{9} max=-?\d+\.\d{9})")))
      << lines[0];
  // These values are the same as the summary pinned by the library test of the standard encoder.
  EXPECT_EQ(lines[0], "elements=2048 checksum=-508.963409424 min=-24.064968109 max=24.023117065");

  const auto second = ipu::test::run_cli({"encoder-reference"});
  EXPECT_EQ(ipu::test::result_lines(second.out), lines);
}

TEST(EncoderReferenceCommand, TakesNoArguments) {
  const auto result = ipu::test::run_cli({"encoder-reference", "extra"});
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(ipu::test::result_lines(result.out).empty());
}

}  // namespace
