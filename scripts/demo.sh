#!/usr/bin/env bash
# Shows Vantrel at work without hardware: installs what is missing, builds
# vantrel-cli and vantrel-devsim, starts a private JACK server with a simulated
# device on it, packs a 64 KB sample image and flashes it, then checks that
# the device received exactly the image body.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh

build=${VANTREL_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target vantrel-cli vantrel-devsim
cli=$root/$build/cli/vantrel-cli
devsim=$root/$build/sim/vantrel-devsim
# Clears JACK's registry entries of servers killed earlier, should they fill
# it; a build without the tests has none, and a full registry is then reported.
if cmake --build "$build" -j"$jobs" --target jack_registry_tool >/dev/null 2>&1; then
  export VANTREL_JACK_REGISTRY=$root/$build/tests/support/jack_registry_tool
fi

. "$root/tests/e2e/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-demo.XXXXXX")
ok=0
finish() {
  e2e_cleanup
  if [ "$ok" -ne 1 ]; then
    for f in "$work/devsim.log" "$work/jack.log"; do
      [ -s "$f" ] || continue
      echo "----- $(basename "$f") (last lines)" >&2
      tail -n 15 "$f" >&2
    done
    echo "Demo FAILED." >&2
  fi
  rm -rf "$work"
}
trap finish EXIT

step() { printf '\n== %s\n' "$*"; }

step "Starting a private JACK server"
if ! e2e_jack_start "vantrel-demo-$$" "$work/jack.log"; then
  echo "The JACK server did not start." >&2
  echo "$e2e_jack_error" >&2
  exit 1
fi
echo "JACK server '$JACK_DEFAULT_SERVER' is up."

step "Packing a 64 KB sample image"
e2e_make_body 65536 "$work/body.bin"
"$cli" pack --model ABCDE --version 102 --body "$work/body.bin" -o "$work/sample.bin"
"$cli" info "$work/sample.bin"

step "Starting the simulated device (it answers once in normal mode, then reboots into update mode)"
if ! e2e_devsim_start "$devsim" "$work/report.json" "$work/devsim.log" \
    --model ABCDE --normal-answers 1 --reboot-ms 500 --out "$work/device-image.bin" --once; then
  echo "vantrel-devsim did not get ready." >&2
  exit 1
fi
"$cli" ports --api jack

step "Flashing"
"$cli" flash --api jack "$work/sample.bin"

step "Checking what the device received"
# --once: the device ends by itself after the transfer and prints its report.
e2e_wait_gone "$e2e_devsim_pid" || true
e2e_devsim_stop
echo "Device report: $(cat "$work/report.json")"
if cmp "$work/body.bin" "$work/device-image.bin"; then
  echo "The device received exactly the image body: $(stat -c %s "$work/body.bin") bytes," \
    "sha256 $(sha256sum "$work/body.bin" | cut -d' ' -f1)."
  ok=1
else
  echo "The device's image differs from the body." >&2
  exit 1
fi
