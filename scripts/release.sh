#!/usr/bin/env bash
# Builds the release artifacts of the commit checked out, from a clean copy
# of that commit (uncommitted changes are left out), into one folder:
#   scripts/release.sh [--require-signature] [<output folder>]             default: release/
#   scripts/release.sh [--require-signature] --from-build <build folder> [<output folder>]
# The second form packs the programs of an existing Windows build instead of
# building the commit afresh (the tests use it; such artifacts are not
# reproducible).
#
# <output folder>/zbMessagingHost-<version>/ then holds the packages, the
# programs they contain, the programs' debug information (*.exe.debug), the
# third-party notices the packages install, a CycloneDX bill of materials
# (zbMessagingHost-<version>.cdx.json), and SHA256SUMS over all of them.
#
# Signing: with ZB_SIGN_PFX (a PKCS#12 file holding a code-signing
# certificate and its key) and ZB_SIGN_PASSWORD set, and optionally
# ZB_SIGN_TIMESTAMP (an RFC 3161 time-stamp server), every program is signed
# before it goes into a package and every package after it is built. A
# certificate that does not open with the password, has no key, has expired
# or is not for code signing stops the release before anything is built.
# Without a certificate the artifacts are unsigned, and the command says so;
# with --require-signature, or ZB_SIGN_REQUIRED=1 in the environment (for
# pipelines), a release without a usable certificate fails instead.
#
# Two builds of one commit give byte-identical unsigned artifacts: dates
# come from the commit (SOURCE_DATE_EPOCH), no build path is embedded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

case "${ZB_SIGN_REQUIRED:-}" in
  '' | 0 | no | false) require_signature=no ;;
  1 | yes | true) require_signature=yes ;;
  *) echo "release.sh: ZB_SIGN_REQUIRED is 1 or 0, not '$ZB_SIGN_REQUIRED'" >&2; exit 2 ;;
esac
from_build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --require-signature) require_signature=yes; shift ;;
    --from-build)
      from_build=$(realpath "${2:?release.sh: --from-build needs a build folder}")
      shift 2 ;;
    -*) echo "release.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
out=$(realpath -m "${1:-$root/release}")

# The packages of a release: the build's target, its file in bin/, its name
# in the release.
version=$(sed -n 's/^project(zbMessagingHost VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "release.sh: no version in CMakeLists.txt" >&2; exit 1; }
packages=(
  "zbMessagingHostPackage zbMessagingHost.msi zbMessagingHost-$version.msi"                       # per user
  "zbMessagingHostMachinePackage zbMessagingHost-machine.msi zbMessagingHost-$version-machine.msi"  # per machine
)
programs=(zbMessagingHost.exe zbHostCheck.exe Zerbaloc.exe)

commit=$(git -C "$root" rev-parse HEAD)
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct "$commit")}"
# Whether the certificate can sign a release that Windows accepts; the
# reason when it cannot.
certificate_problem() {
  local pem
  [ -r "$ZB_SIGN_PFX" ] || { echo "cannot read ZB_SIGN_PFX=$ZB_SIGN_PFX"; return; }
  # Files exported by older Windows use algorithms OpenSSL 3 keeps apart.
  for legacy in "" -legacy; do
    if pem=$(openssl pkcs12 $legacy -in "$ZB_SIGN_PFX" -passin file:<(printf '%s' "${ZB_SIGN_PASSWORD:-}") \
      -nodes 2>/dev/null); then break; fi
    pem=""
  done
  [ -n "$pem" ] || { echo "$ZB_SIGN_PFX does not open with ZB_SIGN_PASSWORD (or is no PKCS#12 file)"; return; }
  grep -q -- '-----BEGIN .*PRIVATE KEY-----' <<<"$pem" || { echo "$ZB_SIGN_PFX holds no private key"; return; }
  # The certificate that belongs to the key (-clcerts), not its issuers.
  pem=$(openssl pkcs12 ${legacy:-} -in "$ZB_SIGN_PFX" -passin file:<(printf '%s' "${ZB_SIGN_PASSWORD:-}") \
    -clcerts -nokeys 2>/dev/null)
  openssl x509 -noout -checkend 0 <<<"$pem" >/dev/null 2>&1 || { echo "the certificate in $ZB_SIGN_PFX has expired"; return; }
  openssl x509 -noout -ext extendedKeyUsage <<<"$pem" 2>/dev/null | grep -q 'Code Signing' ||
    { echo "the certificate in $ZB_SIGN_PFX is not for code signing"; return; }
}
if [ -n "${ZB_SIGN_PFX:-}" ]; then
  problem=$(certificate_problem)
  [ -z "$problem" ] || { echo "release.sh: $problem" >&2; exit 1; }
