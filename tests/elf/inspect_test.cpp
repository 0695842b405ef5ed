/*
 * Tests elf::inspect_object and to_json on objects built with ObjectWriter. Bad identities and
 * foreign machines give Link errors, while broken section tables give Object errors. One
 * hand-built object covers the symbol-classification rules and is checked against sorted symbol
 * lists and distinct relocation types. The last test writes that object to disk, runs readelf
 * through popen, parses its text with regexes and applies the same rules, so the two readings must
 * agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "ipu/elf/object.hpp"
#include "ipu/support/io.hpp"
#include "ipu/test/elf_writer.hpp"
#include "temp_dir.hpp"

namespace elf = ipu::elf;
using namespace ipu::test::elf;

namespace {

// An object that exercises every classification rule.
Bytes classification_object() {
  ObjectWriter w;
  auto text = w.text(".text", Bytes(16, 0));
  auto data = w.data(".data", Bytes(8, 0));
  w.bss(".bss", 32);
  w.symbol({"kernel.c", kAbs, 0, 0, kFile, kLocal});          // FILE: skipped
  w.section_symbol(static_cast<std::uint16_t>(text));          // section symbol: neither list
  w.symbol({"$d", static_cast<std::uint16_t>(data), 0, 0, kNoType, kLocal});  // local label: not defined
  // A local object counts as defined, so "dup" appears twice once the global function of that name
  // below is added.
  w.symbol({"dup", static_cast<std::uint16_t>(data), 4, 0, kObject, kLocal});
  w.symbol({"limit", kAbs, 100, 0, kNoType, kGlobal});         // absolute: neither list
  w.symbol({"shared", kCommon, 4, 4, kObject, kGlobal});        // common: neither list
  w.symbol({"main", static_cast<std::uint16_t>(text), 0, 0, kFunc, kGlobal});
  w.symbol({"$x", static_cast<std::uint16_t>(text), 8, 0, kNoType, kGlobal});  // global label: defined
  w.symbol({"dup", static_cast<std::uint16_t>(text), 4, 0, kFunc, kGlobal});
  // A weak NOTYPE symbol inside a section still counts as defined.
  w.symbol({"_start", static_cast<std::uint16_t>(text), 0, 0, kNoType, kWeak});
  w.symbol({"Zeta", static_cast<std::uint16_t>(data), 0, 0, kObject, kGlobal});
  // This name's first byte 0xc3 is above every ASCII byte, so byte ordering puts it last.
  w.symbol({"\xc3\xa9t\xc3\xa9", static_cast<std::uint16_t>(data), 0, 0, kObject, kGlobal});
  w.symbol({"zz", static_cast<std::uint16_t>(text), 0, 0, 6 /* TLS */, kGlobal});  // other type: neither
  auto memcpy_ = w.undefined("memcpy");
  auto abort_ = w.undefined("abort");
  // Undefined names differing only in case stay separate, and "Abort" sorts before "abort".
  w.undefined("Abort");
  w.rela(text, 0, memcpy_, 1);
  w.rela(text, 4, abort_, 1);
  // A REL entry rather than RELA adds a .rel.text section and the only type-5 relocation.
  w.rel(text, 8, memcpy_, 5);
  // This adds .rela.data and repeats type 1, which the summary reports once.
  w.rela(data, 0, abort_, 1);
  return w.build();
}

}  // namespace

