#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests, suite by suite:
#   build   the normal build and every ctest test: unit, engine, fault
#           matrix, MIDI (JACK backend on a private server), end-to-end
#           (vantrel-cli against vantrel-devsim over JACK), the window, and
#           the layer check
#   package the .deb from that build, checked with lintian and run
#   asan    every test that needs no window, built with AddressSanitizer and
#           UndefinedBehaviorSanitizer (JACK, end-to-end and CLI tests included)
#   tsan    every test with more than one thread, built with ThreadSanitizer
#   fuzz    each fuzz target's fixed run over its seeds (clang, libFuzzer)
#   windows the Windows build under Wine
#   web     the page: the engine's tests as WebAssembly under node, then the
#           page in headless Chromium (emscripten, chromium; npm packages
#           pinned in web/package-lock.json)
# A suite that fails does not stop the others; the script exits non-zero if
# any failed, after a summary of all of them with the time each took.
#
# usage: scripts/test.sh            the build suite: what a contributor runs
#                                   after a change (about ten minutes on two cores)
#        scripts/test.sh all        every suite, as CI runs it (.ci/run)
#        scripts/test.sh SUITE...   the suites named (scripts/test.sh build asan)
# VANTREL_BUILD_DIR: the normal build folder (default build); the others are
#   named after it (build-asan, build-tsan, build-fuzz, build-windows,
#   build-web).
# VANTREL_JOBS: parallel build and test jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

# Every suite, in the order `all` runs them. A new suite is a suite_NAME
# function below and its name here.
all_suites=(build package asan tsan fuzz windows web)
# What runs with no argument: the normal build and every ctest test.
quick_suites=(build)
# CI has 90 minutes for the whole run: past this, the summary warns that the
# run is growing towards that limit.
readonly WARN_TOTAL_SECONDS=$((60 * 60))

asked=()
for s in "$@"; do
  if [ "$s" = all ]; then
    asked+=("${all_suites[@]}")
  elif [[ " ${all_suites[*]} " == *" $s "* ]]; then
    asked+=("$s")
  else
    echo "unknown suite '$s'; the suites are: ${all_suites[*]} (or all)" >&2
    exit 2
  fi
