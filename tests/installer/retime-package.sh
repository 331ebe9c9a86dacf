#!/usr/bin/env bash
# Builds a package again, as another build made it, from copies of its files
# with time stamps a day later: what copying the same programs anew gives.
#   retime-package.sh <the other package's .msi.args> <output.msi>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
args_file=$1 output=$(realpath -m "$2")
copies="$output.sources"
rm -rf "$copies"
mkdir -p "$copies"
mapfile -t args <"$args_file"
for i in "${!args[@]}"; do
  name=${args[$i]%%=*} value=${args[$i]#*=}
  [ "$name" != "${args[$i]}" ] && [ "${value:0:1}" = / ] && [ -f "$value" ] || continue
  mkdir -p "$copies/$name"
  copy="$copies/$name/$(basename "$value")"
  cp "$value" "$copy"
  touch -d "@$(($(stat -c %Y "$value") + 86400))" "$copy"
  args[$i]="$name=$copy"
done
env -u SOURCE_DATE_EPOCH "$root/installer/build-msi.sh" "$output" "${args[@]}"
rm -rf "$copies"
