#!/usr/bin/env bash
# One end-to-end case of the output lock: two vantrel-cli processes that
# reach one simulated device from different sessions or users, same-named
# devices on two JACK servers, a machine where no lock can be taken, and the
# way past a lock whose holder hangs.
#
# usage: lock_test.sh CASE VANTREL_CLI VANTREL_DEVSIM
# Exit 0 pass, 1 fail, 77 skip (no JACK, or the users case not as root;
# a missing JACK is never a skip with CI set).
set -u

case_name=$1
cli=$2
devsim=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

readonly SKIP=77
readonly LOCK_DIR=/tmp/vantrel-locks
# The second user, and the group a JACK server must share for it to connect.
readonly OTHER_UID=65534
readonly OTHER_GROUP=nogroup
# How long a device takes over each answer, so that a second flash comes
# while the first is still writing.
readonly SLOW_REPLY_MS=20

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-lock-$case_name.XXXXXX")
server="vantrel-e2e-lock-$$-$case_name"
body=$work/body.bin
fw=$work/fw.bin
failed=0
second_server_pid=
second_devsim_pid=
made_jack_db=

finish() {
  for pid in $second_devsim_pid $second_server_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    e2e_wait_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  e2e_cleanup
  e2e_remove_locks "$server-b"
  [ -n "$made_jack_db" ] && rm -rf "$made_jack_db"
  if [ "$failed" -ne 0 ]; then
    for f in "$work"/*.log "$work"/*.json; do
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

skip() {
  echo "SKIP [$case_name]: $*"
  exit $SKIP
}

start_jack() {
  e2e_jack_start "$1" "$work/jack-$1.log"
  case $? in
    0) ;;
    2)
      [ -n "${CI:-}" ] && fail "jackd is not installed (Debian package jackd2)"
      skip "jackd is not installed"
      ;;
    *) fail "the private JACK server did not start: $(tail -n 5 "$work/jack-$1.log")" ;;
  esac
}

pack() {
  e2e_make_body "$1" "$body"
  "$cli" pack --model ABCDE --version 100 --body "$body" -o "$fw" >/dev/null || fail "pack failed"
}

# expect_image GOT: the device rebuilt the body whole.
expect_image() {
  cmp -s "$body" "$1" || fail "$1 differs from the body"
}

# flash_bg NAME [runner...] -- [cli options...]: starts a flash in the
# background; its pid in flash_pid, its log in $work/NAME.log.
flash_bg() {
  local name=$1
  shift
  local runner=()
  while [ "$1" != "--" ]; do
    runner+=("$1")
    shift
  done
  shift
  "${runner[@]}" "$cli" flash --api jack "$@" "$fw" 2>"$work/$name.log" &
  flash_pid=$!
  e2e_extra_pids+=("$flash_pid")
}

# wait_exit PID: its exit code in rc.
wait_exit() {
  e2e_wait_gone "$1" || fail "vantrel-cli $1 did not end"
  rc=0
  wait "$1" || rc=$?
}

# first_refuses_second WRITER_RUNNER WRITER_USER REFUSED_RUNNER: one flash
# writes a slow device; a second, started while it writes, is refused naming
# it and sends the device no StartWrite.
first_refuses_second() {
  local writer_runner=$1 writer_user=$2 refused_runner=$3
  local device="dev-$$" got=$work/got.bin
  rm -f "$got"
  e2e_devsim_start "$devsim" "$work/devsim.json" "$work/devsim.log" --name "$device" \
    --out "$got" --reply-delay-ms "$SLOW_REPLY_MS" || fail "vantrel-devsim did not get ready"
  # shellcheck disable=SC2086
  flash_bg writer $writer_runner --
  local writer_pid=$flash_pid
  e2e_wait_for_line "^Flash writing" "$work/writer.log" "$writer_pid" ||
    fail "the first flash did not start writing"
  # shellcheck disable=SC2086
  flash_bg refused $refused_runner --
  local refused_pid=$flash_pid
  wait_exit "$refused_pid"
  [ "$rc" -eq 5 ] || fail "the second flash exited $rc, expected 5"
  grep -q -x -F "ERROR:: output '$device:in' is being written by vantrel-cli (pid $writer_pid); wait for it to finish" \
    "$work/refused.log" || fail "the refusal does not name the first flash"
  grep -q "^Output '$device:in' is locked by vantrel-cli (pid $writer_pid, user $writer_user) through '$LOCK_DIR/out-.*\.lock'; .*--ignore-lock$" \
    "$work/refused.log" || fail "the refusal does not say who holds the lock and how to go on"
  wait_exit "$writer_pid"
  [ "$rc" -eq 0 ] || fail "the first flash exited $rc, expected 0"
  e2e_extra_pids=()
  expect_image "$got"
  e2e_devsim_stop
  grep -q '"badPackets":0' "$work/devsim.json" || fail "the device refused packets"
  starts=$(grep -c "start write" "$work/devsim.log")
  [ "$starts" -eq 1 ] || fail "the device got $starts StartWrites, expected 1"
}

case $case_name in
sessions)
  # The same user with and without a session's runtime folder: one lock.
  start_jack "$server"
  pack 5000
  runtime=$work/runtime
  mkdir -m 700 "$runtime"
  first_refuses_second "env XDG_RUNTIME_DIR=$runtime" "$(id -un)" "env -u XDG_RUNTIME_DIR"
  first_refuses_second "env -u XDG_RUNTIME_DIR" "$(id -un)" "env XDG_RUNTIME_DIR=$runtime"
  ;;
users)
  # Root and another user on one JACK server that both may reach: each is
  # kept off while the other writes, whoever made the lock files.
  [ "$(id -u)" -eq 0 ] || skip "a second user needs root to run as it (setpriv); this runs as $(id -un)"
  command -v setpriv >/dev/null || skip "setpriv (util-linux) is not installed"
  getent group "$OTHER_GROUP" >/dev/null || skip "no group $OTHER_GROUP for the shared JACK server"
  other_user=$(getent passwd "$OTHER_UID" | cut -d: -f1)
  [ -n "$other_user" ] || skip "no user with uid $OTHER_UID"
  # libjack keeps a folder per user in /dev/shm; the one it makes for the
  # other user goes with the test.
  [ -e "/dev/shm/jack_db-$OTHER_UID" ] || made_jack_db=/dev/shm/jack_db-$OTHER_UID
  export JACK_PROMISCUOUS_SERVER=$OTHER_GROUP
  start_jack "$server"
  chmod 755 "$work"
  pack 5000
  chmod 644 "$fw"
  as_other="setpriv --reuid=$OTHER_UID --regid=$OTHER_UID --clear-groups env HOME=$work"
  first_refuses_second "" "$(id -un)" "$as_other"
  first_refuses_second "$as_other" "$other_user" ""
  ;;
servers)
  # Devices of one name on two JACK servers are two devices: both are
  # written at once.
  start_jack "$server"
  pack 5000
  device="dev-$$"
  e2e_devsim_start "$devsim" "$work/devsim-1.json" "$work/devsim-1.log" --name "$device" \
    --out "$work/got-1.bin" --reply-delay-ms "$SLOW_REPLY_MS" || fail "the first device did not get ready"
  other_server="$server-b"
  : >"$work/jack-b.log"
  jackd --no-realtime -S -n "$other_server" -d dummy -r "$E2E_SAMPLE_RATE" -p 16 >"$work/jack-b.log" 2>&1 &
  second_server_pid=$!
  for ((k = 0; k < E2E_JACK_WAIT_POLLS; k++)); do
    JACK_DEFAULT_SERVER=$other_server jack_lsp >/dev/null 2>&1 && break
    sleep 0.1
  done
  : >"$work/devsim-2.log"
  JACK_DEFAULT_SERVER=$other_server "$devsim" --api jack --name "$device" --out "$work/got-2.bin" \
    --reply-delay-ms "$SLOW_REPLY_MS" >"$work/devsim-2.json" 2>"$work/devsim-2.log" &
  second_devsim_pid=$!
  e2e_wait_for_line ready "$work/devsim-2.log" "$second_devsim_pid" ||
    fail "the second device did not get ready"
  flash_bg first --
  first_pid=$flash_pid
  e2e_wait_for_line "^Flash writing" "$work/first.log" "$first_pid" || fail "the first flash did not start writing"
  flash_bg second env JACK_DEFAULT_SERVER="$other_server" --
  second_pid=$flash_pid
  e2e_wait_for_line "^Flash writing" "$work/second.log" "$second_pid" ||
    fail "the second flash, on the other server, did not start writing"
  kill -0 "$first_pid" 2>/dev/null || fail "the first flash ended before the second began writing"
  wait_exit "$first_pid"
  [ "$rc" -eq 0 ] || fail "the first flash exited $rc"
  wait_exit "$second_pid"
  [ "$rc" -eq 0 ] || fail "the second flash exited $rc"
  e2e_extra_pids=()
  expect_image "$work/got-1.bin"
  expect_image "$work/got-2.bin"
  ;;
nolock)
  # No lock can be had (here something else is where the lock folder goes,
  # in a /tmp of the flash's own): the run warns once and writes. A user
  # namespace gives the flash a mount namespace of its own without root; it
  # is root in there, so the server is one that every user may reach.
  command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
  in_own_tmp=(unshare --user --map-root-user --mount --propagation private)
  "${in_own_tmp[@]}" true 2>/dev/null || skip "no user and mount namespaces here (unshare --user --mount)"
  export JACK_PROMISCUOUS_SERVER
  JACK_PROMISCUOUS_SERVER=$(id -gn)
  # libjack in there keeps root's folder in /dev/shm; one it makes for a user
  # who is not root goes with the test.
  [ "$(id -u)" -eq 0 ] || [ -e /dev/shm/jack_db-0 ] || made_jack_db=/dev/shm/jack_db-0
  start_jack "$server"
  pack 5000
  e2e_devsim_start "$devsim" "$work/devsim.json" "$work/devsim.log" --name "dev-$$" \
    --out "$work/got.bin" || fail "vantrel-devsim did not get ready"
  # Relative paths: the work folder is under the /tmp that gets covered. The
  # program is opened before it is covered too (a build may be under /tmp)
  # and run from that open file.
  rc=0
  (cd "$work" && "${in_own_tmp[@]}" bash -c \
    'exec 3<"$0" && mount -t tmpfs vantrel-test /tmp && echo x >/tmp/vantrel-locks &&
     exec /proc/self/fd/3 flash --api jack fw.bin' \
    "$cli" 2>cli.log) || rc=$?
  [ "$rc" -eq 0 ] || fail "the flash exited $rc, expected 0"
  warnings=$(grep -c "^Warning: cannot make sure that no other program writes to output 'dev-$$:in': '$LOCK_DIR' is not a folder; writing without a lock$" "$work/cli.log")
  [ "$warnings" -eq 1 ] || fail "$warnings warnings, expected 1"
  expect_image "$work/got.bin"
  ;;
ignore)
  # A program that holds the lock and never lets go (here this script,
  # through flock(1)): the flash is refused and told of --ignore-lock, which
  # then writes.
  command -v flock >/dev/null || skip "flock (util-linux) is not installed"
  start_jack "$server"
  pack 5000
  e2e_devsim_start "$devsim" "$work/devsim.json" "$work/devsim.log" --name "dev-$$" \
    --out "$work/got.bin" --reply-delay-ms "$SLOW_REPLY_MS" || fail "vantrel-devsim did not get ready"
  # The first flash finds the lock file's name for the test.
  flash_bg writer --
  writer_pid=$flash_pid
  e2e_wait_for_line "^Flash writing" "$work/writer.log" "$writer_pid" || fail "the first flash did not start writing"
  flash_bg refused --
  wait_exit "$flash_pid"
  lock_file=$(sed -n "s/^Output .* through '\(.*\)'; .*/\1/p" "$work/refused.log")
  [ -n "$lock_file" ] || fail "the refusal names no lock file"
  wait_exit "$writer_pid"
  [ "$rc" -eq 0 ] || fail "the first flash exited $rc"
  e2e_devsim_stop
  rm -f "$work/got.bin"
  e2e_devsim_start "$devsim" "$work/devsim.json" "$work/devsim.log" --name "dev-$$" \
    --out "$work/got.bin" || fail "vantrel-devsim did not get ready again"

  # The test itself holds the lock, on a descriptor of its own.
  exec {held}<"$lock_file"
  flock -n "$held" || fail "the lock file is still locked"
  flash_bg hung --
  wait_exit "$flash_pid"
  [ "$rc" -eq 5 ] || fail "the flash past a held lock exited $rc, expected 5"
  grep -q -x -F "ERROR:: output 'dev-$$:in' is being written by another program; wait for it to finish" \
    "$work/hung.log" || fail "no refusal"
  grep -q "run again with --ignore-lock" "$work/hung.log" || fail "the refusal does not say how to go on"
  grep -q "start write" "$work/devsim.log" && fail "the refused flash wrote"
  flash_bg ignoring -- --ignore-lock
  wait_exit "$flash_pid"
  [ "$rc" -eq 0 ] || fail "the flash with --ignore-lock exited $rc, expected 0"
  grep -q -x -F "Warning: output 'dev-$$:in' is being written by another program; writing to it anyway (--ignore-lock)" \
    "$work/ignoring.log" || fail "no warning that the lock was passed over"
  expect_image "$work/got.bin"
  exec {held}<&-
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASS [$case_name]"
