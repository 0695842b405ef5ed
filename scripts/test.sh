#!/usr/bin/env bash
# Builds everything and runs every test; ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
# The browser tests of the HTML profile report need Chromium (from Debian)
# and Node.js with npm (from Debian when not already on the machine).
browser_packages=(chromium)
command -v node >/dev/null 2>&1 || browser_packages+=(nodejs)
command -v npm >/dev/null 2>&1 || browser_packages+=(npm)
bash scripts/setup.sh "${browser_packages[@]}"
# playwright-core drives the Debian Chromium; it never downloads a browser.
if [ ! -d tests/browser/node_modules ]; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
