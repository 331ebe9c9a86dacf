#!/usr/bin/env bash
# Every Wine process of the prefix runs without address-space randomisation
# (zb_wine in scripts/wine-env.sh says why): a program started through
# scripts/wine-run and the program it starts in turn, here cmd.exe and
# find.exe, and whatever else runs in the prefix, such as Wine's services,
# its desktop and the program scripts/wine-prefix.sh keeps it with.
#   wine_layout_test.sh <source folder>
set -euo pipefail
root=$(realpath "$1")
. "$root/scripts/wine-env.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zb-wine-layout.XXXXXX")
trap 'exec 3>&-; wait; rm -rf "$work"' EXIT
mark="ZB_WINE_LAYOUT_TEST=$$"

# find.exe reads its input until the test closes the fifo.
mkfifo "$work/input"
env "$mark" "$root/scripts/wine-run" cmd.exe /c find '"x"' <"$work/input" >/dev/null 2>&1 &
exec 3>"$work/input"

# Prints "<pid> <personality> <name>" for each Wine process of the prefix.
wine_processes() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$dir/exe" -ef /usr/lib/wine/wine64 ] || continue
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$dir/environ" 2>/dev/null || continue
    echo "$pid $(cat "$dir/personality" 2>/dev/null) $(cat "$dir/comm" 2>/dev/null)"
  done
}
marked() { grep -qzxF "$mark" "/proc/$1/environ" 2>/dev/null; }
# Wine names a process after its command line's program: "find" here.
both_seen() { [[ "$seen " == *" cmd.exe "* && "$seen " == *" find"[.\ ]* ]]; }

seen=""
while ((SECONDS < 60)); do
  seen=""
  while read -r pid personality name; do
    marked "$pid" && seen+=" $name"
  done < <(wine_processes)
  both_seen && break
  sleep 0.2
done
both_seen ||
  { echo "FAIL: cmd.exe and the find.exe it starts did not both come up within 60 s (seen:${seen:- nothing})"; exit 1; }

failures=0
while read -r pid personality name; do
  [ -n "$name" ] || continue # ended meanwhile
  if (((16#$personality & 0x0040000) == 0)); then
    echo "FAIL: $name (pid $pid) runs with address-space randomisation (personality $personality)"
    failures=$((failures + 1))
  else
    echo "ok: $name (pid $pid)"
  fi
done < <(wine_processes)
exit $((failures != 0))
