// The command table and value parsers, driven through the same entry the
// program uses.

#include <gtest/gtest.h>

#include "command_table.hpp"
#include "commands.hpp"

namespace {

using namespace ipu::app;

// Prepends the program name and passes pointers into words, which outlives the call, so the parser
// sees an argc/argv pair shaped like a process's own.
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
  // Every usage error exits with status 2 and writes nothing to standard output.
  EXPECT_EQ(e->status, 2);
  EXPECT_EQ(e->out, "");
  return e->err;
}

// parse_u32 takes decimal or a lowercase 0x prefix, an optional + sign (also after the prefix) and
// the full 32-bit range. An uppercase 0X prefix and a minus sign are invalid digits, a bare prefix
// counts as empty, and 2^32 overflows.
TEST(ValueParsers, ParseU32) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
    std::string message;
  };
  // Hex digits may be uppercase; only the prefix must be lowercase.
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
  // The value goes through the integer parser, so 0x10 gives 16 and a bare "0x" reports the
  // empty-integer message.
  EXPECT_EQ(*parse_symbol("main=0x10"), (SymbolDefinition{"main", 16}));
  EXPECT_EQ(parse_symbol("=5").error(), "symbol name is empty");
  EXPECT_EQ(parse_symbol("main").error(), "expected NAME=VALUE");
  EXPECT_EQ(parse_symbol("main=0x").error(), "cannot parse integer from empty string");

  // Only the first '=' separates name from path, so the path may contain '='. An empty side has
  // its own message, apart from a missing '='.
  EXPECT_EQ(*parse_named_path("a=b=c"), (NamedPath{"a", "b=c"}));
  EXPECT_EQ(parse_named_path("a=").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("=b").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("ab").error(), "expected NAME=PATH");

  // The address accepts hex, but the tile is decimal only ("0x3" fails) and must fit in 16 bits
  // ("65536" overflows). A word count of 0, an extra field or an empty path all give the generic
  // format message.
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

  // A filter without '=' has no value, which differs from "layer=" with its empty value. As with
  // paths, only the first '=' splits.
  EXPECT_EQ(*parse_metadata_filter("layer"), (MetadataFilter{"layer", std::nullopt}));
  EXPECT_EQ(*parse_metadata_filter("layer="), (MetadataFilter{"layer", std::string()}));
  EXPECT_EQ(*parse_metadata_filter("layer=a=b"), (MetadataFilter{"layer", std::string("a=b")}));
  EXPECT_EQ(parse_metadata_filter("=x").error(), "metadata filter name is empty");
}

