#!/usr/bin/env bash
# One end-to-end case of a MIDI system that goes away in the middle of a
# flash: the device's program ends, the JACK server stops or freezes. The
# flash must end at once, say why, and neither it nor the simulated device
# may crash or hang.
#
# usage: lost_test.sh CASE VANTREL_CLI VANTREL_DEVSIM [VANTREL_WINDOW]
# Exit 0 pass, 1 fail. No skip: without a JACK server this proves nothing.
set -u

case_name=$1
cli=$2
devsim=$3
window=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

# Long enough, with a slow device, for the loss to come in mid-transfer:
# 2,143 packets at 20 ms each.
readonly BODY_BYTES=60000
readonly REPLY_DELAY_MS=20
# The packet the device must have taken before the loss.
readonly PACKETS_BEFORE_LOSS=20
# How soon after the loss the flash must have ended, in milliseconds: a
# device or server that goes is said at once; a frozen server is waited for
# only as long as the closing steps' bound (1 s) before Ctrl-C takes effect.
readonly LOST_EXIT_MS=3000
readonly FROZEN_CANCEL_EXIT_MS=5000
# Polls of the exit, every EXIT_POLL seconds, well past the bounds above.
readonly EXIT_POLL=0.02
readonly EXIT_POLLS=1000
# Polls, each bounded, until the server has let go of a program that left it
# without closing its client.
readonly SETTLE_POLLS=30
readonly SETTLE_PAUSE=0.5
readonly SETTLE_LIST_TIMEOUT=10
readonly EXIT_LOST=6
readonly EXIT_CANCELLED=4
readonly DEVSIM_EXIT_STOPPED=3
readonly SEGFAULT_STATUS=139

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-lost-$case_name.XXXXXX")
server="vantrel-e2e-$$-lost-$case_name"
cli_log=$work/cli.log
dev_log=$work/devsim.log
report=$work/report.json
body=$work/body.bin
fw=$work/fw.bin
failed=0

finish() {
  # A frozen server must be thawed to take the SIGTERM that stops it.
  [ -n "$e2e_jack_pid" ] && kill -CONT "$e2e_jack_pid" 2>/dev/null
  e2e_cleanup
  # jackd leaves the semaphore files of clients still open when it stops.
  rm -f /dev/shm/jack_sem.*_"$server"_*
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
  echo "FAIL [lost.$case_name]: $*"
  failed=1
  exit 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_exit PID: waits, bounded, for PID to end; sets exit_ms (when it was
# seen gone) and rc (its exit status).
wait_exit() {
  local pid=$1 k
  for ((k = 0; k < EXIT_POLLS; k++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep "$EXIT_POLL"
  done
  exit_ms=$(now_ms)
  kill -0 "$pid" 2>/dev/null && fail "process $pid still runs $((exit_ms - loss_ms)) ms after the loss"
  rc=0
  wait "$pid" || rc=$?
}

# await_settled PREFIX...: waits, bounded, until no port of a client whose
# name starts with a PREFIX is left on the server. A program that leaves a
# server stalled over a dead client (as a synchronous server is for ten of its
# client time-outs) cannot close its own client in time; jackd removes it
# later, and a jackd stopped before then can die of SIGPIPE writing to it,
# leaving its entry in JACK's registry for good.
await_settled() {
  local k prefix left
  for ((k = 0; k < SETTLE_POLLS; k++)); do
    [ "$k" -eq 0 ] || sleep "$SETTLE_PAUSE"
    left=$(timeout "$SETTLE_LIST_TIMEOUT" jack_lsp 2>/dev/null) || continue
    for prefix in "$@"; do
      grep -q "^$prefix" <<<"$left" && continue 2
    done
    return 0
  done
  fail "the server kept the ports of a program that had left: $(grep -E "^($(IFS='|'; echo "$*"))" <<<"$left")"
}

e2e_jack_start "$server" "$work/jack.log"
case $? in
  0) ;;
  2) fail "jackd is not installed (Debian package jackd2)" ;;
  *) fail "the private JACK server did not start: $(tail -n 5 "$work/jack.log")" ;;
esac

e2e_make_body "$BODY_BYTES" "$body"
"$cli" pack --model ABCDE --version 100 --body "$body" -o "$fw" >/dev/null || fail "pack failed"
e2e_devsim_start "$devsim" "$report" "$dev_log" --name "dev-$$" --reply-delay-ms "$REPLY_DELAY_MS" ||
  fail "vantrel-devsim did not get ready"

if [ "$case_name" = window ]; then
  [ -n "$window" ] || fail "no window program given"
  QT_QPA_PLATFORM=offscreen "$window" --api jack --autostart "$fw" >"$cli_log" 2>&1 &
else
  "$cli" flash --api jack "$fw" 2>"$cli_log" &
fi
flash_pid=$!
e2e_extra_pids+=("$flash_pid")
e2e_wait_for_line "packet $PACKETS_BEFORE_LOSS/" "$dev_log" "$flash_pid" ||
  fail "the transfer did not get under way"

case $case_name in
device_gone)
  # As if the device were unplugged: its program dies at once.
  loss_ms=$(now_ms)
  kill -KILL "$e2e_devsim_pid"
  wait_exit "$flash_pid"
  [ "$rc" -eq "$EXIT_LOST" ] || fail "vantrel-cli exited $rc, expected $EXIT_LOST"
  grep -q -E "^ERROR:: MIDI port 'dev-$$:(in|out)' has gone$" "$cli_log" ||
    fail "no line naming the port that went"
  await_settled "vantrel-$flash_pid:" "dev-$$:"
  ;;
