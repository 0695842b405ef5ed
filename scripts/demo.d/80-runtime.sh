# Running applications on a simulated chip: the generated host graph of a
# full 1472-tile package, a legacy image imported with its host manifest and
# run call by call, a diagnostic run and an output run. Each run's chip
# folder holds a sim.json whose device program plays the application.
run_dir=$work/run
echo "+ make-run-inputs (packages, device programs and inputs of the runs)"
"$(dirname "$cli")/make-run-inputs" "$run_dir" 1472

# The generated graph: "initialize", three "graph" invocations, completion.
g=$run_dir/graph
step host-run "$g/app.ipupkg" "$g/bootloader.elf" "$g/config.bin" --device "sim:$g/chip" \
  --input "graph=$g/input.bin" --output "graph=$g/output.bin" \
  --read-memory "5:0x50100:1=$g/completion.bin" graph
cmp "$g/output.bin" "$g/expected.bin"
test "$(od -A n -t x4 "$g/completion.bin" | tr -d ' ')" = "00000001"
echo "graph output: the device's work on each of the three input windows; completion word 1"
test ! -s "$g/chip/host-errors.log"

# Direct mode: the calls named on the command line, files in and out.
d=$run_dir/direct
step package-import-ipuimg "$d/app.ipuimg" "$d/host.manifest" --output "$d/app.ipupkg"
step host-run "$d/app.ipupkg" "$d/bootloader.elf" "$d/config.bin" --device "sim:$d/chip" \
  --input "load=$d/load.bin" --input "step=$d/step.bin" \
  --output "step=$d/step.out" --output "status=$d/status.out" load step status
cmp "$d/step.out" "$d/expected-step.bin"
echo "step output: the complement of its input, byte for byte"
test ! -s "$d/chip/host-errors.log"

# A diagnostic run reads one output binding straight from tile memory.
x=$run_dir/diagnostic
step run-diagnostic "$x/app.ipupkg" "$x/bootloader.elf" "$x/config.bin" values --slice 2 --slice 0 \
  --device "sim:$x/chip"
test ! -s "$x/chip/host-errors.log"

# An output run copies a window of the page the application filled.
o=$run_dir/output
step run-output "$o/app.ipupkg" "$o/bootloader.elf" "$o/config.bin" -o "$o/window.bin" --size 8 \
  --device "sim:$o/chip"
test "$(od -A n -t x1 "$o/window.bin" | tr -d ' ')" = "1122334455667788"
test ! -s "$o/chip/host-errors.log"
