/*
 * Drives elf::apply_relocation directly on an 8-byte image of 0xaa bytes, with relocation base B,
 * for every type it accepts and several it rejects, and checks the bounds of elf::write and
 * elf::read_u32. Each row gives both little-endian words afterwards, so the bits a type leaves
 * alone show up as surviving 0xa digits. Error rows also require the image to be unchanged.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ipu/elf/link.hpp"

namespace elf = ipu::elf;

namespace {

// The relocation base passed to every call. Types 6 and 9 subtract it before dividing by 4.
constexpr std::uint32_t B = 0x4c000;

struct Case {
  std::uint32_t type;
  std::uint64_t value;
  std::uint64_t position;
  // Both words of the 8-byte image afterwards (it starts as 0xaa bytes), or
  // the error message.
  std::uint32_t low = 0, high = 0;
  std::string error;
};

// A success row at position 0. high defaults to 0xaaaaaaaa because, among these rows, only type 5
// writes the second word.
Case ok(std::uint32_t type, std::uint64_t value, std::uint32_t low, std::uint32_t high = 0xaaaaaaaa) {
  return {type, value, 0, low, high, ""};
}
// An error row. A full "link error" message is used as given; otherwise shown is the hex value
// expected inside the unrepresentable-value message, so rows can read like "100".
Case bad(std::uint32_t type, std::uint64_t value, std::string shown, std::uint64_t position = 0) {
  return {type, value, position, 0, 0,
          shown.starts_with("link error") ? shown
                                          : "link error: unrepresentable relocation type " + std::to_string(type) +
                                                " value 0x" + shown};
}

}  // namespace

TEST(ApplyRelocation, EncodesEveryColossusType) {
  const std::string outside = "link error: relocation outside section";
  // Widths follow from the maxima. Types 1, 2, 3, 4 and 17 take raw values of 8, 16, 20, 32 and 21
  // bits. Types 7 and 8 take V/4 in 18 and 19 bits; 14, 15 and 16 take V/8, V/16 and V/32 in 16
  // bits. An unaligned value is shown as V, except type 6, which shows V - B, and a value too
  // large after dividing is shown as the quotient.
  const std::vector<Case> cases = {
      ok(0, 123, 0xaaaaaaaa),
      ok(1, 0xff, 0xaaaaaaff),
      bad(1, 256, "100"),
      bad(1, 1, "1", 8),  // outside the image: reported as a value problem
      ok(2, 0xffff, 0xaaaaffff),
      bad(2, 0x10000, "10000"),
      bad(2, 1, outside, 7),
      ok(3, 0xfffff, 0xaaafffff),
      ok(3, 0x12345, 0xaaa12345),
      bad(3, 0x100000, "100000"),
      ok(4, 0xffffffff, 0xffffffff),
      bad(4, 0x100000000, "100000000"),
      bad(4, 1, outside, 5),
      ok(5, 0x0123456789abcdef, 0x89abcdef, 0x01234567),
      bad(5, 1, outside, 1),
      ok(6, B + 8, 0xaaaa0002),
      ok(6, B, 0xaaaa0000),
      bad(6, B - 4, "4bffc"),         // below the base: V shown
      bad(6, B + 2, "2"),             // unaligned: V - B shown
      bad(6, B + 4 * 0x10000, "10000"),  // too far: the quotient shown
      ok(7, 0xffffc, 0xaaabffff),
      bad(7, 6, "6"),
      bad(7, 0x100000, "40000"),
      ok(8, 0x1ffffc, 0xaaafffff),
      bad(8, 2, "2"),
      bad(8, 0x200000, "80000"),
      // Word index W = 2^14 + 5: bits 0-11 take 5, bits 16-19 take 4, the
      // rest of the word stays.
      ok(9, B + 4 * ((1u << 14) + 5), 0xaaa4a005),
      ok(9, B + 4 * 0xffff, 0xaaafafff),
      bad(9, B + 2, "4c002"),
      bad(9, B - 4, "4bffc"),
      bad(9, B + 0x40000, "10000"),
      ok(14, 8 * 0xffff, 0xaaaaffff),
      bad(14, 12, "c"),
      bad(14, 8 * 0x10000, "10000"),
      ok(15, 0x20, 0xaaaa0002),
      bad(15, 0x18, "18"),
      bad(15, 16 * 0x10000, "10000"),
      ok(16, 0x40, 0xaaaa0002),
      bad(16, 0x30, "30"),
      bad(16, 32 * 0x10000, "10000"),
      ok(17, 0x1fffff, 0xaabfffff),
      bad(17, 0x200000, "200000"),
      bad(10, 0, "link error: unknown Colossus relocation 10"),
      bad(11, 0, "link error: unknown Colossus relocation 11"),
      bad(12, 0, "link error: unknown Colossus relocation 12"),
      bad(13, 0, "link error: unknown Colossus relocation 13"),
      bad(18, 0, "link error: unknown Colossus relocation 18"),
      bad(255, 0, "link error: unknown Colossus relocation 255"),
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> image(8, 0xaa);
    auto result = elf::apply_relocation(image, c.position, c.type, c.value, B);
    const std::string what = "type " + std::to_string(c.type) + " value " + std::to_string(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << what << ": " << result.error().message();
      EXPECT_EQ(elf::read_u32(image, 0).value(), c.low) << what;
      EXPECT_EQ(elf::read_u32(image, 4).value(), c.high) << what;
    } else {
      ASSERT_FALSE(result) << what;
      EXPECT_EQ(result.error().message(), c.error) << what;
      EXPECT_EQ(image, std::vector<std::uint8_t>(8, 0xaa)) << what << ": failed relocation wrote";
    }
  }
}

TEST(ApplyRelocation, WordAccessStaysInsideTheImage) {
  std::vector<std::uint8_t> image(8, 0);
  EXPECT_TRUE(elf::write(image, 4, 0x01020304));
  EXPECT_EQ(image[4], 0x04);
  EXPECT_EQ(image[7], 0x01);
  // max - 1 plus the 4 bytes a word needs wraps around in 64 bits. It is rejected like position 5,
  // where only 3 bytes remain, and position 8, the image end.
  const std::uint64_t wrapping = std::numeric_limits<std::uint64_t>::max() - 1;
  for (std::uint64_t position : {std::uint64_t{5}, std::uint64_t{8}, wrapping}) {
    EXPECT_EQ(elf::write(image, position, 1).error().message(), "link error: relocation outside section");
    EXPECT_EQ(elf::read_u32(image, position).error().message(), "link error: relocation outside section");
  }
}
