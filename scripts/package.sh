#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian and runs the programs from
# its extracted tree, so that what ships is what was tested.
#
#   scripts/package.sh [BUILD_DIR]
#
# Given a BUILD_DIR (scripts/test.sh passes its own, already built), packs
# that build: nothing is compiled again. Without one, packs a Release build
# of the programs alone, with Debian's hardening flags, made in
# $VANTREL_PACKAGE_BUILD_DIR (default build-pkg). The .deb is left in the
# build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only lintian on top of what building needs: no cross compiler, no Wine.
bash scripts/deps.sh lintian

jobs=$(nproc 2>/dev/null || echo 2)
# The window ends at once on a file it cannot open; this only stops a hang.
window_timeout_seconds=60
# A body of a few packets, not a multiple of the packet size.
sample_body_bytes=1000
build=${1:-${VANTREL_PACKAGE_BUILD_DIR:-build-pkg}}
started=$SECONDS
step() { echo "== package.sh: $* ($((SECONDS - started)) s)" >&2; }
fail() {
  echo "package.sh: $*" >&2
  exit 1
}

if [ $# -gt 0 ] && [ ! -f "$build/CMakeCache.txt" ]; then
  # Configuring it here would leave a Release build without tests in its cache.
  fail "$build is not a configured build; run without it for a build of its own"
fi
if [ -f "$build/CMakeCache.txt" ]; then
  step "reusing the build in $build"
  # The manual pages and icons may have been left out of that build.
  cmake "$build" -DVANTREL_PACKAGE_FILES=ON >/dev/null
else
  step "configuring a Release build in $build"
  # The flags Debian builds its own packages with (hardening, -O2), less the
  # debug information that stripping would throw away. Release's own -O3
  # makes g++ 12 warn falsely (-Wrestrict) on string concatenation.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cxxflags=$(dpkg-buildflags --get CPPFLAGS)" "$(dpkg-buildflags --get CXXFLAGS)
  cxxflags=$(echo " $cxxflags " | sed -e 's/ -g / /g')
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=OFF \
    -DVANTREL_PACKAGE_FILES=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
fi

step "building"
cmake --build "$build" -j"$jobs"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/vantrel_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
step "packing $deb"
# Directories in the package take their modes from the staging tree.
(umask 022 && cd "$build" && cpack -G DEB >/dev/null)
[ -f "$deb" ] || fail "cpack made no $deb"

step "checking its fields"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# dpkg-shlibdeps found every library the programs link.
for library in libqt6widgets6 librtmidi libjack libstdc++6; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library"
done

step "lintian"
# Warnings and notes are shown; only an error fails the package.
lintian --fail-on error --display-info --pedantic "$deb" 2> >(grep -v 'running with root privileges' >&2)

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree/root"
bin=$tree/root/usr/bin
share=$tree/root/usr/share

step "checking the installed files"
# Only what a user needs: no test, library or header comes along.
while read -r path; do
  case $path in
    usr/bin/vantrel | usr/bin/vantrel-cli | usr/bin/vantrel-devsim) ;;
    usr/share/man/man1/vantrel.1.gz | usr/share/man/man1/vantrel-*.1.gz) ;;
    usr/share/applications/vantrel.desktop) ;;
    usr/share/icons/hicolor/*x*/apps/vantrel.png) ;;
    usr/share/doc/vantrel/copyright | usr/share/doc/vantrel/changelog.gz) ;;
    *) fail "unexpected file in the package: $path" ;;
  esac
done < <(cd "$tree/root" && find . -type f | sed 's|^\./||')
for program in vantrel vantrel-cli vantrel-devsim; do
  [ -x "$bin/$program" ] || fail "no $program in the package"
  page=$share/man/man1/$program.1.gz
  [ -f "$page" ] || fail "no manual page for $program"
  # man's own warnings (lines that cannot be broken, bad requests) fail too.
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "the manual page of $program: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^SEE ALSO" ||
    fail "the manual page of $program has no SEE ALSO"
done
MANWIDTH=80 man -l "$share/man/man1/vantrel-cli.1.gz" 2>/dev/null | grep -q "vantrel-cli flash" ||
  fail "the manual page of vantrel-cli has no flash command"
desktop-file-validate "$share/applications/vantrel.desktop"
icon=$(sed -n 's/^Icon=//p' "$share/applications/vantrel.desktop")
for size in 16 32 48; do
  png=$share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  file "$png" | grep -q "PNG image data, $size x $size," || fail "$png is not a $size-pixel PNG"
done
[ -f "$share/doc/vantrel/copyright" ] || fail "no copyright file"

step "running the programs from the package"
work=$tree/work
mkdir "$work"
[ "$("$bin/vantrel-cli" --version)" = "vantrel-cli $version" ] || fail "vantrel-cli --version"
[ "$("$bin/vantrel-devsim" --version)" = "vantrel-devsim $version" ] || fail "vantrel-devsim --version"
"$bin/vantrel-devsim" --help | grep -q -- "--firmware-version" || fail "vantrel-devsim --help"
# The window answers --help and --version without a display.
export QT_QPA_PLATFORM=offscreen
[ "$("$bin/vantrel" --version 2>/dev/null)" = "vantrel $version" ] || fail "vantrel --version"
"$bin/vantrel" --help 2>/dev/null | grep -q -- "--autostart" || fail "vantrel --help"

# A firmware file made and read back by the packaged vantrel-cli.
head -c "$sample_body_bytes" /dev/zero | tr '\0' '\125' >"$work/body.raw"
"$bin/vantrel-cli" pack --model ABCDE --version 100 --body "$work/body.raw" -o "$work/fw.bin"
info=$("$bin/vantrel-cli" info --json "$work/fw.bin")
echo "$info"
for field in '"accepted":true' "\"imageLength\":$sample_body_bytes" '"versionText":"V1.00"'; do
  [[ $info == *"$field"* ]] || fail "vantrel-cli info: no $field"
done

# The window starts, runs a scripted load and ends with the code for a file it
# could not open.
rc=0
timeout "$window_timeout_seconds" "$bin/vantrel" --autostart "$work/missing.bin" \
  >"$work/window.log" 2>&1 || rc=$?
[ "$rc" -eq 2 ] || fail "vantrel --autostart missing.bin ended with $rc, not 2: $(cat "$work/window.log")"
grep -q "No such file or directory" "$work/window.log" || fail "vantrel did not say why"

step "done: $deb"