elif [ "$require_signature" = yes ]; then
  echo "release.sh: a signed release is required (--require-signature or ZB_SIGN_REQUIRED=1), but ZB_SIGN_PFX is not set" >&2
  exit 1
fi

dest="$out/zbMessagingHost-$version"
rm -rf "$dest"
mkdir -p "$dest"

if [ -z "$from_build" ]; then
  "$root/scripts/bootstrap.sh" >/dev/null
  # A fresh copy of the commit, built in a folder of its own.
  work="$out/.build-$version"
  rm -rf "$work"
  mkdir -p "$work/source"
  git -C "$root" archive --format=tar "$commit" | tar -x -C "$work/source"
  from_build="$work/build"
  echo "release: building commit $commit (version $version)"
  cmake -S "$work/source" -B "$from_build" -G Ninja \
    --toolchain "$work/source/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DZB_REPRODUCIBLE=ON >/dev/null
  targets=()
  for package in "${packages[@]}"; do
    read -r target _ <<<"$package"
    targets+=("$target")
  done
  cmake --build "$from_build" --target "${targets[@]}"
fi

bin="$from_build/bin"
for program in "${programs[@]}"; do
  cp "$bin/$program" "$bin/$program.debug" "$dest/"
done
cp "$bin/THIRD-PARTY-NOTICES.txt" "$dest/"
signed=no
if [ -n "${ZB_SIGN_PFX:-}" ]; then
  (cd "$dest" && "$root/scripts/sign.sh" "${programs[@]}")
  signed=yes
fi
# Each package built again, as the build made it, around the programs above.
for package in "${packages[@]}"; do
  read -r _ file name <<<"$package"
  mapfile -t args <"$bin/$file.args"
  for i in "${!args[@]}"; do
    value="${args[$i]#*=}"
    for program in "${programs[@]}"; do
      if [ "$value" = "$bin/$program" ]; then args[$i]="${args[$i]%%=*}=$dest/$program"; fi
    done
  done
  "$root/installer/build-msi.sh" "$dest/$name" "${args[@]}"
  if [ "$signed" = yes ]; then "$root/scripts/sign.sh" "$dest/$name"; fi
done
# What the programs as shipped are made of, from the build's link maps.
(cd "$bin" && WINDRES=x86_64-w64-mingw32-windres /usr/bin/python3 "$root/installer/third-party.py" sbom \
  --product "Zerbaloc Messaging Host" --version "$version" --build "$from_build" --shipped "$dest" \
  --output "$dest/zbMessagingHost-$version.cdx.json" "${programs[@]/#/$bin/}")
(cd "$dest" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs sha256sum -- >SHA256SUMS)

echo "release: $dest"
(cd "$dest" && for file in *; do printf '  %10d  %s\n' "$(stat -c %s "$file")" "$file"; done)
if [ "$signed" = yes ]; then
  echo "release: signed with $ZB_SIGN_PFX"
else
  echo "release: unsigned (no certificate: set ZB_SIGN_PFX and ZB_SIGN_PASSWORD to sign)"
fi
