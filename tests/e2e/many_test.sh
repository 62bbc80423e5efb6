#!/usr/bin/env bash
# One end-to-end case of several simulated devices at once: vantrel-cli lists
# them, writes only the one pinned with --port, or writes all of them at once,
# over real MIDI on a private JACK server; every image the devices rebuilt is
# compared with the file's body byte for byte.
#
# usage: many_test.sh CASE VANTREL_CLI VANTREL_DEVSIM
# Exit 0 pass, 1 fail (also when no private JACK server starts: no skip).
set -u

case_name=$1
cli=$2
devsim=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# A device that goes quiet is given up after this many seconds.
readonly STALL_SECONDS=2

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-many-$case_name.XXXXXX")
server="vantrel-e2e-many-$$-$case_name"
cli_log=$work/cli.log
body=$work/body.bin
fw=$work/fw.bin
failed=0
# Every simulated-device process: pid, its report and its log.
sims=()

finish() {
  e2e_cleanup
  if [ "$failed" -ne 0 ]; then
    for f in "$cli_log" "$work"/sim-*.log "$work"/sim-*.json "$work/report.json" "$work/jack.log"; do
      [ -s "$f" ] || continue
      echo "----- $(basename "$f") (last lines)"
      tail -n 25 "$f"
    done
  fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL [$case_name]: $*"
  failed=1
  exit 1
}

start_jack() {
  e2e_jack_start "$server" "$work/jack.log" ||
    fail "the private JACK server did not start: $e2e_jack_error"
}

# pack BODY_BYTES [MODEL]
pack() {
  e2e_make_body "$1" "$body"
  "$cli" pack --model "${2:-ABCDE}" --version 100 --body "$body" -o "$fw" >/dev/null ||
    fail "pack failed"
}

# start_sims TAG [devsim options...]: one vantrel-devsim process, its ports
# named dev-PID-TAG (or dev-PID-TAG-1, -2, ... with --count); its rebuilt
# images go to got-TAG.bin (got-TAG-1.bin, ...).
start_sims() {
  local tag=$1
  shift
  local log=$work/sim-$tag.log report=$work/sim-$tag.json
  : >"$log"
  "$devsim" --api jack --name "dev-$$-$tag" --out "$work/got-$tag.bin" "$@" >"$report" 2>"$log" &
  local pid=$!
  e2e_extra_pids+=("$pid")
  sims+=("$pid")
  e2e_wait_for_line 'ready' "$log" "$pid" || fail "vantrel-devsim $tag did not get ready"
}

# Ends every simulated device with SIGINT so that each prints its report.
stop_sims() {
  local pid
  for pid in "${sims[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do
    e2e_wait_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  sims=()
  e2e_extra_pids=()
}

run_cli() {
  rc=0
  "$cli" "$@" >"$work/out" 2>"$cli_log" || rc=$?
}

# As run_cli, listing the server's ports (jack_lsp) into clients.txt while
# vantrel-cli runs, each listing after a line "=", and its pid in cli_pid.
readonly LIST_PAUSE=0.2
run_cli_listing() {
  rc=0
  : >"$work/clients.txt"
  "$cli" "$@" >"$work/out" 2>"$cli_log" &
  cli_pid=$!
  while kill -0 "$cli_pid" 2>/dev/null; do
    { echo =; jack_lsp 2>/dev/null || true; } >>"$work/clients.txt"
    sleep "$LIST_PAUSE"
  done
  wait "$cli_pid" || rc=$?
}

expect_exit() {
  [ "$rc" -eq "$1" ] || fail "vantrel-cli exited $rc, expected $1"
}

expect_image() {   # expect_image GOT_FILE
  [ -f "$1" ] || fail "no image in $(basename "$1")"
  cmp -s "$body" "$1" || fail "$(basename "$1") differs from the body"
}

# starts_of TAG: how many StartWrites the devices of one process received.
starts_of() {
  grep -c "start write" "$work/sim-$1.log"
}

