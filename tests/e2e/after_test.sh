#!/usr/bin/env bash
# End-to-end cases of what happens around a flash rather than in it: the
# device checked after its restart (--verify), devices waited for (--wait),
# and a station that writes every unit that appears. vantrel-cli and
# vantrel-devsim over real MIDI on a private JACK server.
#
# usage: after_test.sh CASE VANTREL_CLI VANTREL_DEVSIM
# Exit 0 pass, 1 fail (also when no private JACK server starts: no skip).
set -u

case_name=$1
cli=$2
devsim=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# The simulated device is silent this long after its transfer (switched off
# and on), in milliseconds: longer than the tool's probe interval, so that it
# is seen to go away.
readonly RESTART_MS=1500
# How long after the command a device waited for is started (seconds).
readonly LATE_DEVICE_SECONDS=3
# How long the station runs on with every device written (seconds): a few
# rescans.
readonly STATION_STAY_SECONDS=5

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-after-$case_name.XXXXXX")
server="vantrel-e2e-after-$$-$case_name"
cli_log=$work/cli.log
body=$work/body.bin
fw=$work/fw.bin
failed=0
sims=()

finish() {
  e2e_cleanup
  if [ "$failed" -ne 0 ]; then
    for f in "$cli_log" "$work"/sim-*.log "$work"/sim-*.json "$work"/*.json* "$work/jack.log"; do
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

# pack BODY_BYTES VERSION
pack() {
  e2e_make_body "$1" "$body"
  "$cli" pack --model ABCDE --version "$2" --body "$body" -o "$fw" >/dev/null || fail "pack failed"
}

# start_sim TAG [devsim options...]: ports dev-PID-TAG:in and :out; its
# rebuilt image goes to got-TAG.bin.
start_sim() {
  local tag=$1
  shift
  local log=$work/sim-$tag.log
  : >"$log"
  "$devsim" --api jack --name "dev-$$-$tag" --out "$work/got-$tag.bin" "$@" \
    >"$work/sim-$tag.json" 2>"$log" &
  local pid=$!
  e2e_extra_pids+=("$pid")
  sims+=("$pid")
  e2e_wait_for_line 'ready' "$log" "$pid" || fail "vantrel-devsim $tag did not get ready"
}

expect_image() {
  [ -f "$work/got-$1.bin" ] || fail "device $1 wrote no image"
  cmp -s "$body" "$work/got-$1.bin" || fail "device $1's image differs from the body"
}

expect_line() {
  grep -q -F -- "$1" "$cli_log" || fail "no line \"$1\""
}

# expect_report FILE TEXT...
expect_report() {
  local file=$1 text
  shift
  [ -s "$file" ] || fail "no report $file"
  for text in "$@"; do
    grep -q -F -- "$text" "$file" || fail "the report lacks $text: $(cat "$file")"
  done
}

flash() {
  rc=0
  "$cli" flash --api jack "$@" "$fw" 2>"$cli_log" || rc=$?
}

expect_exit() {
  [ "$rc" -eq "$1" ] || fail "vantrel-cli exited $rc, expected $1"
}

e2e_jack_start "$server" "$work/jack.log" ||
  fail "the private JACK server did not start: $e2e_jack_error"

case $case_name in
verified)
  pack 3000 102
  start_sim a --firmware "$fw" --restart-after-ms "$RESTART_MS"
  flash --verify --verify-timeout 20 --report "$work/report.json"
  expect_exit 0
  expect_image a
  expect_line "Verifying: switch the device off and on; waiting up to 20 s for it to answer again"
  expect_line "Verified: device now reports 1.02 (file V1.02)"
  expect_report "$work/report.json" '"exitCode":0,"outcome":"updated"' \
    '"versionBefore":"1.01"' '"versionAfter":"1.02","versionAfterValue":102,"verified":true}'
  ;;
mismatch)
  # It comes back with the version it had: the update did not take.
  pack 3000 102
  start_sim a --restart-after-ms "$RESTART_MS" --restart-version 1.01
  flash --verify --verify-timeout 20 --report "$work/report.json"
  expect_exit 8
  expect_image a
  expect_line "ERROR:: Version mismatch: device now reports 1.01, not the file's V1.02"
  expect_report "$work/report.json" '"exitCode":8,"outcome":"version mismatch"' \
    '"versionAfter":"1.01","versionAfterValue":101,"verified":false}'
  ;;
verify_all)
  # Two devices written at once, each verified on its own ports: one comes
  # back with the file's version, the other with its old one.
  pack 3000 102
  start_sim a --firmware "$fw" --restart-after-ms "$RESTART_MS"
  start_sim b --restart-after-ms "$RESTART_MS" --restart-version 101
  flash --all --verify --verify-timeout 20 --report "$work/report.json"
  expect_exit 8
  expect_image a
  expect_image b
  expect_line "[dev-$$-a:in] Verified: device now reports 1.02 (file V1.02)"
  expect_line "[dev-$$-b:in] ERROR:: Version mismatch: device now reports 1.01, not the file's V1.02"
  expect_report "$work/report.json" '"exitCode":8,"outcome":"version mismatch"' \
    "{\"port\":\"dev-$$-a:in\"" '"versionAfter":"1.02","versionAfterValue":102,"verified":true}' \
    '"versionAfter":"1.01","versionAfterValue":101,"verified":false}'
  ;;
wait_flash)
  # The device is plugged in 3 s after the flash started.
  pack 3000 102
  "$cli" flash --api jack --wait 20 "$fw" 2>"$cli_log" &
  cli_pid=$!
  e2e_extra_pids+=("$cli_pid")
  sleep "$LATE_DEVICE_SECONDS"
  start_sim a
  rc=0
  wait "$cli_pid" || rc=$?
  expect_exit 0
  expect_line "waiting for a device of model ABCDE... "
  expect_image a
  ;;
wait_port)
  # The pinned output appears 3 s later, then its device is written.
  pack 3000 102
  "$cli" flash --api jack --port "dev-$$-p:in" --wait 20 "$fw" 2>"$cli_log" &
  cli_pid=$!
  e2e_extra_pids+=("$cli_pid")
  sleep "$LATE_DEVICE_SECONDS"
  start_sim p
  rc=0
  wait "$cli_pid" || rc=$?
  expect_exit 0
  expect_line "waiting for MIDI output 'dev-$$-p:in'... "
  expect_image p
  ;;
wait_devices)
  pack 3000 102
  "$cli" devices --api jack --wait 20 "$fw" >"$work/devices.txt" 2>"$cli_log" &
  cli_pid=$!
  e2e_extra_pids+=("$cli_pid")
  sleep "$LATE_DEVICE_SECONDS"
  start_sim d
  rc=0
  wait "$cli_pid" || rc=$?
  expect_exit 0
  expect_line "waiting for a device of model ABCDE... "
  grep -q "^dev-$$-d:in  *dev-$$-d:out  *1.01  *update" "$work/devices.txt" ||
    fail "devices did not list it: $(cat "$work/devices.txt")"
  ;;
wait_port_missing)
  # Still missing after the wait: no device (1), not a bad value (2).
  pack 3000 102
  start_sim a
  flash --port "dev-$$-nowhere" --wait 2 --report "$work/report.json"
  expect_exit 1
  expect_line "waiting for MIDI output 'dev-$$-nowhere'... 2 s"
  expect_line "ERROR:: NO found MIDI Device!!!"
  expect_report "$work/report.json" '"exitCode":1,"outcome":"no device"'
  ;;
station)
  # Devices plugged in one after another while the station runs (the second
  # first answering in normal mode) are each written once, however long
  # they stay; Ctrl-C ends it with a summary.
  pack 3000 102
  "$cli" station --api jack --report "$work/station.jsonl" "$fw" \
    >"$work/station.out" 2>"$cli_log" &
  station_pid=$!
  e2e_extra_pids+=("$station_pid")
  e2e_wait_for_line "Station: writing every device of model ABCDE" "$cli_log" "$station_pid" ||
    fail "the station did not start"
  start_sim a
  e2e_wait_for_line '"unit":1,' "$work/station.out" "$station_pid" || fail "unit 1 not reported"
  start_sim b --normal-answers 1 --reboot-ms 300
  e2e_wait_for_line '"unit":2,' "$work/station.out" "$station_pid" || fail "unit 2 not reported"
  # Rescans while both stay on their ports write neither again.
  sleep "$STATION_STAY_SECONDS"
  kill -INT "$station_pid"
  rc=0
  wait "$station_pid" || rc=$?
  expect_exit 0
  expect_image a
  expect_image b
  expect_line "Station stopped: 2 units, 2 updated, 0 failed"
  expect_line "Station: 1 updated, 0 failed"
  for tag in a b; do
    n=$(grep -c "start write" "$work/sim-$tag.log")
    [ "$n" -eq 1 ] || fail "device $tag was written $n times"
  done
  [ "$(wc -l <"$work/station.out")" -eq 2 ] || fail "not one line per unit: $(cat "$work/station.out")"
  cmp -s "$work/station.out" "$work/station.jsonl" || fail "the report differs from stdout"
  grep -q "^{\"unit\":1,\"ended\":\"[^\"]*\",\"file\":\"$fw\",\"port\":\"dev-$$-a:in\",.*\"outcome\":\"updated\",\"exitCode\":0," \
    "$work/station.out" || fail "unit 1's line: $(cat "$work/station.out")"
  grep -q "\"port\":\"dev-$$-b:in\",.*\"modeBefore\":\"normal\",\"outcome\":\"updated\"" \
    "$work/station.out" || fail "unit 2's line: $(cat "$work/station.out")"
  ;;
*)
  fail "unknown case"
  ;;
esac
exit 0
