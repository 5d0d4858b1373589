#!/usr/bin/env bash
# Runs web/test/*.test.js with node's test runner; skips, saying why, when
# what they need is not installed (scripts/test installs it).
set -euo pipefail
web=$1
export BOARDLINK_AGENT=$2

command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 0; }
command -v python3 >/dev/null || { echo "SKIP: python3 (the pseudo-terminal device) is not installed"; exit 0; }
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
    echo "SKIP: node $major is too old for its test runner (20 or later)"
    exit 0
fi
# Node 20 has no WebSocket of its own; the tests then take the ws package.
if ! node -e 'if (!globalThis.WebSocket) require.resolve("ws", { paths: [process.argv[1]] })' "$web" 2>/dev/null; then
    echo "SKIP: the npm package ws is not installed (npm ci --prefix web)"
    exit 0
fi
cd "$web"
exec node --test test/*.test.js
