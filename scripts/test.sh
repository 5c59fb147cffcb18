#!/usr/bin/env bash
# Installs everything the tests need, builds the daemon and its tests, and runs every test:
# first a normal build, then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ -x scripts/install-claude-cli.sh ]; then
  # The agent runtime's interoperability tests run the real Claude Code CLI (cached outside the repository).
  scripts/install-claude-cli.sh || echo "warning: Claude Code CLI not installed; its interoperability tests will skip"
fi

export CCACHE_BASEDIR="$PWD"
jobs=$(nproc)

# run_suite <build-dir> <ctest label regex or ""> <targets or ""> <cmake args...>
run_suite() {
  local dir=$1 labels=$2 targets=$3; shift 3
  cmake -S . -B "$dir" -G Ninja "$@"
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 ${labels:+-L "$labels"}
}

# -O1 without full debug information: Beast-heavy files compile several times faster, and both
# passes fit CI's time on two cores.
run_suite build "" "" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG"
if [ "${OBRIK_SKIP_SANITIZERS:-0}" != 1 ]; then
  # Every suite again under AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer:
  # coroutine lifetimes, views of freed strings and the like only show up here.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-sanitize "" "" \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DOBRIK_SANITIZE=ON
fi
