# Exchange code generation: the programs of single tile-to-tile transfers.
step exchange-plan 0 1 1
step exchange-plan 780 0 100 --output "$work/exchange-780-0.txt"
cat "$work/exchange-780-0.txt"
grep -q '^sender 780: 0x41800003 ' "$work/exchange-780-0.txt"
