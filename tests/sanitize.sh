#!/usr/bin/env bash
# Builds the project with sanitizers in a build directory of its own and runs
# the test suite there; the first report of any sanitizer ends the test that
# made it.
#   tests/sanitize.sh address,undefined [BUILD_DIR [COMPILER]]   (default: build-asan)
#   tests/sanitize.sh thread [BUILD_DIR [COMPILER]]              (default: build-tsan)
# COMPILER is the C++ compiler to build with (g++, clang++, a path; default:
# $CXX, else the one CMake finds). A build directory keeps the compiler it was
# first configured with: give each compiler a directory of its own.
# SANITIZE_TESTS, when set, is a ctest -R pattern choosing the tests to run;
# SANITIZE_EXCLUDE a ctest -E pattern of tests to leave out.
# SANITIZE_JOBS sets the build and test parallelism (default: the processor
# count).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
mode=${1:?usage: sanitize.sh address,undefined|thread [BUILD_DIR]}
case "$mode" in
  thread) default_dir=build-tsan ;;
  *) default_dir=build-asan ;;
esac
dir=${2:-$root/$default_dir}
compiler=${3:-${CXX:-}}
jobs=${SANITIZE_JOBS:-$(nproc)}

# halt_on_error/abort_on_error: stop at the first report, as a crash that
# ctest and death tests see; allocator_may_return_null: an allocation too big
# for the sanitizer's allocator fails as malloc would (the arena tests rely
# on that) instead of being reported.
# Options already in the environment come first; these settings win.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:abort_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1

# -O1 keeps the instrumented build quick to compile and the reports exact;
# results are the same bits at every optimisation level (no contraction, no
# fast math).
with_compiler=()
if [ -n "$compiler" ]; then
  with_compiler=(-DCMAKE_CXX_COMPILER="$compiler")
fi
cmake -S "$root" -B "$dir" -DSANITIZE="$mode" -DENGINE_BUILD_BENCH=OFF "${with_compiler[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build "$dir" -j"$jobs"
filter=()
if [ -n "${SANITIZE_TESTS:-}" ]; then
  filter+=(-R "$SANITIZE_TESTS")
fi
if [ -n "${SANITIZE_EXCLUDE:-}" ]; then
  filter+=(-E "$SANITIZE_EXCLUDE")
fi
ctest --test-dir "$dir" --output-on-failure -j"$jobs" "${filter[@]}"
