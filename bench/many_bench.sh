#!/usr/bin/env bash
# Writes a 100 KB image into one simulated device, then into eight at once,
# pinned with --port, on a private JACK server at each period (48 kHz), and
# prints per period and count: the whole command's time, the longest device
# run (from the --report), both as a ratio to one device, and how many JACK
# clients the flash had on the server (jack_lsp, polled while it ran): one
# for any number of devices. Three times per period: with the simulated
# devices as a client each ("apart"); all on one client (--one-client), which
# leaves the server's work per cycle to the flash's side alone ("one"); and
# all on one client with their outputs on one more (--client-per-port, as
# RtMidi programs have them), so that each packet takes one period, not two
# ("one-2c").
#
# usage: bench/many_bench.sh [BUILD_DIR] [PERIOD ...]   (default: build, 16 64)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(16 64)

cli=$build/cli/vantrel-cli
devsim=$build/sim/vantrel-devsim
[ -x "$cli" ] && [ -x "$devsim" ] || {
  echo "build vantrel-cli and vantrel-devsim first (cmake --build $build)" >&2
  exit 2
}
command -v jack_lsp >/dev/null || {
  echo "jack_lsp is needed (Debian package jackd2)" >&2
  exit 2
}
. tests/e2e/lib.sh

readonly BODY_BYTES=102400
readonly COUNTS=(1 8)
readonly MOST=8
# How often the server's clients are listed while a flash runs.
readonly LIST_PAUSE=0.2
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-many-bench.XXXXXX")
trap 'e2e_cleanup; rm -rf "$work"' EXIT

e2e_make_body "$BODY_BYTES" "$work/body.bin"
"$cli" pack --model ABCDE --version 100 --body "$work/body.bin" -o "$work/fw.bin" >/dev/null

# The longest "seconds" of the devices in a report.
slowest_run() {
  grep -o '"seconds":[0-9.]*' "$1" | cut -d: -f2 | sort -g | tail -n 1
}

# The most clients named "vantrel-<pid>" (the flash's) seen at once in the
# listings in file $1.
most_clients() {
  awk '/^=/ { if (n > most) most = n; n = 0; delete seen; next }
    match($0, /^vantrel-[0-9]+(-[0-9]+)?:/) {
      c = substr($0, 1, RLENGTH - 1); if (!(c in seen)) { seen[c] = 1; n++ } }
    END { if (n > most) most = n; print most + 0 }' "$1"
}

printf '%-7s %-7s %-8s %10s %14s %10s %14s %14s\n' period devsim devices command_s \
  slowest_run_s ratio_run ratio_command flash_clients
for period in "${periods[@]}"; do
 for layout in apart one one-2c; do
  e2e_jack_start "vantrel-many-bench-$$-$period" "$work/jack.log" "$period" || {
    echo "the private JACK server did not start: $e2e_jack_error" >&2
    exit 1
  }
  layout_option=()
  case $layout in
    one) layout_option=(--one-client) ;;
    one-2c) layout_option=(--one-client --client-per-port) ;;
  esac
  e2e_devsim_start "$devsim" "$work/devsim.json" "$work/devsim.log" --name "bench-$$" \
    --count "$MOST" --out "$work/got.bin" "${layout_option[@]}" || {
    echo "vantrel-devsim did not get ready" >&2
    exit 1
  }
  one_run=
  one_command=
  for n in "${COUNTS[@]}"; do
    ports=()
    for ((k = 1; k <= n; k++)); do
      if [ "$layout" = apart ] || [ "$k" -eq 1 ]; then
        ports+=(--port "bench-$$-$k:in")
      else
        ports+=(--port "bench-$$-1:bench-$$-$k in")
      fi
    done
    rm -f "$work"/got-*.bin
    : >"$work/clients.txt"
    start=$(date +%s%N)
    "$cli" flash --api jack --quiet "${ports[@]}" --report "$work/report.json" "$work/fw.bin" \
      2>"$work/cli.log" &
    flash_pid=$!
    while kill -0 "$flash_pid" 2>/dev/null; do
      { echo =; jack_lsp 2>/dev/null || true; } >>"$work/clients.txt"
      sleep "$LIST_PAUSE"
    done
    wait "$flash_pid" || {
      echo "the flash of $n devices failed; its log:" >&2
      tail -n 20 "$work/cli.log" >&2
      exit 1
    }
    command_s=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
    for ((k = 1; k <= n; k++)); do
      cmp -s "$work/body.bin" "$work/got-$k.bin" || {
        echo "device $k did not get the image whole" >&2
        exit 1
      }
    done
    run_s=$(slowest_run "$work/report.json")
    [ -n "$one_run" ] || { one_run=$run_s; one_command=$command_s; }
    awk -v p="$period" -v l="$layout" -v n="$n" -v c="$command_s" -v r="$run_s" \
      -v r1="$one_run" -v c1="$one_command" -v k="$(most_clients "$work/clients.txt")" 'BEGIN {
      printf "%-7d %-7s %-8d %10.3f %14.3f %10.2f %14.2f %14d\n", p, l, n, c, r, r / r1,
             c / c1, k }'
  done
  e2e_cleanup
 done
done
