#!/usr/bin/env bash
# Runs a Python test in the tests' environment (ctest: status 77 is a skip).
#   tests/real/run.sh BUILD_DIR SCRIPT [ARGS...]
# The interpreter is $ENGINE_PYTHON when set, else BUILD_DIR/pyenv's, made by
# tests/real/pyenv.sh; when that could not be made the test skips with why.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR SCRIPT [ARGS...]}
shift
py=${ENGINE_PYTHON:-$build/pyenv/bin/python}
if [ -z "${ENGINE_PYTHON:-}" ] && [ ! -f "$build/pyenv/.pins" ]; then
    if [ -f "$build/pyenv/.unavailable" ]; then
        echo "skipped: no test environment: $(cat "$build/pyenv/.unavailable")"
    else
        echo "skipped: no test environment in $build/pyenv (tests/real/pyenv.sh makes it)"
    fi
    exit 77
fi
export ENGINE_BUILD_DIR=$build
export PYTHONDONTWRITEBYTECODE=1
exec "$py" "$@"