TEST(InspectObject, RejectsWrongIdentityBeforeParsing) {
  ObjectWriter w;
  w.text(".text", Bytes(4, 0));
  const Bytes good = w.build();
  // 19 bytes stop one short of e_machine at offsets 18 and 19, so this fails on identity rather
  // than machine.
  Bytes short_magic(good.begin(), good.begin() + 19);
  Bytes big_endian = good;
  // Byte 5 is EI_DATA and byte 4 EI_CLASS; value 2 marks big-endian and 64-bit respectively.
  big_endian[5] = 2;
  Bytes elf64 = good;
  elf64[4] = 2;
  Bytes not_elf = good;
  not_elf[1] = 'X';
  ObjectWriter arm;
  arm.machine = 40;
  arm.text(".text", Bytes(4, 0));
  // Garbage after a good identity is still reported as a machine mismatch.
  Bytes other_machine = arm.build();
  // Exactly 20 bytes: a good identity plus e_machine read little-endian as 0x0108, and no section
  // table; the machine error is still reported, so the machine is checked before structure.
  Bytes mips_garbage(good.begin(), good.begin() + 20);
  mips_garbage[18] = 8;
  mips_garbage[19] = 0x01;

  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"19 bytes", short_magic, "link error: kernel object is not little-endian ELF32"},
      {"empty", {}, "link error: kernel object is not little-endian ELF32"},
      {"big-endian", big_endian, "link error: kernel object is not little-endian ELF32"},
      {"ELF64", elf64, "link error: kernel object is not little-endian ELF32"},
      {"bad magic", not_elf, "link error: kernel object is not little-endian ELF32"},
      {"machine 40", other_machine, "link error: ELF machine 0x28 is not Colossus"},
      {"machine 0x108", mips_garbage, "link error: ELF machine 0x108 is not Colossus"},
  };
  for (const Case& c : cases) {
    auto result = elf::inspect_object(c.bytes);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), elf::ElfError::Kind::Link) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
  }
}

TEST(InspectObject, StructuralProblemsAreObjectErrors) {
  ObjectWriter w;
  auto text = w.text(".text", Bytes(4, 0));
  w.symbol("main", static_cast<std::uint16_t>(text));
  const Bytes good = w.build();

  Bytes headers_past_end = good;
  write32(headers_past_end, 32, static_cast<std::uint32_t>(good.size()));  // e_shoff
  // 40 bytes cut the header off before e_shnum at offset 48.
  Bytes truncated(good.begin(), good.begin() + 40);
  // A section count whose table runs past the end of the file, although
  // the table's first entries are inside it.
  Bytes too_many_headers = good;
  write16(too_many_headers, 48, 0xffff);  // e_shnum

  // Each fault must be Kind::Object with the "object error: " prefix, unlike the identity failures
  // above.
  for (const Bytes& bytes : {headers_past_end, truncated, too_many_headers}) {
    auto result = elf::inspect_object(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), elf::ElfError::Kind::Object) << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with("object error: ")) << result.error().message();
  }
}

TEST(InspectObject, ClassifiesSymbolsAndCollectsRelocationTypes) {
  auto summary = elf::inspect_object(classification_object());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Colossus");
  // Sections keep file order and leave out the null entry at index 0.
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".text", ".data", ".bss", ".symtab", ".strtab",
                                                         ".rela.text", ".rel.text", ".rela.data", ".shstrtab"}));
  // Sorted by bytes: upper case before '_' before lower case, UTF-8 last;
  // both "dup" definitions stay, next to each other.
  EXPECT_EQ(summary->defined_symbols,
            (std::vector<std::string>{"$x", "Zeta", "_start", "dup", "dup", "main", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"Abort", "abort", "memcpy"}));
  // Three type-1 relocations (REL and RELA, two sections) and one type 5.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{1, 5}));
}

TEST(InspectObject, ListsExactlyTheNamedSections) {
  ObjectWriter w;
  // With no symbol table there are no .symtab or .strtab sections and no relocations, so only
  // .shstrtab joins the sections added here.
  w.symbol_table = false;
  w.text(".text", Bytes(4, 0));
  w.data(".data", Bytes(4, 0));
  w.section({".comment", kProgbits, kMerge | kStrings, Bytes{'x', 0}, 0, 1});
  auto summary = elf::inspect_object(w.build());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->sections, (std::vector<std::string>{".text", ".data", ".comment", ".shstrtab"}));
  EXPECT_TRUE(summary->defined_symbols.empty());
  EXPECT_TRUE(summary->relocation_types.empty());
}

