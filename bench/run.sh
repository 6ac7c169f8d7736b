#!/usr/bin/env bash
# The benchmark: what one run of velmora_profile_gen costs, against the
# commands an operator would otherwise use.
#
#   bench/run.sh [RESULTS_FILE]
#
# Builds what it needs (installing the Debian packages first when run as
# root), generates profile documents of about 100, 1,000, 10,000 and 100,000
# parameters with their schema and a 64 MiB intermediate result, then times
# in one run, alternating the commands:
#
#   - the default run (validate, convert, encrypt) of both link variants
#     against `xmllint --noout --schema` on the same document and schema;
#   - the encryption alone ("-novalidation -noconvert") of both variants
#     against `openssl enc -aes-128-ecb -nopad` on the same bytes: as they
#     run by default (with the CPU's AES instructions where it has them)
#     against openssl as it runs by default (the same), and with the cipher's
#     table path forced (VELMORA_AES=table) against openssl with its AES
#     instructions turned off (OPENSSL_ia32cap=0);
#   - the start-up of both variants (an empty input, every stage off);
#   - fleets of 1,000 and 10,000 phones, provisioned anew, rewritten,
#     unchanged and with 1% of the rows changed, against single runs, xmllint
#     and the files alone, and a table of two models against the one-template
#     table (see fleet_benchmark below);
#
# and reports medians with their quartiles, the ratios, the peak memory
# (maximum resident set size; for the fleets, of the whole process tree) and
# whether each target holds. The table goes to standard output and to
# RESULTS_FILE (default: BUILD_DIR/bench/results.md).
#
# Environment: VELMORA_BUILD_DIR (default build/), VELMORA_BENCH_REPS (a
# factor on the repetitions, default 1; 0 runs everything once after its
# untimed round), VELMORA_BENCH_ONLY=fleets (only the fleets, their table
# appended to RESULTS_FILE), VELMORA_BENCH_FLEETS (the two fleet sizes,
# smaller first, each a multiple of 100; default "1000 10000"; smaller ones,
# such as "100 200", for trying the script out: the targets are set for the
# default), VELMORA_BENCH_FLEET_CASES (the fleets' cases timed, default
# "new rewrite unchanged changed"; "unchanged changed" times only the re-runs
# of a provisioned fleet, without the single runs that take most of the
# time; the rows and targets of the cases left out are not printed).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
results=${1:-$build/bench/results.md}
rep_factor=${VELMORA_BENCH_REPS:-1}
only=${VELMORA_BENCH_ONLY:-}
[[ -z $only || $only == fleets ]] || { echo "VELMORA_BENCH_ONLY: only 'fleets' is known" >&2; exit 1; }
read -r -a fleet_sizes <<<"${VELMORA_BENCH_FLEETS:-1000 10000}"
read -r -a fleet_cases <<<"${VELMORA_BENCH_FLEET_CASES:-new rewrite unchanged changed}"
for case_name in "${fleet_cases[@]}"; do
    [[ $case_name =~ ^(new|rewrite|unchanged|changed)$ ]] ||
        { echo "VELMORA_BENCH_FLEET_CASES: among new, rewrite, unchanged and changed; not '$case_name'" >&2; exit 1; }
