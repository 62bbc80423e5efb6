#!/usr/bin/env bash
# Flashes a 100 KB image through vantrel-devsim on a private JACK server at
# each period (48 kHz), twice: with armed replies (the packet that answers a
# request leaves in the cycle the request arrives in) and without (the
# worker sends it, as before them; VANTREL_JACK_NO_ARMED_REPLY set). Prints,
# per period and path: the periods per packet of the transfer (StartWrite to
# the device's last request), the discovery time (first Probe to
# StartWrite), and the CPU seconds per 1,000 packets of vantrel-cli and of
# the simulated device. Each path runs against three devices:
#   next      answers as a typical JACK client does, in the cycle after the one
#             it reads a packet in, its two ports on one client: the graph then
#             holds a loop (tool -> device -> tool), which the server breaks by
#             handing one of its edges over a period late, so no host can do
#             better than two periods per packet;
#   next-2c   answers in the next cycle too, its output on a client of its own
#             (--client-per-port), as an RtMidi or python-rtmidi program has
#             it: no loop, so one period per packet is within reach;
#   same      answers within the cycle, as hardware behind the server's MIDI
#             driver does (--same-cycle).
#
# usage: bench/flash_bench.sh [BUILD_DIR] [PERIOD ...]   (default: build, 16 256 1024 4096)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(16 256 1024 4096)

cli=$build/cli/vantrel-cli
devsim=$build/sim/vantrel-devsim
[ -x "$cli" ] && [ -x "$devsim" ] || {
  echo "build vantrel-cli and vantrel-devsim first (cmake --build $build)" >&2
  exit 2
}
. tests/e2e/lib.sh

readonly BODY_BYTES=102400
readonly PROBE_BYTES="F0 41 42 43 44 45 00 00 F7"
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-bench.XXXXXX")
trap 'e2e_cleanup; rm -rf "$work"' EXIT

# At long periods 100 KB would take many minutes: the image is cut so that
# a transfer at two periods per packet takes about this long.
readonly TARGET_SECONDS=12

# The image for a period, into fw.bin, and its packet count into `packets`.
make_image() {
  local period=$1 bytes
  bytes=$((TARGET_SECONDS * 48000 / period / 2 * 28))
  [ "$bytes" -le "$BODY_BYTES" ] || bytes=$BODY_BYTES
  e2e_make_body "$bytes" "$work/body.bin"
  "$cli" pack --model ABCDE --version 100 --body "$work/body.bin" -o "$work/fw.bin" --force \
    >/dev/null
  packets=$("$cli" info --json "$work/fw.bin" | sed -n 's/.*"totalPackets":\([0-9]*\).*/\1/p')
}

# Prints "discovery_us transfer_us": first Probe to StartWrite, and StartWrite
# to the device's last request.
trace_times() {
  awk -v probe="$PROBE_BYTES" '
    match($0, /"t_us":[0-9]+/) { t = substr($0, RSTART + 7, RLENGTH - 7) }
    /"dir":"out"/ && index($0, "\"bytes\":\"" probe "\"") && first == "" { first = t }
    /"dir":"out"/ && /"bytes":"F0 51 54 18 [0-9A-F][0-9A-F] [0-9A-F][0-9A-F] [0-9A-F][0-9A-F] 29 F7"/ { start = t }
    /"dir":"in"/ && /"bytes":"90 51 54"/ { last = t }
    END { print start - first, last - start }' "$1"
}

# CPU seconds (user + system) of every child this shell has waited for so far,
# into the variable `cpu`. `times` must run in this shell: in a pipeline or a
# command substitution it would count a subshell's children, none.
children_cpu() {
  times >"$work/times"
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/);
    print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$work/times")
}

# One flash on the running server, with arming on or off ($2: armed or
# today), against one of the devices above ($3); prints its row.
flash_once() {
  local period=$1 path=$2 device=$3 kind=()
  case $device in
    next-2c) kind=(--client-per-port) ;;
    same) kind=(--same-cycle) ;;
  esac
  e2e_devsim_start "$devsim" "$work/report.json" "$work/devsim.log" --name "bench-$$" "${kind[@]}"
  local dev_pid=$e2e_devsim_pid
  children_cpu
  local before=$cpu
  if [ "$path" = armed ]; then
    "$cli" flash --api jack --quiet --trace "$work/trace.jsonl" "$work/fw.bin" 2>"$work/cli.log"
  else
    VANTREL_JACK_NO_ARMED_REPLY=1 \
      "$cli" flash --api jack --quiet --trace "$work/trace.jsonl" "$work/fw.bin" 2>"$work/cli.log"
  fi
  children_cpu
  local cli_cpu
  cli_cpu=$(awk -v a="$cpu" -v b="$before" 'BEGIN { print a - b }')
  local dev_ticks
  dev_ticks=$(awk '{ print $14 + $15 }' "/proc/$dev_pid/stat")
  e2e_devsim_stop
  local discovery_us transfer_us
  read -r discovery_us transfer_us < <(trace_times "$work/trace.jsonl")
  awk -v p="$period" -v path="$path" -v dev="$device" -v n="$packets" -v d="$discovery_us" \
    -v t="$transfer_us" -v c="$cli_cpu" -v dt="$dev_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {
      per_packet = t / (n * p / 48000 * 1e6)
      printf "%-8d %-7s %-8s %8d %12.2f %14.1f %16.3f %16.3f\n", p, path, dev, n, per_packet,
             d / 1000, c / n * 1000, dt / hz / n * 1000 }'
}

printf '%-8s %-7s %-8s %8s %12s %14s %16s %16s\n' period path device packets periods/pkt \
  discovery_ms cli_cpu_s/1000 dev_cpu_s/1000
for period in "${periods[@]}"; do
  make_image "$period"
  e2e_jack_start "vantrel-bench-$$-$period" "$work/jack.log" "$period"
  for device in next next-2c same; do
    flash_once "$period" armed "$device"
    flash_once "$period" today "$device"
  done
  e2e_cleanup
done
