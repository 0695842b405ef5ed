// Command table and a small parser with the conventions of common
// command-line tools: subcommands, long options with "=" or a separate
// value, "-o" short options, positionals, "--", environment fallbacks,
// enumerations and value parsers with usage errors.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "command_table.hpp"
#include "commands.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"

namespace ipu::app {

namespace {

// Builds a positional argument that is required unless a caller clears it afterwards. A repeatable
// one keeps taking positional words, because parse_subcommand only advances past a positional that
// is not repeatable.
ArgDef positional(std::string id, Type type, bool repeatable = false) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Positional;
  a.type = type;
  a.required = true;
  a.repeatable = repeatable;
  return a;
}

// Builds an option that takes a value. It leaves required, default, short name and help as ArgDef
// has them, so table entries wrap it with required, with_default, short_o, helped or explained.
// Each wrapper takes the definition by value and returns the changed copy, so they nest in any
// order.
ArgDef option(std::string id, Type type) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Option;
  a.type = type;
  return a;
}

// A flag has no type and takes no value. parse_subcommand stores the text "true" for it once, and
// rejects an attached value or a second use.
ArgDef flag(std::string id) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Flag;
  return a;
}

// The default is pushed into the values unchanged when neither a word nor the environment gives
// one, without passing check_value. So the text must be one that the Reader accessor used for this
// id in build_command accepts.
ArgDef with_default(ArgDef a, std::string value) {
  a.default_value = std::move(value);
  return a;
}
// A required option without an environment fallback is written into the usage line. Any required
// argument that still has no value after the environment and default pass is reported as missing.
ArgDef required(ArgDef a) {
  a.required = true;
  return a;
}
// Lets an option occur several times. add_value then keeps every value in command-line order
// instead of reporting a repeated use.
ArgDef repeated(ArgDef a) {
  a.repeatable = true;
  return a;
}
// Gives the option the short spelling -o. The parser looks up any short_name, but this table only
// assigns 'o'.
ArgDef short_o(ArgDef a) {
  a.short_name = 'o';
  return a;
}
// The help text is shown in both help forms. The short form puts it in two columns with the
// annotations.
ArgDef helped(ArgDef a, std::string help) {
  a.help = std::move(help);
  return a;
}
// The about text appears only in the long help, where long_description adds it on a line after the
// help text.
ArgDef explained(ArgDef a, std::string about) {
  a.about = std::move(about);
  return a;
}
// Every device subcommand shares this option. Because it has a default, build_command's
// r.one("device") always finds a value.
ArgDef device_option() {
  return explained(with_default(option("device", Type::Text), "/dev/ipu0"),
                   "Device node of the card, or sim:DIR for the simulated chip whose state lives in folder DIR");
}
// An enumeration is checked in add_value against the words in possible and not by check_value.
// Reader::enumerated later casts a word's index in this list to the enum, so build_command must
// pass the same words in the same order.
ArgDef enumeration(std::string id, std::vector<std::string> words) {
  ArgDef a = option(std::move(id), Type::Enum);
  a.possible = std::move(words);
  return a;
}
// The three inputs of every device run.
ArgDef package_arg() { return explained(positional("package", Type::Path), "Application package file"); }
// A required Path positional. An empty word for it is rejected as a missing value.
ArgDef bootloader_arg() {
  return explained(positional("bootloader", Type::Path), "Secondary bootloader, an ELF executable for the tiles");
}
ArgDef configuration_arg() {
  return explained(positional("configuration", Type::Path), "Captured device configuration image (IPUCFG1)");
}
// Repeatable u16 option. Each occurrence is range-checked as u16, and build_command reads all of
// them with integers<std::uint16_t>.
ArgDef break_on_sync_option() {
  return explained(repeated(option("break_on_sync_tile", Type::U16)),
                   "Physical tile (u16) to stop at its synchronisations, for debugging; repeat for more tiles");
}
// Optional text with no default. build_command reads it with opt_text, so when it is absent the
// field stays empty.
ArgDef entry_option() {
  return explained(option("entry", Type::Text), "Entry point by name; the package's first entry point when absent");
}

}  // namespace

