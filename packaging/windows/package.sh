#!/usr/bin/env bash
# Makes the Windows deliverables from a MinGW-w64 build (scripts/test-windows.sh
# makes one): a portable zip and an NSIS installer, both named with the
# programs' version, in BUILD_DIR/dist. Checks first that each program needs
# no DLL beyond those every Windows has.
#
# usage: packaging/windows/package.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: package.sh BUILD_DIR}" && pwd)

fail() {
  echo "package-windows: $*" >&2
  exit 1
}
command -v makensis >/dev/null || fail "makensis is missing: run scripts/deps.sh --tests"
command -v zip >/dev/null || fail "zip is missing: run scripts/deps.sh --tests"
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
[ -n "$objdump" ] || fail "x86_64-w64-mingw32-objdump is missing: run scripts/deps.sh --tests"
strip=$(command -v x86_64-w64-mingw32-strip || true)
[ -n "$strip" ] || fail "x86_64-w64-mingw32-strip is missing: run scripts/deps.sh --tests"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
name="vantrel-$version-windows-amd64"

# The system's own DLLs, present on every Windows: nothing else may be needed.
readonly SYSTEM_DLLS='^(advapi32|comctl32|comdlg32|gdi32|kernel32|msvcrt|ole32|oleaut32|shell32|user32|winmm|ws2_32|bcrypt|api-ms-win-.*)\.dll$'

stage="$build/dist/$name"
rm -rf "$stage"
mkdir -p "$stage"
for program in vantrel vantrel-cli; do
  exe=$(find "$build" -name "$program.exe" -not -path '*/CMakeFiles/*' -not -path '*/dist/*' | head -n 1)
  [ -n "$exe" ] || fail "$program.exe was not built"
  while read -r dll; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    [[ "$lower" =~ $SYSTEM_DLLS ]] || fail "$program.exe needs $dll, which Windows does not have"
  done < <("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
  # The build's debugging information stays in the build.
  "$strip" -o "$stage/$program.exe" "$exe"
done
# Text files with Windows line ends, so that Notepad shows them as lines.
sed "s/@VERSION@/$version/g; s/\$/\r/" "$here/README.txt" >"$stage/README.txt"
sed 's/$/\r/' "$root/packaging/copyright" >"$stage/LICENSE.txt"

zip_file="$build/dist/$name.zip"
rm -f "$zip_file"
(cd "$build/dist" && zip -q -X -r "$name.zip" "$name")
echo "package-windows: $zip_file"

# The installer also takes the icon, for itself and its uninstaller.
cp "$root/app/win32/vantrel.ico" "$stage/vantrel.ico"
setup="$build/dist/$name-setup.exe"
makensis -V2 -DVERSION="$version" -DSOURCE="$stage" -DOUTFILE="$setup" "$here/vantrel.nsi"
rm -f "$stage/vantrel.ico"
echo "package-windows: $setup"
