#!/usr/bin/env bash
# Start-up time of the host against a trivial console program, side by side
# under one persistent wineserver. Optional argument: repetitions (default 100).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/wine-run build/windows/bin/zbStartupBench.exe "${1:-100}"
