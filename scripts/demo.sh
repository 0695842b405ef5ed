#!/usr/bin/env bash
# The main job end to end: builds the program and runs its commands on
# generated inputs in a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh strovan-cli make-load-inputs make-run-inputs
cli=$PWD/build/bin/strovan-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_COLOR=1

step() { echo "+ strovan-cli $*"; "$cli" "$@"; }

step --version

# Each capability adds its steps as scripts/demo.d/NN-name.sh; they run in
# name order with $cli, $work and step() available.
for part in scripts/demo.d/*.sh; do
  [ -e "$part" ] || continue
  # shellcheck source=/dev/null
  source "$part"
done
echo "demo: all steps passed"
