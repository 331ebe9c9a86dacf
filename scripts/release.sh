#!/usr/bin/env bash
# Builds the release artifacts of the commit checked out, from a clean copy
# of that commit (uncommitted changes are left out), into one folder:
#   scripts/release.sh [<output folder>]                 default: release/
#   scripts/release.sh --from-build <build folder> [<output folder>]
# The second form packs the programs of an existing Windows build instead of
# building the commit afresh (the tests use it; such artifacts are not
# reproducible).
#
# <output folder>/zbMessagingHost-<version>/ then holds the packages, the
# programs they contain, the programs' debug information (*.exe.debug), and
# SHA256SUMS over all of them.
#
# Signing: with ZB_SIGN_PFX (a PKCS#12 file holding a code-signing
# certificate and its key) and ZB_SIGN_PASSWORD set, and optionally
# ZB_SIGN_TIMESTAMP (an RFC 3161 time-stamp server), every program is signed
# before it goes into a package and every package after it is built.
# Without them the artifacts are unsigned, and the command says so.
#
# Two builds of one commit give byte-identical unsigned artifacts: dates
# come from the commit (SOURCE_DATE_EPOCH), no build path is embedded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

from_build=""
if [ "${1:-}" = "--from-build" ]; then
  from_build=$(realpath "${2:?release.sh: --from-build needs a build folder}")
  shift 2
fi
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
if [ -n "${ZB_SIGN_PFX:-}" ]; then
  [ -r "$ZB_SIGN_PFX" ] || { echo "release.sh: cannot read ZB_SIGN_PFX=$ZB_SIGN_PFX" >&2; exit 1; }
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
(cd "$dest" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs sha256sum -- >SHA256SUMS)

echo "release: $dest"
(cd "$dest" && for file in *; do printf '  %10d  %s\n' "$(stat -c %s "$file")" "$file"; done)
if [ "$signed" = yes ]; then
  echo "release: signed with $ZB_SIGN_PFX"
else
  echo "release: unsigned (no certificate: set ZB_SIGN_PFX and ZB_SIGN_PASSWORD to sign)"
fi