# A JSON report's field of the device on PORT: report_field FILE PORT FIELD.
report_field() {
  grep -o "{\"port\":\"$2\"[^}]*}" "$1" | grep -o "\"$3\":[^,}]*" | cut -d: -f2- | tr -d '"'
}

start_jack

case $case_name in
devices)
  # Three devices in two processes, one in normal mode with another version;
  # the listing sends nothing but probes.
  pack 100
  start_sims a --count 2 --firmware-version 101
  start_sims b --firmware-version 205 --normal-answers 1 --reboot-ms 300
  run_cli devices --api jack --json "$fw"
  expect_exit 0
  json=$(cat "$work/out")
  for entry in \
    "{\"output\":\"dev-$$-a-1:in\",\"input\":\"dev-$$-a-1:out\",\"version\":\"1.01\",\"versionValue\":101,\"mode\":\"update\"}" \
    "{\"output\":\"dev-$$-a-2:in\",\"input\":\"dev-$$-a-2:out\",\"version\":\"1.01\",\"versionValue\":101,\"mode\":\"update\"}"; do
    case $json in *"$entry"*) ;; *) fail "no $entry in $json" ;; esac
  done
  # Normal mode as it first answers; on a machine slow enough to spoil the
  # first pass (a late answer), the pass is made again a second later, when
  # the device has restarted in update mode.
  b="{\"output\":\"dev-$$-b:in\",\"input\":\"dev-$$-b:out\",\"version\":\"2.05\",\"versionValue\":205,\"mode\":"
  case $json in
  *"$b\"normal\"}"* | *"$b\"update\"}"*) ;;
  *) fail "no device b in $json" ;;
  esac
  [ "$(grep -o '{' <<<"$json" | wc -l)" -eq 3 ] || fail "not three devices: $json"
  [ "${json:0:1}" = "[" ] || fail "not one JSON array: $json"
  # Listed again as a table: the device that answered in normal mode has
  # restarted in update mode since.
  run_cli devices --api jack --model ABCDE
  expect_exit 0
  grep -q -E "^OUTPUT +INPUT +VERSION +MODE$" "$work/out" || fail "no table head: $(cat "$work/out")"
  grep -q -E "^dev-$$-a-2:in +dev-$$-a-2:out +1\.01 +update$" "$work/out" ||
    fail "no table row for device a-2: $(cat "$work/out")"
  grep -q -E "^dev-$$-b:in +dev-$$-b:out +2\.05 +update$" "$work/out" ||
    fail "no table row for the restarted device: $(cat "$work/out")"
  run_cli devices --api jack --json --model ZZZZZ
  expect_exit 1
  [ "$(cat "$work/out")" = "[]" ] || fail "devices of another model listed: $(cat "$work/out")"
  stop_sims
  for tag in a b; do
    [ "$(starts_of "$tag")" -eq 0 ] || fail "devices '$tag' got a StartWrite from a listing"
  done
  grep -q "probe" "$work/sim-b.log" || fail "device b was never probed"
  ;;
port)
  # Three devices; the one pinned by a part of its name is written, the
  # others hear nothing but probes, and the output reads as a plain flash.
  pack 5000
  start_sims p --count 3
  run_cli flash --api jack --port "p-2:in" "$fw"
  expect_exit 0
  for line in "Finding MIDI device..." "Success to find midi in out device!" "Flash writing" \
    "Update Complete!" "The End!"; do
    grep -q -x -F "$line" "$cli_log" || fail "missing log line \"$line\""
  done
  grep -q -x -F "Device found on MIDI output 'dev-$$-p-2:in', answering on input 'dev-$$-p-2:out'" \
    "$cli_log" || fail "the device was not found on its own ports"
  stop_sims
  expect_image "$work/got-p-2.bin"
  [ ! -e "$work/got-p-1.bin" ] && [ ! -e "$work/got-p-3.bin" ] || fail "an unpinned device was written"
  starts=$(grep -c "dev-$$-p-2: start write" "$work/sim-p.log")
  [ "$starts" -eq 1 ] || fail "the pinned device got $starts StartWrites"
  [ "$(starts_of p)" -eq 1 ] || fail "other devices got StartWrites too"
  probes_elsewhere=$(grep -c -E "dev-$$-p-[13]: " "$work/sim-p.log")
  [ "$probes_elsewhere" -eq 0 ] || fail "unpinned devices got $probes_elsewhere messages"
  ;;
