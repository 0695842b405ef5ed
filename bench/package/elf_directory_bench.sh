#!/usr/bin/env bash
# Assembly benchmark: package-elf-directory on a realistic full-chip ELF
# directory (64 KiB of code shared by all 1472 tiles, 4 KiB of data each),
# next to the floor of reading the same files and compressing the unique
# segment bytes bare.
# Usage: bench/package/elf_directory_bench.sh [build-dir]
set -euo pipefail
build=${1:-build}
cli=$build/bin/strovan-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_COLOR=1 STROVAN_LOG=warn

"$build/bin/make-elf-directory" "$work/elf" >/dev/null
cat "$work"/elf/* >/dev/null  # warm the page cache

best=
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  "$cli" package-elf-directory "$work/elf" --output "$work/app.ipupkg" >/dev/null
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000 ))
  if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
done
printf 'package-elf-directory (whole process, best of 5): %d.%03d ms, package %d bytes\n' \
  $((best / 1000)) $((best % 1000)) "$(stat -c %s "$work/app.ipupkg")"
"$build/bin/package_bench" --elf-floor "$work/elf"
