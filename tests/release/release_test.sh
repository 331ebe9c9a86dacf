#!/usr/bin/env bash
# The release artifacts made from this build's programs, unsigned and signed
# with a throw-away certificate authority made here: what is reported, the
# checksums, that every signed file verifies against that authority (and
# only it) and fails to once one byte changes, that the packages hold the
# signed programs and the third-party notices byte for byte, that the
# signed host answers getVersion when started as Chrome starts it, that a
# release that must be signed fails without a usable certificate, and that
# the notices and the bill of materials name every component found in the
# programs' symbols, with the packages the toolchain really took them from.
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
env -u ZB_SIGN_PFX -u ZB_SIGN_PASSWORD -u ZB_SIGN_TIMESTAMP -u ZB_SIGN_REQUIRED \
  "$root/scripts/release.sh" --from-build "$build" "$work/unsigned" >"$work/unsigned.log" 2>&1 ||
  { cat "$work/unsigned.log"; fail "the unsigned release failed"; }
grep -q '^release: unsigned' "$work/unsigned.log" || fail "the unsigned release does not say it is unsigned"
unsigned="$work/unsigned/zbMessagingHost-$version"
sbom="zbMessagingHost-$version.cdx.json"
expected=$( (printf '%s\n' "${programs[@]}" "${packages[@]}" SHA256SUMS THIRD-PARTY-NOTICES.txt "$sbom"
  printf '%s.debug\n' "${programs[@]}") | LC_ALL=C sort)
