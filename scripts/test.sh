#!/usr/bin/env bash
# Runs every test (installing what is missing first, when run as root):
#  1. both link variants with the unit and end-to-end tests, and the
#     end-to-end runs of the shared program again under valgrind;
#  2. the whole suite once more built with AddressSanitizer and
#     UndefinedBehaviorSanitizer;
#  3. each fuzz target for a bounded time (VELMORA_FUZZ_SECONDS per target,
#     default 60; 0 skips this step).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
jobs=$(nproc)

echo "== build and test: both link variants, valgrind"
"$repo/scripts/setup.sh" --for-tests "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== build and test: AddressSanitizer and UndefinedBehaviorSanitizer"
"$repo/scripts/setup.sh" --for-tests "$build-sanitize" -DVELMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$build-sanitize" --output-on-failure -j "$jobs"

fuzz_seconds=${VELMORA_FUZZ_SECONDS:-60}
if ((fuzz_seconds > 0)); then
    echo "== fuzzing"
    "$repo/scripts/fuzz.sh" "$fuzz_seconds"
fi
echo "== all tests passed"