server_gone | window)
  # SIGTERM, not SIGKILL: a server killed uncleanly keeps its entry in JACK's
  # registry of at most eight servers, which only a server of the same name
  # frees, and each case's name is new. Its clients see the same either way.
  loss_ms=$(now_ms)
  kill -TERM "$e2e_jack_pid"
  wait_exit "$flash_pid"
  [ "$rc" -eq "$EXIT_LOST" ] || fail "the flash exited $rc, expected $EXIT_LOST"
  grep -q "^ERROR:: the JACK server stopped" "$cli_log" || fail "no line saying the server stopped"
  wait "$e2e_jack_pid" 2>/dev/null
  e2e_jack_pid=
  # The device ends by itself, says why, and does not crash.
  e2e_wait_gone "$e2e_devsim_pid" || fail "vantrel-devsim still runs after the server stopped"
  devsim_rc=0
  wait "$e2e_devsim_pid" || devsim_rc=$?
  e2e_devsim_pid=
  [ "$devsim_rc" -eq "$DEVSIM_EXIT_STOPPED" ] ||
    fail "vantrel-devsim exited $devsim_rc, expected $DEVSIM_EXIT_STOPPED"
  grep -q "^vantrel-devsim: the JACK server stopped" "$dev_log" ||
    fail "vantrel-devsim did not say that the server stopped"
  ;;
server_frozen)
  # A stopped server answers nothing; Ctrl-C must still end the flash.
  kill -STOP "$e2e_jack_pid"
  loss_ms=$(now_ms)
  kill -INT "$flash_pid"
  wait_exit "$flash_pid"
  kill -CONT "$e2e_jack_pid"
  [ "$rc" -eq "$EXIT_CANCELLED" ] || fail "vantrel-cli exited $rc, expected $EXIT_CANCELLED"
  grep -q "^Upgrade cancelled.$" "$cli_log" || fail "no line saying the run was cancelled"
  await_settled "vantrel-$flash_pid:"
  ;;
*)
  fail "unknown case"
  ;;
esac
e2e_extra_pids=()

[ "$rc" -ne "$SEGFAULT_STATUS" ] || fail "the flash crashed (status $rc)"
took=$((exit_ms - loss_ms))
bound=$LOST_EXIT_MS
[ "$case_name" = server_frozen ] && bound=$FROZEN_CANCEL_EXIT_MS
echo "lost.$case_name: the flash ended $took ms after the loss"
[ "$took" -le "$bound" ] || fail "the flash ended $took ms after the loss, more than $bound ms"
echo "PASS [lost.$case_name]"