done
((${#fleet_cases[@]} > 0)) || { echo "VELMORA_BENCH_FLEET_CASES: at least one case" >&2; exit 1; }
# Whether the fleets' case $1 is timed.
fleet_case() { [[ " ${fleet_cases[*]} " == *" $1 "* ]]; }
[[ ${#fleet_sizes[@]} == 2 && ${fleet_sizes[0]} =~ ^[1-9][0-9]*00$ && ${fleet_sizes[1]} =~ ^[1-9][0-9]*00$ ]] &&
    ((fleet_sizes[0] < fleet_sizes[1])) ||
    { echo "VELMORA_BENCH_FLEETS: two sizes, smaller first, each a multiple of 100" >&2; exit 1; }

"$repo/scripts/setup.sh" --for-bench "$build" >/dev/null

shared=$build/source/programs/velmora_profile_gen
static=$build/source/programs/velmora_profile_gen-static
batch_shared=$build/source/programs/velmora_profile_batch
batch_static=$build/source/programs/velmora_profile_batch-static
timer=$build/bench/velmora_bench_timer
gen_doc=$build/bench/velmora_bench_gen_doc
files=$build/bench/velmora_bench_files
for program in "$shared" "$static" "$batch_shared" "$batch_static" "$timer" "$gen_doc" "$files"; do
    [[ -x $program ]] || { echo "Not built: $program" >&2; exit 1; }
done
xmllint=$(command -v xmllint)
openssl=$(command -v openssl)

# --- Data -------------------------------------------------------------------

data=$build/bench/data
mkdir -p "$data" "$(dirname "$results")"
cp "$repo/bench/bench_profile.xsd" "$data/"
cp "$repo/examples/key" "$data/key"
# examples/example-password belongs to examples/key and to nothing else; a
# copy only the user may read, as a password file is kept (a clone leaves
# the example readable by all, which the tools warn of).
install -m 0600 "$repo/examples/example-password" "$data/password"
export VELMORA_KEYFILE_PASSWORD_FILE=$data/password
unset VELMORA_KEYFILE_PASSWORD
# Both sides as they run by default; the rows of the software AES set these
# for their own commands.
unset VELMORA_AES OPENSSL_ia32cap

sizes=(100 1000 10000 100000)
for n in "${sizes[@]}"; do
    [[ -s $data/doc$n.xml ]] || "$gen_doc" "$n" "$data/doc$n.xml"
done
[[ $(stat -c %s "$data/intermediate.bin" 2>/dev/null || echo 0) == 67108864 ]] ||
    head -c 67108864 /dev/urandom >"$data/intermediate.bin"
: >"$data/empty"
# Any key will do for openssl: the work is the same.
openssl_key=000102030405060708090a0b0c0d0e0f

cd "$data"
for n in "${sizes[@]}"; do
    "$xmllint" --noout --schema bench_profile.xsd "doc$n.xml" 2>/dev/null ||
        { echo "doc$n.xml does not validate" >&2; exit 1; }
done

# --- Measurements -------------------------------------------------------------

# reps N: the repetitions for a group, scaled by VELMORA_BENCH_REPS.
reps() { echo $(( $1 * rep_factor > 0 ? $1 * rep_factor : 1 )); }

# The part of the report both tables share: the timer's lines read into
# arrays by group and command, a time as a median with its quartiles, a peak
# memory, and a target checked (counted in `failed` when not met). Raw fields:
# group name median q1 q3 min max maxrss_kib.
report_common='
{ med[$1, $2] = $3; q1[$1, $2] = $4; q3[$1, $2] = $5; rss[$1, $2] = $8 }
function t(g, n,   m) {
    m = med[g, n]
    if (m >= 1) return sprintf("%.2f s (%.2f–%.2f)", m, q1[g, n], q3[g, n])
    return sprintf("%.1f ms (%.1f–%.1f)", m * 1000, q1[g, n] * 1000, q3[g, n] * 1000)
}
function mib(g, n) { return sprintf("%.1f MiB", rss[g, n] / 1024) }
function check(what, value, limit) {
    printf "| %s | %.2f | ≤ %.2f | %s |\n", what, value, limit, value <= limit ? "met" : "NOT MET"
    if (value > limit) failed++
}
'

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT

# One group of commands timed against each other; lines "GROUP NAME fields".
time_group() {
    local group=$1
    shift
    echo "timing $group ..." >&2
    "$timer" "$@" | sed "s/^/$group\t/" >>"$raw"
}

if [[ $only != fleets ]]; then
for n in "${sizes[@]}"; do
    case $n in
    100 | 1000) r=$(reps 30) ;;
    10000) r=$(reps 15) ;;
    *) r=$(reps 7) ;;
    esac
    time_group "doc$n" "$r" \
        shared "$shared" "doc$n.xml" out-shared.bin -s --- \
        static "$static" "doc$n.xml" out-static.bin -s --- \
        reference "$xmllint" --noout --schema bench_profile.xsd "doc$n.xml"
    cmp -s out-shared.bin out-static.bin || { echo "the two variants disagree on doc$n.xml" >&2; exit 1; }
done

time_group encryption "$(reps 7)" \
    shared "$shared" intermediate.bin enc-shared.bin -novalidation -noconvert -s --- \
    static "$static" intermediate.bin enc-static.bin -novalidation -noconvert -s --- \
    reference "$openssl" enc -aes-128-ecb -nopad -K "$openssl_key" -in intermediate.bin -out enc-openssl.bin
cmp -s enc-shared.bin enc-static.bin || { echo "the two variants disagree on the encryption" >&2; exit 1; }

# The software AES of both: the cipher's lookup tables, and openssl without
# its AES instructions (nor any other extension). Each side starts through
# env(1), so both pay for the same extra exec.
time_group encryption_table "$(reps 7)" \
    shared env VELMORA_AES=table "$shared" intermediate.bin enc-table-shared.bin -novalidation -noconvert -s --- \
    static env VELMORA_AES=table "$static" intermediate.bin enc-table-static.bin -novalidation -noconvert -s --- \
    reference env OPENSSL_ia32cap=0 "$openssl" enc -aes-128-ecb -nopad -K "$openssl_key" -in intermediate.bin -out enc-openssl.bin
cmp -s enc-shared.bin enc-table-shared.bin || { echo "the table path disagrees with the default one" >&2; exit 1; }

time_group startup "$(reps 50)" \
    shared "$shared" empty startup-shared.bin -novalidation -noconvert -noencrypt -s --- \
    static "$static" empty startup-static.bin -novalidation -noconvert -noencrypt -s

rm -f out-*.bin enc-*.bin startup-*.bin

# --- Report -----------------------------------------------------------------

{
    echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on: $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
        "$(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, Linux $(uname -r)," \
        "$(g++ --version | head -1), $("$xmllint" --version 2>&1 | head -1 | sed 's/^xmllint: //')," \
        "$("$openssl" version | cut -d' ' -f1-2)," \
        "AES instructions: $(grep -qw aes /proc/cpuinfo && echo yes || echo "no (both encryption rows measure software AES)")."
    echo
    awk -F'\t' -v sizes="${sizes[*]}" "$report_common"'
    function ratio(a, b) { return sprintf("%.2f", a / b) }
    function comma(n) { return n >= 1000 ? comma(int(n / 1000)) "," sprintf("%03d", n % 1000) : n }

    END {
        n_sizes = split(sizes, size, " ")
        print "Times are medians with the quartiles in brackets; memory is the peak resident size."
        print ""
        print "| measurement | shared | static | reference | shared / reference | static / reference |"
        print "|---|---|---|---|---|---|"
        for (i = 1; i <= n_sizes; i++) {
            g = "doc" size[i]
            printf "| %s parameters: default run vs xmllint --schema | %s | %s | %s | %s | %s |\n",
                comma(size[i]), t(g, "shared"), t(g, "static"), t(g, "reference"),
                ratio(med[g, "shared"], med[g, "reference"]), ratio(med[g, "static"], med[g, "reference"])
        }
        for (i = 1; i <= n_sizes; i++) {
            g = "doc" size[i]
            printf "| %s parameters: peak memory vs xmllint | %s | %s | %s | %s | %s |\n",
                comma(size[i]), mib(g, "shared"), mib(g, "static"), mib(g, "reference"),
                ratio(rss[g, "shared"], rss[g, "reference"]), ratio(rss[g, "static"], rss[g, "reference"])
        }
        g = "encryption"
        printf "| encryption alone, 64 MiB: vs openssl enc (AES instructions) | %s | %s | %s | %s | %s |\n",
            t(g, "shared"), t(g, "static"), t(g, "reference"),
            ratio(med[g, "shared"], med[g, "reference"]), ratio(med[g, "static"], med[g, "reference"])
        g = "encryption_table"
        printf "| encryption alone, 64 MiB, VELMORA_AES=table: vs openssl enc (software AES) | %s | %s | %s | %s | %s |\n",
            t(g, "shared"), t(g, "static"), t(g, "reference"),
            ratio(med[g, "shared"], med[g, "reference"]), ratio(med[g, "static"], med[g, "reference"])
        printf "| start-up: empty input, every stage off | %s | %s | | | |\n",
            t("startup", "shared"), t("startup", "static")

        small = "doc1000"; large = "doc" size[n_sizes]; mid = "doc" size[n_sizes - 1]
        print ""
        print "| target | value | limit | |"
        print "|---|---|---|---|"
        for (v = 1; v <= 2; v++) {
            var = v == 1 ? "shared" : "static"
            check("1,000 parameters, " var " / xmllint", med[small, var] / med[small, "reference"], 1.3)
            check(comma(size[n_sizes]) " parameters, " var " / xmllint", med[large, var] / med[large, "reference"], 1.5)
            check("encryption alone, " var " / openssl", med["encryption", var] / med["encryption", "reference"], 1.0)
            check("encryption alone, table path, " var " / openssl (software AES)",
                  med["encryption_table", var] / med["encryption_table", "reference"], 1.0)
            check("peak memory at " comma(size[n_sizes]) ", " var " / xmllint", rss[large, var] / rss[large, "reference"], 1.3)
            # Linear growth: ten times the parameters cost at most ten times
            # as much, with 20% for noise.
            check("time growth " comma(size[n_sizes - 1]) " to " comma(size[n_sizes]) ", " var,
                  med[large, var] / med[mid, var], 12)
            check("memory growth " comma(size[n_sizes - 1]) " to " comma(size[n_sizes]) ", " var,
                  rss[large, var] / rss[mid, var], 12)
        }
        check("start-up, static / shared", med["startup", "static"] / med["startup", "shared"], 1.0)
        print ""
        print (failed ? failed " target(s) not met." : "Every target is met.")
    }' "$raw"
} | tee "$results"
fi

# --- Fleets -------------------------------------------------------------------
#
# A fleet of N phones from the example template examples/fleet-template.xml,
# each phone with its own MAC address, SIP user and display name (device
# table A), and a second table B that differs from A in the display name of
# 1% of its rows, spread over the table (every hundredth row). Each fleet is
# timed in four cases, each in one run, alternating its commands; every run
# starts with the file systems synced, so that none pays for writing back
# what the one before (or its preparation) left in memory:
#   - new: the output directories emptied before every run, as for a
#     fleet's first provisioning;
#   - rewriting: -rewrite over the profiles of the run before, so that every
#     profile is written anew although its bytes are the same (what every
#     later provisioning cost before the batch left unchanged profiles
#     alone);
#   - unchanged: table A run again over its own profiles, every one of them
#     already in place and identical (outcome "unchanged": nothing written);
#   - 1% changed: table B run over the profiles of table A, the profiles of
#     A put back untimed before every run (the static batch runs table A as
#     the timer's preparation), so that every timed run changes exactly 1% of
#     the profiles and leaves the others as they are.
# The commands:
#   - velmora_profile_batch, both variants, with -s (default -j: every CPU),
#     in every case; the static one again with -sync (each profile and its
#     directory entry synced: the cost of durability) when new and rewriting,
#     and with -diff (what changes inside each changed profile, printed) when
#     unchanged and 1% changed;
#   - xargs -P<cpus> running the static velmora_profile_gen once per phone on
#     the substituted documents, as a provider does without the batch (new
#     and rewriting; a single run always writes its profile);
#   - one xmllint --noout --schema process validating the same substituted
#     documents (table B's when 1% changed; validation only: the floor of the
#     XML work, writing nothing), in every case;
#   - velmora_bench_files writing N files of a profile's size the way the
#     batch writes its profiles, and nothing else (the file system's share;
#     new and rewriting);
#   - the static batch on a table of two models (new and rewriting): a
#     template column names a second template, a copy of the first in a file
#     of its own, in every other row, so that half the rows are made from
#     each; its peer is the static batch on the one-template table, timed in
#     the same run.
# Every profile of the batch must equal the single run's, and the two-model
# table's the one-template table's; the unchanged case
# must leave every profile untouched (same inode and modification time) and
# the batch's report must say "unchanged" for every row; the 1% case must
# touch exactly the changed rows' profiles and report exactly them as
# "changed". Memory is the peak of the whole process tree (the batch's
# workers, xargs' children).
fleet_benchmark() {
    local fleet=$data/fleet cpus n r
    cpus=$(nproc)
    rm -rf "$fleet"
    mkdir -p "$fleet"
    cp "$repo/examples/fleet-template.xml" "$repo/examples/profile.xsd" "$fleet/"
    cp "$repo/examples/fleet-template.xml" "$fleet/fleet-template-b.xml"
    cp "$repo/examples/key" "$fleet/key"
    local fleet_raw
    fleet_raw=$(mktemp)
    for n in "${fleet_sizes[@]}"; do
        mkdir -p "$fleet/docs$n" "$fleet/docs${n}b" "$fleet/batch$n" "$fleet/single$n" "$fleet/files$n" "$fleet/models$n"
        # Tables A and B, the substituted documents (the template's bytes with
        # the three values replaced; B's only for its changed rows), the
        # argument list for xargs, the documents xmllint validates for B, and
        # the outputs B changes.
        LC_ALL=C awk -v n="$n" -v dir="$fleet" '
            function doc_for(mac, user, name,   doc) {
                doc = template
                sub(/<MAC_ADDRESS value="[^"]*"/, "<MAC_ADDRESS value=\"" mac "\"", doc)
                sub(/<SipUser class="string" value="[^"]*"/, "<SipUser class=\"string\" value=\"" user "\"", doc)
                sub(/<DisplayName class="string" value="[^"]*"/, "<DisplayName class=\"string\" value=\"" name "\"", doc)
                return doc
            }
            { template = template $0 "\n" }
            END {
                table = dir "/fleet" n ".csv"; table_b = dir "/fleet" n "b.csv"; list = dir "/single" n ".args"
                docs_b = dir "/docs" n "b.list"; changed = dir "/changed" n ".list"
                models = dir "/models" n ".csv"
                print "output,template,MAC_ADDRESS,SipUser,DisplayName" > models
                print "output,MAC_ADDRESS,SipUser,DisplayName" > table
                print "output,MAC_ADDRESS,SipUser,DisplayName" > table_b
                for (i = 0; i < n; i++) {
                    mac = sprintf("00:1a:e8:%02x:%02x:%02x", int(i / 65536) % 256, int(i / 256) % 256, i % 256)
                    user = sprintf("+4922%08d", i)
                    name = sprintf("Phone %d", i)
                    output = "batch" n "/phone" i ".bin"
                    file = "docs" n "/phone" i ".xml"
                    printf "%s", doc_for(mac, user, name) > (dir "/" file); close(dir "/" file)
                    print output "," mac "," user "," name > table
                    print "models" n "/phone" i ".bin," (i % 2 ? "fleet-template-b.xml" : "") "," mac "," user "," name > models
                    print file "\nsingle" n "/phone" i ".bin\n-s" > list
                    if (i % 100 == 50) {
                        name = sprintf("Moved phone %d", i)
                        file = "docs" n "b/phone" i ".xml"
                        printf "%s", doc_for(mac, user, name) > (dir "/" file); close(dir "/" file)
                        print output > changed
                    }
                    print output "," mac "," user "," name > table_b
                    print file > docs_b
                }
            }' "$fleet/fleet-template.xml"
    done
    (
        cd "$fleet"
        # The path, inode and modification time of every profile in a
        # directory, one per line in name order.
        stamps() { find "$1" -type f -printf '%p %i %T@\n' | LC_ALL=C sort; }
        # The outcomes of a run of the static batch on a table, from its
        # report: "OUTCOME OUTPUT" per row, sorted.
        outcomes() {
            "$batch_static" fleet-template.xml "$1" -s -report "$1.report" ||
                { echo "the batch failed on $1" >&2; exit 1; }
            awk -F, 'NR > 1 { print $3, $2 }' "$1.report" | LC_ALL=C sort
        }
        # What they must be: "changed" for the outputs in the list given,
        # "unchanged" for every other row of the table.
        expected() {
            awk -F, -v list="$2" 'BEGIN { while ((getline line < list) > 0) changed[line] }
                NR > 1 { print ($1 in changed ? "changed" : "unchanged"), $1 }' "$1" | LC_ALL=C sort
        }
        local profile_size
        for n in "${fleet_sizes[@]}"; do
            if ((n >= 10000)); then r=$(reps 2); else r=$(reps 5); fi
            "$static" "docs$n/phone0.xml" "files$n/size.bin" -s
            profile_size=$(stat -c %s "files$n/size.bin")
            rm "files$n/size.bin"
            local how rewrite
            for how in new rewrite; do
                fleet_case "$how" || continue
                echo "timing fleet$n (${how/rewrite/rewriting} profiles) ..." >&2
                local empty=()
                [[ $how == new ]] && empty=(--empty "batch$n" --empty "single$n" --empty "files$n" --empty "models$n")
                rewrite=()
                [[ $how == rewrite ]] && rewrite=(-rewrite)
                "$timer" --tree-memory --settle "${empty[@]}" "$r" \
                    batch_shared "$batch_shared" fleet-template.xml "fleet$n.csv" -s "${rewrite[@]}" --- \
                    batch_static "$batch_static" fleet-template.xml "fleet$n.csv" -s "${rewrite[@]}" --- \
                    batch_sync "$batch_static" fleet-template.xml "fleet$n.csv" -s -sync "${rewrite[@]}" --- \
                    batch_models "$batch_static" fleet-template.xml "models$n.csv" -s "${rewrite[@]}" --- \
                    xargs xargs -a "single$n.args" -d '\n' -n 3 -P "$cpus" "$static" --- \
                    xmllint "$xmllint" --noout --schema profile.xsd $(ls docs$n/*.xml | sort -V) --- \
                    files "$files" "files$n" "$n" "$profile_size" |
                    sed "s/^/$how$n\t/" >>"$fleet_raw"
                diff -r "batch$n" "single$n" >/dev/null ||
                    { echo "the batch's profiles differ from the single runs' (fleet of $n)" >&2; exit 1; }
                diff -r "batch$n" "models$n" >/dev/null ||
                    { echo "the two-model table's profiles differ from the one-template table's (fleet of $n)" >&2; exit 1; }
            done

            # The profiles of table A in place, when no case before made them.
            if ! fleet_case new && ! fleet_case rewrite; then
                "$batch_static" fleet-template.xml "fleet$n.csv" -s ||
                    { echo "the batch failed on fleet$n.csv" >&2; exit 1; }
            fi
            local before
            if fleet_case unchanged; then
                echo "timing fleet$n (unchanged profiles) ..." >&2
                before=$(stamps "batch$n")
                "$timer" --tree-memory --settle "$r" \
                    batch_shared "$batch_shared" fleet-template.xml "fleet$n.csv" -s --- \
                    batch_static "$batch_static" fleet-template.xml "fleet$n.csv" -s --- \
                    batch_diff "$batch_static" fleet-template.xml "fleet$n.csv" -s -diff --- \
                    xmllint "$xmllint" --noout --schema profile.xsd $(ls docs$n/*.xml | sort -V) |
                    sed "s/^/unchanged$n\t/" >>"$fleet_raw"
                [[ $(stamps "batch$n") == "$before" ]] ||
                    { echo "the batch touched profiles of an unchanged table (fleet of $n)" >&2; exit 1; }
                [[ $(outcomes "fleet$n.csv") == "$(expected "fleet$n.csv" /dev/null)" ]] ||
                    { echo "the batch did not report every row of an unchanged table as unchanged (fleet of $n)" >&2; exit 1; }
            fi

            fleet_case changed || continue
            echo "timing fleet$n (1% changed) ..." >&2
            local reset docs_b
            before=$(stamps "batch$n")
            reset=$(printf '%q ' "$batch_static" fleet-template.xml "fleet$n.csv" -s)
            mapfile -t docs_b <"docs${n}b.list"
            "$timer" --tree-memory --settle --prepare "$reset" "$r" \
                batch_shared "$batch_shared" fleet-template.xml "fleet${n}b.csv" -s --- \
                batch_static "$batch_static" fleet-template.xml "fleet${n}b.csv" -s --- \
                batch_diff "$batch_static" fleet-template.xml "fleet${n}b.csv" -s -diff --- \
                xmllint "$xmllint" --noout --schema profile.xsd "${docs_b[@]}" |
                sed "s/^/changed$n\t/" >>"$fleet_raw"
            # The state every timed run started from (the preparation ran
            # last), run once more with table B: exactly the changed rows
            # are reported as changed (the others as unchanged) and touched,
            # over all the runs, and their profiles are the single runs' of
            # table B's documents.
            [[ $(outcomes "fleet${n}b.csv") == "$(expected "fleet${n}b.csv" "changed$n.list")" ]] ||
                { echo "the batch did not report exactly the changed rows of table B as changed (fleet of $n)" >&2; exit 1; }
            local touched
            touched=$(diff <(echo "$before") <(stamps "batch$n") | sed -n 's/^> \([^ ]*\) .*/\1/p')
            [[ $touched == "$(LC_ALL=C sort "changed$n.list")" ]] ||
                { echo "the batch touched other profiles than table B's changed ones (fleet of $n)" >&2; exit 1; }
            local output doc
            while read -r output; do
                doc=docs${n}b/$(basename "$output" .bin).xml
                "$static" "$doc" "single$n/check.bin" -s
                cmp -s "$output" "single$n/check.bin" ||
                    { echo "the batch's profile $output differs from the single run's on $doc" >&2; exit 1; }
            done <"changed$n.list"
            rm -f "single$n/check.bin"
        done
    ) || { rm -f "$fleet_raw"; exit 1; }

    {
        echo
        echo "Fleets of phones from examples/fleet-template.xml on $cpus CPUs; times are medians with the quartiles in brackets, memory is the peak of the whole process tree (proportional set size); \"new\" makes every profile anew, \"rewriting\" writes every profile anew over the same profiles of the run before (-rewrite), \"unchanged\" runs the same table again over its profiles (nothing to write), \"1% changed\" runs a table that differs in 1% of its rows over the profiles of the other (reset untimed before every run); the batch runs with -s; -diff is the static batch with -s -diff; two models is the static batch on a table whose template column names a second template (a copy of the first) in every other row."
        echo
        awk -F'\t' -v cpus="$cpus" -v sizes="${fleet_sizes[*]}" -v cases="${fleet_cases[*]}" "$report_common"'
        function comma(n) { return n >= 1000 ? comma(int(n / 1000)) "," sprintf("%03d", n % 1000) : n }
        # A cell of a time, a memory or a ratio, empty when the case did not
        # time the commands it needs.
        function tc(g, n) { return (g, n) in med ? t(g, n) : "" }
        function mc(g, n) { return (g, n) in rss ? mib(g, n) : "" }
        function rc(g, a, b, fmt) { return (g, a) in med && (g, b) in med ? sprintf(fmt, med[g, a] / med[g, b]) : "" }
        END {
            split(sizes, size, " ")
            # The cases timed, in their order.
            n_all = split("new rewrite unchanged changed", all_how, " ")
            split(cases, timed, " ")
            for (h in timed) is_timed[timed[h]] = 1
            n_how = 0
            for (h = 1; h <= n_all; h++)
                if (all_how[h] in is_timed) how[++n_how] = all_how[h]
            label["new"] = "new"; label["rewrite"] = "rewriting (-rewrite)"
            label["unchanged"] = "unchanged"; label["changed"] = "1% changed"
            short["new"] = "new"; short["rewrite"] = "rewriting"; short["unchanged"] = "unchanged"; short["changed"] = "1% changed"
            print "| fleet | batch (shared) | batch (static) | batch (static) -sync | xargs -P" cpus " single runs (static) | xmllint --schema | the files alone | static batch / single runs | static batch / xmllint | static batch / the files alone | -sync / without (static batch) | -diff (static batch) | -diff / without (static batch) | profiles per second (static batch) | two models (static batch) | two models / one (static batch) |"
            print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
            for (i = 1; i <= 2; i++)
                for (h = 1; h <= n_how; h++) {
                    g = how[h] size[i]
                    printf "| %s phones, %s: time | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.0f | %s | %s |\n",
                        comma(size[i]), label[how[h]], tc(g, "batch_shared"), tc(g, "batch_static"),
                        tc(g, "batch_sync"), tc(g, "xargs"), tc(g, "xmllint"), tc(g, "files"),
                        rc(g, "batch_static", "xargs", "%.3f"), rc(g, "batch_static", "xmllint", "%.2f"),
                        rc(g, "batch_static", "files", "%.2f"), rc(g, "batch_sync", "batch_static", "%.2f"),
                        tc(g, "batch_diff"), rc(g, "batch_diff", "batch_static", "%.2f"),
                        size[i] / med[g, "batch_static"], tc(g, "batch_models"), rc(g, "batch_models", "batch_static", "%.2f")
                }
            for (i = 1; i <= 2; i++)
                for (h = 1; h <= n_how; h++) {
                    g = how[h] size[i]
                    printf "| %s phones, %s: peak memory | %s | %s | %s | %s | %s | %s | | | | | %s | | | %s | |\n",
                        comma(size[i]), label[how[h]], mc(g, "batch_shared"), mc(g, "batch_static"),
                        mc(g, "batch_sync"), mc(g, "xargs"), mc(g, "xmllint"), mc(g, "files"), mc(g, "batch_diff"),
                        mc(g, "batch_models")
                }
            print ""
            print "| target | value | limit | |"
            print "|---|---|---|---|"
            for (v = 1; v <= 2; v++) {
                var = v == 1 ? "batch_shared" : "batch_static"
                name = v == 1 ? "shared" : "static"
                for (i = 1; i <= 2; i++) {
                    # The targets of each case: against the single runs and
                    # xmllint when new, against the single runs and the files
                    # alone when rewriting every profile, against xmllint when
                    # the table is run again unchanged or 1% changed.
                    for (h = 1; h <= n_how; h++) {
                        g = how[h] size[i]
                        what = comma(size[i]) " phones, " short[how[h]] ", " name " batch / "
                        if (how[h] == "new" || how[h] == "rewrite")
                            check(what "single runs", med[g, var] / med[g, "xargs"], 0.1)
                        if (how[h] == "new")
                            check(what "xmllint", med[g, var] / med[g, "xmllint"], 0.8)
                        else if (how[h] == "rewrite")
                            check(what "the files alone", med[g, var] / med[g, "files"], 1.15)
                        else if (i == 2)
                            # Set for the larger fleet, where the start-up
                            # (the schema, the key, the workers) no longer
                            # counts; the ratio of the smaller is in the table.
                            check(what "xmllint", med[g, var] / med[g, "xmllint"], 0.5)
                    }
                }
                if (v == 2) {
                    # Two models cost about what one does: the second
                    # template is parsed and its schema compiled once, and
                    # each row only looks up its own.
                    for (i = 1; i <= 2; i++)
                        for (h = 1; h <= n_how; h++)
                            if (how[h] == "new" || how[h] == "rewrite")
                                check(comma(size[i]) " phones, " short[how[h]] ", two models / one (static batch)",
                                      med[how[h] size[i], "batch_models"] / med[how[h] size[i], var], 1.1)
                }
                # -diff costs nothing measurable on an unchanged fleet, and
                # little where 1% of the profiles change (the old profiles of
                # those rows read again and both decoded).
                if (v == 2 && ("unchanged" in is_timed)) {
                    check(comma(size[2]) " phones, unchanged, -diff / without (static batch)",
                          med["unchanged" size[2], "batch_diff"] / med["unchanged" size[2], var], 1.05)
                }
                if (v == 2 && ("changed" in is_timed)) {
                    check(comma(size[2]) " phones, 1% changed, -diff / without (static batch)",
                          med["changed" size[2], "batch_diff"] / med["changed" size[2], var], 1.2)
                }
                for (h = 1; h <= n_how; h++)
                    check("peak memory " comma(size[2]) " / " comma(size[1]) " phones, " short[how[h]] ", " name " batch",
                          rss[how[h] size[2], var] / rss[how[h] size[1], var], 1.5)
            }
            print ""
            print (failed ? failed " fleet target(s) not met." : "Every fleet target is met.")
        }' "$fleet_raw"
    } | tee -a "$results"
    rm -f "$fleet_raw"
    rm -rf "$fleet"/batch* "$fleet"/single* "$fleet"/files* "$fleet"/models* "$fleet"/*.report
}
fleet_benchmark

echo
echo "Written to $results"
