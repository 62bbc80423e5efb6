#!/usr/bin/env bash
# vantrel-cli flashes a simulated device over JACK servers with periods from
# 16 to 4096 frames at 48 kHz (4096 frames: 85 ms a period), with a device
# that answers at once and one that takes 40 ms. Every row must flash
# byte-exact, and says how long finding the device took (first Probe to
# StartWrite, from --trace) beside the bound 3 x (50 ms + 3 periods). One row
# also checks that the flashing process is a single JACK client.
#
# The bound is a speed target, checked only with --check-bounds
# (bench/latency_bench.sh, on a quiet machine): on a busy one the device's
# answer can miss its window, and the run rightly finds the device on the
# next pass, a second later.
#
# usage: latency_test.sh VANTREL_CLI VANTREL_DEVSIM [--check-bounds]
# Exit 0 pass, 1 fail (also when no private JACK server starts: no skip).
set -u

cli=$1
devsim=$2
check_bounds=no
[ "${3:-}" = --check-bounds ] && check_bounds=yes
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# Each packet costs about three periods, so the body is short: finding the
# device is what each row is about, and eleven packets (the last one short)
# still show the pacing at that period. The row that counts the flashing
# process's JACK clients writes for long enough to be seen writing.
readonly BODY_BYTES=300
readonly LONG_BODY_BYTES=2000
readonly PROBE_BYTES="F0 41 42 43 44 45 00 00 F7"
# Polls of a tenth of a second for the flash to reach its write phase.
readonly WRITE_POLLS=300
# period frames, device reply delay (ms), check the client count
readonly ROWS=(
  "16 0 no" "16 40 no"
  "256 0 no" "256 40 no"
  "1024 0 yes" "1024 40 no"
  "2048 0 no" "2048 40 no"
  "4096 0 no" "4096 40 no"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-latency.XXXXXX")
failed=0
row=

finish() {
  e2e_cleanup
  if [ "$failed" -ne 0 ]; then
    for f in "$work/cli.log" "$work/devsim.log" "$work/report.json" "$work/jack.log"; do
      [ -s "$f" ] || continue
      echo "----- $(basename "$f") (last lines)"
      tail -n 25 "$f"
    done
  fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL [$row]: $*"
  failed=1
  exit 1
}

for size in short long; do
  bytes=$BODY_BYTES
  [ "$size" = short ] || bytes=$LONG_BODY_BYTES
  e2e_make_body "$bytes" "$work/body-$size.bin"
  "$cli" pack --model ABCDE --version 100 --body "$work/body-$size.bin" -o "$work/fw-$size.bin" \
    >/dev/null || fail "pack failed"
done

# The microseconds from the first Probe to StartWrite in a trace.
discovery_us() {
  awk -v probe="$PROBE_BYTES" '
    match($0, /"t_us":[0-9]+/) { t = substr($0, RSTART + 7, RLENGTH - 7) }
    /"dir":"out"/ && index($0, "\"bytes\":\"" probe "\"") && first == "" { first = t }
    /"dir":"out"/ && /"bytes":"F0 51 54 18 [0-9A-F][0-9A-F] [0-9A-F][0-9A-F] [0-9A-F][0-9A-F] 29 F7"/ && first != "" {
      print t - first; exit
    }' "$1"
}

# Counts the JACK clients whose names start with vantrel-PID while it writes.
clients_of() {
  local pid=$1 k
  for ((k = 0; k < WRITE_POLLS; k++)); do
    grep -q "^Flash writing" "$work/cli.log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  jack_lsp 2>/dev/null | sed -n "s/^\(vantrel-$pid[^:]*\):.*/\1/p" | sort -u | wc -l
}

for entry in "${ROWS[@]}"; do
  read -r period delay check_clients <<<"$entry"
  row="period $period, reply delay ${delay} ms"
  e2e_jack_start "vantrel-lat-$$-$period" "$work/jack.log" "$period" ||
    fail "the private JACK server did not start: $e2e_jack_error"
  rm -f "$work/got.bin"
  e2e_devsim_start "$devsim" "$work/report.json" "$work/devsim.log" --name "dev-$$" \
    --reply-delay-ms "$delay" --out "$work/got.bin" || fail "vantrel-devsim did not get ready"

  size=short
  [ "$check_clients" = no ] || size=long
  start=$(date +%s%N)
  "$cli" flash --api jack --trace "$work/trace.jsonl" "$work/fw-$size.bin" 2>"$work/cli.log" &
  cli_pid=$!
  e2e_extra_pids+=("$cli_pid")
  if [ "$check_clients" = yes ]; then
    clients=$(clients_of "$cli_pid")
    [ "$clients" -eq 1 ] || fail "the flashing process shows as $clients JACK clients, not 1"
  fi
  rc=0
  wait "$cli_pid" || rc=$?
  e2e_extra_pids=()
  seconds=$(( ($(date +%s%N) - start) / 1000000 ))

  [ "$rc" -eq 0 ] || fail "vantrel-cli exited $rc"
  grep -q -x "Update Complete!" "$work/cli.log" || fail "no \"Update Complete!\""
  e2e_devsim_stop
  cmp -s "$work/body-$size.bin" "$work/got.bin" || fail "the device's image differs from the body"

  found_us=$(discovery_us "$work/trace.jsonl")
  [ -n "$found_us" ] || fail "no Probe and StartWrite in the trace"
  bound_us=$(( 3 * (50000 + 3 * period * 1000000 / E2E_SAMPLE_RATE) ))
  if [ "$check_bounds" = yes ] && [ "$found_us" -ge "$bound_us" ]; then
    fail "discovery took $((found_us / 1000)) ms, bound $((bound_us / 1000)) ms"
  fi
  echo "ok [$row]: discovery $((found_us / 1000)) ms (bound $((bound_us / 1000)) ms), run ${seconds} ms"
  e2e_cleanup
done
echo "PASS [latency]"
