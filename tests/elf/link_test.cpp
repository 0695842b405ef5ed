/*
 * Exercises elf::link, which takes object files built with ObjectWriter plus a LinkOptions and
 * returns either an image or an ElfError. The tests fix the whole pipeline. Duplicate definitions
 * are rejected before placement. Sections reachable from the entry and from retained symbols are
 * kept, laid out in order through the sorted executable regions, and relocated. Expected images
 * are little-endian, and most tests start at 0x4c000, so each expected address is that start plus
 * the sizes and alignment gaps of the sections placed before it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "ipu/elf/link.hpp"
#include "ipu/support/text.hpp"
#include "ipu/test/elf_writer.hpp"

namespace elf = ipu::elf;
using namespace ipu::test::elf;

namespace {

using Objects = std::vector<Bytes>;

// Default options: one executable region, given as a start and an exclusive end, [0x4c000,
// 0x80000). That is 0x34000 = 212992 bytes, the total the overflow messages report. The entry
// defaults to main.
elf::LinkOptions options(std::string entry = "main") {
  elf::LinkOptions o;
  o.regions = {{0x4c000, 0x80000}};
  o.entry = std::move(entry);
  return o;
}

// Collapses a link into one comparable string: "linked" on success, otherwise the full error
// message with its "link error: " prefix.
std::string link_error(const Objects& objects, const elf::LinkOptions& o) {
  auto result = elf::link(objects, o);
  if (result) return "linked";
  return result.error().message();
}

// Formats a word as lowercase hex with a 0x prefix and no padding, as in the expected "0x1008" and
// "0x77" below, so values and error texts can share one column.
std::string fmt_hex(std::uint32_t value) { return ipu::support::hex0x(value); }

// Narrows a section index to the 16-bit form that ObjectWriter::symbol takes.
std::uint16_t idx(std::uint32_t section) { return static_cast<std::uint16_t>(section); }

// main (16 bytes of code) calls helper in the second object and refers to
// its own read-only data; the second object also holds a section nothing
// reaches, which refers to a symbol nobody defines.
Objects two_objects() {
  // Object a has four words of .text patched at offsets 4, 8 and 12, plus a 4-byte .rodata aligned
  // to 8 that only a's own relocations reach.
  ObjectWriter a;
  auto text = a.text(".text", words({0x11111111, 0, 0, 0xabcd0000}));
  auto rodata = a.rodata(".rodata", words({0x52454144}), 8);
  a.symbol("main", idx(text));
  auto rodata_symbol = a.section_symbol(idx(rodata));
  auto helper = a.undefined("helper");
  // Type 4 writes a full 32-bit address. helper is defined 4 bytes into b's .text at 0x4c014, so
  // the field becomes 0x4c018.
  a.rela(text, 4, helper, 4);
  // The trailing 2 is the addend: .rodata at 0x4c010 plus 2 gives 0x4c012.
  a.rela(text, 8, rodata_symbol, 4, 2);
  // With the base at 0x4c000, (0x4c010 - 0x4c000) / 4 = 4 goes into the low 16 bits, and 0xabcd
  // stays in the high half.
  a.rela(text, 12, rodata_symbol, 6);  // base-relative word index, low half of the word

  ObjectWriter b;
  auto btext = b.text(".text", words({0xcafef00d, 0x0ddba11}));
  auto unused = b.text(".text.unused", words({0}));
  b.symbol("helper", idx(btext), 4);
  b.symbol("unused", idx(unused));
  // The undefined "nowhere" would fail the link if .text.unused were kept. A successful link
  // therefore shows that unreachable sections are dropped before their relocations are resolved.
  b.rela(unused, 0, b.undefined("nowhere"), 4);
  return {a.build(), b.build()};
}

}  // namespace

TEST(Link, PlacesReachableSectionsAndRelocates) {
  auto image = elf::link(two_objects(), options());
  ASSERT_TRUE(image) << image.error().message();
  // .text at 0x4c000 (16 bytes), .rodata at 0x4c010 (alignment 8), the
  // second .text at 0x4c014; .text.unused is dropped.
  EXPECT_EQ(image->bytes, (Bytes{0x11, 0x11, 0x11, 0x11,   // untouched
                                 0x18, 0xc0, 0x04, 0x00,   // helper = 0x4c018
                                 0x12, 0xc0, 0x04, 0x00,   // .rodata + 2
                                 0x04, 0x00, 0xcd, 0xab,   // (0x4c010 - base) / 4, high half kept
                                 0x44, 0x41, 0x45, 0x52,   // .rodata
                                 0x0d, 0xf0, 0xfe, 0xca, 0x11, 0xba, 0xdd, 0x00}));
  // The map holds just the named symbols that were placed: "unused" went away with its section,
  // and section symbols never appear.
  EXPECT_EQ(image->symbols, (decltype(image->symbols){{"helper", 0x4c018}, {"main", 0x4c000}}));
  EXPECT_EQ(image->entry, 0x4c000u);
  // base is the address the base-relative field above was computed from, here the region start.
  EXPECT_EQ(image->base, 0x4c000u);
  // Contiguous in the image and in addresses: one entry.
  EXPECT_EQ(image->sections, (std::vector<elf::ImageSection>{{0, 28, 0x4c000}}));
}

// A 6-byte .text is followed by .rodata aligned to 8. The two bytes between them are zero in the
// image, and since image offsets 6 and 7 belong to no section, the section list records two runs
// instead of one.
TEST(Link, AlignmentGapsSplitTheSectionList) {
  ObjectWriter w;
  auto text = w.text(".text", Bytes(6, 0xee));
  auto rodata = w.rodata(".rodata", Bytes(4, 0xaa), 8);
  w.symbol("main", idx(text));
  w.rela(text, 0, w.section_symbol(idx(rodata)), 0);  // keeps .rodata, patches nothing
  auto image = elf::link(Objects{w.build()}, options());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->bytes, (Bytes{0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0, 0, 0xaa, 0xaa, 0xaa, 0xaa}));
  // Each ImageSection is {image offset, size, address}, so the second run starts at offset 8 and
  // address 0x4c008.
  EXPECT_EQ(image->sections, (std::vector<elf::ImageSection>{{0, 6, 0x4c000}, {8, 4, 0x4c008}}));
}

TEST(Link, DuplicateSymbols) {
  // Two global definitions fail before placement, even in unreachable
  // sections; a weak definition is no exception.
  auto global_pair = [](std::uint8_t second_binding) {
    ObjectWriter a;
    auto text = a.text(".text", words({0}));
    // f lives in .text.f, which nothing references, so the duplicate error cannot come from
    // placement.
    auto other = a.text(".text.f", words({0}));
    a.symbol("main", idx(text));
    a.symbol("f", idx(other));
    ObjectWriter b;
    auto btext = b.text(".text.f", words({0}));
    b.symbol("f", idx(btext), 0, kFunc, second_binding);
    return Objects{a.build(), b.build()};
  };
  EXPECT_EQ(link_error(global_pair(kGlobal), options()), "link error: duplicate symbol f");
  EXPECT_EQ(link_error(global_pair(kWeak), options()), "link error: duplicate symbol f");

  // Within one object too.
  ObjectWriter one;
  auto t1 = one.text(".text", words({0}));
  one.symbol("main", idx(t1));
  // The same section and value as the first main, so even an identical redefinition counts as a
  // duplicate.
  one.symbol("main", idx(t1), 0, kNoType, kGlobal);
  EXPECT_EQ(link_error(Objects{one.build()}, options()), "link error: duplicate symbol main");

  // A local and a global of the same name both placed: the symbol table
  // rejects them.
  ObjectWriter a;
  auto text = a.text(".text", words({0}));
  auto data = a.data(".data", words({0}));
  a.symbol("main", idx(text));
  // The local x gets placed only because main's relocation names the section symbol of .data.
  a.symbol({"x", idx(data), 0, 0, kObject, kLocal});
  a.rela(text, 0, a.section_symbol(idx(data)), 0);
  ObjectWriter b;
  auto bdata = b.data(".data", words({0}));
  b.symbol("x", idx(bdata), 0, kObject);
  // This reference to an undefined x pulls in b's .data, so the local and the global x are both
  // placed.
  a.rela(text, 0, a.undefined("x"), 0);
  EXPECT_EQ(link_error(Objects{a.build(), b.build()}, options()), "link error: duplicate symbol x");
}

TEST(Link, RootsMustBeSectionDefinitions) {
  ObjectWriter w;
  auto text = w.text(".text", words({0}));
  auto keep = w.text(".text.keep", words({7}));
  w.symbol("main", idx(text));
  w.symbol("keep", idx(keep));
  w.symbol({"fixed", kAbs, 0x100, 0, kNoType, kGlobal});
  w.undefined("external");
  const Objects objects{w.build()};

  struct Case {
    std::string entry;
    std::vector<std::string> retained;
    std::map<std::string, std::uint32_t> symbols;
    std::string message;
  };
  // Each row names something that is not defined in a placeable object section: a name missing
  // entirely, one missing retained name among present ones, a name defined only through
  // LinkOptions::symbols, an absolute symbol, or an undefined one. The entry is checked with the
  // same message as retained symbols.
  const std::vector<Case> cases = {
      {"start", {}, {}, "link error: missing retained symbol start"},
      {"main", {"keep", "lost"}, {}, "link error: missing retained symbol lost"},
      {"start", {}, {{"start", 0x4c000}}, "link error: missing retained symbol start"},
      {"fixed", {}, {}, "link error: missing retained symbol fixed"},
      {"external", {}, {}, "link error: missing retained symbol external"},
  };
  for (const Case& c : cases) {
    auto o = options(c.entry);
    o.retained_symbols = c.retained;
    o.symbols = c.symbols;
    EXPECT_EQ(link_error(objects, o), c.message) << c.entry;
  }

  // A retained symbol keeps its section.
  auto o = options();
  o.retained_symbols = {"keep"};
  auto image = elf::link(objects, o);
  ASSERT_TRUE(image) << image.error().message();
  // .text is 4 bytes, so .text.keep follows at 0x4c004, and the image holds both words, 8 bytes.
  EXPECT_EQ(image->symbols.at("keep"), 0x4c004u);
  EXPECT_EQ(image->bytes.size(), 8u);
}

TEST(Link, ZeroInitialisedAndUnplaceableSections) {
  ObjectWriter w;
  auto text = w.text(".text", words({0, 0}));
  // A 64-byte .bss aligned to 16 has no file contents. It lands at offset 16, after 8 bytes of
  // .text, and is filled with zeros.
  auto bss = w.bss(".bss", 64, 16);
  auto tail = w.data(".data", words({0x01020304}));
  w.symbol("main", idx(text));
  w.symbol("buffer", idx(bss), 8, kObject);
  // Type 4 against the .data section symbol yields the address of .data: offset 16 + 64 = 80, so
  // 0x4c050.
  w.rela(text, 0, w.section_symbol(idx(tail)), 4);
  // buffer is 8 bytes into .bss, so 0x4c010 + 8 = 0x4c018 is written at offset 4.
  w.rela(text, 4, w.undefined("buffer"), 4);
  w.rela(text, 4, w.section_symbol(idx(bss)), 0);  // reachable through its section symbol as well
  auto image = elf::link(Objects{w.build()}, options());
  ASSERT_TRUE(image) << image.error().message();
  // .text 8 bytes, gap to 16, .bss 64 zero bytes, .data after it.
  ASSERT_EQ(image->bytes.size(), 84u);
  EXPECT_EQ(elf::read_u32(image->bytes, 0).value(), 0x4c050u);
  EXPECT_EQ(image->symbols.at("buffer"), 0x4c018u);
  // Bytes 8 to 15 are the alignment gap and bytes 16 to 79 are .bss; both must be zero.
  for (std::size_t i = 8; i < 80; ++i) EXPECT_EQ(image->bytes[i], 0) << i;
  EXPECT_EQ(elf::read_u32(image->bytes, 80).value(), 0x01020304u);

  // Sections that are retained but never placed: a relocation that needs
  // them fails.
  struct Case {
    const char* what;
    SectionDesc desc;
  };
  // Every section here is reached through a section-symbol relocation. Each is either not
  // allocated, thread-local without kExec, or a note. Reachability keeps them, but they get no
  // address, so resolving the relocation fails.
  const std::vector<Case> cases = {
      {"not allocated", {".debug_info", kProgbits, 0, words({1})}},
      {"thread-local data", {".tdata", kProgbits, kAlloc | kWrite | kTls, words({1})}},
      {"thread-local zeroes", {".tbss", kNobits, kAlloc | kWrite | kTls, {}, 4}},
      {"note", {".note", kNote, kAlloc, words({1})}},
  };
  for (const Case& c : cases) {
    ObjectWriter u;
    auto code = u.text(".text", words({0}));
    auto other = u.section(c.desc);
    u.symbol("main", idx(code));
    u.symbol({"thing", idx(other), 0, 0, kObject, kLocal});
    u.rela(code, 0, u.section_symbol(idx(other)), 4);
    EXPECT_EQ(link_error(Objects{u.build()}, options()), "link error: symbol refers to discarded section") << c.what;
  }
  // Executable thread-local code is placeable.
  ObjectWriter x;
  auto code = x.text(".text", words({0}));
  // The same kTls flag combined with kExec is placed like ordinary code, right after the 4-byte
  // .text, at 0x4c004.
  auto tls_code = x.section({".text.tls", kProgbits, kAlloc | kExec | kTls, words({5})});
  x.symbol("main", idx(code));
  x.rela(code, 0, x.section_symbol(idx(tls_code)), 4);
  auto placed = elf::link(Objects{x.build()}, options());
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(elf::read_u32(placed->bytes, 0).value(), 0x4c004u);
}

// .text takes 0x30000 = 196608 bytes, ending at 0x7c000 and leaving 16384 bytes before 0x80000.
// .data needs 16385, one byte too many, and the message names it with its size and alignment.
TEST(Link, RegionOverflowNamesTheSection) {
  ObjectWriter w;
  auto text = w.text(".text", Bytes(0x30000, 0));
  auto data = w.data(".data", Bytes(0x4001, 0));
  w.symbol("main", idx(text));
  w.rela(text, 0, w.section_symbol(idx(data)), 0);
  EXPECT_EQ(link_error(Objects{w.build()}, options()),
            "link error: retained section .data (16385 bytes, alignment 4) cannot fit executable regions "
            "[(311296, 524288)] (212992 bytes total, 196608 image bytes already placed)");
}

TEST(Link, SectionsMoveToLaterRegionsWithoutGaps) {
  ObjectWriter w;
  auto a = w.text(".text.a", Bytes(12, 0xa));
  auto b = w.text(".text.b", Bytes(8, 0xb));
  // The 16-byte alignment of .text.c is what later decides whether it fits.
  auto c = w.text(".text.c", Bytes(4, 0xc), 16);
  w.symbol("main", idx(a));
  w.rela(a, 0, w.section_symbol(idx(b)), 0);
  w.rela(a, 0, w.section_symbol(idx(c)), 0);
  w.symbol("b", idx(b));
  w.symbol("c", idx(c));
  auto o = options();
  o.regions = {{0x2000, 0x3000}, {0x1000, 0x1010}};  // sorted by the linker
  auto image = elf::link(Objects{w.build()}, o);
  ASSERT_TRUE(image) << image.error().message();
  // After sorting, [0x1000, 0x1010) comes first. a's 12 bytes fit there, but b's 8 do not fit in
  // the 4 left, so b opens the next region at 0x2000. c would start at 0x2008 and is aligned up to
  // 0x2010.
  EXPECT_EQ(image->symbols.at("main"), 0x1000u);
  EXPECT_EQ(image->symbols.at("b"), 0x2000u);
  EXPECT_EQ(image->symbols.at("c"), 0x2010u);
  // b follows a directly in the image; c keeps its alignment gap.
  EXPECT_EQ(image->sections, (std::vector<elf::ImageSection>{{0, 12, 0x1000}, {12, 8, 0x2000}, {28, 4, 0x2010}}));
  // Image offsets: a at 0..12, then b at 12..20 with no gap for the jump between regions. Then
  // come 8 gap bytes mirroring 0x2008..0x2010, and c at 28..32.
  EXPECT_EQ(image->bytes.size(), 32u);

  auto bad = options();
  // A region whose start equals its end is rejected before anything is placed.
  bad.regions = {{0x1000, 0x1000}};
  EXPECT_EQ(link_error(Objects{w.build()}, bad), "link error: invalid executable region");

  auto too_small = options();
  // b fills [0x2000, 0x2008) exactly, so c's aligned start 0x2010 is past the end. The totals are
  // 16 + 8 = 24 region bytes and 12 + 8 = 20 bytes placed.
  too_small.regions = {{0x1000, 0x1010}, {0x2000, 0x2008}};
  EXPECT_EQ(link_error(Objects{w.build()}, too_small),
            "link error: retained section .text.c (4 bytes, alignment 16) cannot fit executable regions "
            "[(4096, 4112), (8192, 8200)] (24 bytes total, 20 image bytes already placed)");

  // Without regions: one region from the relocation base to 0xffffffff.
  auto open = options();
  open.regions.clear();
  // a occupies 0x10000..0x1000c and b ends at 0x10014, so c, aligned to 16, starts at 0x10020.
  open.relocation_base = 0x10000;
  auto unbounded = elf::link(Objects{w.build()}, open);
  ASSERT_TRUE(unbounded) << unbounded.error().message();
  EXPECT_EQ(unbounded->symbols.at("c"), 0x10020u);
}

TEST(Link, RejectsBadAlignment) {
  ObjectWriter w;
  // Alignment 3 is not a power of two, which stops the link with its own message.
  auto text = w.text(".text", words({0}), 3);
  w.symbol("main", idx(text));
  EXPECT_EQ(link_error(Objects{w.build()}, options()), "link error: non-power-of-two section alignment");
}

TEST(Link, RelocationTargets) {
  // Each case: one relocation from main's section.
  struct Case {
    const char* what;
    std::function<void(ObjectWriter&, std::uint32_t text)> add;
    std::map<std::string, std::uint32_t> symbols;
    std::string expected;  // "0x..." word at offset 0 or an error message
  };
  // Traced against main's word at 0x4c000, which starts as 0xffffffff. An outside definition plus
  // addend 8 gives 0x1000 + 8. An absolute symbol gives its value 0x77. main2 at 0x4c000 with
  // addend -0x4c001 gives -1. The REL form yields main2's 0x4c004 without adding the 0xffffffff
  // already in the field. A name defined both in the object and in LinkOptions::symbols resolves
  // to the option's 0x5000.
  const std::vector<Case> cases = {
      {"undefined", [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, w.undefined("ext"), 4); }, {},
       "link error: undefined symbol ext"},
      {"defined outside", [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, w.undefined("ext"), 4, 8); },
       {{"ext", 0x1000}}, "0x1008"},
      {"absolute symbol",
       [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, w.symbol({"abs", kAbs, 0x77, 0, kNoType, kLocal}), 4); },
       {}, "0x77"},
      {"no symbol", [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, 0, 4); }, {},
       "link error: unsupported relocation target Absolute"},
      {"common symbol",
       [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, w.symbol({"c", kCommon, 4, 4, kObject, kGlobal}), 4); },
       {}, "link error: relocation symbol has no section"},
      {"negative", [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, w.symbol("main2", idx(t)), 4, -0x4c001); },
       {}, "link error: negative relocation value"},
      {"REL has no addend", [](ObjectWriter& w, std::uint32_t t) { w.rel(t, 0, w.symbol("main2", idx(t), 4), 4); },
       {}, "0x4c004"},
      {"past the section end", [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 4, w.symbol("main2", idx(t)), 4); },
       {}, "link error: relocation outside section"},
      {"unknown type", [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, w.symbol("main2", idx(t)), 12); }, {},
       "link error: unknown Colossus relocation 12"},
      {"symbol replaced from outside",
       [](ObjectWriter& w, std::uint32_t t) { w.rela(t, 0, w.undefined("main"), 4); }, {{"main", 0x5000}}, "0x5000"},
  };
  for (const Case& c : cases) {
    ObjectWriter w;
    auto text = w.text(".text", words({0xffffffff}));
    w.symbol("main", idx(text));
    c.add(w, text);
    // A second object with a tail section after .text, so a field past the
    // end of .text would still be inside the image.
    ObjectWriter tail;
    auto t = tail.text(".text", words({0}));
    tail.symbol("tail", idx(t));
    auto o = options();
    o.symbols = c.symbols;
    o.retained_symbols = {"tail"};
    auto image = elf::link(Objects{w.build(), tail.build()}, o);
    // On success the patched word at image offset 0 is compared as hex; on failure the error text
    // is compared instead.
    std::string got = image ? fmt_hex(elf::read_u32(image->bytes, 0).value()) : image.error().message();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(Link, CompressedSectionsAreDecompressed) {
  Bytes contents;
  for (int i = 0; i < 256; ++i) contents.push_back(static_cast<std::uint8_t>(i % 7));
  auto object = [&](std::uint32_t claimed) {
    ObjectWriter w;
    // The last two fields mark the section compressed and set the size its header claims. With 0
    // the link yields the original 256 bytes, while 300 claims more than the stream decompresses
    // to.
    auto text = w.section({".text", kProgbits, kAlloc | kExec, contents, 0, 16, true, claimed});
    w.symbol("main", idx(text));
    return Objects{w.build()};
  };
  auto image = elf::link(object(0), options());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->bytes, contents);
  // A header claiming more bytes than the stream holds.
  EXPECT_EQ(link_error(object(300), options()), "link error: section data size mismatch");
}

TEST(Link, EntryMustBePlaced) {
  ObjectWriter w;
  auto text = w.text(".text", words({0}));
  // .info carries no allocation flag, so start is defined but never receives an address and cannot
  // serve as the entry.
  auto info = w.section({".info", kProgbits, 0, words({1})});
  w.symbol("main", idx(text));
  w.symbol("start", idx(info));
  const Objects objects{w.build()};
  EXPECT_EQ(link_error(objects, options("start")), "link error: missing entry symbol start");
  auto o = options("start");
  // Supplying start through LinkOptions::symbols gives entry 0x4c100. main is no longer the entry,
  // so nothing in the object is a root and the image is empty.
  o.symbols = {{"start", 0x4c100}};
  auto image = elf::link(objects, o);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->entry, 0x4c100u);
  EXPECT_TRUE(image->bytes.empty());
}

TEST(Link, MalformedObjectsAreObjectErrors) {
  // Three bytes are not an ELF file; the error kind is Object rather than a link error.
  auto result = elf::link(Objects{Bytes{1, 2, 3}}, options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), elf::ElfError::Kind::Object);

  // A relocation naming a symbol past the end of the table.
  ObjectWriter w;
  auto text = w.text(".text", words({0}));
  w.symbol("main", idx(text));
  w.rela(text, 0, 9, 4);
  result = elf::link(Objects{w.build()}, options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), elf::ElfError::Kind::Object);
}

TEST(Link, AddressLimits) {
  // main's section of `size` bytes and alignment `align`, with main at
  // offset `value`.
  auto object = [](std::uint32_t size, std::uint32_t align, std::uint32_t value = 0) {
    ObjectWriter w;
    auto text = w.text(".text", Bytes(size, 0), align);
    w.symbol("main", idx(text), value);
    return Objects{w.build()};
  };
  struct Case {
    const char* what;
    Objects objects;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
    std::string expected;  // the entry address or the error
  };
  // Traces: 15 bytes from 0xfffffff0 end exactly at the exclusive end 0xffffffff. Aligning
  // 0xfffffff0 up to 0x100 gives 0x100000000. The 8-byte section skips the 4-byte first region,
  // and 0xfffffff1 aligned to 16 is again 0x100000000. main at 0x4c000 + 0xfffffff0 exceeds 32
  // bits.
  const std::vector<Case> cases = {
      {"ends at the top of the address space", object(15, 16), {{0xfffffff0, 0xffffffff}}, "0xfffffff0"},
      {"aligned start above 32 bits", object(4, 0x100), {{0xfffffff0, 0xffffffff}},
       "link error: aligned address overflow"},
      {"next region's aligned start above 32 bits", object(8, 16), {{0x1000, 0x1004}, {0xfffffff1, 0xffffffff}},
       "link error: aligned address overflow"},
      {"symbol beyond 32 bits", object(4, 4, 0xfffffff0), {{0x4c000, 0x80000}}, "link error: symbol address overflow"},
  };
  for (const Case& c : cases) {
    auto o = options();
    o.regions = c.regions;
    auto image = elf::link(c.objects, o);
    // Success is shown as the entry address in hex, failure as the error message.
    EXPECT_EQ(image ? fmt_hex(image->entry) : image.error().message(), c.expected) << c.what;
  }
}