// Table of every subcommand. Its order sets the order of the command list in the top help, the
// search order of find_command and the order of subcommand suggestions. The ids used here are the
// keys that build_command reads back.
const std::vector<CommandDef>& command_table() {
  // The function-local static is built once, on the first call. Pointers into it, such as those
  // find_command returns, stay valid for the rest of the program.
  static const std::vector<CommandDef> table = [] {
    std::vector<CommandDef> t;
    {
      // Required, but it has an environment fallback. usage_line therefore leaves it out of the
      // usage line, and it is reported missing only when neither the option nor the variable
      // supplies it.
      ArgDef sdk = explained(required(option("sdk", Type::Path)), "Poplar SDK folder, the one whose bin/ holds popc");
      // If the variable is set, its value goes through add_value like a command-line word. Because
      // the type is Path, an empty value leads to the "a value is required" usage error.
      sdk.env = "POPLAR_SDK_ENABLED";
      // The trailing positional. Before "--", a word that reaches it is an unexpected argument.
      // After "--", every word goes to it, including words that start with '-'.
      ArgDef flags = explained(positional("flags", Type::Text, true), "Compiler flags, every word after \"--\"");
      // Compiler flags may be omitted, so positional's default of required is cleared.
      flags.required = false;
      // last makes usage_line show it as "[-- <...>...]" and command_help label it as "[name]...".
      flags.last = true;
      t.push_back({"kernel-compile",
                   {explained(positional("source", Type::Path), "Kernel source file"),
                    explained(positional("output_directory", Type::Path),
                              "Folder that receives the compiled kernel"),
                    explained(option("name", Type::Text), "Kernel name; the source file name without extension when absent"),
                    sdk, flags},
                   "Compile a tile kernel with the SDK's popc, through the kernel cache",
                   "kernel-compile vector_add.cpp kernels --sdk /opt/poplar-sdk -- -O2"});
    }
    // The single positional has no default, so a run without it ends with the "required arguments
    // were not provided" error.
    t.push_back({"object-inspect",
                 {explained(positional("object", Type::Path), "Tile ELF object (ELF32, machine Colossus)")},
                 "Print the sections, symbols and relocations of a tile ELF object as JSON",
                 "object-inspect vector_add.o > vector_add.json"});
    // objects is repeatable and is the only positional here, so every non-option word becomes an
    // object. --base defaults to a hexadecimal text read back with r.number.
    t.push_back({"object-link",
                 {explained(positional("objects", Type::Path, true), "Tile ELF objects to link, one or more"),
                  explained(short_o(required(option("output", Type::Path))), "Raw tile memory image to write"),
                  explained(with_default(option("base", Type::Number), "0x4c000"),
                            "Tile byte address where the image starts (0x hexadecimal or decimal)"),
                  explained(required(option("entry", Type::Text)), "Symbol where execution starts"),
                  explained(repeated(option("symbol", Type::Symbol)),
                            "Define a symbol as NAME=VALUE (VALUE 0x hexadecimal or decimal); repeatable")},
                 "Link tile ELF objects into one raw tile memory image",
                 "object-link main.o vector_add.o -o tile.bin --entry main --symbol stack_top=0x70000"});
    // The parser only checks that sender and receiver fit in u16 and that count fits in u32. The
    // narrower ranges in the help texts are not checked here.
    t.push_back({"exchange-plan",
                 {explained(positional("sender", Type::U16), "Sending tile, a logical tile number (0-1471)"),
                  explained(positional("receiver", Type::U16), "Receiving tile, a logical tile number (0-1471)"),
                  explained(positional("count", Type::U32), "Number of 32-bit words to send (1-4148)"),
                  explained(short_o(option("output", Type::Path)),
                            "Write the programs to this file and print a summary line instead")},
                 "Build the exchange programs that send COUNT words from one tile to another",
                 "exchange-plan 0 1 16"});
    // Required -o and a u16 tile count that defaults to 64.
    t.push_back({"encoder-plan",
                 {explained(short_o(required(option("output", Type::Path))), "JSON schedule document to write"),
                  explained(with_default(option("tiles", Type::U16), "64"), "Number of tiles to compile for")},
                 "Compile the transformer encoder and write its schedule and exchange programs as JSON",
                 "encoder-plan -o plan.json --tiles 128"});
    // No arguments of its own. The only words parse_subcommand accepts are -q, --quiet, -h, --help
    // and "--".
    t.push_back({"encoder-reference",
                 {},
                 "Compute the encoder's reference output on the host and print its checksum",
                 "encoder-reference"});
    // --address uses Type::Number, so check_value parses it with parse_u32 and build_command reads
    // it with r.number only when it is present. --words always has a value through its default.
    t.push_back({"package-inspect",
                 {explained(positional("package", Type::Path), "Application package file"),
                  explained(flag("bindings"), "Also print every input, output and weight binding with its slices"),
                  explained(option("tile", Type::U32), "Also print the segments of this physical tile"),
                  explained(option("address", Type::Number),
                            "Tile byte address of the words to print with --tile (0x hexadecimal or decimal)"),
                  explained(with_default(option("words", Type::Count), "16"),
                            "Number of 32-bit words to print from --address")},
                 "Print what an application package holds: summary, bindings, a tile's segments and words",
                 "package-inspect app.ipupkg --tile 5 --address 0x4c000 --words 8"});
    // Single required positional. Path values skip the UTF-8 check in add_value.
    t.push_back({"profile-inspect",
                 {explained(positional("profile", Type::Path), "Cycle profile file (Cap'n Proto)")},
                 "Print the phases and cycles of each operation in a cycle profile",
                 "profile-inspect run.profile"});
    // --format defaults to html. Its word order html, trace-event is repeated in build_command for
    // RenderFormat.
    t.push_back({"profile-render",
                 {explained(positional("profile", Type::Path), "Cycle profile file (Cap'n Proto)"),
                  explained(short_o(required(option("output", Type::Path))), "HTML report (or trace file) to write"),
                  explained(with_default(enumeration("format", {"html", "trace-event"}), "html"),
                            "html: the interactive report; trace-event: Trace Event Format JSON for other trace viewers"),
                  explained(option("baseline", Type::Path),
                            "Add a comparison with this profile: flame graph coloured by difference, operations "
                            "by difference, both timelines on one time axis (html only)")},
                 "Render a cycle profile as a self-contained HTML report with a flame graph and timeline",
                 "profile-render run.profile -o report.html"});
    // The only entry whose arguments use helped, so the short help shows their texts. --kind has
    // no default, so build_command sets a.kind only when the option was given. --at carries both a
    // help and an about text.
    t.push_back(
        {"profile-query",
         {helped(positional("profile", Type::Path), "Cap'n Proto cycle profile to query"),
          helped(with_default(enumeration("group_by", {"kind", "kernel", "operation", "phase", "tile", "metadata"}),
                              "kernel"),
                 "Dimension used to aggregate matching samples"),
          helped(with_default(enumeration("sort_by",
                                          {"phase-cycles", "work-cycles", "maximum-cycles", "samples", "name"}),
                              "phase-cycles"),
                 "Ordering for aggregate rows"),
          helped(enumeration("kind", {"compute", "exchange", "synchronization", "idle"}),
                 "Select only compute or exchange samples"),
          helped(option("kernel", Type::Text), "Select an exact kernel symbol"),
          helped(option("operation_contains", Type::Text), "Select operation labels containing this case-sensitive text"),
          helped(repeated(option("tile", Type::U32)), "Select a physical tile; repeat for multiple tiles"),
          helped(repeated(option("phase", Type::U32)), "Select a scheduled phase; repeat for multiple phases"),
          helped(repeated(option("metadata", Type::Metadata)),
                 "Require metadata NAME or NAME=VALUE; repeat to combine filters"),
          helped(option("metadata_key", Type::Text), "Metadata field used by --group-by metadata"),
          explained(helped(option("at", Type::U64), "Select samples active at this per-tile normalized cycle offset"),
                    "Cycles from the start of each tile's profile (u64)"),
          helped(with_default(option("limit", Type::Count), "20"), "Maximum aggregate rows; zero means unlimited"),
          helped(with_default(option("samples", Type::Count), "0"),
                 "Include this many longest matching samples with full metadata"),
          helped(flag("json"), "Emit a stable machine-readable JSON result"),
          helped(option("baseline", Type::Path), "Compare every group with the same query over this profile"),
          helped(option("fail_if_slower", Type::U32),
                 "With --baseline: fail when a group's phase cycles grew by more than this percentage"),
          helped(with_default(option("min_cycles", Type::U64), "1000"),
                 "Growth in cycles below which --fail-if-slower ignores a group")},
         "Aggregate the samples of a cycle profile by kernel, operation, phase, tile, kind or metadata",
         "profile-query run.profile --group-by operation --kind compute --limit 5 --json"});
    // Repeatable u16 tile filter. With no --tile, build_command passes an empty list.
    t.push_back({"memory-inspect",
                 {explained(positional("profile", Type::Path), "Memory profile file (Cap'n Proto)"),
                  explained(repeated(option("tile", Type::U16)),
                            "Print only this tile, by logical or physical number; repeat for more tiles")},
                 "Print the memory regions each tile uses, from a memory profile",
                 "memory-inspect memory.profile --tile 5"});
    // The physical tile is checked only as u32.
    t.push_back({"package-extract-tile",
                 {explained(positional("package", Type::Path), "Application package file"),
                  explained(positional("physical_tile", Type::U32), "Physical tile number (0-1471 on a C600)"),
                  explained(short_o(required(option("output", Type::Path))), "Raw tile memory image to write")},
                 "Write the contiguous memory image of one tile of a package to a file",
                 "package-extract-tile app.ipupkg 5 -o tile5.bin"});
    // Two required Path positionals and a required -o output.
    t.push_back({"package-import-ipuimg",
                 {explained(positional("image", Type::Path), "Legacy IPUIMG image"),
                  explained(positional("manifest", Type::Path), "Host manifest text of the image"),
                  explained(short_o(required(option("output", Type::Path))), "Application package file to write")},
                 "Turn a legacy IPUIMG image and its host manifest into an application package",
                 "package-import-ipuimg app.ipuimg app.manifest -o app.ipupkg"});
    // --external-syncs defaults to "1", so build_command's integer read always has a value.
    t.push_back({"package-elf-directory",
                 {explained(positional("directory", Type::Path), "Folder of per-tile ELF executables t_TILE.elf"),
                  explained(short_o(required(option("output", Type::Path))), "Application package file to write"),
                  explained(with_default(option("external_syncs", Type::U32), "1"),
                            "External synchronisations of the package's entry point")},
                 "Assemble a folder of per-tile ELF executables into an application package",
                 "package-elf-directory elf -o app.ipupkg --external-syncs 2"});
    // Only the shared device option. The usage line is "[OPTIONS]" alone because that option has a
    // default.
    t.push_back({"device-probe",
                 {device_option()},
                 "Open a device without initialising it and print its status registers",
                 "device-probe --device sim:chip"});
    // Two positionals, checked as u16 and u32. Context limits in the help are not checked by the
    // parser.
    t.push_back({"device-context",
                 {explained(positional("tile", Type::U16), "Physical tile number"),
                  explained(positional("context", Type::U32), "Tile context: 0 the supervisor, 1-6 a worker"),
                  device_option()},
                 "Print the state, program counter and registers of one tile context",
                 "device-context 17 0 --device sim:chip"});
    // A repeatable MemoryRead positional. Each word must pass parse_memory_read, and Reader::reads
    // parses it again in build_command.
    t.push_back({"device-read-memory",
                 {explained(positional("reads", Type::MemoryRead, true),
                            "One read, PHYSICAL_TILE:ADDRESS:WORDS=PATH: WORDS 32-bit words from tile byte ADDRESS "
                            "(0x hexadecimal or decimal) of that tile, written to file PATH; one or more"),
                  device_option()},
                 "Read tile memory through the tile debug interface into files",
                 "device-read-memory 17:0x4c000:4=tile17.bin --device sim:chip"});
    // Shares the three device-run positionals with run-diagnostic, run-output and host-run.
    t.push_back({"load",
                 {package_arg(), bootloader_arg(), configuration_arg(),
                  explained(with_default(option("final_mark", Type::U32), "0"),
                            "Synchronisation mark to release the application up to; 0 means one mark per batch"),
                  entry_option(), break_on_sync_option(), device_option()},
                 "Load an application package onto a device and leave it running",
                 "load app.ipupkg bootloader.elf config.bin --device sim:chip"});
    // binding is a fourth required positional after the three shared ones. --slice values are read
    // with parse_count.
    t.push_back({"run-diagnostic",
                 {package_arg(), bootloader_arg(), configuration_arg(),
                  explained(positional("binding", Type::Text), "Output binding that holds the diagnostic words"),
                  explained(repeated(option("slice", Type::Count)),
                            "Index of a binding slice to print; repeatable; every slice when absent"),
                  break_on_sync_option(), device_option()},
                 "Load and run an application, then print the diagnostic word of each binding slice",
                 "run-diagnostic app.ipupkg bootloader.elf config.bin diagnostics --device sim:chip"});
    // Every window option has a default, so only -o and the positionals appear in the usage line.
    t.push_back({"run-output",
                 {package_arg(), bootloader_arg(), configuration_arg(),
                  explained(short_o(required(option("output", Type::Path))), "File that receives the output window"),
                  explained(with_default(option("page_size", Type::Count), "4096"), "Size in bytes of the output page"),
                  explained(with_default(option("page_offset", Type::Number), "0x40"),
                            "Byte offset of the window in the page (0x hexadecimal or decimal)"),
                  explained(with_default(option("size", Type::Count), "4"), "Size in bytes of the window"),
                  entry_option(), device_option()},
                 "Load and run an application, then copy a window of its output page to a file (experimental)",
                 "run-output app.ipupkg bootloader.elf config.bin -o out.bin --size 16 --device sim:chip"});
    // Last entry. build_command has no name check for it: any name not matched earlier falls
    // through to HostRunArgs, so a new subcommand needs its own branch there. Here --output is a
    // repeatable NamedPath with no -o. calls is a repeatable positional placed after the others
    // and is still required.
    t.push_back({"host-run",
                 {package_arg(), bootloader_arg(), configuration_arg(), device_option(),
                  explained(repeated(option("input", Type::NamedPath)),
                            "Input of host call NAME, read from file PATH (NAME=PATH); repeatable"),
                  explained(repeated(option("output", Type::NamedPath)),
                            "Output of host call NAME, written to file PATH (NAME=PATH); repeatable"),
                  explained(helped(repeated(option("read_memory", Type::MemoryRead)),
                                   "Read quiescent tile SRAM after the generated graph completes"),
                            "As PHYSICAL_TILE:ADDRESS:WORDS=PATH; repeatable"),
                  explained(positional("calls", Type::Text, true),
                            "Host calls to make, in order; the single name graph runs the generated host graph")},
                 "Load an application and serve its host calls with input and output files",
                 "host-run app.ipupkg bootloader.elf config.bin graph --input graph=in.bin --output graph=out.bin "
                 "--device sim:chip"});
    return t;
  }();
  return table;
}