TEST(CommandLine, DefaultsAndValues) {
  // --entry accepts the empty text as its value. --symbol works both as a separate word and with
  // an attached "=", and repeats collect in order.
  auto link = parse_ok<ObjectLinkArgs>(
      {"object-link", "a.o", "b.o", "-o", "img", "--entry", "", "--symbol", "main=0x10", "--symbol=x=1"});
  EXPECT_EQ(link.objects.size(), 2u);
  // 0x4c000 is the base when --base is absent.
  EXPECT_EQ(link.base, 0x4c000u);
  EXPECT_EQ(link.entry, "");
  ASSERT_EQ(link.symbols.size(), 2u);
  EXPECT_EQ(link.symbols[1], (SymbolDefinition{"x", 1}));
  // 311296 is 0x4C000 in decimal, so both lines give the same base. "-ox" attaches the output
  // value directly to the short option.
  EXPECT_EQ(parse_ok<ObjectLinkArgs>({"object-link", "a.o", "--output=x", "--entry", "m", "--base", "311296"}).base,
            parse_ok<ObjectLinkArgs>({"object-link", "a.o", "-ox", "--entry", "m", "--base", "0x4C000"}).base);

  auto plan = parse_ok<EncoderPlanArgs>({"encoder-plan", "-o", "plan.json"});
  EXPECT_EQ(plan.tiles, 64);
  // Each form sets the same output: "=" after -o, an attached value, "-o=" with the value as the
  // next word, and the long form with "=".
  for (const auto& words : std::vector<std::vector<std::string>>{{"encoder-plan", "-o=plan.json"},
                                                                 {"encoder-plan", "-oplan.json"},
                                                                 {"encoder-plan", "-o=", "plan.json"},
                                                                 {"encoder-plan", "--output=plan.json"}}) {
    EXPECT_EQ(parse_ok<EncoderPlanArgs>(words).output, "plan.json") << words[1];
  }
  // With no options, a query groups by kernel, sorts by phase cycles, has a limit of 20 and 0
  // samples, and no kind filter.
  auto query = parse_ok<ProfileQueryArgs>({"profile-query", "p.bin"});
  EXPECT_EQ(query.group_by, GroupBy::Kernel);
  EXPECT_EQ(query.sort_by, SortBy::PhaseCycles);
  EXPECT_EQ(query.limit, 20u);
  EXPECT_EQ(query.samples, 0u);
  EXPECT_FALSE(query.kind);
  // --tile repeats and collects in order, reading "+4" as 4. --metadata repeats too, --at takes
  // the largest u64, "+0" makes a zero limit, and --kernel keeps an empty value.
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
  // u64 values take an optional sign, as the narrower integer types do.
  EXPECT_EQ(parse_ok<ProfileQueryArgs>({"profile-query", "p.bin", "--at=-0"}).at, 0u);
  EXPECT_EQ(parse_ok<ProfileQueryArgs>({"profile-query", "p.bin", "--at", "+7"}).at, 7u);
  // --baseline stays absent unless given.
  EXPECT_EQ(parse_ok<ProfileRenderArgs>({"profile-render", "p.bin", "-o", "r.html"}).baseline, std::nullopt);
  EXPECT_EQ(parse_ok<ProfileRenderArgs>({"profile-render", "p.bin", "--baseline", "b.bin", "-o", "r.html"}).baseline,
            fs::path("b.bin"));

  // run-output defaults to page size 4096, page offset 0x40, size 4 and device /dev/ipu0.
  auto run = parse_ok<RunOutputArgs>({"run-output", "p", "b", "c", "-o", "out"});
  EXPECT_EQ(run.page_size, 4096u);
  EXPECT_EQ(run.page_offset, 0x40u);
  EXPECT_EQ(run.size, 4u);
  EXPECT_EQ(run.device, "/dev/ipu0");

  // CALLS gathers positionals on both sides of the options, so "extra" after --read-memory still
  // joins "graph".
  auto host = parse_ok<HostRunArgs>({"host-run", "p", "b", "c", "graph", "--input", "a=b=c", "--output", "o=x",
                                     "--read-memory", "3:0x1000:4=out.bin", "extra"});
  EXPECT_EQ(host.calls, (std::vector<std::string>{"graph", "extra"}));
  EXPECT_EQ(host.input[0], (NamedPath{"a", "b=c"}));
  EXPECT_EQ(host.read_memory[0].address, 0x1000u);

  // READS is repeatable: each word is a separate memory read, and --device replaces the default
  // device.
  auto reads = parse_ok<DeviceReadMemoryArgs>({"device-read-memory", "1:0:1=a", "2:4:2=b", "--device", "sim:x"});
  EXPECT_EQ(reads.reads.size(), 2u);
  EXPECT_EQ(reads.device, "sim:x");
}

TEST(CommandLine, KernelCompileFlagsAndSdkFallback) {
  // The variable is cleared first so --sdk has no fallback, and cleared again at the end so later
  // tests in the process do not see it.
  unsetenv("POPLAR_SDK_ENABLED");
  // Every word after "--" is kept as a compiler flag, "--x" included.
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
  // Only the first "--" ends option parsing; a second one and "-h" after it are kept as flags.
  EXPECT_EQ(parse_ok<KernelCompileArgs>({"kernel-compile", "--sdk", "/s", "k.cpp", "out", "--", "--", "-h"}).flags,
            (std::vector<std::string>{"--", "-h"}));
  EXPECT_NE(parse_err({"kernel-compile", "k.cpp", "out", "extra", "--sdk", "/s"}).find("unexpected argument 'extra'"),
            std::string::npos);
  // When --sdk is absent its value comes from POPLAR_SDK_ENABLED, but an explicit --sdk still
  // wins.
  setenv("POPLAR_SDK_ENABLED", "/env-sdk", 1);
  EXPECT_EQ(parse_ok<KernelCompileArgs>({"kernel-compile", "k.cpp", "out"}).sdk, "/env-sdk");
  EXPECT_EQ(parse_ok<KernelCompileArgs>({"kernel-compile", "k.cpp", "out", "--sdk", "/opt"}).sdk, "/opt");
  // A variable set to the empty text is an empty path: a missing value.
  setenv("POPLAR_SDK_ENABLED", "", 1);
  EXPECT_NE(parse_err({"kernel-compile", "k.cpp", "out"}).find("a value is required for '--sdk <SDK>'"),
            std::string::npos);
  unsetenv("POPLAR_SDK_ENABLED");
}

