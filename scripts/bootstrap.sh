#!/usr/bin/env bash
# Puts everything the build and the tests need on a fresh Debian 12 machine,
# then makes the private Wine prefix under build/. Safe to run again: it only
# installs what is missing and only creates the prefix once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  cmake ninja-build g++ clang libclang-rt-dev   # native build, sanitizers, libFuzzer
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine64 wine                                  # runs the Windows binaries
  googletest rapidjson-dev openssl             # test framework, JSON reader, bench reference
  procps                                       # pgrep, used to find the persistent wineserver
  chromium firefox-esr python3                 # the browser tests: real browsers, their harness
  wixl msitools                                # the installer packages: wixl builds them, msibuild amends them
                                               # (and python3, above, derives their package codes)
  gir1.2-libmsi-1.0 python3-gi                 # ...and their summary dates are set for reproducible builds
  osslsigncode                                 # release artifacts: Authenticode signing and verification
  python3-jsonschema jq                        # ...and their bill of materials checked against its schema
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q </dev/null
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

"$here/wine-prefix.sh" init
