#!/usr/bin/env bash
# Runs one fuzz target for a long time, building it first if needed, in one
# process (one core). New inputs it finds go to the build folder, never into
# the checked-in seeds; a finding is written there too, and the script exits
# non-zero.
#
# usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   TARGET: fuzz_firmware_loader, fuzz_input_handler, fuzz_run or fuzz_device_model
# VANTREL_FUZZ_SANITIZERS: address,undefined (default) or undefined; without
#   AddressSanitizer the whole-run target runs 1.4 to 2.3 times as many inputs an
#   hour, still checked by its own invariants and UndefinedBehaviorSanitizer
# VANTREL_FUZZ_BUILD_DIR: build folder (default build-fuzz, or
#   build-fuzz-undefined when VANTREL_FUZZ_SANITIZERS is undefined)
# VANTREL_JOBS: parallel build jobs (default 2)
#
# Several processes may fuzz one target at once (one per core): they share
# what they find through the folder of new inputs.
#
# Reproduce a finding: BUILD/fuzz/TARGET FILE (VANTREL_FUZZ_VERBOSE=1 says
# what the input does).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=(fuzz_firmware_loader fuzz_input_handler fuzz_run fuzz_device_model)

usage() {
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}
[ $# -ge 2 ] || usage
target=$1
seconds=$2
shift 2
[[ " ${targets[*]} " == *" $target "* ]] || usage
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

sanitizers=${VANTREL_FUZZ_SANITIZERS:-address,undefined}
case $sanitizers in
address,undefined) default_build=$root/build-fuzz ;;
undefined) default_build=$root/build-fuzz-undefined ;;
*)
  echo "VANTREL_FUZZ_SANITIZERS is address,undefined or undefined" >&2
  exit 2
  ;;
esac
build=${VANTREL_FUZZ_BUILD_DIR:-$default_build}
jobs=${VANTREL_JOBS:-2}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_FUZZ=ON -DVANTREL_FUZZ_SANITIZERS="$sanitizers" -DVANTREL_BUILD_APP=OFF \
  -DVANTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "$target"

work=$build/fuzz-work/$target
artifacts=$build/fuzz-findings
mkdir -p "$work" "$artifacts"

# No recovery from a sanitizer report, and every report ends the run with the
# input that caused it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# The loader's target writes every input to a file; on a file system in
# memory that costs a tenth of what it does on disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

echo "fuzzing $target for ${seconds}s; new inputs in $work, findings in $artifacts" >&2
# The first folder receives what the run finds; the checked-in corpus is only read.
# An input that runs for FUZZ_TIMEOUT seconds is kept as a finding: every
# target works on virtual time and ends in milliseconds.
readonly FUZZ_TIMEOUT=30
exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout="$FUZZ_TIMEOUT" \
  -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$@" \
  "$work" "$root/fuzz/corpus/$target"
