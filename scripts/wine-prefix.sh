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

# Succeeds when the wineserver that Wine programs of this prefix talk to runs;
# sets server_persistent to yes when that server was started with -p.
#
# Wine names a server's socket directory after the prefix directory's device
# and inode ("server-<dev>-<inode>", in hex), and the server works in that
# directory. So the server of this prefix is the wineserver whose working
# directory has the name of this prefix directory as it is now, or is this
# prefix directory itself: every 30 s, and whenever it flushes, the server
# writes the registry files from within the prefix directory and then goes
# back, which takes long enough under load to be seen. Looking for
# WINEPREFIX=<path> in servers' environments is not the same thing: it also
# matches the server of a prefix deleted and created again at this path, which
# no program reaches any more, and reading an environment through a pipe into
# an early-exiting `grep -q` under pipefail misses a live server whenever that
# environment is larger than one pipe write. (Debian's Wine puts the socket
# directory under $TMPDIR, or /run/user/<uid>: the programs of one run must
# share those, as they do under ctest.)
find_server() {
  server_persistent=no
  # What each step saw, for the trace when no server is found.
  find_seen=""
  local key prefix pid cwd arg args persistent
  key=$(stat -L -c '%d %i' "$WINEPREFIX" 2>/dev/null) || { find_seen="stat of $WINEPREFIX failed"; return 1; }
  # shellcheck disable=SC2086 # device and inode
  key=$(printf 'server-%x-%x' $key)
  prefix=$(realpath "$WINEPREFIX")
  for pid in $(pgrep -x 'wineserver(64)?'); do
    find_seen+=" $pid:"
    cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || { find_seen+="cwd-unreadable"; continue; }
    find_seen+="${cwd##*/}"
    [ "${cwd##*/}" = "$key" ] || [ "$cwd" = "$prefix" ] || continue
    mapfile -d "" args 2>/dev/null <"/proc/$pid/cmdline" || { find_seen+=":cmdline-unreadable"; continue; }
    find_seen+=":$(printf '%s,' "${args[@]}")"
    persistent=no
    for arg in "${args[@]:1}"; do
      case "$arg" in
        -w | -k*) continue 2 ;; # a `wineserver -w` or `-k` at work there, not the server
        -p) persistent=yes ;;   # Debian's wrapper puts -p0 first; ours comes after it
      esac
    done
    server_persistent=$persistent
    return 0
  done
  return 1
}

# Servers of earlier prefixes at this path that were deleted while their
# server ran: nothing reaches them any more, and nothing else would end them.
orphaned_servers() {
  local pid link gone
  gone="$(realpath -m "$WINEPREFIX") (deleted)"
  for pid in $(pgrep -x 'wineserver(64)?'); do
    while IFS= read -r link; do
      if [ "$link" = "$gone" ]; then
        echo "$pid"
        break
      fi
    done < <(readlink "/proc/$pid/fd/"* 2>/dev/null)
  done
}

# fd 9 holds the lock: no child may inherit it, or the lock outlives us.
quiet() { "$@" </dev/null >/dev/null 2>&1 9>&-; }

# Registry settings of the prefix; bump the stamp when they change so that
# existing prefixes take them up.
settings_stamp=2
configure() {
  # Windows created headless need the null graphics driver.
  quiet "${zb_wine[@]}" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  # A crashing program ends at once with an error code instead of waiting
  # in winedbg until the test's time-out.
  quiet "${zb_wine[@]}" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f
  quiet "${zb_wine[@]}" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f
  echo "$settings_stamp" >"$WINEPREFIX/.zb-settings"
}

# Creates the prefix if it is missing. That runs before any persistent server
# of it: a server belongs to the prefix directory as it was when the server
# started, and creating the prefix replaces that directory. Whatever
# short-lived server Wine starts for it is waited for, so none of it stays.
make_prefix() {
  [ -f "$WINEPREFIX/.zb-ready" ] && return 0
  echo "wine-prefix: creating $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  quiet "${zb_wine[@]}" wineboot -i
  touch "$WINEPREFIX/.zb-ready"
  quiet wineserver -w || true
}

settings_current() { [ "$(cat "$WINEPREFIX/.zb-settings" 2>/dev/null)" = "$settings_stamp" ]; }

init() {
  if find_server; then
    settings_current || configure
    return 0
  fi
  make_prefix
  settings_current || {
    configure
    quiet wineserver -w || true
  }
}

