# Loading a package onto a simulated chip: a full 1472-tile package goes
# through the secondary bootloader in 23 batches, is released, and its tiles
# read back as the package's images in another process.
load_dir=$work/load
load_chip=$work/load-chip
mkdir -p "$load_dir" "$load_chip"
echo "+ make-load-inputs (package, bootloader ELF, configuration image, expected tile images)"
"$(dirname "$cli")/make-load-inputs" "$load_dir" 1472
step load "$load_dir/app.ipupkg" "$load_dir/bootloader.elf" "$load_dir/config.bin" --device "sim:$load_chip" \
  --break-on-sync-tile 731
reads=()
for tile in 0 1 730 1471; do
  size=$(stat -c %s "$load_dir/images/tile-$tile.bin")
  reads+=("$tile:0x4c010:$(((size + 3) / 4))=$load_dir/read-$tile.bin")
done
step device-read-memory "${reads[@]}" --device "sim:$load_chip"
for tile in 0 1 730 1471; do
  cmp -n "$(stat -c %s "$load_dir/images/tile-$tile.bin")" "$load_dir/images/tile-$tile.bin" "$load_dir/read-$tile.bin"
done
echo "tiles 0, 1, 730 and 1471 hold their package images"
# Tile 731 stopped its supervisor at the first external synchronisation.
step device-context 731 0 --device "sim:$load_chip"
test ! -s "$load_chip/host-errors.log"
