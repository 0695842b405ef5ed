// Command table and a small parser with the conventions of common
// command-line tools: subcommands, long options with "=" or a separate
// value, "-o" short options, positionals, "--", environment fallbacks,
// enumerations and value parsers with usage errors.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "commands.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"

namespace ipu::app {

namespace {

constexpr const char* kProgram = "strovan-cli";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kAbout = "Independent Graphcore IPU compiler and runtime";

enum class Kind { Positional, Option, Flag };
enum class Type { Path, Text, U16, U32, U64, Count, Number, Enum, Symbol, NamedPath, MemoryRead, Metadata };

struct ArgDef {
  std::string id;
  Kind kind = Kind::Option;
  Type type = Type::Text;
  char short_name = 0;
  bool required = false;
  bool repeatable = false;
  bool last = false;  // positional taking only the words after "--"
  std::optional<std::string> default_value;
  std::optional<std::string> env;
  std::vector<std::string> possible;
  std::string help;

  std::string long_name() const {
    std::string s = id;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
  }
  std::string value_name() const {
    std::string s = id;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }
  // How the argument is named in messages: '--name <NAME>' or '<NAME>'.
  std::string display() const {
    if (kind == Kind::Positional) return repeatable ? fmt::format("<{}>...", value_name()) : fmt::format("<{}>", value_name());
    if (kind == Kind::Flag) return "--" + long_name();
    return fmt::format("--{} <{}>", long_name(), value_name());
  }
};

struct CommandDef {
  std::string name;
  std::vector<ArgDef> args;
};

ArgDef positional(std::string id, Type type, bool repeatable = false) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Positional;
  a.type = type;
  a.required = true;
  a.repeatable = repeatable;
  return a;
}

ArgDef option(std::string id, Type type) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Option;
  a.type = type;
  return a;
}

ArgDef flag(std::string id) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = Kind::Flag;
  return a;
}

ArgDef with_default(ArgDef a, std::string value) {
  a.default_value = std::move(value);
  return a;
}
ArgDef required(ArgDef a) {
  a.required = true;
  return a;
}
ArgDef repeated(ArgDef a) {
  a.repeatable = true;
  return a;
}
ArgDef short_o(ArgDef a) {
  a.short_name = 'o';
  return a;
}
ArgDef helped(ArgDef a, std::string help) {
  a.help = std::move(help);
  return a;
}
ArgDef device_option() { return with_default(option("device", Type::Text), "/dev/ipu0"); }
ArgDef enumeration(std::string id, std::vector<std::string> words) {
  ArgDef a = option(std::move(id), Type::Enum);
  a.possible = std::move(words);
  return a;
}