TEST(InspectObject, JsonKeepsTheKeyOrder) {
  ObjectWriter w;
  auto text = w.text(".text", Bytes(4, 0));
  w.symbol("main", static_cast<std::uint16_t>(text));
  auto summary = elf::inspect_object(w.build());
  ASSERT_TRUE(summary);
  // Keys come out in the summary's field order, not alphabetically, and empty lists print as [].
  EXPECT_EQ(elf::to_json(*summary).dump(2),
            "{\n"
            "  \"architecture\": \"Colossus\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n"
            "    \".symtab\",\n"
            "    \".strtab\",\n"
            "    \".shstrtab\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"main\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [],\n"
            "  \"relocation_types\": []\n"
            "}");
}

// readelf (binutils) reads the same object: section names, symbols and
// relocation type numbers must agree with the summary.
TEST(InspectObject, AgreesWithReadelf) {
  ipu::test::TempDir dir;
  const auto path = dir / "object.o";
  const Bytes bytes = classification_object();
  ASSERT_TRUE(ipu::support::write_file(path, bytes));
  auto summary = elf::inspect_object(bytes);
  ASSERT_TRUE(summary);

  auto readelf = [&](const std::string& options) {
    // LC_ALL=C fixes readelf's wording, -W keeps each row on one line for the regexes, and 2>&1
    // sends error text into the output, where it matches no row and makes the comparisons fail.
    std::string command = "LC_ALL=C readelf -W " + options + " " + path.string() + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // If readelf cannot start, the empty output gives empty lists, which then differ from the
    // summary.
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
  };

  // Sections: "  [ 1] .text  PROGBITS ..."
  std::vector<std::string> sections;
  {
    std::istringstream lines(readelf("-S"));
    std::regex row(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, row) && m[1] != "0") sections.push_back(m[2]);
    }
  }
  EXPECT_EQ(sections, summary->sections);

  // Symbols: "     3: 00000000     0 NOTYPE  LOCAL  DEFAULT    2 $d"
  std::vector<std::string> defined, undefined;
  {
    std::istringstream lines(readelf("-s"));
    // Groups 2 to 5 capture type, binding, section index and name; value, size and visibility are
    // matched but ignored.
    std::regex row(R"(^\s*(\d+):\s+\S+\s+\d+\s+(\S+)\s+(\S+)\s+\S+\s+(\S+)\s+(\S+)\s*$)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, row)) continue;
      const std::string type = m[2], binding = m[3], index = m[4], name = m[5];
      if (type == "FILE") continue;
      if (index == "UND") {
        undefined.push_back(name);
      } else if (std::all_of(index.begin(), index.end(), ::isdigit) &&
                 (type == "FUNC" || type == "OBJECT" ||
                  (type == "NOTYPE" && (binding != "LOCAL" || name.front() != '$')))) {
        defined.push_back(name);
      }
    }
  }
  // readelf prints symbols in table order, so both lists are sorted to match the summary's byte
  // order.
  std::sort(defined.begin(), defined.end());
  std::sort(undefined.begin(), undefined.end());
  EXPECT_EQ(defined, summary->defined_symbols);
  EXPECT_EQ(undefined, summary->undefined_symbols);

  // Relocations: "00000000  00000e01 unrecognized: 1  ..." (readelf has no
  // names for Colossus types); the type is the low byte of r_info.
  std::vector<std::uint32_t> types;
  {
    std::istringstream lines(readelf("-r"));
    // Only relocation rows start with two 8-digit hex fields, offset and r_info, so headings are
    // skipped.
    std::regex row(R"(^([0-9a-f]{8})\s+([0-9a-f]{8})\s)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, row)) types.push_back(std::stoul(m[2].str(), nullptr, 16) & 0xff);
    }
  }
  // Four rows, three of type 1 and one of type 5; deduplicating them leaves {1, 5}.
  EXPECT_EQ(types.size(), 4u);
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  EXPECT_EQ(types, summary->relocation_types);
}
