# Graph compiler: the host reference output of the transformer encoder.
step encoder-reference
# The encoder compiled for 64 tiles with its exchanges lowered to tile
# programs, written as one JSON document: exchange phases 7 and 12 take 432
# and 344 cycles.
step encoder-plan --output "$work/encoder-plan.json"
grep -E '^        "(estimated_cycles|payload_words)"|^      "phase"' "$work/encoder-plan.json"
grep -q '^        "estimated_cycles": 432,' "$work/encoder-plan.json"
grep -q '^        "estimated_cycles": 344,' "$work/encoder-plan.json"