const std::vector<CommandDef>& command_table() {
  static const std::vector<CommandDef> table = [] {
    std::vector<CommandDef> t;
    {
      ArgDef sdk = required(option("sdk", Type::Path));
      sdk.env = "POPLAR_SDK_ENABLED";
      ArgDef flags = positional("flags", Type::Text, true);
      flags.required = false;
      flags.last = true;
      t.push_back({"kernel-compile",
                   {positional("source", Type::Path), positional("output_directory", Type::Path),
                    option("name", Type::Text), sdk, flags}});
    }
    t.push_back({"object-inspect", {positional("object", Type::Path)}});
    t.push_back({"object-link",
                 {positional("objects", Type::Path, true), short_o(required(option("output", Type::Path))),
                  with_default(option("base", Type::Number), "0x4c000"), required(option("entry", Type::Text)),
                  repeated(option("symbol", Type::Symbol))}});
    t.push_back({"exchange-plan",
                 {positional("sender", Type::U16), positional("receiver", Type::U16), positional("count", Type::U32),
                  short_o(option("output", Type::Path))}});
    t.push_back({"encoder-plan",
                 {short_o(required(option("output", Type::Path))), with_default(option("tiles", Type::U16), "64")}});
    t.push_back({"encoder-reference", {}});
    t.push_back({"package-inspect",
                 {positional("package", Type::Path), flag("bindings"), option("tile", Type::U32),
                  option("address", Type::Number), with_default(option("words", Type::Count), "16")}});
    t.push_back({"profile-inspect", {positional("profile", Type::Path)}});
    t.push_back({"profile-render", {positional("profile", Type::Path), short_o(required(option("output", Type::Path))),
                                    with_default(enumeration("format", {"html", "trace-event"}), "html")}});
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
          helped(option("at", Type::U64), "Select samples active at this per-tile normalized cycle offset"),
          helped(with_default(option("limit", Type::Count), "20"), "Maximum aggregate rows; zero means unlimited"),
          helped(with_default(option("samples", Type::Count), "0"),
                 "Include this many longest matching samples with full metadata"),
          helped(flag("json"), "Emit a stable machine-readable JSON result"),
          helped(option("baseline", Type::Path), "Compare every group with the same query over this profile"),
          helped(option("fail_if_slower", Type::U32),
                 "With --baseline: fail when a group's phase cycles grew by more than this percentage"),
          helped(with_default(option("min_cycles", Type::U64), "1000"),
                 "Growth in cycles below which --fail-if-slower ignores a group")}});
    t.push_back({"memory-inspect", {positional("profile", Type::Path), repeated(option("tile", Type::U16))}});
    t.push_back({"package-extract-tile",
                 {positional("package", Type::Path), positional("physical_tile", Type::U32),
                  short_o(required(option("output", Type::Path)))}});
    t.push_back({"package-import-ipuimg",
                 {positional("image", Type::Path), positional("manifest", Type::Path),
                  short_o(required(option("output", Type::Path)))}});
    t.push_back({"package-elf-directory",
                 {positional("directory", Type::Path), short_o(required(option("output", Type::Path))),
                  with_default(option("external_syncs", Type::U32), "1")}});
    t.push_back({"device-probe", {device_option()}});
    t.push_back({"device-context", {positional("tile", Type::U16), positional("context", Type::U32), device_option()}});
    t.push_back({"device-read-memory", {positional("reads", Type::MemoryRead, true), device_option()}});
    t.push_back({"load",
                 {positional("package", Type::Path), positional("bootloader", Type::Path),
                  positional("configuration", Type::Path), with_default(option("final_mark", Type::U32), "0"),
                  option("entry", Type::Text), repeated(option("break_on_sync_tile", Type::U16)), device_option()}});
    t.push_back({"run-diagnostic",
                 {positional("package", Type::Path), positional("bootloader", Type::Path),
                  positional("configuration", Type::Path), positional("binding", Type::Text),
                  repeated(option("slice", Type::Count)), repeated(option("break_on_sync_tile", Type::U16)),
                  device_option()}});
    t.push_back({"run-output",
                 {positional("package", Type::Path), positional("bootloader", Type::Path),
                  positional("configuration", Type::Path), short_o(required(option("output", Type::Path))),
                  with_default(option("page_size", Type::Count), "4096"),
                  with_default(option("page_offset", Type::Number), "0x40"),
                  with_default(option("size", Type::Count), "4"), option("entry", Type::Text), device_option()}});
    t.push_back({"host-run",
                 {positional("package", Type::Path), positional("bootloader", Type::Path),
                  positional("configuration", Type::Path), device_option(),
                  repeated(option("input", Type::NamedPath)), repeated(option("output", Type::NamedPath)),
                  helped(repeated(option("read_memory", Type::MemoryRead)),
                         "Read quiescent tile SRAM after the generated graph completes"),
                  positional("calls", Type::Text, true)}});
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------- values

// Checks one value against its type; returns the parser's message on failure.
std::optional<std::string> check_value(const ArgDef& arg, const std::string& value) {
  auto err = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error();
  };
  switch (arg.type) {
    case Type::Path:
    case Type::Text:
    case Type::Enum:
      return std::nullopt;
    case Type::U16: return err(parse_ranged(value, 65535));
    case Type::U32: return err(parse_ranged(value, 4294967295ULL));
    case Type::U64: return err(parse_count(value));
    case Type::Count: return err(parse_count(value));
    case Type::Number: return err(parse_u32(value));
    case Type::Symbol: return err(parse_symbol(value));
    case Type::NamedPath: return err(parse_named_path(value));
    case Type::MemoryRead: return err(parse_memory_read(value));
    case Type::Metadata: return err(parse_metadata_filter(value));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- texts

std::string usage_line(const CommandDef& cmd) {
  std::string out = fmt::format("Usage: {} {}", kProgram, cmd.name);
  out += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (a.kind == Kind::Option && a.required && !a.env) out += " " + a.display();
  }
  for (const auto& a : cmd.args) {
    if (a.kind != Kind::Positional) continue;
    if (a.last) {
      out += fmt::format(" [-- <{}>...]", a.value_name());
    } else {
      out += " " + a.display();
    }
  }
  return out;
}

