#!/usr/bin/env bash
# One end-to-end case: vantrel-cli flashes a simulated device over real MIDI
# on a private JACK server, and the device's rebuilt image is compared with
# the file's body byte for byte.
#
# usage: flash_test.sh CASE VANTREL_CLI VANTREL_DEVSIM
# Exit 0 pass, 1 fail (also when no private JACK server starts: no skip).
set -u

case_name=$1
cli=$2
devsim=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# Bounded wait for the interrupted cli to wind down and exit.
readonly CANCEL_EXIT_POLLS=100
# How long after the first flash the second one starts (seconds).
readonly SECOND_FLASH_AFTER=0.05

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-$case_name.XXXXXX")
server="vantrel-e2e-$$-$case_name"
cli_log=$work/cli.log
dev_log=$work/devsim.log
report=$work/report.json
got=$work/got.bin
body=$work/body.bin
fw=$work/fw.bin
failed=0

finish() {
  e2e_cleanup
  if [ "$failed" -ne 0 ]; then
    for f in "$cli_log" "$dev_log" "$report" "$work/jack.log"; do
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

expect_lines_in_order() {
  local file=$1
  shift
  local line last=0 n
  for line in "$@"; do
    n=$(grep -n -x -F -- "$line" "$file" | head -n 1 | cut -d: -f1)
    [ -n "$n" ] || fail "missing log line \"$line\""
    [ "$n" -gt "$last" ] || fail "log line \"$line\" out of order"
    last=$n
  done
}

expect_same_image() {
  [ -f "$got" ] || fail "the device wrote no image"
  cmp "$body" "$got" || fail "the device's image differs from the body"
  local want
  want=$(sha256sum "$body" | cut -d' ' -f1)
  e2e_devsim_stop
  [ "$e2e_devsim_status" -eq 0 ] || fail "vantrel-devsim exited $e2e_devsim_status"
  grep -q "\"complete\":true" "$report" || fail "device report not complete: $(cat "$report")"
  grep -q "\"sha256\":\"$want\"" "$report" || fail "device report has another sha256: $(cat "$report")"
}

# pack BODY_BYTES [MODEL]
pack() {
  e2e_make_body "$1" "$body"
  "$cli" pack --model "${2:-ABCDE}" --version 100 --body "$body" -o "$fw" >/dev/null ||
    fail "pack failed"
}

start_jack() {
  e2e_jack_start "$server" "$work/jack.log" ||
    fail "the private JACK server did not start: $e2e_jack_error"
}

start_device() {
  e2e_devsim_start "$devsim" "$report" "$dev_log" --name "dev-$$" --out "$got" "$@" ||
    fail "vantrel-devsim did not get ready"
}

flash() {
  rc=0
  "$cli" flash --api jack "$@" "$fw" 2>"$cli_log" || rc=$?
}

expect_exit() {
  [ "$rc" -eq "$1" ] || fail "vantrel-cli exited $rc, expected $1"
}

# expect_report TEXT...: the --report file holds each text.
expect_report() {
  local text
  [ -s "$work/flash.json" ] || fail "no report"
  for text in "$@"; do
    grep -q -F -- "$text" "$work/flash.json" || fail "the report lacks $text: $(cat "$work/flash.json")"
  done
}

readonly SUCCESS_LINES=("Finding MIDI device..." "Success to find midi in out device!"
  "Flash writing" "Update Complete!" "Please turn off the power and restart!" "The End!")

start_jack

case $case_name in
already_update)
  # Every message is traced too: one JSON object per line, both directions;
  # and the report says what was written with what.
  pack 20000
  start_device
  flash --trace "$work/trace.jsonl" --report "$work/flash.json"
  expect_exit 0
  expect_report '"exitCode":0,"outcome":"updated"' '"midiSystem":"jack"' \
    "\"fileSha256\":\"$(sha256sum "$fw" | cut -d' ' -f1)\"" "\"filePath\":\"$fw\"" \
    '"versionBefore":"1.01","versionValue":101,"modeBefore":"update","outcome":"updated"' \
    '"packets":715,"totalPackets":715' '"tool":"vantrel-cli '
  if grep -q $'\x1b' "$cli_log"; then fail "terminal codes in a log that is no terminal"; fi
  expect_lines_in_order "$cli_log" "${SUCCESS_LINES[@]}"
  expect_same_image
  bad=$(grep -c -v -E '^\{"t_us":[0-9]+,"dir":"(out|in)","port":"[^"]+","bytes":"[0-9A-F]{2}( [0-9A-F]{2})*"\}$' \
    "$work/trace.jsonl")
  [ "$bad" -eq 0 ] || fail "$bad malformed trace lines"
  packets=$(grep -c '"dir":"out".*"bytes":"F0 .. .. 51 54 18' "$work/trace.jsonl")
  [ "$packets" -eq 715 ] || fail "trace shows $packets DataPackets, expected 715"
  grep -q '"dir":"in".*"bytes":"90 51 54"' "$work/trace.jsonl" || fail "no NextNote in the trace"
  ;;
