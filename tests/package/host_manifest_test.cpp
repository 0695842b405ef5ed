// Parsing host manifests.

#include <gtest/gtest.h>

#include "handlers/host_manifest.hpp"

namespace ipu::app {
namespace {

using package::HostCall;
using package::HostExchange;
using package::HostPage;
using package::HostSlice;

// Each record sets one part of the expected value: page adds a HostPage of number and size, attach
// adds to the page table, command sets the page and offset, call adds a HostCall with one
// invocation, and input appends a slice to that call.
TEST(HostManifest, FiveRecordExample) {
  auto host = parse_host_manifest(
      "IPU-HOST-EXCHANGE 1\n"
      "page 1 4096\n"
      "attach 1\n"
      "command 1 0\n"
      "call graph 7 2\n"
      "input graph 1 16 0 64\n");
  ASSERT_TRUE(host) << host.error();
  HostExchange expected;
  expected.pages = {HostPage{1, 4096}};
  expected.page_table = {1};
  expected.command_page = 1;
  expected.command_offset = 0;
  expected.calls = {HostCall{"graph", 7, 2, 1, {HostSlice{1, 16, 0, 64}}, {}, {}, {}}};
  EXPECT_EQ(*host, expected);
}

// Blank lines, # comments anywhere on a line, CRLF endings, leading tabs and spaces and a plus
// sign are all accepted. A repeated startup-mark or command replaces the earlier value, and attach
// may name a page declared later.
TEST(HostManifest, CommentsBlanksSignsAndReplacements) {
  auto host = parse_host_manifest(
      "# made by hand\r\n"
      "\n"
      "  IPU-HOST-EXCHANGE\t 1   # version\r\n"
      "attach 9\n"                  // a page declared later
      "startup-mark 5\n"
      "startup-mark +4294967295\n"  // replaces the earlier mark
      "page 9 18446744073709551615\n"
      "command 3 8\n"
      "command 9 +16\n"
      "call a 1 4\n"
      "call a 2 2\n"                // same name: slices go to the first
      "output a 9 0 8 4\n"
      "\u00a0input\u3000a 9 4 0 4\u2003\n"  // Unicode white space separates too
      "#");
  ASSERT_TRUE(host) << host.error();
  // 4294967295, the largest 32-bit value, is accepted with its plus sign.
  EXPECT_EQ(host->startup_mark, 4294967295u);
  EXPECT_EQ(host->page_table, (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(host->pages, (std::vector<HostPage>{{9, UINT64_MAX}}));
  EXPECT_EQ(host->command_page, 9u);
  EXPECT_EQ(host->command_offset, 16u);
  // The second call named a still makes its own entry, with no slices and one invocation, while
  // the output and input lines go to the first.
  ASSERT_EQ(host->calls.size(), 2u);
  EXPECT_EQ(host->calls[0].outputs, (std::vector<HostSlice>{{9, 0, 8, 4}}));
  EXPECT_EQ(host->calls[0].inputs, (std::vector<HostSlice>{{9, 4, 0, 4}}));
  EXPECT_TRUE(host->calls[1].inputs.empty());
  EXPECT_EQ(host->calls[1].invocations, 1u);
}

// Structural errors give the line number, counted over blank and comment lines too, and the line
// itself with its comment and outer white space removed but its inner spacing kept; number errors
// give only the parser's text.
TEST(HostManifest, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty host manifest"},
      {"# only\n\n   # comments\n", "empty host manifest"},
      {"IPU-HOST-EXCHANGE 2\n", "host manifest line 1: IPU-HOST-EXCHANGE 2"},
      {"\n# x\n IPU-HOST-EXCHANGE  1 extra # c\n", "host manifest line 3: IPU-HOST-EXCHANGE  1 extra"},
      {"page 1 4096\nIPU-HOST-EXCHANGE 1\n", "host manifest line 1: page 1 4096"},
      {"IPU-HOST-EXCHANGE 1\r\npage 1\r\n", "host manifest line 2: page 1"},
      {"IPU-HOST-EXCHANGE 1\nattach 1 2\n", "host manifest line 2: attach 1 2"},
      {"IPU-HOST-EXCHANGE 1\nPage 1 2\n", "host manifest line 2: Page 1 2"},
      {"IPU-HOST-EXCHANGE 1\nIPU-HOST-EXCHANGE 1\n", "host manifest line 2: IPU-HOST-EXCHANGE 1"},
      {"IPU-HOST-EXCHANGE 1\ninput graph 1 16 0 64\ncall graph 7 2\n", "host manifest line 2: input graph 1 16 0 64"},
      // The call is looked up before the numbers are parsed.
      {"IPU-HOST-EXCHANGE 1\ncall g 1 1\noutput h x y z w\n", "host manifest line 3: output h x y z w"},
      {"IPU-HOST-EXCHANGE 1\npage 0x1 4096\n", "invalid digit found in string"},
      {"IPU-HOST-EXCHANGE 1\npage 1 -4096\n", "invalid digit found in string"},
      {"IPU-HOST-EXCHANGE 1\nstartup-mark +\n", "invalid digit found in string"},
      {"IPU-HOST-EXCHANGE 1\nattach 4294967296\n", "number too large to fit in target type"},
      {"IPU-HOST-EXCHANGE 1\npage 1 18446744073709551616\n", "number too large to fit in target type"},
      // Digits are checked one by one: an overflow before a bad digit wins.
      {"IPU-HOST-EXCHANGE 1\nattach 99999999999x\n", "number too large to fit in target type"},
      {"IPU-HOST-EXCHANGE 1\ncall g 1x 99999999999\n", "invalid digit found in string"},
  };
  // The ASSERT inside the loop stops at the first case that parses, and SCOPED_TRACE names its
  // text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto host = parse_host_manifest(c.text);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), c.error);
  }
}

}  // namespace
}  // namespace ipu::app
