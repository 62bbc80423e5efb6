#!/usr/bin/env bash
# Writes a 100 KB image into 1, 2, 4 and 8 simulated devices at once, pinned
# with --port, on a private JACK server (16-frame periods at 48 kHz unless
# told otherwise), and prints per count: the whole command's time, the
# longest device run (from the --report), and both as a ratio to one device.
#
# usage: bench/many_bench.sh [BUILD_DIR] [PERIOD]   (default: build, 16)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
period=${2:-16}

cli=$build/cli/vantrel-cli
devsim=$build/sim/vantrel-devsim
[ -x "$cli" ] && [ -x "$devsim" ] || {
  echo "build vantrel-cli and vantrel-devsim first (cmake --build $build)" >&2
  exit 2
}
. tests/e2e/lib.sh

readonly BODY_BYTES=102400
readonly COUNTS=(1 2 4 8)
readonly MOST=8
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-many-bench.XXXXXX")
trap 'e2e_cleanup; rm -rf "$work"' EXIT

e2e_make_body "$BODY_BYTES" "$work/body.bin"
"$cli" pack --model ABCDE --version 100 --body "$work/body.bin" -o "$work/fw.bin" >/dev/null

e2e_jack_start "vantrel-many-bench-$$" "$work/jack.log" "$period" || {
  echo "the private JACK server did not start" >&2
  exit 1
}
e2e_devsim_start "$devsim" "$work/devsim.json" "$work/devsim.log" --name "bench-$$" \
  --count "$MOST" --out "$work/got.bin" || {
  echo "vantrel-devsim did not get ready" >&2
  exit 1
}

# The longest "seconds" of the devices in a report.
slowest_run() {
  grep -o '"seconds":[0-9.]*' "$1" | cut -d: -f2 | sort -g | tail -n 1
}

printf '%-8s %10s %14s %12s %14s\n' devices command_s slowest_run_s ratio_run ratio_command
one_run=
one_command=
for n in "${COUNTS[@]}"; do
  ports=()
  for ((k = 1; k <= n; k++)); do ports+=(--port "bench-$$-$k:in"); done
  rm -f "$work"/got-*.bin
  start=$(date +%s%N)
  "$cli" flash --api jack --quiet "${ports[@]}" --report "$work/report.json" "$work/fw.bin" \
    2>"$work/cli.log" || {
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
  awk -v n="$n" -v c="$command_s" -v r="$run_s" -v r1="$one_run" -v c1="$one_command" 'BEGIN {
    printf "%-8d %10.3f %14.3f %12.2f %14.2f\n", n, c, r, r / r1, c / c1 }'
done
e2e_devsim_stop
