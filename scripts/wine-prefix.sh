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

# Registry settings of the prefix; bump the stamp when they change so that
# existing prefixes take them up.
settings_stamp=2
configure() {
  # Windows created headless need the null graphics driver.
  quiet wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  # A crashing program ends at once with an error code instead of waiting
  # in winedbg until the test's time-out.
  quiet wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f
  quiet wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f
  echo "$settings_stamp" >"$WINEPREFIX/.zb-settings"
}

# Creates the prefix if it is missing and brings its settings up to date.
# Runs without a persistent server: whatever short-lived server Wine starts
# for it is waited for, so none of it stays behind.
prepare() {
  if [ ! -f "$WINEPREFIX/.zb-ready" ]; then
    echo "wine-prefix: creating $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    quiet wine wineboot -i
    touch "$WINEPREFIX/.zb-ready"
  fi
  settings_current || configure
  quiet wineserver -w || true
}

settings_current() { [ "$(cat "$WINEPREFIX/.zb-settings" 2>/dev/null)" = "$settings_stamp" ]; }

init() {
  if server_running; then
    settings_current || configure
  else
    prepare
  fi
}

start() {
  if server_running; then
    settings_current || configure
    return 0
  fi
  prepare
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
