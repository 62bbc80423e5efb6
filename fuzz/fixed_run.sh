#!/usr/bin/env bash
# One fuzz target's fixed run, as a test: its seeds, then RUNS inputs made
# from them with a fixed seed. What it adds goes to a fresh WORK folder, so
# every run starts from the checked-in seeds alone; a finding lands there too.
#
# usage: fixed_run.sh FUZZER SEEDS WORK RUNS
set -euo pipefail
fuzzer=$1
seeds=$2
work=$3
runs=$4

# Every target works on virtual time: an input this slow is a hang.
readonly INPUT_TIMEOUT=30

rm -rf "$work"
mkdir -p "$work"
# The loader's target writes every input to a file: in memory, if there is a
# place for it, that costs a tenth of what it does on disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$fuzzer" -runs="$runs" -seed=1 -timeout="$INPUT_TIMEOUT" -print_final_stats=1 \
  -artifact_prefix="$work/finding-" "$work" "$seeds"
