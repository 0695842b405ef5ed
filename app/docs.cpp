// The manual page and the shell completion scripts, rendered from the
// command table so that they list exactly what the parser accepts.

#include <fmt/format.h>

#include "command_table.hpp"
#include "ipu/support/log.hpp"

namespace ipu::app {

namespace {

// ---------------------------------------------------------------- roff

// Text for a roff line: backslashes escaped, hyphens as minus signs (so
// that options can be copied), and a leading dot or quote neutralised.
std::string roff(std::string_view text) {
  // For example, "--help" becomes "\-\-help" and a backslash becomes "\e", roff's printable
  // backslash.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // The escapes only ever put a backslash first, so out starts with a dot or quote exactly when
  // the input does; "\&" keeps roff from reading such a line as a request.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string arg_label(const ArgDef& a) {
  // A positional that takes the words after "--" is shown as "[NAME]..."; an option with a short
  // name is prefixed with, for example, "-o, ".
  if (a.kind == Kind::Positional) return a.last ? fmt::format("[{}]...", a.value_name()) : a.display();
  std::string head = a.short_name ? fmt::format("-{}, ", a.short_name) : "";
  return head + a.display();
}

std::string usage_of(const CommandDef& cmd) {
  std::string out = fmt::format("{} {} [OPTIONS]", kProgram, cmd.name);
  for (const auto& a : cmd.args) {
    // Only required options without an environment fallback are spelled out, because an option
    // backed by a variable can be left off the line; all other options fold into [OPTIONS].
    if (a.kind == Kind::Option && a.required && !a.env) out += " " + a.display();
  }
  for (const auto& a : cmd.args) {
    if (a.kind != Kind::Positional) continue;
    out += a.last ? fmt::format(" [-- <{}>...]", a.value_name()) : " " + a.display();
  }
  return out;
}

// Lines of a multi-line text as separate roff lines.
std::string roff_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  // The test uses <= so that a trailing newline yields a final empty line: "a\n" renders as "a",
  // ".br" and then an empty line, while "a\nb" renders as "a", ".br", "b".
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // ".br" forces a break between lines that roff would otherwise fill into one paragraph; no
    // ".br" comes before the first line.
    if (!out.empty()) out += ".br\n";
    out += roff(line) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------- shells

std::string words_of(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Each option contributes its short form first, if it has one, then its long form; the quiet and
// help switches are added for every subcommand.
std::vector<std::string> option_words(const CommandDef& cmd) {
  std::vector<std::string> out;
  for (const auto& a : cmd.args) {
    if (a.kind == Kind::Positional) continue;
    if (a.short_name) out.push_back(fmt::format("-{}", a.short_name));
    out.push_back("--" + a.long_name());
  }
  for (const char* w : {"-q", "--quiet", "-h", "--help"}) out.push_back(w);
  return out;
}

// Decides whether bare words after the subcommand complete as file names.
bool positional_is_path(const CommandDef& cmd) {
  for (const auto& a : cmd.args) {
    if (a.kind == Kind::Positional && a.takes_path()) return true;
  }
  return false;
}

std::string bash_script() {
  std::string commands;
  for (const auto& c : command_table()) commands += c.name + " ";
  commands += "help";

  std::string options_case, values_case;
  for (const auto& c : command_table()) {
    // One case arm per subcommand sets the option words and whether positionals are paths, for
    // example "    load) opts='...'; paths=1 ;;".
    options_case += fmt::format("    {}) opts='{}'; paths={} ;;\n", c.name, words_of(option_words(c)),
                                positional_is_path(c) ? 1 : 0);
  }
  // Options by what their value is: a path, a device, a word from a list,
  // or free text (nothing to offer).
  std::vector<std::string> path_opts, text_opts;
  // Unlike the path and text lists, enumerated options are not deduplicated, so an option name
  // with word lists in two subcommands yields two arms and bash's case takes the first.
  std::vector<std::pair<std::string, std::string>> enum_opts;
  auto add_unique = [](std::vector<std::string>& list, const std::string& w) {
    if (std::find(list.begin(), list.end(), w) == list.end()) list.push_back(w);
  };
  for (const auto& c : command_table()) {
    for (const auto& a : c.args) {
      // --device has its own arm in the script, and flags take no value, so neither gets an arm
      // here.
      if (a.kind != Kind::Option || a.is_device()) continue;
      std::string names = "--" + a.long_name();
      // "-o|--output" is a bash case pattern that matches either spelling.
      if (a.short_name) names = fmt::format("-{}|{}", a.short_name, names);
      if (!a.possible.empty()) {
        enum_opts.emplace_back(names, words_of(a.possible));
      } else if (a.takes_path() || a.type == Type::NamedPath || a.type == Type::MemoryRead) {
        add_unique(path_opts, names);
      } else {
        add_unique(text_opts, names);
      }
    }
  }
  std::string joined_paths, joined_text;
  // Each list becomes one case pattern, for example "--output|--bootloader".
  for (const auto& p : path_opts) joined_paths += (joined_paths.empty() ? "" : "|") + p;
  for (const auto& p : text_opts) joined_text += (joined_text.empty() ? "" : "|") + p;
  for (const auto& [names, words] : enum_opts) {
    values_case += fmt::format("    {}) _strovan_cli_reply '{}' \"$cur\"; return ;;\n", names, words);
  }
  // The whole script is an fmt format string with named fields, so every literal shell brace is
  // written doubled; the arms for enumerated words come before the path and text arms.
  return fmt::format(R"(# bash completion for {program}
# Completes subcommands, options, the words of enumerated options, file
# arguments, and "sim:DIR" for --device.

# Offers the words of $1 that start with $2. Bash replaces only the part of
# the word after the last ":" or "=", so that prefix is taken off.
_strovan_cli_reply() {{
  local w
  COMPREPLY=()
  for w in $1; do
    [[ $w == "$2"* ]] && COMPREPLY+=("$w")
  done
  _strovan_cli_trim "$2"
}}

_strovan_cli_trim() {{
  local prefix="$1" i
  [[ $COMP_WORDBREAKS == *:* || $COMP_WORDBREAKS == *=* ]] || return 0
  prefix="${{prefix%"${{prefix##*[:=]}}"}}"
  [[ -n $prefix ]] || return 0
  for i in "${{!COMPREPLY[@]}}"; do
    COMPREPLY[i]="${{COMPREPLY[i]#"$prefix"}}"
  done
}}

_strovan_cli_files() {{
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$1"))
  compopt -o filenames 2>/dev/null
}}

# sim:DIR completes DIR as a folder; otherwise "sim:" and the device nodes.
_strovan_cli_device() {{
  local cur="$1" IFS=$'\n' d
  COMPREPLY=()
  if [[ $cur == sim:* ]]; then
    for d in $(compgen -d -- "${{cur#sim:}}"); do COMPREPLY+=("sim:$d/"); done
    compopt -o nospace 2>/dev/null
  else
    for d in sim: $(compgen -f -- /dev/ipu); do
      [[ $d == "$cur"* ]] && COMPREPLY+=("$d")
    done
    [[ ${{#COMPREPLY[@]}} -eq 1 && ${{COMPREPLY[0]}} == sim: ]] && compopt -o nospace 2>/dev/null
  fi
  _strovan_cli_trim "$cur"
}}

_strovan_cli() {{
  # Words are taken from the line itself, so that ":" and "=" do not split them.
  local line="${{COMP_LINE:0:COMP_POINT}}" cur="" prev="" cmd="" i
  local -a words
  read -r -a words <<< "$line"
  if [[ $line == *[[:space:]] || -z $line ]]; then
    words+=("")
  fi
  cur="${{words[${{#words[@]}}-1]}}"
  (( ${{#words[@]}} >= 2 )) && prev="${{words[${{#words[@]}}-2]}}"
  for ((i = 1; i < ${{#words[@]}} - 1; i++)); do
    case "${{words[i]}}" in
      -*) ;;
      *) cmd="${{words[i]}}"; break ;;
    esac
  done
  if [[ -z $cmd ]]; then
    _strovan_cli_reply '{commands} -h --help -V --version' "$cur"
    return 0
  fi
  if [[ $cmd == help ]]; then
    _strovan_cli_reply '{commands}' "$cur"
    return 0
  fi
  local opts="" paths=0
  case "$cmd" in
{options_case}    *) return 0 ;;
  esac
  # --name=value: complete the value of that option.
  if [[ $cur == --*=* ]]; then
    prev="${{cur%%=*}}"
    cur="${{cur#*=}}"
  fi
  case "$prev" in
    --device) _strovan_cli_device "$cur"; return 0 ;;
{values_case}    {paths_opts}) _strovan_cli_files "$cur"; return 0 ;;
    {text_opts}) COMPREPLY=(); return 0 ;;
  esac
  if [[ $cur == -* ]]; then
    _strovan_cli_reply "$opts" "$cur"
    return 0
  fi
  if (( paths )); then
    _strovan_cli_files "$cur"
  else
    COMPREPLY=()
  fi
  return 0
}}

complete -F _strovan_cli {program}
)",
                     fmt::arg("program", kProgram), fmt::arg("commands", commands),
                     fmt::arg("options_case", options_case), fmt::arg("values_case", values_case),
                     fmt::arg("paths_opts", joined_paths), fmt::arg("text_opts", joined_text));
}

// Text inside a zsh _arguments description: brackets and colons escaped,
// single quotes closed and reopened.
std::string zsh_text(std::string_view text) {
  // For example, "a:b [x]" becomes "a\:b \[x\]", and a quote becomes '\'' which closes the
  // single-quoted spec, adds a literal quote and reopens it.
  std::string out;
  for (char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    if (c == '\'') {
      out += "'\\''";
      continue;
    }
    out += c;
  }
  return out;
}

// The result is the action part of an _arguments spec; a single space is the action for a value
// with nothing to offer.
std::string zsh_action(const ArgDef& a) {
  if (a.is_device()) return "_strovan_cli_device";
  if (!a.possible.empty()) return fmt::format("({})", words_of(a.possible));
  if (a.takes_path() || a.type == Type::NamedPath || a.type == Type::MemoryRead) return "_files";
  return " ";
}

std::string zsh_script() {
  std::string out = fmt::format(R"(#compdef {0}
# zsh completion for {0}

_strovan_cli_device() {{
  if [[ $PREFIX == sim:* ]]; then
    compset -P 'sim:'
    _files -/
  else
    compadd -S '' sim:
    compadd -- /dev/ipu*(N)
  fi
}}

_strovan_cli() {{
  local curcontext="$curcontext" state line
  local -a commands
  commands=(
)",
                                kProgram);
  // _describe reads each entry as "name:description", which is why zsh_text escapes colons in the
  // description.
  for (const auto& c : command_table()) out += fmt::format("    '{}:{}'\n", c.name, zsh_text(c.about));
  out += fmt::format("    'help:{}'\n  )\n", zsh_text(kHelpSubcommandHelp));
  // "1: :->command" completes the first word as a subcommand; "*::" shifts words so that $words[1]
  // is the subcommand in the arguments state.
  out += R"(  _arguments -C \
    '(- *)'{-h,--help}'[Print help]' \
    '(- *)'{-V,--version}'[Print version]' \
    '1: :->command' \
    '*:: :->arguments' && return
  case $state in
    command) _describe -t commands 'strovan-cli command' commands ;;
    arguments)
      case $words[1] in
        help) _describe -t commands 'strovan-cli command' commands ;;
)";
  for (const auto& c : command_table()) {
    out += fmt::format("        {})\n          _arguments \\\n", c.name);
    for (const auto& a : c.args) {
      // The fuller about text is preferred; help is the fallback when about is empty.
      std::string text = zsh_text(a.about.empty() ? a.help : a.about);
      std::string action = zsh_action(a);
      if (a.kind == Kind::Positional) {
        std::string head = a.last ? "'*::" : (a.repeatable ? "'*:" : "':");
        if (a.last) {
          // A blank action becomes empty here, so the value spec ends at its name.
          out += fmt::format("            '*::{}:{}' \\\n", a.value_name(), action == " " ? "" : action);
        } else {
          (void)head;
          out += fmt::format("            {}{}:{}' \\\n", a.repeatable ? "'*:" : "':", a.value_name(),
                             action == " " ? "" : action);
        }
        continue;
      }
      // A leading "*" lets _arguments offer the option again after it has been used.
      std::string repeat = a.repeatable ? "*" : "";
      if (a.kind == Kind::Flag) {
        // A flag gets only a description, since it takes no value.
        out += fmt::format("            '--{}[{}]' \\\n", a.long_name(), text);
      } else if (a.short_name) {
        // With short name 'o' and id output this gives ''{-o,--output=}'[text]:OUTPUT:_files'; zsh
        // brace expansion makes one spec per spelling, and the trailing "=" accepts both
        // --output=V and --output V.
        out += fmt::format("            '{}'{{-{},--{}=}}'[{}]:{}:{}' \\\n", repeat, a.short_name, a.long_name(), text,
                           a.value_name(), action);
      } else {
        out += fmt::format("            '{}--{}=[{}]:{}:{}' \\\n", repeat, a.long_name(), text, a.value_name(), action);
      }
    }
    out += fmt::format("            '(-q --quiet)'{{-q,--quiet}}'[{}]' \\\n", zsh_text(kQuietHelp));
    // This spec ends without a backslash, which closes the _arguments call for the subcommand.
    out += "            '(- *)'{-h,--help}'[Print help]'\n          ;;\n";
  }
  out += R"(      esac
      ;;
  esac
}

_strovan_cli "$@"
)";
  return out;
}

// Escapes quote and backslash so that the text can sit inside single quotes in fish.
std::string fish_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string fish_script() {
  // "complete -f" turns off file completion everywhere; files are offered again only where a line
  // adds -F.
  std::string out = fmt::format(
      "# fish completion for {0}\n"
      "complete -c {0} -f\n"
      "complete -c {0} -n __fish_use_subcommand -s h -l help -d 'Print help'\n"
      "complete -c {0} -n __fish_use_subcommand -s V -l version -d 'Print version'\n"
      "complete -c {0} -n __fish_use_subcommand -a help -d '{1}'\n",
      kProgram, fish_text(kHelpSubcommandHelp));
  std::string names;
  for (const auto& c : command_table()) names += " " + c.name;
  out += fmt::format("complete -c {} -n '__fish_seen_subcommand_from help' -a '{}'\n", kProgram, names.substr(1));
  for (const auto& c : command_table()) {
    out += fmt::format("complete -c {} -n __fish_use_subcommand -a {} -d '{}'\n", kProgram, c.name, fish_text(c.about));
    // Every line for this subcommand shares this condition, so its options appear only once the
    // subcommand is on the line.
    const std::string when = fmt::format("-n '__fish_seen_subcommand_from {}'", c.name);
    if (positional_is_path(c)) out += fmt::format("complete -c {} {} -F\n", kProgram, when);
    for (const auto& a : c.args) {
      if (a.kind == Kind::Positional) continue;
      std::string line = fmt::format("complete -c {} {}", kProgram, when);
      if (a.short_name) line += fmt::format(" -s {}", a.short_name);
      line += " -l " + a.long_name();
      if (a.kind == Kind::Option) {
        if (a.is_device()) {
          // Offers directories with any "sim:" stripped before completing and put back afterwards,
          // together with "sim:" itself and the /dev/ipu* nodes; -x means a value is required but
          // files are not offered.
          line += " -x -a '(__fish_complete_directories (string replace -r \"^sim:\" \"\" -- (commandline -ct)) | "
                  "string replace -r \"^\" sim:) sim: /dev/ipu*'";
        } else if (!a.possible.empty()) {
          line += fmt::format(" -x -a '{}'", words_of(a.possible));
        } else if (a.takes_path() || a.type == Type::NamedPath || a.type == Type::MemoryRead) {
          // -r requires a value and -F turns file completion back on for it.
          line += " -r -F";
        } else {
          // A free-text value is required, with nothing to offer.
          line += " -x";
        }
      }
      std::string text = a.about.empty() ? a.help : a.about;
      // Flags reach this line with neither -r nor -x, so fish treats them as taking no value.
      if (!text.empty()) line += fmt::format(" -d '{}'", fish_text(text));
      out += line + "\n";
    }
    out += fmt::format("complete -c {} {} -s q -l quiet -d '{}'\n", kProgram, when, fish_text(kQuietHelp));
    out += fmt::format("complete -c {} {} -s h -l help -d 'Print help'\n", kProgram, when);
  }
  return out;
}

}  // namespace

std::string manual_page() {
  std::string out;
  // The date field of .TH is left empty.
  out += fmt::format(".TH STROVAN\\-CLI 1 \"\" \"{0} {1}\" \"User Commands\"\n", kProgram, kVersion);
  out += ".SH NAME\n" + roff(fmt::format("{} - {}", kProgram, kAbout)) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(kProgram) + "\n.I COMMAND\n[\\fIARGUMENTS\\fR]\n";
  out += ".SH DESCRIPTION\n";
  out += roff(fmt::format(
             "{} compiles programs for the C600 accelerator card (1472 tiles), builds and inspects application "
             "packages, loads and runs them on a card through its kernel driver or on the simulated chip "
             "(--device sim:DIR), and analyses cycle profiles. Each run performs one subcommand and prints its "
             "results on standard output, one summary line of name=value pairs as a rule; log lines share that "
             "stream unless -q is given.",
             kProgram)) +
         "\n";
  out += ".SH OPTIONS\n";
  out += ".TP\n.B \\-h, \\-\\-help\nPrint help (a summary with \\-h).\n";
  out += ".TP\n.B \\-V, \\-\\-version\nPrint version.\n";
  out += ".SH COMMANDS\n";
  for (const auto& c : command_table()) {
    out += ".SS " + roff(c.name) + "\n";
    out += roff(c.about) + "\n";
    out += ".PP\n.B " + roff(usage_of(c)) + "\n";
    for (const auto& a : c.args) {
      out += ".TP\n.B " + roff(arg_label(a)) + "\n";
      std::string text = long_description(a);
      // The placeholder gives each .TP entry body text; roff_lines keeps the line breaks of
      // long_description's text.
      out += roff_lines(text.empty() ? "(no description)" : text);
    }
    // The quiet row follows each command's own arguments because every subcommand accepts -q and
    // the table does not list it.
    out += ".TP\n.B \\-q, \\-\\-quiet\n" + roff(kQuietHelp) + "\n";
    out += ".PP\nExample:\n.PP\n.RS\n.EX\n" + roff(fmt::format("{} {}", kProgram, c.example)) + "\n.EE\n.RE\n";
  }
  out += ".SH ENVIRONMENT\n";
  const std::pair<std::string, std::string> env[] = {
      {log::kFilterVariable,
       "Log level filter: comma-separated directives, each a level (trace, debug, info, warn, error, off) or "
       "target=level; default info. Set but empty counts as unset."},
      {"IPU_LOG_FORMAT", "Exactly json for JSON log lines; text lines otherwise."},
      {"NO_COLOR", "Non-empty to turn off colours in text log lines."},
      {"POPLAR_SDK_ENABLED", "Default of kernel-compile --sdk."},
      {"IPU_KERNEL_CACHE, XDG_CACHE_HOME, HOME", "Location of the kernel cache."},
  };
  // Each variable becomes a tagged paragraph, with its name in bold and its text escaped.
  for (const auto& [name, text] : env) out += ".TP\n.B " + roff(name) + "\n" + roff(text) + "\n";
  out += ".SH EXIT STATUS\n";
  out += ".TP\n.B 0\nSuccess, also after help or version output.\n";
  out += ".TP\n.B 1\nThe subcommand failed; the error report is on standard error.\n";
  out += ".TP\n.B 2\nThe command line was rejected; the usage error is on standard error.\n";
  out += ".SH EXAMPLES\n";
  out += roff("Keep log lines out of a result that another program reads:") + "\n";
  out += ".PP\n.RS\n.EX\n" + roff(fmt::format("{} profile-query run.profile --json -q | jq .groups", kProgram)) +
         "\n.EE\n.RE\n";
  return out;
}

// Any other shell name, such as "pwsh", gives an empty string, as the header states.
std::string completion_script(std::string_view shell) {
  if (shell == "bash") return bash_script();
  if (shell == "zsh") return zsh_script();
  if (shell == "fish") return fish_script();
  return {};
}

}  // namespace ipu::app
