#!/usr/bin/env bash
# The release artifacts made from this build's programs, unsigned and signed
# with a throw-away certificate authority made here: what is reported, the
# checksums, that every signed file verifies against that authority (and
# only it) and fails to once one byte changes, that the packages hold the
# signed programs byte for byte, and that the signed host answers getVersion
# when started as Chrome starts it.
#   release_test.sh <source folder> <build folder>
set -euo pipefail
root=$(realpath "$1") build=$(realpath "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/zb-release-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
version=$(sed -n 's/^project(zbMessagingHost VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
programs=(zbMessagingHost.exe zbHostCheck.exe Zerbaloc.exe)
packages=("zbMessagingHost-$version.msi" "zbMessagingHost-$version-machine.msi")
verify() { osslsigncode verify -CAfile "$1" -in "$2" >"$work/verify.log" 2>&1; }

# Without a certificate: everything is made, and said to be unsigned.
env -u ZB_SIGN_PFX -u ZB_SIGN_PASSWORD -u ZB_SIGN_TIMESTAMP \
  "$root/scripts/release.sh" --from-build "$build" "$work/unsigned" >"$work/unsigned.log" 2>&1 ||
  { cat "$work/unsigned.log"; fail "the unsigned release failed"; }
grep -q '^release: unsigned' "$work/unsigned.log" || fail "the unsigned release does not say it is unsigned"
unsigned="$work/unsigned/zbMessagingHost-$version"
expected=$( (printf '%s\n' "${programs[@]}" "${packages[@]}" SHA256SUMS; printf '%s.debug\n' "${programs[@]}") | LC_ALL=C sort)
[ "$(cd "$unsigned" && LC_ALL=C ls)" = "$expected" ] || fail "the unsigned release holds $(cd "$unsigned" && echo *)"
(cd "$unsigned" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the unsigned release"

# A throw-away authority, a code-signing certificate it issued, and a second
# authority that issued nothing here.
ca="$work/ca"
mkdir -p "$ca"
for authority in ca other; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca/$authority.key" -out "$ca/$authority.pem" -days 2 \
    -subj "/CN=Throw-away test authority $authority" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
openssl req -newkey rsa:2048 -nodes -keyout "$ca/signer.key" -out "$ca/signer.csr" -subj "/CN=Zerbaloc test signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$ca/signer.ext"
openssl x509 -req -in "$ca/signer.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
  -extfile "$ca/signer.ext" -out "$ca/signer.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$ca/signer.key" -in "$ca/signer.pem" -certfile "$ca/ca.pem" \
  -out "$ca/signer.pfx" -passout pass:throw-away

for file in "${programs[@]}" "${packages[@]}"; do
  verify "$ca/ca.pem" "$unsigned/$file" && fail "unsigned $file verifies"
done

ZB_SIGN_PFX="$ca/signer.pfx" ZB_SIGN_PASSWORD=throw-away \
  "$root/scripts/release.sh" --from-build "$build" "$work/signed" >"$work/signed.log" 2>&1 ||
  { cat "$work/signed.log"; fail "the signed release failed"; }
grep -q '^release: signed' "$work/signed.log" || fail "the signed release does not say it is signed"
signed="$work/signed/zbMessagingHost-$version"
(cd "$signed" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the signed release"
for file in "${programs[@]}" "${packages[@]}"; do
  verify "$ca/ca.pem" "$signed/$file" || { cat "$work/verify.log"; fail "signed $file does not verify"; }
  verify "$ca/other.pem" "$signed/$file" && fail "signed $file verifies against an authority that did not issue its certificate"
  # One byte changed half-way through the file.
  cp "$signed/$file" "$work/changed"
  offset=$(($(stat -c %s "$work/changed") / 2))
  byte=$(od -An -tu1 -j "$offset" -N1 "$work/changed" | tr -d ' ')
  printf "\\$(printf %03o $(((byte + 1) % 256)))" | dd of="$work/changed" bs=1 seek="$offset" conv=notrunc status=none
  verify "$ca/ca.pem" "$work/changed" && fail "$file verifies with byte $offset changed"
done

# The packages hold the signed programs, byte for byte.
for package in "${packages[@]}"; do
  rm -rf "$work/extracted"
  mkdir -p "$work/extracted"
  (cd "$work/extracted" && msiextract "$signed/$package" >/dev/null)
  for program in "${programs[@]}"; do
    found=$(find "$work/extracted" -type f -name "$program" | head -n 1)
    if [ -z "$found" ]; then
      fail "$package holds no $program"
    elif ! cmp -s "$found" "$signed/$program"; then
      fail "$program in $package is not the signed one"
    fi
  done
done

# The signed host, started as Chrome starts it (through cmd.exe, on two
# named pipes), answers getVersion with the signed application's version.
# Wine quotes each argument it passes on as needed; the folder has no blank.
host="Z:${signed//\//\\}\\zbMessagingHost.exe"
output=$(printf '{"cmd":"getVersion"}\n' |
  timeout 120 "$root/scripts/wine-run" "$build/bin/zbNMClient.exe" --as chrome -- \
    "$host" chrome-extension://kdmbpfhlaneogcjibjogmaekflpnhdci/ 2>&1) || true
grep -qF '{"cmd":"getVersion","version":"17.0.3"}' <<<"$output" ||
  fail "the signed host did not answer getVersion: $output"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "release artifacts: unsigned and signed as expected"