std::string top_usage() { return fmt::format("Usage: {} <COMMAND>", kProgram); }

std::string top_help() {
  std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", kAbout, top_usage());
  std::size_t width = 4;
  for (const auto& c : command_table()) width = std::max(width, c.name.size());
  for (const auto& c : command_table()) out += fmt::format("  {}\n", c.name);
  out += fmt::format("  {:<{}}  Print this message or the help of the given subcommand(s)\n", "help", width);
  out += "\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";
  out += fmt::format(
      "\nEnvironment:\n  {}  Log level filter, e.g. \"debug\" or \"info,ipu_driver=debug\" [default: info]\n"
      "  IPU_LOG_FORMAT  \"json\" for JSON log lines; text lines otherwise\n"
      "  NO_COLOR  Non-empty to turn off colours in text log lines\n",
      log::kFilterVariable);
  return out;
}

std::string command_help(const CommandDef& cmd) {
  std::string out = usage_line(cmd) + "\n";
  auto annotations = [](const ArgDef& a) {
    std::string s;
    if (a.env) s += fmt::format(" [env: {}=]", *a.env);
    if (a.default_value) s += fmt::format(" [default: {}]", *a.default_value);
    if (!a.possible.empty()) {
      std::string list;
      for (const auto& p : a.possible) list += (list.empty() ? "" : ", ") + p;
      s += fmt::format(" [possible values: {}]", list);
    }
    return s;
  };
  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const auto& a : cmd.args) {
    std::string help = a.help + annotations(a);
    if (!help.empty() && help.front() == ' ') help.erase(0, 1);
    if (a.kind == Kind::Positional) {
      positionals.emplace_back(a.last ? fmt::format("[{}]...", a.value_name()) : a.display(), help);
    } else {
      std::string head = a.short_name ? fmt::format("-{}, ", a.short_name) : "    ";
      options.emplace_back(head + a.display(), help);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  std::size_t width = 0;
  for (const auto& [l, h] : positionals) width = std::max(width, l.size());
  for (const auto& [l, h] : options) width = std::max(width, l.size());
  auto section = [&](const char* title, const auto& rows) {
    if (rows.empty()) return;
    out += fmt::format("\n{}:\n", title);
    for (const auto& [l, h] : rows) {
      if (h.empty()) {
        out += fmt::format("  {}\n", l);
      } else {
        out += fmt::format("  {:<{}}  {}\n", l, width, h);
      }
    }
  };
  section("Arguments", positionals);
  section("Options", options);
  return out;
}

ParseExit usage_error(const std::string& message, const std::string& usage, bool with_usage = true) {
  ParseExit exit;
  exit.status = 2;
  exit.err = fmt::format("error: {}\n\n", message);
  if (with_usage) exit.err += usage + "\n\n";
  exit.err += "For more information, try '--help'.\n";
  return exit;
}

// ---------------------------------------------------------------- parsing

// How an undefined option is named in "unexpected argument": a long option
// without its attached value, a short one by its first letter.
std::string unknown_display(const std::string& word) {
  if (word.starts_with("--")) return word.substr(0, word.find('='));
  return word.substr(0, 2);
}

using Values = std::map<std::string, std::vector<std::string>>;

std::variant<Values, ParseExit> parse_subcommand(const CommandDef& cmd, const std::vector<std::string>& words) {
  const std::string usage = usage_line(cmd);
  Values values;
  std::vector<const ArgDef*> positionals;
  for (const auto& a : cmd.args) {
    if (a.kind == Kind::Positional) positionals.push_back(&a);
  }
  std::size_t next_positional = 0;
  bool after_dashes = false;

  auto add_value = [&](const ArgDef& arg, const std::string& value) -> std::optional<ParseExit> {
    auto& list = values[arg.id];
    if (!arg.repeatable && !list.empty() && arg.kind != Kind::Positional) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg.display()), usage);
    }
    if (arg.type != Type::Path && !support::is_valid_utf8(value)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments", usage);
    }
    if (value.empty() && arg.type == Type::Path) {
      return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg.display()), usage,
                         false);
    }
    if (arg.type == Type::Enum) {
      if (std::find(arg.possible.begin(), arg.possible.end(), value) == arg.possible.end()) {
        std::string list;
        for (const auto& p : arg.possible) list += (list.empty() ? "" : ", ") + p;
        // An empty word reads as a missing value.
        std::string message =
            value.empty() ? fmt::format("a value is required for '{}' but none was supplied", arg.display())
                          : fmt::format("invalid value '{}' for '{}'", value, arg.display());
        return usage_error(fmt::format("{}\n  [possible values: {}]", message, list), usage, false);
      }
    } else if (auto message = check_value(arg, value)) {
      return usage_error(fmt::format("invalid value '{}' for '{}': {}", value, arg.display(), *message), usage, false);
    }
    list.push_back(value);
    return std::nullopt;
  };

  auto find_long = [&](std::string_view name) -> const ArgDef* {
    for (const auto& a : cmd.args) {
      if (a.kind != Kind::Positional && a.long_name() == name) return &a;
    }
    return nullptr;
  };
  // Whether an option-like word names an option or flag of this subcommand
  // (help included).
  auto known_option = [&](const std::string& word) {
    if (word.starts_with("--")) {
      std::string name = unknown_display(word).substr(2);
      return name == "help" || find_long(name) != nullptr;
    }
    char c = word[1];
    return c == 'h' || std::any_of(cmd.args.begin(), cmd.args.end(), [&](const ArgDef& a) {
             return a.kind != Kind::Positional && a.short_name == c;
           });
  };

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!after_dashes && word == "--") {
      after_dashes = true;
      continue;
    }
    if (!after_dashes && word.size() > 1 && word[0] == '-') {
      const ArgDef* arg = nullptr;
      std::optional<std::string> inline_value;
      std::string shown;
      if (word.starts_with("--")) {
        std::string body = word.substr(2);
        auto eq = body.find('=');
        std::string name = body.substr(0, eq);
        if (eq != std::string::npos) inline_value = body.substr(eq + 1);
        if (name == "help") {
          ParseExit e;
          e.out = command_help(cmd);
          return e;
        }
        arg = find_long(name);
        shown = "--" + name;
      } else {
        char c = word[1];
        if (c == 'h') {
          ParseExit e;
          e.out = command_help(cmd);
          return e;
        }
        for (const auto& a : cmd.args) {
          if (a.kind != Kind::Positional && a.short_name == c) arg = &a;
        }
        // "-oVALUE" or "-o=VALUE"; a bare "-o=" takes the next word.
        std::string attached = word.size() > 2 && word[2] == '=' ? word.substr(3) : word.substr(2);
        if (!attached.empty()) inline_value = attached;
        shown = std::string("-") + c;
      }
      if (arg == nullptr) {
        return usage_error(fmt::format("unexpected argument '{}' found", shown), usage);
      }
      if (arg->kind == Kind::Flag) {
        if (inline_value) {
          return usage_error(
              fmt::format("unexpected value '{}' for '{}' found; no more were expected", *inline_value, shown),
              usage);
        }
        if (!values[arg->id].empty()) {
          return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg->display()), usage);
        }
        values[arg->id].push_back("true");
        continue;
      }
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-')) {
        value = words[++i];
      } else if (i + 1 < words.size() && words[i + 1] != "--" && !known_option(words[i + 1])) {
        // An undefined option where the value should be is reported as
        // itself, not as a missing value.
        return usage_error(fmt::format("unexpected argument '{}' found", unknown_display(words[i + 1])), usage);
      } else {
        std::string message = fmt::format("a value is required for '{}' but none was supplied", arg->display());
        if (!arg->possible.empty()) {
          std::string list;
          for (const auto& p : arg->possible) list += (list.empty() ? "" : ", ") + p;
          message += fmt::format("\n  [possible values: {}]", list);
        }
        return usage_error(message, usage, false);
      }
      if (auto e = add_value(*arg, value)) return *e;
      continue;
    }
    // A positional value. After "--" every word belongs to the trailing
    // positional when the subcommand has one.
    if (after_dashes && !positionals.empty() && positionals.back()->last) next_positional = positionals.size() - 1;
    if (next_positional >= positionals.size() ||
        (positionals[next_positional]->last && !after_dashes)) {
      return usage_error(fmt::format("unexpected argument '{}' found", word), usage);
    }
    const ArgDef& arg = *positionals[next_positional];
    if (auto e = add_value(arg, word)) return *e;
    if (!arg.repeatable) ++next_positional;
  }

  // Environment fallbacks and defaults, then required arguments.
  // A variable that is set, even to the empty text, stands for the option.
  std::vector<std::string> missing, missing_positionals;
  for (const auto& a : cmd.args) {
    auto& list = values[a.id];
    if (list.empty() && a.env) {
      if (const char* v = std::getenv(a.env->c_str()); v != nullptr) {
        if (auto e = add_value(a, v)) return *e;
      }
    }
    if (list.empty() && a.default_value) list.push_back(*a.default_value);
    if (list.empty() && a.required) {
      (a.kind == Kind::Positional ? missing_positionals : missing).push_back(a.display());
    }
  }
  missing.insert(missing.end(), missing_positionals.begin(), missing_positionals.end());
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + m;
    return usage_error(message, usage);
  }
  return values;
}