// The label used in usage lines, help rows and error messages. Positionals appear as <value>, with
// "..." when repeatable. Flags appear as their long name only. Options appear as the long name
// followed by <value>.
std::string ArgDef::display() const {
  if (kind == Kind::Positional) return repeatable ? fmt::format("<{}>...", value_name()) : fmt::format("<{}>", value_name());
  if (kind == Kind::Flag) return "--" + long_name();
  return fmt::format("--{} <{}>", long_name(), value_name());
}

namespace {

// ---------------------------------------------------------------- values

// Checks one value against its type; returns the parser's message on failure.
std::optional<std::string> check_value(const ArgDef& arg, const std::string& value) {
  // Turns a parser result into nothing on success, or into its error text.
  auto err = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error();
  };
  // Path, Text and Enum pass here. Enum membership is checked by add_value before this function
  // would be reached.
  switch (arg.type) {
    case Type::Path:
    case Type::Text:
    case Type::Enum:
      return std::nullopt;
    // U16 and U32 use parse_ranged with the type's maximum. Number uses parse_u32 instead, which
    // is the parser the help texts describe as taking 0x hexadecimal or decimal.
    case Type::U16: return err(parse_ranged(value, 65535));
    case Type::U32: return err(parse_ranged(value, 4294967295ULL));
    case Type::U64: return err(parse_u64(value));
    case Type::Count: return err(parse_count(value));
    case Type::Number: return err(parse_u32(value));
    case Type::Symbol: return err(parse_symbol(value));
    case Type::NamedPath: return err(parse_named_path(value));
    case Type::MemoryRead: return err(parse_memory_read(value));
    case Type::Metadata: return err(parse_metadata_filter(value));
  }
  // Reached only for a Type value outside the listed cases. Such a value is accepted without a
  // check.
  return std::nullopt;
}

