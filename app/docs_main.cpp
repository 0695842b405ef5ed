// strovan-cli-docs KIND OUTPUT: writes the manual page (KIND "man") or a
// completion script (KIND "bash", "zsh" or "fish") rendered from the command
// table. Run by the build; the results are installed with the program.

#include <cstdio>
#include <string>
#include <string_view>

#include "command_table.hpp"
#include "ipu/support/io.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: strovan-cli-docs man|bash|zsh|fish OUTPUT\n");
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::string text = kind == "man" ? ipu::app::manual_page() : ipu::app::completion_script(kind);
  if (text.empty()) {
    std::fprintf(stderr, "strovan-cli-docs: unknown kind '%s' (expected man, bash, zsh or fish)\n", argv[1]);
    return 2;
  }
  if (auto written = ipu::support::write_file(argv[2], std::string_view(text)); !written) {
    std::fprintf(stderr, "strovan-cli-docs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
