#!/usr/bin/env bash
# Flashes a 100 KB image through vantrel-devsim on a private JACK server at
# 16- and 1024-frame periods (48 kHz) and prints, per period: the transfer
# time as a ratio to two periods per packet, the discovery time (first Probe
# to StartWrite), and the CPU seconds per 1,000 packets of vantrel-cli and of
# the simulated device.
#
# usage: bench/flash_bench.sh [BUILD_DIR] [PERIOD ...]   (default: build, 16 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
periods=("$@")
[ ${#periods[@]} -gt 0 ] || periods=(16 1024)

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

e2e_make_body "$BODY_BYTES" "$work/body.bin"
"$cli" pack --model ABCDE --version 100 --body "$work/body.bin" -o "$work/fw.bin" >/dev/null
packets=$("$cli" info --json "$work/fw.bin" | sed -n 's/.*"totalPackets":\([0-9]*\).*/\1/p')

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

printf '%-8s %10s %14s %14s %16s %16s\n' period packets ratio_2p discovery_ms cli_cpu_s/1000 dev_cpu_s/1000
for period in "${periods[@]}"; do
  e2e_jack_start "vantrel-bench-$$-$period" "$work/jack.log" "$period"
  e2e_devsim_start "$devsim" "$work/report.json" "$work/devsim.log" --name "bench-$$"
  dev_pid=$e2e_devsim_pid
  children_cpu
  before=$cpu
  "$cli" flash --api jack --quiet --trace "$work/trace.jsonl" "$work/fw.bin" 2>"$work/cli.log"
  children_cpu
  cli_cpu=$(awk -v a="$cpu" -v b="$before" 'BEGIN { print a - b }')
  dev_ticks=$(awk '{ print $14 + $15 }' "/proc/$dev_pid/stat")
  ticks=$(getconf CLK_TCK)
  e2e_devsim_stop
  read -r discovery_us transfer_us < <(trace_times "$work/trace.jsonl")
  awk -v p="$period" -v n="$packets" -v d="$discovery_us" -v t="$transfer_us" \
    -v c="$cli_cpu" -v dt="$dev_ticks" -v hz="$ticks" 'BEGIN {
      ideal = n * 2 * p / 48000 * 1e6
      printf "%-8d %10d %14.2f %14.1f %16.3f %16.3f\n", p, n, t / ideal, d / 1000,
             c / n * 1000, dt / hz / n * 1000 }'
  e2e_cleanup
done
