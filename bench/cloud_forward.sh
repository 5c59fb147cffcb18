#!/usr/bin/env bash
# The cost of one forwarded cloud task beside a direct local call of the same endpoint.
# Usage: bench/cloud_forward.sh [build-dir] [iterations]
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bench/cloud_forward_bench"
[ -x "$BIN" ] || { echo "build it first: cmake --build $BUILD --target cloud_forward_bench" >&2; exit 1; }
exec "$BIN" "${2:-2000}"
