#!/usr/bin/env bash
# Runs the Node client tests of the server (ctest: status 77 is a skip).
#   ENGINE_BIN_DIR=build/bin tests/server/run.sh
# The packages come from `npm ci` in this directory (CI does it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v node >/dev/null 2>&1; then
    echo "skipped: node is not installed"
    exit 77
fi
for pkg in openai eventsource-parser; do
    if [ ! -f "$here/node_modules/$pkg/package.json" ]; then
        echo "skipped: the npm package $pkg is not installed (npm ci in $here)"
        exit 77
    fi
done
cd "$here"
exec node --test clients.test.mjs
