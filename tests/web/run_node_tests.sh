#!/usr/bin/env bash
# Runs test files of web/test with node's test runner; skips, saying why, when
# what they need is not installed (scripts/test installs it).
# Usage: run_node_tests.sh WEB_DIR AGENT node|browser|board|kit FILE...
# board: a browser test with the compile server (BOARDLINK_COMPILE_SERVER),
# the simulated Uno (BOARDLINK_UNOSIM), arduino-builder and avrdude.
# kit: the package's own tests (npm and typescript; Chromium when there is one).
set -euo pipefail
web=$1
export BOARDLINK_AGENT=$2
kind=$3
shift 3

command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 0; }
command -v python3 >/dev/null || { echo "SKIP: python3 (the pseudo-terminal device) is not installed"; exit 0; }
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
    echo "SKIP: node $major is too old for its test runner (20 or later)"
    exit 0
fi
has_package() {
    node -e 'require.resolve(process.argv[2], { paths: [process.argv[1]] })' "$web" "$1" 2>/dev/null
}
# Node 20 has no WebSocket of its own; the tests then take the ws package.
if ! node -e 'process.exit(globalThis.WebSocket ? 0 : 1)' && ! has_package ws; then
    echo "SKIP: the npm package ws is not installed (npm ci --prefix web)"
    exit 0
fi
if [ "$kind" = board ]; then
    [ -n "${BOARDLINK_COMPILE_SERVER:-}" ] || { echo "SKIP: the compile server is not built (compiler/ left out)"; exit 0; }
    [ -n "${BOARDLINK_UNOSIM:-}" ] || { echo "SKIP: the simulated Uno is not built (simavr, avr-gcc or optiboot's sources missing, or tests/sim left out)"; exit 0; }
    command -v arduino-builder >/dev/null || { echo "SKIP: arduino-builder is not installed"; exit 0; }
    BOARDLINK_AVRDUDE=$(command -v avrdude || true)
    [ -n "$BOARDLINK_AVRDUDE" ] || { echo "SKIP: avrdude is not installed"; exit 0; }
    export BOARDLINK_AVRDUDE
fi
if [ "$kind" = kit ]; then
    command -v npm >/dev/null || { echo "SKIP: npm is not installed"; exit 0; }
    has_package typescript || { echo "SKIP: the npm package typescript is not installed (npm ci --prefix web)"; exit 0; }
    if has_package playwright-core; then
        BOARDLINK_CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
        export BOARDLINK_CHROMIUM
    fi
fi
if [ "$kind" = browser ] || [ "$kind" = board ]; then
    has_package playwright-core || { echo "SKIP: the npm package playwright-core is not installed (npm ci --prefix web)"; exit 0; }
    BOARDLINK_CHROMIUM=$(command -v chromium || command -v chromium-browser || true)
    [ -n "$BOARDLINK_CHROMIUM" ] || { echo "SKIP: no chromium on PATH (apt-get install chromium)"; exit 0; }
    export BOARDLINK_CHROMIUM
fi
cd "$web"
exec node --test --test-timeout=240000 "$@"
