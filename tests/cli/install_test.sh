#!/usr/bin/env bash
# Installs the program into a temporary prefix with `cmake --install` and
# uses it from there as a user would: the program, its manual page and the
# bash completion (subcommands, options, option values, sim: for --device).
#
#   install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/strovan-cli share/man/man1/strovan-cli.1.gz share/bash-completion/completions/strovan-cli \
         share/zsh/vendor-completions/_strovan-cli share/fish/vendor_completions.d/strovan-cli.fish; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done

cli="$prefix/bin/strovan-cli"
[[ $("$cli" --version) == "strovan-cli 0.1.0" ]] || fail "version"
# -q keeps log lines out of standard output: only the result is left.
out="$(NO_COLOR=1 "$cli" exchange-plan 0 1 1 -q)"
expected=$'sender 0: 0x41800003 0x40a0008b 0x78000001 0x43a00000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000\nreceiver 1: 0x00000001 0x41800003 0x641c0000 0x64000640 0x61900000 0x40a00005 0x43a00000 0x00000000 0x00000000'
[[ $out == "$expected" ]] || fail "exchange-plan -q printed: $out"

# The manual page, found through MANPATH, renders without warnings and has
# a section per subcommand.
page="$(MANPATH="$prefix/share/man" MANWIDTH=100 MANPAGER=cat man -P cat strovan-cli 2>&1)" || fail "man: $page"
for text in "Independent Graphcore IPU compiler and runtime" "COMMANDS" "exchange-plan" "host-run" \
            "sim:DIR" "EXIT STATUS" "strovan-cli exchange-plan 0 1 16"; do
  [[ $page == *"$text"* ]] || fail "manual page lacks '$text'"
done
warnings="$(zcat "$prefix/share/man/man1/strovan-cli.1.gz" | groff -man -Tutf8 -ww -z 2>&1)"
[[ -z $warnings ]] || fail "groff warnings: $warnings"

# Bash completion, driven as bash drives it: COMP_LINE up to COMP_POINT
# (bash sorts the replies it shows; so does the test).
complete_line() {
  bash --norc --noprofile -c '
    source "$1"
    COMP_LINE="$2"; COMP_POINT=${#COMP_LINE}
    read -r -a COMP_WORDS <<< "$COMP_LINE"; COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    _strovan_cli 2>/dev/null
    printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/strovan-cli" "$1" | LC_ALL=C sort
}
expect_completion() {
  local got
  got="$(cd "$work" && complete_line "$1")"
  [[ $got == "$2" ]] || fail "completing '$1': got '$got', expected '$2'"
}
work="$prefix/work"
mkdir -p "$work/chipA" "$work/chipB" "$work/pkgs"
touch "$work/app.ipupkg"
expect_completion "strovan-cli exch" "exchange-plan"
expect_completion "strovan-cli profile-q" "profile-query"
expect_completion "strovan-cli help host" "host-run"
expect_completion "strovan-cli profile-query p --gro" "--group-by"
expect_completion "strovan-cli exchange-plan 0 1 1 --q" "--quiet"
expect_completion "strovan-cli profile-query p --group-by ke" "kernel"
expect_completion "strovan-cli profile-query p --group-by=me" "metadata"
expect_completion "strovan-cli device-probe --device si" "sim:"
expect_completion "strovan-cli load a b c --device sim:ch" $'chipA/\nchipB/'
expect_completion "strovan-cli device-probe --device=sim:chipB" "chipB/"
expect_completion "strovan-cli package-inspect app.ip" "app.ipupkg"
expect_completion "strovan-cli encoder-plan --tiles " ""
bash -n "$prefix/share/bash-completion/completions/strovan-cli" || fail "bash completion syntax"
if command -v zsh > /dev/null; then zsh -n "$prefix/share/zsh/vendor-completions/_strovan-cli" || fail "zsh syntax"; fi
if command -v fish > /dev/null; then
  fish_file="$prefix/share/fish/vendor_completions.d/strovan-cli.fish"
  fish -n "$fish_file" || fail "fish syntax"
  got="$(cd "$work" && fish --no-config -c "source '$fish_file'
    complete -C 'strovan-cli exch'; complete -C 'strovan-cli device-probe --device si'" | cut -f1)"
  [[ $got == $'exchange-plan\nsim:' ]] || fail "fish completion: $got"
fi
echo "install test passed"
