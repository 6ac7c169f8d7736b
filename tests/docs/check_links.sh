#!/usr/bin/env bash
# Every relative link in README.md and docs/*.md leads somewhere: the file
# it names exists and, for a link with an #anchor, the Markdown file it points
# into has a heading with that anchor, as GitHub makes anchors of headings.
# Prints each broken link on standard error and exits with 1 if there is one.
#
#   check_links.sh [REPOSITORY]   (default: the repository of this script)
set -euo pipefail
# Byte by byte: letters outside ASCII are kept in anchors as they are.
export LC_ALL=C

repo=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}

# The lines of a Markdown file outside fenced code blocks.
outside_fences() {
    awk '/^ *(```|~~~)/ { fence = !fence; next } !fence' "$1"
}

# The anchors of a file's headings: lower case, punctuation other than "-"
# and "_" dropped, spaces as "-", and "-1", "-2", ... after repeats.
anchors() {
    outside_fences "$1" |
        sed -n 's/^ \{0,3\}#\{1,6\}[[:space:]]\{1,\}//p' |
        sed 's/[[:space:]]\{1,\}#*[[:space:]]*$//' |
        tr 'A-Z' 'a-z' |
        sed 's/[]!"#$%&'"'"'()*+,./:;<=>?@[\\^`{|}~]//g; s/ /-/g' |
        awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

# Whether a Markdown file has a heading with an anchor; each file's anchors
# are worked out once.
declare -A anchors_of=()
has_anchor() {
    if [[ ! -v anchors_of[$1] ]]; then
        anchors_of[$1]=$'\n'$(anchors "$1")$'\n'
    fi
    [[ ${anchors_of[$1]} == *$'\n'"$2"$'\n'* ]]
}

# The targets of a file's links, inline and reference-style, outside code.
targets() {
    outside_fences "$1" | sed 's/`[^`]*`//g' |
        { grep -o -e '\]([^)[:space:]]*' -e '^ \{0,3\}\[[^]]*\]:[[:space:]]*[^[:space:]]*' || true; } |
        sed 's/^](//; s/^ *\[[^]]*\]:[[:space:]]*//; s/^<//; s/>$//'
}

files=("$repo/README.md")
if [[ -d $repo/docs ]]; then
    shopt -s nullglob
    files+=("$repo"/docs/*.md)
    shopt -u nullglob
fi

broken=0
checked=0
for file in "${files[@]}"; do
    name=${file#"$repo"/}
    if [[ ! -f $file ]]; then
        echo "$name: missing" >&2
        broken=$((broken + 1))
        continue
    fi
    while IFS= read -r target; do
        # Links with a scheme (https:, mailto:, ...) leave the repository.
        if [[ -z $target || $target =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]]; then
            continue
        fi
        checked=$((checked + 1))
        path=${target%%#*}
        anchor=
        if [[ $target == *#* ]]; then
            anchor=${target#*#}
        fi
        if [[ -z $path ]]; then
            dest=$file
        else
            dest=$(dirname "$file")/$path
        fi
        if [[ ! -e $dest ]]; then
            echo "$name: broken link '$target': no file $path" >&2
            broken=$((broken + 1))
        elif [[ -n $anchor ]]; then
            if [[ ! -f $dest || $dest != *.md ]]; then
                echo "$name: broken link '$target': an anchor into a file that is not Markdown" >&2
                broken=$((broken + 1))
            elif ! has_anchor "$dest" "$anchor"; then
                echo "$name: broken link '$target': no heading with the anchor #$anchor in $(realpath -m --relative-to="$repo" "$dest")" >&2
                broken=$((broken + 1))
            fi
        fi
    done < <(targets "$file")
done

if ((broken > 0)); then
    echo "$broken broken link(s) of $checked checked" >&2
    exit 1
fi
echo "$checked relative links checked in ${#files[@]} files"
