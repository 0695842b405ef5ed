# Device commands on a simulated chip. A folder holds the chip's state; its
# sim.json sets what the chip holds when it powers on.
chip="$work/chip"
mkdir -p "$chip"
cat > "$chip/sim.json" <<'JSON'
{
  "trace": true,
  "power_on": {
    "registers": {"0x2000": "0x00000011"},
    "contexts": [
      {"tile": 17, "context": 0, "state": 3, "exception": "TEXCPT_INVALID_ADDR", "pc": "0x4c2a4",
       "m": {"2": "0x4c000", "3": "0xe8000"}},
      {"tile": 17, "context": 1, "state": 1, "pc": "0x4d000"}
    ],
    "sram": [{"tile": 17, "address": "0x4c000", "words": ["0x12345678", "0xdeadbeef", 3, 4]}]
  }
}
JSON
step device-probe --device "sim:$chip"
step device-context 17 0 --device "sim:$chip"
step device-context 17 1 --device "sim:$chip"
step device-read-memory "17:0x4c000:4=$work/tile17.bin" --device "sim:$chip"
od -A x -t x4 "$work/tile17.bin"
test "$(od -A n -t x4 "$work/tile17.bin" | tr -s ' ')" = " 12345678 deadbeef 00000003 00000004"
# The host kept to the protocol: the chip recorded no host errors.
test ! -s "$chip/host-errors.log"
echo "simulated chip trace: $(wc -l < "$chip/trace.log") lines"
# The default device is the card's node; without the card it fails.
if [ ! -e /dev/ipu0 ]; then
  echo "+ strovan-cli device-probe (no card on this machine)"
  if "$cli" device-probe; then exit 1; fi
fi
