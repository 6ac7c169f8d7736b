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
#   - fleets of 1,000 and 10,000 phones (see fleet_benchmark below);
#
# and reports medians with their quartiles, the ratios, the peak memory
# (maximum resident set size) and whether each target holds. The table goes
# to standard output and to RESULTS_FILE (default: BUILD_DIR/bench/results.md).
#
# Environment: VELMORA_BUILD_DIR (default build/), VELMORA_BENCH_REPS (a
# factor on the repetitions, default 1), VELMORA_BENCH_ONLY=fleets (only the
# fleets, their table appended to RESULTS_FILE).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
results=${1:-$build/bench/results.md}
rep_factor=${VELMORA_BENCH_REPS:-1}
only=${VELMORA_BENCH_ONLY:-}
[[ -z $only || $only == fleets ]] || { echo "VELMORA_BENCH_ONLY: only 'fleets' is known" >&2; exit 1; }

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
# examples/example-password belongs to examples/key and to nothing else.
export VELMORA_KEYFILE_PASSWORD_FILE=$repo/examples/example-password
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
# each phone with its own MAC address, SIP user and display name, timed in
# one run, alternating:
#   - velmora_profile_batch, both variants, on the device table (default -j:
#     every CPU), and the static one again with -sync (each profile and its
#     directory entry synced: the cost of durability);
#   - xargs -P<cpus> running the static velmora_profile_gen once per phone on
#     the substituted documents, as a provider does without the batch;
#   - one xmllint --noout --schema process validating the same substituted
#     documents (validation only: the floor of the XML work, writing nothing);
#   - velmora_bench_files writing N files of a profile's size the way the
#     batch writes its profiles, and nothing else (the file system's share).
# Each fleet is timed twice: making new profiles (the output directories
# emptied before every run, as for a fleet's first provisioning) and
# replacing the profiles of the run before (as for every later one). Every
# run starts with the file systems synced, so that none pays for writing
# back what the one before left in memory. Every profile of the batch must
# equal the single run's. Memory is the peak of the whole process tree (the
# batch's workers, xargs' children).
fleet_benchmark() {
    local fleet=$data/fleet cpus n r how
    cpus=$(nproc)
    rm -rf "$fleet"
    mkdir -p "$fleet"
    cp "$repo/examples/fleet-template.xml" "$repo/examples/profile.xsd" "$fleet/"
    cp "$repo/examples/key" "$fleet/key"
    local fleet_raw
    fleet_raw=$(mktemp)
    for n in 1000 10000; do
        mkdir -p "$fleet/docs$n" "$fleet/batch$n" "$fleet/single$n" "$fleet/files$n"
        # The table, the substituted documents (the template's bytes with the
        # three values replaced) and the argument list for xargs.
        LC_ALL=C awk -v n="$n" -v dir="$fleet" '
            { template = template $0 "\n" }
            END {
                table = dir "/fleet" n ".csv"; list = dir "/single" n ".args"
                print "output,MAC_ADDRESS,SipUser,DisplayName" > table
                for (i = 0; i < n; i++) {
                    mac = sprintf("00:1a:e8:%02x:%02x:%02x", int(i / 65536) % 256, int(i / 256) % 256, i % 256)
                    user = sprintf("+4922%08d", i)
                    name = sprintf("Phone %d", i)
                    doc = template
                    sub(/<MAC_ADDRESS value="[^"]*"/, "<MAC_ADDRESS value=\"" mac "\"", doc)
                    sub(/<SipUser class="string" value="[^"]*"/, "<SipUser class=\"string\" value=\"" user "\"", doc)
                    sub(/<DisplayName class="string" value="[^"]*"/, "<DisplayName class=\"string\" value=\"" name "\"", doc)
                    file = "docs" n "/phone" i ".xml"
                    printf "%s", doc > (dir "/" file); close(dir "/" file)
                    print "batch" n "/phone" i ".bin," mac "," user "," name > table
                    print file "\nsingle" n "/phone" i ".bin\n-s" > list
                }
            }' "$fleet/fleet-template.xml"
    done
    (
        cd "$fleet"
        for n in 1000 10000; do
            case $n in 1000) r=$(reps 5) ;; *) r=$(reps 2) ;; esac
            local profile_size
            "$static" "docs$n/phone0.xml" "files$n/size.bin" -s
            profile_size=$(stat -c %s "files$n/size.bin")
            rm "files$n/size.bin"
            for how in new replace; do
                echo "timing fleet$n ($how profiles) ..." >&2
                local empty=()
                [[ $how == new ]] && empty=(--empty "batch$n" --empty "single$n" --empty "files$n")
                "$timer" --tree-memory --settle "${empty[@]}" "$r" \
                    batch_shared "$batch_shared" fleet-template.xml "fleet$n.csv" -s --- \
                    batch_static "$batch_static" fleet-template.xml "fleet$n.csv" -s --- \
                    batch_sync "$batch_static" fleet-template.xml "fleet$n.csv" -s -sync --- \
                    xargs xargs -a "single$n.args" -d '\n' -n 3 -P "$cpus" "$static" --- \
                    xmllint "$xmllint" --noout --schema profile.xsd $(cd "$fleet" && ls docs$n/*.xml | sort -V) --- \
                    files "$files" "files$n" "$n" "$profile_size" |
                    sed "s/^/$how$n\t/" >>"$fleet_raw"
                diff -r "batch$n" "single$n" >/dev/null ||
                    { echo "the batch's profiles differ from the single runs' (fleet of $n)" >&2; exit 1; }
            done
        done
    ) || { rm -f "$fleet_raw"; exit 1; }

    {
        echo
        echo "Fleets of phones from examples/fleet-template.xml on $cpus CPUs; times are medians with the quartiles in brackets, memory is the peak of the whole process tree (proportional set size); \"new\" makes every profile anew, \"replacing\" replaces the profiles of the run before."
        echo
        awk -F'\t' -v cpus="$cpus" "$report_common"'
        function label(size) { return size == 1000 ? "1,000" : "10,000" }
        END {
            split("1000 10000", size, " ")
            split("new replace", how, " ")
            print "| fleet | batch (shared) | batch (static) | batch (static) -sync | xargs -P" cpus " single runs (static) | xmllint --schema | the files alone | static batch / single runs | static batch / xmllint | -sync / without (static batch) | profiles per second (static batch) |"
            print "|---|---|---|---|---|---|---|---|---|---|---|"
            for (i = 1; i <= 2; i++)
                for (h = 1; h <= 2; h++) {
                    g = how[h] size[i]
                    printf "| %s phones, %s: time | %s | %s | %s | %s | %s | %s | %.3f | %.2f | %.2f | %.0f |\n", label(size[i]),
                        how[h] == "new" ? "new" : "replacing", t(g, "batch_shared"), t(g, "batch_static"),
                        t(g, "batch_sync"), t(g, "xargs"), t(g, "xmllint"), t(g, "files"),
                        med[g, "batch_static"] / med[g, "xargs"], med[g, "batch_static"] / med[g, "xmllint"],
                        med[g, "batch_sync"] / med[g, "batch_static"], size[i] / med[g, "batch_static"]
                }
            for (i = 1; i <= 2; i++) {
                g = "replace" size[i]
                printf "| %s phones: peak memory | %s | %s | %s | %s | %s | %s | | | | |\n", label(size[i]),
                    mib(g, "batch_shared"), mib(g, "batch_static"), mib(g, "batch_sync"), mib(g, "xargs"),
                    mib(g, "xmllint"), mib(g, "files")
            }
            print ""
            print "| target | value | limit | |"
            print "|---|---|---|---|"
            for (v = 1; v <= 2; v++) {
                var = v == 1 ? "batch_shared" : "batch_static"
                name = v == 1 ? "shared" : "static"
                for (i = 1; i <= 2; i++)
                    for (h = 1; h <= 2; h++) {
                        g = how[h] size[i]
                        what = label(size[i]) " phones, " (how[h] == "new" ? "new" : "replacing") ", " name " batch"
                        check(what " / single runs", med[g, var] / med[g, "xargs"], 0.1)
                        check(what " / xmllint", med[g, var] / med[g, "xmllint"], 0.8)
                    }
                for (h = 1; h <= 2; h++) {
                    peak10 = rss[how[h] "10000", var]; peak1 = rss[how[h] "1000", var]
                    check("peak memory 10,000 / 1,000 phones, " (how[h] == "new" ? "new" : "replacing") ", " name " batch",
                          peak10 / peak1, 1.5)
                }
            }
            print ""
            print (failed ? failed " fleet target(s) not met." : "Every fleet target is met.")
        }' "$fleet_raw"
    } | tee -a "$results"
    rm -f "$fleet_raw"
    rm -rf "$fleet"/batch* "$fleet"/single* "$fleet"/files*
}
fleet_benchmark

echo
echo "Written to $results"
