#!/usr/bin/env bash
# check_module_map.sh on a copy of the real tree with one fault planted in
# each case: the line it plants, the file it goes into, and the first line
# the check must print on standard error. The unchanged copy must pass.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
checker=$here/check_module_map.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# FILE|LINE APPENDED TO IT (or "rm" to remove the file)|FIRST LINE ON STANDARD ERROR
cases=(
    'source/key/key_tool.cpp|#include "xml/xml_owned.h"|source/key/key_tool.cpp: includes "xml/xml_owned.h", but source/key/ may not use source/xml/'
    'source/crypto/key_file.cpp|#include <libxml/parser.h>|source/crypto/key_file.cpp: includes <libxml/parser.h>, but source/crypto/ may not use libxml2'
    'source/xml/entity_loader.cpp|#include "profile/latin1.h"|source/xml/entity_loader.cpp: includes "profile/latin1.h", but source/xml/ may not use source/profile/'
    'source/common/utf8.cpp|#include "aes/aes.h"|source/common/utf8.cpp: includes "aes/aes.h", but source/common/ may not use source/aes/'
    'source/batch/fleet.cpp|#include "messages.h"|source/batch/fleet.cpp: includes "messages.h" without its folder'
    'source/gen/generator.cpp|#include "profile/no_such_file.h"|source/gen/generator.cpp: includes "profile/no_such_file.h", which does not exist'
    'source/dump/unlisted.cpp|// a file the map does not list|docs/design.md: the module map does not list unlisted under source/dump/'
    'source/dump/document_writer.*|rm|docs/design.md: the module map lists document_writer under source/dump/, which has no such file'
)

failures=0
copy() {
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree/docs"
    cp -r "$repo/source" "$scratch/tree/"
    cp "$repo/docs/design.md" "$scratch/tree/docs/"
    rm -f "$scratch/tree/source/"*/CMakeLists.txt
}

copy
if ! bash "$checker" "$scratch/tree" >/dev/null 2>"$scratch/err"; then
    echo "FAIL: the unchanged tree was refused: $(cat "$scratch/err")"
    failures=$((failures + 1))
fi
for entry in "${cases[@]}"; do
    IFS='|' read -r file line expected <<<"$entry"
    copy
    if [[ $line == rm ]]; then
        rm "$scratch/tree/"$file
    else
        echo "$line" >>"$scratch/tree/$file"
    fi
    status=0
    bash "$checker" "$scratch/tree" >/dev/null 2>"$scratch/err" || status=$?
    if [[ $status -ne 1 || $(head -n 1 "$scratch/err") != "$expected" ]]; then
        echo "FAIL: $file + '$line': status $status, standard error:"
        cat "$scratch/err"
        echo "expected status 1 and: $expected"
        failures=$((failures + 1))
    fi
done
if ((failures > 0)); then
    echo "$failures of $((${#cases[@]} + 1)) cases failed"
    exit 1
fi
echo "check_module_map.sh: $((${#cases[@]} + 1)) cases as expected"