normal_then_update)
  pack 5000
  start_device --normal-answers 1 --reboot-ms 300
  flash
  expect_exit 0
  grep -q "normal reply" "$dev_log" || fail "the device never answered in normal mode"
  expect_lines_in_order "$cli_log" "${SUCCESS_LINES[@]}"
  expect_same_image
  ;;
resends)
  pack 10000
  start_device --resend-every 7
  flash
  expect_exit 0
  expect_same_image
  grep -q -E '"resendsAsked":(5[1-9]|[6-9][0-9]|[1-9][0-9]{2,})' "$report" ||
    fail "too few resends in the device report: $(cat "$report")"
  grep -q -E ' [1-9][0-9]* resends' "$cli_log" || fail "the summary counts no resends"
  ;;
partial_last_packet)
  # 1000 = 35 * 28 + 20: the last packet carries 20 bytes and ends in a
  # partial 7-byte group. The device also sends unrelated messages.
  pack 1000
  start_device --garbage
  flash
  expect_exit 0
  expect_same_image
  ;;
no_answer)
  # Ports exist but no device answers this model: ten passes, then give up.
  pack 100 ZZZZZ
  start_device
  flash --report "$work/flash.json"
  expect_exit 1
  expect_report '"exitCode":1,"outcome":"no device"' '"devices":[]}' 
  expect_lines_in_order "$cli_log" "Finding MIDI device..." "ERROR:: NO found MIDI Device!!!"
  passes=$(grep -c "probe for another model" "$dev_log")
  [ "$passes" -eq 10 ] || fail "the device saw $passes probes, expected 10"
  ;;
no_ports)
  # No MIDI port at all on the server: the run ends as a fatal device error,
  # with nothing to trace, so an earlier trace stays as it was.
  pack 100
  printf 'an earlier trace\n' >"$work/trace.jsonl"
  cp "$work/trace.jsonl" "$work/trace.keep"
  flash --trace "$work/trace.jsonl" --report "$work/flash.json"
  expect_exit 5
  cmp -s "$work/trace.jsonl" "$work/trace.keep" || fail "the earlier trace was changed"
  expect_report '"exitCode":5,"outcome":"device fatal"' 
  expect_lines_in_order "$cli_log" \
    "Can not found any MIDI devices, please plug device and restart program" "no found!"
  ;;
stall)
  pack 5000
  start_device --silent-after 20
  flash --stall-timeout 2
  expect_exit 3
  grep -q "^ERROR:: Device stopped responding at packet" "$cli_log" ||
    fail "no stall line in the log"
  ;;
cancel)
  # A slow device, so that the interrupt comes in the middle of the transfer.
  # The second SIGINT must be absorbed while the run winds down.
  pack 20000
  start_device --reply-delay-ms 20
  "$cli" flash --api jack "$fw" 2>"$cli_log" &
  cli_pid=$!
  e2e_extra_pids+=("$cli_pid")
  e2e_wait_for_line "^Flash writing" "$cli_log" "$cli_pid" || fail "the transfer did not start"
  kill -INT "$cli_pid"
  e2e_wait_for_line "^Interrupted" "$cli_log" "$cli_pid"
  kill -INT "$cli_pid" 2>/dev/null
  for ((k = 0; k < CANCEL_EXIT_POLLS; k++)); do
    kill -0 "$cli_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$cli_pid" 2>/dev/null && fail "vantrel-cli still runs after SIGINT"
  rc=0
  wait "$cli_pid" || rc=$?
  e2e_extra_pids=()
  expect_exit 4
  grep -q "may need to be restarted" "$cli_log" || fail "no restart advice after the cancel"
  # Nothing of the cli is left on the server: its ports went with it.
  if jack_lsp 2>/dev/null | grep -q "^vantrel-$cli_pid"; then
    fail "ports of the cli are still registered"
  fi
  ;;
skip_same)
  # The device already runs the file's version: with --skip-same it is left
  # alone (no StartWrite, no packet) and the run ends well (exit 0); a device
  # at a newer version is left alone by --no-downgrade (exit 7).
  pack 2000
  "$cli" pack --model ABCDE --version 101 --body "$body" -o "$fw" --force >/dev/null ||
    fail "pack failed"
  start_device --firmware-version 101
  flash --skip-same
  expect_exit 0
  grep -qF "The device already runs this version (1.01, file V1.01): not written" "$cli_log" ||
    fail "no line saying the device was left alone"
  e2e_devsim_stop
  grep -q '"packets":0,' "$report" || fail "the device was written to: $(cat "$report")"
  start_device --firmware-version 102
  flash --no-downgrade
  expect_exit 7
  e2e_devsim_stop
  grep -q '"packets":0,' "$report" || fail "the newer device was written to: $(cat "$report")"
  ;;
