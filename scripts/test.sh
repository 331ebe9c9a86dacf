#!/usr/bin/env bash
# Builds both presets and runs every test: the platform-independent libraries
# natively under AddressSanitizer and UBSan, then everything for Windows under
# Wine. Extra arguments go to both ctest runs (for example -R <regex>).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

# Whatever happens, no wineserver of ours outlives the run.
trap 'scripts/wine-prefix.sh stop' EXIT

for preset in native windows; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" "$@"
  # ctest only names a skipped test; its reason is in the test's own output.
  grep -h '^SKIPPED: ' "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true
done
