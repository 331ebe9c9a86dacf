#!/usr/bin/env bash
# Relay round trips of the host against the protocol it speaks (done on one
# thread) and against the floor of its topology, side by side under one
# persistent wineserver; then the host's processor time over an unanswered
# 10 s wait and its peak memory relaying 1 MiB. Uses the user's pipe: run
# nothing else that starts Zerbaloc.exe meanwhile.
# Optional argument: rounds at 100 B (default 200).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/wine-run build/windows/bin/zbRelayBench.exe "${1:-200}"