report_first)
  # A report that cannot be written stops the flash before the device has
  # seen a single message.
  pack 5000
  start_device
  flash --report "$work/no/such/folder/flash.json"
  expect_exit 2
  grep -q "no/such/folder/flash.json" "$cli_log" || fail "the report's path is not named"
  e2e_devsim_stop
  if grep -q -- "->" "$dev_log"; then fail "the device got messages: $(grep -- "->" "$dev_log" | head -n 3)"; fi
  ;;
hangup)
  # The terminal goes away mid-transfer: the run is cancelled as by Ctrl-C,
  # and the report and the trace are written.
  pack 20000
  start_device --reply-delay-ms 20
  "$cli" flash --api jack --trace "$work/trace.jsonl" --report "$work/flash.json" "$fw" 2>"$cli_log" &
  cli_pid=$!
  e2e_extra_pids+=("$cli_pid")
  e2e_wait_for_line "^Flash writing" "$cli_log" "$cli_pid" || fail "the transfer did not start"
  kill -HUP "$cli_pid"
  e2e_wait_gone "$cli_pid" || fail "vantrel-cli still runs after SIGHUP"
  rc=0
  wait "$cli_pid" || rc=$?
  e2e_extra_pids=()
  expect_exit 4
  expect_report '"exitCode":4,"outcome":"cancelled"' '"modeBefore":"update","outcome":"cancelled"'
  grep -q '"dir":"out".*"bytes":"F0 .. .. 51 54 18' "$work/trace.jsonl" || fail "no packets in the trace"
  [ -z "$(ls -A "$work" | grep '^\.')" ] || fail "files left beside the outputs: $(ls -A "$work")"
  ;;
two_flashes)
  # Two flashes of one device started 50 ms apart. The one that reaches the
  # device's output first writes the image whole; the other stops before it
  # sends anything but probes, names the first, and exits 5. Which one comes
  # first is the machine's to decide: on a busy one the later start may find
  # the device first, and either order is right as long as one writer wins.
  pack 20000
  start_device
  device_input="dev-$$:in"
  "$cli" flash --api jack --report "$work/first.json" "$fw" 2>"$work/first.log" &
  first_pid=$!
  e2e_extra_pids+=("$first_pid")
  sleep "$SECOND_FLASH_AFTER"
  "$cli" flash --api jack --report "$work/second.json" "$fw" 2>"$work/second.log" &
  second_pid=$!
  e2e_extra_pids+=("$second_pid")
  e2e_wait_gone "$first_pid" || fail "the first flash did not end"
  e2e_wait_gone "$second_pid" || fail "the second flash did not end"
  first_rc=0
  wait "$first_pid" || first_rc=$?
  second_rc=0
  wait "$second_pid" || second_rc=$?
  e2e_extra_pids=()
  if [ "$second_rc" -eq 5 ]; then
    writer_pid=$first_pid writer_rc=$first_rc writer_log=$work/first.log
    refused_log=$work/second.log refused_report=$work/second.json
  elif [ "$first_rc" -eq 5 ]; then
    echo "note: the later flash found the device first" >&2
    writer_pid=$second_pid writer_rc=$second_rc writer_log=$work/second.log
    refused_log=$work/first.log refused_report=$work/first.json
  else
    cp "$work/first.log" "$cli_log"
    cat "$work/second.log" >>"$cli_log"
    fail "neither flash was refused (exit codes $first_rc and $second_rc)"
  fi
  cp "$refused_log" "$cli_log"
  rc=$writer_rc
  expect_exit 0
  expect_lines_in_order "$writer_log" "${SUCCESS_LINES[@]}"
  expect_lines_in_order "$refused_log" "Success to find midi in out device!" \
    "ERROR:: output '$device_input' is being written by vantrel-cli (pid $writer_pid); wait for it to finish" \
    "The End!"
  if grep -q "^Flash writing" "$refused_log"; then fail "the refused flash began writing"; fi
  grep -q '"exitCode":5,"outcome":"output busy"' "$refused_report" ||
    fail "the refused flash's report: $(cat "$refused_report")"
  starts=$(grep -c "start write" "$dev_log")
  [ "$starts" -eq 1 ] || fail "the device got $starts StartWrites, expected 1"
  expect_same_image
  grep -q '"badPackets":0' "$report" || fail "the device refused packets: $(cat "$report")"
  ;;
device_kinds)
  # The devices the benchmark measures against take every byte too: one
  # whose output is a client of its own (as an RtMidi program's is), and
  # one that answers within the cycle, asking for some packets again.
  pack 20000
  start_device --client-per-port
  jack_lsp 2>/dev/null | grep -q -x "dev-$$-out:out" ||
    fail "the device's output is not on a client of its own: $(jack_lsp 2>&1 | tr '\n' ' ')"
  flash
  expect_exit 0
  expect_same_image
  rm -f "$got"
  start_device --same-cycle --resend-every 97
  flash
  expect_exit 0
  expect_same_image
  grep -q '"resendsAsked":[1-9]' "$report" || fail "the device asked for nothing again: $(cat "$report")"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASS [$case_name]"