// ---------------------------------------------------------------- texts

std::string usage_line(const CommandDef& cmd) {
  // Lists required options without an environment fallback first, then the positionals in
  // declaration order. For example, object-link gets " [OPTIONS] --output <..> --entry <..>
  // <..>..." after the program and subcommand names.
  std::string out = fmt::format("Usage: {} {}", kProgram, cmd.name);
  out += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.kind == Kind::Option && a.required && !a.env) out += " " + a.display();
  }
  for (const auto& a : cmd.args) {
    if (a.kind != Kind::Positional) continue;
    // The trailing positional is optional and is reached only after "--", so it is shown in
    // brackets behind "--".
    if (a.last) {
      out += fmt::format(" [-- <{}>...]", a.value_name());
    } else {
      out += " " + a.display();
    }
  }
  return out;
}

std::string top_usage() { return fmt::format("Usage: {} <COMMAND>", kProgram); }

// Each annotation starts with a space, so callers strip the first character when no help text
// comes before it. Possible values are joined with ", ", for example "[possible values: html,
// trace-event]".
std::string annotations(const ArgDef& a) {
  std::string s;
  // Shows only the variable's name followed by "=", not its current value.
  if (a.env) s += fmt::format(" [env: {}=]", *a.env);
  if (a.default_value) s += fmt::format(" [default: {}]", *a.default_value);
  if (!a.possible.empty()) {
    std::string list;
    for (const auto& p : a.possible) list += (list.empty() ? "" : ", ") + p;
    s += fmt::format(" [possible values: {}]", list);
  }
  return s;
}

// Rows of two columns; a text of several lines continues under its first.
using Rows = std::vector<std::pair<std::string, std::string>>;

// A row with empty text prints its label alone. Otherwise each line of the text gets a row, with
// the label, padded to width, on the first row only. A text ending in a newline gives one more row
// with an empty line.
std::string render_rows(const Rows& rows, std::size_t width) {
  std::string out;
  for (const auto& [label, text] : rows) {
    if (text.empty()) {
      out += fmt::format("  {}\n", label);
      continue;
    }
    std::size_t start = 0;
    bool first = true;
    // The bound includes start == size so that text after the last newline, even empty text, still
    // produces a row.
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      out += fmt::format("  {:<{}}  {}\n", first ? label : "", width, line);
      first = false;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return out;
}

// The long layout: each label on its own line, its text below it indented
// by ten columns and wrapped at 100, a blank line between entries.
std::string render_long_rows(const Rows& rows) {
  // Greedy wrap by words. A word joins the current line unless the indent, the line, a space and
  // the word together pass 100 columns. For example, a 6-letter word after an 85-character line
  // gives 10+85+1+6=102, so the line is written first. A word longer than the width is put on a
  // line of its own, unbroken.
  constexpr std::size_t kIndent = 10, kWidth = 100;
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& [label, text] = rows[r];
    out += fmt::format("  {}\n", label);
    std::size_t start = 0;
    // Empty text prints the label alone. Each newline-separated paragraph is wrapped on its own.
    while (start < text.size()) {
      auto end = text.find('\n', start);
      std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string line;
      std::size_t at = 0;
      while (at < paragraph.size()) {
        auto space = paragraph.find(' ', at);
        std::string word = paragraph.substr(at, space == std::string::npos ? std::string::npos : space - at);
        if (!line.empty() && kIndent + line.size() + 1 + word.size() > kWidth) {
          out += std::string(kIndent, ' ') + line + "\n";
          line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        if (space == std::string::npos) break;
        at = space + 1;
      }
      if (!line.empty()) out += std::string(kIndent, ' ') + line + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // A blank line separates entries, with none after the last.
    if (r + 1 < rows.size()) out += "\n";
  }
  return out;
}

// The widest label, but at least at_least, so every text in render_rows starts in one column.
std::size_t label_width(const Rows& rows, std::size_t at_least = 0) {
  std::size_t width = at_least;
  for (const auto& [l, h] : rows) width = std::max(width, l.size());
  return width;
}

// Documents the variables the logging code reads. The filter variable's name comes from
// log::kFilterVariable so that the help and the logger use the same text.
std::string environment_section() {
  const Rows rows = {
      {log::kFilterVariable, "Log level filter, e.g. \"debug\" or \"info,ipu_driver=debug\" [default: info]"},
      {"IPU_LOG_FORMAT", "\"json\" for JSON log lines; text lines otherwise"},
      {"NO_COLOR", "Non-empty to turn off colours in text log lines"},
  };
  return "\nEnvironment:\n" + render_rows(rows, label_width(rows));
}

// The program's help: the short form lists the subcommands by name, the long
// form (--help, help) adds what each one does.
std::string top_help(bool long_form) {
  // The short form goes to standard error when no arguments are given, and to standard output for
  // -h.
  std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kAbout, top_usage());
  Rows rows;
  // In the short form each subcommand has empty text, so render_rows prints only its name.
  for (const auto& c : command_table()) rows.emplace_back(c.name, long_form ? c.about : "");
  // The help row always carries its text, in both forms.
  rows.emplace_back("help", kHelpSubcommandHelp);
  out += render_rows(rows, label_width(rows));
  out += "\nOptions:\n";
  out += long_form ? "  -h, --help     Print help (see a summary with '-h')\n" : "  -h, --help     Print help\n";
  out += "  -V, --version  Print version\n";
  out += environment_section();
  if (long_form) {
    out += fmt::format(
        "\nEvery subcommand takes -q, --quiet to keep log lines out of standard output.\n"
        "'{} help <COMMAND>' explains a subcommand's arguments and shows an example.\n",
        kProgram);
  }
  return out;
}

// Output of "help help". Extra words after it are not read.
std::string help_of_help() {
  return fmt::format(
      "{}\n\nUsage: {} help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
      kHelpSubcommandHelp, kProgram);
}

}  // namespace

// Joins the help and about texts on separate lines, then adds the annotations. When both texts are
// empty, the annotations' leading space is dropped. For example, the device option gives its about
// text followed by " [default: /dev/ipu0]".
std::string long_description(const ArgDef& a) {
  std::string text = a.help;
  if (!a.about.empty()) text += (text.empty() ? "" : "\n") + a.about;
  std::string notes = annotations(a);
  if (!notes.empty()) text += text.empty() ? notes.substr(1) : notes;
  return text;
}

