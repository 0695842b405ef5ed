#!/usr/bin/env bash
# Runs the package and load commands of two builds on the same inputs and
# checks that they produce the same bytes: packages written from ELF
# directories (three mixes) and from a legacy image, inspection lines,
# extracted tiles, and tile memory read back after a full-chip load on the
# simulated chip.
# Usage: bench/package/compare_outputs.sh REFERENCE_CLI CANDIDATE_CLI
# The candidate's directory must hold make-elf-directory and make-load-inputs.
set -euo pipefail
export NO_COLOR=1
ref=$(realpath "$1")
new=$(realpath "$2")
tools=$(dirname "$new")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

results() { grep -v -E '^[0-9]{4}-[0-9]{2}-[0-9]{2}T' || true; }
same() { cmp "$1" "$2" || { echo "DIFFERENT: $1 $2" >&2; exit 1; }; }

for mix in "shared 65536 0" "demo 16384 1024" "distinct 4096 614400"; do
  set -- $mix
  name=$1
  "$tools/make-elf-directory" "$work/elf-$name" --code-bytes "$2" --data-bytes "$3" >/dev/null
  for side in ref new; do
    cli=${!side}
    "$cli" package-elf-directory "$work/elf-$name" --output "$work/$name-$side.ipupkg" | results >/dev/null
    "$cli" package-inspect "$work/$name-$side.ipupkg" --tile 1471 --address 0x4c010 --words 8 \
      | results >"$work/$name-$side.inspect"
    for tile in 0 731 1471; do
      "$cli" package-extract-tile "$work/$name-$side.ipupkg" "$tile" --output "$work/$name-$side-$tile.bin" \
        | results >/dev/null
    done
  done
  same "$work/$name-ref.ipupkg" "$work/$name-new.ipupkg"
  same "$work/$name-ref.inspect" "$work/$name-new.inspect"
  for tile in 0 731 1471; do same "$work/$name-ref-$tile.bin" "$work/$name-new-$tile.bin"; done
  echo "elf directory ($name): package, inspection and extracted tiles identical"
done

# A legacy image of 1472 tiles with 368 distinct patch areas, each used by
# four table entries.
python3 - "$work/app.ipuimg" <<'EOF'
import struct, sys, zlib
tiles, template = 1472, bytes((i * 7) & 0xff for i in range(0x20000))
header_len, table_len = 40, 16 * tiles
patches, areas = [], []
offset = header_len + table_len + len(template)
for k in range(368):
    data = struct.pack('<I', k) * 64
    record = struct.pack('<II', 0x100 + 64 * k, len(data)) + data
    image = bytearray(template)
    image[0x100 + 64 * k:0x100 + 64 * k + len(data)] = data
    areas.append((offset, len(record), zlib.crc32(bytes(image))))
    patches.append(record)
    offset += len(record)
table = b''.join(struct.pack('<QII', *areas[t % 368]) for t in range(tiles))
header = b'IPUIMG1\0' + struct.pack('<IIIIIIII', 1, tiles, 0x4c010, len(template), 0x4c010,
                                     zlib.crc32(template), 0, 0)
open(sys.argv[1], 'wb').write(header + table + template + b''.join(patches))
EOF
printf 'IPU-HOST-EXCHANGE 1\npage 1 4096\nattach 1\ncommand 1 0\ncall graph 7 2\n' >"$work/host.txt"
for side in ref new; do
  cli=${!side}
  "$cli" package-import-ipuimg "$work/app.ipuimg" "$work/host.txt" --output "$work/import.ipupkg" \
    | results >"$work/import-$side.out"
  mv "$work/import.ipupkg" "$work/import-$side.ipupkg"
done
same "$work/import-ref.ipupkg" "$work/import-new.ipupkg"
same "$work/import-ref.out" "$work/import-new.out"
echo "legacy import: package identical"

# A full-chip load on fresh simulated chips; every tile's memory read back
# (each build reads its own chip's state).
mkdir -p "$work/load"
"$tools/make-load-inputs" "$work/load" 1472 >/dev/null
for side in ref new; do
  cli=${!side}
  mkdir -p "$work/chip-$side" "$work/read-$side"
  "$cli" load "$work/load/app.ipupkg" "$work/load/bootloader.elf" "$work/load/config.bin" \
    --device "sim:$work/chip-$side" | results >"$work/load-$side.out"
  reads=()
  for ((tile = 0; tile < 1472; tile++)); do
    size=$(stat -c %s "$work/load/images/tile-$tile.bin")
    # From 0x4c000: the bootloader's first bytes stay before the image.
    reads+=("$tile:0x4c000:$(((size + 16 + 3) / 4))=$work/read-$side/$tile.bin")
  done
  "$cli" device-read-memory "${reads[@]}" --device "sim:$work/chip-$side" | results >/dev/null
done
same "$work/load-ref.out" "$work/load-new.out"
for ((tile = 0; tile < 1472; tile++)); do same "$work/read-ref/$tile.bin" "$work/read-new/$tile.bin"; done
echo "load: result line and the memory of all 1472 tiles identical"
