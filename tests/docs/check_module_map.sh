#!/usr/bin/env bash
# The module map in docs/design.md holds for the tree. Under its heading
# "Module map", each module has a heading "### `source/NAME/` uses: A, B"
# (or "uses: nothing") followed by a list of its files, "- `STEM`: ...". It
# checks that
#   - every folder under source/ has a heading, and every heading a folder;
#   - every source file (STEM.cpp, STEM.h) is listed under its folder, and
#     every listed stem has a file;
#   - every #include of every source file is allowed: "NAME/FILE.h" only of
#     its own folder or one its heading names (and the file exists),
#     <libxml/...> only where the heading names libxml2, and no include
#     without a folder ("FILE.h").
# Prints each fault on standard error and exits with 1 if there is any.
#
#   check_module_map.sh [REPOSITORY]   (default: the repository of this script)
set -euo pipefail
export LC_ALL=C

repo=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
map=$repo/docs/design.md
[[ -f $map ]] || { echo "no $map" >&2; exit 1; }

# "module<TAB>uses" for each heading, and "module<TAB>stem" for each file.
headings=$(awk '
    /^## / { inside = ($0 == "## Module map"); next }
    inside && /^### `source\/[^`\/]*\/` uses: / {
        match($0, /`source\/[^`\/]*\/`/)
        module = substr($0, RSTART + 8, RLENGTH - 10)
        uses = $0
        sub(/^.* uses: /, "", uses)
        gsub(/[ ,]+/, " ", uses)
        print module "\t" uses
    }' "$map")
listed=$(awk '
    /^## / { inside = ($0 == "## Module map"); next }
    inside && /^### `source\// {
        match($0, /`source\/[^`\/]*\/`/)
        module = substr($0, RSTART + 8, RLENGTH - 10)
        next
    }
    inside && /^### / { module = ""; next }
    inside && module != "" && /^- `[^`]*`/ {
        match($0, /`[^`]*`/)
        print module "\t" substr($0, RSTART + 1, RLENGTH - 2)
    }' "$map")

status=0
fault() {
    echo "$*" >&2
    status=1
}

declare -A uses_of=() listed_stem=()
while IFS=$'\t' read -r module uses; do
    [[ -n $module ]] || continue
    uses_of[$module]=" $uses "
    [[ -d $repo/source/$module ]] ||
        fault "docs/design.md: the module map names source/$module/, which does not exist"
done <<<"$headings"
while IFS=$'\t' read -r module stem; do
    [[ -n $module ]] || continue
    listed_stem[$module/$stem]=1
    [[ -e $repo/source/$module/$stem.cpp || -e $repo/source/$module/$stem.h ]] ||
        fault "docs/design.md: the module map lists $stem under source/$module/, which has no such file"
done <<<"$listed"

files=0
includes=0
for dir in "$repo"/source/*/; do
    module=$(basename "$dir")
    if [[ ! -v uses_of[$module] ]]; then
        fault "docs/design.md: the module map has no heading for source/$module/"
        continue
    fi
    allowed=${uses_of[$module]}
    for file in "$dir"*.cpp "$dir"*.h; do
        [[ -e $file ]] || continue
        files=$((files + 1))
        name=$(basename "$file")
        stem=${name%.*}
        where=source/$module/$name
        [[ -v listed_stem[$module/$stem] ]] ||
            fault "docs/design.md: the module map does not list $stem under source/$module/"
        while IFS= read -r line; do
            [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]*)[\"\>] ]] || continue
            includes=$((includes + 1))
            kind=${BASH_REMATCH[1]}
            target=${BASH_REMATCH[2]}
            if [[ $kind == '<' ]]; then
                if [[ $target == libxml/* && $allowed != *" libxml2 "* ]]; then
                    fault "$where: includes <$target>, but source/$module/ may not use libxml2"
                fi
                continue
            fi
            if [[ $target != */* ]]; then
                fault "$where: includes \"$target\" without its folder"
                continue
            fi
            used=${target%%/*}
            if [[ ! -e $repo/source/$target ]]; then
                fault "$where: includes \"$target\", which does not exist"
            elif [[ $used != "$module" && $allowed != *" $used "* ]]; then
                fault "$where: includes \"$target\", but source/$module/ may not use source/$used/"
            fi
        done <"$file"
    done
done
((status == 0)) && echo "module map: ${#uses_of[@]} modules, $files files, $includes includes, every one allowed"
exit "$status"
