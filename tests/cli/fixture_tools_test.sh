#!/usr/bin/env bash
# The fixture generators as a user runs them: --help, a missing output folder
# (created), bad arguments (a message and status 2) and an output folder that
# cannot be created (a message and status 1, never an abort).
#
#   fixture_tools_test.sh MAKE_LOAD_INPUTS MAKE_RUN_INPUTS MAKE_ELF_DIRECTORY
set -uo pipefail
load="$1" run="$2" elf="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# expect STATUS STDERR_TEXT COMMAND...
expect() {
  local status="$1" text="$2"
  shift 2
  "$@" > "$work/out" 2> "$work/err"
  local got=$?
  [[ $got == "$status" ]] || fail "$* exited $got, expected $status: $(cat "$work/err")"
  grep -qF -- "$text" "$work/err" || fail "$*: stderr lacks '$text': $(cat "$work/err")"
}

for tool in "$load" "$run" "$elf"; do
  name="$(basename "$tool")"
  for flag in --help -h; do
    "$tool" "$flag" > "$work/out" 2> "$work/err" || fail "$name $flag failed"
    grep -q "^usage: $name DIR" "$work/out" || fail "$name $flag printed: $(cat "$work/out")"
    [[ ! -e --help && ! -e -h ]] || fail "$name $flag wrote a folder"
  done
  expect 2 "usage: $name DIR" "$tool"
  expect 2 "$name: DIR must be a folder name" "$tool" --bogus
  expect 1 "$name: cannot create" "$tool" /proc/no-such-folder/x
done
expect 2 "TILES must be a number from 1 to 1472" "$load" "$work/x" 0
expect 2 "TILES must be a number from 1 to 1472" "$load" "$work/x" 12abc
expect 2 "TILES must be a number from 1 to 1472" "$run" "$work/x" 1473
expect 2 "invalid value 'lots' for '--tiles'" "$elf" "$work/x" --tiles lots
expect 2 "a value is required for '--code-bytes'" "$elf" "$work/x" --code-bytes
expect 2 "unknown option '--tile'" "$elf" "$work/x" --tile 3

# A missing output folder, nested, is created.
"$load" "$work/a/b/load" 2 > /dev/null || fail "make-load-inputs into a new folder"
for f in app.ipupkg bootloader.elf config.bin images/tile-0.bin images/tile-1.bin; do
  [[ -s $work/a/b/load/$f ]] || fail "make-load-inputs did not write $f"
done
"$run" "$work/a/b/run" 64 > /dev/null || fail "make-run-inputs into a new folder"
[[ -s $work/a/b/run/graph/app.ipupkg && -s $work/a/b/run/output/chip/sim.json ]] || fail "make-run-inputs output"
"$elf" "$work/a/b/elf" --tiles 2 --code-bytes 64 --data-bytes 16 > /dev/null || fail "make-elf-directory"
[[ -s $work/a/b/elf/t_0.elf && -s $work/a/b/elf/t_1.elf && ! -e $work/a/b/elf/t_2.elf ]] || fail "elf directory"
echo "fixture tools test passed"
