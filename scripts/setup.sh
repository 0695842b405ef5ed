#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  capnproto libcapnp-dev libzstd-dev libssl-dev zlib1g-dev libelf-dev
  nlohmann-json3-dev libfmt-dev
  libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  elfutils binutils
  man-db
)
# Extra packages named by the caller (for example the browser tests).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
