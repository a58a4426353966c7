#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into a build directory of their own.
#   tests/fuzz/build.sh [BUILD_DIR]     (default: build-fuzz at the source root)
# FUZZ_BUILD_JOBS sets the parallel compile jobs (default: the processor
# count, at most 8).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build-fuzz}

cxx=${FUZZ_CXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "build.sh: $cxx not found (install clang)" >&2
  exit 1
fi
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$here" -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$out" -j"$jobs"
