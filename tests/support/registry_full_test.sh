#!/usr/bin/env bash
# JACK's registry of servers full, as on a shared machine: a test that needs
# a private server must fail and say which servers hold the registry, never
# skip; once those servers have been killed uncleanly, the harnesses clear
# their stale entries, say so, and get their server.
#
# Runs in a mount and IPC namespace of its own, with a /dev/shm of its own
# (JACK's registry, sockets and lock live there and in System V IPC), so the
# servers it starts and kills never touch anyone else's.
#
# usage: registry_full_test.sh JACK_BACKEND_TEST REGISTRY_TOOL
# Exit 0 pass, 1 fail, 77 when no namespace can be made here (not root).
set -u

readonly SKIP=77
# JACK's limit, and long periods so that the servers filling the registry
# cost next to no CPU.
readonly MAX_SERVERS=8
readonly FILLER_PERIOD=4096
readonly WAIT_POLLS=100
readonly ONE_TEST="JackBackendTest.ListsOtherClientsPortsNeverItsOwn"

backend_test=$1
tool=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "${VANTREL_IN_PRIVATE_SHM:-}" != 1 ]; then
  unshare --mount --ipc --propagation private true 2>/dev/null || {
    echo "SKIP: cannot make a private mount and IPC namespace here (needs root and unshare)"
    exit $SKIP
  }
  exec env VANTREL_IN_PRIVATE_SHM=1 unshare --mount --ipc --propagation private \
    bash "$0" "$@"
fi

mount -t tmpfs -o size=4g vantrel-shm /dev/shm || {
  echo "FAIL: cannot mount a private /dev/shm"
  exit 1
}
. "$here/../e2e/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-registry-full.XXXXXX")
fillers=()
failed=0
finish() {
  local pid
  for pid in "${fillers[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${fillers[@]}"; do wait "$pid" 2>/dev/null || true; done
  e2e_cleanup
  if [ "$failed" -ne 0 ]; then
    for f in "$work"/*.out; do
      [ -s "$f" ] || continue
      echo "----- $(basename "$f") (last lines)"
      tail -n 30 "$f"
    done
  fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL: $*"
  failed=1
  exit 1
}

# Fills the registry with servers of names never used again, and waits until
# each answers.
fill() {
  local tag=$1 k name
  fillers=()
  for ((k = 1; k <= MAX_SERVERS; k++)); do
    jackd --no-realtime -n "fill-$tag-$k" -d dummy -p "$FILLER_PERIOD" >"$work/fill-$tag-$k.log" 2>&1 &
    fillers+=($!)
  done
  for ((k = 1; k <= MAX_SERVERS; k++)); do
    name="fill-$tag-$k"
    local n
    for ((n = 0; n < WAIT_POLLS; n++)); do
      JACK_DEFAULT_SERVER=$name JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1 && break
      sleep 0.1
    done
    [ "$n" -lt "$WAIT_POLLS" ] || fail "server $name did not start: $(cat "$work/$name.log")"
  done
}

# The way a test killed on its time-out leaves its server.
kill_uncleanly() {
  local pid
  for pid in "${fillers[@]}"; do kill -KILL "$pid"; done
  for pid in "${fillers[@]}"; do wait "$pid" 2>/dev/null || true; done
  fillers=()
}

expect_in() {
  grep -q -F -- "$2" "$1" || fail "$(basename "$1"): no \"$2\""
}

echo "-- registry full of live servers: the C++ harness fails with the reason"
fill a
rc=0
"$backend_test" --gtest_filter="$ONE_TEST" --gtest_fail_fast >"$work/live-cpp.out" 2>&1 || rc=$?
[ "$rc" -ne 0 ] || fail "jack_backend_test passed with no server to be had"
expect_in "$work/live-cpp.out" "its registry of servers is full"
expect_in "$work/live-cpp.out" "'fill-a-1' (pid ${fillers[0]})"
expect_in "$work/live-cpp.out" "so none was cleared"
! grep -q "SKIPPED" "$work/live-cpp.out" || fail "jack_backend_test skipped"
grep -m 1 -A 3 "its registry of servers is full" "$work/live-cpp.out"

echo "-- the same for the shell harness"
export VANTREL_JACK_REGISTRY=$tool
rc=0
e2e_jack_start "shell-live" "$work/shell-live.log" 2>"$work/live-shell.out" || rc=$?
printf '%s\n' "$e2e_jack_error" >>"$work/live-shell.out"
[ "$rc" -eq 1 ] || fail "e2e_jack_start returned $rc, expected 1"
expect_in "$work/live-shell.out" "its registry of servers is full"
expect_in "$work/live-shell.out" "'fill-a-8' (pid ${fillers[7]})"
head -n 2 "$work/live-shell.out"
[ "$("$tool" list | wc -l)" -eq "$MAX_SERVERS" ] ||
  fail "a live server's entry was cleared"

echo "-- the same servers killed uncleanly: the C++ harness clears them and runs"
kill_uncleanly
"$backend_test" --gtest_filter="$ONE_TEST" >"$work/stale-cpp.out" 2>&1 ||
  fail "jack_backend_test failed with only stale entries in the registry"
expect_in "$work/stale-cpp.out" "Cleared JACK's registry entry of server 'fill-a-1'"
[ "$(grep -c "Cleared JACK's registry entry" "$work/stale-cpp.out")" -eq "$MAX_SERVERS" ] ||
  fail "not every stale entry was cleared"
grep -m 2 "Cleared JACK's registry entry" "$work/stale-cpp.out"

echo "-- and the shell harness"
fill b
kill_uncleanly
e2e_jack_start "shell-stale" "$work/shell-stale.log" 2>"$work/stale-shell.out" ||
  fail "e2e_jack_start failed with only stale entries in the registry: $e2e_jack_error"
expect_in "$work/stale-shell.out" "Cleared JACK's registry entry of server 'fill-b-1'"
head -n 2 "$work/stale-shell.out"
e2e_cleanup
echo "PASS"
