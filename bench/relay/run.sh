#!/usr/bin/env bash
# Relay round trips of the host against the protocol it speaks (done on one
# thread) and against the floor of its topology, side by side under one
# persistent wineserver; then the host's processor time over an unanswered
# 10 s wait and its peak memory relaying 1 MiB. Uses the user's pipe: run
# nothing else that starts Zerbaloc.exe meanwhile.
# Optional arguments: rounds at 100 B (default 200), then file names of other
# builds of the host put beside it in build/windows/bin, measured side by
# side with it (an earlier build, for a before and after from one run).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/wine-run build/windows/bin/zbRelayBench.exe "${1:-200}" "${@:2}"
