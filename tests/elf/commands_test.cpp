/*
 * Runs the object-inspect and object-link commands through run_cli on two small relocatable
 * objects built with ObjectWriter, and checks exit status, stderr text, result lines and the
 * written image. The fixture writes both objects into a fresh TempDir before each test. Failure
 * tests also check that a failed link leaves the output path untouched. The last test reads the
 * linker's debug log for its phases and resolved addresses.
 */
#include <gtest/gtest.h>

#include "ipu/support/io.hpp"
#include "ipu/test/elf_writer.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace ipu::test::elf;
using ipu::test::CliResult;
using ipu::test::result_lines;
using ipu::test::run_cli;

namespace {

// ELF32 symbols hold their section index in 16 bits, so the writer's section number is narrowed
// before use as a symbol's index.
std::uint16_t idx(std::uint32_t section) { return static_cast<std::uint16_t>(section); }

// start calls helper (in another object) through a 32-bit relocation and
// refers to its own data base-relatively.
std::pair<Bytes, Bytes> program_objects() {
  // The first object has two zero code words for the relocations to patch and one data word; start
  // and counter are its two defined symbols.
  ObjectWriter a;
  auto text = a.text(".text", words({0, 0}));
  auto data = a.data(".data", words({0x12345678}));
  a.symbol("start", idx(text));
  a.symbol({"counter", idx(data), 0, 4, kObject, kLocal});
  // LinkWritesTheImage reads 0x2000 back from this word when the command line sets helper=0x2000,
  // so this type-4 patch receives helper's value.
  a.rela(text, 0, a.undefined("helper"), 4);
  a.rela(text, 4, a.section_symbol(idx(data)), 6);
  ObjectWriter b;
  auto btext = b.text(".text", words({0xdeadbeef}));
  b.symbol("helper", idx(btext));
  return {a.build(), b.build()};
}

class ObjectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = program_objects();
    ASSERT_TRUE(ipu::support::write_file(first, a));
    ASSERT_TRUE(ipu::support::write_file(second, b));
  }
  ipu::test::TempDir dir;
  // Members initialise in declaration order, so dir exists before these paths are built from it;
  // image is only an output path.
  fs::path first = dir / "start.o";
  fs::path second = dir / "helper.o";
  fs::path image = dir / "image.bin";
};

}  // namespace

