#!/usr/bin/env bash
# Package file benchmark: write and read speed of a full-chip package next to
# bare zstd and SHA-256 on the same bytes; reading in three mixes alternating
# with its floor (min and median ratios); then peak memory of one write (model
# kept, and model released as written) and one read (blobs held, and blobs
# kept stored with every tile image made, against its bound) in processes of
# their own, on the distinct-code chip and on the distinct-image chip. The
# Google Benchmark part prints absolute timings only; ratios come from the
# alternating modes.
# Usage: bench/package/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
bench=$build/bin/package_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" --benchmark_counters_tabular=false
"$bench" --read-ratios 9
"$bench" --import-ratios 15
"$bench" --memory write "$work/chip.ipupkg"
"$bench" --memory read "$work/chip.ipupkg"
"$bench" --memory write-releasing "$work/chip.ipupkg"
"$bench" --memory read-on-demand "$work/chip.ipupkg"
"$bench" --memory write-distinct "$work/distinct.ipupkg"
"$bench" --memory read-on-demand "$work/distinct.ipupkg"
