#!/usr/bin/env bash
# Runs one libFuzzer campaign: scripts/fuzz.sh TARGET [SECONDS]
#   TARGET   a target in tests/fuzz without "_fuzz" (package_file, ipuimg,
#            elf_object, elf_executable, profile, sim_config, value_parsers),
#            or "list" to name them
#   SECONDS  campaign length (default 600)
# Builds with Clang, ASan and UBSan into build-fuzz/, seeds the corpus in
# fuzz-corpus/TARGET/ from the project's fixture writers when it is empty, and
# keeps what the campaign finds there; crash reproducers land in
# fuzz-artifacts/TARGET/. Extra libFuzzer flags can be passed in FUZZ_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-600}
jobs=${JOBS:-$(nproc)}

if [ "$target" = list ]; then
  sed -n 's/^strovan_fuzz_target(\([a-z_]*\) .*/\1/p' tests/fuzz/CMakeLists.txt
  exit 0
fi
bash scripts/setup.sh clang libclang-rt-14-dev
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTROVAN_BUILD_FUZZ=ON -DSTROVAN_SANITIZE=address,undefined -DSTROVAN_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-fuzz -j "$jobs" --target "${target}_fuzz"
binary=build-fuzz/bin/${target}_fuzz
corpus=fuzz-corpus/$target
artifacts=fuzz-artifacts/$target
mkdir -p "$corpus" "$artifacts"
if [ -z "$(ls -A "$corpus")" ]; then
  STROVAN_FUZZ_WRITE_SEEDS="$corpus" "$binary"
fi
dictionary=()
if [ -f "tests/fuzz/dict/$target.dict" ]; then dictionary=(-dict="tests/fuzz/dict/$target.dict"); fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# -rss_limit_mb keeps a reader that allocates beyond what its input
# justifies from passing unnoticed.
# shellcheck disable=SC2086
exec "$binary" "$corpus" "${dictionary[@]}" -max_total_time="$seconds" -rss_limit_mb=1024 -max_len=65536 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 ${FUZZ_FLAGS:-}