// Each case pairs a rejected line with a fragment of its message, and the loop also checks the
// frame that all usage errors share.
TEST(CommandLine, RejectedLines) {
  struct Case {
    std::vector<std::string> words;
    std::string fragment;
  };
  // "--words -1" treats -1 as a new argument, not a value, while "--words=-1" hands it to the
  // number parser. 70000 as RECEIVER gives a range message, but as a memory-read tile it
  // overflows. An empty "--group-by=" still lists the possible values, and -q accepts no attached
  // value, so "-qq" is rejected.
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
      {{"profile-query", "p", "--at=-1"}, "-1 is not in 0..=18446744073709551615"},
      {{"profile-query", "p", "--at=18446744073709551616"}, "number too large to fit in target type"},
      {{"profile-query", "p", "--at=+"}, "invalid digit found in string"},
      {{"exchange-plan", "0", "1", "2", "-qq"}, "unexpected value 'q' for '-q' found"},
      {{"exchange-plan", "0", "1", "2", "--quiet=yes"}, "unexpected value 'yes' for '--quiet' found"},
      {{"help", "no-such-command"}, "unrecognized subcommand 'no-such-command'\n\nUsage: strovan-cli <COMMAND>"},
  };
  // Each error opens with "error: ", contains the usage line, and ends with the hint to try
  // --help.
  for (const auto& c : cases) {
    std::string err = parse_err(c.words);
    EXPECT_NE(err.find(c.fragment), std::string::npos) << c.words[0] << ": " << err;
    EXPECT_TRUE(err.starts_with("error: ")) << err;
    // Every usage error, a rejected value or a missing value included, shows
    // the usage line of what was being parsed.
    EXPECT_NE(err.find("\n\nUsage: strovan-cli "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n\nFor more information, try '--help'.\n")) << err;
  }
}

// The program's -h exits 0 with help on standard output. No arguments at all is a usage error,
// with the usage line on standard error.
TEST(CommandLine, HelpAndVersion) {
  auto version = std::get<ParseExit>(parse({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "strovan-cli 0.1.0\n");
  auto help = std::get<ParseExit>(parse({"-h"}));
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
  // The long form of a subcommand's help shows argument descriptions and defaults.
  for (const char* text : {"Dimension used to aggregate matching samples", "[default: phase-cycles]",
                           "Emit a stable machine-readable JSON result", "Cap'n Proto cycle profile to query"}) {
    EXPECT_NE(sub.out.find(text), std::string::npos) << text;
  }
  auto kc = std::get<ParseExit>(parse({"help", "kernel-compile"}));
  // The kernel-compile help names the variable that can supply --sdk.
  EXPECT_NE(kc.out.find("[env: POPLAR_SDK_ENABLED=]"), std::string::npos);
}

// A small valid command line of every subcommand.
const std::vector<std::vector<std::string>>& minimal_lines() {
  // kernel-compile passes --sdk explicitly, so this line needs no value from the environment.
  static const std::vector<std::vector<std::string>> lines = {
      {"kernel-compile", "k.cpp", "out", "--sdk", "/sdk"},
      {"object-inspect", "a.o"},
      {"object-link", "a.o", "-o", "img", "--entry", "main"},
      {"exchange-plan", "0", "1", "1"},
      {"encoder-plan", "-o", "plan.json"},
      {"encoder-reference"},
      {"package-inspect", "app.ipupkg"},
      {"profile-inspect", "p.bin"},
      {"profile-render", "p.bin", "-o", "r.html"},
      {"profile-query", "p.bin"},
      {"memory-inspect", "m.bin"},
      {"package-extract-tile", "app.ipupkg", "5", "-o", "t.bin"},
      {"package-import-ipuimg", "a.ipuimg", "a.manifest", "-o", "app.ipupkg"},
      {"package-elf-directory", "elf", "-o", "app.ipupkg"},
      {"device-probe"},
      {"device-context", "17", "0"},
      {"device-read-memory", "1:0:1=a"},
      {"load", "p", "b", "c"},
      {"run-diagnostic", "p", "b", "c", "diag"},
      {"run-output", "p", "b", "c", "-o", "out"},
      {"host-run", "p", "b", "c", "graph"},
  };
  return lines;
}

TEST(CommandLine, QuietOnEverySubcommand) {
  // The count check ties this list to the table, so a subcommand added to kCommandNames without a
  // line here fails.
  ASSERT_EQ(minimal_lines().size(), std::size(kCommandNames));
  for (const auto& line : minimal_lines()) {
    // Each extra is tried right after the subcommand name and, on the second pass, at the end. "-q
    // -q" shows the flag may repeat, unlike --tiles.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-q"}, {"--quiet"}, {"-q", "-q"}}) {
      std::vector<std::string> words = line;
      // Before the arguments and after them.
      words.insert(words.begin() + 1, extra.begin(), extra.end());
      for (int at_end = 0; at_end < 2; ++at_end) {
        // The second pass rebuilds from the original line, because words still holds the first
        // pass's extra.
        if (at_end) {
          words = line;
          words.insert(words.end(), extra.begin(), extra.end());
        }
        words.insert(words.begin(), "strovan-cli");
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        bool quiet = false;
        // quiet is an out-parameter that reports whether -q or --quiet appeared.
        auto r = parse_command_line(static_cast<int>(argv.size()), argv.data(), &quiet);
        ASSERT_TRUE(std::holds_alternative<Command>(r)) << line[0] << ": " << std::get<ParseExit>(r).err;
        EXPECT_EQ(quiet, !extra.empty()) << line[0];
        // Drops the program name inserted above.
        words.erase(words.begin());
      }
    }
  }
  // After "--" a -q is one of the compiler's flags.
  bool quiet = true;
  const char* argv[] = {"strovan-cli", "kernel-compile", "k.cpp", "out", "--sdk", "/s", "--", "-q"};
  auto r = parse_command_line(8, argv, &quiet);
  EXPECT_FALSE(quiet);
  EXPECT_EQ(std::get<KernelCompileArgs>(std::get<Command>(r)).flags, std::vector<std::string>{"-q"});
  // An option's value is never taken for -q, nor -q for a value.
  EXPECT_NE(parse_err({"encoder-plan", "-o", "-q"}).find("a value is required for '--output <OUTPUT>'"),
            std::string::npos);
}

// A tip follows a misspelled subcommand, long option or enumerated value, and "profile" lists
// every name it begins. Unrelated words and the unknown short option -O get no tip line.
TEST(CommandLine, SuggestsSimilarNames) {
  struct Case {
    std::vector<std::string> words;
    std::string tip;  // empty: no tip line at all
  };
  const Case cases[] = {
      {{"exchange"}, "a similar subcommand exists: 'exchange-plan'"},
      {{"hostrun", "p"}, "a similar subcommand exists: 'host-run'"},
      {{"laod"}, "a similar subcommand exists: 'load'"},
      {{"profile"}, "some similar subcommands exist: 'profile-inspect', 'profile-render', 'profile-query'"},
      {{"help", "device-proble"}, "a similar subcommand exists: 'device-probe'"},
      {{"hlep"}, "a similar subcommand exists: 'help'"},
      {{"profile-query", "p", "--grup-by", "kind"}, "a similar argument exists: '--group-by'"},
      {{"profile-query", "p", "--sort-by=name", "--jsno"}, "a similar argument exists: '--json'"},
      {{"encoder-plan", "-o", "x", "--tile", "3"}, "a similar argument exists: '--tiles'"},
      {{"host-run", "p", "b", "c", "g", "--devcie=sim:x"}, "a similar argument exists: '--device'"},
      {{"exchange-plan", "0", "1", "2", "--quite"}, "a similar argument exists: '--quiet'"},
      {{"--verison"}, "a similar argument exists: '--version'"},
      {{"profile-query", "p", "--group-by", "kernal"}, "a similar value exists: 'kernel'"},
      {{"profile-query", "p", "--sort-by=phase"}, "a similar value exists: 'phase-cycles'"},
      {{"zzz"}, ""},
      {{"exchange-plan", "0", "1", "2", "--zzz"}, ""},
      {{"kernel-compile", "k.cpp", "out", "--sdk", "/s", "-O2"}, ""},
  };
  for (const auto& c : cases) {
    std::string err = parse_err(c.words);
    if (c.tip.empty()) {
      EXPECT_EQ(err.find("tip:"), std::string::npos) << err;
    } else {
      // The tip sits on its own line between blank lines, just before the usage line.
      EXPECT_NE(err.find("\n\n  tip: " + c.tip + "\n\nUsage: "), std::string::npos) << err;
    }
  }
}

// Returns the help text of a line that must exit 0 with nothing on standard error. Anything else
// records a failure and returns an empty string.
std::string help_of(std::vector<std::string> words) {
  auto r = parse(std::move(words));
  auto* e = std::get_if<ParseExit>(&r);
  if (e == nullptr || e->status != 0 || !e->err.empty()) {
    ADD_FAILURE() << "no help";
    return {};
  }
  return e->out;
}

TEST(Help, ShortAndLongForms) {
  // The short form keeps the fixed texts and nothing more.
  EXPECT_EQ(help_of({"exchange-plan", "-h"}),
            "Usage: strovan-cli exchange-plan [OPTIONS] <SENDER> <RECEIVER> <COUNT>\n"
            "\n"
            "Arguments:\n"
            "  <SENDER>\n"
            "  <RECEIVER>\n"
            "  <COUNT>\n"
            "\n"
            "Options:\n"
            "  -o, --output <OUTPUT>\n"
            "  -h, --help             Print help\n");
  // The long form: each argument's description below its name.
  EXPECT_EQ(help_of({"exchange-plan", "--help"}),
            "Build the exchange programs that send COUNT words from one tile to another\n"
            "\n"
            "Usage: strovan-cli exchange-plan [OPTIONS] <SENDER> <RECEIVER> <COUNT>\n"
            "\n"
            "Arguments:\n"
            "  <SENDER>\n"
            "          Sending tile, a logical tile number (0-1471)\n"
            "\n"
            "  <RECEIVER>\n"
            "          Receiving tile, a logical tile number (0-1471)\n"
            "\n"
            "  <COUNT>\n"
            "          Number of 32-bit words to send (1-4148)\n"
            "\n"
            "Options:\n"
            "  -o, --output <OUTPUT>\n"
            "          Write the programs to this file and print a summary line instead\n"
            "\n"
            "  -q, --quiet\n"
            "          Print no log lines, only results (the same as STROVAN_LOG=off)\n"
            "\n"
            "  -h, --help\n"
            "          Print help (see a summary with '-h')\n"
            "\n"
            "Example:\n"
            "  strovan-cli exchange-plan 0 1 16\n");
  // A fixed help text stays whole on its line; the description follows, and
  // long texts wrap at 100 columns.
  const std::string host = help_of({"help", "host-run"});
  EXPECT_NE(host.find("  --read-memory <READ_MEMORY>\n"
                      "          Read quiescent tile SRAM after the generated graph completes\n"
                      "          As PHYSICAL_TILE:ADDRESS:WORDS=PATH; repeatable\n"),
            std::string::npos)
      << host;
  EXPECT_NE(help_of({"profile-query", "--help"})
                .find("  --group-by <GROUP_BY>\n"
                      "          Dimension used to aggregate matching samples [default: kernel] [possible values: kind,\n"
                      "          kernel, operation, phase, tile, metadata]\n"),
            std::string::npos);
  // "help host-run" and "host-run --help" give the same long form.
  EXPECT_EQ(help_of({"host-run", "--help"}), host);

  // For every subcommand, the brief form has no example and no -q. The long form repeats the brief
  // usage line, lists -q and ends with an example.
  for (const auto& line : minimal_lines()) {
    const std::string& name = line[0];
    const std::string brief = help_of({name, "-h"});
    const std::string full = help_of({name, "--help"});
    EXPECT_EQ(brief.find("Example:"), std::string::npos) << name;
    EXPECT_EQ(brief.find("--quiet"), std::string::npos) << name;
    EXPECT_TRUE(brief.starts_with("Usage: strovan-cli " + name + " ")) << name;
    EXPECT_NE(full.find(brief.substr(0, brief.find('\n') + 1)), std::string::npos) << name;
    EXPECT_NE(full.find("  -q, --quiet"), std::string::npos) << name;
    // The example is a command line the parser accepts.
    const std::string head = "\nExample:\n  strovan-cli ";
    auto at = full.find(head);
    ASSERT_NE(at, std::string::npos) << name;
    // The example runs to the end of the long form, so checking its final newline also shows that
    // the whole text ends in one.
    std::string example = full.substr(at + head.size());
    ASSERT_TRUE(example.ends_with("\n")) << name;
    example.pop_back();
    // A shell redirection is not part of the command line.
    example = example.substr(0, example.find(" > "));
    std::vector<std::string> words;
    // Splits at every single space, so each word of the example is taken as it stands.
    for (std::size_t start = 0; start <= example.size();) {
      auto space = example.find(' ', start);
      words.push_back(example.substr(start, space == std::string::npos ? std::string::npos : space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
    EXPECT_EQ(words[0], name);
    auto parsed = parse(words);
    EXPECT_TRUE(std::holds_alternative<Command>(parsed)) << example;
    // Every argument is described in the long form, within 100 columns.
    for (std::size_t pos = 0; pos < full.size();) {
      auto end = full.find('\n', pos);
      std::string row = full.substr(pos, end - pos);
      // Only the example row may exceed 100 columns.
      if (!row.starts_with("  strovan-cli ")) {
        EXPECT_LE(row.size(), 100u) << name << ": " << row;
      }
      // A row that names an argument or option must be followed by its description, indented ten
      // spaces.
      if (row.starts_with("  <") || row.starts_with("  -") || row.starts_with("  [")) {
        EXPECT_TRUE(full.substr(end + 1).starts_with("          ")) << name << ": " << row;
      }
      // The text ends in a newline, so each row's end is a newline that was found, and pos reaches
      // the size exactly.
      pos = end + 1;
    }
  }
}

// "help" alone prints the long form. The brief form lists only command names, the long form aligns
// each name with its description, and both carry the same Environment section.
TEST(Help, ProgramHelp) {
  const std::string brief = help_of({"-h"});
  const std::string full = help_of({"--help"});
  EXPECT_EQ(help_of({"help"}), full);
  EXPECT_NE(brief.find("\nCommands:\n  kernel-compile\n  object-inspect\n"), std::string::npos) << brief;
  EXPECT_NE(full.find("\nCommands:\n  kernel-compile         Compile a tile kernel"), std::string::npos) << full;
  EXPECT_NE(full.find("\n  help                   Print this message or the help of the given subcommand(s)\n"),
            std::string::npos)
      << full;
  // The environment section is aligned like the other sections.
  const std::string environment =
      "\nEnvironment:\n"
      "  STROVAN_LOG     Log level filter, e.g. \"debug\" or \"info,ipu_driver=debug\" [default: info]\n"
      "  IPU_LOG_FORMAT  \"json\" for JSON log lines; text lines otherwise\n"
      "  NO_COLOR        Non-empty to turn off colours in text log lines\n";
  EXPECT_NE(brief.find(environment), std::string::npos) << brief;
  EXPECT_NE(full.find(environment), std::string::npos) << full;
  // The help subcommand describes itself with its repeatable COMMAND argument only.
  EXPECT_EQ(help_of({"help", "help"}),
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: strovan-cli help [COMMAND]...\n\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

// The manual page and the bash, zsh and fish scripts come from command_table(), so each command
// and each option's long name must appear in every one of them. A shell such as tcsh gives an
// empty script.
TEST(Help, ManualAndCompletionsFollowTheTable) {
  const std::string man = manual_page();
  EXPECT_TRUE(man.starts_with(".TH STROVAN\\-CLI 1 ")) << man.substr(0, 80);
  const std::string bash = completion_script("bash");
  const std::string zsh = completion_script("zsh");
  const std::string fish = completion_script("fish");
  for (const auto& command : command_table()) {
    // The manual writes each '-' of a name as "\-", and the expected heading is built the same
    // way.
    std::string section = "\n.SS ";
    for (char c : command.name) section += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(section + "\n"), std::string::npos) << command.name;
    EXPECT_NE(bash.find("    " + command.name + ") opts='"), std::string::npos) << command.name;
    EXPECT_NE(zsh.find("    '" + command.name + ":"), std::string::npos) << command.name;
    EXPECT_NE(fish.find("-a " + command.name + " -d '"), std::string::npos) << command.name;
    for (const auto& arg : command.args) {
      // Positionals have no long name, so only options are looked up.
      if (arg.kind == Kind::Positional) continue;
      std::string option = "\\-\\-";
      for (char c : arg.long_name()) option += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(man.find(option), std::string::npos) << command.name << " " << arg.id;
    }
  }
  EXPECT_EQ(completion_script("tcsh"), "");
  // No roff request hides in a description: every line that starts with a
  // dot is one the generator wrote.
  for (std::size_t pos = 0; pos < man.size();) {
    auto end = man.find('\n', pos);
    std::string line = man.substr(pos, end - pos);
    // Any line starting with '.' is read as a roff request, so only the listed requests may open a
    // line.
    if (line.starts_with(".")) {
      static const char* requests[] = {".TH", ".SH", ".SS", ".TP", ".B ", ".I ", ".PP", ".RS", ".RE", ".EX", ".EE", ".br"};
      EXPECT_TRUE(std::any_of(std::begin(requests), std::end(requests), [&](const char* r) { return line.starts_with(r); }))
          << line;
    }
    pos = end + 1;
  }
}

}  // namespace