many_ports)
  # Eleven devices: too many ports for a plain flash, none too many for one
  # pinned by --port.
  pack 3000
  start_sims m --count 11
  run_cli flash --api jack "$fw"
  expect_exit 5
  grep -q -x "Too many MIDI devices, please remove some and restart program" "$cli_log" ||
    fail "no too-many line from a plain flash"
  run_cli flash --api jack --port "dev-$$-m-7:in" "$fw"
  expect_exit 0
  stop_sims
  expect_image "$work/got-m-7.bin"
  [ "$(starts_of m)" -eq 1 ] || fail "more than the pinned device got a StartWrite"
  ;;
all)
  # Four devices and a fifth that stops asking after 20 packets. First one
  # of the four alone, for the time a lone device takes; then all at once.
  pack 30000
  start_sims w --count 4
  start_sims s --silent-after 20
  run_cli flash --api jack --quiet --port "dev-$$-w-1:in" --report "$work/one.json" "$fw"
  expect_exit 0
  one=$(report_field "$work/one.json" "dev-$$-w-1:in" seconds)
  rm -f "$work"/got-w-*.bin
  run_cli_listing flash --api jack --all --stall-timeout "$STALL_SECONDS" \
    --report "$work/report.json" "$fw"
  expect_exit 3
  # One JACK client for the five devices: one output port each on it, and
  # no other client of the flash's at any moment.
  grep -q -x -F "vantrel-$cli_pid:out 5" "$work/clients.txt" ||
    fail "no listing shows the flash's client with five outputs"
  most=$(awk -v me="vantrel-$cli_pid" '/^=/ { delete seen; n = 0; next }
    { c = $0; sub(/:.*/, "", c) }
    index(c, me) == 1 && !(c in seen) { seen[c] = 1; if (++n > most) most = n }
    END { print most + 0 }' "$work/clients.txt")
  [ "$most" -eq 1 ] || fail "the flash had $most JACK clients at once"
  report=$(cat "$work/report.json")
  for k in 1 2 3 4; do
    [ "$(report_field "$work/report.json" "dev-$$-w-$k:in" outcome)" = updated ] ||
      fail "device w-$k not updated: $report"
    grep -q -x -F "[dev-$$-w-$k:in] Update Complete!" "$cli_log" ||
      fail "no prefixed \"Update Complete!\" for w-$k"
  done
  [ "$(report_field "$work/report.json" "dev-$$-s:in" outcome)" = stalled ] ||
    fail "the quiet device is not reported stalled: $report"
  grep -q '"exitCode":3' "$work/report.json" || fail "the report's exit code is not 3: $report"
  grep -q -x "4 of 5 devices updated; the first that was not: 'dev-$$-s:in' (stalled)" "$cli_log" ||
    fail "no overall line"
  slowest=0
  for k in 1 2 3 4; do
    s=$(report_field "$work/report.json" "dev-$$-w-$k:in" seconds)
    slowest=$(awk -v a="$slowest" -v b="$s" 'BEGIN { print (b > a) ? b : a }')
  done
  # For the log only: how much the others slow each device down is a speed
  # figure that depends on the machine's load, measured by bench/many_bench.sh.
  ratio=$(awk -v m="$slowest" -v o="$one" 'BEGIN { printf "%.2f", m / o }')
  echo "one device alone: ${one} s; four at once (and one stalling): ${slowest} s; ratio $ratio"
  stop_sims
  for k in 1 2 3 4; do expect_image "$work/got-w-$k.bin"; done
  [ ! -e "$work/got-s.bin" ] || fail "the quiet device finished"
  for k in 1 2 3 4; do
    grep -q "\"device\":\"dev-$$-w-$k\".*\"complete\":true" "$work/sim-w.json" ||
      fail "device w-$k reports no complete transfer: $(cat "$work/sim-w.json")"
  done
  ;;
plain_report)
  # A plain flash: the device's version beside the file's, and the report.
  e2e_make_body 3000 "$body"
  "$cli" pack --model ABCDE --version 1.01 --body "$body" -o "$fw" >/dev/null || fail "pack failed"
  start_sims r --normal-answers 1 --reboot-ms 300
  run_cli flash --api jack --report "$work/report.json" "$fw"
  expect_exit 0
  grep -q -x -F "Device firmware version: 1.01 (file: V1.01); the device has this version already, and it is written again" \
    "$cli_log" || fail "no version line saying the versions are the same"
  stop_sims
  expect_image "$work/got-r.bin"
  report=$(cat "$work/report.json")
  expected="{\"port\":\"dev-$$-r:in\",\"input\":\"dev-$$-r:out\",\"versionBefore\":\"1.01\",\"versionValue\":101,\"modeBefore\":\"normal\",\"outcome\":\"updated\",\"exitCode\":0,\"packets\":108,\"totalPackets\":108,\"resends\":0,\"seconds\":"
  case $report in *"$expected"*) ;; *) fail "unexpected report: $report" ;; esac
  grep -q '"exitCode":0,"outcome":"updated"' "$work/report.json" || fail "no overall exit code: $report"
  grep -q '"midiSystem":"jack","devices"' "$work/report.json" || fail "no MIDI system: $report"
  ;;