// ---------------------------------------------------------------- typed values

struct Reader {
  const Values& v;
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
  template <typename T>
  static T to_integer(const std::string& text) {
    if constexpr (sizeof(T) == 8) {
      return static_cast<T>(*parse_count(text));
    } else {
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
  std::uint64_t count(const std::string& id) const { return *parse_count(one(id)); }
  std::uint32_t number(const std::string& id) const { return *parse_u32(one(id)); }
  bool flag(const std::string& id) const { return has(id); }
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
  template <typename E>
  E enumerated(const std::string& id, const std::vector<std::string>& words) const {
    auto it = std::find(words.begin(), words.end(), one(id));
    return static_cast<E>(it - words.begin());
  }
};

Command build_command(const std::string& name, const Values& values) {
  Reader r{values};
  if (name == "kernel-compile") {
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
    return PackageInspectArgs{r.path("package"), r.flag("bindings"), r.opt_integer<std::uint32_t>("tile"),
                              r.has("address") ? std::optional<std::uint32_t>(r.number("address")) : std::nullopt,
                              r.count("words")};
  }
  if (name == "profile-inspect") return ProfileInspectArgs{r.path("profile")};
  if (name == "profile-render") {
    return ProfileRenderArgs{r.path("profile"), r.path("output"),
                             r.enumerated<RenderFormat>("format", {"html", "trace-event"})};
  }
  if (name == "profile-query") {
    ProfileQueryArgs a;
    a.profile = r.path("profile");
    a.group_by = r.enumerated<GroupBy>("group_by", {"kind", "kernel", "operation", "phase", "tile", "metadata"});
    a.sort_by =
        r.enumerated<SortBy>("sort_by", {"phase-cycles", "work-cycles", "maximum-cycles", "samples", "name"});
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
    a.limit = r.count("limit");
    a.samples = r.count("samples");
    a.json = r.flag("json");
    a.baseline = r.opt_path("baseline");
    a.fail_if_slower = r.opt_integer<std::uint32_t>("fail_if_slower");
    a.min_cycles = r.integer<std::uint64_t>("min_cycles");
    return a;
  }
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
  if (name == "device-probe") return DeviceProbeArgs{r.one("device")};
  if (name == "device-context") {
    return DeviceContextArgs{r.integer<std::uint16_t>("tile"), r.integer<std::uint32_t>("context"), r.one("device")};
  }
  if (name == "device-read-memory") return DeviceReadMemoryArgs{r.reads("reads"), r.one("device")};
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

const CommandDef* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

std::variant<Command, ParseExit> parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  if (words.empty()) {
    ParseExit e;
    e.status = 2;
    e.err = top_help();
    return e;
  }
  const std::string& first = words[0];
  if (first == "-h" || first == "--help") {
    ParseExit e;
    e.out = top_help();
    return e;
  }
  if (first == "-V" || first == "--version") {
    ParseExit e;
    e.out = fmt::format("{} {}\n", kProgram, kVersion);
    return e;
  }
  if (first == "help") {
    ParseExit e;
    if (words.size() == 1) {
      e.out = top_help();
      return e;
    }
    if (const CommandDef* cmd = find_command(words[1])) {
      e.out = command_help(*cmd);
      return e;
    }
    return usage_error(fmt::format("unrecognized subcommand '{}'", words[1]), top_usage());
  }
  if (first.size() > 1 && first[0] == '-') {
    return usage_error(fmt::format("unexpected argument '{}' found", unknown_display(first)), top_usage());
  }
  const CommandDef* cmd = find_command(first);
  if (cmd == nullptr) return usage_error(fmt::format("unrecognized subcommand '{}'", first), top_usage());
  auto parsed = parse_subcommand(*cmd, std::vector<std::string>(words.begin() + 1, words.end()));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return *exit;
  return build_command(cmd->name, std::get<Values>(parsed));
}

}  // namespace ipu::app
