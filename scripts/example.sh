#!/usr/bin/env bash
# Builds the tool (installing what it needs first) and runs it on the bundled
# example: validates examples/profile.xml against examples/profile.xsd,
# converts it and encrypts it with examples/key, then shows the result.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$repo/build}
"$repo/scripts/setup.sh" "$build"

gen=$build/source/programs/velmora_profile_gen
out=$build/example
mkdir -p "$out"

# The schema path in the document and the default key file "key" are both
# taken from the current directory.
cd "$repo/examples"
# examples/example-password is the password of examples/key only.
export VELMORA_KEYFILE_PASSWORD_FILE=$repo/examples/example-password

"$gen" profile.xml "$out/profile.bin"
"$gen" profile.xml "$out/profile-plain.bin" -noencrypt -s

echo
echo "Binary profile before encryption ($out/profile-plain.bin):"
od -A x -t x1z -v "$out/profile-plain.bin"
echo
echo "Encrypted profile, as the phone receives it ($out/profile.bin):"
od -A x -t x1z -v "$out/profile.bin"
