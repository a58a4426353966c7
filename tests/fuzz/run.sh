#!/usr/bin/env bash
# Builds the fuzz targets, writes their seeds and runs every target for the
# given number of seconds, JOBS targets at a time (one core each).
#   tests/fuzz/run.sh SECONDS [JOBS]
# FUZZ_TARGETS, when set, names the targets to run (default: every one).
# The corpus of each target grows in BUILD_DIR/corpus/<target> and is kept
# between runs; crashing inputs land in BUILD_DIR/artifacts/<target>/, the
# fuzzer's output in BUILD_DIR/logs/<target>.log. BUILD_DIR is build-fuzz at
# the source root unless FUZZ_BUILD_DIR says otherwise. Prints one line per
# target (executions, corpus entries, findings) and fails if any target
# found a crash, a leak, a time-out or an oversized allocation in this run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:?usage: run.sh SECONDS [JOBS]}
jobs=${2:-1}
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}

mkdir -p "$out/logs"
"$here/build.sh" "$out" >"$out/logs/build.log" 2>&1 || { cat "$out/logs/build.log" >&2; exit 1; }
rm -rf "$out/seeds"
"$here/seeds.sh" "$out/seeds" "$root/build/bin"

run_target() {
  local t=$1
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t" "$out/seeds/$t"
  # -close_fd_mask=3: the functions' own output is dropped, reports still show.
  # A single input may take 10 s and allocate 2 GiB at most, the whole
  # process 4 GiB.
  "$out/bin/$t" -max_total_time="$secs" -print_final_stats=1 -close_fd_mask=3 \
    -timeout=10 -malloc_limit_mb=2048 -rss_limit_mb=4096 \
    -artifact_prefix="$out/artifacts/$t/" "$out/corpus/$t" "$out/seeds/$t" \
    >"$out/logs/$t.log" 2>&1
}

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for b in "$out"/bin/fuzz_*; do
    targets+=("$(basename "$b")")
  done
fi
# findings of this run are the artifacts newer than this mark
mark="$out/logs/run.mark"
touch "$mark"

declare -A pid_of
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_target "$t" &
  pid_of[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  rc=0
  wait "${pid_of[$t]}" || rc=$?
  log="$out/logs/$t.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  corpus=$(find "$out/corpus/$t" -type f | wc -l)
  findings=$(find "$out/artifacts/$t" -type f -newer "$mark" | wc -l)
  status=ok
  if [ "$rc" -ne 0 ]; then
    status="FAILED (exit $rc)"
    failed=1
  fi
  printf '%-24s %8ss  executions %10s  corpus %6s  findings %3s  %s\n' \
    "$t" "$secs" "${execs:-?}" "$corpus" "$findings" "$status"
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR|FUZZ_CHECK|runtime error|SUMMARY|Test unit written' "$log" | head -20 >&2 || true
  fi
done
exit $failed
