#!/usr/bin/env bash
# Serves the page on this machine only, at http://127.0.0.1:PORT/. Web MIDI
# needs a secure context: https, or localhost as here.
#
# usage: scripts/web.sh [PORT] [BUILD_DIR]   (default 8080, build-web)
# Builds the page first when BUILD_DIR/page has none. The folder it serves
# can be copied as it is to any static host (served over https there).
set -euo pipefail
cd "$(dirname "$0")/.."

port=${1:-8080}
dir=${2:-build-web}
[ -f "$dir/page/vantrel.wasm" ] || VANTREL_WEB_TESTS=OFF bash scripts/build-web.sh "$dir"

echo "Vantrel: open http://127.0.0.1:$port/ in Chrome, Edge or Opera (Ctrl-C stops)" >&2
exec python3 -m http.server "$port" --bind 127.0.0.1 --directory "$dir/page"
