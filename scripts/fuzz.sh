#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the sanitizers, and runs
# each for a bounded time from its seed corpus.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
#
# A crash, a leak, a timeout or running out of memory fails the run; the
# input that did it is copied into fuzz/regressions/<target>/, where every
# test run replays it from then on, and is printed in base64 so that it can
# be recovered from a CI log.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_FUZZ_BUILD_DIR:-$repo/build-fuzz}
seconds=${1:-60}

"$repo/scripts/setup.sh" --fuzz "$build"

export ASAN_OPTIONS=detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for program in "$build"/fuzz/fuzz_*; do
    [[ -x $program && -f $program ]] || continue
    target=${program##*/fuzz_}
    corpus=$work/$target/corpus
    artifacts=$work/$target/artifacts
    mkdir -p "$corpus" "$artifacts"
    echo "== fuzzing $target for ${seconds}s"
    # Paths are absolute: a target may change its working directory.
    if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$repo/fuzz/corpus/$target" \
        "$repo/fuzz/regressions/$target" >"$work/$target.log" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target.log" || true
    else
        status=1
        tail -n 60 "$work/$target.log"
        for finding in "$artifacts"/*; do
            [[ -f $finding ]] || continue
            cp "$finding" "$repo/fuzz/regressions/$target/"
            echo "-- finding kept as fuzz/regressions/$target/${finding##*/} (base64):"
            base64 "$finding"
        done
    fi
done
exit $status
