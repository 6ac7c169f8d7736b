#!/usr/bin/env bash
# The module map in docs/design.md matches the tree: every folder under
# source/ has a row of its own, every row names a folder that exists, and
# every source file (NAME.cpp, NAME.h) is named in its folder's row, as
# `NAME` or `NAME.cpp`/`NAME.h`. Prints what is missing on standard error
# and exits with 1 if anything is.
#
#   check_module_map.sh [REPOSITORY]   (default: the repository of this script)
set -euo pipefail
export LC_ALL=C

repo=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
map=$repo/docs/design.md
[[ -f $map ]] || { echo "no $map" >&2; exit 1; }

# The rows of the table under the heading "Module map": "folder<TAB>row".
rows=$(awk '
    /^## / { inside = ($0 == "## Module map"); next }
    inside && /^\| `source\/[^`]*\/` \|/ {
        match($0, /`source\/[^`]*\/`/)
        print substr($0, RSTART + 1, RLENGTH - 2) "\t" $0
    }' "$map")

status=0
declare -A row_of=()
while IFS=$'\t' read -r folder row; do
    [[ -n $folder ]] || continue
    row_of[$folder]=$row
    if [[ ! -d $repo/$folder ]]; then
        echo "docs/design.md: the module map names $folder, which does not exist" >&2
        status=1
    fi
done <<<"$rows"

for dir in "$repo"/source/*/; do
    folder=source/$(basename "$dir")/
    if [[ ! -v row_of[$folder] ]]; then
        echo "docs/design.md: the module map has no row for $folder" >&2
        status=1
        continue
    fi
    row=${row_of[$folder]}
    for file in "$dir"*.cpp "$dir"*.h; do
        [[ -e $file ]] || continue
        name=$(basename "$file")
        stem=${name%.*}
        if [[ $row != *"\`$stem\`"* && $row != *"\`$name\`"* ]]; then
            echo "docs/design.md: the module map's row for $folder does not name $name" >&2
            status=1
        fi
    done
done
((status == 0)) && echo "module map: ${#row_of[@]} folders, every source file named"
exit "$status"
