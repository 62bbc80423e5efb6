#!/usr/bin/env bash
# Builds the page (web/) with Debian's emscripten: the engine, the loader, the
# port set and the device model as WebAssembly, from the same sources as the
# desktop programs, and the engine's tests to run under node.
#
# usage: scripts/build-web.sh [BUILD_DIR]     (default build-web)
# The page ends up in BUILD_DIR/page: index.html, its scripts, vantrel.js and
# vantrel.wasm; copy that folder to any static host. VANTREL_JOBS: parallel
# build jobs (default 2). VANTREL_WEB_TESTS=OFF leaves the tests out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --web

dir=${1:-build-web}
jobs=${VANTREL_JOBS:-2}
# Debian's emscripten finds acorn only through NODE_PATH when node is not
# Debian's own (cmake/emscripten.cmake passes it to every compile and link).
export NODE_PATH=/usr/share/nodejs

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/emscripten.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVANTREL_WEB_TESTS="${VANTREL_WEB_TESTS:-ON}"
cmake --build "$dir" -j"$jobs"
