#!/usr/bin/env bash
# What the hardening flags cost: the programs built with them (the default)
# against the same programs built without them (-DVELMORA_HARDEN=OFF),
# timed in one run, alternating the commands.
#
#   bench/hardening.sh [RESULTS_FILE]
#
# Builds both (BUILD_DIR and BUILD_DIR-unhardened), generates documents of
# about 1,000 and 100,000 parameters and a 64 MiB intermediate result as
# bench/run.sh does (in BUILD_DIR/bench/data), and times for each link
# variant the default run, the encryption alone and the start-up, and the
# listing of velmora_profile_dump. Prints medians with their quartiles and
# the ratio hardened / not hardened, and writes the table to RESULTS_FILE
# (default: BUILD_DIR/bench/hardening.md).
#
# Environment: VELMORA_BUILD_DIR (default build/), VELMORA_BENCH_REPS (a
# factor on the repetitions, default 1).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
plain=$build-unhardened
results=${1:-$build/bench/hardening.md}
rep_factor=${VELMORA_BENCH_REPS:-1}

# The static link's expected warnings (see docs/install.md) are shown only when a
# build fails.
build_log=$(mktemp)
if ! { "$repo/scripts/setup.sh" "$build" &&
       cmake -S "$repo" -B "$plain" -DCMAKE_BUILD_TYPE=Release -DVELMORA_HARDEN=OFF \
             -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF &&
       cmake --build "$plain" -j "$(nproc)"; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    rm -f "$build_log"
    exit 1
fi
rm -f "$build_log"

timer=$build/bench/velmora_bench_timer
gen_doc=$build/bench/velmora_bench_gen_doc
programs=(velmora_profile_gen velmora_profile_gen-static velmora_profile_dump velmora_profile_dump-static)
for program in "${programs[@]}"; do
    for dir in "$build" "$plain"; do
        [[ -x $dir/source/programs/$program ]] || { echo "Not built: $dir/source/programs/$program" >&2; exit 1; }
    done
done
grep -q '^VELMORA_HARDENED:INTERNAL=ON' "$build/CMakeCache.txt" ||
    { echo "$build is not a hardened build (VELMORA_HARDEN=OFF or a sanitized build)" >&2; exit 1; }

data=$build/bench/data
mkdir -p "$data" "$(dirname "$results")"
cp "$repo/bench/bench_profile.xsd" "$data/"
cp "$repo/examples/key" "$data/key"
# examples/example-password belongs to examples/key and to nothing else.
export VELMORA_KEYFILE_PASSWORD_FILE=$repo/examples/example-password
unset VELMORA_KEYFILE_PASSWORD
for n in 1000 100000; do
    [[ -s $data/doc$n.xml ]] || "$gen_doc" "$n" "$data/doc$n.xml"
done
[[ $(stat -c %s "$data/intermediate.bin" 2>/dev/null || echo 0) == 67108864 ]] ||
    head -c 67108864 /dev/urandom >"$data/intermediate.bin"
: >"$data/empty"
cd "$data"
"$build/source/programs/velmora_profile_gen" doc100000.xml dump-input.bin -s

reps() { echo $(( $1 * rep_factor > 0 ? $1 * rep_factor : 1 )); }
raw=$(mktemp)
trap 'rm -f "$raw" "$data"/hardening-*.bin' EXIT

# time_group GROUP REPETITIONS VARIANT ARGUMENTS...: the program of the
# variant ("" or "-static") from both builds, alternating.
time_group() {
    local group=$1 repetitions=$2 program=$3
    shift 3
    echo "timing $group ..." >&2
    "$timer" "$repetitions" \
        hardened "$build/source/programs/$program" "$@" --- \
        plain "$plain/source/programs/$program" "$@" | sed "s/^/$group\t/" >>"$raw"
}

for suffix in "" -static; do
    gen=velmora_profile_gen$suffix
    time_group "$gen: 1,000 parameters, default run" "$(reps 30)" "$gen" doc1000.xml hardening-out.bin -s
    time_group "$gen: 100,000 parameters, default run" "$(reps 7)" "$gen" doc100000.xml hardening-out.bin -s
    time_group "$gen: encryption alone, 64 MiB" "$(reps 7)" "$gen" \
        intermediate.bin hardening-enc.bin -novalidation -noconvert -s
    time_group "$gen: start-up" "$(reps 200)" "$gen" empty hardening-empty.bin -novalidation -noconvert -noencrypt -s
    dump=velmora_profile_dump$suffix
    time_group "$dump: listing of 100,000 parameters" "$(reps 7)" "$dump" dump-input.bin
done
rm -f dump-input.bin

{
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on: $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
        "$(nproc) cores, Linux $(uname -r), $(g++ --version | head -1)."
    echo
    echo "| measurement | hardened | not hardened | hardened / not hardened |"
    echo "|---|---|---|---|"
    awk -F'\t' '
    # raw fields: group name median q1 q3 min max maxrss_kib
    function t(m, a, b) {
        if (m >= 1) return sprintf("%.2f s (%.2f–%.2f)", m, a, b)
        return sprintf("%.1f ms (%.1f–%.1f)", m * 1000, a * 1000, b * 1000)
    }
    $2 == "hardened" { order[++n] = $1; h[$1] = t($3, $4, $5); hm[$1] = $3 }
    $2 == "plain" { p[$1] = t($3, $4, $5); pm[$1] = $3 }
    END {
        for (i = 1; i <= n; i++) {
            g = order[i]
            printf "| %s | %s | %s | %.2f |\n", g, h[g], p[g], hm[g] / pm[g]
        }
    }' "$raw"
} | tee "$results"
echo
echo "Written to $results"
