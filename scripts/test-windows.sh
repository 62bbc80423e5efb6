#!/usr/bin/env bash
# Builds the core, vantrel-cli and every test that needs neither Qt nor JACK as
# Windows programs (MinGW-w64), and runs them under Wine in a fresh Wine prefix
# inside the build folder: the test programs, then vantrel-cli on real files
# (info, pack, and flash with no MIDI device). Exits non-zero if anything fails.
#
# usage: scripts/test-windows.sh [BUILD_DIR]     (default: build-windows)
# VANTREL_JOBS: parallel build and test jobs (default 2).
# VANTREL_LINUX_CLI: a Linux vantrel-cli; when set, `info --json` of both
#   builds is compared byte for byte.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(mkdir -p "${1:-$root/build-windows}" && cd "${1:-$root/build-windows}" && pwd)
jobs=${VANTREL_JOBS:-2}

# Every wait is bounded.
readonly WINEBOOT_TIMEOUT=300   # seconds to set up a fresh prefix
readonly TEST_TIMEOUT=300       # seconds per test program
readonly CLI_TIMEOUT=120        # seconds per vantrel-cli run
# flash with no MIDI device ends with this (README: "no MIDI input at all").
readonly EXIT_NO_MIDI=5
readonly NO_MIDI_LINE="Can not found any MIDI devices, please plug device and restart program"

started=$(date +%s)
step="setting up"
work=""
finish() {
  local rc=$?
  [ -z "$work" ] || rm -rf "$work"
  if [ -n "${wineserver:-}" ] && [ -d "${WINEPREFIX:-/nonexistent}" ]; then
    "$wineserver" -k >/dev/null 2>&1 || true
  fi
  local took=$(($(date +%s) - started))
  if [ "$rc" -ne 0 ]; then
    echo "" >&2
    echo "==== test-windows: FAILED while $step (after ${took}s) ====" >&2
  else
    echo "==== test-windows: all passed in ${took}s ===="
  fi
}
trap finish EXIT

fail() {
  echo "test-windows: $*" >&2
  exit 1
}

command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  fail "x86_64-w64-mingw32-g++-posix is missing: run scripts/deps.sh"
# Debian's wine64 package keeps its loader and server outside PATH.
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || fail "wine64 is missing: run scripts/deps.sh"
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || fail "wineserver is missing next to $wine"

step="configuring $build"
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_BUILD_APP=OFF \
  -DVANTREL_BUILD_TESTS=ON

step="building"
cmake --build "$build" -j "$jobs"

# A prefix of our own, made afresh: no display, no Mono or Gecko installs, and
# no host sound driver, so that WinMM lists no MIDI device whatever the
# machine has.
step="making a Wine prefix"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv,winepulse.drv,wineoss.drv=d"
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
timeout "$WINEBOOT_TIMEOUT" "$wine" wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed"
timeout "$WINEBOOT_TIMEOUT" "$wineserver" -w || fail "the Wine server did not settle"
# One server for every program that follows, instead of one started per
# program (seconds each on a busy machine); ended on exit. Wine's own services
# start with the first program and live on: started here, with no pipe of
# ctest's open, so that ctest never waits for them to close its pipes.
"$wineserver" -p || fail "the Wine server did not start"
timeout "$WINEBOOT_TIMEOUT" "$wine" cmd /c ver </dev/null >/dev/null 2>&1 ||
  fail "Wine cannot run a program"

# The test programs (run under Wine by the toolchain's emulator). The e2e
# tests need JACK servers; cli.commands runs below, through Wine.
step="running the test programs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout "$TEST_TIMEOUT" \
  -LE '^e2e$' -E '^cli\.commands$'

step="finding vantrel-cli.exe"
cli_exe=$(find "$build" -name vantrel-cli.exe -not -path '*/CMakeFiles/*' | head -n 1)
[ -n "$cli_exe" ] || fail "vantrel-cli.exe was not built"

# vantrel-cli.exe as a Linux command: Windows line ends turned back into
# Unix ones, the exit code kept.
cli="$build/vantrel-cli-wine"
cat >"$cli" <<EOF
#!/usr/bin/env bash
out=\$(mktemp) err=\$(mktemp) rc=0
timeout $CLI_TIMEOUT "$wine" "$cli_exe" "\$@" >"\$out" 2>"\$err" || rc=\$?
tr -d '\r' <"\$out"
tr -d '\r' <"\$err" >&2
rm -f "\$out" "\$err"
exit \$rc
EOF
chmod +x "$cli"

step="running vantrel-cli info and pack on real files"
VANTREL_CLI_PLATFORM=windows bash "$root/tests/cli/commands_test.sh" "$cli"

step="running vantrel-cli flash with no MIDI device"
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-windows.XXXXXX")
head -c 1000 /dev/zero | tr '\0' 'x' >"$work/body"
"$cli" pack --model ABCDE --version 100 --body "$work/body" -o "$work/fw.bin" >/dev/null
rc=0
"$cli" flash "$work/fw.bin" >"$work/out" 2>"$work/err" || rc=$?
if [ "$rc" -ne "$EXIT_NO_MIDI" ] || ! grep -qxF "$NO_MIDI_LINE" "$work/err"; then
  echo "flash with no MIDI device exited $rc (expected $EXIT_NO_MIDI); stderr:" >&2
  cat "$work/err" >&2
  fail "flash with no MIDI device"
fi
echo "flash with no MIDI device: exit $rc, \"$NO_MIDI_LINE\""

if [ -n "${VANTREL_LINUX_CLI:-}" ]; then
  step="comparing info --json with the Linux build"
  # By names relative to the folder, so that both builds name the file alike.
  for file in fw.bin body; do
    linux_rc=0 windows_rc=0
    (cd "$work" && "$VANTREL_LINUX_CLI" info --json "$file") >"$work/linux.json" 2>/dev/null ||
      linux_rc=$?
    (cd "$work" && "$cli" info --json "$file") >"$work/windows.json" 2>/dev/null || windows_rc=$?
    [ "$linux_rc" -eq "$windows_rc" ] ||
      fail "info --json $file: exit $windows_rc on Windows, $linux_rc on Linux"
    cmp -s "$work/linux.json" "$work/windows.json" ||
      fail "info --json $file differs: $(cat "$work/windows.json") vs $(cat "$work/linux.json")"
  done
  echo "info --json: the same as the Linux build for an accepted and a refused file"
fi
step="finishing"
