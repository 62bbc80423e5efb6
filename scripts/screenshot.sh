#!/usr/bin/env bash
# Takes docs/screenshot.png: the window after a whole upgrade run against
# vantrel-devsim, on a private X display and a private JACK server, so that
# nothing of the user's desktop or MIDI setup is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh xvfb x11-apps x11-utils imagemagick openbox

build=${VANTREL_BUILD_DIR:-build}
out=${1:-docs/screenshot.png}
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"$jobs" --target vantrel vantrel-devsim vantrel-cli

work=$(mktemp -d /tmp/vantrel-shot-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits, bounded, until FILE holds TEXT.
wait_for() {
  local file=$1 text=$2 seconds=$3
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "screenshot: gave up waiting for \"$text\" in $file:" >&2
  cat "$file" >&2 || true
  return 1
}

# Synchronous, as in the tests: without real-time scheduling an asynchronous
# server drops the MIDI of any client that is late for a cycle.
export JACK_DEFAULT_SERVER="vantrel-shot-$$"
export JACK_NO_START_SERVER=1
jackd --no-realtime -S -n "$JACK_DEFAULT_SERVER" -d dummy -p 256 >"$work/jackd.log" 2>&1 &
pids+=($!)
if ! timeout 10 jack_wait -w >/dev/null 2>&1; then
  echo "screenshot: the JACK server did not start:" >&2
  cat "$work/jackd.log" >&2
  exit 1
fi

"$build/sim/vantrel-devsim" --api jack --name vantrel-sim --firmware-version 102 \
  2>"$work/devsim.log" >/dev/null &
pids+=($!)
wait_for "$work/devsim.log" "ready" 10

# A sample image: 20 KiB of counting bytes, packed as the device's model.
# perl-base is part of every Debian system.
perl -e 'print pack("C*", map { $_ * 7 % 256 } 0 .. 20479)' >"$work/body.img"
"$build/cli/vantrel-cli" pack --model ABCDE --version 123 --body "$work/body.img" \
  -o "$work/sample.bin" >/dev/null

display=":$((90 + $$ % 100))"
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for ((i = 0; i < 50; i++)); do
  xwininfo -root >/dev/null 2>&1 && break
  sleep 0.1
done
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
# A window mapped while the window manager starts may be left unmanaged and
# unshown: start the program once the manager has announced itself.
for ((i = 0; i < 50; i++)); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# --stay-open: a scripted run ends the program with it, and the picture is of
# the window after the run.
QT_QPA_PLATFORM=xcb "$build/app/vantrel" --api jack --autostart "$work/sample.bin" --stay-open \
  >"$work/vantrel.log" 2>&1 &
pids+=($!)
wait_for "$work/vantrel.log" "Update Complete!" 60
wait_for "$work/vantrel.log" "The End!" 10
# Let the last reports reach the screen.
sleep 1

window=$(xwininfo -name Vantrel | awk '/Window id:/ { print $4 }')
if [ -z "$window" ]; then
  echo "screenshot: no window named Vantrel:" >&2
  cat "$work/vantrel.log" >&2
  xwininfo -root -tree >&2 || true
  exit 1
fi
mkdir -p "$(dirname "$out")"
# The window manager's frame: the top-level window that holds ours.
frame=$window
root=$(xwininfo -root | awk '/Window id:/ { print $4 }')
for ((i = 0; i < 10; i++)); do
  parent=$(xwininfo -id "$frame" -tree | awk '/Parent window id:/ { print $4 }')
  [ -z "$parent" ] || [ "$parent" = "$root" ] && break
  frame=$parent
done
# Cut out of the whole screen: ImageMagick reads Xvfb's root, and now and
# then a frame window, as black or not at all; xwd reads the root.
geometry=$(xwininfo -id "$frame" | awk '
  /Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
  /Width:/ { w = $2 } /Height:/ { h = $2 } END { printf "%dx%d+%d+%d", w, h, x, y }')
if ! xwd -root -silent | convert xwd:- -crop "$geometry" +repage "$out" 2>"$work/import.log"; then
  cat "$work/import.log" >&2
  exit 1
fi
echo "screenshot: wrote $out"
