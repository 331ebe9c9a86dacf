#!/usr/bin/env bash
# Manages the private Wine prefix and its persistent wineserver.
#   init    create the prefix (once) with the null graphics driver
#   start   make sure a persistent wineserver and Wine's services run for the prefix
#   stop    stop that wineserver and everything Wine started under it
#
# Everything Wine starts in the background is started here with its standard
# handles on /dev/null: a Wine service that inherited a caller's output pipe
# would keep that pipe open and make ctest or CI wait for ever.
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"

lock="$WINEPREFIX.lock"

server_running() {
  local pid
  for pid in $(pgrep -x 'wineserver64|wineserver' 2>/dev/null); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      return 0
    fi
  done
  return 1
}

# fd 9 holds the lock: no child may inherit it, or the lock outlives us.
quiet() { "$@" </dev/null >/dev/null 2>&1 9>&-; }

init() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ -f "$WINEPREFIX/.zb-ready" ]; then return 0; fi
  echo "wine-prefix: creating $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  # wineboot makes the prefix and its own short-lived server; wait for that
  # server to go away so no process is left behind.
  quiet wine wineboot -i
  quiet wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  quiet wineserver -w || true
  touch "$WINEPREFIX/.zb-ready"
}

start() {
  [ -f "$WINEPREFIX/.zb-ready" ] || init
  server_running && return 0
  quiet wineserver -p
  quiet wine wineboot
}

stop() {
  server_running || return 0
  quiet wineserver -k || true
  quiet wineserver -w || true
}

cmd=${1:-start}
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$lock"
flock 9
case "$cmd" in
  init) init ;;
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 init|start|stop" >&2; exit 2 ;;
esac