namespace {

// A subcommand's help. The short form (-h) carries only the fixed help texts
// and annotations in two columns; the long form (--help, help COMMAND) adds a
// description of the subcommand and of each argument below its name, the -q
// option and an example.
std::string command_help(const CommandDef& cmd, bool long_form) {
  // The subcommand's description appears only in the long form, above the usage line.
  std::string out;
  if (long_form && !cmd.about.empty()) out += cmd.about + "\n\n";
  out += usage_line(cmd) + "\n";
  Rows positionals, options;
  for (const auto& a : cmd.args) {
    std::string help;
    if (long_form) {
      help = long_description(a);
    } else {
      // Short form: only the fixed help text and annotations. When the help is empty, the
      // annotation's leading space is removed on the next line.
      help = a.help + annotations(a);
      if (!help.empty() && help.front() == ' ') help.erase(0, 1);
    }
    if (a.kind == Kind::Positional) {
      // The trailing positional is shown as "[name]..." because it is optional and takes every
      // word after "--".
      positionals.emplace_back(a.last ? fmt::format("[{}]...", a.value_name()) : a.display(), help);
    } else {
      // Options without a short name get four spaces, so their long names line up with those after
      // "-o, ".
      std::string head = a.short_name ? fmt::format("-{}, ", a.short_name) : "    ";
      options.emplace_back(head + a.display(), help);
    }
  }
  if (long_form) {
    // -q is accepted by every subcommand, but only the long help lists it.
    options.emplace_back("-q, --quiet", kQuietHelp);
    options.emplace_back("-h, --help", "Print help (see a summary with '-h')");
  } else {
    options.emplace_back("-h, --help", "Print help");
  }
  // One width for both sections keeps the text column of Arguments and Options aligned in the
  // short form. The long form ignores it.
  std::size_t width = std::max(label_width(positionals), label_width(options));
  auto render = [&](const Rows& rows) { return long_form ? render_long_rows(rows) : render_rows(rows, width); };
  if (!positionals.empty()) out += "\nArguments:\n" + render(positionals);
  out += "\nOptions:\n" + render(options);
  if (long_form && !cmd.example.empty()) out += fmt::format("\nExample:\n  {} {}\n", kProgram, cmd.example);
  return out;
}

// Every usage error exits with status 2 and writes its text to err. The layout is the message, an
// optional tip, the usage line and a pointer to --help.
ParseExit usage_error(const std::string& message, const std::string& usage, const std::string& tip = {}) {
  ParseExit exit;
  exit.status = 2;
  exit.err = fmt::format("error: {}\n\n", message);
  if (!tip.empty()) exit.err += fmt::format("  tip: {}\n\n", tip);
  exit.err += usage + "\n\n";
  exit.err += "For more information, try '--help'.\n";
  return exit;
}

// ---------------------------------------------------------------- suggestions

// Edit distance with adjacent transpositions counted as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // A full (a+1)×(b+1) table. similar refuses typed words over 64 characters, which bounds the
  // table by that length and the candidate's length.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // An adjacent swap costs one edit instead of two. For example, "laod" against "load" gives
      // 1, where plain insert, delete and replace would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The candidates close to a mistyped word: within a third of its length in
// edits (at least one), or starting with it. Kept in the given order.
std::vector<std::string> similar(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  // Empty words and words longer than 64 characters get no suggestions.
  if (typed.empty() || typed.size() > 64) return out;
  // The allowed number of edits is a third of the typed length, rounded down, and at least 1. For
  // example, "packge" (6 letters) allows 2, so "package-inspect" is not matched by distance. "pro"
  // allows 1, but it matches every profile- name as a prefix.
  const std::size_t limit = std::max<std::size_t>(1, typed.size() / 3);
  for (const auto& c : candidates) {
    // Prefix matches need at least three typed characters, so "p" or "pr" alone suggests nothing
    // by prefix.
    bool prefix = typed.size() >= 3 && c.starts_with(typed);
    if (prefix || edit_distance(typed, c) <= limit) out.push_back(c);
  }
  return out;
}

// Returns the empty text when nothing is close, and usage_error then prints no tip line. Names are
// quoted and joined with ", ", and the sentence turns plural for more than one.
std::string suggestion_tip(const std::vector<std::string>& found, const char* what) {
  if (found.empty()) return {};
  std::string list;
  for (const auto& f : found) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", f);
  if (found.size() == 1) return fmt::format("a similar {} exists: {}", what, list);
  return fmt::format("some similar {}s exist: {}", what, list);
}

std::string subcommand_tip(std::string_view typed) {
  std::vector<std::string> names;
  for (const auto& c : command_table()) names.push_back(c.name);
  // "help" is not in the table, so it is added to allow suggestions for it.
  names.push_back("help");
  return suggestion_tip(similar(typed, names), "subcommand");
}

// ---------------------------------------------------------------- parsing

// How an undefined option is named in "unexpected argument": a long option
// without its attached value, a short one by its first letter.
std::string unknown_display(const std::string& word) {
  // "--colour=red" shows as "--colour". Callers pass only words of at least two characters that
  // start with '-'.
  if (word.starts_with("--")) return word.substr(0, word.find('='));
  // "-xyz" shows as "-x", because a short option takes the rest of the word as its value.
  return word.substr(0, 2);
}

using Values = std::map<std::string, std::vector<std::string>>;

// Reads the words after the subcommand name in one pass. Options may appear anywhere among
// positionals until "--". Help requests return at once, and -q, --quiet set quiet through the
// reference. Environment variables, defaults and required checks follow. The result maps each id
// to its values in order.
std::variant<Values, ParseExit> parse_subcommand(const CommandDef& cmd, const std::vector<std::string>& words,
                                                 bool& quiet) {
  const std::string usage = usage_line(cmd);
  Values values;
  // Pointers into cmd.args. These stay valid because cmd outlives this call.
  std::vector<const ArgDef*> positionals;
  for (const auto& a : cmd.args) {
    if (a.kind == Kind::Positional) positionals.push_back(&a);
  }
  // Index of the positional that receives the next plain word.
  std::size_t next_positional = 0;
  bool after_dashes = false;

  // Stores one value after its checks, which run in this order: repeated use, UTF-8 (Path values
  // are exempt and may hold any bytes), an empty path, enum membership or the type parser. Values
  // from the environment go through the same checks.
  auto add_value = [&](const ArgDef& arg, const std::string& value) -> std::optional<ParseExit> {
    auto& list = values[arg.id];
    // Positionals are exempt. A non-repeatable positional receives one word and is then passed
    // over, so it cannot collect two.
    if (!arg.repeatable && !list.empty() && arg.kind != Kind::Positional) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg.display()), usage);
    }
    if (arg.type != Type::Path && !support::is_valid_utf8(value)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments", usage);
    }
    if (value.empty() && arg.type == Type::Path) {
      return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg.display()), usage);
    }
    // For example, --format svg on profile-render reports invalid value 'svg' with the possible
    // values listed. An empty word instead reads as a missing value.
    if (arg.type == Type::Enum) {
      if (std::find(arg.possible.begin(), arg.possible.end(), value) == arg.possible.end()) {
        std::string list;
        for (const auto& p : arg.possible) list += (list.empty() ? "" : ", ") + p;
        // An empty word reads as a missing value.
        std::string message =
            value.empty() ? fmt::format("a value is required for '{}' but none was supplied", arg.display())
                          : fmt::format("invalid value '{}' for '{}'", value, arg.display());
        return usage_error(fmt::format("{}\n  [possible values: {}]", message, list), usage,
                           suggestion_tip(similar(value, arg.possible), "value"));
      }
    } else if (auto message = check_value(arg, value)) {
      return usage_error(fmt::format("invalid value '{}' for '{}': {}", value, arg.display(), *message), usage);
    }
    list.push_back(value);
    return std::nullopt;
  };

  // Linear search over options and flags by their long name. Positionals are skipped.
  auto find_long = [&](std::string_view name) -> const ArgDef* {
    for (const auto& a : cmd.args) {
      if (a.kind != Kind::Positional && a.long_name() == name) return &a;
    }
    return nullptr;
  };
  // Whether an option-like word names an option or flag of this subcommand
  // (help included).
  auto known_option = [&](const std::string& word) {
    // Built-in --help and --quiet count as known too, so "--output --help" reports a missing
    // value, not an unknown option.
    if (word.starts_with("--")) {
      std::string name = unknown_display(word).substr(2);
      return name == "help" || name == "quiet" || find_long(name) != nullptr;
    }
    // Safe to index, because the only caller passes a word of length above 1 that starts with '-'.
    char c = word[1];
    return c == 'h' || c == 'q' || std::any_of(cmd.args.begin(), cmd.args.end(), [&](const ArgDef& a) {
             return a.kind != Kind::Positional && a.short_name == c;
           });
  };

  // "unexpected argument" for an undefined option, with the options of
  // this subcommand that look like it.
  auto unexpected_option = [&](const std::string& shown) {
    std::vector<std::string> names;
    // Only long spellings get candidates. An unknown short option gets no tip, because similar
    // sees an empty list.
    if (shown.starts_with("--")) {
      for (const auto& a : cmd.args) {
        if (a.kind != Kind::Positional) names.push_back("--" + a.long_name());
      }
      names.push_back("--quiet");
      names.push_back("--help");
    }
    return usage_error(fmt::format("unexpected argument '{}' found", shown), usage,
                       suggestion_tip(similar(shown, names), "argument"));
  };

  // Indexed loop, because an option may consume the following word through ++i.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only the first "--" switches modes. A later "--" is an ordinary positional word.
    if (!after_dashes && word == "--") {
      after_dashes = true;
      continue;
    }
    // A lone "-" has length 1 and is treated as a positional, for example a path.
    if (!after_dashes && word.size() > 1 && word[0] == '-') {
      const ArgDef* arg = nullptr;
      std::optional<std::string> inline_value;
      std::string shown;
      // Split at the first '='. "--symbol=a=0x10" gives name "symbol" and value "a=0x10".
      // "--name=" gives a present but empty value.
      if (word.starts_with("--")) {
        std::string body = word.substr(2);
        auto eq = body.find('=');
        std::string name = body.substr(0, eq);
        if (eq != std::string::npos) inline_value = body.substr(eq + 1);
        // Help returns as soon as it is seen. Words after it are not checked, and earlier words
        // would already have returned any error.
        if (name == "help") {
          ParseExit e;
          e.out = command_help(cmd, true);
          return e;
        }
        // --quiet is not in cmd.args and is never stored in the values.
        if (name == "quiet") {
          if (inline_value) {
            return usage_error(
                fmt::format("unexpected value '{}' for '--quiet' found; no more were expected", *inline_value),
                usage);
          }
          quiet = true;
          continue;
        }
        // An unknown name leaves arg null, which is reported just after the short-option branch.
        arg = find_long(name);
        shown = "--" + name;
      } else {
        // Short options: the letter after '-', and the rest of the word is a value. Letters are
        // not bundled.
        char c = word[1];
        if (c == 'h') {
          ParseExit e;
          e.out = command_help(cmd, false);
          return e;
        }
        if (c == 'q') {
          // "-qv" is a value given to -q and is rejected, not read as -q -v.
          if (word.size() > 2) {
            return usage_error(
                fmt::format("unexpected value '{}' for '-q' found; no more were expected", word.substr(2)), usage);
          }
          quiet = true;
          continue;
        }
        // Scans every argument, so if two share a letter the later one wins.
        for (const auto& a : cmd.args) {
          if (a.kind != Kind::Positional && a.short_name == c) arg = &a;
        }
        // "-oVALUE" or "-o=VALUE"; a bare "-o=" takes the next word.
        std::string attached = word.size() > 2 && word[2] == '=' ? word.substr(3) : word.substr(2);
        // "-ofile" and "-o=file" both give "file". For "-o", or for "-o=" whose attached text is
        // empty, the value comes from the next word.
        if (!attached.empty()) inline_value = attached;
        shown = std::string("-") + c;
      }
      // Covers unknown long names and short letters with no matching argument.
      if (arg == nullptr) return unexpected_option(shown);
      if (arg->kind == Kind::Flag) {
        if (inline_value) {
          return usage_error(
              fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, shown),
              usage);
        }
        // Flags skip add_value, so their repeated use is checked here.
        if (!values[arg->id].empty()) {
          return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg->display()), usage);
        }
        values[arg->id].push_back("true");
        continue;
      }
      // The value is taken from the attached text, otherwise from the next word when it does not
      // look like an option. So "--base -5" does not take "-5"; a value starting with '-' must be
      // attached, as in "--base=-5".
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-')) {
        // Consumes the next word so the loop does not read it again.
        value = words[++i];
      } else if (i + 1 < words.size() && words[i + 1] != "--" && !known_option(words[i + 1])) {
        // An undefined option where the value should be is reported as
        // itself, not as a missing value.
        return unexpected_option(unknown_display(words[i + 1]));
      } else {
        // Reached at the end of the words, before "--", or before a known option. For example,
        // "--output --entry x" reports --output as missing its value.
        std::string message = fmt::format("a value is required for '{}' but none was supplied", arg->display());
        // Enumerations list their possible values, as add_value does.
        if (!arg->possible.empty()) {
          std::string list;
          for (const auto& p : arg->possible) list += (list.empty() ? "" : ", ") + p;
          message += fmt::format("\n  [possible values: {}]", list);
        }
        return usage_error(message, usage);
      }
      // The value is stored once add_value finds no error.
      if (auto e = add_value(*arg, value)) return *e;
      continue;
    }
    // A positional value. After "--" every word belongs to the trailing
    // positional when the subcommand has one.
    if (after_dashes && !positionals.empty() && positionals.back()->last) next_positional = positionals.size() - 1;
    // Errors when every positional is filled, or when the next one is the trailing one and "--"
    // has not been seen. For example, "kernel-compile a.cpp out -O2x" reports nothing for -O2x as
    // a positional, but "kernel-compile a.cpp out extra" reports 'extra'.
    if (next_positional >= positionals.size() ||
        (positionals[next_positional]->last && !after_dashes)) {
      return usage_error(fmt::format("unexpected argument '{}' found", word), usage);
    }
    const ArgDef& arg = *positionals[next_positional];
    if (auto e = add_value(arg, word)) return *e;
    // A repeatable positional keeps every further word, so positionals declared after one would
    // never be filled. In the table, each repeatable positional is its command's last.
    if (!arg.repeatable) ++next_positional;
  }

  // Environment fallbacks and defaults, then required arguments.
  // A variable that is set, even to the empty text, stands for the option.
  std::vector<std::string> missing, missing_positionals;
  // Creates an entry for every id, possibly empty. That is why Reader::has checks for emptiness as
  // well as presence. The environment comes before the default.
  for (const auto& a : cmd.args) {
    auto& list = values[a.id];
    if (list.empty() && a.env) {
      // std::getenv gives null for an unset variable, and any non-null value is checked like a
      // command-line word.
      if (const char* v = std::getenv(a.env->c_str()); v != nullptr) {
        if (auto e = add_value(a, v)) return *e;
      }
    }
    // Pushed unchecked. See with_default.
    if (list.empty() && a.default_value) list.push_back(*a.default_value);
    // Required arguments with a default never reach the missing list.
    if (list.empty() && a.required) {
      (a.kind == Kind::Positional ? missing_positionals : missing).push_back(a.display());
    }
  }
  // Missing options are listed before missing positionals, each group in declaration order.
  missing.insert(missing.end(), missing_positionals.begin(), missing_positionals.end());
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + m;
    return usage_error(message, usage);
  }
  // Every value is now checked, so the Reader accessors can dereference parser results.
  return values;
}

