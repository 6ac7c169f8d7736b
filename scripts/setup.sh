#!/usr/bin/env bash
# Makes a build tree ready: installs the Debian packages the build needs when
# any is missing (as root; otherwise says which to install), then configures
# and builds.
#
#   scripts/setup.sh [--for-tests] [--for-bench] [--fuzz] [--configure-only] [BUILD_DIR [CMAKE_ARGUMENTS...]]
#
# --for-tests  also the packages the tests use (openssl, file, valgrind,
#              groff-base, man-db, dpkg-dev, lintian, devscripts, nginx,
#              parallel, curl, strace, prometheus, jq, postgresql, sqlite3,
#              systemd)
# --for-bench  also what the benchmark compares against (xmllint, openssl)
#              and Google Benchmark for the micro-benchmarks
# --fuzz       a clang build with libFuzzer and the sanitizers
# --configure-only  configure, and leave the building to the caller
# BUILD_DIR defaults to build/ in the repository.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for_tests=no
for_bench=no
fuzz=no
build_all=yes
while [[ ${1:-} == --* ]]; do
    case $1 in
        --for-tests) for_tests=yes ;;
        --for-bench) for_bench=yes ;;
        --fuzz) fuzz=yes ;;
        --configure-only) build_all=no ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
build=${1:-$repo/build}
shift || true

packages=(g++ make cmake pkg-config libxml2-dev libicu-dev zlib1g-dev liblzma-dev libgtest-dev)
if [[ $for_tests == yes ]]; then
    # openssl: the independent AES the tests check against; file: tells a
    # static program; valgrind: the memory checks.
    packages+=(openssl file valgrind)
    # groff-base, man-db: format and render the manual pages; dpkg-dev:
    # dpkg-shlibdeps, which finds the Debian package's dependencies.
    packages+=(groff-base man-db dpkg-dev)
    # lintian: checks the Debian packages; devscripts: hardening-check,
    # which checks the programs' hardening.
    packages+=(lintian devscripts)
    # nginx: a real web server that serves a fleet's profiles, to show that a
    # run that changes a few phones leaves every other profile's
    # Last-Modified and ETag as they were; curl: fetches from it, with
    # If-Modified-Since and If-None-Match; parallel: GNU parallel, the job
    # runner that runs slices of one table at once.
    packages+=(nginx curl parallel)
    # strace: shows that -sync makes each profile durable before it is put
    # in place.
    packages+=(strace)
    # prometheus: its promtool checks the batch's -metrics file with the
    # metrics server's own parser; jq reads its -summary file as JSON.
    # (Debian's prometheus starts its server as it is installed: kept from
    # starting, as nginx is.)
    packages+=(prometheus jq)
    # The site guide's commands: postgresql (initdb, pg_ctl and psql, for a
    # server the test starts in a temporary directory; Debian's starts its
    # own cluster as it is installed: kept from starting, as nginx is),
    # sqlite3, and systemd for systemd-analyze, which checks the units.
    packages+=(postgresql sqlite3 systemd)
fi
if [[ $for_bench == yes ]]; then
    packages+=(libxml2-utils openssl libbenchmark-dev)
fi
if [[ $fuzz == yes ]]; then
    packages+=(clang libclang-rt-dev)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} > 0)); then
    if [[ $(id -u) -eq 0 ]]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        # A package that brings a service starts it as it is installed:
        # Debian's nginx would start its system server on port 80 (and its
        # prometheus its server on port 9090, postgresql its cluster on 5432), which the tests do not want (they start their own, unprivileged, on a free
        # port). A policy-rc.d that answers 101 ("action forbidden") keeps
        # every service of this install from starting; it is removed when
        # the install is over, however the script ends. A policy-rc.d that
        # is there already is the machine's own, and stays as it is.
        policy=/usr/sbin/policy-rc.d
        if [[ ! -e $policy ]]; then
            trap 'rm -f "$policy"' EXIT
            trap 'exit 129' HUP
            trap 'exit 130' INT
            trap 'exit 143' TERM
            printf '#!/bin/sh\n# Temporary, while scripts/setup.sh installs packages.\nexit 101\n' >"$policy"
            chmod 755 "$policy"
        fi
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
        if [[ $(trap -p EXIT) ]]; then
            rm -f "$policy"
            trap - EXIT HUP INT TERM
        fi
    else
        echo "These Debian packages are missing: ${missing[*]}" >&2
        echo "Install them (sudo apt-get install ${missing[*]}) or run this as root." >&2
        exit 1
    fi
fi

configure=(-DCMAKE_BUILD_TYPE=Release)
if [[ $fuzz == yes ]]; then
    configure=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON
               -DVELMORA_BUILD_BENCH=OFF)
fi
cmake -S "$repo" -B "$build" "${configure[@]}" "$@" >/dev/null
if [[ $build_all == yes ]]; then
    cmake --build "$build" -j "$(nproc)"
fi
