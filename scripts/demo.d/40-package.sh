# Application packages: a full C600 chip assembled from per-tile ELF
# executables (the same code on every tile, a little data of each tile's
# own), inspected, and one tile's memory image taken out again.
"$(dirname "$cli")/make-elf-directory" "$work/elf" --code-bytes 16384 --data-bytes 1024
step package-elf-directory "$work/elf" --output "$work/app.ipupkg"
step package-inspect "$work/app.ipupkg" --tile 1471 --address 0x4c010 --words 4
step package-extract-tile "$work/app.ipupkg" 1471 --output "$work/tile-1471.bin"