// ---------------------------------------------------------------- typed values

struct Reader {
  // Valid only while the map it refers to lives. build_command uses it within that call.
  const Values& v;
  // Throws from at() for an id the map lacks, and a non-empty list is assumed. It is used only for
  // ids that are required, defaulted, or checked with has first.
  const std::string& one(const std::string& id) const { return v.at(id).front(); }
  bool has(const std::string& id) const {
    auto it = v.find(id);
    return it != v.end() && !it->second.empty();
  }
  fs::path path(const std::string& id) const { return fs::path(one(id)); }
  std::optional<fs::path> opt_path(const std::string& id) const {
    return has(id) ? std::optional<fs::path>(path(id)) : std::nullopt;
  }
  std::optional<std::string> opt_text(const std::string& id) const {
    return has(id) ? std::optional<std::string>(one(id)) : std::nullopt;
  }
  // 8-byte types go through parse_u64, and others through parse_ranged with T's maximum. For
  // std::uint16_t that maximum is 65535, the same bound check_value used for U16.
  template <typename T>
  static T to_integer(const std::string& text) {
    if constexpr (sizeof(T) == 8) {
      return static_cast<T>(*parse_u64(text));
    } else {
      // The result is dereferenced unchecked, which relies on check_value having passed the same
      // parse.
      return static_cast<T>(*parse_ranged(text, std::numeric_limits<T>::max()));
    }
  }
  template <typename T>
  T integer(const std::string& id) const {
    return to_integer<T>(one(id));
  }
  template <typename T>
  std::optional<T> opt_integer(const std::string& id) const {
    return has(id) ? std::optional<T>(integer<T>(id)) : std::nullopt;
  }
  // Count values use parse_count and Number values use parse_u32, matching the parsers check_value
  // applied for those types.
  std::uint64_t count(const std::string& id) const { return *parse_count(one(id)); }
  std::uint32_t number(const std::string& id) const { return *parse_u32(one(id)); }
  // True when the flag's list holds the stored "true".
  bool flag(const std::string& id) const { return has(id); }
  // Applies parse to each stored value in order. An id with no entry gives an empty list.
  template <typename T, typename F>
  std::vector<T> list(const std::string& id, F parse) const {
    std::vector<T> out;
    if (auto it = v.find(id); it != v.end()) {
      for (const auto& s : it->second) out.push_back(parse(s));
    }
    return out;
  }
  std::vector<fs::path> paths(const std::string& id) const {
    return list<fs::path>(id, [](const std::string& s) { return fs::path(s); });
  }
  template <typename T>
  std::vector<T> integers(const std::string& id) const {
    return list<T>(id, [](const std::string& s) { return to_integer<T>(s); });
  }
  std::vector<support::MemoryRead> reads(const std::string& id) const {
    return list<support::MemoryRead>(id, [](const std::string& s) { return *parse_memory_read(s); });
  }
  // Casts the word's index to E. For example, "trace-event" in {"html", "trace-event"} gives 1.
  // The word was already checked against possible, and the list must match the table entry.
  template <typename E>
  E enumerated(const std::string& id, const std::vector<std::string>& words) const {
    auto it = std::find(words.begin(), words.end(), one(id));
    return static_cast<E>(it - words.begin());
  }
};