cancel)
  # Ctrl-C while three slow devices are written: every run stops, the
  # second Ctrl-C is absorbed, and no port of the cli is left on the server.
  pack 20000
  start_sims c --count 3 --reply-delay-ms 20
  "$cli" flash --api jack --all "$fw" 2>"$cli_log" &
  cli_pid=$!
  e2e_extra_pids+=("$cli_pid")
  for k in 1 2 3; do
    e2e_wait_for_line "^\[dev-$$-c-$k:in\] Flash writing" "$cli_log" "$cli_pid" ||
      fail "device c-$k did not start writing"
  done
  kill -INT "$cli_pid"
  e2e_wait_for_line "^Interrupted" "$cli_log" "$cli_pid"
  kill -INT "$cli_pid" 2>/dev/null
  e2e_wait_gone "$cli_pid" || fail "vantrel-cli still runs after SIGINT"
  rc=0
  wait "$cli_pid" || rc=$?
  expect_exit 4
  for k in 1 2 3; do
    grep -q -x -F "[dev-$$-c-$k:in] Upgrade cancelled." "$cli_log" || fail "c-$k was not cancelled"
  done
  grep -q "may need to be restarted" "$cli_log" || fail "no restart advice after the cancel"
  if jack_lsp 2>/dev/null | grep -q "^vantrel-$cli_pid"; then
    fail "ports of the cli are still registered"
  fi
  stop_sims
  ;;
unknown_port)
  # A --port that names no output, or several, lists the outputs; nothing
  # is probed.
  pack 100
  start_sims u --count 2
  run_cli flash --api jack --port nosuch --report "$work/report.json" "$fw"
  expect_exit 2
  grep -q -F "vantrel-cli: --port 'nosuch': no MIDI output has this name or a part of it" \
    "$cli_log" || fail "no message for an unknown port"
  grep -q '"exitCode":2,"outcome":"unknown port"' "$work/report.json" ||
    fail "the report does not say so: $(cat "$work/report.json")"
  for k in 1 2; do
    grep -q -x -F "  dev-$$-u-$k:in" "$cli_log" || fail "the outputs are not listed"
  done
  run_cli flash --api jack --port "dev-$$-u" "$fw"
  expect_exit 2
  grep -q -F "2 MIDI outputs have this in their names" "$cli_log" ||
    fail "no message for an ambiguous port"
  stop_sims
  [ "$(grep -c probe "$work/sim-u.log")" -eq 0 ] || fail "a device was probed"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASS [$case_name]"
