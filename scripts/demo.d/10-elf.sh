# Tile objects: inspect and link generated Colossus objects, then compile a
# kernel through the cache with a stand-in SDK (the Poplar tools are not
# needed for the demo).
elf_dir=$work/elf
mkdir -p "$elf_dir"
echo "+ build the sample object generator"
c++ -std=c++23 -O1 -Itests/elf/writer/include tests/elf/writer/src/elf_writer.cpp \
  tests/elf/tools/elf_demo_objects.cpp -lz -o "$elf_dir/elf-demo-objects"
"$elf_dir/elf-demo-objects" "$elf_dir"

step object-inspect "$elf_dir/start.o"
step object-link "$elf_dir/start.o" "$elf_dir/util.o" -o "$elf_dir/image.bin" --entry start
step object-link "$elf_dir/start.o" -o "$elf_dir/image-at-0x50000.bin" --entry start --base 0x50000 \
  --symbol scale=0x60000
od -A x -t x4 "$elf_dir/image.bin" | head -n 4

# Stand-in SDK: popc hands out a prepared object, pop-objdump extracts it and
# reports metadata.
sdk=$elf_dir/sdk
mkdir -p "$sdk/bin"
cp "$elf_dir/kernel.o" "$sdk/kernel.o"
cat > "$sdk/bin/popc" <<'SH'
#!/bin/sh
here=$(cd "$(dirname "$0")/.." && pwd)
echo "  (stand-in popc $*)" >&2
out=
while [ $# -gt 0 ]; do
  if [ "$1" = "-o" ]; then out=$2; shift; fi
  shift
done
cp "$here/kernel.o" "$out"
SH
cat > "$sdk/bin/pop-objdump" <<'SH'
#!/bin/sh
case "$1" in
  extract) cat "$3" ;;
  metadata) printf '{"target":"%s"}\n' "$2" ;;
  *) exit 2 ;;
esac
SH
chmod +x "$sdk/bin/popc" "$sdk/bin/pop-objdump"
printf 'void kernel_main() {}\n' > "$elf_dir/kernel.cpp"

export IPU_KERNEL_CACHE=$elf_dir/cache
step kernel-compile "$elf_dir/kernel.cpp" "$elf_dir/kernels" --sdk "$sdk" -- -O3
echo "+ the same compile again comes from the cache (no tool runs)"
step kernel-compile "$elf_dir/kernel.cpp" "$elf_dir/kernels" --sdk "$sdk" -- -O3
unset IPU_KERNEL_CACHE
