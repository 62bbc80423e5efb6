#!/usr/bin/env bash
# Installs the Debian packages that building and the demo need; with --tests
# also what the whole test suite needs (the Windows cross build and Wine, the
# Windows installer and zip, Xvfb, Wine's own fonts and ImageMagick for the
# Windows window's test and picture, the fuzzers' clang, the package checks);
# with --web what the page and its tests need (emscripten, GoogleTest's
# sources for the tests under node, chromium to run the page headless, and
# npm where the machine's node has none).
# Other arguments are further packages.
# Only what is missing is installed, so a machine that has everything works
# without a network.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev
  librtmidi-dev
  libcli11-dev
  jackd2 libjack-jackd2-dev
  fonts-dejavu-core
  help2man desktop-file-utils dpkg-dev file man-db
)
test_packages=(
  g++-mingw-w64-x86-64-posix wine64 googletest
  nsis xvfb imagemagick zip unzip fonts-wine
  clang libclang-rt-14-dev
  lintian
)
web_packages=(
  emscripten chromium googletest
)
for arg in "$@"; do
  if [ "$arg" = --tests ]; then
    packages+=("${test_packages[@]}")
  elif [ "$arg" = --web ]; then
    packages+=("${web_packages[@]}")
    # A node from elsewhere (NodeSource) brings its own npm, which Debian's
    # package would conflict with.
    command -v npm >/dev/null 2>&1 || packages+=(npm)
  else
    packages+=("$arg")
  fi
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run this script as root, or install them with apt-get." >&2
  exit 1
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable realtime scheduling; the answer does not matter here.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections 2>/dev/null || true
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
