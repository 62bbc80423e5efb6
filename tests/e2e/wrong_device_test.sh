#!/usr/bin/env bash
# A factory line with mixed models, over real MIDI on a private JACK server:
# a device of the file's model that answers its Probe late sits on the output
# probed first, and a device of another model on the next one. The late
# answer lands in the other device's Probe window; every way of flashing and
# listing must tie it to the slow device's own ports, and the other device
# must never be sent a StartWrite or a packet.
#
# usage: wrong_device_test.sh CASE VANTREL_CLI VANTREL_DEVSIM
#   CASE: flash, port, all, devices (a device 110 ms late: found and written
#   on its own ports) or too_slow (1500 ms late: reported, nothing written).
set -u

case_name=$1
cli=$2
devsim=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# How late the slow device answers each Probe (ms), for each kind of case.
readonly LATE_MS=110
readonly TOO_LATE_MS=1500

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-wrong-$case_name.XXXXXX")
server="vantrel-e2e-wrong-$$-$case_name"
cli_log=$work/cli.log
out_log=$work/cli.out
body=$work/body.bin
fw=$work/fw.bin
failed=0

finish() {
  e2e_cleanup
  if [ "$failed" -ne 0 ]; then
    for f in "$cli_log" "$out_log" "$work"/*.log "$work"/*.json; do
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

# start_sim TAG [devsim options...]: ports named TAG-$$ (TAG-$$:in, :out).
start_sim() {
  local tag=$1
  shift
  local log=$work/$tag.log
  : >"$log"
  "$devsim" --api jack --name "$tag-$$" "$@" >"$work/$tag.json" 2>"$log" &
  local pid=$!
  e2e_extra_pids+=("$pid")
  e2e_wait_for_line 'ready' "$log" "$pid" || fail "vantrel-devsim $tag did not get ready"
  eval "pid_$tag=$pid"
}

# stop_sim TAG: SIGINT, so that it prints its report.
stop_sim() {
  local pid
  eval "pid=\$pid_$1"
  kill -INT "$pid" 2>/dev/null || true
  e2e_wait_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

e2e_jack_start "$server" "$work/jack.log" ||
  fail "the private JACK server did not start: $(tail -n 5 "$work/jack.log")"

e2e_make_body 600 "$body"
"$cli" pack --model ABCDE --version 102 --body "$body" -o "$fw" >/dev/null || fail "pack failed"

late=$LATE_MS
[ "$case_name" = too_slow ] && late=$TOO_LATE_MS
# The slow device first, so that its output is listed (and probed) first.
start_sim slow --model ABCDE --reply-delay-ms "$late" --out "$work/got-slow.bin"
start_sim other --model VWXYZ --out "$work/got-other.bin"

rc=0
case $case_name in
flash | too_slow) "$cli" flash --api jack --quiet "$fw" >"$out_log" 2>"$cli_log" || rc=$? ;;
port) "$cli" flash --api jack --quiet --port "slow-$$:in" "$fw" >"$out_log" 2>"$cli_log" || rc=$? ;;
all) "$cli" flash --api jack --quiet --all "$fw" >"$out_log" 2>"$cli_log" || rc=$? ;;
devices)
  "$cli" devices --api jack --json "$fw" >"$out_log" 2>"$cli_log" || rc=$?
  ports=$("$cli" ports --api jack --json) || fail "ports --json failed"
  case $ports in
  '{"api":"jack","inputs":['*'"slow-'$$':out"'*'],"outputs":['*'"slow-'$$':in"'*) ;;
  *) fail "ports --json does not list the device's ports: $ports" ;;
  esac
  ;;
*) fail "unknown case" ;;
esac

stop_sim slow
stop_sim other
grep -q '"packets":0,' "$work/other.json" ||
  fail "the other model's device was written to: $(cat "$work/other.json")"
[ ! -e "$work/got-other.bin" ] || fail "the other model's device rebuilt an image"

case $case_name in
devices)
  [ "$rc" -eq 0 ] || fail "devices exited $rc"
  grep -q "\"output\":\"slow-$$:in\",\"input\":\"slow-$$:out\"" "$out_log" ||
    fail "the slow device is not listed on its own ports: $(cat "$out_log")"
  grep -q "other-$$" "$out_log" && fail "a device was listed on the other device's ports: $(cat "$out_log")"
  ;;
too_slow)
  [ "$rc" -eq 1 ] || fail "vantrel-cli exited $rc, expected 1"
  grep -q "too late to tell which output it listens on" "$cli_log" ||
    fail "no line saying the device is too slow to tell apart"
  [ ! -e "$work/got-slow.bin" ] || fail "the slow device was written"
  ;;
*)
  [ "$rc" -eq 0 ] || fail "vantrel-cli exited $rc, expected 0"
  cmp "$body" "$work/got-slow.bin" || fail "the slow device's image differs from the body"
  grep -q "Device found on MIDI output 'slow-$$:in', answering on input 'slow-$$:out'" "$cli_log" ||
    [ "$case_name" != flash ] || fail "found on the wrong ports"
  ;;
esac
echo "PASS [$case_name]"
