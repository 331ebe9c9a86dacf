#!/usr/bin/env bash
# Builds the release of the commit checked out twice, in two folders, and
# compares every artifact byte for byte. Unsigned: a signature carries the
# time of signing, so only unsigned artifacts can be the same.
#   scripts/reproducible.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zb-reproducible.XXXXXX")
# Kept when something differs, to be looked into.
keep=no
trap '[ "$keep" = yes ] || rm -rf "$work"' EXIT
for build in first second; do
  start=$(date +%s)
  if ! env -u ZB_SIGN_PFX -u ZB_SIGN_PASSWORD -u ZB_SIGN_TIMESTAMP -u ZB_SIGN_REQUIRED \
    "$root/scripts/release.sh" "$work/$build" >"$work/$build.log" 2>&1; then
    cat "$work/$build.log"
    keep=yes
    echo "reproducible: the $build release build failed (kept in $work)"
    exit 1
  fi
  echo "reproducible: $build release build took $(($(date +%s) - start)) s"
done
first=$(find "$work/first" -mindepth 1 -maxdepth 1 -type d -name 'zbMessagingHost-*')
second="$work/second/$(basename "$first")"
differ=0
names=$( (cd "$first" && ls; cd "$second" && ls) | LC_ALL=C sort -u)
for name in $names; do
  if cmp -s "$first/$name" "$second/$name"; then
    echo "  same     $name"
  else
    echo "  DIFFERS  $name"
    differ=$((differ + 1))
  fi
done
if ((differ)); then
  keep=yes
  echo "reproducible: $differ artifacts differ between two builds of one commit (both kept in $work)"
  exit 1
fi
echo "reproducible: every artifact is the same in both builds"