# What start saw when it found no persistent server: every wineserver with
# its directory and arguments, appended to $WINEPREFIX.trace.
trace_servers() {
  local pid
  {
    echo "$(date +%T.%N) start in $$ ($1): looking for $(printf 'server-%x-%x' $(stat -L -c '%d %i' "$WINEPREFIX" 2>/dev/null)); the search saw:${find_seen:- no wineserver}"
    for pid in $(pgrep -x 'wineserver(64)?'); do
      echo "  $pid $(readlink "/proc/$pid/cwd" 2>&1) $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>&1) $(awk '{print $3}' "/proc/$pid/stat" 2>&1)"
    done
  } >>"$WINEPREFIX.trace" 2>&1
}

start() {
  if find_server; then
    if [ "$server_persistent" = yes ]; then
      settings_current || configure
      # The program that holds the desktop can be gone (ended by hand, say):
      # once the desktop closed, the next windowed test would own the new one.
      keeper_runs || keep_desktop
      return 0
    fi
    trace_servers "short-lived server found"
    # A short-lived server (a `wine` run by hand) ends by itself once its
    # programs have; only one server at a time can hold the prefix.
    local waited=0
    quiet timeout 120 wineserver -w || waited=$?
    if [ "$waited" -eq 124 ]; then
      echo "wine-prefix: a short-lived wineserver of $WINEPREFIX does not end (a program still runs in it)" >&2
      return 1
    fi
  else
    trace_servers "no server found"
  fi
  make_prefix
  # Whether a server already holds the prefix is the server's own lock to
  # say: a new wineserver that finds it taken exits with status 2. The search
  # above reads a moment of each server's state; nothing here waits for the
  # servers of the prefix from now on, so a running server that the search
  # passed over costs a trace line, not a hang.
  local started=0
  quiet wineserver -p || started=$?
  case "$started" in
    0) ;;
    2) trace_servers "wineserver -p found the prefix's server running" ;;
    *)
      echo "wine-prefix: wineserver -p failed with status $started" >&2
      return 1
      ;;
  esac
  settings_current || configure
  quiet "${zb_wine[@]}" wineboot
  keeper_runs || keep_desktop
}

# Wine closes the desktop (its explorer.exe) a moment after the last program
# using it has gone, and the next program that makes a window starts a new
# one as its own child, with that program's standard error: ctest then
# waits for the test's output to end until that explorer.exe ends, long
# after the test itself did. A program that lasts as long as the server
# holds the desktop, and the explorer.exe it starts has no handle of ours.
# The desktop comes up only as that program makes its first window, a second
# or more after it starts; a test that made a window before then would own
# the desktop, and the program would keep that one, with the test's output,
# for the server's whole life. So this returns once the desktop and the
# program run (start looks for the program, which can have ended).
keep_desktop() {
  (
    exec 9>&- </dev/null >/dev/null 2>&1
    exec "${zb_wine[@]}" notepad.exe
  ) &
  local prefix
  prefix=$(realpath "$WINEPREFIX")
  for _ in $(seq 600); do
    keeper_runs && desktop_runs "$prefix" && return 0
    sleep 0.1
  done
  echo "wine-prefix: Wine's desktop (explorer.exe /desktop) and the notepad.exe that keeps it did not come up within 60 s" >&2
  return 1
}

# Whether the program that keep_desktop started for this prefix still runs.
keeper_runs() {
  local pid
  for pid in $(pgrep -x notepad.exe); do
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null && return 0
  done
  return 1
}

# Whether an explorer.exe /desktop runs in the prefix at $1 (Wine runs each
# program in the Unix directory of its current folder, here C:\windows).
desktop_runs() {
  local pid cwd
  for pid in $(pgrep -f 'explorer\.exe /desktop'); do
    cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || continue
    case "$cwd/" in "$1"/*) return 0 ;; esac
  done
  return 1
}

stop() {
  local pid
  if [ -d "$WINEPREFIX" ]; then
    quiet wineserver -k || true
    quiet wineserver -w || true
  fi
  for pid in $(orphaned_servers); do
    kill -INT "$pid" 2>/dev/null || true # a wineserver's own orderly shut-down, as -k sends
  done
  for _ in $(seq 50); do
    [ -z "$(orphaned_servers)" ] && return 0
    sleep 0.2
  done
  echo "wine-prefix: servers of a deleted prefix still run: $(orphaned_servers)" >&2
  return 1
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
