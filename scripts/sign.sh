#!/usr/bin/env bash
# Signs files in place, Authenticode with SHA-256 (programs and MSI packages
# alike), with the code-signing certificate the environment names:
#   ZB_SIGN_PFX=<certificate and key, PKCS#12>  ZB_SIGN_PASSWORD=<its password>
#   ZB_SIGN_TIMESTAMP=<RFC 3161 time-stamp server URL>   (optional)
#   scripts/sign.sh <file>...
# The password reaches osslsigncode through a file descriptor, never on a
# command line that other users could read.
set -euo pipefail
: "${ZB_SIGN_PFX:?sign.sh: set ZB_SIGN_PFX to the code-signing certificate (.pfx)}"
for file in "$@"; do
  args=(sign -pkcs12 "$ZB_SIGN_PFX" -h sha256 -n "Zerbaloc Messaging Host" -in "$file" -out "$file.signed")
  if [ -n "${ZB_SIGN_TIMESTAMP:-}" ]; then args+=(-ts "$ZB_SIGN_TIMESTAMP"); fi
  rm -f "$file.signed"
  if ! osslsigncode "${args[@]}" -readpass <(printf '%s' "${ZB_SIGN_PASSWORD:-}") >"$file.signed.log" 2>&1; then
    cat "$file.signed.log" >&2
    rm -f "$file.signed" "$file.signed.log"
    echo "sign.sh: cannot sign $file" >&2
    exit 1
  fi
  rm -f "$file.signed.log"
  mv -f "$file.signed" "$file"
done
