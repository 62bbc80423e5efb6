#!/usr/bin/env bash
# Finds and flashes a simulated device over JACK periods from 16 to 4096
# frames and fails when finding it takes longer than 3 x (50 ms + 3 periods)
# at any of them. Run it on a quiet machine: it measures speed.
#
# usage: bench/latency_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli=$build/cli/vantrel-cli
devsim=$build/sim/vantrel-devsim
[ -x "$cli" ] && [ -x "$devsim" ] || {
  echo "build vantrel-cli and vantrel-devsim first (cmake --build $build)" >&2
  exit 2
}
exec bash tests/e2e/latency_test.sh "$cli" "$devsim" --check-bounds
