#!/usr/bin/env bash
# Builds an installer package: wixl from the .wxs, then the statements of
# Amend.sql applied with msibuild, for what wixl cannot express; then each
# program's file version from its version resource, a short name for every
# file whose name is not one, and the package code.
#   build-msi.sh <output.msi> <package.wxs> <Amend.sql> [-D name=value ...]
# wixl takes no absolute source paths, so values that are absolute paths are
# handed to it relative to the folder it runs in, beside the output. $(var.name)
# in Amend.sql stands for a value given here. A value naming a program
# (.exe) names the source of the File whose Id is the variable's name.
# WINDRES names the resource tool that reads the programs' versions.
# With SOURCE_DATE_EPOCH set, the package is the same file whenever it is
# built from the same files: the files go into the cabinet with that time
# as their date (wixl takes each file's own), and the summary information
# carries it as the package's creation and saving date (wixl writes the
# time of the build there).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
output=$(realpath -m "$1") wxs=$(realpath "$2") sql=$(realpath "$3")
shift 3
windres=${WINDRES:-x86_64-w64-mingw32-windres}
stage="$output.files" dump=""
# wixl works in a folder of its own: it leaves a copy of every Binary
# table stream there, in Binary/.
work="$output.wixl"
rm -rf "$stage" "$work"
mkdir -p "$work"
trap 'rm -rf "$stage" "$work" ${dump:+"$dump"}' EXIT
defines=()
declare -A values=()
programs=()
for arg in "$@"; do
  case "$arg" in
    -D) defines+=("$arg"); continue ;;
  esac
  name=${arg%%=*} value=${arg#*=}
  values[$name]=$value
  case "$value" in
    *.exe | *.EXE) programs+=("$name") ;;
  esac
  case "$value" in
    /*)
      file=$value
      if [ -n "${SOURCE_DATE_EPOCH:-}" ] && [ -f "$file" ]; then
        # One folder per file: two inputs may share a name.
        file="$stage/${#defines[@]}/$(basename "$value")"
        mkdir -p "$(dirname "$file")"
        cp "$value" "$file"
        touch -d "@$SOURCE_DATE_EPOCH" "$file"
      fi
      defines+=("$name=$(realpath -m --relative-to="$work" "$file")") ;;
    *) defines+=("$arg") ;;
  esac
done

# "<file version> <languages>" of a program, from its version resource: the
# four numbers of FILEVERSION, and the decimal language of every
# Translation entry (language, code page pairs), comma-separated.
program_version() {
  local rc version translation languages="" i=0 item
  rc=$("$windres" -J coff -O rc -i "$1") || return 1
  version=$(sed -n -E 's/^ *FILEVERSION +([0-9]+), *([0-9]+), *([0-9]+), *([0-9]+).*/\1.\2.\3.\4/p' <<<"$rc" | head -n 1)
  translation=$(sed -n -E 's/^ *VALUE "Translation", *(.*)$/\1/p' <<<"$rc" | head -n 1)
  [ -n "$version" ] && [ -n "$translation" ] || return 1
  IFS=', ' read -r -a items <<<"$translation"
  for item in "${items[@]}"; do
    [ -n "$item" ] || continue
    if ((i++ % 2 == 0)); then languages+="${languages:+,}$((item))"; fi
  done
  echo "$version $languages"
}

cd "$work"
tmp="$output.tmp"
rm -f "$tmp"
wixl -a x64 "${defines[@]}" -o "$tmp" "$wxs"
while IFS= read -r statement; do
  case "$statement" in '' | --*) continue ;; esac
  while [[ "$statement" =~ \$\(var\.([A-Za-z0-9_]+)\) ]]; do
    name=${BASH_REMATCH[1]}
    [ -n "${values[$name]+set}" ] || { echo "build-msi.sh: $sql uses \$(var.$name), which is not given" >&2; exit 1; }
    statement=${statement//"${BASH_REMATCH[0]}"/"${values[$name]}"}
  done
  msibuild "$tmp" -q "$statement"
done <"$sql"

# wixl leaves a program's version empty and gives it a hash, which makes it
# an unversioned file to Windows Installer: a repair would not replace a
# damaged program, and an older one already in the folder would be kept.
for name in "${programs[@]}"; do
  if ! read -r version languages < <(program_version "${values[$name]}"); then
    echo "build-msi.sh: ${values[$name]} has no readable version resource" >&2
    exit 1
  fi
  msibuild "$tmp" -q "UPDATE \`File\` SET \`Version\` = '$version', \`Language\` = '$languages' WHERE \`File\` = '$name'"
  msibuild "$tmp" -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$name'"
done

/usr/bin/python3 "$here/short-names.py" "$tmp"

# The package code is derived from everything in the package but the code
# itself and the summary's dates, so two builds of the same content are the
# same package to Windows Installer (which refuses a different package of an
# installed product code) and any change of content is a new one. The
# cabinet stands in by the content of the files that went into it: it also
# holds their time stamps, and the same files copied anew are the same
# package.
dump=$(mktemp -d)
msidump -t -s -d "$dump" "$tmp" >/dev/null
sed -i -E '/^(9|12|13)\t/d' "$dump/_SummaryInformation.idt"
rm -f "$dump/_Streams/"$'\005'SummaryInformation
cabinets=$(sed -n -E '4,$ s/^[^\t]*\t[^\t]*\t[^\t]*\t#([^\t]*)\t.*/\1/p' "$dump/Media.idt")
[ -n "$cabinets" ] || { echo "build-msi.sh: the package embeds no cabinet" >&2; exit 1; }
while IFS= read -r cabinet; do
  [ -f "$dump/_Streams/$cabinet" ] || { echo "build-msi.sh: no stream $cabinet" >&2; exit 1; }
  rm -f "$dump/_Streams/$cabinet"
done <<<"$cabinets"
for name in $(printf '%s\n' "${!values[@]}" | LC_ALL=C sort); do
  if [ -f "${values[$name]}" ]; then
    printf '%s %s\n' "$name" "$(sha256sum <"${values[$name]}" | cut -d' ' -f1)"
  fi
done >"$dump/_Streams/files.sha256"
digest=$(cd "$dump" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
code=$(python3 -c 'import sys, uuid; print("{%s}" % str(uuid.uuid5(uuid.UUID("0b6f2d5e-8c41-4a97-b3e2-7d19c6a5f084"), sys.argv[1])).upper())' "$digest")
msibuild "$tmp" -s "$(msiinfo suminfo "$tmp" | sed -n 's/^Subject: //p')" \
  "$(msiinfo suminfo "$tmp" | sed -n 's/^Author: //p')" \
  "$(msiinfo suminfo "$tmp" | sed -n 's/^Template: //p')" "$code"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  /usr/bin/python3 "$here/stamp-msi.py" "$tmp" "$SOURCE_DATE_EPOCH"
fi
mv -f "$tmp" "$output"
