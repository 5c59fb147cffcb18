#!/usr/bin/env bash
# Installs what the daemon needs, builds it, and runs it in the foreground
# (default configuration directory, http://127.0.0.1:7432).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBRIK_TESTS=OFF
cmake --build build --target obrik-daemon
exec build/obrik-daemon
