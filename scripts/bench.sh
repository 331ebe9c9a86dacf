#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh, or the ones named as arguments) and
# prints their side-by-side ratios. Benchmarks are never part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
trap 'scripts/wine-prefix.sh stop' EXIT
for preset in bench windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
names=("$@")
if ((${#names[@]} == 0)); then
  for f in bench/*/run.sh; do names+=("$(basename "$(dirname "$f")")"); done
fi
for n in "${names[@]}"; do
  echo "== bench: $n"
  bash "bench/$n/run.sh"
done