[ "$(cd "$unsigned" && LC_ALL=C ls)" = "$expected" ] || fail "the unsigned release holds $(cd "$unsigned" && echo *)"
(cd "$unsigned" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the unsigned release"

# Each component, the symbols that show it in a program (in the program's
# debug information, which keeps its symbol table), and a file of it whose
# Debian package the notices must carry: a library the compiler links, or a
# header.
components=(
  "libstdc++|__cxa_throw|_ZSt9terminatev|lib:libstdc++.a"
  "libgcc|_Unwind_Resume|___chkstk_ms|lib:libgcc.a"
  "libssp|__stack_chk_fail|__stack_chk_fail|lib:libssp.a"
  "winpthreads|pthread_mutex_lock|pthread_once|lib:libpthread.a"
  "mingw-w64 runtime|mainCRTStartup|__mingw_init_ehandler|lib:libmingw32.a"
  "RapidJSON|_ZN9rapidjson|_ZN9rapidjson|header:/usr/include/rapidjson/document.h"
)
package_of() {
  local file=${1#*:}
  [ "${1%%:*}" = lib ] && file=$(realpath "$(x86_64-w64-mingw32-g++-posix -print-file-name="$file")")
  dpkg-query -S "$file" 2>/dev/null | head -n 1 | cut -d: -f1
}
# The notices and the bill of materials of a release against the programs.
check_contents() {
  local dir=$1 program row name first second file package symbols listed in_sbom copyright
  /usr/bin/python3 "$root/tests/release/check-sbom.py" "$dir/$sbom" ||
    fail "$(basename "$(dirname "$dir")"): $sbom does not follow the CycloneDX 1.5 schema"
  for program in "${programs[@]}"; do
    [ "$(jq -r --arg p "$program" '.components[] | select(.name == $p) | .hashes[] | select(.alg == "SHA-256") | .content' \
      "$dir/$sbom")" = "$(sha256sum <"$dir/$program" | cut -d' ' -f1)" ] || fail "$sbom has another SHA-256 for $program"
    symbols=$(x86_64-w64-mingw32-nm "$dir/$program.debug" | awk '{print $NF}')
    found=0
    for row in "${components[@]}"; do
      IFS='|' read -r name first second file <<<"$row"
      listed=$(jq -r --arg p "$program" '.dependencies[] | select(.ref == "program:" + $p) | .dependsOn[]' "$dir/$sbom")
      in_sbom=no
      grep -qxF "component:$name" <<<"$listed" && in_sbom=yes
      if grep -q -e "^$first" -e "^$second" <<<"$symbols"; then
        found=$((found + 1))
        [ "$in_sbom" = yes ] || fail "$program holds $name, which $sbom does not list for it"
        # The summary line of the component names the program.
        awk -v name="$name:" -v program="$program" '$1 " " $2 == name || $1 == name { want = 1; next }
          want && /^  in:/ { found = index($0, program) > 0; exit } END { exit !found }' "$dir/THIRD-PARTY-NOTICES.txt" ||
          fail "THIRD-PARTY-NOTICES.txt does not say that $program holds $name"
        package=$(package_of "$file")
        copyright=$(realpath "/usr/share/doc/$package/copyright")
        python3 -c 'import sys; sys.exit(open(sys.argv[1]).read() not in open(sys.argv[2]).read())' \
            "$copyright" "$dir/THIRD-PARTY-NOTICES.txt" ||
          fail "THIRD-PARTY-NOTICES.txt lacks the copyright file of $package, which $name of $program comes from"
        [ "$(jq -r --arg n "$name" '.components[] | select(.name == $n) | .version' "$dir/$sbom" | head -n 1)" = \
          "$(dpkg-query -W -f '${Version}' "$package")" ] || fail "$sbom has another version of $name than $package's"
      elif [ "$in_sbom" = yes ]; then
        fail "$sbom lists $name for $program, whose symbols show none of it"
      fi
    done
    ((found >= 5)) || fail "only $found components found in $program: the symbols are not where this test looks"
  done
  python3 -c 'import sys; sys.exit(open(sys.argv[1]).read() not in open(sys.argv[2]).read())' \
    /usr/share/common-licenses/GPL-3 "$dir/THIRD-PARTY-NOTICES.txt" ||
    fail "THIRD-PARTY-NOTICES.txt lacks the full text of the GPL, version 3"
  grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$dir/THIRD-PARTY-NOTICES.txt" ||
    fail "THIRD-PARTY-NOTICES.txt lacks the GCC Runtime Library Exception"
}
check_contents "$unsigned"
# A bill of materials that breaks the schema is refused: the check is real.
jq '.components[0].hashes = [{"alg": "SHA256", "content": "0"}]' "$unsigned/$sbom" >"$work/broken.cdx.json"
/usr/bin/python3 "$root/tests/release/check-sbom.py" "$work/broken.cdx.json" >/dev/null &&
  fail "check-sbom.py accepts a hash algorithm CycloneDX does not know"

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

# The same key in certificates no release may be signed with: one that has
# expired, one not for code signing.
mkdir -p "$ca/db"
: >"$ca/db/index.txt"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' >"$ca/server.ext"
printf '[ca]\ndefault_ca = test\n[test]\ndatabase = %s\nnew_certs_dir = %s\nserial = %s\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n' \
  "$ca/db/index.txt" "$ca/db" "$ca/db/serial" >"$ca/ca.cnf"
echo 01 >"$ca/db/serial"
openssl ca -batch -config "$ca/ca.cnf" -cert "$ca/ca.pem" -keyfile "$ca/ca.key" -in "$ca/signer.csr" -out "$ca/expired.pem" \
  -startdate 20200101000000Z -enddate 20200102000000Z -extfile "$ca/signer.ext" -notext 2>/dev/null
openssl x509 -req -in "$ca/signer.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
  -extfile "$ca/server.ext" -out "$ca/server.pem" 2>/dev/null
for certificate in expired server; do
  openssl pkcs12 -export -inkey "$ca/signer.key" -in "$ca/$certificate.pem" -certfile "$ca/ca.pem" \
    -out "$ca/$certificate.pfx" -passout pass:throw-away
done

for file in "${programs[@]}" "${packages[@]}"; do
  verify "$ca/ca.pem" "$unsigned/$file" && fail "unsigned $file verifies"
done

# A release that must be signed: the switch or the environment, and each way
# a certificate can be missing or unusable; every one fails before anything
# is packed, and says why.
required_cases=(
  "switch, no certificate|--require-signature|||a signed release is required"
  "environment, no certificate||ZB_SIGN_REQUIRED=1||a signed release is required"
  "environment says yes||ZB_SIGN_REQUIRED=yes||a signed release is required"
  "a value that is neither||ZB_SIGN_REQUIRED=maybe|ca/signer.pfx:throw-away|ZB_SIGN_REQUIRED is 1 or 0"
  "unreadable certificate|--require-signature||ca/missing.pfx:throw-away|cannot read"
  "wrong password|--require-signature||ca/signer.pfx:wrong|does not open"
  "not a PKCS#12 file|--require-signature||ca/signer.pem:throw-away|does not open"
  "expired certificate|--require-signature||ca/expired.pfx:throw-away|has expired"
  "not for code signing|--require-signature||ca/server.pfx:throw-away|not for code signing"
  "not for code signing, without the switch|||ca/server.pfx:throw-away|not for code signing"
)
for row in "${required_cases[@]}"; do
  IFS='|' read -r what switch environment certificate message <<<"$row"
  sign=(-u ZB_SIGN_PFX -u ZB_SIGN_PASSWORD)
  if [ -n "$certificate" ]; then sign=("ZB_SIGN_PFX=$work/${certificate%%:*}" "ZB_SIGN_PASSWORD=${certificate#*:}"); fi
  rm -rf "$work/required"
  if env -u ZB_SIGN_REQUIRED -u ZB_SIGN_TIMESTAMP "${sign[@]}" $environment \
    "$root/scripts/release.sh" $switch --from-build "$build" "$work/required" >"$work/required.log" 2>&1; then
    fail "$what: the release succeeded"
  fi
  grep -qF -- "$message" "$work/required.log" || fail "$what: the release did not say '$message': $(cat "$work/required.log")"
  grep -q '^release: unsigned' "$work/required.log" && fail "$what: the release went out unsigned"
  [ -z "$(find "$work/required" -name '*.msi' 2>/dev/null)" ] || fail "$what: packages were made"
done

ZB_SIGN_PFX="$ca/signer.pfx" ZB_SIGN_PASSWORD=throw-away ZB_SIGN_REQUIRED=1 \
  "$root/scripts/release.sh" --from-build "$build" "$work/signed" >"$work/signed.log" 2>&1 ||
  { cat "$work/signed.log"; fail "the signed release failed"; }
grep -q '^release: signed' "$work/signed.log" || fail "the signed release does not say it is signed"
signed="$work/signed/zbMessagingHost-$version"
(cd "$signed" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the signed release"
check_contents "$signed"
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
  for program in "${programs[@]}" THIRD-PARTY-NOTICES.txt; do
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
