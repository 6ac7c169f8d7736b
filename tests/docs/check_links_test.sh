#!/usr/bin/env bash
# check_links.sh on small trees of its own: each case is a link written into
# README.md, beside docs/guide.md and docs/plain.txt, and what the check must
# say of it (nothing when the link is good).
set -euo pipefail

checker=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/check_links.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# LINK|MESSAGE ON STANDARD ERROR (empty: the check passes)
cases=(
    "docs/guide.md|"
    "docs/guide.md#first-steps|"
    "docs/guide.md#the-velmora_profile_dump-listing--xml|"
    "docs/guide.md#first-steps-1|"
    "#overview|"
    "docs/plain.txt|"
    "https://example.org/missing|"
    "docs/missing.md|README.md: broken link 'docs/missing.md': no file docs/missing.md"
    "docs/guide.md#no-such-heading|README.md: broken link 'docs/guide.md#no-such-heading': no heading with the anchor #no-such-heading in docs/guide.md"
    "docs/guide.md#first-steps-2|README.md: broken link 'docs/guide.md#first-steps-2': no heading with the anchor #first-steps-2 in docs/guide.md"
    "docs/guide.md#in-a-code-block|README.md: broken link 'docs/guide.md#in-a-code-block': no heading with the anchor #in-a-code-block in docs/guide.md"
    "#Overview|README.md: broken link '#Overview': no heading with the anchor #Overview in README.md"
    "docs/plain.txt#top|README.md: broken link 'docs/plain.txt#top': an anchor into a file that is not Markdown"
)

failures=0
for entry in "${cases[@]}"; do
    link=${entry%%|*}
    expected=${entry#*|}
    tree=$scratch/tree
    rm -rf "$tree"
    mkdir -p "$tree/docs"
    printf '# Overview\n\nSee [the part](%s) and `[not a link](nowhere.md)`.\n\n```sh\n[in code](nowhere.md)\n```\n' \
        "$link" >"$tree/README.md"
    printf '# Guide\n\n## First steps\n\n## First steps\n\n### The `velmora_profile_dump` listing (`-xml`)\n\n```\n# In a code block\n```\n' \
        >"$tree/docs/guide.md"
    echo text >"$tree/docs/plain.txt"
    status=0
    bash "$checker" "$tree" >"$scratch/out" 2>"$scratch/err" || status=$?
    if [[ -z $expected ]]; then
        if [[ $status -ne 0 || -s $scratch/err ]]; then
            echo "FAIL: '$link' was refused (status $status): $(cat "$scratch/err")"
            failures=$((failures + 1))
        fi
    elif [[ $status -ne 1 || $(head -n 1 "$scratch/err") != "$expected" ]]; then
        echo "FAIL: '$link': status $status, standard error:"
        cat "$scratch/err"
        echo "expected status 1 and: $expected"
        failures=$((failures + 1))
    fi
done

if ((failures > 0)); then
    exit 1
fi
echo "${#cases[@]} cases passed"