done
[ ${#asked[@]} -ne 0 ] || asked=("${quick_suites[@]}")
# Each suite once, in the order asked.
suites=()
for s in "${asked[@]}"; do
  [[ " ${suites[*]} " == *" $s "* ]] || suites+=("$s")
done

bash scripts/deps.sh --tests

jobs=${VANTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=${VANTREL_BUILD_DIR:-build}

# The sanitizers stop a program at their first report, so no finding can
# scroll past in a test that still passes.
asan_env=(
  "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
)

# ThreadSanitizer runs with no suppressions at all: the JACK code annotates
# the hand-offs libjack makes behind its back (midi/jack/jack_client.cpp), and
# nothing else needs one. A suppression for a system library would go in a
# file named by TSAN_OPTIONS, each entry naming the library and saying why.

suite_build() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"$jobs"
  ctest --test-dir "$build" --output-on-failure -j"$jobs"
}

# The Debian package from the normal build (a no-op build after `build`):
# lintian, then the programs run from the package's own tree.
suite_package() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"$jobs"
  bash scripts/package.sh "$build"
}

# Every test that needs no window, with the programs the end-to-end tests run
# built the same way. No benchmarks: they test nothing.
suite_asan() {
  local dir=${build}-asan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_ASAN=ON \
    -DVANTREL_BUILD_APP=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  cmake --build "$dir" -j"$jobs"
  # Not the memory test: resident memory under ASan is its quarantine's.
  env "${asan_env[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE 'app|memory'
}

# The test programs that run more than one thread, and the programs the
# end-to-end tests start; every test in them runs, whatever its suite. The
# window's tests are not among them: Debian's Qt is not built for
# ThreadSanitizer, which then cannot see Qt's own locks and queued calls.
tsan_test_programs=(threaded_run_test thread_scheduler_test memory_backend_test presenter_test
  terminal_status_test trace_backend_test jack_backend_test reply_log_test
  flash_many_test many_devices_test)
tsan_programs=(vantrel-cli vantrel-devsim jack_registry_tool)

# "^(SuiteA|SuiteB)\.|^e2e\." for the suites the test programs hold.
tsan_test_pattern() {
  local dir=$1 program path list suites=()
  for program in "${tsan_test_programs[@]}"; do
    path=$(find "$dir/tests" -type f -name "$program" -perm -u+x | head -n 1)
    [ -n "$path" ] || {
      echo "tsan: $program was not built" >&2
      return 1
    }
    list=$("$path" --gtest_list_tests) || {
      echo "tsan: $program cannot list its tests" >&2
      return 1
    }
    mapfile -t -O "${#suites[@]}" suites < <(sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p' <<<"$list")
  done
  local IFS='|'
  echo "^(${suites[*]})\.|^e2e\."
}

suite_tsan() {
  local dir=${build}-tsan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TSAN=ON \
    -DVANTREL_BUILD_APP=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  cmake --build "$dir" -j"$jobs" --target "${tsan_test_programs[@]}" "${tsan_programs[@]}"
  local pattern
  pattern=$(tsan_test_pattern "$dir")
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -R "$pattern" -LE memory
}

fuzz_targets=(fuzz_firmware_loader fuzz_input_handler fuzz_run fuzz_device_model)

suite_fuzz() {
  local dir=${build}-fuzz
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTREL_FUZZ=ON -DVANTREL_BUILD_APP=OFF -DVANTREL_BUILD_TESTS=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  cmake --build "$dir" -j"$jobs" --target "${fuzz_targets[@]}"
  ctest --test-dir "$dir/fuzz" --output-on-failure -j"$jobs" -L fuzz
}

# The core, vantrel-cli and their tests as Windows programs, run under Wine;
# `info --json` is compared with the Linux build's when there is one.
suite_windows() {
  local linux_cli=$PWD/$build/cli/vantrel-cli
  [ -x "$linux_cli" ] || linux_cli=
  VANTREL_JOBS=$jobs VANTREL_LINUX_CLI=$linux_cli bash scripts/test-windows.sh "${build}-windows"
}

# The page: the engine's single-threaded tests built as WebAssembly and run
# under node, then the page itself in the installed Chromium, headless: the
# simulated device flashed through it byte-exact, refused files, Cancel, a
# device unplugged mid-run, MIDI access refused. The browser driver comes
# from npm, pinned by web/package-lock.json, and drives /usr/bin/chromium; no
# browser is downloaded.
suite_web() {
  local dir=${build}-web
  VANTREL_JOBS=$jobs bash scripts/build-web.sh "$dir"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L wasm
  # npm ci again only when the lock file has changed since the last one.
  if ! cmp -s web/package-lock.json web/node_modules/.vantrel-package-lock.json; then
    (cd web && npm ci --ignore-scripts --no-audit --no-fund)
    cp web/package-lock.json web/node_modules/.vantrel-package-lock.json
  fi
  VANTREL_PAGE_DIR=$PWD/$dir/page node --test web/tests/
}

# Runs one suite with its own `set -e`, keeps its output in a log for the
# summary, and records how it ended and how long it took.
declare -A outcome took
logs=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-test.XXXXXX")
trap 'rm -rf "$logs"' EXIT
run_suite() {
  local name=$1 started=$SECONDS rc
  echo "==== $name ====" >&2
  set +e
  (
    set -eo pipefail
    "suite_$name"
  ) 2>&1 | tee "$logs/$name.log"
  rc=${PIPESTATUS[0]}
  set -e
  took[$name]=$((SECONDS - started))
  if [ "$rc" -eq 0 ]; then
    outcome[$name]=passed
  else
    outcome[$name]="FAILED ($rc)"
  fi
}

# 754 -> "12m34s"
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

for s in "${suites[@]}"; do run_suite "$s"; done
# From the script's start: installing packages counts too.
total=$SECONDS

echo
echo "==== summary ===="
passed=0 failed=0
for s in "${suites[@]}"; do
  printf '%-8s %-12s %6ds  %s\n' "$s" "${outcome[$s]}" "${took[$s]}" "$(minutes "${took[$s]}")"
  # ctest's own summary lines, and the names of the tests that failed.
  grep -E '^[0-9]+% tests passed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - ' \
    "$logs/$s.log" | sed 's/^/         /' || true
  if [ "${outcome[$s]}" = passed ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
printf '%-8s %-12s %6ds  %s\n' total "" "$total" "$(minutes "$total")"
if [ "$total" -gt "$WARN_TOTAL_SECONDS" ]; then
  echo "WARNING: the run took $(minutes "$total"), past $((WARN_TOTAL_SECONDS / 60)) minutes;" \
    "CI stops a run at 90: make a suite faster or split it"
fi
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
