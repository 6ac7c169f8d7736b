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

# One target per CPU at a time, each for the whole time given; what each
# found is told in the targets' order once all have run.
at_once=$(nproc)
targets=()
for program in "$build"/fuzz/fuzz_*; do
    [[ -x $program && -f $program ]] || continue
    target=${program##*/fuzz_}
    targets+=("$target")
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    while (($(jobs -rp | wc -l) >= at_once)); do wait -n || true; done
    # Paths are absolute: a target may change its working directory.
    (
        status=0
        "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" "$repo/fuzz/corpus/$target" \
            "$repo/fuzz/regressions/$target" >"$work/$target.log" 2>&1 || status=$?
        echo "$status" >"$work/$target.status"
    ) &
done
wait

status=0
for target in "${targets[@]}"; do
    echo "== fuzzing $target for ${seconds}s"
    if [[ $(cat "$work/$target.status") == 0 ]]; then
        grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$target.log" || true
    else
        status=1
        tail -n 60 "$work/$target.log"
        for finding in "$work/$target/artifacts"/*; do
            [[ -f $finding ]] || continue
            cp "$finding" "$repo/fuzz/regressions/$target/"
            echo "-- finding kept as fuzz/regressions/$target/${finding##*/} (base64):"
            base64 "$finding"
        done
    fi
done
exit $status
