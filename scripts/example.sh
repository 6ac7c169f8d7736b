#!/usr/bin/env bash
# Builds the four programs (installing what they need first) and runs them on
# the bundled example: validates examples/profile.xml against
# examples/profile.xsd, converts it and encrypts it with examples/key, then
# shows the encrypted profile as the phone receives it and what it holds,
# through velmora_profile_dump. velmora_profile_batch is built for the README's
# fleet walkthrough, which starts from here, and velmora_profile_key for
# looking after key files.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh" --configure-only "$build"

# Only the programs, in both link variants when the static one is
# configured; not the tests, fuzz targets and benchmark.
targets=(velmora_profile_gen velmora_profile_dump velmora_profile_batch velmora_profile_key)
if grep -q '^VELMORA_BUILD_STATIC:BOOL=ON$' "$build/CMakeCache.txt"; then
    targets+=(velmora_profile_gen_static velmora_profile_dump_static velmora_profile_batch_static
              velmora_profile_key_static)
fi
# And what `cmake --install` installs beside them, so that the tree built
# here installs: the manual pages and the packages' copyright files.
while read -r target; do
    targets+=("$target")
done < <(cmake --build "$build" --target help | grep -oE '[[:alnum:]_.+-]+_(manual_page|docs)\b' | sort -u)
echo "Building ${targets[*]} in $build ..."
# The static link prints warnings that are expected (see docs/install.md); the
# log is shown only when the build fails.
log=$build/example-build.log
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "The build failed (log: $log)." >&2
    exit 1
fi

gen=$build/source/programs/velmora_profile_gen
dump=$build/source/programs/velmora_profile_dump
out=$build/example
mkdir -p "$out"

# The schema path in the document is taken from the current directory.
cd "$repo/examples"
# examples/example-password is the password of examples/key only. Both are
# read from private copies of this run's: a clone leaves the password
# readable by everyone, which the programs warn of, and a run as root (sudo
# on a clone of another user's) reads no key or password file that another
# user could change.
secrets=$(mktemp -d)
trap 'rm -rf "$secrets"' EXIT
install -m 0600 "$repo/examples/key" "$repo/examples/example-password" "$secrets/"
export VELMORA_KEYFILE_PASSWORD_FILE=$secrets/example-password

echo
"$gen" profile.xml "$out/profile.bin" -key "$secrets/key"

echo
echo "The encrypted profile, as the phone receives it ($out/profile.bin):"
od -A x -t x1z -v "$out/profile.bin"
echo
echo "What it holds (velmora_profile_dump $out/profile.bin):"
"$dump" "$out/profile.bin" -key "$secrets/key"
