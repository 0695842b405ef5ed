// The command table and value parsers, driven through the same entry the
// program uses.

#include <gtest/gtest.h>

#include "commands.hpp"

namespace {

using namespace ipu::app;

std::variant<Command, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "strovan-cli");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

template <typename T>
T parse_ok(std::vector<std::string> words) {
  auto r = parse(words);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "rejected: " << e->err;
    return T{};
  }
  auto* c = std::get_if<T>(&std::get<Command>(r));
  if (c == nullptr) {
    ADD_FAILURE() << "wrong subcommand";
    return T{};
  }
  return *c;
}

// Returns the usage error text; fails the test when the line was accepted.
std::string parse_err(std::vector<std::string> words) {
  auto r = parse(words);
  auto* e = std::get_if<ParseExit>(&r);
  if (e == nullptr) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  EXPECT_EQ(e->status, 2);
  EXPECT_EQ(e->out, "");
  return e->err;
}

TEST(ValueParsers, ParseU32) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
    std::string message;
  };
  const Case cases[] = {
      {"0x4C000", 0x4c000, ""},
      {"311296", 311296, ""},
      {"0x4c000", 0x4c000, ""},
      {"+12", 12, ""},
      {"0x+1f", 0x1f, ""},
      {"4294967295", 4294967295u, ""},
      {"0xffffffff", 0xffffffffu, ""},
      {"0X4c000", std::nullopt, "invalid digit found in string"},
      {"0x", std::nullopt, "cannot parse integer from empty string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"0x100000000", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = parse_u32(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

TEST(ValueParsers, CompositeValues) {
  EXPECT_EQ(*parse_symbol("main=0x10"), (SymbolDefinition{"main", 16}));
  EXPECT_EQ(parse_symbol("=5").error(), "symbol name is empty");
  EXPECT_EQ(parse_symbol("main").error(), "expected NAME=VALUE");
  EXPECT_EQ(parse_symbol("main=0x").error(), "cannot parse integer from empty string");

  EXPECT_EQ(*parse_named_path("a=b=c"), (NamedPath{"a", "b=c"}));
  EXPECT_EQ(parse_named_path("a=").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("=b").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("ab").error(), "expected NAME=PATH");

  auto read = parse_memory_read("3:0x1000:4=out.bin");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->physical_tile, 3);
  EXPECT_EQ(read->address, 4096u);
  EXPECT_EQ(read->words, 4u);
  EXPECT_EQ(read->path, "out.bin");
  const std::pair<std::string, std::string> bad_reads[] = {
      {"3:0x1000:0=out.bin", "expected PHYSICAL_TILE:ADDRESS:WORDS=PATH"},
      {"3:0x1000:4:5=out.bin", "expected PHYSICAL_TILE:ADDRESS:WORDS=PATH"},
      {"3:0x1000:4=", "expected PHYSICAL_TILE:ADDRESS:WORDS=PATH"},
      {"3:0x1000:4", "expected PHYSICAL_TILE:ADDRESS:WORDS=PATH"},
      {"3:0x1000=out.bin", "missing word count"},
      {"3=out.bin", "missing tile address"},
      {"65536:0:1=x", "number too large to fit in target type"},
      {"0x3:0:1=x", "invalid digit found in string"},
      {":0:1=x", "cannot parse integer from empty string"},
      {"3:0X10:1=x", "invalid digit found in string"},
  };
  for (const auto& [text, message] : bad_reads) {
    auto r = parse_memory_read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }

  EXPECT_EQ(*parse_metadata_filter("layer"), (MetadataFilter{"layer", std::nullopt}));
  EXPECT_EQ(*parse_metadata_filter("layer="), (MetadataFilter{"layer", std::string()}));
  EXPECT_EQ(*parse_metadata_filter("layer=a=b"), (MetadataFilter{"layer", std::string("a=b")}));
  EXPECT_EQ(parse_metadata_filter("=x").error(), "metadata filter name is empty");
}

TEST(CommandLine, DefaultsAndValues) {
  auto link = parse_ok<ObjectLinkArgs>(
      {"object-link", "a.o", "b.o", "-o", "img", "--entry", "", "--symbol", "main=0x10", "--symbol=x=1"});
  EXPECT_EQ(link.objects.size(), 2u);
  EXPECT_EQ(link.base, 0x4c000u);
  EXPECT_EQ(link.entry, "");
  ASSERT_EQ(link.symbols.size(), 2u);
  EXPECT_EQ(link.symbols[1], (SymbolDefinition{"x", 1}));
  EXPECT_EQ(parse_ok<ObjectLinkArgs>({"object-link", "a.o", "--output=x", "--entry", "m", "--base", "311296"}).base,
            parse_ok<ObjectLinkArgs>({"object-link", "a.o", "-ox", "--entry", "m", "--base", "0x4C000"}).base);

  auto plan = parse_ok<EncoderPlanArgs>({"encoder-plan", "-o", "plan.json"});
  EXPECT_EQ(plan.tiles, 64);
  for (const auto& words : std::vector<std::vector<std::string>>{{"encoder-plan", "-o=plan.json"},
                                                                 {"encoder-plan", "-oplan.json"},
                                                                 {"encoder-plan", "-o=", "plan.json"},
                                                                 {"encoder-plan", "--output=plan.json"}}) {
    EXPECT_EQ(parse_ok<EncoderPlanArgs>(words).output, "plan.json") << words[1];
  }
  auto query = parse_ok<ProfileQueryArgs>({"profile-query", "p.bin"});
  EXPECT_EQ(query.group_by, GroupBy::Kernel);
  EXPECT_EQ(query.sort_by, SortBy::PhaseCycles);
  EXPECT_EQ(query.limit, 20u);
  EXPECT_EQ(query.samples, 0u);
  EXPECT_FALSE(query.kind);
  query = parse_ok<ProfileQueryArgs>({"profile-query", "p.bin", "--group-by", "metadata", "--sort-by=name", "--kind",
                                      "idle", "--tile", "3", "--tile", "+4", "--metadata", "a", "--metadata", "b=",
                                      "--at", "18446744073709551615", "--limit", "+0", "--json", "--kernel", ""});
  EXPECT_EQ(query.group_by, GroupBy::Metadata);
  EXPECT_EQ(query.sort_by, SortBy::Name);
  EXPECT_EQ(query.kind, KindFilter::Idle);
  EXPECT_EQ(query.tile, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(query.metadata.size(), 2u);
  EXPECT_EQ(query.at, UINT64_MAX);
  EXPECT_EQ(query.limit, 0u);
  EXPECT_TRUE(query.json);
  EXPECT_EQ(query.kernel, "");

  auto run = parse_ok<RunOutputArgs>({"run-output", "p", "b", "c", "-o", "out"});
  EXPECT_EQ(run.page_size, 4096u);
  EXPECT_EQ(run.page_offset, 0x40u);
  EXPECT_EQ(run.size, 4u);
  EXPECT_EQ(run.device, "/dev/ipu0");

  auto host = parse_ok<HostRunArgs>({"host-run", "p", "b", "c", "graph", "--input", "a=b=c", "--output", "o=x",
                                     "--read-memory", "3:0x1000:4=out.bin", "extra"});
  EXPECT_EQ(host.calls, (std::vector<std::string>{"graph", "extra"}));
  EXPECT_EQ(host.input[0], (NamedPath{"a", "b=c"}));
  EXPECT_EQ(host.read_memory[0].address, 0x1000u);

  auto reads = parse_ok<DeviceReadMemoryArgs>({"device-read-memory", "1:0:1=a", "2:4:2=b", "--device", "sim:x"});
  EXPECT_EQ(reads.reads.size(), 2u);
  EXPECT_EQ(reads.device, "sim:x");
}

TEST(CommandLine, KernelCompileFlagsAndSdkFallback) {
  unsetenv("POPLAR_SDK_ENABLED");
  auto k = parse_ok<KernelCompileArgs>({"kernel-compile", "k.cpp", "out", "--sdk", "/sdk", "--", "-O2", "--x", "a"});
  EXPECT_EQ(k.flags, (std::vector<std::string>{"-O2", "--x", "a"}));
  EXPECT_EQ(k.sdk, "/sdk");
  EXPECT_TRUE(parse_ok<KernelCompileArgs>({"kernel-compile", "k.cpp", "out", "--sdk", "/sdk"}).flags.empty());
  EXPECT_NE(parse_err({"kernel-compile", "k.cpp", "out"}).find("--sdk <SDK>"), std::string::npos);
  // An undefined short option is named by its first letter.
  EXPECT_NE(parse_err({"kernel-compile", "k.cpp", "out", "--sdk", "/s", "-O2"}).find("unexpected argument '-O' found"),
            std::string::npos);
  // Every word after "--" is a flag, never one of the leading positionals.
  EXPECT_NE(parse_err({"kernel-compile", "k.cpp", "--sdk", "/s", "--", "out", "-O2"})
                .find("not provided:\n  <OUTPUT_DIRECTORY>\n"),
            std::string::npos);
  EXPECT_EQ(parse_ok<KernelCompileArgs>({"kernel-compile", "--sdk", "/s", "k.cpp", "out", "--", "--", "-h"}).flags,
            (std::vector<std::string>{"--", "-h"}));
  EXPECT_NE(parse_err({"kernel-compile", "k.cpp", "out", "extra", "--sdk", "/s"}).find("unexpected argument 'extra'"),
            std::string::npos);
  setenv("POPLAR_SDK_ENABLED", "/env-sdk", 1);
  EXPECT_EQ(parse_ok<KernelCompileArgs>({"kernel-compile", "k.cpp", "out"}).sdk, "/env-sdk");
  EXPECT_EQ(parse_ok<KernelCompileArgs>({"kernel-compile", "k.cpp", "out", "--sdk", "/opt"}).sdk, "/opt");
  // A variable set to the empty text is an empty path: a missing value.
  setenv("POPLAR_SDK_ENABLED", "", 1);
  EXPECT_NE(parse_err({"kernel-compile", "k.cpp", "out"}).find("a value is required for '--sdk <SDK>'"),
            std::string::npos);
  unsetenv("POPLAR_SDK_ENABLED");
}

TEST(CommandLine, RejectedLines) {
  struct Case {
    std::vector<std::string> words;
    std::string fragment;
  };
  const Case cases[] = {
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--base", "0X4c000"},
       "invalid value '0X4c000' for '--base <BASE>': invalid digit found in string"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--symbol", "=1"}, "symbol name is empty"},
      {{"object-link", "a.o", "-o", "x", "--entry", "m", "--symbol", "main"}, "expected NAME=VALUE"},
      {{"object-link", "-o", "x", "--entry", "m"}, "<OBJECTS>..."},
      // Missing options are listed before missing positionals, as in the usage line.
      {{"object-link"}, "not provided:\n  --output <OUTPUT>\n  --entry <ENTRY>\n  <OBJECTS>...\n\nUsage: "},
      {{"host-run", "p", "b", "c", "--input", "a="}, "expected non-empty NAME=PATH"},
      {{"host-run", "p", "b", "c"}, "<CALLS>..."},
      {{"device-read-memory"}, "<READS>..."},
      {{"device-read-memory", "3:0x1000=x"}, "missing word count"},
      {{"device-read-memory", "70000:0:1=x"}, "number too large to fit in target type"},
      {{"profile-query", "p", "--metadata", "=x"}, "metadata filter name is empty"},
      {{"profile-query", "p", "--group-by", "Kernel"}, "[possible values: kind, kernel, operation, phase, tile, metadata]"},
      {{"profile-query", "p", "--group-by="},
       "error: a value is required for '--group-by <GROUP_BY>' but none was supplied\n  [possible values: kind,"},
      {{"profile-query", ""}, "a value is required for '<PROFILE>' but none was supplied"},
      {{"profile-render", "p", "--output", ""}, "a value is required for '--output <OUTPUT>' but none was supplied"},
      {{"package-inspect", ""}, "<PACKAGE>"},
      {{"exchange-plan", "0", "1", "x"}, "invalid value 'x' for '<COUNT>': invalid digit found in string"},
      {{"exchange-plan", "0", "70000", "1"}, "70000 is not in 0..=65535"},
      {{"encoder-plan", "-o", "x", "--tiles", "1", "--tiles", "2"}, "cannot be used multiple times"},
      {{"encoder-plan", "-o"}, "a value is required for '--output <OUTPUT>'"},
      {{"encoder-reference", "--json"}, "unexpected argument '--json' found"},
      {{"profile-query", "p", "--json=yes"}, "unexpected value 'yes' for '--json'"},
      {{"package-inspect", "p", "--words", "-1"}, "unexpected argument '-1' found"},
      {{"package-inspect", "p", "--words", "--bindings"}, "a value is required for '--words <WORDS>'"},
      {{"exchange-plan", "0", "1", "2", "--bogus=3"}, "unexpected argument '--bogus' found"},
      {{"package-inspect", "p", "--words=-1"}, "invalid digit found in string"},
      {{"package-inspect", "p", "--words=18446744073709551616"}, "number too large to fit in target type"},
      {{"no-such-command"}, "unrecognized subcommand 'no-such-command'"},
      {{"--bogus"}, "unexpected argument '--bogus' found"},
  };
  for (const auto& c : cases) {
    std::string err = parse_err(c.words);
    EXPECT_NE(err.find(c.fragment), std::string::npos) << c.words[0] << ": " << err;
    EXPECT_TRUE(err.starts_with("error: ")) << err;
  }
}

TEST(CommandLine, HelpAndVersion) {
  auto version = std::get<ParseExit>(parse({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "strovan-cli 0.1.0\n");
  auto help = std::get<ParseExit>(parse({"--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Independent Graphcore IPU compiler and runtime"), std::string::npos);
  // The subcommands appear in the declared order.
  std::size_t last = 0;
  for (const char* name : kCommandNames) {
    auto at = help.out.find(std::string("  ") + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(help.out.find("STROVAN_LOG"), std::string::npos);
  auto none = std::get<ParseExit>(parse({}));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage: strovan-cli <COMMAND>"), std::string::npos);
  auto sub = std::get<ParseExit>(parse({"profile-query", "--help"}));
  EXPECT_EQ(sub.status, 0);
  for (const char* text : {"Dimension used to aggregate matching samples", "[default: phase-cycles]",
                           "Emit a stable machine-readable JSON result", "Cap'n Proto cycle profile to query"}) {
    EXPECT_NE(sub.out.find(text), std::string::npos) << text;
  }
  auto kc = std::get<ParseExit>(parse({"help", "kernel-compile"}));
  EXPECT_NE(kc.out.find("[env: POPLAR_SDK_ENABLED=]"), std::string::npos);
}

}  // namespace
