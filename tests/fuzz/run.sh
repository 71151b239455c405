#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build side by side, each for a while:
#   tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
# (TARGET without its fuzz_ prefix; default: all).  FUZZ_RUNS=n stops each
# target after n executions instead (SECONDS still bounds it);
# FUZZ_FORKS=n runs n fuzzing processes per target.  The
# corpus each target grows lives in BUILD_DIR/corpus/<target> (the seeds of
# tests/fuzz/corpus/<target> are read too), its log in BUILD_DIR/logs, and
# an input that fails in BUILD_DIR/artifacts.  Exit status 1 when any target
# found something.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
shift 2
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
    for f in "$here"/fuzz_*.cpp; do
        n="$(basename "$f" .cpp)"
        targets+=("${n#fuzz_}")
    done
fi

# The longest input each target is given.
max_len() {
    case "$1" in
        reply) echo 65536 ;;
        control_input) echo 16384 ;;
        workload_file) echo 16384 ;;
        *) echo 4096 ;;
    esac
}

mkdir -p "$build/logs" "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    args=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=30 -rss_limit_mb=4096
          -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-")
    if [ -n "${FUZZ_RUNS:-}" ]; then args+=(-runs="$FUZZ_RUNS"); fi
    if [ -n "${FUZZ_FORKS:-}" ]; then args+=(-fork="$FUZZ_FORKS"); fi
    "$build/fuzz_$t" "${args[@]}" "$build/corpus/$t" "$here/corpus/$t" >"$build/logs/$t.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    t="${targets[$i]}"
    wait "${pids[$i]}"
    rc=$?
    runs="$(grep -m1 'stat::number_of_executed_units' "$build/logs/$t.log" | awk '{print $2}')"
    if [ -z "$runs" ]; then  # fork mode: the last status line counts them all
        runs="$(grep -E '^#[0-9]+' "$build/logs/$t.log" | tail -1 | sed -E 's/^#([0-9]+).*/\1/')"
    fi
    if [ "$rc" -ne 0 ]; then
        status=1
        echo "fuzz_$t: FAILED after ${runs:-?} executions (exit $rc); see $build/logs/$t.log"
        grep -m3 -E 'ERROR|runtime error|SUMMARY' "$build/logs/$t.log" | sed 's/^/    /'
    else
        echo "fuzz_$t: ${runs:-?} executions, nothing found"
    fi
done
exit "$status"
