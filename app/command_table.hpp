#pragma once
// The command table: every subcommand with its arguments, descriptions and
// an example. The parser, the help texts, the manual page and the shell
// completion scripts are all rendered from it.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipu::app {

inline constexpr const char* kProgram = "strovan-cli";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kAbout = "Independent Graphcore IPU compiler and runtime";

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
  std::string help;   // shown in the short and the long help
  std::string about;  // what the argument is, its unit and form; long help only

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
  std::string display() const;
  // Whether the value names a file or folder (for completion).
  bool takes_path() const { return type == Type::Path; }
  bool is_device() const { return id == "device"; }
};

struct CommandDef {
  std::string name;
  std::vector<ArgDef> args;
  std::string about;    // one line, shown in the long help and the manual
  std::string example;  // one invocation, without the program name
};

const std::vector<CommandDef>& command_table();

// Long help rows shared by the help, the manual page and the completions.
inline constexpr const char* kQuietHelp = "Print no log lines, only results (the same as STROVAN_LOG=off)";
inline constexpr const char* kHelpSubcommandHelp = "Print this message or the help of the given subcommand(s)";

// What an argument's long help says: its fixed help text first, then what it
// is, then the annotations (environment, default, possible values).
std::string long_description(const ArgDef& arg);

// The manual page (roff) and the completion scripts, all from the table.
std::string manual_page();
// shell is "bash", "zsh" or "fish"; empty text for any other name.
std::string completion_script(std::string_view shell);

}  // namespace ipu::app
