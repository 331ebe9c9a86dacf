#!/usr/bin/env bash
# CryptStream on 1 MiB against `openssl speed -evp aes-256-cbc` on 1 MiB
# buffers, side by side in one run: the table-driven rounds against OpenSSL
# with its AES-NI and SSSE3 code masked off, the hardware rounds against
# OpenSSL as it is. Both sides divide by processor time, and the measurements
# alternate over several rounds keeping each side's best, so that other work
# on a shared machine weighs on both alike. Prints the ratios and the targets.
#   ROUNDS (default 3) and SECONDS_PER_RUN (default 1) set the effort.
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build/bench/bin/crypto_bench
if [ ! -x "$bench" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target crypto_bench -j2 >/dev/null
fi
rounds=${ROUNDS:-3}
secs=${SECONDS_PER_RUN:-1}
bytes=1048576
# OPENSSL_ia32cap bit 57 is AES-NI, bit 41 SSSE3 (which its vector-permute AES uses).
masked="~0x200020000000000"

openssl_rate() {  # $1: ia32cap mask or "", $2: -decrypt or ""
  env ${1:+OPENSSL_ia32cap="$1"} openssl speed -evp aes-256-cbc -bytes "$bytes" -seconds "$secs" -mr $2 2>/dev/null |
    awk -F: '/^\+F:/ { print $4 }'
}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((i = 0; i < rounds; i++)); do
  "$bench" "$secs" "$bytes" | awk '{ print "ours", $1, $2, $3 }' >>"$results"
  echo "openssl tables encrypt $(openssl_rate "$masked" "")" >>"$results"
  echo "openssl tables decrypt $(openssl_rate "$masked" -decrypt)" >>"$results"
  echo "openssl hardware encrypt $(openssl_rate "" "")" >>"$results"
  echo "openssl hardware decrypt $(openssl_rate "" -decrypt)" >>"$results"
done

best() { awk -v s="$1" -v p="$2" -v d="$3" '$1 == s && $2 == p && $3 == d && $4 > m { m = $4 } END { print m + 0 }' "$results"; }

echo "CryptStream vs openssl speed -evp aes-256-cbc -bytes $bytes (best of $rounds, MB/s of processor time)"
printf '%-28s %10s %10s %7s %8s\n' "" "ours" "openssl" "ratio" "target"
row() {  # label, path, direction, target
  awk -v l="$1" -v a="$(best ours "$2" "$3")" -v b="$(best openssl "$2" "$3")" -v t="$4" 'BEGIN {
    if (a == 0 || b == 0) { printf "%-28s %10s\n", l, "n/a"; exit }
    r = a / b
    printf "%-28s %10.0f %10.0f %7.2f %8s %s\n", l, a / 1e6, b / 1e6, r, ">= " t, (r >= t ? "met" : "MISSED")
  }'
}
row "tables encrypt (no AES-NI)" tables encrypt 0.8
row "tables decrypt (no AES-NI)" tables decrypt 0.8
row "hardware encrypt" hardware encrypt 0.8
row "hardware decrypt" hardware decrypt 0.5
