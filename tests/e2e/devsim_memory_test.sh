#!/usr/bin/env bash
# vantrel-devsim keeps bounded memory however long it runs: one device takes
# 20 transfers in a row from vantrel-cli on a private JACK server, and its
# resident memory after the last is within a bound of what it was after the
# second (the first ones warm up the allocator and libjack). A device that
# kept every message it heard would grow by about 75 bytes a packet: 2.7 MB
# over these transfers.
#
# usage: devsim_memory_test.sh VANTREL_CLI VANTREL_DEVSIM
# Exit 0 pass, 1 fail, 77 skip (no JACK; never with CI set).
set -u

cli=$1
devsim=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

readonly SKIP=77
readonly TRANSFERS=20
readonly WARM_TRANSFERS=2
readonly BODY_BYTES=50000
# Growth allowed from the warm-up to the end, in kB of resident memory.
readonly MAX_GROWTH_KB=512

work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-e2e-devsim-memory.XXXXXX")
server="vantrel-e2e-memory-$$"
failed=0
finish() {
  e2e_cleanup
  if [ "$failed" -ne 0 ]; then
    for f in "$work"/*.log; do
      [ -s "$f" ] || continue
      echo "----- $(basename "$f") (last lines)"
      tail -n 25 "$f"
    done
  fi
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAIL [devsim_memory]: $*"
  failed=1
  exit 1
}

rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

e2e_jack_start "$server" "$work/jack.log"
case $? in
  0) ;;
  2)
    [ -n "${CI:-}" ] && fail "jackd is not installed (Debian package jackd2)"
    echo "SKIP [devsim_memory]: jackd is not installed"
    exit $SKIP
    ;;
  *) fail "the private JACK server did not start" ;;
esac
e2e_make_body "$BODY_BYTES" "$work/body.bin"
"$cli" pack --model ABCDE --version 100 --body "$work/body.bin" -o "$work/fw.bin" >/dev/null ||
  fail "pack failed"
e2e_devsim_start "$devsim" "$work/devsim.json" "$work/devsim.log" --name "dev-$$" ||
  fail "vantrel-devsim did not get ready"

# A busy JACK server may turn a new client away for a moment; such a flash
# never reached the device and is made again, this many times at most.
readonly MAX_RETRIES=3
warm=
retries=0
for ((k = 1; k <= TRANSFERS; k++)); do
  rc=0
  "$cli" flash --api jack --quiet "$work/fw.bin" 2>"$work/cli.log" || rc=$?
  if [ "$rc" -eq 5 ] && grep -q "cannot start MIDI" "$work/cli.log" && ((retries < MAX_RETRIES)); then
    retries=$((retries + 1))
    k=$((k - 1))
    continue
  fi
  [ "$rc" -eq 0 ] || fail "transfer $k failed"
  [ "$k" -eq "$WARM_TRANSFERS" ] && warm=$(rss_kb "$e2e_devsim_pid")
done
last=$(rss_kb "$e2e_devsim_pid")
completed=$(grep -c -- "-> complete" "$work/devsim.log")
[ "$completed" -eq "$TRANSFERS" ] || fail "$completed transfers completed, expected $TRANSFERS"
growth=$((last - warm))
echo "vantrel-devsim resident memory: ${warm} kB after transfer $WARM_TRANSFERS, ${last} kB after transfer $TRANSFERS (${growth} kB more)"
[ "$growth" -le "$MAX_GROWTH_KB" ] || fail "grew by $growth kB, more than $MAX_GROWTH_KB kB"
echo "PASS [devsim_memory]"
