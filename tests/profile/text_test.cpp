// Text forms: UTF-8 checking, quoted literals and JSON floats.

#include <gtest/gtest.h>

#include <string>

#include "ipu/profile/error.hpp"
#include "ipu/profile/text.hpp"

namespace ipu::profile {
namespace {

// check_utf8 returns an error only for bad text, so an empty expected message marks valid input.
// "Sequence of N bytes" counts the bytes accepted before the one that breaks the sequence. For
// "x\xe2\x82(" the lead byte E2 and its continuation 82 are accepted and '(' fails, giving 2 bytes
// from index 1. An overlong form, a surrogate or a code point above U+10FFFF fails at its second
// byte, giving 1. A sequence cut off by the end of the text is reported as incomplete at the index
// of its lead byte.
TEST(Utf8, ReportsTheBadSequenceAndItsIndex) {
  struct Case {
    std::string text;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"plain ascii text that is long", ""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"xy\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"12345678\xf0", "incomplete utf-8 byte sequence from index 8"},
  };
  for (const auto& c : cases) {
    // Texts are checked one at a time, so each case's index counts from the start of its own text.
    auto error = check_utf8(c.text);
    EXPECT_EQ(error ? error->message() : "", c.message) << c.text;
  }
}

TEST(QuoteLiteral, EscapesLikeAQuotedLiteral) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain name", "\"plain name\""},
      {"say \"hi\" \\ back", "\"say \\\"hi\\\" \\\\ back\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},          // printable non-ASCII kept
      {"a\xc2\xa0" "b", "\"a\\u{a0}b\""},                                     // no-break space
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},                 // line, paragraph separators
      {"zw\xe2\x80\x8bj", "\"zw\\u{200b}j\""},                                 // format
      {"\xee\x80\x80", "\"\\u{e000}\""},                                       // private use
      {"\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},                                 // unassigned
      {"e\xcc\x81", "\"e\\u{301}\""},                                          // combining acute
      {"\xe2\x80\x8d", "\"\\u{200d}\""},                                       // zero-width joiner
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                            // emoji kept
  };
  for (const auto& c : cases) EXPECT_EQ(quote_literal(c.text), c.quoted) << c.text;
}

TEST(JsonFloat, ShortestDigitsWithWholeAndExponentForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},         {1.25, "1.25"},           {3.0, "3.0"},
      {0.1, "0.1"},         {1.0 / 3.0, "0.3333333333333333"},
      {0.00001, "0.00001"}, {0.0000075, "7.5e-6"},    {7.5e-7, "7.5e-7"},
      {1e-7, "1e-7"},       {123456.789, "123456.789"}, {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},       {1.5e16, "1.5e16"},       {2.5e300, "2.5e300"},
      {-0.5, "-0.5"},       {1e15, "1000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace ipu::profile
