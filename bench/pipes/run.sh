#!/usr/bin/env bash
# The pipe client's waits and connections, under Wine:
#   - processor time of the waiting thread during a 10 s WaitForReply that
#     gets no reply, next to a wait that polls without sleeping;
#   - a soak of connect / send / reply / disconnect cycles (ZB_SOAK_CYCLES,
#     default 10000; each Disconnect gives the worker's pending read its
#     100 ms grace, so 10000 cycles take about 20 minutes).
set -euo pipefail
cd "$(dirname "$0")/../.."
exe=build/windows/bin/pipes_bench.exe
scripts/wine-run "$exe" wait "${ZB_WAIT_MS:-10000}"
scripts/wine-run "$exe" soak "${ZB_SOAK_CYCLES:-10000}"
