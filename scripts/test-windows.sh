#!/usr/bin/env bash
# Builds the core, vantrel-cli, the Win32 window (vantrel.exe) and every test
# that needs neither Qt nor JACK as Windows programs (MinGW-w64), and runs them
# under Wine in a fresh Wine prefix inside the build folder: the test programs
# (the dialog presenter's among them), vantrel-cli on real files (info, pack,
# and flash with no MIDI device), the Win32 window under Xvfb flashing a
# simulated device behind the fake WinMM driver (its picture is kept in
# BUILD_DIR/artifacts), then the portable zip and the installer
# (packaging/windows/package.sh), installed silently into a fresh prefix, run
# and uninstalled. Prints each step's time. Exits non-zero if anything fails.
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
readonly WINDOW_TIMEOUT=300     # seconds for the window test
readonly XVFB_TIMEOUT=30        # seconds for Xvfb to take connections
readonly INSTALL_TIMEOUT=300    # seconds for the installer or the uninstaller
# flash with no MIDI device ends with this (README: "no MIDI input at all").
readonly EXIT_NO_MIDI=5
readonly NO_MIDI_LINE="Can not found any MIDI devices, please plug device and restart program"

started=$(date +%s)
step="setting up"
work=""
xvfb_pid=""
# How long each step took, for the summary at the end.
times=()
step_started=$started
begin() {
  local now
  now=$(date +%s)
  [ -z "${timed_step:-}" ] || times+=("$(printf '%5ds  %s' $((now - step_started)) "$timed_step")")
  step=$1 timed_step=$1 step_started=$now
}
finish() {
  local rc=$? failed_step=$step
  begin ""
  step=$failed_step
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
  if [ -n "${wineserver:-}" ] && [ -d "${WINEPREFIX:-/nonexistent}" ]; then
    "$wineserver" -k >/dev/null 2>&1 || true
  fi
  local took=$(($(date +%s) - started))
  if [ ${#times[@]} -gt 0 ]; then
    echo "---- test-windows: time per step ----"
    printf '%s\n' "${times[@]}"
  fi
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

begin "configuring $build"
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_BUILD_APP=OFF \
  -DVANTREL_BUILD_TESTS=ON

begin "building"
cmake --build "$build" -j "$jobs"

# A prefix of our own, made afresh: no display, no Mono or Gecko installs, and
# no host sound driver, so that WinMM lists no MIDI device whatever the
# machine has.
begin "making a Wine prefix"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv,winepulse.drv,wineoss.drv=d"
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
timeout "$WINEBOOT_TIMEOUT" "$wine" wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed"
timeout "$WINEBOOT_TIMEOUT" "$wineserver" -w || fail "the Wine server did not settle"
# Wine's path for a Linux one.
winepath_w() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# One server for every program that follows, instead of one started per
# program (seconds each on a busy machine); ended on exit. Wine's own services
# start with the first program and live on: started here, with no pipe of
# ctest's open, so that ctest never waits for them to close its pipes.
"$wineserver" -p || fail "the Wine server did not start"
timeout "$WINEBOOT_TIMEOUT" "$wine" cmd /c ver </dev/null >/dev/null 2>&1 ||
  fail "Wine cannot run a program"

# The test programs (run under Wine by the toolchain's emulator). The e2e
# tests need JACK servers; cli.commands runs below, through Wine.
begin "running the test programs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout "$TEST_TIMEOUT" \
  -LE '^e2e$' -E '^cli\.commands$'

begin "finding vantrel-cli.exe"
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

begin "running vantrel-cli info and pack on real files"
VANTREL_CLI_PLATFORM=windows bash "$root/tests/cli/commands_test.sh" "$cli"

begin "running vantrel-cli flash with no MIDI device"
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
  begin "comparing info --json with the Linux build"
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

# The Win32 window, worked by window messages from a thread of its own test
# program against a simulated device behind the fake WinMM driver, on a
# private X display. Wine draws the window's frame itself (no window
# manager), so that the picture shows the caption as Windows does.
begin "running the Win32 window under Xvfb"
command -v Xvfb >/dev/null || fail "Xvfb is missing: run scripts/deps.sh --tests"
window_exe=$(find "$build" -name win32_window_test.exe -not -path '*/CMakeFiles/*' | head -n 1)
[ -n "$window_exe" ] || fail "win32_window_test.exe was not built"
artifacts="$build/artifacts"
mkdir -p "$artifacts"
# Wine's desktop process, started with the first program above, has no
# display: the window's programs must start a new one that has.
"$wineserver" -k >/dev/null 2>&1 || true
timeout "$WINEBOOT_TIMEOUT" "$wineserver" -w || fail "the Wine server did not end"
# Xvfb picks a free display and writes its number once it takes connections.
coproc XVFB { exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log"; }
xvfb_pid=$XVFB_PID
display=""
read -r -t "$XVFB_TIMEOUT" display <&"${XVFB[0]}" || true
[ -n "$display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$display"
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 ||
  fail "cannot set Wine's window handling"
# Wine's own Tahoma (the dialog font) and Marlett (the caption buttons): this
# Wine looks for them where Debian does not put them.
cp /usr/share/wine/fonts/{tahoma,tahomabd,marlett}.ttf "$WINEPREFIX/drive_c/windows/Fonts/" ||
  fail "Wine's fonts are missing: run scripts/deps.sh --tests"
rc=0
timeout "$WINDOW_TIMEOUT" "$wine" "$window_exe" --screenshot "$(winepath_w "$artifacts/vantrel-windows.bmp")" \
  </dev/null >"$work/window.out" 2>"$work/window.err" || rc=$?
tr -d '\r' <"$work/window.out"
if [ "$rc" -ne 0 ]; then
  tr -d '\r' <"$work/window.err" | tail -n 20 >&2
  fail "the window test exited $rc"
fi
convert "$artifacts/vantrel-windows.bmp" "$artifacts/vantrel-windows.png" ||
  fail "cannot convert the window's picture"
rm -f "$artifacts/vantrel-windows.bmp"
echo "the window's picture: $artifacts/vantrel-windows.png"
"$wineserver" -k >/dev/null 2>&1 || true
timeout "$WINEBOOT_TIMEOUT" "$wineserver" -w || fail "the Wine server did not end"
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""
unset DISPLAY

begin "making the zip and the installer"
bash "$root/packaging/windows/package.sh" "$build"
setup=$(find "$build/dist" -maxdepth 1 -name 'vantrel-*-windows-amd64-setup.exe' | head -n 1)
zip_file=$(find "$build/dist" -maxdepth 1 -name 'vantrel-*-windows-amd64.zip' | head -n 1)
[ -n "$setup" ] && [ -n "$zip_file" ] || fail "the zip or the installer was not made"
zip_list=$(unzip -Z1 "$zip_file") || fail "cannot read $zip_file"
for f in vantrel.exe vantrel-cli.exe README.txt LICENSE.txt; do
  grep -qx "vantrel-[^/]*/$f" <<<"$zip_list" || fail "the zip holds no $f"
done

# A fresh prefix, as a new user's machine: install silently, run the
# installed vantrel-cli, uninstall silently, and nothing of it is left.
begin "installing, running and uninstalling in a fresh Wine prefix"
"$wineserver" -k >/dev/null 2>&1 || true
export WINEPREFIX="$build/wineprefix-install"
rm -rf "$WINEPREFIX"
timeout "$WINEBOOT_TIMEOUT" "$wine" wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed"
timeout "$WINEBOOT_TIMEOUT" "$wineserver" -w || fail "the Wine server did not settle"
snapshot() {
  (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -path '*/Temp' -prune -o -print |
    grep -v '^\./windows$' | sort) >"$1"
  timeout "$CLI_TIMEOUT" "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s \
    2>/dev/null | tr -d '\r' | grep -i vantrel >>"$1" || true
}
# A new Windows user has a Programs folder of their own already; Wine makes
# none until something is installed there.
local_app_data=$(find "$WINEPREFIX/drive_c/users" -maxdepth 3 -path '*/AppData/Local' -type d | head -n 1)
[ -n "$local_app_data" ] || fail "the fresh prefix has no AppData/Local folder"
mkdir -p "$local_app_data/Programs"
snapshot "$work/before"
timeout "$INSTALL_TIMEOUT" "$wine" "$setup" /S </dev/null >/dev/null 2>&1 || fail "the installer failed"
timeout "$INSTALL_TIMEOUT" "$wineserver" -w || fail "the installer did not end"
installed=$(find "$WINEPREFIX/drive_c/users" -path '*/Programs/Vantrel/vantrel-cli.exe' | head -n 1)
[ -n "$installed" ] || fail "the installer put no vantrel-cli.exe under the user's Programs folder"
install_dir=$(dirname "$installed")
for f in vantrel.exe uninstall.exe README.txt LICENSE.txt; do
  [ -f "$install_dir/$f" ] || fail "the installer left out $f"
done
[ -n "$(find "$WINEPREFIX/drive_c/users" -path '*/Start Menu/Programs/Vantrel/Vantrel.lnk')" ] ||
  fail "the installer made no Start-menu shortcut"
timeout "$CLI_TIMEOUT" "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel' \
  /v DisplayVersion >/dev/null 2>&1 || fail "the installer registered no uninstaller"
version_line=$(timeout "$CLI_TIMEOUT" "$wine" "$installed" --version </dev/null 2>&1 | tr -d '\r')
expected_version="vantrel-cli $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ "$version_line" = "$expected_version" ] ||
  fail "the installed vantrel-cli.exe --version said '$version_line', not '$expected_version'"
echo "installed: $version_line"
timeout "$INSTALL_TIMEOUT" "$wine" "$install_dir/uninstall.exe" /S </dev/null >/dev/null 2>&1 ||
  fail "the uninstaller failed"
# The uninstaller runs on from a copy of itself: wait for every program.
timeout "$INSTALL_TIMEOUT" "$wineserver" -w || fail "the uninstaller did not end"
snapshot "$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/left"; then
  cat "$work/left" >&2
  fail "uninstalling left something behind"
fi
echo "uninstalled: nothing is left"
"$wineserver" -k >/dev/null 2>&1 || true

step="finishing"