// Turns checked values into the argument struct of the named subcommand. Each branch reads the ids
// its table entry declares. Names are compared one by one, and host-run is the fall-through at the
// end.
Command build_command(const std::string& name, const Values& values) {
  Reader r{values};
  if (name == "kernel-compile") {
    // The flags list is empty when no words followed "--", since the positional is not required
    // and has no default.
    return KernelCompileArgs{r.path("source"), r.path("output_directory"), r.opt_text("name"), r.path("sdk"),
                             r.list<std::string>("flags", [](const std::string& s) { return s; })};
  }
  if (name == "object-inspect") return ObjectInspectArgs{r.path("object")};
  if (name == "object-link") {
    return ObjectLinkArgs{r.paths("objects"), r.path("output"), r.number("base"), r.one("entry"),
                          r.list<SymbolDefinition>("symbol", [](const std::string& s) { return *parse_symbol(s); })};
  }
  if (name == "exchange-plan") {
    return ExchangePlanArgs{r.integer<std::uint16_t>("sender"), r.integer<std::uint16_t>("receiver"),
                            r.integer<std::uint32_t>("count"), r.opt_path("output")};
  }
  if (name == "encoder-plan") return EncoderPlanArgs{r.path("output"), r.integer<std::uint16_t>("tiles")};
  if (name == "encoder-reference") return EncoderReferenceArgs{};
  if (name == "package-inspect") {
    // Reader has no optional Number accessor, so has and number are combined here.
    return PackageInspectArgs{r.path("package"), r.flag("bindings"), r.opt_integer<std::uint32_t>("tile"),
                              r.has("address") ? std::optional<std::uint32_t>(r.number("address")) : std::nullopt,
                              r.count("words")};
  }
  if (name == "profile-inspect") return ProfileInspectArgs{r.path("profile")};
  if (name == "profile-render") {
    return ProfileRenderArgs{r.path("profile"), r.path("output"),
                             r.enumerated<RenderFormat>("format", {"html", "trace-event"}), r.opt_path("baseline")};
  }
  if (name == "profile-query") {
    ProfileQueryArgs a;
    a.profile = r.path("profile");
    // Both word lists repeat the ones in command_table, in the same order.
    a.group_by = r.enumerated<GroupBy>("group_by", {"kind", "kernel", "operation", "phase", "tile", "metadata"});
    a.sort_by =
        r.enumerated<SortBy>("sort_by", {"phase-cycles", "work-cycles", "maximum-cycles", "samples", "name"});
    // kind has no default, so a.kind keeps its default value when the option is absent.
    if (r.has("kind")) {
      a.kind = r.enumerated<KindFilter>("kind", {"compute", "exchange", "synchronization", "idle"});
    }
    a.kernel = r.opt_text("kernel");
    a.operation_contains = r.opt_text("operation_contains");
    a.tile = r.integers<std::uint32_t>("tile");
    a.phase = r.integers<std::uint32_t>("phase");
    a.metadata = r.list<MetadataFilter>("metadata", [](const std::string& s) { return *parse_metadata_filter(s); });
    a.metadata_key = r.opt_text("metadata_key");
    a.at = r.opt_integer<std::uint64_t>("at");
    // limit and samples always have values through their defaults of "20" and "0".
    a.limit = r.count("limit");
    a.samples = r.count("samples");
    a.json = r.flag("json");
    a.baseline = r.opt_path("baseline");
    a.fail_if_slower = r.opt_integer<std::uint32_t>("fail_if_slower");
    // Read as u64 from its default "1000" unless given.
    a.min_cycles = r.integer<std::uint64_t>("min_cycles");
    return a;
  }
  // With no --tile options, an empty tile list is passed.
  if (name == "memory-inspect") return MemoryInspectArgs{r.path("profile"), r.integers<std::uint16_t>("tile")};
  if (name == "package-extract-tile") {
    return PackageExtractTileArgs{r.path("package"), r.integer<std::uint32_t>("physical_tile"), r.path("output")};
  }
  if (name == "package-import-ipuimg") {
    return PackageImportIpuimgArgs{r.path("image"), r.path("manifest"), r.path("output")};
  }
  if (name == "package-elf-directory") {
    return PackageElfDirectoryArgs{r.path("directory"), r.path("output"), r.integer<std::uint32_t>("external_syncs")};
  }
  // The device is passed as text, whether it is a node path or a "sim:" form.
  if (name == "device-probe") return DeviceProbeArgs{r.one("device")};
  if (name == "device-context") {
    return DeviceContextArgs{r.integer<std::uint16_t>("tile"), r.integer<std::uint32_t>("context"), r.one("device")};
  }
  // Each read is parsed again from its checked text.
  if (name == "device-read-memory") return DeviceReadMemoryArgs{r.reads("reads"), r.one("device")};
  // final_mark is always present through its default of "0".
  if (name == "load") {
    return LoadArgs{r.path("package"), r.path("bootloader"), r.path("configuration"),
                    r.integer<std::uint32_t>("final_mark"), r.opt_text("entry"),
                    r.integers<std::uint16_t>("break_on_sync_tile"), r.one("device")};
  }
  if (name == "run-diagnostic") {
    return RunDiagnosticArgs{r.path("package"), r.path("bootloader"), r.path("configuration"), r.one("binding"),
                             r.list<std::uint64_t>("slice", [](const std::string& s) { return *parse_count(s); }),
                             r.integers<std::uint16_t>("break_on_sync_tile"), r.one("device")};
  }
  if (name == "run-output") {
    return RunOutputArgs{r.path("package"), r.path("bootloader"), r.path("configuration"), r.path("output"),
                         r.count("page_size"), r.number("page_offset"), r.count("size"), r.opt_text("entry"),
                         r.one("device")};
  }
  // Reached for host-run, and for any other name not matched above.
  HostRunArgs a;
  a.package = r.path("package");
  a.bootloader = r.path("bootloader");
  a.configuration = r.path("configuration");
  a.device = r.one("device");
  a.input = r.list<NamedPath>("input", [](const std::string& s) { return *parse_named_path(s); });
  a.output = r.list<NamedPath>("output", [](const std::string& s) { return *parse_named_path(s); });
  a.read_memory = r.reads("read_memory");
  a.calls = r.list<std::string>("calls", [](const std::string& s) { return s; });
  return a;
}

