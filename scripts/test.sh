#!/usr/bin/env bash
# Builds both presets and runs every test: the platform-independent libraries
# natively under AddressSanitizer and UBSan, then everything for Windows under
# Wine.
#
#   scripts/test.sh [--repeat N] [--load K] [--only native|windows] [ctest arguments...]
#
# --repeat N  runs the suites N times over the one build, each run reported
#             with its time; the script fails if any run failed.
# --load K    keeps K busy processes running for the whole time, so that the
#             suite is tried the way a busy machine runs it.
# --only P    runs one preset's tests only.
# Other arguments go to every ctest run (for example -R <regex>).
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=1
load=0
presets=(native windows)
while (($#)); do
  case "$1" in
    --repeat) repeat=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --only) presets=("$2"); shift 2 ;;
    *) break ;;
  esac
done
[[ "$repeat" =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: --repeat takes a whole number from 1" >&2; exit 2; }
[[ "$load" =~ ^[0-9]+$ ]] || { echo "test.sh: --load takes a whole number" >&2; exit 2; }

scripts/bootstrap.sh

busy=()
finish() {
  local status=$?
  ((${#busy[@]})) && kill "${busy[@]}" 2>/dev/null
  # Whatever happens, no wineserver of ours outlives the run.
  scripts/wine-prefix.sh stop || status=1
  exit "$status"
}
trap finish EXIT

for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

for ((k = 0; k < load; k++)); do
  # A spinning shell with none of our handles: it holds no output open.
  bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 9>&- &
  busy+=($!)
done
((load)) && echo "== $load busy processes running beside the tests"

# How each failed test of the last run ended, which ctest's own summary does
# not say: a test that printed nothing before it ended is told apart only by
# this (Wine passes on the low byte of a Windows exit code).
exit_values() {
  python3 - "$1" <<'PY' || true
import sys, xml.etree.ElementTree as ET
testing = sys.argv[1] + "/Testing/"
tag = open(testing + "TAG").readline().strip()
for test in ET.parse(testing + tag + "/Test.xml").getroot().iter("Test"):
    if test.get("Status") != "failed":
        continue
    measured = {m.get("name"): m.findtext("Value") for m in test.iter("NamedMeasurement")}
    print("== %s: %s, exit value %s" % (test.findtext("Name"), measured.get("Exit Code"), measured.get("Exit Value")))
PY
}

failed=()
for ((run = 1; run <= repeat; run++)); do
  for preset in "${presets[@]}"; do
    label="$preset"
    ((repeat > 1)) && label="$preset, run $run of $repeat"
    echo "== $label: test"
    start=$SECONDS
    status=0
    # -T Test keeps each test's exit value in ctest's record of the run; in
    # that mode ctest finds the build folder only when it is named.
    ctest --preset "$preset" --test-dir "build/$preset" -T Test "$@" || status=$?
    # ctest only names a skipped test; its reason is in the test's own output.
    grep -h '^SKIPPED: ' "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true
    ((status)) && failed+=("$label") && exit_values "build/$preset"
    # A plain run ends with ctest's own summary; a trial says each run's time.
    if ((repeat > 1 || load > 0)); then
      echo "== $label: $( ((status)) && echo failed || echo passed) in $((SECONDS - start)) s"
    fi
  done
done

if ((${#failed[@]})); then
  ((repeat > 1)) && echo "== failed: ${failed[*]}"
  exit 1
fi
