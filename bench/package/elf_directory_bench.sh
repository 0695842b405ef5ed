#!/usr/bin/env bash
# Assembly benchmark: package-elf-directory on full-chip ELF directories in
# three mixes (64 KiB of code shared by all 1472 tiles; the demo's 16 KiB of
# code and 1 KiB of data each; 4 KiB of code and 600 KiB of data of each
# tile's own), next to the floor of reading the same files and hashing and
# compressing the unique segment bytes bare, the two alternating in one
# process.
# Usage: bench/package/elf_directory_bench.sh [build-dir]
set -euo pipefail
build=${1:-build}
cli=$build/bin/strovan-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_COLOR=1 STROVAN_LOG=warn

for mix in "shared 65536 0" "demo 16384 1024" "distinct 4096 614400"; do
  set -- $mix
  rm -rf "$work/elf"
  "$build/bin/make-elf-directory" "$work/elf" --code-bytes "$2" --data-bytes "$3" >/dev/null
  cat "$work"/elf/* >/dev/null  # warm the page cache
  start=$(date +%s%N)
  "$cli" package-elf-directory "$work/elf" --output "$work/app.ipupkg" >/dev/null
  end=$(date +%s%N)
  printf '%s: package-elf-directory (whole process, one run): %d ms, package %d bytes\n' "$1" \
    $(((end - start) / 1000000)) "$(stat -c %s "$work/app.ipupkg")"
  "$build/bin/package_bench" --elf-floor "$work/elf"
done
