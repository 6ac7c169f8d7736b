#!/usr/bin/env bash
# Makes a build tree ready: installs the Debian packages the build needs when
# any is missing (as root; otherwise says which to install), then configures
# and builds both link variants and the tests.
#
#   scripts/setup.sh [--for-tests] [--for-bench] [BUILD_DIR]
#
# BUILD_DIR defaults to build/ in the repository. Extra CMake arguments can be
# given in VELMORA_CMAKE_ARGS.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for_tests=no
for_bench=no
while [[ ${1:-} == --for-* ]]; do
    case $1 in
    --for-tests) for_tests=yes ;;
    --for-bench) for_bench=yes ;;
    *) echo "Unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done
build=${1:-$repo/build}

packages=(g++ make cmake pkg-config libxml2-dev libicu-dev zlib1g-dev liblzma-dev libgtest-dev)
if [[ $for_tests == yes ]]; then
    # openssl: the independent AES the tests check against; file: tells a
    # static program; valgrind: the memory checks.
    packages+=(openssl file valgrind)
fi
if [[ $for_bench == yes ]]; then
    # The commands the benchmark compares against (xmllint, openssl) and
    # Google Benchmark for the micro-benchmarks.
    packages+=(libxml2-utils openssl libbenchmark-dev)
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
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    else
        echo "These Debian packages are missing: ${missing[*]}" >&2
        echo "Install them (sudo apt-get install ${missing[*]}) or run this as root." >&2
        exit 1
    fi
fi

# shellcheck disable=SC2086
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release ${VELMORA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)"