TEST_F(ObjectCommands, InspectPrintsTheSummary) {
  CliResult r = run_cli({"object-inspect", first.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string json =
      "{\n"
      "  \"architecture\": \"Colossus\",\n"
      "  \"sections\": [\n"
      "    \".text\",\n"
      "    \".data\",\n"
      "    \".symtab\",\n"
      "    \".strtab\",\n"
      "    \".rela.text\",\n"
      "    \".shstrtab\"\n"
      "  ],\n"
      "  \"defined_symbols\": [\n"
      "    \"counter\",\n"
      "    \"start\"\n"
      "  ],\n"
      "  \"undefined_symbols\": [\n"
      "    \"helper\"\n"
      "  ],\n"
      "  \"relocation_types\": [\n"
      "    4,\n"
      "    6\n"
      "  ]\n"
      "}\n";
  // Only the document between the two log lines.
  auto begin = r.out.find("{\n");
  ASSERT_NE(begin, std::string::npos);
  auto end = r.out.find("}\n", begin);
  EXPECT_EQ(r.out.substr(begin, end + 2 - begin), json);
  EXPECT_EQ(ipu::test::strip_timestamps(r.out).find("command completed") > end, true);

  // With logging off, stdout carries only the JSON document and no log lines.
  CliResult quiet = run_cli({"object-inspect", first.string()}, {.env = {{"STROVAN_LOG", "off"}}});
  EXPECT_EQ(quiet.out, json);
}

TEST_F(ObjectCommands, InspectFailures) {
  CliResult missing = run_cli({"object-inspect", (dir / "none.o").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: read " + (dir / "none.o").string() +
                             "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_TRUE(result_lines(missing.out).empty());

  ObjectWriter arm;
  arm.machine = 40;
  arm.text(".text", Bytes(4, 0));
  ASSERT_TRUE(ipu::support::write_file(dir / "arm.o", arm.build()));
  CliResult wrong = run_cli({"object-inspect", (dir / "arm.o").string()});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Error: link error: ELF machine 0x28 is not Colossus\n");
  EXPECT_TRUE(result_lines(wrong.out).empty());
}

TEST_F(ObjectCommands, LinkWritesTheImage) {
  // The base moves the region, not the relocation base: the line still
  // shows 0x4c000.
  CliResult r = run_cli({"object-link", first.string(), second.string(), "-o", image.string(), "--entry", "start",
                         "--base", "0x50000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // bytes=16 is start's 8 bytes of code, 4 of data and helper's 4; symbols=3 counts start, counter
  // and helper.
  EXPECT_EQ(result_lines(r.out), std::vector<std::string>{"base=0x4c000 entry=0x50000 bytes=16 symbols=3"});
  // .text at 0x50000, .data at 0x50008, helper's .text at 0x5000c.
  EXPECT_EQ(ipu::support::read_file(image).value(),
            (Bytes{0x0c, 0x00, 0x05, 0x00, 0x02, 0x10, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0xef, 0xbe, 0xad, 0xde}));

  // Symbols from the command line: the last value of a name wins and
  // replaces the object's own.
  r = run_cli({"object-link", first.string(), "-o", image.string(), "--entry", "start", "--symbol", "helper=0x1000",
               "--symbol", "extra=7", "--symbol", "helper=0x2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without helper.o the image is 12 bytes, and symbols=4 adds extra even though nothing refers to
  // it.
  EXPECT_EQ(result_lines(r.out), std::vector<std::string>{"base=0x4c000 entry=0x4c000 bytes=12 symbols=4"});
  EXPECT_EQ(read32(ipu::support::read_file(image).value(), 0), 0x2000u);
}

TEST_F(ObjectCommands, LinkFailuresWriteNothing) {
  // Seeding the image with known text lets each failing case show the file was neither truncated
  // nor rewritten.
  ASSERT_TRUE(ipu::support::write_file(image, std::string_view("previous")));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The third case defines start, not helper, so helper stays undefined; base 0x80000 equals the
  // end 524288 of the default region; the last case fails while reading input.
  const std::vector<Case> cases = {
      {{first.string(), "--entry", "start"}, "Error: link error: undefined symbol helper\n"},
      {{first.string(), second.string(), "--entry", "main"}, "Error: link error: missing retained symbol main\n"},
      {{first.string(), "--entry", "start", "--symbol", "start=0x4c000"},
       "Error: link error: undefined symbol helper\n"},
      {{first.string(), second.string(), "--entry", "start", "--base", "0x80000"},
       "Error: link error: invalid executable region\n"},
      {{first.string(), (dir / "none.o").string(), "--entry", "start"},
       "Error: read " + (dir / "none.o").string() + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"object-link", "-o", image.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult r = run_cli(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(result_lines(r.out).empty());
    EXPECT_EQ(ipu::support::read_text_file(image).value(), "previous");
  }
}

TEST_F(ObjectCommands, LinkRegionOverflow) {
  // The default region holds 0x34000 bytes; these two sections need one more.
  ObjectWriter w;
  // .text is 0x20000 = 131072 bytes and .data 0x14001 = 81921, together 212993, while the region
  // from 311296 to 524288 spans 212992 bytes.
  auto text = w.text(".text", Bytes(0x20000, 0));
  auto data = w.data(".data", Bytes(0x14001, 0), 1);
  w.symbol("start", idx(text));
  // This relocation makes .data reachable from start, so it is a retained section that must be
  // placed.
  w.rela(text, 0, w.section_symbol(idx(data)), 0);
  ASSERT_TRUE(ipu::support::write_file(dir / "big.o", w.build()));
  CliResult r = run_cli({"object-link", (dir / "big.o").string(), "-o", image.string(), "--entry", "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: link error: retained section .data (81921 bytes, alignment 1) cannot fit executable regions "
            "[(311296, 524288)] (212992 bytes total, 131072 image bytes already placed)\n");
  // Nothing wrote the image beforehand, so a failed link must not create it.
  EXPECT_FALSE(fs::exists(image));
}

TEST_F(ObjectCommands, LinkLogsItsPhasesAtDebug) {
  CliResult r = run_cli({"object-link", first.string(), second.string(), "-o", image.string(), "--entry", "start"},
                        {.env = {{"STROVAN_LOG", "ipu_elf=debug"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The filter leaves the INFO command span out, so the lines carry no span.
  const std::string prefix = "DEBUG ";
  std::vector<std::string> events;
  std::istringstream lines(ipu::test::strip_timestamps(r.out));
  for (std::string line; std::getline(lines, line);) {
    // Timestamps are stripped and each line is cut after "DEBUG ", so only the event text is
    // compared.
    auto at = line.find(prefix);
    if (at != std::string::npos) events.push_back(line.substr(at + prefix.size()));
  }
  // The decimal addresses are 0x4c000 for start, 0x4c008 for counter after 8 bytes of code, and
  // 0x4c00c for helper after the 4-byte data word; sections=3 counts both .text sections and
  // .data.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "linking tile image objects=2 relocation_base=0x4c000 regions=[(311296, 524288)] "
                        "entry=\"start\"",
                        "retained reachable sections sections=3",
                        "resolved linked symbols symbols={\"counter\": 311304, \"helper\": 311308, \"start\": 311296}",
                        "tile image linked bytes=16 symbols=3 entry=0x4c000",
                    }));
}