// Exact, case-sensitive match. Returns a pointer into the static table, or null.
const CommandDef* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// Handles top-level help, version and the help subcommand, then hands the remaining words to
// parse_subcommand. It returns either the built Command or a ParseExit with its text and status.
// *quiet is written only when parsing succeeds, and never when quiet is null.
std::variant<Command, ParseExit> parse_command_line(int argc, const char* const* argv, bool* quiet) {
  std::vector<std::string> words;
  // argv[0] is skipped. Words are copied as given, and their UTF-8 is checked later per argument.
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // No arguments at all: the short top help goes to err with usage status 2.
  if (words.empty()) {
    ParseExit e;
    e.status = 2;
    e.err = top_help(false);
    return e;
  }
  const std::string& first = words[0];
  // These top-level options are recognised only as the first word. Later words are not read.
  if (first == "-h" || first == "--help") {
    ParseExit e;
    e.out = top_help(first == "--help");
    return e;
  }
  // Prints the program name and kVersion on standard output.
  if (first == "-V" || first == "--version") {
    ParseExit e;
    e.out = fmt::format("{} {}\n", kProgram, kVersion);
    return e;
  }
  // Only the word after "help" is looked at. Further words are ignored.
  if (first == "help") {
    ParseExit e;
    if (words.size() == 1) {
      e.out = top_help(true);
      return e;
    }
    if (words[1] == "help") {
      e.out = help_of_help();
      return e;
    }
    // An exact subcommand name gets its long help, the same text as "COMMAND --help".
    if (const CommandDef* cmd = find_command(words[1])) {
      e.out = command_help(*cmd, true);
      return e;
    }
    // An unknown name after "help" gets the top usage and suggestions drawn from the table and
    // "help".
    return usage_error(fmt::format("unrecognized subcommand '{}'", words[1]), top_usage(), subcommand_tip(words[1]));
  }
  // Any other option-like first word is an error. Long spellings are compared with --help and
  // --version for a tip, and short ones get none.
  if (first.size() > 1 && first[0] == '-') {
    std::string shown = unknown_display(first);
    std::vector<std::string> names;
    if (shown.starts_with("--")) names = {"--help", "--version"};
    return usage_error(fmt::format("unexpected argument '{}' found", shown), top_usage(),
                       suggestion_tip(similar(shown, names), "argument"));
  }
  // The first plain word must name a subcommand exactly, otherwise close names are suggested.
  const CommandDef* cmd = find_command(first);
  if (cmd == nullptr) {
    return usage_error(fmt::format("unrecognized subcommand '{}'", first), top_usage(), subcommand_tip(first));
  }
  bool quiet_flag = false;
  // The subcommand sees only the words after its name.
  auto parsed = parse_subcommand(*cmd, std::vector<std::string>(words.begin() + 1, words.end()), quiet_flag);
  // Help requests and usage errors are passed back unchanged, and *quiet is left untouched.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  if (quiet != nullptr) *quiet = quiet_flag;
  // The values were fully checked by parse_subcommand, so build_command's unchecked dereferences
  // apply to parsed texts.
  return build_command(cmd->name, std::get<Values>(parsed));
}

}  // namespace ipu::app
