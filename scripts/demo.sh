#!/usr/bin/env bash
# Builds hand-demo (Release, with the libraries it links, no tests) and runs it on the
# built-in simulated hand. Arguments are passed on to hand-demo (see `hand-demo --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${HAND_BUILD_ROOT:-build}/demo
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAND_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target hand-demo
exec "$BUILD/bin/hand-demo" "$@"
