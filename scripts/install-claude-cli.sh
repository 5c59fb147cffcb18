#!/usr/bin/env bash
# Installs the Claude Code CLI at the version the agent runtime's interoperability tests were
# verified against, into a cache directory outside the repository. Idempotent: an existing
# install of the pinned version is left alone.
#
#   scripts/install-claude-cli.sh [target-dir]
#
# Default target: ${OBRIK_CACHE_DIR:-$HOME/.cache/obrik}/claude-code-<version>. The program is then
# <target-dir>/node_modules/.bin/claude; the tests find it there (or through OBRIK_TEST_CLAUDE_CLI).
set -euo pipefail

version="2.1.347"
target="${1:-${OBRIK_CACHE_DIR:-$HOME/.cache/obrik}/claude-code-${version}}"
cli="$target/node_modules/.bin/claude"
manifest="$target/node_modules/@anthropic-ai/claude-code/package.json"

if [ -x "$cli" ] && [ -f "$manifest" ] && grep -q "\"version\": \"${version}\"" "$manifest"; then
  echo "claude-code ${version} already installed: $cli"
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is needed to install the Claude Code CLI (apt-get install npm)" >&2
  exit 1
fi

mkdir -p "$target"
npm install --prefix "$target" --no-audit --no-fund "@anthropic-ai/claude-code@${version}"

if [ ! -x "$cli" ]; then
  echo "claude-code install finished but $cli is missing" >&2
  exit 1
fi
echo "claude-code ${version} installed: $cli"
