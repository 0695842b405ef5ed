#!/usr/bin/env bash
# Configures and builds into build/ (the program is build/bin/strovan-cli).
set -euo pipefail
cd "$(dirname "$0")/.."
build_type=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@"
cmake --build build -j "$(nproc)"
