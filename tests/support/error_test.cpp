/*
 * Checks the text Error::report builds from a message and its causes, and that Error::context
 * wraps an error by pushing that error's message ahead of its causes.
 */
#include <gtest/gtest.h>

#include "ipu/support/error.hpp"

using ipu::support::Error;

// A single cause prints unnumbered; several are numbered from 0, and a multi-line cause indents
// its continuation lines under the text after its index.
TEST(ErrorReport, FormatsCauseChains) {
  struct Case {
    Error error;
    std::string expected;
  };
  const Case cases[] = {
      {Error("plain failure"), "Error: plain failure\n"},
      {Error("read x.elf", {"No such file or directory (os error 2)"}),
       "Error: read x.elf\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {Error("outer", {"middle", "inner", "root"}),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n    2: root\n"},
      {Error("outer", {"first line\nsecond line"}),
       "Error: outer\n\nCaused by:\n    first line\n    second line\n"},
      {Error("outer", {"a\nb", "c"}), "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.expected);
}

TEST(ErrorReport, ContextPushesTheWrappedErrorAsFirstCause) {
  Error inner("inner", {"root"});
  Error outer = Error::context("outer", inner);
  EXPECT_EQ(outer.message(), "outer");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"inner", "root"}));
  EXPECT_EQ(ipu::support::OsError{2}.message(), "No such file or directory (os error 2)");
}
