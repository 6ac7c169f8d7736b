#!/usr/bin/env bash
# Runs every test: builds both link variants with the tests (installing what
# is missing first) and runs the unit and end-to-end tests of both programs.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
jobs=$(nproc)

"$repo/scripts/setup.sh" --for-tests "$build"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
