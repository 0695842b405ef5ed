#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it with dpkg-deb into a
# temporary folder, and runs the program and reads its manual page from there.
#
#   deb_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/out/strovan-cli_*.deb)
[[ -f ${debs[0]} ]] || fail "no .deb in $work/out"
deb="${debs[0]}"

[[ $(dpkg-deb -f "$deb" Package) == strovan-cli ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Architecture) == amd64 ]] || fail "architecture"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libstdc++6 libzstd1 libelf1 libssl3 zlib1g libfmt9 libcapnp; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$work/root"
cli="$work/root/usr/bin/strovan-cli"
[[ -x $cli ]] || fail "no /usr/bin/strovan-cli in the package"
[[ $("$cli" --version) == "strovan-cli 0.1.0" ]] || fail "version"
out="$("$cli" encoder-reference -q)"
[[ $out == elements=2048* ]] || fail "encoder-reference printed: $out"
for f in usr/share/man/man1/strovan-cli.1.gz usr/share/bash-completion/completions/strovan-cli \
         usr/share/zsh/vendor-completions/_strovan-cli usr/share/fish/vendor_completions.d/strovan-cli.fish; do
  [[ -f $work/root/$f ]] || fail "not in the package: $f"
done
page="$(MANWIDTH=100 man -P cat -l "$work/root/usr/share/man/man1/strovan-cli.1.gz" 2>&1)" || fail "man: $page"
[[ $page == *"strovan-cli - Independent Graphcore IPU compiler and runtime"* ]] || fail "manual page: $page"
[[ $page == *"device-read-memory"* ]] || fail "manual page lacks device-read-memory"
echo "deb test passed: $(basename "$deb")"
