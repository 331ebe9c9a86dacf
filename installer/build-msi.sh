#!/usr/bin/env bash
# Builds the installer package: wixl from the .wxs, then the statements of
# Amend.sql applied with msibuild, for what wixl cannot express.
#   build-msi.sh <output.msi> <package.wxs> <Amend.sql> [-D name=value ...]
# wixl takes no absolute source paths, so values that are absolute paths are
# handed to it relative to the output's folder, where it runs.
set -euo pipefail
output=$(realpath -m "$1") wxs=$(realpath "$2") sql=$(realpath "$3")
shift 3
defines=()
for arg in "$@"; do
  case "$arg" in
    *=/*) defines+=("${arg%%=*}=$(realpath -m --relative-to="$(dirname "$output")" "${arg#*=}")") ;;
    *) defines+=("$arg") ;;
  esac
done
cd "$(dirname "$output")"
tmp="$output.tmp"
rm -f "$tmp"
wixl -a x64 "${defines[@]}" -o "$tmp" "$wxs"
while IFS= read -r statement; do
  case "$statement" in '' | --*) continue ;; esac
  msibuild "$tmp" -q "$statement"
done <"$sql"
mv -f "$tmp" "$output"
